// The identity of the vehicle at the connector (VehicleSession) and the
// authorisation bound to it, on the real tessard with the board simulator
// and a gatewarden stand-in that binds its grants as gatewarden does (the
// test plays gatewarden's reading of tessard's VehicleSession with
// setVehicleSession). Another car, found while tessard runs or at its
// restart, never charges on the earlier car's authorisation; the same car
// charges on across a restart. Reboot kind 2 has gatewarden withdraw its
// authorisation, asked again until gatewarden reports 0; and a 0 known at a
// late start reaches the board ahead of everything queued. A board that
// starts anew under a car gets back its limit and com-board flags, and the
// car there goes on.

#include "TessardProcess.hpp"

#include "OrderedCalls.hpp"
#include "RunningService.hpp"
#include "framework/dbus/PeerLane.hpp"

#include <DBusCall.hpp>
#include <Deadline.hpp>
#include <Eventually.hpp>
#include <MainLoopPump.hpp>
#include <glibmm/checksum.h>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testtools::DaemonProcess;
using testtools::FakeGatewarden;
using tessardtest::TessardProcess;

namespace {

class VehicleIdentity : public testing::Test {
protected:
    void SetUp() override { client = bus.connect(); }

    // Starts tessard with its wait for gatewarden longer than a start, so
    // that only gatewarden's word (or the set-up's verdict) switches it.
    void startTessard(std::vector<std::string> options = TessardProcess::fastOptions())
    {
        tessard.waitForGatewardenLongerThanAStart();
        tessard.start(std::move(options));
    }

    std::string vehicleSession()
    {
        const auto value = tessard.property(tessardtest::connectorPath, tessardtest::connectorInterface,
                                            "VehicleSession");
        return value.gobj() ? Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get() : "none";
    }

    std::uint32_t authStatus()
    {
        const auto value =
            gatewarden->property(FakeGatewarden::boardPath(1), FakeGatewarden::stateInterface, "ChargingAuthStatus");
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
    }

    // A tap at gatewarden, bound to what gatewarden has read of tessard:
    // the vehicle session tessard publishes now.
    void tap(const std::string& tag)
    {
        gatewarden->setVehicleSession(1, vehicleSession());
        const auto result = testtools::callMethod(
            client, FakeGatewarden::name, FakeGatewarden::rootPath, FakeGatewarden::managementInterface,
            "RemoteAuthorization", Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag)));
        ASSERT_TRUE(result.ok) << result.errorMessage;
    }

    // A car plugs in, is authorised on `tag` and charges; its plug-in is in
    // tessard's record and counted.
    void charge(const std::string& tag)
    {
        tessard.vehicle(1, 0);
        ASSERT_TRUE(tessard.polled(3));
        tap(tag);
        ASSERT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
        tessard.vehicle(2, 2);
        ASSERT_TRUE(testtools::eventually(
            [&] { return tessard.runtime.read("vehicleSession.json").find("\"PlugCycles\":1,") != std::string::npos; },
            10s))
            << tessard.runtime.read("vehicleSession.json");
        ASSERT_TRUE(tessard.polled(3));
    }

    // The options of a tessard whose reads of the board wait long enough for
    // a late reply.
    static std::vector<std::string> patientOptions()
    {
        std::vector<std::string> options = TessardProcess::fastOptions();
        *(std::find(options.begin(), options.end(), "-t") + 1) = "20000";
        return options;
    }

    // gatewarden, hung, answers again: tessard reads its authorisation of
    // `vehicle` and polls the board three times more.
    void resumeGatewarden(const std::string& vehicle)
    {
        gatewarden->resume();
        EXPECT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 1, for vehicle session \"" +
                                          vehicle + "\"",
                                   20s))
            << tessard.output();
        ASSERT_TRUE(tessard.polled(3));
    }

    // UpdateChargingLimitations' argument for a current limit.
    static Glib::VariantContainerBase limitation(std::int32_t mA)
    {
        using Infos = std::map<Glib::ustring, Glib::VariantBase>;
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Infos>::create({{"currentLimit", Glib::Variant<gint32>::create(mA)}}));
    }

    // What the car at the connector draws on L1 (tenths of an ampere).
    std::uint32_t drawn() { return tessard.simulator().state().current_dA[0]; }

    // tessard starts (with `options`) on a board whose car draws whenever
    // the charger lets it, the board's limit is set to 10 A, and a car
    // charges there under it.
    void chargeUnderTenAmperes(std::vector<std::string> options = TessardProcess::fastOptions())
    {
        tessard.simulator().modify([](kexsim::BoardState& board) { board.vehicleFollowsCharger = true; });
        startTessard(std::move(options));
        const auto limited = tessard.call(tessardtest::boardPath, "com.kovanta.PowerBoardManager2.PowerBoard",
                                          "UpdateChargingLimitations", limitation(10000));
        ASSERT_TRUE(limited.ok) << limited.errorMessage;
        charge("CARD-0001");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(testtools::eventually([&] { return drawn() == 100u; }, 10s)) << tessard.output();
    }

    // The limits the board was sent from request `from` on (tenths of an
    // ampere) are `expected`, no "disable" went out, and the charger is on.
    void expectLimitsAndNoDisableSince(std::size_t from, const std::vector<std::string>& expected)
    {
        std::vector<std::string> limits;
        std::size_t disables = 0;
        for (const kexsim::LoggedRequest& r : tessard.simulator().requests()) {
            if (r.index < from)
                continue;
            if (r.command == "curr_lim")
                limits.push_back(r.argument);
            disables += r.command == "disable" ? 1 : 0;
        }
        EXPECT_EQ(limits, expected) << tessard.output();
        EXPECT_EQ(disables, 0u) << tessard.output();
        EXPECT_TRUE(tessard.chargerEnabled());
    }

    // The index of the board's next request.
    std::size_t boardMark()
    {
        const std::vector<kexsim::LoggedRequest> log = tessard.simulator().requests();
        return log.empty() ? 0 : log.back().index + 1;
    }
    // The next request `command` gets its reply 8 s late.
    void delayNext(const char* command)
    {
        kexsim::FaultSettings settings = tessard.simulator().faultSettings();
        settings.onlyCommand = command;
        settings.lateReplyDelay = 8s;
        tessard.simulator().setFaultSettings(settings);
        tessard.simulator().setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
    }
    // The request `command` from `from` on whose reply the board holds back.
    std::optional<kexsim::LoggedRequest> awaitLate(const char* command, std::size_t from = 0)
    {
        std::optional<kexsim::LoggedRequest> late;
        testtools::eventually(
            [&] {
                for (const kexsim::LoggedRequest& request : tessard.simulator().requests())
                    if (request.command == command && !request.done && request.index >= from)
                        late = request;
                return late.has_value();
            },
            10s);
        return late;
    }
    // What tessard learnt meanwhile came while the reply to `late` is still on
    // its way; the board's next request after it is "disable".
    void expectTheDisableRightAfter(const kexsim::LoggedRequest& late)
    {
        const std::vector<kexsim::LoggedRequest> log = tessard.simulator().requests();
        const bool stillLate = std::any_of(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.index == late.index && !r.done;
        });
        ASSERT_TRUE(stillLate) << "it must be known while the late reply is on its way";
        const auto disable = tessard.simulator().waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index > late.index && r.command == "disable"; }, 20s);
        ASSERT_TRUE(disable) << tessard.output();
        EXPECT_EQ(disable->index, late.index + 1) << tessard.output();
    }

    testtools::PrivateBus bus;
    TessardProcess tessard{bus};
    std::unique_ptr<FakeGatewarden> gatewarden = std::make_unique<FakeGatewarden>(bus.address());
    Glib::RefPtr<Gio::DBus::Connection> client;
};

}  // namespace

