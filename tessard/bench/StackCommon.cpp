/*
 * Runs tessard, morvend, gatewarden and lumend on one bus against a simulated power board, and
 * holds the steps and probes that the benchmark cases share. A case starts from a charge at 10 A,
 * takes a mark in the board's request log and an offset in tessard's output, disturbs the stack,
 * and then searches only what came after those two points. What happened to the car is judged by
 * comparing two snapshots taken from three of the daemons. Steps that a case cannot go on without
 * throw with a daemon's output in the message, while measurements report a miss as -1, false or an
 * empty optional.
 */
#include "StackCommon.hpp"

#include <DBusCall.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessardbench::stackbench {

namespace {

// The one argument of RemoteAuthorization, so a charge granted again after a withdrawal goes to
// the same driver as before.
const char* const driver = "CARD-0001";
const char* const gatewarden1 = "/com/kovanta/Gatewarden1";
const char* const gatewardenManagement = "com.kovanta.Authorization1.Management";
const char* const authorizationState = "com.kovanta.Authorization2.State";

// Gives an empty string when the property cannot be read, so callers cannot tell that from a
// property that is empty. A value of another type makes cast_dynamic throw.
std::string stringProperty(const testtools::DaemonProcess& daemon, const std::string& path,
                           const std::string& interface, const std::string& name)
{
    const Glib::VariantBase value = daemon.property(path, interface, name);
    return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().raw() : std::string();
}

}  // namespace

// The condition is tested before the deadline, so it is tried at least once and may still succeed
// on a last look after the final sleep. The context is called only on failure, so the message
// shows the output as it is then and not as it was when the wait began.
void waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout, const std::string& what,
             const std::function<std::string()>& context)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until)
            throw std::runtime_error("no " + what + " within " + std::to_string(timeout.count()) + " s:\n" +
                                     context());
        std::this_thread::sleep_for(100ms);
    }
}

// The order of the starts matters: tessard runs alone until it has logged both peers as absent,
// and only then do gatewarden, morvend and lumend come. With a peer already on the bus that line
// could stay out, and the constructor would throw after 60 s. Environment changes belong before
// the start() of their daemon, as a process gets its environment at launch.
Stack::Stack(bool clockKept, const std::string& logLevel, unsigned boardTimeScale)
    : tessard(bus,
              [clockKept](kexsim::BoardState& board) {
                  // Lets the simulated car's current go with the charger; carReports() turns this
                  // off to fix the current by hand, carFollows() turns it on again.
                  board.vehicleFollowsCharger = true;
                  board.clockKept = clockKept;
              }),
      morvend(bus), gatewarden(bus), lumend(bus, lumendState)
{
    // Written before any daemon starts, and named to all three below, so that they agree on one
    // boot id.
    boot.write("boot_id", "stack-benchmark\n");
    for (testtools::DaemonProcess* daemon : {static_cast<testtools::DaemonProcess*>(&tessard),
                                             static_cast<testtools::DaemonProcess*>(&morvend),
                                             static_cast<testtools::DaemonProcess*>(&gatewarden)})
        daemon->options().environment["WALLBOX_BOOT_ID_FILE"] = boot.path("boot_id");
    // Their own times, as shipped.
    tessard.options().environment.erase("TESSARD_TIME_SCALE");
    tessard.options().environment["WALLBOX_LOG_LEVEL"] = logLevel;
    morvend.options().environment.erase("MORVEND_TIME_SCALE");
    tessard.simulator().setBootTime(300ms);
    // Board and daemon get the same factor, as their timeouts have to match: 10 sets the
    // simulator's scale to 10 and the variable to "10". With 0 or 1 both are left as they are.
    if (boardTimeScale > 1) {
        tessard.simulator().setComTimeoutScale(boardTimeScale);
        tessard.options().environment["TESSARD_BOARD_TIME_SCALE"] = std::to_string(boardTimeScale);
    }

    tessard.start({});
    for (const char* peer : {"gatewarden", "morvend"})
        if (!tessard.logged(6, std::string(peer) + " is not on the bus: its values are read when it comes", 60s))
            throw std::runtime_error(std::string("tessard does not follow ") + peer + ":\n" + tessard.output());
    gatewarden.start(false);
    morvend.start();
    lumend.start();
    // lumend's first pass (no profile: the board's maximum) done.
    waitFor([&] { return lumendsCallsDone(); }, 60s, "first pass of lumend", [&] { return lumend.output(); });
}

