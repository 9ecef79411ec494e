/*
 * Plays a D-Bus service whose objects, properties and answers are set from code. Objects, handlers
 * and property values are kept here, apart from the connection, so join can build a fresh
 * FakeService from them after each leave. An incoming call is recorded, matched with the mode set
 * for its method, and then answered, refused, delayed or held. Three mutexes split the state:
 * mutex_ for calls, modes, held replies and properties, serviceMutex_ for the connection pointer,
 * and hangMutex_ for the hold on the service thread.
 */
#include <peers/PeerService.hpp>

#include "DBusCall.hpp"
#include "Deadline.hpp"

#include <cstdio>
#include <cstdlib>
#include <giomm/dbusintrospection.h>
#include <glibmm/error.h>
#include <thread>
#include <utility>

namespace testtools {

namespace {

using Changed = std::map<Glib::ustring, Glib::VariantBase>;

Glib::RefPtr<Gio::DBus::InterfaceInfo> parseInterface(const std::string& xml)
{
    auto node = Gio::DBus::NodeInfo::create_for_xml("<node>" + xml + "</node>");
    GDBusInterfaceInfo** interfaces = node->gobj()->interfaces;
    // The array ends with a null pointer, so exactly one interface means that entry 0 is set and
    // entry 1 is null.
    if (!interfaces || !interfaces[0] || interfaces[1])
        throw std::invalid_argument("PeerService: expected exactly one interface in: " + xml);
    // The true makes the wrapper take its own reference, so the info outlives node, which ends
    // with this function.
    return Glib::wrap(interfaces[0], true);
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += part;
    return text;
}

}  // namespace

PeerService::PeerService(std::string address, std::string busName)
    : address_(std::move(address)), busName_(std::move(busName))
{
}

PeerService::~PeerService()
{
    leave();
}

// Only records the object: join reads objects_, so one added while connected is first served after
// the next join. When an interface name comes up again, emplace keeps the info parsed first.
void PeerService::addObject(const std::string& path, const std::vector<std::string>& interfaces)
{
    for (const std::string& xml : interfaces) {
        auto info = parseInterface(xml);
        const std::string name = info->gobj()->name;
        interfaceInfos_.emplace(name, info);
        interfacesOf_[path].insert(name);
        objects_[path].push_back(xml);
    }
}

void PeerService::neverAnnounce(const std::string& interface, const std::string& name)
{
    silent_.insert({interface, name});
}

void PeerService::addMethod(const std::string& interface, const std::string& method, Handler handler)
{
    // A later handler for the same interface and method replaces the earlier one. No lock guards
    // handlers_, and incoming calls read it, so handlers are to be added before join.
    handlers_[{interface, method}] = std::move(handler);
}

// The returned copy keeps the connection alive while the caller uses it; leave waits until such
// copies are gone.
std::shared_ptr<FakeService> PeerService::service() const
{
    std::lock_guard<std::mutex> lock(serviceMutex_);
    return service_;
}

void PeerService::join()
{
    if (service())
        return;
    auto fresh = std::make_shared<FakeService>(address_, busName_);
    // The daemons keep their few writable properties to themselves, with
    // the answer of their framework.
    fresh->refuseWrites([](const std::string& property) {
        return Gio::DBus::Error(Gio::DBus::Error::PROPERTY_READ_ONLY, "Property " + property + " is read-only");
    });
    for (const auto& [path, interfaces] : objects_)
        fresh->serve(path, "<node>" + joined(interfaces) + "</node>");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Values set while off the bus, or before an earlier leave, are put on the new connection
        // here.
        for (const auto& [key, value] : properties_)
            fresh->setProperty(std::get<0>(key), std::get<1>(key), std::get<2>(key), value, false);
    }
    // The handler belongs to this connection: it only runs while `raw` lives.
    FakeService* raw = fresh.get();
    for (const auto& [key, handler] : handlers_) {
        fresh->onMethodDeferred("", key.first, key.second,
                                [this, raw](const FakeService::Call& call,
                                            std::shared_ptr<FakeService::PendingReply> reply) {
                                    onCall(*raw, call, std::move(reply));
                                });
    }
    {
        std::lock_guard<std::mutex> lock(serviceMutex_);
        // Published before the name is owned, so code that runs on a very early call already finds
        // the connection through service().
        service_ = fresh;
    }
    bool hangNow = false;
    {
        std::lock_guard<std::mutex> lock(hangMutex_);
        // The request counts for one join only. It is read in a scope of its own because
        // holdThread locks hangMutex_ again.
        hangNow = std::exchange(hangAtJoin_, false);
    }
    // Held before ownName, so the thread is already stuck when the name appears on the bus.
    if (hangNow)
        holdThread(*fresh);
    try {
        fresh->ownName();
    } catch (...) {
        // Without the reset, onBus would stay true and a later join would return at once instead
        // of trying again.
        std::lock_guard<std::mutex> lock(serviceMutex_);
        service_.reset();
        throw;
    }
}