// Another car takes the place of the charging one between two polls (the
// count moves under it): tessard publishes another VehicleSession and
// switches the charger off at once, before gatewarden does anything; the
// earlier car's authorisation, still 1, charges nothing. The new driver's
// tap, bound to the new identity, charges the new car.
TEST_F(VehicleIdentity, AnotherCarWhileTessardRunsIsSwitchedOffAtOnce)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = vehicleSession();
    tessardtest::SignalRecorder announced(bus, tessardtest::busName, "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged", tessardtest::connectorPath);
    const std::size_t before = tessard.answered().size();

    tessard.simulator().modify([](kexsim::BoardState& board) { ++board.plugCycles; });
    ASSERT_TRUE(testtools::eventually([&] { return !tessard.chargerEnabled(); }, 10s)) << tessard.output();
    const std::string now = vehicleSession();
    EXPECT_NE(now, earlier);
    EXPECT_EQ(now.size(), 32u);
    EXPECT_EQ(authStatus(), 1u) << "gatewarden has done nothing yet";
    EXPECT_TRUE(announced.waitUntil(
        [&](const auto& signals) {
            return std::any_of(signals.begin(), signals.end(), [&](const tessardtest::ReceivedSignal& signal) {
                return std::string(signal.parameters.print()).find("'VehicleSession': <'" + now + "'>") !=
                       std::string::npos;
            });
        },
        10s));
    EXPECT_TRUE(tessard.logged(5, "Charge at the connector ended: the PowerBoard's plug-cycle count is 2, not 1 as "
                                  "before, and no reading showed the connector without a vehicle: another vehicle "
                                  "took the place of the one before"))
        << tessard.output();
    ASSERT_TRUE(tessard.polled(3));
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();

    // gatewarden reads the new identity: the earlier car's authorisation
    // ends there too. The new driver taps.
    gatewarden->setVehicleSession(1, now);
    EXPECT_EQ(authStatus(), 0u);
    tap("CARD-0002");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

