/*
 * Drives Observable with recording observers and checks which calls arrive, in what order and on
 * which thread. Notifications are delivered on a separate thread, so the tests call
 * waitUntilDelivered() before they read a record, or close an observer's gate to freeze a delivery
 * midway. Observable keeps raw pointers, which is why unregistering and destruction have to wait
 * for a running call. The last three tests cover the callables it hands out for link changes and
 * for the data store's EVSE updates.
 */
#include "tessard/src/observers/Observable.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/issues/ErrorParser.hpp"

#include "RecordingObserver.hpp"

#include <JournalCapture.hpp>
#include <Records.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::ChargerState;
using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::PilotState;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using Kovanta_ChargePlatform::PowerBoardError;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::ErrorParser;
using PowerBoardManager::Observable;
using tessardtest::RecordingObserver;
using Calls = std::vector<std::string>;

namespace {

constexpr auto lost = PowerBoardCommunicationStatus::Lost;
constexpr auto working = PowerBoardCommunicationStatus::Working;

std::vector<PowerBoardError> faults(std::initializer_list<int> codes)
{
    std::vector<PowerBoardError> result;
    for (const int code : codes)
        result.push_back(PowerBoardError{code});
    return result;
}

// Fails only on the link call; the other notifications are still recorded by the base class.
class ThrowingObserver : public RecordingObserver {
public:
    void updatePowerBoardCommunicationStatus(PowerBoardCommunicationStatus) override
    {
        throw std::runtime_error("emitter gone");
    }
};

class Observers : public testing::Test {
protected:
    testtools::JournalCapture journal;
    RecordingObserver first;
    RecordingObserver second;
    // Declared last and so destroyed first, while the observers it points to still exist. It is a
    // unique_ptr so that a test can end it early.
    std::unique_ptr<Observable> observable = std::make_unique<Observable>();
};

}  // namespace

TEST_F(Observers, NotificationsFromSeveralThreadsReachEveryObserverInTheOrderTheyWereMade)
{
    observable->registerEvseStateObserver(&first);
    observable->registerEvseStateObserver(&second);
    observable->registerEvseStateObserver(nullptr);  // ignored

    // One thread reports EVSE states, another the link: each thread's order
    // must survive, and every observer must see the same interleaving.
    auto states = std::async(std::launch::async, [&] {
        // The index serves as charger state and as the only error code, so the three calls of one
        // notification can be matched: i = 7 gives "state 7/1", "errors 7" and "warnings -".
        for (int i = 0; i < 50; ++i)
            observable->notifyEvseState(ChargerState{i}, PilotState{1}, faults({i}), {});
    });
    auto links = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i)
            observable->notifyPowerBoardCommunicationStatus(i % 2 ? working : lost);
    });
    // Both threads must have finished posting before the wait below, or it could return with
    // notifications still to come. get() also rethrows whatever a thread threw.
    states.get();
    links.get();
    ASSERT_TRUE(observable->waitUntilDelivered(5s));

    const Calls calls = first.calls();
    EXPECT_EQ(calls, second.calls());
    // 50 EVSE states make three calls each and 50 link reports one each: 150 + 50 = 200.
    ASSERT_EQ(calls.size(), 200u);
    int nextState = 0;
    int nextLink = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // The two threads interleave freely, so each kind is checked against its own counter. Link
        // reports start with lost, hence "link 0", "link 1", "link 0" and so on.
        if (calls[i].rfind("link", 0) == 0) {
            EXPECT_EQ(calls[i], "link " + std::to_string(nextLink++ % 2));
            continue;
        }
        // The three calls of one EVSE state come back to back.
        ASSERT_LE(i + 2, calls.size());
        EXPECT_EQ(calls[i], "state " + std::to_string(nextState) + "/1");
        EXPECT_EQ(calls[i + 1], "errors " + std::to_string(nextState));
        EXPECT_EQ(calls[i + 2], "warnings -");
        ++nextState;
        i += 2;
    }
    // All deliveries run on one thread, none of the callers'.
    EXPECT_EQ(first.threads().size(), 1u);
    EXPECT_EQ(first.threads(), second.threads());
}

