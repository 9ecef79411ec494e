#pragma once

#include "dbus/CallbackGuard.hpp"
#include "interfaces/Dependencies.hpp"

#include "framework/dbus/BusRoundTrip.hpp"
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
#include <optional>
#include <string>
#include <vector>

namespace framework::dbus {
class NameOwnerFollower;
struct NameOwner;
}  // namespace framework::dbus

namespace dbus {

// Follows the peers whose state drives the power board and passes it to the
// core (a client only: it serves nothing):
// - gatewarden: per board, ChargingAuthStatus, AuthorizedSession and
//   AuthorizedTag of com.kovanta.Authorization2.State, read in one GetAll
//   and judged together -> onAuthorisation of that board's charging
//   services (the status, the vehicle session it is bound to and the type
//   of the tag, never the tag); whether its name has an owner ->
//   onAuthorizerPresence of every board;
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
// unknown, and the core's rules for an unknown value apply. The readers
// follow the peers' PropertiesChanged themselves (subscribed before the
// name is followed, taken only from the present owner). What changed is
// delivered: a later read or signal that repeats it delivers nothing. A
// peer that leaves the bus leaves its last values in force at the core.
// gatewarden's authorisation of a board is delivered only as a whole of
// one owner: while a new owner has not given all three values, the last
// one delivered (of the owner before) stays in force; owners are never
// mixed; signalled again, it is delivered again. tarnwick's signals carry
// all it tells and are followed from the start.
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
// or a peer. gatewarden's authorisation, its presence and the end of the
// wait for it go to the core on the loop: the core only takes them and wakes
// the charger's follower, which switches the board off the loop; so they
// never wait behind a command to the board. An authorisation goes once the
// loop has taken what came with it: `coalescing` after it (at a low
// priority), and then once the bus round trip on the connection of the
// subscriptions has come back (framework::dbus::BusRoundTrip), so that every
// signal that waited at the bus has come in: of several that waited for a
// hung tessard, the core gets the latest of each board. What the core must do with morvend's
// and tarnwick's values (the availability's schedule, com-board flags, board
// commands) is handed to `deliver` as one piece of work, in the order the
// values arrived, and runs there; an exception of the core is logged and
// never leaves the work.
class Listener {
public:
    // Runs `work` later, one piece after the other in the order handed in,
    // off the main loop (start-up passes the server's ordered call worker).
    using Deliver = std::function<void(std::function<void()> work)>;

    // The default of the authorisation wait.
    static constexpr std::chrono::milliseconds defaultAuthorisationWait{60000};
    // How long after an authorisation the values that came with it are
    // taken before the bus round trip, after which the latest goes to the
    // core: a moment for a peer back from a hang of its own to send what it
    // holds now.
    static constexpr std::chrono::milliseconds coalescing{20};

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

    // gatewarden's ChargingAuthStatus of `board` (0-based) as delivered last
    // (of the present owner, or of the one that left); none before the first.
    std::optional<std::uint32_t> authorisationStatus(std::size_t board) const;
    // Hears the board (0-based) of every authorisation delivered, after it
    // was handed on; on the main context's thread. Replaces the one before.
    void setAuthorisationObserver(std::function<void(std::size_t board)> observer);

private:
    // What one source of a reader feeds at the core.
    enum class Kind { Authorisation, SystemReady, ChargingState };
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
        bool initialReport = false;
    };

    void startReader(Peer& peer, const std::string& busName, std::vector<framework::dbus::PeerSource> sources,
                     const framework::dbus::PeerReaderSettings& reads);
    void onReport(Peer& peer, const framework::dbus::PeerReader::Report& report);
    // Hands the values of `source` as the present owner gave them to the
    // core, those that differ from what was delivered of it (a read asked
    // again repeats what it gave before); gatewarden's authorisation also
    // when it was `signalled` again.
    void apply(Peer& peer, std::size_t source, bool signalled);

    void onTarnwickOwner(const framework::dbus::NameOwner& owner);
    void subscribeTarnwick();
    void applySystemReady(const Glib::VariantBase& value);
    void onFirmwareStateChanged(const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters);

    // A board's authorisation as gatewarden's present owner gave it (read
    // or signalled), delivered when complete, and changed or signalled.
    void applyAuthorisation(std::size_t board, std::size_t source, bool signalled);
    // Hands the authorisations that came since the last delivery to the
    // core, the latest of each board, and tells the observer.
    void deliverAuthorisations();
    // Lets the board's ordinary commands go on if a pending authorisation
    // held them.
    void releaseBoard(std::size_t board);
    // Whether gatewarden's name has an owner, delivered to every board.
    void deliverAuthorizerPresence(bool present);
    // The authorisation wait is over: boards not read yet count as not authorised.
    bool onAuthorisationWaitOver();

    // Adds or removes one com-board flag, delivered; a failure is logged.
    void changeComBoardFlag(bool raise, Kovanta_ChargePlatform::ComBoardStatus flag);
    // Hands `work` on to deliver_ (or runs it when there is none). The work
    // captures no reference to the listener: it may run after it has gone.
    void deliver(std::function<void()> work);
    // Runs `work` now: for what the core takes without waiting for the board.
    static void followAtOnce(const std::function<void()>& work);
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
    // Per board: delivered of the present owner (cleared at a new owner),
    // and delivered last of any owner.
    std::vector<std::optional<Charging::GatewardenAuthorisation>> authorisationOfOwner_;
    std::vector<std::optional<Charging::GatewardenAuthorisation>> lastAuthorisation_;
    // Per board: taken and not handed to the core yet; the timeout that
    // starts the round trip after which they go, and whether one of the two
    // is under way.
    std::vector<std::optional<Charging::GatewardenAuthorisation>> pendingAuthorisation_;
    sigc::connection authorisationDelivery_;
    bool authorisationsTaken_ = false;
    // Boards whose ordinary commands wait for a pending authorisation.
    std::vector<bool> authorisationHeld_;
    const framework::dbus::BusRoundTrip roundTrip_;
    std::function<void(std::size_t board)> authorisationObserver_;
    Glib::RefPtr<Gio::DBus::Proxy> tarnwickProxy_;
    sigc::connection authorisationTimer_;
    bool tarnwickReported_ = false;
    std::unique_ptr<framework::dbus::NameOwnerFollower> tarnwickFollower_;  // last: it goes first
};

}  // namespace dbus