// The reading that shows the connector empty announces the identity of the
// plug-in it awaits in the same PropertiesChanged as its PilotState.
TEST_F(VehicleIdentity, TheCarThatLeavesIsAnnouncedWithTheNextIdentityInOneSignal)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const std::string charging = vehicleSession();
    tessardtest::SignalRecorder announced(bus, tessardtest::busName, "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged", tessardtest::connectorPath);
    tessard.vehicle(0, 0);
    std::string left;
    ASSERT_TRUE(announced.waitUntil(
        [&](const auto& signals) {
            for (const tessardtest::ReceivedSignal& signal : signals) {
                const std::string text = signal.parameters.print();
                if (text.find("'PilotState': <0>") != std::string::npos)
                    left = text;
            }
            return !left.empty();
        },
        10s));
    EXPECT_NE(left.find("'VehicleSession': <'" + vehicleSession() + "'>"), std::string::npos) << left;
    EXPECT_NE(vehicleSession(), charging);
    EXPECT_TRUE(testtools::eventually([&] { return !tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

namespace {

// What happens while tessard is away, and what its record then says.
// BoardStartedAnew: the board reboots (its clock and its charger go back to
// their reset state), its count starts again, and the car that plugs in
// after it is counted at the number of the car before.
enum class Away { Nothing, CarSwapped, BoardStartedAnew };
enum class Record { Current, StaleWithAnotherTag, MalformedTag, Removed };

struct RestartCase {
    const char* name;
    Away away;
    Record record;
    bool sameCar;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class VehicleIdentityAcrossARestart : public VehicleIdentity, public testing::WithParamInterface<RestartCase> {};

}  // namespace

// tessard is killed under a charging car (the board keeps its charger on)
// and starts while gatewarden hangs. The same car charges on: the identity is
// the same, nothing is switched off, and gatewarden's authorisation bound to
// it keeps it on. Another car (swapped while tessard was away) is switched
// off before gatewarden is read, as soon as the board has been read, and the
// authorisation bound to the earlier car charges nothing once it is read. A
// record that may be stale (written before a disk fault), or that holds a
// tag digest of an earlier version, malformed or not, is no evidence of the
// car: only the identity decides. Without a record nothing is: the same car
// counts as another one, with an identity no start has published, and the
// authorisation bound to the identity before does not switch it on again. A board that started anew while tessard
// was away (its clock below the one the record keeps) may have started its
// count again: the car there is another one, also when its count is the
// one of the car before.
TEST_P(VehicleIdentityAcrossARestart, OnlyTheSameCarChargesOnItsAuthorisation)
{
    const RestartCase& c = GetParam();
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = vehicleSession();
    tessard.end(DaemonProcess::Ending::Killed);
    if (c.away == Away::CarSwapped) {
        tessard.vehicle(0, 0);
        tessard.vehicle(2, 2);
    }
    if (c.away == Away::BoardStartedAnew) {
        tessard.simulator().reboot();
        ASSERT_TRUE(testtools::eventually([&] { return !tessard.simulator().booting(); }, 10s));
        tessard.simulator().modify([](kexsim::BoardState& board) { board.plugCycles = 0; });
        tessard.vehicle(0, 0);
        tessard.vehicle(1, 0);
        ASSERT_EQ(tessard.simulator().state().plugCycles, 1u) << "the count of the car before";
    }
    const bool chargerOnAtTheStart = tessard.chargerEnabled();
    std::string record = tessard.runtime.read("vehicleSession.json");
    const std::string digest = Glib::Checksum::compute_checksum(Glib::Checksum::CHECKSUM_SHA256, "CARD-0002");
    const auto replace = [&record](const std::string& from, const std::string& to) {
        const auto at = record.find(from);
        ASSERT_NE(at, std::string::npos) << record;
        record.replace(at, from.size(), to);
    };
    if (c.record == Record::StaleWithAnotherTag)  // an earlier session's, written by an earlier version
        replace("\"PlugCycles\":1,", "\"PlugCycles\":0,\"SessionTagSha256\":\"" + digest + "\",");
    if (c.record == Record::MalformedTag)
        replace("\"PlugCycles\":1,", "\"PlugCycles\":1,\"SessionTagSha256\":\"zz\",");
    tessard.runtime.write("vehicleSession.json", record);
    if (c.record == Record::Removed)
        std::filesystem::remove(tessard.runtime.path("vehicleSession.json"));
    const std::size_t before = tessard.answered().size();

    gatewarden->hang();
    tessard.start();
    // tessard has asked gatewarden in vain: what it did meanwhile is its own.
    ASSERT_TRUE(tessard.logged(4, "Reading gatewarden (", 20s)) << tessard.output();
    EXPECT_EQ(tessard.answeredSince(before, "disable") > 0, !c.sameCar) << tessard.output();
    EXPECT_EQ(tessard.chargerEnabled(), c.sameCar);
    EXPECT_EQ(vehicleSession() == earlier, c.sameCar);
    EXPECT_EQ(tessard.logged(5, "Charge at the connector not taken up", 0ms), !c.sameCar) << tessard.output();
    if (!c.sameCar && chargerOnAtTheStart) {
        // Off as soon as the board has been read, before the set-up's
        // settings and its clock.
        const std::vector<std::string> sent = tessard.answered();
        const auto from = sent.begin() + static_cast<std::ptrdiff_t>(before);
        const auto disable = std::find(from, sent.end(), "disable");
        const auto clock = std::find_if(from, sent.end(),
                                        [](const std::string& request) { return request.rfind("systime", 0) == 0; });
        EXPECT_LT(disable, clock) << tessard.output();
    }

    ASSERT_NO_FATAL_FAILURE(resumeGatewarden(earlier));
    EXPECT_EQ(tessard.chargerEnabled(), c.sameCar) << tessard.output();
    if (c.sameCar)
        return;
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();
    // The new car's own authorisation charges it.
    gatewarden->setVehicleSession(1, vehicleSession());
    tap("CARD-0002");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

INSTANTIATE_TEST_SUITE_P(
    WhileTessardIsAway, VehicleIdentityAcrossARestart,
    testing::Values(RestartCase{"TheSameCar", Away::Nothing, Record::Current, true},
                    RestartCase{"AnotherCar", Away::CarSwapped, Record::Current, false},
                    RestartCase{"AnotherCarAfterAStaleRecord", Away::CarSwapped, Record::StaleWithAnotherTag, false},
                    RestartCase{"AnotherCarWithAMalformedDigest", Away::CarSwapped, Record::MalformedTag, false},
                    RestartCase{"TheSameCarWithoutARecord", Away::Nothing, Record::Removed, false},
                    RestartCase{"AnotherCarCountedAsTheOneBeforeOnABoardThatStartedAnew", Away::BoardStartedAnew,
                                Record::Current, false}),
    [](const testing::TestParamInfo<RestartCase>& param) { return std::string(param.param.name); });

namespace {

enum class Reply { Refused, NotAnswered };

struct WithdrawalCase {
    const char* name;
    Reply reply;
    const char* failure;  // tessard's warning for the first failed call
    std::size_t calls;    // that reach gatewarden
};

void PrintTo(const WithdrawalCase& c, std::ostream* out) { *out << c.name; }

class RebootWithdrawal : public VehicleIdentity, public testing::WithParamInterface<WithdrawalCase> {};

}  // namespace

// Reboot kind 2 stops the session and resets the board: gatewarden's
// authorisation is withdrawn, asked again until gatewarden reports 0 when
// it refuses the call, or waited for when it answers only long after the
// call's time-out (no call goes out beside the one in flight). Until then
// the authorisation counts as 0: the board's set-up after its reset does
// not enable the charger on it. A tap afterwards is left alone and charges
// the car.
TEST_P(RebootWithdrawal, IsAskedAgainUntilGatewardenReportsZero)
{
    const WithdrawalCase& c = GetParam();
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    if (c.reply == Reply::Refused)
        gatewarden->refuse("RemoteDeauthorization", "org.freedesktop.DBus.Error.AccessDenied", "not now", 2);
    else
        gatewarden->neverAnswer("RemoteDeauthorization", 1);
    const std::size_t before = tessard.answered().size();

    const auto rebooted = tessard.call(tessardtest::manager2, "com.kovanta.PowerBoardManager2", "Reboot",
                                       Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(2)));
    ASSERT_TRUE(rebooted.ok) << rebooted.errorMessage;
    if (c.reply == Reply::NotAnswered) {
        ASSERT_TRUE(tessard.logged(4, c.failure, 20s)) << tessard.output();
        gatewarden->answerHeldCalls("RemoteDeauthorization");
    }
    ASSERT_TRUE(testtools::eventually([&] { return authStatus() == 0u; }, 20s))
        << gatewarden->remoteDeauthorizations() << " calls\n"
        << tessard.output();
    EXPECT_EQ(gatewarden->remoteDeauthorizations(), c.calls);
    EXPECT_TRUE(tessard.logged(4, c.failure)) << tessard.output();
    EXPECT_TRUE(tessard.logged(6, "gatewarden has withdrawn its authorisation of the power board", 10s))
        << tessard.output();
    EXPECT_GE(tessard.answeredSince(before, "varm_boot"), 1u);
    ASSERT_TRUE(tessard.polled(5));
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();
    EXPECT_FALSE(tessard.chargerEnabled());

    tap("CARD-0002");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
    ASSERT_TRUE(tessard.polled(5));
    EXPECT_EQ(authStatus(), 1u);
    EXPECT_EQ(gatewarden->remoteDeauthorizations(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    GatewardensReplies, RebootWithdrawal,
    testing::Values(WithdrawalCase{"Refused", Reply::Refused, "Withdrawing gatewarden's authorisation failed: not now", 3},
                    WithdrawalCase{"NotAnswered", Reply::NotAnswered,
                                   "Withdrawing gatewarden's authorisation failed: Timeout was reached", 1}),
    [](const testing::TestParamInfo<WithdrawalCase>& param) { return std::string(param.param.name); });

// tessard comes back late under a charging car whose authorisation has
// ended meanwhile: gatewarden's 0 becomes known while the board is busy with
// a poll (a reply that comes late) and others wait behind it. The disable is
// the next command the board receives, ahead of every command that waited.
TEST_F(VehicleIdentity, AZeroKnownAtALateStartIsTheNextCommandTheBoardReceives)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    tessard.end(DaemonProcess::Ending::Killed);
    gatewarden->setChargingAuthStatus(1, 0);  // the session ended while tessard was away
    gatewarden->leave();

    startTessard(patientOptions());
    ASSERT_TRUE(tessard.logged(6, "Charger left as the PowerBoard has it until gatewarden's authorisation is read"))
        << tessard.output();
    ASSERT_TRUE(tessard.chargerEnabled());
    delayNext("getcfg_ext");
    const std::optional<kexsim::LoggedRequest> late = awaitLate("getcfg_ext");
    ASSERT_TRUE(late);

    gatewarden->join();
    ASSERT_TRUE(tessard.logged(6, "Authorisation 0 known: the charger follows it from now on", 10s))
        << tessard.output();
    ASSERT_NO_FATAL_FAILURE(expectTheDisableRightAfter(*late));
    EXPECT_FALSE(tessard.chargerEnabled());
}

// The charging car leaves while tessard is away; the board keeps its charger
// on and reports its charger state 0 without a car. tessard starts while
// gatewarden hangs: the first reading of its set-up shows the connector
// empty, and the charger goes off with the next exchange, before the count
// and the board's settings. A car that plugs in then draws nothing, not on
// gatewarden's authorisation of the car before once it is read either; its
// own driver's does.
TEST_F(VehicleIdentity, AChargerLeftOnAtAnEmptyConnectorGoesOffAtTheStartsFirstReading)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = vehicleSession();
    tessard.end(DaemonProcess::Ending::Killed);
    tessard.vehicle(0, 0);
    ASSERT_TRUE(tessard.chargerEnabled());
    const std::size_t mark = boardMark();
    const std::size_t before = tessard.answered().size();

    gatewarden->hang();
    tessard.start();
    const auto read = tessard.simulator().waitForRequest(
        [&](const kexsim::LoggedRequest& r) {
            return r.index >= mark && r.command == "status_ext" && r.outcome == kexsim::Outcome::Answered;
        },
        20s);
    ASSERT_TRUE(read) << tessard.output();
    const auto disable = tessard.simulator().waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index > read->index && r.command == "disable"; }, 20s);
    ASSERT_TRUE(disable) << tessard.output();
    EXPECT_EQ(disable->index, read->index + 1) << tessard.output();
    EXPECT_TRUE(tessard.logged(6, "No vehicle at the connector while gatewarden's authorisation is not known: the "
                                  "charger is to be off until it is read"))
        << tessard.output();
    EXPECT_FALSE(tessard.chargerEnabled());

    tessard.vehicle(1, 0);
    ASSERT_TRUE(tessard.polled(3));
    EXPECT_FALSE(tessard.chargerEnabled());
    ASSERT_NO_FATAL_FAILURE(resumeGatewarden(earlier));
    EXPECT_FALSE(tessard.chargerEnabled()) << tessard.output();
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();
    tap("CARD-0002");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

namespace {

// Which exchange is slow when gatewarden's authorisation of the car is
// withdrawn right after it was given: a poll ahead of tessard's "enable", or
// the "enable" itself.
struct OvertakenCase {
    const char* name;
    const char* late;  // the command whose reply comes late
};

void PrintTo(const OvertakenCase& c, std::ostream* out) { *out << c.name; }

class OvertakenEnable : public VehicleIdentity, public testing::WithParamInterface<OvertakenCase> {};

}  // namespace

// A car waits, its driver taps, and gatewarden's 1 is followed by a 0 while
// tessard's "enable" for it waits for the board: behind a poll whose reply
// comes late, or at the board itself. An "enable" that had not gone out
// when the 0 came goes out as "disable"; one at the board is followed by
// the "disable" as the very next command, ahead of the polls that waited
// meanwhile.
TEST_P(OvertakenEnable, TheDisableIsTheNextCommandAndAnEnableNotSentYetNeverGoesOut)
{
    const OvertakenCase& c = GetParam();
    const bool enableLate = std::string(c.late) == "enable";
    startTessard(patientOptions());
    tessard.vehicle(1, 0);
    ASSERT_TRUE(tessard.polled(3));
    ASSERT_FALSE(tessard.chargerEnabled());
    const std::size_t before = boardMark();

    // tessard has read gatewarden's `status` once more than `seen` times.
    const auto seen = [&](std::uint32_t status) {
        return tessard.countInOutput("got: gatewarden's authorisation of power board 1: " + std::to_string(status) +
                                     ",");
    };
    const auto heard = [&](std::uint32_t status, std::size_t times) {
        return testtools::eventually([&] { return seen(status) > times; }, 10s);
    };
    delayNext(c.late);
    std::optional<kexsim::LoggedRequest> late;
    if (!enableLate)
        late = awaitLate(c.late, before);
    const std::size_t ones = seen(1);
    tap("CARD-0001");
    ASSERT_TRUE(heard(1, ones)) << tessard.output();
    if (enableLate)
        late = awaitLate(c.late, before);
    ASSERT_TRUE(late) << tessard.output();
    const std::size_t zeros = seen(0);
    gatewarden->setChargingAuthStatus(1, 0);
    ASSERT_TRUE(heard(0, zeros)) << tessard.output();
    ASSERT_NO_FATAL_FAILURE(expectTheDisableRightAfter(*late));
    std::size_t enables = 0;
    for (const kexsim::LoggedRequest& r : tessard.simulator().requests())
        enables += r.index >= before && r.command == "enable" ? 1 : 0;
    EXPECT_EQ(enables, enableLate ? 1u : 0u) << tessard.output();
    ASSERT_TRUE(tessard.polled(2));
    EXPECT_FALSE(tessard.chargerEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    WhileItWaits, OvertakenEnable,
    testing::Values(OvertakenCase{"BehindALatePoll", "status_ext"}, OvertakenCase{"AtTheBoard", "enable"}),
    [](const testing::TestParamInfo<OvertakenCase>& param) { return std::string(param.param.name); });

// tessard hangs (stopped) while a car charges under 10 A, and meanwhile its
// limit is changed three times and gatewarden's authorisation goes to 0 and
// back to 1. Once it answers again it carries out the latest of each at
// once: the board goes straight to the latest limit, 7 A (never above both
// the 10 A it held and the 7 A wanted), the callers of the limits before
// are answered "replaced", and the charger is not switched off and on.
TEST_F(VehicleIdentity, AHungTessardGoesToTheLatestLimitAndAuthorisationOnceItAnswers)
{
    chargeUnderTenAmperes();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = boardMark();

    tessard.process().signal(SIGSTOP);
    tessardtest::OrderedCalls calls(client);
    for (const std::int32_t mA : {12000, 6000, 7000})
        calls.send(tessardtest::busName, tessardtest::boardPath, "com.kovanta.PowerBoardManager2.PowerBoard",
                   "UpdateChargingLimitations", limitation(mA));
    gatewarden->setChargingAuthStatus(1, 0);
    gatewarden->setChargingAuthStatus(1, 1);
    // All of it has reached the bus, which queued it for tessard before
    // anything tessard asks once it goes on.
    testtools::roundTrip(client);
    gatewarden->roundTrip();
    tessard.process().signal(SIGCONT);

    const std::string replaced = "com.kovanta.tessard.Error.Replaced";
    EXPECT_EQ(calls.answers(), (std::vector<std::string>{replaced, replaced, "ok"})) << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return drawn() == 70u; }, 10s)) << tessard.output();
    ASSERT_TRUE(tessard.polled(3));
    expectLimitsAndNoDisableSince(from, {"70"});
}

// tessard hangs (stopped) while a car charges under 10 A, and its limit is
// asked as lumend asks it: through one lane to tessard, two calls per wish
// (the station's limitation, then the connector's board's, both of one key),
// each waiting while one before it is unanswered. The first, the station's
// 12 A, the highest, reaches tessard; the other calls wait in the lane and
// replace each other, up to the board's 7 A. Once tessard goes on it carries
// out 12 A and answers as soon as the board has acknowledged it; the lane
// then sends the latest, which follows as the board's next limit: 12 A,
// then 7 A, nothing between. A wish after the hang, 8 A, costs the board
// one exchange: the second call of it finds the limit that the board
// acknowledged for the first, before that one's read-back.
TEST_F(VehicleIdentity, AHungTessardCarriesOutTheFirstLimitOfALaneThenTheLatest)
{
    chargeUnderTenAmperes();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = boardMark();
    framework::dbus::PeerLane::Settings settings;
    settings.connection = client;
    const std::shared_ptr<framework::dbus::PeerLane> lane =
        framework::dbus::PeerLane::of(tessardtest::busName, settings);
    const auto alive = std::make_shared<int>(0);
    struct Told {
        bool done = false;
        std::string failure;
    };
    std::vector<std::shared_ptr<Told>> told;
    const auto wish = [&](std::int32_t mA) {
        for (const std::string& path : {tessardtest::boardsPath, tessardtest::boardPath}) {
            auto each = std::make_shared<Told>();
            framework::dbus::PeerLane::Outcome outcome;
            outcome.take = [each](const Glib::VariantContainerBase&) { each->done = true; };
            outcome.failed = [each](const std::string& why, bool) { each->failure = why; };
            lane->ask({path, "com.kovanta.PowerBoardManager2.PowerBoard", "UpdateChargingLimitations", limitation(mA),
                       framework::dbus::PeerLane::Kind::Wish, "tessard's charging limitation", "()",
                       testtools::scaled(60s)},
                      alive, outcome);
            told.push_back(each);
        }
    };
    const auto answered = [&] {
        return testtools::pumpUntil(
            [&] {
                return std::all_of(told.begin(), told.end(),
                                   [](const auto& t) { return t->done || !t->failure.empty(); });
            },
            testtools::scaled(20s));
    };

    tessard.process().signal(SIGSTOP);
    for (const std::int32_t mA : {12000, 6000, 7000})
        wish(mA);
    const bool queued = testtools::eventually([&] {
        const auto counts = lane->counts();
        return counts.unanswered == 1 && counts.waiting == 1 && counts.overtaken == 4;
    });
    tessard.process().signal(SIGCONT);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(answered()) << tessard.output();
    EXPECT_TRUE(told.front()->done) << told.front()->failure;
    for (std::size_t i = 1; i + 1 < told.size(); ++i)
        EXPECT_EQ(told[i]->failure, "Overtaken by a later call of tessard's charging limitation");
    EXPECT_TRUE(told.back()->done) << told.back()->failure;
    ASSERT_TRUE(testtools::eventually([&] { return drawn() == 70u; }, 10s)) << tessard.output();

    wish(8000);
    ASSERT_TRUE(answered()) << tessard.output();
    EXPECT_TRUE(told[told.size() - 2]->done && told.back()->done);
    ASSERT_TRUE(testtools::eventually([&] { return drawn() == 80u; }, 10s)) << tessard.output();
    ASSERT_TRUE(tessard.polled(3));
    expectLimitsAndNoDisableSince(from, {"120", "70", "80"});
}

// What gatewarden says of the car before tessard hangs, and during the hang;
// and whether the board takes the limits it acknowledges after the hang.
struct GaveUpCase {
    const char* name;
    bool authorisedBefore;
    bool authorisedDuring;
    bool takesLimits = true;
    // Hung while a reading of the board's configuration is at the board:
    // its answer, which waits for tessard, shows the limit before the
    // fallback.
    bool duringARead = false;
};

void PrintTo(const GaveUpCase& c, std::ostream* out) { *out << c.name; }

class BoardGaveTessardUp : public VehicleIdentity, public testing::WithParamInterface<GaveUpCase> {};

// tessard hangs (stopped) longer than the communication time-out it gave the
// board (300 s, both counted shorter here: 3 s in a plain build) while a car
// is at the connector under a limit of 10 A, its charge authorised or not, or
// authorised only during the hang. The board gives tessard up: charger
// enabled, limit at its default, 32 A. Once tessard goes on it knows that
// before its first exchange, and the switch wanted is its first command to
// the board: "enable" with the limit right before and right after it, or
// "disable" and then the limit. The car does not stay at the fallback, and
// no "enable" reaches a board at its fallback limit. The board did not start
// anew: the identity stays, no set-up runs. A board that acknowledges the
// limit and keeps its fallback limit has it read back as the next exchange:
// the "disable" goes in the "enable"'s place, the car drawing at the fallback
// limit for two exchanges after the acknowledgement at most, and its default
// limit read back is no sign of a reset. So too when tessard hung while it
// read the board's configuration: the answer, which shows the limit before
// the fallback, is not taken for the board's limit.
//
// tessard's reads wait 1 s for the board (-t), a third of the board's
// time-out. tessard takes the board for fallen back once a silence and one
// read's time-out reach the board's time-out: here after 2 s without an
// exchange, which a slow run of tessard may also leave before the hang, so
// only the warning logged since the hang began counts. In a slower build
// both time-outs grow by the build's margin and keep their ratio: a read's
// time-out grown alone would reach the board's, and every exchange would
// count as one after a fallback.
TEST_P(BoardGaveTessardUp, TheSwitchAndTheLimitAreSetAgainOnceTessardGoesOn)
{
    const GaveUpCase& c = GetParam();
    const auto boardTimeScale = static_cast<unsigned>(std::max(1, 100 / testtools::deadlineScale()));
    tessard.simulator().setComTimeoutScale(boardTimeScale);
    tessard.options().environment["TESSARD_BOARD_TIME_SCALE"] = std::to_string(boardTimeScale);
    std::vector<std::string> options = TessardProcess::fastOptions();
    *(std::find(options.begin(), options.end(), "-t") + 1) = std::to_string(testtools::scaled(1000ms).count());
    chargeUnderTenAmperes(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    if (!c.authorisedBefore)
        gatewarden->setChargingAuthStatus(1, 0);
    ASSERT_TRUE(testtools::eventually([&] { return drawn() == (c.authorisedBefore ? 100u : 0u); }, 10s))
        << tessard.output();
    const std::string identity = vehicleSession();
    const std::uint32_t lostLinks = tessard.simulator().state().lostLinks;
    if (c.duringARead) {
        kexsim::FaultSettings settings = tessard.simulator().faultSettings();
        settings.onlyCommand = "getcfg_ext";
        settings.lateReplyDelay = 300ms;
        tessard.simulator().setFaultSettings(settings);
        tessard.simulator().setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
        ASSERT_TRUE(awaitLate("getcfg_ext", boardMark())) << tessard.output();
    }

    testtools::Hung hung(tessard);
    const std::size_t hangBegan = tessard.outputMark();  // tessard stands still
    const bool gaveUp = testtools::eventually([&] { return tessard.simulator().state().lostLinks > lostLinks; }, 20s);
    if (c.authorisedDuring != c.authorisedBefore) {
        gatewarden->setChargingAuthStatus(1, c.authorisedDuring ? 1 : 0);
        gatewarden->roundTrip();
    }
    if (!c.takesLimits)
        tessard.simulator().modify([](kexsim::BoardState& board) { board.currentLimitTaken = false; });
    const auto resumed = std::chrono::steady_clock::now();
    hung.resume();
    ASSERT_TRUE(gaveUp);

    if (!c.takesLimits) {
        ASSERT_TRUE(testtools::eventually([&] { return !tessard.chargerEnabled(); }, 20s)) << tessard.output();
        ASSERT_TRUE(tessard.polled(3));
        std::vector<std::string> sent;
        std::optional<std::size_t> acknowledged;
        std::optional<std::size_t> disabled;
        for (const kexsim::LoggedRequest& r : tessard.simulator().requests()) {
            if (r.frameStart < resumed)
                continue;
            if (r.command == "curr_lim" && !acknowledged)
                acknowledged = r.index;
            if (r.command == "disable" && !disabled)
                disabled = r.index;
            if (r.command == "curr_lim" || r.command == "enable" || r.command == "disable")
                sent.push_back(r.hasArgument ? r.command + "," + r.argument : r.command);
        }
        ASSERT_GE(sent.size(), 2u) << tessard.output();
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2),
                  (std::vector<std::string>{"curr_lim,100", "disable"}))
            << testing::PrintToString(sent);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "enable"), 0) << testing::PrintToString(sent);
        ASSERT_TRUE(acknowledged && disabled);
        EXPECT_LE(*disabled, *acknowledged + 2) << tessard.output();
        EXPECT_EQ(tessard.countInOutput("<4>PowerBoard reports the current limit 32000 mA, above the 10000 mA it "
                                        "acknowledged: it does not hold its limit"),
                  1u)
            << tessard.output();
        EXPECT_EQ(tessard.countInOutput("as after a reboot"), 0u) << tessard.output();
        EXPECT_EQ(vehicleSession(), identity);
        return;
    }

    const bool authorised = c.authorisedDuring;
    ASSERT_TRUE(testtools::eventually(
        [&] { return drawn() == (authorised ? 100u : 0u) && tessard.chargerEnabled() == authorised; }, 20s))
        << tessard.output();
    ASSERT_TRUE(tessard.polled(3));
    std::vector<std::string> sent;  // the limits and switches sent since tessard went on
    std::size_t first = 0;          // how many requests came before them
    for (const kexsim::LoggedRequest& r : tessard.simulator().requests()) {
        if (r.frameStart < resumed)
            continue;
        if (r.command == "curr_lim" || r.command == "enable" || r.command == "disable")
            sent.push_back(r.hasArgument ? r.command + "," + r.argument : r.command);
        else if (sent.empty())
            ++first;
    }
    const std::vector<std::string> expected =
        authorised ? std::vector<std::string>{"curr_lim,100", "enable", "curr_lim,100"}
                   : std::vector<std::string>{"disable", "curr_lim,100"};
    // The exchange that shows the fallback may come before tessard has read
    // what gatewarden said during the hang: the charger then goes off first,
    // on the authorisation it had, and its limit may follow.
    std::vector<std::vector<std::string>> accepted = {expected};
    if (c.authorisedDuring != c.authorisedBefore) {
        for (const std::vector<std::string>& before :
             {std::vector<std::string>{"disable"}, std::vector<std::string>{"disable", "curr_lim,100"}}) {
            accepted.push_back(before);
            accepted.back().insert(accepted.back().end(), expected.begin(), expected.end());
        }
    }
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), sent), accepted.end())
        << testing::PrintToString(sent) << tessard.output();
    // At most an exchange taken before tessard looked came first.
    EXPECT_LE(first, 1u) << tessard.output();
    EXPECT_EQ(tessard.simulator().state().currentLimit_dA, 100u);
    EXPECT_EQ(tessard.chargerEnabled(), authorised);
    EXPECT_EQ(tessard.countInOutput("its communication time-out of " + std::to_string(300000 / boardTimeScale) +
                                        " ms by the time the next one reaches it: it may have fallen back to its "
                                        "lost-link settings; setting its charger and its current limit again",
                                    hangBegan),
              1u)
        << tessard.output();
    EXPECT_EQ(tessard.countInOutput("as after a reboot"), 0u) << tessard.output();
    EXPECT_EQ(vehicleSession(), identity);
}

