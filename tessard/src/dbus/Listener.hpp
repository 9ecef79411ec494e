#pragma once

#include "dbus/CallbackGuard.hpp"
#include "interfaces/Dependencies.hpp"

#include "framework/dbus/PeerReader.hpp"

#include <chrono>
#include <functional>
#include <giomm/dbusconnection.h>
#include <giomm/dbusproxy.h>
#include <glibmm/main.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace framework::dbus {
class NameOwnerFollower;
struct NameOwner;
}  // namespace framework::dbus

namespace dbus {

// Follows the peers whose state drives the power board and passes it to the
// core (a client only: it serves nothing):
// - gatewarden: ChargingAuthStatus of com.kovanta.Authorization1.State per
//   board -> onChargingAuthStatusChanged of that board's charging services;
//   AuthorizedTag of com.kovanta.Authorization2.State (its type and the
//   digest of the tag, never the tag) -> onAuthorizedTag; whether its name
//   has an owner -> onAuthorizerPresence of every board;
// - morvend: SystemReady of com.kovanta.State2.Box true -> com-board flags 7
//   and then 0 removed; ChargingSessionStatus and Status of
//   com.kovanta.State2.Charging per connector -> onChargingSessionStatusChanged
//   and then onConnectorStatusChanged of that connector;
// - tarnwick: NotifyFirmwareStateChange of com.kovanta.tarnwick.SwUpdateApi
//   (state 3: add flag 8; 1 or 2: remove 8; 8: add 0; 7: remove 0).
//
// gatewarden and morvend are read with the framework's PeerReader: each
// owner of their names (the one at the start, and every new one) is read
// with asynchronous GetAll calls bounded by a time-out, and what a read did
// not give is asked again with a back-off until it has, so a peer that
// hangs for a while is read once it answers. Until then its value is
// unknown, and the core's rules for an unknown value apply. Their
// PropertiesChanged are subscribed before the readers start (nothing
// signalled between a read and the subscription is lost) and are taken
// only from the present owner of the name. A peer that leaves the bus
// leaves its last values (the readers' lastKnown) in force at the core.
// tarnwick's signals carry all it tells and are followed from the start.
//
// Until gatewarden's authorisation of a board has been read the core leaves
// that board's charger as the board has it (the board keeps it across a
// restart of tessard). When no value has come `authorisationWait` after the
// start (gatewarden absent or not answering), the board counts as not
// authorised (onAuthorisationWaitOver: the charger goes off, but this is no
// 0 of gatewarden's) until gatewarden's value comes: nobody charges for long
// on an authorisation that no one can vouch for.
//
// Handlers run on the thread-default main context of the constructing
// thread (tessard: the D-Bus main loop's), which never waits for the board
// or a peer: what the core must do with a peer's value (a board command) is
// handed to `deliver` as one piece of work, in the order the values arrived,
// and runs there; an exception of the core is logged and never leaves the
// work.
class Listener {
public:
    // Runs `work` later, one piece after the other in the order handed in,
    // off the main loop (start-up passes the server's ordered call worker).
    using Deliver = std::function<void(std::function<void()> work)>;

    // The default of the authorisation wait.
    static constexpr std::chrono::milliseconds defaultAuthorisationWait{60000};

    // Keeps a copy of the record (the core objects must outlive the
    // listener and the delivered work), subscribes to the three peers and
    // starts following their names; a peer that is not running is no error.
    // An empty `deliver` runs the work at once on the thread that received
    // the value. `reads` bounds each read of gatewarden and morvend and sets
    // the back-off of a read that gave nothing (its connection is always
    // the process's shared system-bus connection). Throws Glib::Error when
    // there is no bus.
    explicit Listener(const Dependencies& dependencies, Deliver deliver = {},
                      std::chrono::milliseconds authorisationWait = defaultAuthorisationWait,
                      framework::dbus::PeerReaderSettings reads = {});

