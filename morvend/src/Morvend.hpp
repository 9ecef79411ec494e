#pragma once

#include "CoreContext.hpp"
#include "DaemonContext.hpp"
#include "MorvendSettings.hpp"
#include "configuration/Morvend1.hpp"
#include "dbus/SignalEmitter.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Subject.hpp"
#include "framework/Timer.hpp"
#include "framework/TimerTask.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "fsm/SessionStore.hpp"
#include "issues/IssueCatalog.hpp"

#include <atomic>
#include <glibmm/main.h>
#include <map>
#include <memory>
#include <string>

namespace framework::dbus {
class DBusServer;
}  // namespace framework::dbus

namespace morvend {

namespace dbus {
class IssueDiscovery;
class PbProxy;
class PeerInputs;
class SystemdProxy;
class UnitWatch;
}  // namespace dbus
namespace fsm {
class FsmMap;
}
namespace issues {
class IssueTracker;
}
namespace state {
class ServiceMonitor;
}

// The daemon: creates and owns every component, serves com.kovanta.morvend
// and follows its peers.
//
// Construction reads the topology from tessard within the start's bound (one
// board with one connector when it is absent or does not answer in time),
// loads the stored sessions and starts the timer thread. run() loads the
// issue catalogue and the configuration, then, before it asks for its bus
// name, derives what it can of every connector's state from the peers: it
// follows the owners of the names below "com.kovanta." (the framework's
// NameOwnerFollower), subscribes to tessard's locked-by-error signal and
// gatewarden's configuration, and reads the connectors' and boards' present
// values and follows their changes (dbus::PeerInputs) without waiting (a peer that is not on the bus is logged
// once at priority 6 and not read; a read that fails leaves its input
// unknown and is made again later). Each answer goes to the machines as it
// comes; run() waits for the first answers no longer than the start's bound
// (a peer that hangs is read when it answers), then tells the machines that
// the first reads are done and asks for the name. A session in progress is
// taken up where it stands (Charging, suspended, ...) with the stored
// transaction (fsm::StartupDecision); while tessard's values are not known
// no state is derived or published. So nothing that calls morvend once it
// owns its name (gatewarden reading ChargingSessionStatus, say) meets a
// state that is not derived from the peers and the stored state. Then it
// serves until stop() and saves the configuration. Once the bus name is
// acquired (once per process) it follows the watched systemd units
// (dbus::UnitWatch). When tessard's or gatewarden's name gets another owner
// than the one read, or none (the peer started after morvend, restarted or
// left), what the one before published is unknown in every machine and the
// new owner is read without waiting. When the service monitor first
// reports a change of SystemReady, it discovers the issue publishers on the
// bus and tracks them for the rest of its life (dbus::IssueDiscovery).
//
// run() and everything after it run on the thread that calls run() (the
// main loop's); stop() may come from any thread.
class Morvend : public framework::Observer {
public:
    explicit Morvend(MorvendSettings settings = {});
    // Detaches from the service monitor, ends the timer thread, then
    // destroys the components in reverse order (the issue counter saves).
    ~Morvend() override;
    Morvend(const Morvend&) = delete;
    Morvend& operator=(const Morvend&) = delete;

    // Loads, derives the connectors' states from the peers, serves until
    // stop(), saves the configuration and, while a transaction runs, writes
    // the stored sessions with the time of the stop. A stored configuration value out of
    // range is logged at priority 3 and the values loaded before it stand.
    // Throws when the bus name cannot be requested.
    void run();
    // Quits the main loop of run(); nothing when it does not run.
    void stop();

    // The service monitor's notification: starts issue collection the first
    // time.
    void update(framework::Subject* subject) override;

    // The steps once the bus name is ours (the systemd units); later calls
    // (a name acquired again) change nothing. Main-loop thread.
    void onNameAcquired();

private:
    // tessard's topology, read within settings_.startReadBound; one board
    // with one connector when it is not on the bus.
    std::unique_ptr<framework::ConnectorTopology> readTopology();
    // Subscribes to the peers' signals, then asks for their present values
    // without waiting (peerInputs_; before the bus name is asked for, a
    // change in between is handled after the read).
    void derivePeerState();
    // Runs the main context until the first reads have been answered (or
    // have failed), settings_.startReadBound has passed or stop() came
    // (waitForFirstReads), then tells every machine that they are done
    // (Event::FirstReadsDone).
    void awaitFirstReads();
    void waitForFirstReads();
    // For a connector whose stored session is still held: after
    // settings_.storedSessionWait it is decided without gatewarden's values
    // (once tessard's are known). Main-loop thread.
    void boundStoredSessionWait(const framework::ConnectorId& connector);
    // tessard's locked-by-error signal (the connectors' and boards' values,
    // and gatewarden's FreeCharging, are followed by peerInputs_).
    void subscribeSignals();
    // Follows (once) the owners of the names below "com.kovanta.", before
    // the start-up reads and the discovery, so that no peer or service that
    // appears meanwhile is missed.
    void followServiceOwners();
    void onServiceOwner(const framework::dbus::NameOwner& report);

    MorvendSettings settings_;
    std::unique_ptr<framework::ConnectorTopology> topology_;
    configuration::Morvend1 configuration_;
    framework::TimerTask timerTask_;
    issues::IssueCatalog issueCatalog_;
    SessionStore sessions_;
    dbus::BusSignalEmitter emitter_;
    CoreContext coreContext_;
    std::unique_ptr<fsm::FsmMap> fsmMap_;
    std::unique_ptr<issues::IssueTracker> issueTracker_;
    std::unique_ptr<state::ServiceMonitor> serviceMonitor_;
    DaemonContext daemonContext_;
    std::unique_ptr<framework::dbus::DBusServer> dbusServer_;
    std::unique_ptr<dbus::PbProxy> pbProxy_;
    std::unique_ptr<dbus::SystemdProxy> systemdProxy_;
    // Follows the watched units once the name is ours.
    std::unique_ptr<dbus::UnitWatch> unitWatch_;
    // Tracks the issue publishers once SystemReady first changed.
    std::unique_ptr<dbus::IssueDiscovery> issueDiscovery_;
    // Reads the connectors' inputs of tessard and gatewarden.
    std::unique_ptr<dbus::PeerInputs> peerInputs_;
    // The owners of the names below "com.kovanta."; made by run(), on its
    // thread.
    std::unique_ptr<framework::dbus::NameOwnerFollower> owners_;
    // The owners as last reported, for the discovery; main-loop thread.
    std::map<std::string, std::string> lastOwners_;

    // Bound the wait of held sessions for the peers' values (timer thread),
    // per connector; made on the main loop.
    std::map<framework::ConnectorId, std::shared_ptr<framework::Timer>> storedSessionWaits_;

    // Runs the main context at the start until the first reads are done
    // (awaitFirstReads).
    Glib::RefPtr<Glib::MainLoop> startLoop_ = Glib::MainLoop::create();
    // Set by stop(), from any thread: run() asks for no name.
    std::atomic<bool> stopRequested_{false};

    // Main-loop thread only.
    bool nameAcquired_ = false;
};

}  // namespace morvend