INSTANTIATE_TEST_SUITE_P(VehicleIdentity, BoardGaveTessardUp,
                         testing::Values(GaveUpCase{"Authorised", true, true},
                                         GaveUpCase{"NotAuthorised", false, false},
                                         GaveUpCase{"AuthorisedDuringTheHang", false, true},
                                         GaveUpCase{"AuthorisedOnABoardThatKeepsItsFallbackLimit", true, true, false},
                                         GaveUpCase{"AuthorisedOnABoardThatKeepsItsFallbackLimitHungInARead", true,
                                                    true, false, true}),
                         [](const testing::TestParamInfo<GaveUpCase>& param) { return std::string(param.param.name); });

namespace {

// How the board starts anew under a charging car: by itself, or reset by
// tessard for a Reboot of kind 0, 1 or 2.
enum class Reset { BoardAlone, RebootKind0, RebootKind1, RebootKind2 };
enum class Before { Authorised, Withdrawn };

struct BoardRebootCase {
    const char* name;
    Before before;
    Reset reset;
    bool countStartsAgain;  // the board's plug-cycle count is 0 after it
};

void PrintTo(const BoardRebootCase& c, std::ostream* out) { *out << c.name; }

class BoardReboot : public VehicleIdentity, public testing::WithParamInterface<BoardRebootCase> {};

}  // namespace

