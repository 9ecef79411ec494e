#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/main.h>
#include <sigc++/connection.h>

#include "framework/dbus/PeerReader.hpp"
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/authorization/AuthorizationStateTable.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/authorization/BackendStatus.hpp"
#include "gatewarden/src/authorization/BoardContext.hpp"
#include "gatewarden/src/timer/TimerTask.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"
#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden {

namespace dbus {
class BusRoundTrip;
class ConnectorPeer;
class DBusServer;
class GatewardenProxy;
class OcppProxy;
class PilotStatesKnown;
}  // namespace dbus

// The daemon: owns the timer thread, the per-board authorisation state, the
// authorisation logic, the D-Bus server, centrald's proxy for AuthorizeTag,
// and one reader of each peer (centrald, tessard, morvend), through which it
// reads what the peer serves and follows its PropertiesChanged (the daemon
// framework's PeerReader: read without waiting, asked again until answered,
// unknown while not read and once the owner has left; what the present
// owner signals taken as it comes).
//
// It takes up the authorisations that ran before a restart within this
// boot (Settings::authorizationFile) and decides each before it asks for
// its bus name: one that waited for its vehicle longer than
// ConnectionTimeOut is dropped at once; the others are decided on what
// tessard (and morvend, when it is there) report of their board
// (AuthorizationStateTable::decideRestored) once tessard has an owner and
// its PilotState of their connectors has been read, or dropped when that
// has not happened within Settings::tessardWait_ms. Where a car draws
// current, morvend's sessions are waited for too, on the bus or not yet,
// within the same time: only morvend tells whether the transaction begun
// under the authorisation still runs. Meanwhile the name
// waits: a tessard that has restarted too leaves the board as it is until
// gatewarden reports, and nobody is shown an authorisation that was not
// checked against the board. tessard and morvend are read from the start.
//
// Once the name is first acquired it hands its peers' changes to the logic,
// reads and follows the back end's connection status (not known until read,
// and again once centrald has left: a back end not known to be online
// counts as offline), resumes the restored authorisations and applies free
// charging to the other boards, hands the logic tessard's VehicleSession of
// each board as its present owner published it, and starts the housekeeping
// (periodic saves, cache purge, automatic stop). From then on what tessard
// signals moves the logic (PilotState: onVehicleConnected, onVehicleLeft;
// VehicleSession of a board's first connector: onVehicleSession), what its
// owner answers is taken as its signals would be
// (AuthorizationLogic::recheckVehicles, and the VehicleSession), a new owner
// makes the vehicle not read until it is (onVehicleSession ""), one that
// leaves leaves the vehicle seen last (onVehicleSessionOwnerLeft), in bus
// order with the taps; what morvend signals too (a transaction's start, the
// end of a session), and what morvend's owner answers ends authorisations
// whose session ended unseen (AuthorizationLogic::recheckSessions); the
// vehicle check of an authorisation takes tessard's PilotState as read,
// without asking.
//
// Construct, run and destroy it on one thread (the main thread); the
// topology, configuration, list and cache outlive it.
class Gatewarden {
public:
  struct Settings {
    // Period of the housekeeping: saves, cache purge, automatic stop.
    std::chrono::milliseconds housekeepingPeriod{1000};
    // The wall clock of the cache purge's cut-off and of the authorisations'
    // times; the same clock as the cache's, and outliving the object.
    const WallClock* wallClock = &WallClock::system();
    // Where the running authorisations are kept for a restart
    // (gatewarden_authorization.json); empty keeps none.
    std::string authorizationFile;
    // The time of the authorisations within the boot (how long a stored one
    // has waited for its vehicle); outliving the object.
    const BootClock* bootClock = &BootClock::system();
    // How long a read of tessard, morvend and centrald waits for its answer
    // before it counts as failed (it stays in flight): also how long stored
    // authorisations wait for morvend's answer before they are
    // decided without it (those of a car that draws current wait for its
    // reading within tessardWait_ms).
    int peerReadTimeout_ms = 2000;
    // How long, from run() on, stored authorisations wait for tessard to be
    // read before they are dropped and the name is asked for all the same
    // (and those of a car that draws current for morvend to be read):
    // well inside tessard's own wait for gatewarden's authorisation (60 s
    // from its start), after which it switches the charger off.
    int tessardWait_ms = 30000;
    // A peer's read that failed, or lacked a value, is asked again after
    // peerReadRetry_ms, then each time after twice the wait before, at
    // most peerReadRetryLongest_ms, until it is answered. A read without
    // an answer within peerReadTimeout_ms stays in flight instead, until
    // the peer answers.
    int peerReadRetry_ms = 500;
    int peerReadRetryLongest_ms = 8000;
    // How long a tap that the back end must check waits for centrald's
    // AuthorizeTag answer (the call itself waits on: see OcppProxy).
    int backendCallTimeout_ms = 25000;
  };