    // Stops following and drops the subscriptions; no handler runs
    // afterwards. On the constructing thread, while its main context is not
    // being run by another thread (after tessard's main loop has stopped).
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The peers' bus names: gatewarden, morvend, tarnwick.
    static const std::vector<Glib::ustring>& peerNames();

    // True once the first report of every followed name has come and no
    // read of a peer is in flight. For tests.
    bool settled() const;

private:
    // What one source of a reader feeds at the core.
    enum class Kind { AuthStatus, AuthorizedTag, SystemReady, ChargingState };
    struct Source {
        Kind kind;
        std::size_t board = 0;
        std::size_t connector = 0;
        std::string context;  // "gatewarden /com/kovanta/..." for the log
    };
    // A peer read with a PeerReader.
    struct Peer {
        const char* name;  // "gatewarden", "morvend"
        std::vector<Source> sources;  // parallel to the reader's
        // What was delivered of the present owner, per source: a later read
        // delivers only what changed.
        std::vector<framework::dbus::PeerReader::Values> delivered;
        std::unique_ptr<framework::dbus::PeerReader> reader;
        guint subscription = 0;
        bool initialReport = false;
    };

    void startReader(Peer& peer, const std::string& busName, std::vector<framework::dbus::PeerSource> sources,
                     const framework::dbus::PeerReaderSettings& reads);
    void onReport(Peer& peer, const framework::dbus::PeerReader::Report& report);
    void onPropertiesChanged(Peer& peer, const Glib::ustring& sender, const Glib::ustring& path,
                             const Glib::VariantContainerBase& parameters);
    // Hands the values of `source` to the core: those signalled, or those
    // read that differ from what was delivered of the present owner (a read
    // asked again repeats what it gave before).
    void apply(Peer& peer, std::size_t source, const framework::dbus::PeerReader::Values& values, bool onlyChanges);

    void onTarnwickOwner(const framework::dbus::NameOwner& owner);
    void subscribeTarnwick();
    void applySystemReady(const Glib::VariantBase& value);
    void onFirmwareStateChanged(const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters);

    // A board's ChargingAuthStatus from gatewarden (read or signalled).
    void onChargingAuthStatus(std::size_t board, const Glib::VariantBase& value);
    // A board's AuthorizedTag (sua{sv}) of Authorization2: its type and
    // digest, delivered.
    void onAuthorizedTag(std::size_t board, const Glib::VariantBase& value);
    // Whether gatewarden's name has an owner, delivered to every board.
    void deliverAuthorizerPresence(bool present);
    // The authorisation wait is over: boards not read yet count as not authorised.
    bool onAuthorisationWaitOver();

    // Adds or removes one com-board flag, delivered; a failure is logged.
    void changeComBoardFlag(bool raise, Kovanta_ChargePlatform::ComBoardStatus flag);
    // Hands `work` on to deliver_ (or runs it when there is none). The work
    // captures no reference to the listener: it may run after it has gone.
    void deliver(std::function<void()> work);
    // applyStatus of one peer value, delivered; whether the value was of type u.
    template <typename Target>
    bool deliverStatus(const char* name, const Glib::VariantBase& value, Target* target,
                       void (Target::*operation)(std::uint32_t));
    // A morvend connector's session status, then its status, as one piece of work.
    void deliverChargingState(const Glib::VariantBase& session, const Glib::VariantBase& status,
                              PowerBoardManager::ConnectorStatus* target);

    const Dependencies dependencies_;
    const Deliver deliver_;
    const std::chrono::milliseconds authorisationWait_;
    CallbackGuard guard_;  // closed before the readers and proxies go, so no handler runs on a dying listener

    // Main-context thread only (and the destructor).
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    Peer gatewarden_;
    Peer morvend_;
    std::vector<bool> authorisationRead_;  // per board
    Glib::RefPtr<Gio::DBus::Proxy> tarnwickProxy_;
    sigc::connection authorisationTimer_;
    bool tarnwickReported_ = false;
    std::unique_ptr<framework::dbus::NameOwnerFollower> tarnwickFollower_;  // last: it goes first
};

}  // namespace dbus