// A car charges at 10 A on a board that carries flag 7 (the last shutdown's,
// taken up at the start), and the board starts anew within the link's
// silence bound: its charger disabled, its flags cleared, its limit 32 A
// (and with CountStartsAgain its plug-cycle count back at 0). tessard puts
// back the limit, then the flags. The readings show the car right before
// the reset and right after it, well within the reset bridge: no other car
// can have taken its place, so its identity goes on in a new count series
// and its authorisation with it. The charger is enabled again after the
// limit, so the car never draws at the reset limit. Whoever reset the
// board, the car keeps its identity. What tessard switched off stays off:
// gatewarden's withdrawal (reboot kind 2 asks for one), and reboot kind 0,
// whose hold lasts until gatewarden reports another authorisation. Kind 1
// promises only the reset: the charge goes on.
TEST_P(BoardReboot, PutsBackTheLimitAndTheFlagsAndTheSameCarGoesOn)
{
    const BoardRebootCase& c = GetParam();
    tessard.simulator().modify([](kexsim::BoardState& board) {
        board.vehicleFollowsCharger = true;
        board.comBoardStatus = 1u << 7;
    });
    startTessard();
    const auto limited = tessard.call(
        tessardtest::boardPath, "com.kovanta.PowerBoardManager2.PowerBoard", "UpdateChargingLimitations",
        Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
            {{"currentLimit", Glib::Variant<gint32>::create(10000)}})));
    ASSERT_TRUE(limited.ok) << limited.errorMessage;
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const auto drawn = [&] { return tessard.simulator().state().current_dA[0]; };
    ASSERT_TRUE(testtools::eventually([&] { return drawn() == 100u; }, 10s));
    if (c.before == Before::Withdrawn) {
        gatewarden->setChargingAuthStatus(1, 0);
        ASSERT_TRUE(testtools::eventually([&] { return !tessard.chargerEnabled(); }, 10s)) << tessard.output();
    }
    const std::string identity = vehicleSession();
    const std::size_t before = tessard.answered().size();

    if (c.reset != Reset::BoardAlone) {
        const guint32 kind = c.reset == Reset::RebootKind0 ? 0 : c.reset == Reset::RebootKind1 ? 1 : 2;
        const auto rebooted =
            tessard.call(tessardtest::manager2, "com.kovanta.PowerBoardManager2", "Reboot",
                         Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(kind)));
        ASSERT_TRUE(rebooted.ok) << rebooted.errorMessage;
        ASSERT_GE(tessard.answeredSince(0, "varm_boot"), 1u);
    } else {
        tessard.simulator().reboot();
    }
    if (c.countStartsAgain)  // while the board is deaf: no poll reads the count in between
        tessard.simulator().modify([](kexsim::BoardState& board) { board.plugCycles = 0; });
    ASSERT_EQ(tessard.simulator().state().comBoardStatus, 0u);

    EXPECT_TRUE(testtools::eventually([&] { return tessard.simulator().state().comBoardStatus == 1u << 7; }, 10s))
        << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return tessard.simulator().state().currentLimit_dA == 100u; }, 10s))
        << tessard.output();
    ASSERT_TRUE(tessard.waitForOutput("with a vehicle read at the connector right before and after it", 10s))
        << tessard.output();
    const bool goesOn =
        c.before == Before::Authorised && (c.reset == Reset::BoardAlone || c.reset == Reset::RebootKind1);
    const bool authorised = c.before == Before::Authorised && c.reset != Reset::RebootKind2;
    if (goesOn) {
        EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled() && drawn() == 100u; }, 10s))
            << tessard.output();
        // The limit went out before the charger was enabled again.
        const std::vector<std::string> sent = tessard.answered();
        const auto from = sent.begin() + static_cast<std::ptrdiff_t>(before);
        EXPECT_LT(std::find(from, sent.end(), "curr_lim,100"), std::find(from, sent.end(), "enable"))
            << tessard.output();
    }
    ASSERT_TRUE(tessard.polled(5));
    EXPECT_EQ(tessard.answeredSince(before, "enable") > 0, goesOn) << tessard.output();
    EXPECT_EQ(tessard.chargerEnabled(), goesOn);
    EXPECT_EQ(vehicleSession(), identity);
    EXPECT_TRUE(testtools::eventually([&] { return authStatus() == (authorised ? 1u : 0u); }, 10s))
        << tessard.output();
    EXPECT_EQ(tessard.countInOutput("counts as another one"), 0u) << tessard.output();
    EXPECT_GE(tessard.countInOutput("as after a reboot: setting the current limit 10000 mA set last again, then the "
                                    "rest of its set-up"),
              1u)
        << tessard.output();
    EXPECT_EQ(tessard.countInOutput("No working communication with PowerBoard"), 0u) << tessard.output();
}

