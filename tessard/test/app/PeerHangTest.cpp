// gatewarden or morvend owns its name but answers nothing for a while (a
// hung main loop: SIGSTOP, or a start that waits for a peer of its own),
// longer than any read of tessard's waits (GDBus's 25 s among them). The
// real tessard, gatewarden and morvend on a private bus (a new gatewarden
// that hangs from its first moment is a stand-in), the board on the
// simulator. tessard asks again until the peer answers and then acts on
// what it says: the charge goes on (not switched off for good), a new
// gatewarden's 0 switches the charger off, morvend's end of a session
// carries a scheduled change out.

#include "GatewardenProcess.hpp"
#include "MorvendProcess.hpp"
#include "TessardProcess.hpp"

#include <Eventually.hpp>
#include <peers/FakeGatewarden.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using testtools::DaemonProcess;
using tessardtest::TessardProcess;

namespace {

// Longer than GDBus's default call time-out, which bounded tessard's reads.
constexpr auto hang = 26s;

class PeerHang : public testing::Test {
protected:
    void SetUp() override
    {
        tessard.waitForGatewardenLongerThanAStart();
        tessard.start();
        gatewarden.start(false);
        morvend.start();
        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == 1; }, 10s)) << morvend.output();
    }

    void TearDown() override
    {
        for (DaemonProcess* daemon : {static_cast<DaemonProcess*>(&gatewarden), static_cast<DaemonProcess*>(&morvend)})
            if (daemon->running())
                daemon->process().signal(SIGCONT);
    }

    // A vehicle charging on an authorisation of gatewarden's.
    void chargeAuthorised()
    {
        tessard.vehicle(1, 0);
        const auto authorised = gatewarden.call("/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management",
                                                "RemoteAuthorization",
                                                Glib::VariantContainerBase::create_tuple(
                                                    Glib::Variant<Glib::ustring>::create("TAG1")));
        ASSERT_TRUE(authorised.ok) << authorised.errorMessage;
        ASSERT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
        tessard.vehicle(2, 2);
        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == 3; }, 10s)) << morvend.output();
        // The plug-in is in tessard's record: a restart takes the car for the same one.
        ASSERT_TRUE(testtools::eventually(
            [&] { return tessard.runtime.read("vehicleSession.json").find("\"PlugCycles\":1,") != std::string::npos; },
            10s))
            << tessard.runtime.read("vehicleSession.json");
    }

    std::string connectorValue(const std::string& property)
    {
        const auto value = tessard.property(tessardtest::connectorPath, tessardtest::connectorInterface, property);
        return value.gobj() ? std::string(value.print()) : "none";
    }
    // tessard restarted (killed) with its own periods shortened `scale` times.
    void restartTessard(const char* scale)
    {
        tessard.end(DaemonProcess::Ending::Killed);
        tessard.options().environment["TESSARD_TIME_SCALE"] = scale;
        tessard.start({});
    }

    testtools::PrivateBus bus;
    TessardProcess tessard{bus};
    GatewardenProcess gatewarden{bus};
    MorvendProcess morvend{bus};
};

struct Pacing {
    const char* name;
    const char* scale;
    bool chargerOffMeanwhile;  // tessard's own wait for gatewarden (60 s / scale) is over within the hang
};

void PrintTo(const Pacing& pacing, std::ostream* out) { *out << pacing.name; }

class GatewardenHang : public PeerHang, public testing::WithParamInterface<Pacing> {};

}  // namespace