  // Builds everything, takes up the stored authorisations and starts the
  // timer thread; requests no bus name yet.
  Gatewarden(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
             authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth, Settings settings);
  Gatewarden(const ConnectorTopology& topology, configuration::GatewardenConfig& configuration,
             authlist::LocalAuth& localAuth, authlist::RemoteAuth& remoteAuth)
      : Gatewarden(topology, configuration, localAuth, remoteAuth, Settings{}) {}
  // Ends the timer thread before anything it calls back into goes, tries a
  // write of the authorisations that waits for its retry once more, quits
  // the main loop, ends the subscriptions and releases the server.
  ~Gatewarden();

  Gatewarden(const Gatewarden&) = delete;
  Gatewarden& operator=(const Gatewarden&) = delete;

  // Reads tessard and morvend, decides the stored authorisations (running
  // the main loop meanwhile, the name not yet asked for), then requests
  // com.kovanta.gatewarden and runs the main loop on the calling thread until
  // stopServer() or stop(). Returns without asking for the name when stopped
  // before. Throws std::runtime_error when the name cannot be requested at
  // all, Glib::Error when there is no bus.
  void run();
  // Cancels the timer thread and quits the main loop.
  void stop();
  // Quits the main loop (when it runs), also while the stored
  // authorisations wait for tessard. Any thread except a POSIX signal
  // handler.
  void stopServer();

  // After the first acquisition of the bus name (main-loop thread); later
  // acquisitions change nothing, so the housekeeping, the subscriptions and
  // the readers exist once per process.
  void lateInitialize();

  // Stops the daemon after `runs` more housekeeping runs; 0 switches the
  // automatic stop off.
  void setAutoStop(std::uint32_t runs);

  // Logs "Received OS signal #: <n>" and quits the main loop. Main-loop
  // thread (GLib's unix signal source).
  void onSignal(int signalNumber);

  authorization::AuthorizationLogic& logic() { return logic_; }
  // Whether the late initialisation has run: the peers are followed and the
  // housekeeping runs. Any thread.
  bool isFollowingPeers() const { return followingPeers_.load(); }

  // The boards whose authorisation was taken up from the file at start.
  const std::vector<ConnectorId>& restoredBoards() const { return restoredBoards_; }

private:
  using PeerReport = framework::dbus::PeerReader::Report;
  using Changed = std::set<std::string>;