INSTANTIATE_TEST_SUITE_P(
    UnderACar, BoardReboot,
    testing::Values(BoardRebootCase{"Authorised", Before::Authorised, Reset::BoardAlone, false},
                    BoardRebootCase{"Withdrawn", Before::Withdrawn, Reset::BoardAlone, false},
                    BoardRebootCase{"RebootKind0", Before::Authorised, Reset::RebootKind0, false},
                    BoardRebootCase{"RebootKind1", Before::Authorised, Reset::RebootKind1, false},
                    BoardRebootCase{"RebootKind2", Before::Authorised, Reset::RebootKind2, false},
                    BoardRebootCase{"CountStartsAgain", Before::Authorised, Reset::BoardAlone, true}),
    [](const testing::TestParamInfo<BoardRebootCase>& param) { return std::string(param.param.name); });

// tessard takes another car's identity (the count moved under the charging
// car) and is killed before its "disable" reaches the board (the board
// drops every "disable" frame): the new car draws at a charger switched on
// for the car before. The record holds the new identity, and the identity
// the charger was switched on for. At tessard's return the set-up switches
// the charger off as soon as it has read the board, before its settings,
// and gatewarden's authorisation of the car before, still 1, does not
// switch it on again; the new car's own does.
TEST_F(VehicleIdentity, AChargerLeftOnForTheCarBeforeIsSwitchedOffBeforeTheSettingsOfTheReturn)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = vehicleSession();
    kexsim::FaultSettings dropDisables = tessard.simulator().faultSettings();
    dropDisables.onlyCommand = "disable";
    tessard.simulator().setFaultSettings(dropDisables);
    tessard.simulator().setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);

    tessard.simulator().modify([](kexsim::BoardState& board) { ++board.plugCycles; });
    std::string swapped;
    ASSERT_TRUE(testtools::eventually([&] {
        swapped = vehicleSession();
        return swapped != earlier && tessard.runtime.read("vehicleSession.json").find("\"PlugCycles\":2,") !=
                                         std::string::npos;
    }));
    // The follower's "disable" is on its way, and lost.
    ASSERT_TRUE(tessard.simulator().waitForRequest(
        [](const kexsim::LoggedRequest& r) { return r.command == "disable" && r.outcome == kexsim::Outcome::Silenced; },
        10s));
    tessard.end(DaemonProcess::Ending::Killed);
    ASSERT_TRUE(tessard.chargerEnabled());
    tessard.simulator().clearFaults();
    const std::size_t before = tessard.answered().size();

    startTessard();
    EXPECT_TRUE(tessard.logged(6, "The charge at the connector is no longer this vehicle session's (the charger was "
                                  "switched on for another vehicle session than the one at the connector): the "
                                  "charger is to be switched off before the PowerBoard's settings"))
        << tessard.output();
    const std::vector<std::string> sent = tessard.answered();
    const auto from = sent.begin() + static_cast<std::ptrdiff_t>(before);
    const auto disable = std::find(from, sent.end(), "disable");
    const auto clock =
        std::find_if(from, sent.end(), [](const std::string& request) { return request.rfind("systime", 0) == 0; });
    EXPECT_LT(disable, clock) << tessard.output();
    EXPECT_EQ(vehicleSession(), swapped) << "the identity of the car there, as published before the kill";
    ASSERT_TRUE(tessard.polled(5));
    EXPECT_FALSE(tessard.chargerEnabled()) << tessard.output();
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();

    gatewarden->setChargingAuthStatus(1, 0);
    tap("CARD-0002");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

