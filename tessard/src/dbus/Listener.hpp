#pragma once

#include "dbus/CallbackGuard.hpp"
#include "interfaces/Dependencies.hpp"

#include <atomic>
#include <functional>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <mutex>
#include <thread>
#include <vector>

namespace dbus {

class DBus;

// Follows the peers whose state drives the power board and passes it to the
// core (a client only: it serves nothing):
// - gatewarden: ChargingAuthStatus of com.kovanta.Authorization1.State per
//   board -> onChargingAuthStatusChanged of that board's charging services;
// - morvend: SystemReady of com.kovanta.State2.Box true -> com-board flags 7
//   and then 0 removed; ChargingSessionStatus and Status of
//   com.kovanta.State2.Charging per connector -> onChargingSessionStatusChanged
//   and then onConnectorStatusChanged of that connector;
// - tarnwick: NotifyFirmwareStateChange of com.kovanta.tarnwick.SwUpdateApi
//   (state 3: add flag 8; 1 or 2: remove 8; 8: add 0; 7: remove 0).
//
// The constructor subscribes to all three on threads of its own and reads
// gatewarden's and morvend's current values. The subscriptions follow the
// names across restarts of the peers; onServiceOwnerChanged (called when a
// peer's name gets a new owner) subscribes what could not be subscribed
// before and reads the current values again, so a restarted peer never
// leaves a stale value (an old authorisation) in force. Only signals from the current
// owner of the peer's name are heard. Handlers run on the main-loop thread,
// which never waits for the board: what the core must do with a peer's value
// (a board command) is handed to `deliver` as one piece of work, in the
// order the values arrived, and runs there; an exception of the core is
// logged and never leaves the work.
class Listener {
public:
    // Runs `work` later, one piece after the other in the order handed in,
    // off the main loop (start-up passes the server's ordered call worker).
    using Deliver = std::function<void(std::function<void()> work)>;

    // Keeps a copy of the record (the core objects must outlive the
    // listener and the delivered work), starts the three subscriptions on
    // threads of its own and returns at once; a peer that is not running is
    // no error. An empty `deliver` runs the work at once on the thread that
    // received the value.
    explicit Listener(const Dependencies& dependencies, Deliver deliver = {});

    // Waits for the start-up subscriptions, then closes the handlers and
    // drops the subscriptions. Call it after the main loop has stopped, or
    // destroy the DBus watcher that calls onServiceOwnerChanged first.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // A peer's name has a new owner: renews the subscription of that peer
    // ("com.kovanta.gatewarden", "com.kovanta.morvend" or
    // "com.kovanta.tarnwick"; other names are only logged) on the calling
    // thread and re-reads its current values. Once a peer is subscribed, the
    // re-read does not wait: its values are applied on the main-loop thread
    // when the peer answers (the new owner may itself be waiting for
    // tessard's main loop at that moment).
    void onServiceOwnerChanged(const Glib::ustring& serviceName);

    // True once the subscriptions started by the constructor have all
    // returned (successfully or not). For tests.
    bool startSetupsDone() const { return startSetupsRunning_ == 0; }

    // The peers' bus names in the order start-up registers them.
    static const std::vector<Glib::ustring>& peerNames();

private:
    void setupGatewardenListener();
    void subscribeGatewardenBoard(std::size_t board, Charging::Charging_PowerBoardServices* target);
    void readChargingAuthStatus(std::size_t board, Charging::Charging_PowerBoardServices* target);

    void setupMorvendListener();
    void subscribeMorvendConnector(std::size_t board, std::size_t connector,
                                   PowerBoardManager::ConnectorStatus* target);
    void readChargingState(std::size_t board, std::size_t connector, PowerBoardManager::ConnectorStatus* target);
    void onChargingStateChanged(std::size_t board, std::size_t connector, PowerBoardManager::ConnectorStatus* target,
                                const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters);
    void readSystemReady();
    void applySystemReady(const Glib::VariantBase& value);

    void setupTarnwickListener();
    void onFirmwareStateChanged(const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters);

    // Adds or removes one com-board flag, delivered; a failure is logged.
    void changeComBoardFlag(bool raise, Kovanta_ChargePlatform::ComBoardStatus flag);
    // Hands `work` on to deliver_ (or runs it when there is none). The work
    // captures no reference to the listener: it may run after it has gone.
    void deliver(std::function<void()> work);
    // applyStatus of one peer value, delivered.
    template <typename Target>
    void deliverStatus(const char* name, const Glib::VariantBase& value, Target* target,
                       void (Target::*operation)(std::uint32_t));
    // A morvend connector's session status, then its status, as one piece of work.
    void deliverChargingState(const Glib::VariantBase& session, const Glib::VariantBase& status,
                              PowerBoardManager::ConnectorStatus* target);
    // Runs `setup` on a thread of its own, counted in startSetupsRunning_.
    void startSetup(void (Listener::*setup)());

    const Dependencies dependencies_;
    const Deliver deliver_;
    CallbackGuard guard_;  // closed before the proxies go, so no handler runs on a dying listener

    std::mutex gatewardenMutex_;  // guards gatewardenProxies_, gatewardenSetUp_; held for a whole setup
    std::vector<Glib::RefPtr<Gio::DBus::Proxy>> gatewardenProxies_;  // per board
    bool gatewardenSetUp_ = false;

    std::mutex morvendMutex_;  // guards the morvend proxies and morvendSetUp_; held for a whole setup
    Glib::RefPtr<Gio::DBus::Proxy> morvendBoxProxy_;
    std::vector<std::vector<Glib::RefPtr<Gio::DBus::Proxy>>> morvendConnectorProxies_;  // per board, per connector
    bool morvendSetUp_ = false;

    std::mutex tarnwickMutex_;  // guards tarnwickProxy_
    Glib::RefPtr<Gio::DBus::Proxy> tarnwickProxy_;

    std::atomic<int> startSetupsRunning_{0};
    std::vector<std::thread> startThreads_;  // joined by the destructor
};

// Registers with `watcher`, for each of Listener::peerNames() in order, a
// callback that passes the name to listener.onServiceOwnerChanged. Both must
// live until the main loop has stopped.
void renewOnNewOwner(DBus& watcher, Listener& listener);

}  // namespace dbus
