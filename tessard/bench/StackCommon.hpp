#pragma once

// What the cases of tessard_stack_benchmark share: the four daemons on one
// private bus with a car plugged in, what the bus shows of that car and of
// its charge, and the waits and counts its cases are made of.

#include "LimitFigures.hpp"

#include <GatewardenProcess.hpp>
#include <LumendProcess.hpp>
#include <MorvendProcess.hpp>
#include <TessardProcess.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessardbench::stackbench {

using namespace std::chrono_literals;

// Polls `condition` every 100 ms (a read of lumend's log among them);
// std::runtime_error with `what` and
// `context()` after `timeout`.
void waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout, const std::string& what,
             const std::function<std::string()>& context);

// The four daemons on one private bus, started as the device starts them
// (tessard first), with a car plugged in.
class Stack {
public:
    // A board with a clock, or (`clockKept` false) one whose status shows
    // none from its first boot on; tessard logging at `logLevel`; the
    // board's communication time-out (300 s) counted `boardTimeScale` times
    // shorter by the board and by tessard alike.
    explicit Stack(bool clockKept, const std::string& logLevel = "info", unsigned boardTimeScale = 1);

    // The station's maximum at lumend (a ChargingStationMaxProfile of id 1,
    // replaced by the next one).
    void stationMaximum(std::int32_t mA);
    // That profile removed at lumend: no station maximum (lumend withdraws
    // the limitations at tessard, RemoveChargingLimitations).
    void removeStationMaximum();

    // Plugs the car in and authorises it; returns once it draws 10 A.
    void charge();
    std::uint32_t sessionStatus();
    void authorise();
    void deauthorise();

    bool drawsTenAmperes();
    // Waits until the car draws 10 A on the enabled charger, and the limit
    // after its "enable" has gone out (the polls wait for it).
    void charging(std::chrono::seconds timeout = 120s);

    std::size_t mark();
    // The first request from `from` on that `match` takes (waiting for it).
    kexsim::LoggedRequest await(std::size_t from, const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                std::chrono::seconds timeout = 180s);
    // The same, or none after `timeout`.
    std::optional<kexsim::LoggedRequest> awaitWithin(std::size_t from,
                                                     const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                                     std::chrono::seconds timeout);

    // Whether lumend's last call of tessard has returned, with no call or
    // failure after it (its log at debug).
    bool lumendsCallsDone() const;
    // lumend's calls of tessard so far.
    std::size_t lumendsCalls() const;
    // Waits until the board holds `dA`, lumend's calls are done, and the
    // board has answered two status polls since: tessard has sent what it
    // had to.
    void settle(std::uint32_t dA);

    // tessard's CurrentLimit of the connector (mA; 0 when the read fails).
    std::int32_t currentLimitShown();
    // morvend's Status of the connector (OCPP: 3 Charging, 4 SuspendedEV,
    // 5 SuspendedEVSE; 0 when the read fails).
    std::uint32_t connectorStatus();

    testtools::TempDirectory boot{"stack-benchmark-boot"};
    testtools::PrivateBus bus;  // before the daemons and their clients
    tessardtest::TessardProcess tessard;
    MorvendProcess morvend;
    GatewardenProcess gatewarden;
    testtools::TempDirectory lumendState{"stack-benchmark-lumend"};
    lumend::test::LumendProcess lumend;
};

// What the bus shows of the car at the connector and of its charge.
struct Car {
    std::string vehicle;                 // tessard's VehicleSession of the connector
    std::uint32_t granted = 0;           // gatewarden's ChargingAuthStatus of board 1
    std::string grantedTo;               // ... and its AuthorizedSession
    std::uint32_t transaction = 0;       // morvend's TransactionStatus of the connector
    std::uint32_t transactionStart = 0;  // ... and its TransactionStartTime
    // Charges ended for another vehicle so far: tessard's notices,
    // gatewarden's ends of an authorisation, morvend's ends of a transaction.
    std::size_t tessardEnds = 0;
    std::size_t gatewardenEnds = 0;
    std::size_t morvendEnds = 0;
};

Car carOf(Stack& stack);

// Whether the car at the connector goes on after a reset of the board: its
// identity, its grant and its transaction (one that ran before goes on,
// one that starts after is its own), none of the daemons ending its charge.
struct CarKept {
    int vehicle = 0;
    int grant = 0;
    int transaction = 0;
    int ends = 0;  // runs in which a daemon ended the charge for another vehicle