// The state disk fails (the state directory goes away) and the board's
// count starts again under the charging car while tessard reads it every
// few milliseconds: the car was read right before and after, so a new count
// series carries its identity on, and its charge goes on. Its record is in
// the runtime directory, which the state disk does not touch: restarts of
// tessard (on the state files as they were) keep its identity and its
// charge, and never publish an identity of before again.
TEST_F(VehicleIdentity, ACountResetOnAFailingStateDiskKeepsItsSeriesAcrossRestarts)
{
    startTessard();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> published = {vehicleSession()};
    std::filesystem::rename(tessard.state.path(), tessard.state.path() + ".aside");

    tessard.simulator().modify([](kexsim::BoardState& board) { board.plugCycles = 0; });
    ASSERT_TRUE(testtools::eventually(
        [&] { return tessard.runtime.read("vehicleSession.json").find("\"PlugCycles\":0,") != std::string::npos; },
        10s))
        << tessard.runtime.read("vehicleSession.json");
    ASSERT_TRUE(tessard.polled(3));
    EXPECT_EQ(vehicleSession(), published.back());
    EXPECT_TRUE(tessard.chargerEnabled()) << tessard.output();
    EXPECT_TRUE(tessard.logged(6, "The PowerBoard has started anew (its plug-cycle count went down from 1 to 0) with "
                                  "a vehicle read at the connector right before and after it",
                               0ms))
        << tessard.output();

    for (const auto ending : {DaemonProcess::Ending::Killed, DaemonProcess::Ending::Terminated}) {
        tessard.end(ending);
        if (std::filesystem::exists(tessard.state.path() + ".aside"))
            std::filesystem::rename(tessard.state.path() + ".aside", tessard.state.path());
        const std::size_t before = tessard.answered().size();
        startTessard();
        ASSERT_TRUE(tessard.polled(5));
        EXPECT_EQ(vehicleSession(), published.back()) << tessard.output();
        EXPECT_TRUE(tessard.chargerEnabled()) << tessard.output();
        EXPECT_EQ(tessard.answeredSince(before, "disable"), 0u) << tessard.output();
        EXPECT_FALSE(tessard.logged(5, "Charge at the connector not taken up", 0ms)) << tessard.output();
    }
    // A car after it, then another: every identity new.
    for (int car = 0; car < 2; ++car) {
        tessard.vehicle(0, 0);
        ASSERT_TRUE(tessard.polled(3));
        tessard.vehicle(1, 0);
        ASSERT_TRUE(tessard.polled(3));
        EXPECT_EQ(std::count(published.begin(), published.end(), vehicleSession()), 0) << "an identity came back";
        published.push_back(vehicleSession());
    }
}
