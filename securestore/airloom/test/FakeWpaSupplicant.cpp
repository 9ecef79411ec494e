/*
 * Answers the D-Bus calls of one wireless interface from a small in-memory model: a list of
 * network paths, a table of refusals and a flag. The constructor publishes the object with its
 * starting properties and takes the bus name last. From then on answer() receives the registered
 * methods, changes the model and passes new values to announce(). mutex_ is held only while the
 * model is read or changed and is released before anything is announced. The inspection methods
 * work on the recorded calls or on a copy of the list.
 */
#include "FakeWpaSupplicant.hpp"

#include <algorithm>
#include <giomm/dbuserror.h>

namespace airloom_test {
namespace {

// The signatures must agree with the code below: AddNetwork replies "(o)", Networks is built as
// "ao" and the signal body as "(a{sv})".
constexpr const char* introspection = R"(<node>
  <interface name='fi.w1.wpa_supplicant1.Interface'>
    <method name='Disconnect'/>
    <method name='AddNetwork'>
      <arg name='args' type='a{sv}' direction='in'/>
      <arg name='path' type='o' direction='out'/>
    </method>
    <method name='SelectNetwork'><arg name='path' type='o' direction='in'/></method>
    <method name='RemoveNetwork'><arg name='path' type='o' direction='in'/></method>
    <method name='RemoveAllNetworks'/>
    <property name='State' type='s' access='read'/>
    <property name='Networks' type='ao' access='read'/>
    <signal name='PropertiesChanged'><arg name='properties' type='a{sv}'/></signal>
  </interface>
</node>)";

// The constructor registers one handler for these names. A name added here also needs its own
// branch in answer(), which otherwise gives an empty reply.
const char* methods[] = {"Disconnect", "AddNetwork", "SelectNetwork", "RemoveNetwork", "RemoveAllNetworks"};

Glib::VariantContainerBase tuple(GVariant* floating)
{
    // g_variant_new() hands out a floating reference. Sinking it makes it an owned one, and false
    // lets the wrapper take that one over without adding a second, which would leak.
    return Glib::VariantContainerBase(g_variant_ref_sink(floating), false);
}

Glib::VariantBase objectPaths(const std::vector<std::string>& paths)
{
    GVariantBuilder builder;
    // The definite type lets an empty list end as a valid empty array; there would be no element
    // to infer the type from.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& p : paths)
        g_variant_builder_add(&builder, "o", p.c_str());
    return Glib::VariantBase(g_variant_ref_sink(g_variant_builder_end(&builder)), false);
}

std::string pathArgument(const Glib::VariantContainerBase& parameters)
{
    const gchar* path = nullptr;
    // "&o" borrows the text inside the parameters, so nothing is freed here; the return copies it
    // into a string of its own.
    g_variant_get(const_cast<GVariant*>(parameters.gobj()), "(&o)", &path);
    return path;
}

}  // namespace

FakeWpaSupplicant::FakeWpaSupplicant(const std::string& busAddress) : service_(busAddress, "fi.w1.wpa_supplicant1")
{
    service_.serve(path, introspection);
    service_.setProperty(path, interface, "State", Glib::Variant<Glib::ustring>::create("disconnected"), false);
    service_.setProperty(path, interface, "Networks", objectPaths({}), false);
    for (const char* method : methods)
        service_.onMethod(path, interface, method, [this](const testtools::FakeService::Call& call) {
            return answer(call);
        });
    // Taken after the object, properties and handlers are in place, so a client that waits for the
    // name does not meet a half-built service.
    service_.ownName();
}

void FakeWpaSupplicant::announce(const std::string& name, const Glib::VariantBase& value)
{
    // The property is stored before the interface's own signal goes out, so the signal does not
    // run ahead of the value it reports.
    service_.setProperty(path, interface, name, value);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", name.c_str(), const_cast<GVariant*>(value.gobj()));
    // g_variant_new() ends and consumes the builder, so it needs no clearing afterwards.
    service_.emitSignal(path, interface, "PropertiesChanged", tuple(g_variant_new("(a{sv})", &builder)));
}

void FakeWpaSupplicant::publishNetworks()
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths = networks_;
    }
    announce("Networks", objectPaths(paths));
}

