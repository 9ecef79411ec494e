#include "FakeSystemd.hpp"

#include "framework/LoopHandOff.hpp"

#include <cstdio>
#include <gio/gio.h>
#include <giomm/dbuserror.h>

namespace testtools {

// Shared by the test's thread and GDBus's worker thread, which runs the
// message filter. The filter's copy of the shared pointer keeps it alive
// until GDBus releases the filter (releaseSilence), which it does only once
// the filter no longer runs; taking the mutex there too lets every use by
// the worker happen before the last owner frees it, in a way that
// ThreadSanitizer sees as well (GDBus's own locks are invisible to it).
struct FakeSystemd::Silence {
    mutable std::mutex mutex;  // guards on, dropped
    bool on = false;
    std::vector<std::string> dropped;
};

namespace {

const char* const managerPath = "/org/freedesktop/systemd1";
const char* const managerInterface = "org.freedesktop.systemd1.Manager";
const char* const unitInterface = "org.freedesktop.systemd1.Unit";

const char* const managerXml = R"(<node>
  <interface name='org.freedesktop.systemd1.Manager'>
    <method name='GetUnit'>
      <arg type='s' name='name' direction='in'/>
      <arg type='o' name='unit' direction='out'/>
    </method>
    <method name='LoadUnit'>
      <arg type='s' name='name' direction='in'/>
      <arg type='o' name='unit' direction='out'/>
    </method>
    <method name='Subscribe'/>
    <method name='Unsubscribe'/>
  </interface>
</node>)";

const char* const unitXml = R"(<node>
  <interface name='org.freedesktop.systemd1.Unit'>
    <property name='Id' type='s' access='read'/>
    <property name='LoadState' type='s' access='read'/>
    <property name='ActiveState' type='s' access='read'/>
    <property name='SubState' type='s' access='read'/>
    <property name='StateChangeTimestampMonotonic' type='t' access='read'/>
  </interface>
</node>)";

Glib::VariantBase text(const std::string& value)
{
    return Glib::Variant<Glib::ustring>::create(value);
}

std::string subStateOf(const std::string& activeState)
{
    if (activeState == "active")
        return "running";
    if (activeState == "inactive")
        return "dead";
    return activeState;
}

Glib::ustring unitArgument(const testtools::FakeService::Call& call)
{
    Glib::Variant<Glib::ustring> name;
    call.parameters.get_child(name, 0);
    return name.get();
}

// systemd's own error: a GError domain of ours that GDBus sends under the
// name org.freedesktop.systemd1.NoSuchUnit (the FakeService answers with the
// Gio::DBus::Error it is wrapped in). A client in the same process gets the
// domain back and glibmm throws it as a plain Glib::Error.
Gio::DBus::Error noSuchUnit(const std::string& name, const char* why)
{
    static const GQuark domain = [] {
        const GQuark quark = g_quark_from_static_string("fake-systemd-error-quark");
        g_dbus_error_register_error(quark, 1, "org.freedesktop.systemd1.NoSuchUnit");
        Glib::Error::register_domain(quark, [](GError* error) { throw Glib::Error(error); });
        return quark;
    }();
    return Gio::DBus::Error(g_error_new(domain, 1, "Unit %s %s.", name.c_str(), why));
}

// Drops incoming method calls while the fake is silent. Runs on GDBus's
// worker thread.
GDBusMessage* dropWhileSilent(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
{
    const framework::handoff::Scope handedOver(data);  // also for the thread that releases it
    auto& silence = **static_cast<std::shared_ptr<FakeSystemd::Silence>*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    {
        std::lock_guard<std::mutex> lock(silence.mutex);
        if (!silence.on)
            return message;
        const char* member = g_dbus_message_get_member(message);
        silence.dropped.emplace_back(member != nullptr ? member : "");
    }
    g_object_unref(message);
    return nullptr;
}

void releaseSilence(gpointer data)
{
    framework::handoff::acquire(data);
    auto* silence = static_cast<std::shared_ptr<FakeSystemd::Silence>*>(data);
    {
        // After the filter's last use of it (see Silence).
        std::lock_guard<std::mutex> lock((*silence)->mutex);
    }
    delete silence;
}

}  // namespace

const std::vector<std::string>& FakeSystemd::watchedUnits()
{
    static const std::vector<std::string> units = {"centrald.service", "tessard.service", "lumend.service",
                                                   "kovanta-orrin.service"};
    return units;
}

std::string FakeSystemd::unitPath(const std::string& unitName)
{
    std::string path = "/org/freedesktop/systemd1/unit/";
    bool first = true;
    for (unsigned char c : unitName) {
        const bool digit = c >= '0' && c <= '9';
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (digit && !first)) {
            path += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            path += escaped;
        }
        first = false;
    }
    return path;
}

