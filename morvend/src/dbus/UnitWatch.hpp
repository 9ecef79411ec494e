#pragma once

#include "DaemonContext.hpp"

#include <glibmm/ustring.h>
#include <sigc++/connection.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace framework::dbus {
class PeerLane;
}

namespace morvend::dbus {

class SystemdProxy;

// Follows the watched systemd units for the service monitor without waiting
// on the main loop for systemd. First systemd's Subscribe (it sends unit
// signals only while someone has subscribed, so no unit is taken before);
// then, for each unit without an object path, GetUnit, else LoadUnit; a unit
// found is subscribed to (its PropertiesChanged, through the systemd proxy,
// before the read so that no change is lost) and its ActiveState is read
// and handed to the monitor. Whatever is still missing (a refused or
// unanswered Subscribe, a unit that systemd does not give, an ActiveState
// not read) is asked for again every retry period, from the main loop, until
// nothing is: "Not every monitored service is known to systemd - asking
// again every <n> ms" when that begins, "All monitored services are known to
// systemd" when it ends (priority 6). The first round's failures are logged
// at priority 3, the later ones at 7. The calls go through morvend's one
// lane of calls to systemd (framework/dbus/PeerLane.hpp), asynchronously. A
// call that systemd has not answered within the call time-out counts as
// failed but stays in the lane until systemd answers: what it asks is not
// asked again meanwhile (it waits for that answer), and its answer is taken
// when it comes. So a systemd that hangs costs morvend at most the lane's
// bound of calls at the bus.
//
// Main-loop thread only.
class UnitWatch {
public:
    // `context` (its service monitor) and `systemd` outlive the watch.
    UnitWatch(DaemonContext* context, SystemdProxy& systemd, std::chrono::milliseconds retryPeriod,
              std::chrono::milliseconds callTimeout);
    ~UnitWatch();
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;

    // Asks for everything and starts the retries; later calls do nothing.
    void start();

private:
    // Asks, without waiting, for what is missing and not asked for yet.
    void ask(int failurePriority);
    // The object path of the unit `name` (GetUnit, else LoadUnit), unless it
    // is asked for already.
    void askForUnit(const Glib::ustring& name, int failurePriority);
    void askSystemdFor(const Glib::ustring& name, const char* method, int failurePriority);
    void onUnitPath(const Glib::ustring& name, const Glib::ustring& path, int failurePriority);
    void readState(const Glib::ustring& path, int failurePriority);
    bool missing() const;
    // One retry period: asks again, or ends the retries once nothing is
    // missing or asked for. Whether to go on.
    bool retry();

    DaemonContext* context_;
    SystemdProxy& systemd_;
    std::shared_ptr<framework::dbus::PeerLane> lane_;  // to systemd
    std::chrono::milliseconds retryPeriod_;
    std::chrono::milliseconds callTimeout_;
    bool started_ = false;
    bool subscribed_ = false;
    // What is asked for and not answered yet: "Subscribe", unit names (their
    // path) and unit paths (their ActiveState). Not asked again until its
    // call has ended, so that no caller waits beside another for one answer.
    std::set<std::string> asking_;
    // Units whose object path is known but whose ActiveState was not read.
    std::set<std::string> unread_;
    bool retrying_ = false;  // "Not every ..." was logged
    sigc::connection retry_;
    // Expires with the watch: an answer that comes later is dropped.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace morvend::dbus