// Takes milliamperes, while the board's state is in tenths of an ampere: 12000 here is 120 there.
// Success means only that lumend accepted the call; settle() is what waits for the limit at the
// board.
void Stack::stationMaximum(std::int32_t mA)
{
    const auto result =
        lumend.call(lumend::test::LumendProcess::container, lumend::test::LumendProcess::management,
                    "AddChargingProfiles",
                    testtools::parsedTuple("([(uint32 1, uint32 0, uint32 1, uint32 0, (uint32 1, [(uint32 0, " +
                          std::to_string(mA) + ", @a{sv} {})], @a{sv} {}), @a{sv} {})],)"));
    if (!result.ok)
        throw std::runtime_error("AddChargingProfiles: " + result.errorMessage);
}

// Relies on stationMaximum() using profile 1 for every value it sets. An error reply throws.
void Stack::removeStationMaximum()
{
    const auto result = lumend.call(lumend::test::LumendProcess::container, lumend::test::LumendProcess::management,
                                    "RemoveChargingProfiles",
                                    testtools::parsedTuple("([{'chargingProfileId': <uint32 1>}],)"));
    if (!result.ok)
        throw std::runtime_error("RemoveChargingProfiles: " + result.errorMessage);
}

// Authorises only once morvend shows the session, so the grant meets a car that is already known.
// Returns with the car drawing 10 A.
void Stack::charge()
{
    tessard.simulator().modify([](kexsim::BoardState& board) { board.pilotState = 1; });
    waitFor([&] { return sessionStatus() == 1; }, 60s, "session at morvend", [&] { return morvend.output(); });
    authorise();
    charging();
}

std::uint32_t Stack::sessionStatus()
{
    return morvend.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging", "ChargingSessionStatus");
}

void Stack::authorise()
{
    const auto result =
        gatewarden.call(gatewarden1, gatewardenManagement, "RemoteAuthorization",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(driver)));
    if (!result.ok)
        throw std::runtime_error("RemoteAuthorization: " + result.errorMessage);
}

void Stack::deauthorise()
{
    const auto result = gatewarden.call(gatewarden1, gatewardenManagement, "RemoteDeauthorization");
    if (!result.ok)
        throw std::runtime_error("RemoteDeauthorization: " + result.errorMessage);
}

// All three values come from one copy of the state, so they belong to the same moment. A raised
// limit alone makes this false: with the limit at 120 and the car still at 100 the charge no
// longer counts as one at 10 A.
bool Stack::drawsTenAmperes()
{
    const kexsim::BoardState s = tessard.simulator().state();
    return s.chargerEnabled && s.current_dA[0] == 100 && s.currentLimit_dA == 100;
}

// The simulator's state does not tell whether tessard has read it yet, hence the two polls
// demanded after the condition holds.
void Stack::charging(std::chrono::seconds timeout)
{
    waitFor([&] { return drawsTenAmperes(); }, timeout, "charge at 10 A", [&] { return tessard.output(); });
    if (!tessard.polled(2))
        throw std::runtime_error("the board is not polled:\n" + tessard.output());
}

// One past the last logged index, so a last request 41 gives 42 and a search from there skips
// everything up to 41. A request that is logged but not yet answered also lies before the mark.
std::size_t Stack::mark()
{
    const auto log = tessard.simulator().requests();
    return log.empty() ? 0 : log.back().index + 1;
}

kexsim::LoggedRequest Stack::await(std::size_t from, const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                   std::chrono::seconds timeout)
{
    const auto found = awaitWithin(from, match, timeout);
    if (!found)
        throw std::runtime_error("the board did not see what was awaited:\n" + tessard.output());
    return *found;
}

// The index is tested first, so match never sees a request from before the mark. An empty result
// means the timeout passed; await() turns that into an exception.
std::optional<kexsim::LoggedRequest> Stack::awaitWithin(std::size_t from,
                                                        const std::function<bool(const kexsim::LoggedRequest&)>& match,
                                                        std::chrono::seconds timeout)
{
    return tessard.simulator().waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index >= from && match(r); }, timeout);
}