TEST_F(Observers, SingleNotificationsCarryTheirArguments)
{
    observable->registerEvseStateObserver(&first);
    observable->notifyChargerState(ChargerState{2}, PilotState{2});
    observable->notifyPowerBoardErrorState(faults({3, 5}));
    observable->notifyPowerBoardWarningState(faults({12}));
    observable->notifyPowerBoardCommunicationStatus(lost);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    // Each of these four notifications makes a single call, unlike notifyEvseState(), which makes
    // three.
    EXPECT_EQ(first.calls(), (Calls{"state 2/2", "errors 3 5", "warnings 12", "link 0"}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Notified all EVSE state observer about new KEX communication statues"));
}

TEST_F(Observers, AnObserverRegisteredTwiceIsCalledTwiceAndOneUnregisterRemovesBoth)
{
    observable->registerEvseStateObserver(&first);
    observable->registerEvseStateObserver(&second);
    observable->registerEvseStateObserver(&first);
    observable->notifyPowerBoardCommunicationStatus(lost);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    // takeCalls() also empties the record, so the empty check after the unregister sees only later
    // calls. The second observer's record is kept and shows both notifications.
    EXPECT_EQ(first.takeCalls(), (Calls{"link 0", "link 0"}));

    observable->unregisterEvseStateObserver(&first);
    observable->unregisterEvseStateObserver(&first);  // not registered: only logs
    observable->notifyPowerBoardCommunicationStatus(working);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    EXPECT_TRUE(first.calls().empty());
    EXPECT_EQ(second.calls(), (Calls{"link 0", "link 1"}));
}

TEST_F(Observers, UnregisterReturnsOnlyAfterARunningCallToTheObserverHasEnded)
{
    observable->registerEvseStateObserver(&first);
    // The gate must be closed before the notification, otherwise the call could run through before
    // the unregister starts.
    first.closeGate();
    observable->notifyPowerBoardCommunicationStatus(lost);
    // The call is recorded before it blocks at the gate, so a count of one means that the delivery
    // thread is inside the observer.
    ASSERT_TRUE(first.waitForCalls(1));  // held inside the observer

    std::atomic<bool> returned{false};
    std::thread unregistering([&] {
        observable->unregisterEvseStateObserver(&first);
        returned = true;
    });
    // No sleep can prove a wait; the gate shows unregister is still inside.
    EXPECT_FALSE(observable->waitUntilDelivered(100ms));
    EXPECT_FALSE(returned);
    first.openGate();
    unregistering.join();
    EXPECT_EQ(first.calls(), (Calls{"link 0"}));

    // A further notification shows that the observer is really gone from the list: its record
    // stays at the one call that was held.
    observable->notifyPowerBoardCommunicationStatus(working);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    EXPECT_EQ(first.calls(), (Calls{"link 0"}));
}

TEST_F(Observers, DestructionStopsDeliveryBeforeTheObserversGo)
{
    auto late = std::make_unique<RecordingObserver>();
    observable->registerEvseStateObserver(late.get());
    late->closeGate();
    // The first notification is held at the gate and the other nine queue up behind it.
    for (int i = 0; i < 10; ++i)
        observable->notifyPowerBoardCommunicationStatus(i % 2 ? working : lost);
    ASSERT_TRUE(late->waitForCalls(1));

    // reset() blocks until the held call ends, so it needs its own thread; on this one the gate
    // would never be opened.
    auto destroyed = std::async(std::launch::async, [&] { observable.reset(); });
    EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // waits for the running call
    late->openGate();
    destroyed.get();
    // The running call ended; the queued ones were dropped. The observer may go.
    EXPECT_EQ(late->calls(), (Calls{"link 0"}));
    late.reset();
}

TEST_F(Observers, AnObserverThatThrowsIsLoggedAndTheNextOneIsStillCalled)
{
    // Registered ahead of the recording observer, so that one is reached only if the exception is
    // caught per observer and not around the whole round.
    ThrowingObserver throwing;
    observable->registerEvseStateObserver(&throwing);
    observable->registerEvseStateObserver(&first);
    observable->notifyPowerBoardCommunicationStatus(lost);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    EXPECT_EQ(first.calls(), (Calls{"link 0"}));
    EXPECT_TRUE(journal.contains(LOG_ERR, "EVSE state observer failed: emitter gone"));
}

TEST_F(Observers, TheCommunicationStatusCallbackNotifiesOnlyChangesStartingFromWorking)
{
    observable->registerEvseStateObserver(&first);
    // The callable compares each status with the one before, taking Working as the start. Of
    // working, lost, lost, working, the first and third change nothing, which leaves "link 0" and
    // "link 1".
    const auto callback = observable->getPowerBoardCommunicationStatusCallback();
    callback(working);
    callback(lost);
    callback(lost);
    callback(working);
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    EXPECT_EQ(first.calls(), (Calls{"link 0", "link 1"}));
}

TEST_F(Observers, TheEvseNotificationSendsStateErrorsAndWarningsOfEachUpdate)
{
    testtools::TempDirectory directory;
    // The parser made for EvseSystemType::Home takes code 12 from this list as a warning; code 3
    // isn't listed and stays an error.
    directory.write("listOfWarnings.conf", "<HM><warnings><w>12</w></warnings></HM>");
    auto store = std::make_shared<DataStorageManager>();
    observable->registerEvseStateObserver(&first);
    const auto notify =
        observable->getEvseNotifyCallback(std::make_shared<ErrorParser>(EvseSystemType::Home, directory.path()));
    // The store's notifier is held up until all three updates have landed:
    // each notification must still report the update that queued it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    store->setEvseNotifyCallback([notify, released](const Kex::EvseStatusExtended& status) {
        released.wait();
        notify(status);
    });

    // FC is a bit mask whose bit numbers are the fault codes: 1 << 3 | 1 << 12 is 4104 and stands
    // for codes 3 and 12.
    store->updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}, {"PS", "2"}, {"FC", std::to_string(1 << 3 | 1 << 12)}}));
    store->updateEvseStatus(tessardtest::evseStatus({{"ES", "1"}, {"PS", "0"}}));
    store->updateEvseStatus(tessardtest::evseStatus({{"ES", "1"}, {"PS", "0"}}));  // unchanged: sent all the same
    release.set_value();
    // The store has to be drained first: its calls are what queue the notifications in the
    // Observable, so waiting in the other order could miss some.
    ASSERT_TRUE(store->waitForEvseNotifications(5s));
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    EXPECT_EQ(first.calls(),
              (Calls{"state 2/2", "errors 3", "warnings 12", "state 1/0", "errors -", "warnings -", "state 1/0",
                     "errors -", "warnings -"}));
}

TEST_F(Observers, TheEvseNotificationWithoutAParserReportsErrorsAndOutlivesTheObservable)
{
    observable->registerEvseStateObserver(&first);
    const auto notify = observable->getEvseNotifyCallback(nullptr);

    notify(tessardtest::evseStatus({{"FC", "8"}}));  // without a parser every code is an error
    ASSERT_TRUE(observable->waitUntilDelivered(5s));
    // 8 is 1 << 3, hence error 3. The status gives neither ES nor PS, and 1/1 is what is reported
    // then.
    EXPECT_EQ(first.takeCalls(), (Calls{"state 1/1", "errors 3", "warnings -"}));

    // The store may keep the callable after the observers are gone.
    observable.reset();
    // The callable must notice that its Observable has ended and do nothing. The record was
    // emptied above, so any call would show.
    notify(tessardtest::evseStatus({{"FC", "8"}}));
    EXPECT_TRUE(first.calls().empty());
}