// With fromJoin the present connection goes on and the next join starts hung. Without it the
// current thread is held at once, and nothing happens when off the bus.
void PeerService::hang(bool fromJoin)
{
    if (fromJoin) {
        std::lock_guard<std::mutex> lock(hangMutex_);
        hangAtJoin_ = true;
        return;
    }
    if (const auto current = service())
        holdThread(*current);
}

void PeerService::holdThread(FakeService& service)
{
    std::lock_guard<std::mutex> lock(hangMutex_);
    // One hold is enough: a second hang before resume keeps the first.
    if (!hung_)
        hung_ = std::make_unique<HeldService>(service);
}

void PeerService::resume()
{
    // Declared outside the locked scope, so the hold is released after hangMutex_ is free.
    std::unique_ptr<HeldService> hung;
    {
        std::lock_guard<std::mutex> lock(hangMutex_);
        hung = std::move(hung_);
        // This also cancels a hang still waiting for its join. As leave calls resume, hang(true)
        // has to come between leave and join; set before restart, it is lost.
        hangAtJoin_ = false;
    }
    // The held thread goes on as `hung` ends.
}

// Takes the connection down in a fixed order: free the thread, unpublish the service, drop held
// replies, wait for other users, destroy. A repeated call finds no service and returns, so the
// destructors of derived classes and of this one can each call it.
void PeerService::leave()
{
    resume();  // a hung thread would never let its service go
    std::shared_ptr<FakeService> old;
    {
        std::lock_guard<std::mutex> lock(serviceMutex_);
        // From here on service() gives out no new copies, so the wait below only has to outlast
        // those already taken.
        old = std::move(service_);
    }
    if (!old)
        return;
    std::vector<Held> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the held replies are destroyed without mutex_ locked, and while old
        // still keeps the connection alive.
        dropped.swap(held_);
    }
    dropped.clear();
    // A setter on another thread may still use the connection for a moment;
    // the service is destroyed here, never on its own thread.
    const auto bound = scaled(std::chrono::seconds(5));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A count of one means that old is the last owner, so the reset below runs the destructor on
    // this thread. If the others do not let go in time, the process aborts instead of waiting
    // forever.
    while (old.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "PeerService(%s): connection still in use after %lld ms\n", busName_.c_str(),
                         static_cast<long long>(bound.count()));
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old.reset();
}

// Recorded calls, modes and property values outlast a restart; calls held without an answer do
// not.
void PeerService::restart()
{
    leave();
    join();
}

bool PeerService::onBus() const
{
    return service() != nullptr;
}

std::string PeerService::uniqueName() const
{
    auto current = service();
    return current ? current->uniqueName() : std::string();
}

void PeerService::roundTrip() const
{
    // The qualified name is needed because this member hides the free function of the same name.
    if (auto current = service())
        testtools::roundTrip(current->connection());
}

void PeerService::setMode(const std::string& method, Mode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Modes go by method name alone, so one covers that method on each interface that has it. A
    // new mode replaces the old one together with its remaining count.
    modes_[method] = std::move(mode);
}

void PeerService::refuse(const std::string& method, const std::string& errorName, const std::string& message,
                         unsigned times)
{
    Mode mode;
    mode.kind = Mode::Refuse;
    mode.errorName = errorName;
    mode.message = message;
    mode.remaining = times;
    setMode(method, std::move(mode));
}

void PeerService::delay(const std::string& method, std::chrono::milliseconds delay, unsigned times)
{
    Mode mode;
    mode.kind = Mode::Delay;
    mode.delay = delay;
    mode.remaining = times;
    setMode(method, std::move(mode));
}

void PeerService::neverAnswer(const std::string& method, unsigned times)
{
    Mode mode;
    mode.kind = Mode::Never;
    mode.remaining = times;
    setMode(method, std::move(mode));
}

void PeerService::answerNormally(const std::string& method)
{
    std::lock_guard<std::mutex> lock(mutex_);
    modes_.erase(method);
}