// Reads lumend's debug lines and looks at what follows the last return. After "calling, returned,
// calling" the last return is followed by a call, so the answer is false until that one returns
// too. It is also false before the first return, and after an exception until a later call
// returns.
bool Stack::lumendsCallsDone() const
{
    const std::string output = lumend.output();
    const auto returned = output.rfind("<7>Method returned: ");
    return returned != std::string::npos && output.find("<7>Calling Method: ", returned) == std::string::npos &&
           output.find("Caught exception while ", returned) == std::string::npos;
}

std::size_t Stack::lumendsCalls() const
{
    return lumend.countInOutput("<7>Calling Method: ");
}

// The limit alone is not enough: the board may hold this value for a moment while lumend is still
// in a call that changes it. Both must be true in the same look.
void Stack::settle(std::uint32_t dA)
{
    waitFor([&] { return tessard.simulator().state().currentLimit_dA == dA && lumendsCallsDone(); }, 180s,
            "settled limit " + std::to_string(dA) + " dA",
            [&] {
                // Keeps the last 20000 characters of lumend's output. The comparison comes first
                // because the sizes are unsigned and a shorter output would wrap around in the
                // subtraction.
                const std::string output = lumend.output();
                return output.substr(output.size() > 20000 ? output.size() - 20000 : 0) + tessard.output();
            });
    if (!tessard.polled(2))
        throw std::runtime_error("the board is not polled:\n" + tessard.output());
}

// 0 stands both for a limit of 0 and for a property that could not be read.
std::int32_t Stack::currentLimitShown()
{
    const Glib::VariantBase value =
        tessard.property(tessardtest::connectorPath, tessardtest::connectorInterface, "CurrentLimit");
    return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get() : 0;
}

std::uint32_t Stack::connectorStatus()
{
    return morvend.status(1, 1);
}

// The values are read one after another from three daemons, so take the snapshot when the stack is
// at rest. The three end counters run over the whole output so far and mean something only as a
// difference between two snapshots. morvend has two wordings for such an end, and their counts are
// added.
Car carOf(Stack& stack)
{
    const std::string grant = "/com/kovanta/Gatewarden2/PowerBoards/1";
    const std::string connector = MorvendProcess::connectorPath(1, 1);
    Car car;
    car.vehicle =
        stringProperty(stack.tessard, tessardtest::connectorPath, tessardtest::connectorInterface, "VehicleSession");
    const Glib::VariantBase granted = stack.gatewarden.property(grant, authorizationState, "ChargingAuthStatus");
    car.granted = granted ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(granted).get() : 0;
    car.grantedTo = stringProperty(stack.gatewarden, grant, authorizationState, "AuthorizedSession");
    car.transaction = stack.morvend.getU(connector, "com.kovanta.State2.Charging", "TransactionStatus");
    car.transactionStart = stack.morvend.getU(connector, "com.kovanta.State2.Charging", "TransactionStartTime");
    car.tessardEnds = stack.tessard.countInOutput("Charge at the connector ended");
    car.gatewardenEnds = stack.gatewarden.countInOutput("is another than the one authorised: its authorisation ends");
    car.morvendEnds = stack.morvend.countInOutput("another vehicle at the connector: the transaction running") +
                      stack.morvend.countInOutput("is another vehicle's: the transaction running");
    return car;
}

// Adds at most 1 to each counter per run. The grant is compared with the vehicle seen before the
// run, so a grant that moved on to a new vehicle session does not count as kept.
void CarKept::add(const Car& before, const Car& after)
{
    vehicle += after.vehicle == before.vehicle ? 1 : 0;
    grant += after.granted == 1 && after.grantedTo == before.vehicle ? 1 : 0;
    // An equal start time shows that it is the same transaction and not a new one. If none ran
    // before, there is no start time to compare, and a transaction running now is enough.
    transaction += after.transaction == 1 && after.morvendEnds == before.morvendEnds &&
                           (before.transaction == 0 || after.transactionStart == before.transactionStart)
                       ? 1
                       : 0;
    // Counts runs and not log lines: a run in which all three daemons ended something still adds
    // 1.
    ends += after.tessardEnds != before.tessardEnds || after.gatewardenEnds != before.gatewardenEnds ||
                    after.morvendEnds != before.morvendEnds
                ? 1
                : 0;
}