// gatewarden hangs across a restart of tessard under a charging car. tessard
// used to read it once (25 s) and never again: at its own pacing the
// authorisation stayed unknown, and 60 s after the start the charger went
// off for good. Now it is read once it answers, and the charge goes on: at
// its own pacing without a pause; when tessard's own wait is over within the
// hang, the charger, off meanwhile, comes back on.
TEST_P(GatewardenHang, AcrossATessardRestartTheChargeGoesOnOnceGatewardenAnswers)
{
    const Pacing& pacing = GetParam();
    chargeAuthorised();
    ASSERT_FALSE(HasFatalFailure());
    gatewarden.process().signal(SIGSTOP);
    const std::size_t before = tessard.answered().size();
    restartTessard(pacing.scale);
    // From tessard's first read of gatewarden on.
    const auto hangEnds = std::chrono::steady_clock::now() + hang;
    EXPECT_EQ(testtools::seenWithin([&] { return !tessard.chargerEnabled(); }, hang), pacing.chargerOffMeanwhile)
        << tessard.output();
    // Off by tessard's own wait, it stays off while gatewarden is not read.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(hangEnds - std::chrono::steady_clock::now());
    EXPECT_FALSE(testtools::seenWithin([&] { return tessard.chargerEnabled() == pacing.chargerOffMeanwhile; },
                                       std::max(rest, std::chrono::milliseconds(0))))
        << tessard.output();
    EXPECT_TRUE(tessard.logged(4, "Reading gatewarden (", 0ms)) << tessard.output();
    gatewarden.process().signal(SIGCONT);

    EXPECT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 1,", 20s)) << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
    ASSERT_TRUE(tessard.polled(3));
    EXPECT_TRUE(tessard.chargerEnabled());
    if (!pacing.chargerOffMeanwhile) {
        EXPECT_EQ(tessard.answeredSince(before, "disable"), 0u) << tessard.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Pacings, GatewardenHang,
                         testing::Values(Pacing{"AtTessardsOwnPace", "1", false},
                                         Pacing{"PastTessardsOwnWait", "10", true}),
                         [](const testing::TestParamInfo<Pacing>& param) { return std::string(param.param.name); });

// A new gatewarden takes its name and hangs before it answers anything
// (here a stand-in that has authorised nobody; on a device, for example,
// gatewarden's own start waiting for centrald). tessard keeps the last
// authorisation in force until it has read the new one; it used to read it
// once (25 s) and never again, so the charger stayed on while gatewarden
// said 0, which a new owner has nothing to signal about.
TEST_F(PeerHang, ANewGatewardenThatReportsZeroAfterAHangSwitchesTheChargerOff)
{
    chargeAuthorised();
    ASSERT_FALSE(HasFatalFailure());
    restartTessard("10");
    ASSERT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 1,", 20s)) << tessard.output();
    gatewarden.end(DaemonProcess::Ending::Killed);
    testtools::FakeGatewardenOptions options;
    options.joinBus = false;
    testtools::FakeGatewarden stalled(bus.address(), options);
    stalled.hang(true);
    stalled.join();
    EXPECT_TRUE(tessard.logged(6, "gatewarden has a new owner: reading its values again", 10s)) << tessard.output();
    EXPECT_FALSE(testtools::seenWithin([&] { return !tessard.chargerEnabled(); }, hang))
        << "switched off before gatewarden said so\n"
        << tessard.output();
    EXPECT_TRUE(tessard.logged(4, "Reading gatewarden (", 0ms)) << tessard.output();
    stalled.resume();

    EXPECT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 0,", 20s)) << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return !tessard.chargerEnabled(); }, 10s)) << tessard.output();
}

// morvend hangs across a restart of tessard: until it is read, a session may
// run, so a change to unavailable waits for its end. tessard used to read it
// once (25 s) and never again, and the change waited for good; now morvend's
// "no session" is read once it answers and the change is carried out.
TEST_F(PeerHang, AcrossATessardRestartMorvendIsReadOnceItAnswers)
{
    morvend.process().signal(SIGSTOP);
    restartTessard("1");
    const auto scheduled = tessard.call(tessardtest::boardPath, "com.kovanta.PowerBoardManager2.PowerBoard",
                                        "ChangeAvailability",
                                        Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(0)));
    ASSERT_TRUE(scheduled.ok) << scheduled.errorMessage;
    EXPECT_EQ(std::string(scheduled.reply.print()), "(0,)") << "a session may run: morvend is not read";
    EXPECT_FALSE(testtools::seenWithin([&] { return connectorValue("AvailabilityState") == "0"; }, hang))
        << tessard.output();
    EXPECT_TRUE(tessard.logged(4, "Reading morvend (", 0ms)) << tessard.output();
    morvend.process().signal(SIGCONT);

    EXPECT_TRUE(testtools::eventually([&] { return connectorValue("AvailabilityState") == "0"; }, 20s))
        << tessard.output();
    EXPECT_EQ(connectorValue("AvailabilityChangeScheduled"), "false");
    EXPECT_TRUE(tessard.logged(6, "got: chargingSessionsStatus: 0"));
}