    void add(const Car& before, const Car& after);
};

// The lines of `output` from `from` (a length of it before) on that carry
// `priority` ("<4>" in front, as tessard logs) and contain `text`.
std::size_t loggedSince(const std::string& output, std::size_t from, int priority, const std::string& text);

// The same at any level from warning to debug.
std::size_t loggedAtAnyLevel(const std::string& output, std::size_t from, const std::string& text);

// tessard's lines at info and above from `from` (a length of its output
// before) on, each indented on a line of its own, the frames it sends and
// receives left out (the board's requests show them): what a run that
// went amiss shows.
std::string tessardSince(Stack& stack, std::size_t from);

// The evidence of each reset that tessard logged from `from` (a length of
// its output before) on: "<evidence>" of "PowerBoard: <evidence>, as after
// a reboot", "; " between them.
std::string resetEvidence(const std::string& output, std::size_t from);

// Polls `condition` every 100 ms until it holds (true) or `timeout` has
// passed (false).
bool holdsWithin(const std::function<bool()>& condition, std::chrono::seconds timeout);

bool drawsAt(Stack& stack, std::uint32_t dA);

// Waits until the car draws `dA` on the enabled charger, and two status
// polls more (the limit after its "enable" has gone out).
void chargingAt(Stack& stack, std::uint32_t dA, std::chrono::seconds timeout);

// A car that does not charge again on its own: granted anew.
void chargeAgain(Stack& stack);

// The start of a run: the car charging at 10 A (granted anew when it does
// not), what the bus shows of it then, the length of tessard's output and
// the board's next request.
struct RunStart {
    Car before;
    std::size_t output = 0;
    std::size_t from = 0;
};
RunStart runStart(Stack& stack);

// The car follows the board again (carFollows()) and charges at 10 A within
// `timeout`, or is granted anew.
void followsAndCharges(Stack& stack, std::chrono::seconds timeout);

// Withdraws gatewarden's authorisation and waits for the board's "disable"
// and the status poll after it; the request after that poll.
std::size_t withdrawn(Stack& stack);

// Polls `conditions` every 10 ms until each of them has held once, or
// `timeout` has passed: the moment each first held (none: not within it).
std::vector<std::optional<Clock::time_point>> firstHeld(const std::vector<std::function<bool()>>& conditions,
                                                        std::chrono::seconds timeout);

// Polls `condition` every 100 ms until it holds: the seconds from `since`
// to then, or -1 when it did not within `timeout`.
double secondsUntil(const std::function<bool()>& condition, std::chrono::seconds timeout, Clock::time_point since);

// Waits for the status polls of the board that follow (a bench waits for
// its requests), as `polled()` does, or throws.
void polls(Stack& stack, std::size_t count);

// Waits (the log read every 5 ms) until a request `command` from `from` on
// is at the board, its answer not written yet, and returns it;
// std::runtime_error with tessard's output when none is within `timeout`.
kexsim::LoggedRequest atTheBoard(Stack& stack, std::size_t from, const std::string& command,
                                 std::chrono::seconds timeout);

// The car driven by hand from now on (it no longer follows the board's
// charger): it reports `dA` on every phase, and the charger's and the
// pilot's state given (the others as they are).
void carReports(Stack& stack, std::uint32_t dA, std::optional<std::int32_t> chargerState = std::nullopt,
                std::optional<std::int32_t> pilotState = std::nullopt);
// Back to the car that draws whatever the board lets it, on a board that
// shows its enable.
void carFollows(Stack& stack);

// tessard stopped (SIGSTOP) for `hang_s` while the station's maximum goes
// to 12 A, 6 A and 7 A, 1.2 s apart (a pass of lumend's own each), and
// continued (SIGCONT): the moment it went on.
Clock::time_point hungWhileTheMaximumChanges(Stack& stack, int hang_s);

// The board's first "enable" answered in `log` from request `from` on: the
// seconds since `since`, added to `enabled`, or -1 without one.
double enabledAfter(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, Clock::time_point since,
                    Range& enabled);

// Waits up to `timeout` for the car to charge again (`charging`): the
// seconds since `since`, added to `again` once two more status polls have
// passed, or -1.
double chargingAgainAfter(Stack& stack, const std::function<bool()>& charging, std::chrono::seconds timeout,
                          Clock::time_point since, Range& again);

}  // namespace tessardbench::stackbench