// Counts lines, so a text found twice in one line counts once. The offset is capped at the
// output's size because substr throws beyond it. If it falls inside a line, the rest of that line
// has no tag in front and is not counted.
std::size_t loggedSince(const std::string& output, std::size_t from, int priority, const std::string& text)
{
    std::istringstream in(output.substr(std::min(from, output.size())));
    const std::string tag = "<" + std::to_string(priority) + ">";
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind(tag, 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A line starts with a single tag, so adding up priorities 4 to 7 counts no line twice.
std::size_t loggedAtAnyLevel(const std::string& output, std::size_t from, const std::string& text)
{
    std::size_t count = 0;
    for (const int priority : {4, 5, 6, 7})
        count += loggedSince(output, from, priority, text);
    return count;
}

// Keeps priorities 0 to 6 without the lines of requests and responses; lines without a tag are
// dropped too. Each line kept brings its own line break and indent in front, so the result can be
// appended to a message as it is.
std::string tessardSince(Stack& stack, std::size_t from)
{
    const std::string output = stack.tessard.output();
    std::istringstream in(output.substr(std::min(from, output.size())));
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '6' &&
            line.find("REQU: |") == std::string::npos && line.find("RESP: |") == std::string::npos)
            lines += "\n    " + line;
    return lines;
}

// Returns what stands between head and tail, joined by "; ": "PowerBoard: X, as after a reboot"
// gives "X". "none" stands for no match.
std::string resetEvidence(const std::string& output, std::size_t from)
{
    std::string evidence;
    const std::string head = "PowerBoard: ";
    const std::string tail = ", as after a reboot";
    for (std::size_t end = output.find(tail, from); end != std::string::npos; end = output.find(tail, end + 1)) {
        // Searches backwards from the tail for the nearest head. One that starts before the offset
        // belongs to an earlier run and is skipped.
        const std::size_t start = output.rfind(head, end);
        if (start == std::string::npos || start < from)
            continue;
        evidence += (evidence.empty() ? "" : "; ") + output.substr(start + head.size(), end - start - head.size());
    }
    return evidence.empty() ? "none" : evidence;
}

// Like waitFor(), but a timeout is a result here and not an error. The condition is seen up to
// about 100 ms after it came true.
bool holdsWithin(const std::function<bool()>& condition, std::chrono::seconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool drawsAt(Stack& stack, std::uint32_t dA)
{
    const kexsim::BoardState s = stack.tessard.simulator().state();
    return s.chargerEnabled && s.current_dA[0] == dA && s.currentLimit_dA == dA;
}

void chargingAt(Stack& stack, std::uint32_t dA, std::chrono::seconds timeout)
{
    waitFor([&] { return drawsAt(stack, dA); }, timeout, "charge at " + std::to_string(dA) + " dA",
            [&] { return stack.tessard.output(); });
    if (!stack.tessard.polled(2))
        throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
}

// The grant is withdrawn first, so that the new one starts a fresh charge under the same car.
void chargeAgain(Stack& stack)
{
    stack.deauthorise();
    stack.authorise();
    stack.charging();
}

// The recharge comes before the snapshot, so the ends it may log are already in the counters and
// are not put down to the run. output is an offset in tessard's text for loggedSince(), from is a
// request index for await(); they are not interchangeable.
RunStart runStart(Stack& stack)
{
    if (!stack.drawsTenAmperes())
        chargeAgain(stack);
    RunStart start;
    start.before = carOf(stack);
    start.output = stack.tessard.output().size();
    start.from = stack.mark();
    return start;
}

// The car must follow the charger again first, or its fixed current could keep the 10 A from ever
// showing. A charge that does not come back by itself in time is no error: a new grant brings it
// back, and only a failure of that one throws.
void followsAndCharges(Stack& stack, std::chrono::seconds timeout)
{
    carFollows(stack);
    try {
        stack.charging(timeout);
    } catch (const std::runtime_error&) {
        chargeAgain(stack);
    }
}

// Returns the index after the first status_ext answered later than the "disable", so tessard has
// by then read the board with its charger switched off. With "disable" at 50 and that status at 53
// the result is 54.
std::size_t withdrawn(Stack& stack)
{
    const std::size_t from = stack.mark();
    stack.deauthorise();
    const std::size_t off = stack.await(from, [](const auto& r) { return answered(r, "disable"); }).index + 1;
    return stack.await(off, [](const auto& r) { return answered(r, "status_ext"); }).index + 1;
}

// Each condition is noted at its first success and not called again, so one that holds only
// briefly still keeps its time. Those that never held stay empty at the timeout. With no
// conditions it returns at once.
std::vector<std::optional<Clock::time_point>> firstHeld(const std::vector<std::function<bool()>>& conditions,
                                                        std::chrono::seconds timeout)
{
    std::vector<std::optional<Clock::time_point>> held(conditions.size());
    const auto until = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (!held[i] && conditions[i]())
                held[i] = Clock::now();
            all = all && held[i];
        }
        if (all || Clock::now() > until)
            return held;
        std::this_thread::sleep_for(10ms);
    }
}