  void housekeeping();
  // Starts reading tessard and morvend (main-loop thread); once.
  void readConnectorPeers();
  // Stops reading every peer: nothing is known of them any more.
  void stopReadingPeers();
  // What the readers of centrald, tessard and morvend report (main-loop
  // thread).
  void onCentrald(const PeerReport& report);
  void onTessard(const PeerReport& report, const Changed& changed);
  void onMorvend(const PeerReport& report, const Changed& changed);
  // What tessard's present owner answered or signalled (`changed`) of
  // `connector`, once the name was acquired.
  void takeTessard(const PeerReport& report, const Changed& changed, const ConnectorId& connector);
  // The same of morvend's, signalled.
  void takeMorvendSignal(const Changed& changed, const ConnectorId& connector);
  // tessard's VehicleSession of the board's first connector as its present
  // owner published it ("" while it is not read); without an owner, as the
  // last one that answered published it ("" when none did).
  std::string vehicleSessionOf(std::uint32_t board) const;
  // Calls `action` for every board (ConnectorId(board)) in ascending order.
  void forEachBoard(const std::function<void(const ConnectorId& board)>& action) const;
  // morvend owns its name (`present`) or not, from the name's first
  // acquisition on; `initial`: as first learnt.
  void onMorvendOwner(bool present, bool initial);
  // What is known of a board's connectors, handed to the logic as tessard's
  // and morvend's signals would be.
  void recheckVehicles(std::uint32_t board);
  void recheckSessions(std::uint32_t board);
  // Runs the main loop until the restored authorisations are decided
  // (tessard read, or Settings::tessardWait_ms over) or the daemon stops.
  void awaitTessard();
  // tessard answered or signalled something of `connector` while the
  // stored authorisations wait: a round of reads, logged when it left the
  // connector's PilotState unread.
  void onTessardForRestored(const PeerReport& report, const ConnectorId& connector);
  // What tessard and morvend report of the restored boards' connectors;
  // none while tessard's PilotState of one of them is not known.
  std::optional<authorization::ConnectorReadings> restoredReadings() const;
  // Whether morvend has answered (or failed) for every connector of the
  // restored boards, or is not on the bus.
  bool morvendAnswered() const;
  // Decides the restored authorisations once tessard's PilotState of each
  // of their connectors is known and morvend has answered (or failed, or is
  // not on the bus), and morvend's sessions are known on every board that
  // needs them (a car draws current there:
  // AuthorizationStateTable::awaitingMorvend).
  void decideRestoredWhenRead();
  void decideRestored(const authorization::ConnectorReadings& readings);
  // The wait is over: decided on the readings when only morvend was
  // waited for (what needed it is not resumed), else every restored
  // authorisation dropped.
  void onTessardWaitOver();
  // The decision is made: the name may be asked for.
  void endTessardWait();

  const ConnectorTopology& topology_;
  configuration::GatewardenConfig& configuration_;
  authlist::LocalAuth& localAuth_;
  authlist::RemoteAuth& remoteAuth_;
  const Settings settings_;
  authorization::BackendStatus backendStatus_;
  TimerTask timerTask_;
  std::unique_ptr<dbus::OcppProxy> ocppProxy_;
  std::unique_ptr<dbus::GatewardenProxy> emitter_;
  // What tessard and morvend serve of every connector, as read.
  std::unique_ptr<dbus::ConnectorPeer> tessard_;
  std::unique_ptr<dbus::ConnectorPeer> morvend_;
  std::unique_ptr<dbus::PilotStatesKnown> pilotStates_;
  // Takes in the calls that the bus holds before remote changes start.
  std::unique_ptr<dbus::BusRoundTrip> callsReceived_;
  authorization::AuthorizationStore store_;
  authorization::BoardContext boardContext_;
  authorization::AuthorizationStateTable states_;
  authorization::AuthorizationLogic logic_;
  std::unique_ptr<dbus::DBusServer> server_;
  std::vector<ConnectorId> restoredBoards_;
  // Main-loop thread only.
  bool lateInitialized_ = false;
  // centrald's BackendConnectionStatus, from the name's first acquisition.
  std::unique_ptr<framework::dbus::PeerReader> centrald_;
  // The loop of the wait for tessard, before the name is asked for; quit from
  // any thread.
  const Glib::RefPtr<Glib::MainLoop> startLoop_;
  bool awaitingTessard_ = false;
  std::uint64_t restoredReads_ = 0;  // tessard's answers and signals of the restored boards' connectors
  unsigned failedRounds_ = 0;        // of them, those that left a PilotState unread
  std::set<ConnectorId> toldAwaitingMorvend_;  // boards whose wait for morvend was logged
  sigc::connection tessardWaitOver_;
  std::atomic<bool> stopRequested_{false};
  std::shared_ptr<Timer> housekeepingTimer_;
  sigc::connection storeRetry_;
  std::atomic<bool> followingPeers_{false};
  // Set on the main thread, counted down on the timer thread.
  std::atomic<std::uint32_t> autoStopCountdown_{0};
};

}  // namespace gatewarden
