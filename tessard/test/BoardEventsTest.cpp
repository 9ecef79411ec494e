/*
 * Checks how board events spread: first the callback list on its own, then the event handler
 * joined to a real store, issue list and observers. The tests hand changed keys and link states to
 * the handler directly and compare text records of what came out at the far ends. The fixture uses
 * board number 3, so a hard-coded board number would show in the reports. Observer calls arrive
 * asynchronously, so they are compared only after waiting for delivery.
 */
#include "tessard/src/observers/BoardEvents.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"
#include "tessard/src/issues/IssueList.hpp"
#include "tessard/src/observers/ChangedKeysCallbacks.hpp"
#include "tessard/src/observers/Observable.hpp"

#include "RecordingObserver.hpp"

#include <JournalCapture.hpp>
#include <Records.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using namespace PowerBoardManager;
using Calls = std::vector<std::string>;

namespace {

// Each key brings its own leading space, so board 1, connector 1 with ChargerState and PilotState
// gives "1/1: ChargerState PilotState", and no keys give "1/1:".
std::string line(std::uint32_t board, std::uint32_t connector, const std::vector<std::string>& keys)
{
    std::string text = std::to_string(board) + "/" + std::to_string(connector) + ":";
    for (const auto& key : keys)
        text += " " + key;
    return text;
}

}  // namespace

TEST(ChangedKeysCallbacks, CallsEveryCallbackInOrderAndKeepsRegistrationsMadeDuringANotification)
{
    testtools::JournalCapture journal;
    ChangedKeysCallbacks callbacks;
    Calls calls;
    callbacks.add([&](std::uint32_t b, std::uint32_t c, std::vector<std::string> keys) {
        calls.push_back("first " + line(b, c, keys));
        // The size is 3 only during the first notification, as the empty callback is not counted.
        // Adding "late" makes it 4, so the second notification registers nothing more.
        if (callbacks.size() == 3)  // registers while the list is being walked
            callbacks.add([&](std::uint32_t, std::uint32_t, std::vector<std::string>) { calls.push_back("late"); });
    });
    // Sits between the two recording callbacks to show that an exception is logged and does not
    // keep the third from being called.
    callbacks.add([](std::uint32_t, std::uint32_t, std::vector<std::string>) { throw std::runtime_error("gone"); });
    callbacks.add({});  // ignored
    callbacks.add([&](std::uint32_t b, std::uint32_t c, std::vector<std::string> keys) {
        calls.push_back("third " + line(b, c, keys));
    });

    callbacks.notify(1, 1, {"ChargerState", "PilotState"});
    EXPECT_EQ(calls, (Calls{"first 1/1: ChargerState PilotState", "third 1/1: ChargerState PilotState"}));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Changed-keys callback of power board 1 failed: gone"));

    calls.clear();
    callbacks.notify(2, 1, {"AvailabilityState"});
    // "late" comes last and only now: a callback added during a notification is first called by
    // the next one.
    EXPECT_EQ(calls, (Calls{"first 2/1: AvailabilityState", "third 2/1: AvailabilityState", "late"}));
}

namespace {

class Events : public testing::Test {
protected:
    Events()
    {
        observers.registerEvseStateObserver(&observer);
        callbacks.add([this](std::uint32_t b, std::uint32_t c, std::vector<std::string> keys) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(line(b, c, keys));
        });
    }
    // Runs before the members are destroyed, so the callback leading into the observers is removed
    // while they still exist.
    ~Events() override { store->setEvseNotifyCallback({}); }

    testtools::JournalCapture journal;
    std::mutex mutex;  // guards reports
    Calls reports;
    // Declared before the Observable, which is given its address, and therefore destroyed after
    // it.
    tessardtest::RecordingObserver observer;
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    IssueList issues{3, store};
    Observable observers;
    ChangedKeysCallbacks callbacks;
    int chargerStateChanges = 0;
    BoardEvents events{3, store, issues, observers, callbacks, [this] { ++chargerStateChanges; }};
};

}  // namespace

TEST_F(Events, ChangedKeysUpdateFaultIssuesWakeTheChargerStateHookAndReachTheCallbacks)
{
    events.onChangedKeys({"FaultCode"});  // nothing in the store yet: logged, not thrown
    EXPECT_TRUE(issues.getIssues().empty());

    // 32 is 1 << 5, so only fault bit 5 is set and the single issue expected is PB05.
    store->updateEvseStatus(tessardtest::evseStatus({{"FC", "32"}}));
    events.onChangedKeys({"ChargerState", "FaultCode"});
    ASSERT_EQ(issues.getIssues().size(), 1u);
    EXPECT_EQ(issues.getIssues()[0].getId(), "PB05");
    EXPECT_EQ(chargerStateChanges, 1);

    events.onChangedKeys({"AvailabilityState", "AvailabilityChangeScheduled"});
    EXPECT_EQ(chargerStateChanges, 1);
    // The first report shows that the callbacks are told of FaultCode even when the store had no
    // status to read it from.
    EXPECT_EQ(reports, (Calls{"3/1: FaultCode", "3/1: ChargerState FaultCode",
                              "3/1: AvailabilityState AvailabilityChangeScheduled"}));
}

TEST_F(Events, ALinkChangeReachesTheObserversAfterTheEvseStatesReadBeforeIt)
{
    // An EVSE notification of the store that is slow to run.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    const auto notify = observers.getEvseNotifyCallback(nullptr);
    store->setEvseNotifyCallback([&, notify](const Kex::EvseStatusExtended& status) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return gateOpen; });
        notify(status);
    });
    // Returns although the gate is shut, since the notification waits on another thread; run on
    // this one, it would block before the gate could open.
    store->updateEvseStatus(tessardtest::evseStatus({{"ES", "2"}}));

    auto lost = std::async(std::launch::async,
                           [&] { events.onCommunicationStatusChanged(PowerBoardCommunicationStatus::Lost); });
    EXPECT_EQ(lost.wait_for(100ms), std::future_status::timeout);  // waits for the notification
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();
    // Ends the first loss report, rethrowing any exception from it, before the same state is
    // reported again.
    lost.get();
    events.onCommunicationStatusChanged(PowerBoardCommunicationStatus::Lost);  // no change: no notification
    ASSERT_TRUE(observers.waitUntilDelivered(5s));
    EXPECT_EQ(observer.calls(), (Calls{"state 2/1", "errors -", "warnings -", "link 0"}));
    ASSERT_EQ(issues.getIssues().size(), 1u);
    EXPECT_EQ(issues.getIssues()[0].getId(), "CB00");
}
