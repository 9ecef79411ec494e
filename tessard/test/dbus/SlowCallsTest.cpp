// Calls that wait in the core are answered from workers: the main loop
// serves other callers meanwhile, one caller's commands keep their order,
// and a reboot that waits for the end of the charging session holds up no
// other command.

#include "CommandCases.hpp"
#include "RunningService.hpp"

#include <future>
#include <gtest/gtest.h>
#include <syslog.h>

namespace {

using namespace tessardtest;

const std::string boards2 = manager2 + "/PowerBoards";

// Starts a call on a connection of its own; the future holds its answer.
std::future<testtools::CallResult> callLater(testtools::PrivateBus& bus, const std::string& path,
                                             const std::string& interface, const std::string& method,
                                             const Glib::VariantContainerBase& parameters)
{
    return std::async(std::launch::async, [&bus, path, interface, method, parameters] {
        return testtools::callMethod(bus.connect(), busName, path, interface, method, parameters, 20000);
    });
}

bool pending(const std::future<testtools::CallResult>& answer)
{
    return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
}

class SlowCallsTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(SlowCallsTest, ACommandWaitingForTheBoardLeavesTheLoopServing)
{
    RunningService service(bus);
    service.board().setData({});
    service.board().holdCommands();
    auto limit = callLater(bus, boards2, boardInterface2, "UpdateChargingLimitations",
                           withDictionary({{"currentLimit", i32(16000)}}));
    ASSERT_TRUE(service.board().waitForCommands(1));

    // Reads, introspection and refusals are answered while the board is busy.
    EXPECT_TRUE(service.get(boards2, boardInterface2, "CombinedStaticCurrentLimit").ok);
    EXPECT_TRUE(service.call(manager2, "org.freedesktop.DBus.Introspectable", "Introspect").ok);
    EXPECT_TRUE(service.call(manager2, "com.kovanta.Config1", "GetConfiguration", withKeys({"GridType"})).ok);
    EXPECT_TRUE(service.call(chargingPath, "com.kovanta.tessard.Reboot", "IsVehicleConnected").ok);
    EXPECT_TRUE(pending(limit));

    service.board().releaseCommands();
    const auto answer = limit.get();
    EXPECT_TRUE(answer.ok) << answer.errorMessage;
    EXPECT_EQ(service.board().commands(), std::vector<std::string>{"setCurrentLimit 16000 mA"});
}

TEST_F(SlowCallsTest, CommandsOfOneCallerReachTheBoardInTheOrderSent)
{
    RunningService service(bus);
    service.board().holdCommands();
    // Sent one after the other on one connection, without waiting for answers.
    const auto client = bus.connect();
    std::vector<std::string> expected;
    for (std::int32_t limit : {6000, 16000, 8000, 32000, 10000}) {
        g_dbus_connection_call(client->gobj(), busName.c_str(), boards2.c_str(), boardInterface2.c_str(),
                               "UpdateChargingLimitations",
                               withDictionary({{"currentLimit", i32(limit)}}).gobj(), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        expected.push_back("setCurrentLimit " + std::to_string(limit) + " mA");
    }
    g_dbus_connection_flush_sync(client->gobj(), nullptr, nullptr);
    ASSERT_TRUE(service.board().waitForCommands(1));
    service.board().releaseCommands();
    ASSERT_TRUE(service.board().waitForCommands(expected.size()));
    EXPECT_EQ(service.board().commands(), expected);
}

TEST_F(SlowCallsTest, RebootWaitingForTheSessionEndLeavesEveryOtherCallServed)
{
    RunningService service(bus);
    BoardValues charging;
    charging.chargerState = Kovanta_ChargePlatform::ChargerState::Charging;
    service.board().setData(charging);
    const struct {
        const char* what;
        std::string path;
        std::string interface;
    } reboots[] = {
        {"second generation", manager2, managerInterface2},
        {"first generation", manager1 + "/PowerBoards/1", controlInterface1},
    };
    for (const auto& reboot : reboots) {
        SCOPED_TRACE(reboot.what);
        const std::size_t before = service.board().commands().size();
        auto rebooted = callLater(bus, reboot.path, reboot.interface, "Reboot", withUnsigned(3));
        ASSERT_TRUE(service.board().waitForCommands(before + 1));

        // Commands, reads and the other reboots go on while it waits.
        EXPECT_TRUE(service.call(boards2, boardInterface2, "UpdateChargingLimitations",
                                 withDictionary({{"currentLimit", i32(6000)}}))
                        .ok);
        EXPECT_TRUE(service.call(manager2, managerInterface2, "Reboot", withUnsigned(1)).ok);
        EXPECT_TRUE(service.get(connectorPath, connectorInterface, "ChargerState").ok);
        EXPECT_TRUE(pending(rebooted));

        service.board().setChargerState(1);  // the session has ended
        const auto answer = rebooted.get();
        EXPECT_TRUE(answer.ok) << answer.errorMessage;
        EXPECT_EQ(answer.reply.print(true), "()");
        service.board().setChargerState(2);
    }
    EXPECT_EQ(service.board().commands(),
              (std::vector<std::string>{"reboot 3", "setCurrentLimit 6000 mA", "reboot 1", "reboot 3",
                                        "setCurrentLimit 6000 mA", "reboot 1"}));
}

TEST_F(SlowCallsTest, FailuresOnAWorkerAreAnsweredAndLogged)
{
    RunningService service(bus);
    service.board().failUnlockWith([] { throw std::runtime_error("no acknowledgement"); });
    const auto result = service.call(connectorPath, connectorInterface, "Unlock");
    EXPECT_EQ(result.errorName, failed);
    EXPECT_EQ(result.errorMessage, "no acknowledgement");
    EXPECT_TRUE(journal.contains(LOG_ERR, "DBus call failed: no acknowledgement"));
}

TEST_F(SlowCallsTest, DestroyWaitsForACallStillInTheCore)
{
    auto service = std::make_unique<RunningService>(bus);
    service->board().holdCommands();
    auto reset = callLater(bus, chargingPath, "com.kovanta.tessard.Reboot", "TriggerPowerBoardReset", {});
    ASSERT_TRUE(service->board().waitForCommands(1));
    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let destroy start waiting
        released = true;
        service->board().releaseCommands();
    });
    service->destroy();  // the interfaces stay until the call has left the core
    EXPECT_TRUE(released);
    release.join();
    EXPECT_EQ(service->board().commands(), std::vector<std::string>{"triggerPowerBoardReset"});
    reset.wait();
}

}  // namespace