// Answers held calls in the order they came, with an empty method standing for all of them. They
// go through the normal handler, whatever mode is set by now, and the result is their number.
std::size_t PeerService::answerHeldCalls(const std::string& method)
{
    std::vector<Held> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (method.empty() || it->call.method == method) {
                due.push_back(std::move(*it));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs without mutex_, since a handler may call members such as property() that lock it.
    for (Held& held : due)
        answer(held.call, *held.reply);
    return due.size();
}

// The caller must hold mutex_. The copy is taken before the count goes down: after refuse with
// times 2, the first call leaves 1, the second still gets the refusal and removes the entry, and
// the third gets a default Mode.
PeerService::Mode PeerService::takeMode(const std::string& method)
{
    auto it = modes_.find(method);
    if (it == modes_.end())
        return Mode{};
    Mode mode = it->second;
    if (it->second.remaining != always && --it->second.remaining == 0)
        modes_.erase(it);
    return mode;
}

void PeerService::onCall(FakeService& service, const FakeService::Call& received,
                         std::shared_ptr<FakeService::PendingReply> reply)
{
    PeerCall call{received.sender,       received.path,       received.interface,
                  received.method,       received.parameters, std::chrono::steady_clock::now()};
    Mode mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recording the call, taking its mode and holding it happen under one lock, so whoever has
        // seen a held call through waitForCalls also finds it in answerHeldCalls. The record also
        // comes before the reply, so a client with its answer can count on the call being listed.
        calls_.push_back(call);
        mode = takeMode(call.method);
        if (mode.kind == Mode::Never)
            held_.push_back({call, reply});
    }
    callArrived_.notify_all();
    switch (mode.kind) {
    case Mode::Answer:
        answer(call, *reply);
        break;
    case Mode::Refuse:
        reply->returnError(mode.errorName, mode.message);
        break;
    case Mode::Delay:
        // The lambda keeps its own copy of the call and a share of the reply, as both must outlive
        // this function. The handler runs after the delay, so it answers with the state of that
        // moment.
        service.runAfter(mode.delay, [this, call, reply] { answer(call, *reply); });
        break;
    case Mode::Never:
        break;
    }
}

// Runs the handler and turns what it throws into a D-Bus error reply, so the client is not left
// waiting. PeerError keeps its own error name; Gio::DBus::Error has to be caught before its base
// Glib::Error, which would reduce it to the general Failed error.
void PeerService::answer(const PeerCall& call, FakeService::PendingReply& reply) const
{
    auto it = handlers_.find({call.interface, call.method});
    try {
        if (it == handlers_.end())
            throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD,
                                   "No handler for " + call.interface + "." + call.method);
        reply.returnValue(it->second(call));
    } catch (const PeerError& e) {
        reply.returnError(e.name, e.what());
    } catch (const Gio::DBus::Error& e) {
        reply.returnError(e);
    } catch (const Glib::Error& e) {
        reply.returnError("org.freedesktop.DBus.Error.Failed", e.what());
    } catch (const std::exception& e) {
        reply.returnError("org.freedesktop.DBus.Error.Failed", e.what());
    }
}

std::vector<PeerCall> PeerService::calls(const std::string& method) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PeerCall> selected;
    for (const PeerCall& call : calls_) {
        if (method.empty() || call.method == method)
            selected.push_back(call);
    }
    return selected;
}

std::size_t PeerService::callCount(const std::string& method) const
{
    return calls(method).size();
}

// Counts calls since the start or the last clearCalls, including those from before the wait: with
// one already recorded, a count of 2 needs just one more.
bool PeerService::waitForCalls(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitForCallsWhere(
        [&](const std::vector<PeerCall>& received) {
            std::size_t seen = 0;
            for (const PeerCall& call : received)
                seen += method.empty() || call.method == method ? 1 : 0;
            return seen >= count;
        },
        timeout);
}

bool PeerService::waitForCallsWhere(const std::function<bool(const std::vector<PeerCall>&)>& predicate,
                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tried before the first wait and again on each wakeup, with mutex_ locked.
    // It must judge by its argument and not call members such as calls() or property(), which
    // would lock the same mutex again.
    return callArrived_.wait_for(lock, scaled(timeout), [&] { return predicate(calls_); });
}

void PeerService::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Goes by what addObject registered, not by the connection, so it also holds while off the bus.
bool PeerService::serves(const std::string& path, const std::string& interface) const
{
    auto served = interfacesOf_.find(path);
    return served != interfacesOf_.end() && served->second.count(interface) != 0;
}

void PeerService::checkProperty(const std::string& path, const std::string& interface, const std::string& name,
                                const Glib::VariantBase& value) const
{
    // This check comes first because interfaceInfos_.at below relies on a known interface.
    if (!serves(path, interface))
        throw std::invalid_argument(busName_ + ": " + interface + " is not served on " + path);
    GDBusPropertyInfo* info =
        g_dbus_interface_info_lookup_property(interfaceInfos_.at(interface)->gobj(), name.c_str());
    if (!info)
        throw std::invalid_argument(busName_ + ": " + interface + " has no property " + name);
    // Types must match exactly: an "i" value for a "u" property is refused, and so is an empty
    // variant.
    if (!value || value.get_type_string() != info->signature)
        throw std::invalid_argument(busName_ + ": " + interface + "." + name + " is of type " + info->signature +
                                    ", not " + (value ? value.get_type_string() : std::string("(none)")));
}