FakeSystemd::FakeSystemd(const std::string& address)
    : silence_(std::make_shared<Silence>()), service_(address, "org.freedesktop.systemd1")
{
    // The filter runs on GDBus's worker thread.
    auto* silence = new std::shared_ptr<Silence>(silence_);
    framework::handoff::release(silence);
    filterId_ = g_dbus_connection_add_filter(service_.connection()->gobj(), dropWhileSilent, silence, releaseSilence);
    service_.serve(managerPath, managerXml);
    service_.onMethod(managerPath, managerInterface, "GetUnit", [this](const testtools::FakeService::Call& call) {
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Glib::DBusObjectPathString>::create(pathOfLoaded(unitArgument(call), false)));
    });
    service_.onMethod(managerPath, managerInterface, "LoadUnit", [this](const testtools::FakeService::Call& call) {
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Glib::DBusObjectPathString>::create(pathOfLoaded(unitArgument(call), true)));
    });
    service_.onMethod(managerPath, managerInterface, "Subscribe", [this](const testtools::FakeService::Call&) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuseSubscribe_)
            throw Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "Subscribe refused");
        subscribed_ = true;
        return Glib::VariantContainerBase();
    });
    service_.onMethod(managerPath, managerInterface, "Unsubscribe", [this](const testtools::FakeService::Call&) {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribed_ = false;
        return Glib::VariantContainerBase();
    });
}

FakeSystemd::~FakeSystemd()
{
    g_dbus_connection_remove_filter(service_.connection()->gobj(), filterId_);
}

std::string FakeSystemd::pathOfLoaded(const std::string& name, bool load)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = units_.find(name);
    if (entry == units_.end() || entry->second.load == Load::Unknown)
        throw noSuchUnit(name, load ? "not found" : "not loaded");
    if (entry->second.load == Load::NotLoaded) {
        if (!load)
            throw noSuchUnit(name, "not loaded");
        entry->second.load = Load::Loaded;
    }
    return unitPath(name);
}

void FakeSystemd::serveUnit(const std::string& name, const Unit& unit)
{
    const std::string path = unitPath(name);
    service_.setProperty(path, unitInterface, "Id", text(name), false);
    std::string loadState = unit.loadState;
    if (loadState.empty())
        loadState = unit.load == Load::Unknown ? "not-found" : "loaded";
    service_.setProperty(path, unitInterface, "LoadState", text(loadState), false);
    service_.setProperty(path, unitInterface, "SubState", text(subStateOf(unit.activeState)), false);
    service_.setProperty(path, unitInterface, "ActiveState", text(unit.activeState), false);
}

void FakeSystemd::addUnit(const std::string& name, const std::string& activeState, Load load)
{
    Unit unit;
    unit.load = load;
    unit.activeState = activeState;
    bool served = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = units_.find(name);
        served = known != units_.end();
        if (served)
            unit.loadState = known->second.loadState;
        units_[name] = unit;
    }
    serveUnit(name, unit);
    // Served whatever its load state, so that LoadUnit (answered on the
    // service's thread) only has to flip the flag: a client cannot reach the
    // object before GetUnit or LoadUnit gives it the path.
    if (!served)
        service_.serve(unitPath(name), unitXml);
}

void FakeSystemd::setActiveState(const std::string& name, const std::string& activeState)
{
    {
        // The properties change under the lock that LoadUnit takes: a unit
        // loaded meanwhile is read with the new state or is told of it.
        std::lock_guard<std::mutex> lock(mutex_);
        auto entry = units_.find(name);
        if (entry != units_.end()) {
            entry->second.activeState = activeState;
            const bool announce = subscribed_ && entry->second.load == Load::Loaded;
            const std::string path = unitPath(name);
            service_.setProperty(path, unitInterface, "SubState", text(subStateOf(activeState)), announce);
            service_.setProperty(path, unitInterface, "ActiveState", text(activeState), announce);
            return;
        }
    }
    addUnit(name, activeState, Load::Loaded);
}

bool FakeSystemd::ensureUnit(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (units_.count(name) != 0)
            return true;
    }
    addUnit(name, "active", Load::Loaded);
    return false;
}

void FakeSystemd::setLoadState(const std::string& name, const std::string& loadState)
{
    ensureUnit(name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        units_[name].loadState = loadState;
    }
    service_.setProperty(unitPath(name), unitInterface, "LoadState", text(loadState), false);
}

void FakeSystemd::setStateChangeTimestamp(const std::string& name, std::uint64_t timestamp_us)
{
    ensureUnit(name);
    service_.setProperty(unitPath(name), unitInterface, "StateChangeTimestampMonotonic",
                         Glib::Variant<guint64>::create(timestamp_us), false);
}

void FakeSystemd::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(silence_->mutex);
    silence_->on = silent;
}

std::vector<std::string> FakeSystemd::droppedCalls() const
{
    std::lock_guard<std::mutex> lock(silence_->mutex);
    return silence_->dropped;
}

void FakeSystemd::refuseSubscribe(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuseSubscribe_ = refuse;
}

bool FakeSystemd::subscribed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribed_;
}

size_t FakeSystemd::callCount(const std::string& method) const
{
    size_t count = 0;
    for (const auto& call : service_.calls()) {
        if (call.method == method)
            ++count;
    }
    return count;
}

}  // namespace testtools