// Counts from since, which may lie well before this call, while the timeout runs from the call
// itself.
double secondsUntil(const std::function<bool()>& condition, std::chrono::seconds timeout, Clock::time_point since)
{
    return holdsWithin(condition, timeout) ? seconds(Clock::now() - since) : -1;
}

void polls(Stack& stack, std::size_t count)
{
    if (!stack.tessard.polled(count))
        throw std::runtime_error("the board is not polled:\n" + stack.tessard.output());
}

// Finds a request that the board has received but not finished, so the caller can act while it is
// under way. That span can be short, hence the 5 ms between looks; one finished between two looks
// is passed over and the next is awaited.
kexsim::LoggedRequest atTheBoard(Stack& stack, std::size_t from, const std::string& command,
                                 std::chrono::seconds timeout)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto log = stack.tessard.simulator().requests();
        const auto out = std::find_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index >= from && r.command == command && !r.done;
        });
        if (out != log.end())
            return *out;
        if (Clock::now() > until)
            throw std::runtime_error("no " + command + " at the board within " + std::to_string(timeout.count()) +
                                     " s:\n" + stack.tessard.output());
        std::this_thread::sleep_for(5ms);
    }
}

// Puts the same current on all three phases and holds it until carFollows(). A state left out
// keeps its present value.
void carReports(Stack& stack, std::uint32_t dA, std::optional<std::int32_t> chargerState,
                std::optional<std::int32_t> pilotState)
{
    stack.tessard.simulator().modify([&](kexsim::BoardState& s) {
        s.vehicleFollowsCharger = false;
        s.current_dA = {dA, dA, dA};
        s.chargerState = chargerState.value_or(s.chargerState);
        s.pilotState = pilotState.value_or(s.pilotState);
    });
}

// Restores the two switches only; currents and states set by carReports() are not reset here.
void carFollows(Stack& stack)
{
    stack.tessard.simulator().modify([](kexsim::BoardState& s) {
        s.chargerShowsEnable = true;
        s.vehicleFollowsCharger = true;
    });
}

// Returns the moment just before tessard resumes, as the zero for the times measured afterwards.
Clock::time_point hungWhileTheMaximumChanges(Stack& stack, int hang_s)
{
    const auto stopped = Clock::now();
    testtools::Hung hung(stack.tessard);
    for (const std::int32_t mA : {12000, 6000, 7000}) {
        stack.stationMaximum(mA);
        if (mA != 7000)
            std::this_thread::sleep_for(1200ms);  // a pass of lumend's own
    }
    // Counts from the stop, so the calls and pauses above are part of the hang. They take at least
    // 2.4 s; a shorter hang_s returns here at once and the hang lasts as long as they did.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(hang_s));
    const auto resumed = Clock::now();
    hung.resume();
    return resumed;
}

// Searches the log as the caller copied it, so an "enable" answered later is not found. A miss
// gives -1 and stays out of the range, where it would pass for the shortest time.
double enabledAfter(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, Clock::time_point since,
                    Range& enabled)
{
    const auto enable = tessardbench::firstAnswered(log, from, "enable");
    if (!enable)
        return -1;
    const double enable_s = seconds(enable->replyEnd - since);
    enabled.add(enable_s);
    return enable_s;
}

// The time is taken before the two polls, so waiting for them does not lengthen it. As in
// enabledAfter(), a miss is not added to the range.
double chargingAgainAfter(Stack& stack, const std::function<bool()>& charging, std::chrono::seconds timeout,
                          Clock::time_point since, Range& again)
{
    const double again_s = secondsUntil(charging, timeout, since);
    if (again_s >= 0) {
        polls(stack, 2);
        again.add(again_s);
    }
    return again_s;
}

}  // namespace tessardbench::stackbench
