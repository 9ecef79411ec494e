#include "dbus/UnitWatch.hpp"

#include "dbus/MorvendSignalHandler.hpp"
#include "dbus/Names.hpp"
#include "dbus/SystemdProxy.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/PeerLane.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "state/ServiceMonitor.hpp"

#include <glibmm/main.h>
#include <memory>
#include <stdexcept>

namespace morvend::dbus {

namespace {

const char* const managerPath = "/org/freedesktop/systemd1";
const char* const managerInterface = "org.freedesktop.systemd1.Manager";
const char* const unitInterface = "org.freedesktop.systemd1.Unit";

using framework::dbus::PeerLane;

// The calls of systemd ask or load something: a later call undoes none of
// them.
constexpr PeerLane::Kind request = PeerLane::Kind::Request;

}  // namespace

UnitWatch::UnitWatch(DaemonContext* context, SystemdProxy& systemd, std::chrono::milliseconds retryPeriod,
                     std::chrono::milliseconds callTimeout)
    : context_(context),
      systemd_(systemd),
      lane_(PeerLane::of(SystemdProxy::serviceName)),
      retryPeriod_(retryPeriod),
      callTimeout_(callTimeout)
{
}

UnitWatch::~UnitWatch()
{
    retry_.disconnect();
}

void UnitWatch::start()
{
    if (started_)
        return;
    started_ = true;
    ask(3);
    retry_ = Glib::signal_timeout().connect([this] { return retry(); },
                                            static_cast<unsigned int>(retryPeriod_.count()));
}

bool UnitWatch::retry()
{
    // A GLib callback: nothing may leave it (glibmm would abort).
    try {
        if (!missing() && asking_.empty()) {
            if (retrying_)
                WALLBOX_LOG(6, "All monitored services are known to systemd");
            return false;
        }
        if (!retrying_) {
            WALLBOX_LOG(6, "Not every monitored service is known to systemd - asking again every %lld ms",
                        static_cast<long long>(retryPeriod_.count()));
            retrying_ = true;
        }
        ask(7);
    } catch (...) {
        WALLBOX_LOG(3, "Following the monitored services failed: %s", framework::currentExceptionText().c_str());
    }
    return true;
}

bool UnitWatch::missing() const
{
    if (!subscribed_ || !unread_.empty())
        return true;
    for (const state::MonitoredUnit& unit : context_->serviceMonitor->getUnits()) {
        if (unit.getObjectPath().empty())
            return true;
    }
    return false;
}

void UnitWatch::ask(int failurePriority)
{
    if (!subscribed_) {
        // No unit is taken before systemd takes the subscription: a state
        // read before could change unseen.
        if (asking_.insert("Subscribe").second)
            lane_->ask(
                {managerPath, managerInterface, "Subscribe", {}, request, {}, "()", callTimeout_}, alive_,
                {[this, failurePriority](const Glib::VariantContainerBase&) {
                     subscribed_ = true;
                     ask(failurePriority);
                 },
                 [failurePriority](const std::string& why, bool) {
                     WALLBOX_LOG(failurePriority, "Failed to call 'Subscribe': '%s'", why.c_str());
                 },
                 [this] { asking_.erase("Subscribe"); }});
        return;
    }
    for (const state::MonitoredUnit& unit : context_->serviceMonitor->getUnits()) {
        if (unit.getObjectPath().empty())
            askForUnit(unit.getName(), failurePriority);
    }
    for (const std::string& path : std::set<std::string>(unread_))
        readState(path, failurePriority);
}

void UnitWatch::askForUnit(const Glib::ustring& name, int failurePriority)
{
    if (asking_.insert(name).second)
        askSystemdFor(name, "GetUnit", failurePriority);
}

void UnitWatch::askSystemdFor(const Glib::ustring& name, const char* method, int failurePriority)
{
    // GetUnit passes the name on to LoadUnit after a refusal; the name is
    // asked for until the last call of the two has ended.
    const auto passedOn = std::make_shared<bool>(false);
    lane_->ask(
        {managerPath, managerInterface, method,
         Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(name)), request, {}, "(o)",
         callTimeout_},
        alive_,
        {[this, name, failurePriority](const Glib::VariantContainerBase& reply) {
             Glib::Variant<Glib::DBusObjectPathString> path;
             reply.get_child(path, 0);
             onUnitPath(name, path.get(), failurePriority);
         },
         [this, name, method = std::string(method), failurePriority, passedOn](const std::string& why, bool overdue) {
             WALLBOX_LOG(failurePriority, "Failed to call '%s': '%s'", method.c_str(), why.c_str());
             // A unit that is not loaded is loaded on request; a systemd
             // that does not answer is not asked anything beside it.
             if (method == "GetUnit" && !overdue) {
                 *passedOn = true;
                 askSystemdFor(name, "LoadUnit", failurePriority);
             }
         },
         [this, name, passedOn] {
             if (!*passedOn)
                 asking_.erase(name);
         }});
}

void UnitWatch::onUnitPath(const Glib::ustring& name, const Glib::ustring& path, int failurePriority)
{
    for (const state::MonitoredUnit& unit : context_->serviceMonitor->getUnits()) {
        if (unit.getName() == name && !unit.getObjectPath().empty())
            return;  // found already
    }
    context_->serviceMonitor->setUnitObjectPath(name, path);
    // Subscribed before the read, so that no change is lost in between.
    systemd_.subscribe(makeReceivingSignal<framework::dbus::PropertiesChanged>(context_), path, names::properties);
    unread_.insert(path);
    readState(path, failurePriority);
}

void UnitWatch::readState(const Glib::ustring& path, int failurePriority)
{
    if (!asking_.insert(path).second)
        return;
    // The answer reaches the main loop through the lane's thread, so a
    // PropertiesChanged that systemd sent after it may be handled first: a
    // state that changed while the read was out is the newer one, and the
    // unit is read again (on the next retry) instead of taking the answer.
    const std::uint64_t changesBefore = context_->serviceMonitor->changesOf(path);
    lane_->ask(
        {path, names::properties, "Get",
         Glib::VariantContainerBase::create_tuple(
             {Glib::Variant<Glib::ustring>::create(unitInterface), Glib::Variant<Glib::ustring>::create("ActiveState")}),
         request, {}, "(v)", callTimeout_},
        alive_,
        {[this, path, changesBefore](const Glib::VariantContainerBase& reply) {
             Glib::Variant<Glib::VariantBase> boxed;
             reply.get_child(boxed, 0);
             const Glib::VariantBase value = boxed.get();
             if (!value.is_of_type(Glib::Variant<Glib::ustring>::variant_type()))
                 throw std::runtime_error("ActiveState of type " + value.get_type_string());
             if (context_->serviceMonitor->changesOf(path) != changesBefore) {
                 WALLBOX_LOG(7, "ActiveState @ OBJ: %s changed while it was read: reading it again", path.c_str());
                 return;
             }
             unread_.erase(path);
             context_->serviceMonitor->onUnitStateChanged(
                 path, state::unitStateFromActiveState(
                           Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get()));
         },
         [path, failurePriority](const std::string& why, bool) {
             WALLBOX_LOG(failurePriority, "Failed to read ActiveState @ OBJ: %s: %s", path.c_str(), why.c_str());
         },
         [this, path] { asking_.erase(path); }});
}

}  // namespace morvend::dbus