void FakeWpaSupplicant::setState(const std::string& state)
{
    announce("State", Glib::Variant<Glib::ustring>::create(state));
}

// Also does the work of AddNetwork in answer(). The counter only goes up, so a path is not reused:
// with .../Networks/0 and .../Networks/1 given out, the next is .../Networks/2 even if both were
// removed.
std::string FakeWpaSupplicant::addExistingNetwork()
{
    std::string added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added = std::string(path) + "/Networks/" + std::to_string(nextNetwork_++);
        networks_.push_back(added);
    }
    // Called outside the block above because publishNetworks() locks mutex_ itself, and a
    // std::mutex must not be locked twice by one thread.
    publishNetworks();
    return added;
}

void FakeWpaSupplicant::completeOnSelect(bool complete)
{
    std::lock_guard<std::mutex> lock(mutex_);
    completeOnSelect_ = complete;
}

void FakeWpaSupplicant::refuse(const std::string& method, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second refusal of the same method replaces the message.
    refusals_[method] = message;
}

Glib::VariantContainerBase FakeWpaSupplicant::answer(const testtools::FakeService::Call& call)
{
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up before the branches, so a refused call changes neither the networks nor the
        // State.
        const auto refusal = refusals_.find(call.method);
        if (refusal != refusals_.end())
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, refusal->second);
        // Read under the lock and used after it. Once a SelectNetwork has scheduled its
        // "completed", a later completeOnSelect(false) does not cancel it.
        complete = completeOnSelect_;
    }
    if (call.method == "Disconnect") {
        setState("disconnected");
    } else if (call.method == "AddNetwork") {
        const std::string added = addExistingNetwork();
        return tuple(g_variant_new("(o)", added.c_str()));
    } else if (call.method == "SelectNetwork") {
        setState("associating");
        // Scheduled and not waited for: the caller gets its reply during "associating" and sees
        // "completed" as a separate change about 20 ms later.
        if (complete)
            service_.runAfter(std::chrono::milliseconds(20), [this] { setState("completed"); });
    } else if (call.method == "RemoveNetwork") {
        const std::string removed = pathArgument(call.parameters);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = std::find(networks_.begin(), networks_.end(), removed);
            // An unknown path ends the call with InvalidArgs and announces nothing; the guard
            // releases the mutex as the exception leaves.
            if (it == networks_.end())
                throw Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, "no network " + removed);
            networks_.erase(it);
        }
        publishNetworks();
    } else if (call.method == "RemoveAllNetworks") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            networks_.clear();
        }
        publishNetworks();
    }
    // AddNetwork has the only out argument and returned its body above; the other methods reply
    // with nothing.
    return Glib::VariantContainerBase();
}

std::vector<std::string> FakeWpaSupplicant::methodCalls() const
{
    std::vector<std::string> names;
    for (const auto& call : service_.calls()) {
        if (call.interface == interface)
            names.push_back(call.method);
    }
    return names;
}

// Built from the recorded calls, not from networks_: a network removed since then still appears,
// one from addExistingNetwork() does not.
std::vector<std::map<std::string, std::string>> FakeWpaSupplicant::addedNetworks() const
{
    std::vector<std::map<std::string, std::string>> dictionaries;
    for (const auto& call : service_.calls()) {
        if (call.method != "AddNetwork")
            continue;
        auto& dictionary = dictionaries.emplace_back();
        GVariantIter* iter = nullptr;
        // "a{sv}" allocates an iterator on the heap, hence the g_variant_iter_free() after the
        // loop.
        g_variant_get(const_cast<GVariant*>(call.parameters.gobj()), "(a{sv})", &iter);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from the parameters, while each value comes with a reference that
        // the loop has to drop.
        while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
            // A value of another type becomes a marker that names its type, for example "<not a
            // string: i>" for a 32-bit integer, so a comparison with the expected text fails
            // readably.
            dictionary[key] = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                  ? g_variant_get_string(value, nullptr)
                                  : "<not a string: " + std::string(g_variant_get_type_string(value)) + ">";
            g_variant_unref(value);
        }
        g_variant_iter_free(iter);
    }
    return dictionaries;
}

std::vector<std::string> FakeWpaSupplicant::networks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return networks_;
}

}  // namespace airloom_test
