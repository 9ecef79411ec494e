#include "tessard/src/availability/ChargerSwitch.hpp"

#include "tessard/src/communication/CommunicationHandler.hpp"

#include "SwitchPath.hpp"

#include <Eventually.hpp>
#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using PowerBoardManager::ChargerSwitch;
using PowerBoardManager::CommunicationHandler;
using PowerBoardManager::DataStorageManager;
using tessardtest::FakeCommandHandler;

namespace {

class SwitchTest : public testing::Test {
protected:
    using Handler = CommunicationHandler<FakeCommandHandler>;

    SwitchTest() { handler.triggerUpdateVersionInfo(); }

    std::vector<std::string> switches()
    {
        std::vector<std::string> all;
        for (const auto& command : fake->commands())
            if (command == "enable" || command == "disable")
                all.push_back(command);
        return all;
    }

    testtools::JournalCapture journal;
    std::shared_ptr<FakeCommandHandler> fake = std::make_shared<FakeCommandHandler>();
    Handler handler{fake, std::make_shared<DataStorageManager>(), {0, 100, 0, 0}};
    ChargerSwitch charger{tessardtest::switchPath(handler)};
};

}  // namespace

// The board is told what is wanted when it was told otherwise, and a switch
// it did not acknowledge stays pending: the state wanted then is sent until
// one is taken. Nothing is sent while the board has what is wanted, or
// nothing is wanted; after forget() what is wanted is sent whatever was
// told before. The log names the command that was not acknowledged, also
// when the other one is sent in its place.
TEST_F(SwitchTest, TheBoardIsToldWhatIsWantedWhenItWasToldOtherwiseOrAnUnacknowledgedSwitchPends)
{
    EXPECT_FALSE(charger.bringTo(std::nullopt));  // nothing wanted, nothing known: left as it is
    EXPECT_TRUE(charger.bringTo(true));           // not known: told
    EXPECT_FALSE(charger.bringTo(true));          // told already
    EXPECT_EQ(charger.told(), true);
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable"}));

    fake->fail("disable", std::make_exception_ptr(Kex::NoAckReceived()), 2);
    EXPECT_THROW(charger.set(false), Kex::NoAckReceived);
    EXPECT_TRUE(charger.isPending());
    EXPECT_EQ(charger.told(), std::nullopt);
    EXPECT_FALSE(charger.bringTo(std::nullopt));  // nothing wanted: left as it is
    EXPECT_FALSE(charger.bringTo(false));         // lost again, logged, still pending
    EXPECT_TRUE(charger.isPending());
    EXPECT_TRUE(charger.bringTo(true));  // what is wanted now, not the lost command
    EXPECT_FALSE(charger.isPending());
    charger.forget();
    EXPECT_TRUE(charger.bringTo(true));
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable", "disable", "disable", "enable", "enable"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Charger disable not acknowledged by the PowerBoard - sending it again"));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Sending the charger disable again failed: no ack received"));
    EXPECT_TRUE(journal.contains(LOG_INFO,
                                 "Charger disable not acknowledged by the PowerBoard - sending enable in its place"));
    EXPECT_FALSE(journal.contains(LOG_INFO, "Charger enable not acknowledged"));
}

// A sign that the board started anew while an "enable" waits in the queue,
// before its frame goes out, turns it into a "disable" as it goes out: that
// is what the board was told since the sign, so no second "disable" follows.
// A sign while the frame is at the board leaves what it has unknown.
TEST_F(SwitchTest, ASignOfAResetBeforeTheFrameGoesOutLeavesWhatItToldKnown)
{
    std::atomic<bool> wanted{true};
    const auto enableWhile = [&](const std::function<void()>& meanwhile) {
        fake->closeGate();
        const std::size_t started = fake->commands().size();
        auto busy = std::async(std::launch::async, [&] { handler.triggerUpdateVersionInfo(); });
        ASSERT_TRUE(fake->waitForStarted(started + 1, std::chrono::seconds(10)));
        auto enabling = std::async(std::launch::async, [&] { return charger.set(true, [&] { return wanted.load(); }); });
        ASSERT_TRUE(testtools::eventually([&] { return handler.queuedProcesses() >= 1; }));
        meanwhile();
        fake->openGate();
        busy.get();
        (void)enabling.get();
    };
    enableWhile([&] {
        charger.forget();
        wanted = false;
    });
    EXPECT_EQ(charger.told(), false);
    EXPECT_FALSE(charger.bringTo(false));
    EXPECT_EQ(switches(), (std::vector<std::string>{"disable"}));

    // At the board: the sign comes as its frame is answered.
    wanted = true;
    fake->onCommand("enable", [&] { charger.forget(); });
    EXPECT_TRUE(charger.set(true, [&] { return wanted.load(); }));
    EXPECT_EQ(charger.told(), std::nullopt);
    EXPECT_TRUE(charger.bringTo(true));
    EXPECT_EQ(switches(), (std::vector<std::string>{"disable", "enable", "enable"}));
}