// The first source that decides wins: neverAnnounce, then the property's own annotation, then that
// of the interface, and last "true", the D-Bus default. A property marked "false" in an interface
// marked "invalidates" thus gives "false".
std::string PeerService::changeSignalOf(const std::string& interface, const std::string& name) const
{
    if (silent_.count({interface, name}) != 0)
        return "false";
    GDBusInterfaceInfo* info = interfaceInfos_.at(interface)->gobj();
    const char* annotation = "org.freedesktop.DBus.Property.EmitsChangedSignal";
    GDBusPropertyInfo* property = g_dbus_interface_info_lookup_property(info, name.c_str());
    if (const char* own = property ? g_dbus_annotation_info_lookup(property->annotations, annotation) : nullptr)
        return own;
    const char* inherited = g_dbus_annotation_info_lookup(info->annotations, annotation);
    return inherited ? inherited : "true";
}

bool PeerService::announces(const std::string& interface, const std::string& name) const
{
    const std::string emits = changeSignalOf(interface, name);
    return emits == "true" || emits == "invalidates";
}

void PeerService::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                              const Glib::VariantBase& value, bool emitChanged)
{
    setProperties(path, interface, {{name, value}}, emitChanged);
}

// Returns the values as given. setProperties checks, stores and announces what comes back from
// here rather than what its caller passed.
std::map<std::string, Glib::VariantBase> PeerService::withConsequences(const std::string&, const std::string&,
                                                                       std::map<std::string, Glib::VariantBase> values)
{
    return values;
}

void PeerService::setProperties(const std::string& path, const std::string& interface,
                                const std::map<std::string, Glib::VariantBase>& given, bool emitChanged)
{
    const std::map<std::string, Glib::VariantBase> values = withConsequences(path, interface, given);
    // All values are checked before the first is stored, so one bad entry leaves the whole set
    // unchanged.
    for (const auto& [name, value] : values)
        checkProperty(path, interface, name, value);
    auto current = service();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, value] : values)
            properties_[{path, interface, name}] = value;
    }
    // Off the bus the values are stored all the same, and the next join serves them.
    if (!current)
        return;
    for (const auto& [name, value] : values)
        current->setProperty(path, interface, name, value, false);
    if (!emitChanged)
        return;
    std::map<std::string, Glib::VariantBase> changed;
    std::vector<std::string> invalidated;
    // One signal covers the whole set. Of three properties marked "true", "invalidates" and
    // "const", the first is sent with its value, the second by name only, and the third is left
    // out; if nothing remains, no signal is sent.
    for (const auto& [name, value] : values) {
        const std::string emits = changeSignalOf(interface, name);
        if (emits == "true")
            changed[name] = value;
        else if (emits == "invalidates")
            invalidated.push_back(name);
    }
    if (!changed.empty() || !invalidated.empty())
        emitChanges(path, interface, changed, invalidated);
}

// Forgets the value here and on the live connection, without a PropertiesChanged signal. Clearing
// a property that was not set leaves the stored values as they are.
void PeerService::clearProperty(const std::string& path, const std::string& interface, const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        properties_.erase({path, interface, name});
    }
    if (auto current = service())
        current->clearProperty(path, interface, name);
}

Glib::VariantBase PeerService::property(const std::string& path, const std::string& interface,
                                        const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = properties_.find({path, interface, name});
    // An empty variant stands for a property that has no value.
    return it == properties_.end() ? Glib::VariantBase() : it->second;
}

// Sends the signal without checking or storing the values, so it can announce something that
// property() does not return.
void PeerService::emitPropertiesChanged(const std::string& path, const std::string& interface,
                                        const std::map<std::string, Glib::VariantBase>& changed)
{
    emitChanges(path, interface, changed, {});
}

void PeerService::emitChanges(const std::string& path, const std::string& interface,
                              const std::map<std::string, Glib::VariantBase>& changed,
                              const std::vector<std::string>& invalidated)
{
    Changed dictionary;
    for (const auto& [name, value] : changed)
        dictionary[name] = value;
    const std::vector<Glib::ustring> names(invalidated.begin(), invalidated.end());
    // The signal belongs to the standard Properties interface; the interface whose values changed
    // travels as the first argument, followed by the new values and the names sent without one.
    emitSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
               Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interface),
                                                         Glib::Variant<Changed>::create(dictionary),
                                                         Glib::Variant<std::vector<Glib::ustring>>::create(names)}));
}

void PeerService::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                             const Glib::VariantContainerBase& parameters)
{
    // While off the bus the signal is dropped, not queued for the next join.
    if (auto current = service())
        current->emitSignal(path, interface, member, parameters);
}

}  // namespace testtools
