// Calls that wait in the core are answered from workers: the main loop
// serves other callers meanwhile, one caller's commands keep their order,
// and a reboot that waits for the end of the charging session holds up no
// other command.

#include "CommandCases.hpp"
#include "OrderedCalls.hpp"
#include "RunningService.hpp"

#include <Eventually.hpp>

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

// The commands of one caller reach the board in the order sent; of the
// limits that wait meanwhile (one wish: the limit of the board) only the
// latest does, and the callers of the others are answered "replaced". The
// first limit is at the board when the others come: it is carried out.
TEST_F(SlowCallsTest, CommandsOfOneCallerReachTheBoardInTheOrderSentOfTheLimitsThatWaitTheLatest)
{
    RunningService service(bus);
    service.board().holdCommands();
    const auto client = bus.connect();
    OrderedCalls calls(client);
    const auto limit = [&](std::int32_t mA) {
        calls.send(busName, boards2, boardInterface2, "UpdateChargingLimitations",
                   withDictionary({{"currentLimit", i32(mA)}}));
    };
    limit(6000);
    ASSERT_TRUE(service.board().waitForCommands(1));
    limit(16000);
    calls.send(busName, boards2, boardInterface2, "RemoveChargingLimitations");
    calls.send(busName, boards2, boardInterface2, "ChangeAvailability", withUnsigned(1));
    limit(32000);
    limit(10000);
    // Answered on the loop after it has taken the calls sent before on this
    // connection: they all wait before the first one ends.
    ASSERT_TRUE(testtools::callMethod(client, busName, manager2, "org.freedesktop.DBus.Introspectable", "Introspect")
                    .ok);
    service.board().releaseCommands();
    const std::string replaced = "com.kovanta.tessard.Error.Replaced";
    EXPECT_EQ(calls.answers(), (std::vector<std::string>{"ok", replaced, replaced, "ok", replaced, "ok"}));
    EXPECT_EQ(service.board().commands(), (std::vector<std::string>{"setCurrentLimit 6000 mA", "changeAvailability 1",
                                                                    "setCurrentLimit 10000 mA"}));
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