// What arrives while a command waits for the board only wakes the follower:
// the caller goes on at once, and the pass right after the command tells the
// board what is wanted now. Inputs that came and went meanwhile cost no
// command.
TEST_F(SwitchTest, TheFollowerCorrectsADecisionOvertakenWhileItsCommandWaited)
{
    std::mutex mutex;
    std::optional<bool> wanted = true;
    charger.start([&] {
        std::optional<bool> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = wanted;
        }
        return charger.bringTo(now);
    });
    const auto want = [&](std::optional<bool> value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wanted = value;
        }
        charger.follow();
    };
    fake->closeGate();
    want(true);
    ASSERT_TRUE(fake->waitForStarted(2, std::chrono::seconds(10)));  // after the version: "enable" waits at the board
    want(false);
    want(true);
    want(false);
    fake->openGate();
    charger.awaitFollowed();
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable", "disable"}));
    EXPECT_EQ(charger.told(), false);
    charger.stop();
    want(true);  // stopped: nothing more
    EXPECT_EQ(switches(), (std::vector<std::string>{"enable", "disable"}));
}

// On the board's command path the follower's command is the next exchange
// after the input that asks for it: the polls queued meanwhile wait for its
// decision, also while its own command is at the board. An "enable" whose
// decision an input overtook while it waited in the queue goes out as the
// "disable" wanted now.
TEST_F(SwitchTest, OnTheCommandPathTheFollowersCommandIsTheNextExchangeAndCarriesTheLatestDecision)
{
    struct Case {
        const char* name;
        bool pollAtTheBoard;  // else the enable is at the board when the input comes
        std::vector<std::string> exchanges;  // after the version read
    } const cases[] = {
        {"the input comes while the enable is at the board", false, {"enable", "disable", "statistics"}},
        {"the input overtakes the queued enable", true, {"status_ext", "disable", "statistics"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeCommandHandler>();
        Handler queue{fake, std::make_shared<DataStorageManager>(), {0, 100, 0, 0}};
        queue.triggerUpdateVersionInfo();
        std::mutex mutex;
        std::optional<bool> wanted;
        ChargerSwitch follower{{[&] { queue.holdOrdinaryCommands(); }, [&] { queue.releaseOrdinaryCommands(); },
                                [&](bool enable, const std::function<bool()>& stillWanted, bool& sent) {
                                    queue.switchCharger(enable, stillWanted, sent);
                                },
                                {}}};
        const auto wants = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return wanted == true;
        };
        follower.start([&] {
            std::optional<bool> now;
            {
                std::lock_guard<std::mutex> lock(mutex);
                now = wanted;
            }
            return follower.bringTo(now, wants);
        });
        const auto want = [&](bool value) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                wanted = value;
            }
            follower.follow();
        };

        fake->closeGate();
        std::vector<std::future<void>> polls;
        if (c.pollAtTheBoard) {
            polls.push_back(std::async(std::launch::async, [&] { queue.triggerUpdateEvseStatus(); }));
            ASSERT_TRUE(fake->waitForStarted(2, std::chrono::seconds(10)));
            want(true);
            ASSERT_TRUE(testtools::eventually([&] { return queue.queuedProcesses() == 1; }));  // the enable
        } else {
            want(true);
            ASSERT_TRUE(fake->waitForStarted(2, std::chrono::seconds(10)));  // the enable at the board
        }
        const std::size_t queued = queue.queuedProcesses();
        polls.push_back(std::async(std::launch::async, [&] { queue.triggerUpdateChargeInfo(); }));
        ASSERT_TRUE(testtools::eventually([&] { return queue.queuedProcesses() == queued + 1; }));
        want(false);
        fake->openGate();
        for (auto& poll : polls)
            poll.get();
        follower.awaitFollowed();
        std::vector<std::string> exchanges = fake->commands();
        exchanges.erase(exchanges.begin());  // the version
        EXPECT_EQ(exchanges, c.exchanges);
        EXPECT_EQ(follower.told(), false);
        follower.stop();
    }
}

// A status reading is compared with the "enable" the board acknowledged
// last (EnableWatch has the rules): the charger idle under a vehicle once
// the board had the time of its own step means the "enable" is lost (a
// reset). Nothing is judged while the board was told "disable", a switch
// pends, or what it was told is forgotten; an "enable" that went again
// starts the next loss.
TEST_F(SwitchTest, AReadingOfAnIdleChargerUnderAVehicleIsJudgedAgainstTheEnableTheBoardAcknowledged)
{
    using Kind = ChargerSwitch::Verdict::Kind;
    charger.setEnablePace({std::chrono::milliseconds(0), std::chrono::hours(1), std::chrono::hours(1)});
    const auto later = [] { return ChargerSwitch::Clock::now() + std::chrono::minutes(1); };
    const auto idleUnderAVehicle = [&] { return charger.onReading({true, true, later()}); };
    ASSERT_TRUE(charger.bringTo(false));
    EXPECT_EQ(idleUnderAVehicle().kind, Kind::Kept);  // told "disable"

    ASSERT_TRUE(charger.bringTo(true));
    const auto lost = idleUnderAVehicle();
    EXPECT_EQ(lost.kind, Kind::Lost);
    EXPECT_EQ(lost.loss, 1u);
    EXPECT_EQ(idleUnderAVehicle().kind, Kind::Kept);  // once, until the "enable" goes again

    charger.forget();
    EXPECT_EQ(idleUnderAVehicle().kind, Kind::Kept);  // nothing known
    ASSERT_TRUE(charger.bringTo(true));
    EXPECT_EQ(idleUnderAVehicle().loss, 2u);

    // Pending: not judged.
    fake->fail("enable", std::make_exception_ptr(Kex::NoAckReceived()), 2);
    EXPECT_THROW(charger.set(true), Kex::NoAckReceived);
    EXPECT_EQ(idleUnderAVehicle().kind, Kind::Kept);
}
