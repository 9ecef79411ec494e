// Thirty seconds of load management in one process (the D-Bus server on its
// thread, the mode loop with the real engine, meter client and life
// monitors) while the meter, the charging state and the settings keep
// changing. Meant for ThreadSanitizer: `scripts/tsan QuellanUnderLoad`. In
// other builds it runs only when QUELLAN_SOAK_SECONDS is set.
#include "QuellanPeers.hpp"
#include "app/DaemonRunnables.hpp"
#include "app/ModeLoop.hpp"
#include "dbus/DBusServer.hpp"

#include <meter/MeterSimulator.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>

namespace {

using namespace quellantest;
using metersim::Fault;

// The environment variable wins in every build, so it can also shorten or lengthen a
// ThreadSanitizer run. strtoul gives 0 for text without a leading number, and 0 makes the test
// skip itself.
std::chrono::seconds soakDuration()
{
    if (const char* seconds = std::getenv("QUELLAN_SOAK_SECONDS"))
        return std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
#if defined(__SANITIZE_THREAD__)
    return 30s;
#else
    return 0s;
#endif
}

TEST(QuellanUnderLoad, ThirtySecondsOfChangingMeterTransactionAndSettingsStayClean)
{
    const auto duration = soakDuration();
    if (duration.count() == 0)
        GTEST_SKIP() << "thirty seconds of changing load, meant to find races: it runs in a ThreadSanitizer "
                        "build (scripts/tsan QuellanUnderLoad) or with QUELLAN_SOAK_SECONDS set";

    // The bus comes first because the fakes need its address, and being destroyed last it outlives
    // them.
    testtools::PrivateBus bus;
    testtools::FakeTessard tessard(bus.address());
    testtools::FakeMorvend morvend(bus.address());
    testtools::FakeLumend lumend(bus.address());
    testtools::TempDirectory dir("quellan-soak");
    metersim::MeterSimulator meter(metersim::MeterModel::byName("EM24"));
    tessard.setActualCurrent(1, 1, {6000, 6000, 6000});

    // The settings go in before either thread starts, so the mode loop finds mode 2 and the
    // simulator's port on its first pass.
    dbus::DBusServer server(dir.path());
    auto& state = server.getState();
    state.setExternalMeterModule("Carlo Gavazzi - EM24");
    state.setExternalMeterIP("127.0.0.1");
    state.setExternalMeterPort(meter.port());
    state.setConnectionType(nmstate::ConnectionType::Auto);
    state.setDlmRecalculationInterval(1);
    state.setRegisterRefreshInterval(1);
    state.setCommuicationTimeout(1);
    state.setModeType(2);

    app::DaemonRunnables runnables;
    app::ModeLoop loop(state, server.getProxyContainer(), runnables, app::ModeLoop::Timing{200ms, 1});
    // Both futures are declared after the server and the loop they use: a future from std::async
    // waits for its thread when destroyed, so neither object goes while its thread runs.
    auto dbusThread = std::async(std::launch::async, [&server] { server.run(); });
    auto loopThread = std::async(std::launch::async, [&loop] { loop.run(); });

    // A fixed seed repeats the sequence of draws; how many steps fit into the duration still
    // depends on the machine.
    std::mt19937 random(20240611);
    const auto end = std::chrono::steady_clock::now() + duration;
    for (unsigned step = 0; std::chrono::steady_clock::now() < end; ++step) {
        meter.setCurrents(random() % 25, random() % 25, random() % 25);
        // Steps 19, 39, 59 and so on switch between mode 2 and 0; at 50 to 249 ms a step that is
        // roughly every 3 s.
        if (step % 20 == 19)  // now and then off and back: the engine goes and comes
            state.setModeType(state.getModeType() == 2 ? 0 : 2);
        switch (random() % 7) {
        case 0: morvend.startTransaction(1, 1, 1700000000 + step); break;
        case 1: morvend.stopTransaction(1, 1, 1700000000 + step); break;
        case 2: morvend.setStatus(1, 1, random() % 10); break;
        // A stall comes in about 1 of 14 steps and is lifted in about 3 of 14 (here or in the
        // default case), so the meter answers most of the time.
        case 3: meter.setFault(random() % 2 ? Fault::Stall : Fault::None); break;
        // A third argument of 0 leaves the engine without an external limit, which makes it remove
        // its profiles.
        case 4: state.setCurrentLimitExternalMeterA(16, 16, random() % 3 ? 16 : 0); break;
        // The negative phase counts as zero, and L3 keeps the highest phase at 6 A or more.
        case 5: tessard.setActualCurrent(1, 1, {static_cast<int32_t>(random() % 16000), -1, 6000}); break;
        default: meter.setFault(Fault::None); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
    }

    // The loop ends before the server, whose state and proxies it works on.
    loop.requestStop();
    ASSERT_EQ(loopThread.wait_for(testtools::scaled(10s)), std::future_status::ready);
    server.stop();
    ASSERT_EQ(dbusThread.wait_for(testtools::scaled(5s)), std::future_status::ready);
    EXPECT_GT(loop.passes(), 1u);
    // Without a profile at lumend the engine never got as far as a limit, and a run without races
    // would prove little.
    EXPECT_FALSE(lumend.profileCalls().empty());
}

}  // namespace
