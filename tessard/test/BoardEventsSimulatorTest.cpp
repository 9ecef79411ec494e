// The PowerBoard's event handlers wired as the PowerBoard wires them, on the
// real command handler against the power-board simulator. The board set-up
// is played by the test: read the board and report the link as working, or
// report the loss and empty the store.

#include "tessard/src/communication/KexCommunicationHandler.hpp"
#include "tessard/src/issues/ErrorParser.hpp"
#include "tessard/src/issues/IssueList.hpp"
#include "tessard/src/observers/BoardEvents.hpp"
#include "tessard/src/observers/ChangedKeysCallbacks.hpp"
#include "tessard/src/observers/Observable.hpp"

#include "RecordingObserver.hpp"

#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using PowerBoardManager::BoardEvents;
using PowerBoardManager::ChangedKeysCallbacks;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::ErrorParser;
using PowerBoardManager::Issue;
using PowerBoardManager::IssueList;
using PowerBoardManager::KexCommunicationHandler;
using PowerBoardManager::Observable;
using Calls = std::vector<std::string>;

namespace {

// What the D-Bus side's changed-keys and issue callbacks received.
struct Received {
    std::mutex mutex;  // guards the lists
    std::vector<std::string> keyReports;  // "<board>/<connector>: key key ..."
    std::vector<std::string> issueReports;  // "raised <board>/<connector>: id id ..."

    void add(std::vector<std::string>& list, std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(line));
    }
    std::vector<std::string> take(std::vector<std::string>& list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(list, {});
    }
};

std::string join(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += " " + word;
    return text;
}

class BoardEventsOnSimulator : public testing::Test {
protected:
    BoardEventsOnSimulator()
    {
        kexsim::SimulatorOptions options;
        options.initialState.systemType = "HM";
        simulator = std::make_unique<kexsim::PowerBoardSimulator>(options);
        handler = std::make_unique<KexCommunicationHandler>(store, simulator->devicePath(),
                                                            CommunicationConfig{5, 1500, 5, 0});
        warnings.write("listOfWarnings.conf", "<HM><warnings><w>7</w></warnings></HM>");

        store->setChangedKeysCallback([this](std::vector<std::string> keys) { events.onChangedKeys(std::move(keys)); });
        callbacks.add([this](std::uint32_t board, std::uint32_t connector, std::vector<std::string> keys) {
            received.add(received.keyReports, std::to_string(board) + "/" + std::to_string(connector) + ":" + join(keys));
        });
        issues.setNewIssuesCallback(issueRecorder("raised"));
        issues.setClearedIssuesCallback(issueRecorder("cleared"));
        observers.registerEvseStateObserver(&observer);
    }

    IssueList::IssuesCallback issueRecorder(const std::string& kind)
    {
        return [this, kind](std::uint32_t board, std::uint32_t connector, std::uint32_t, std::vector<Issue> list) {
            std::vector<std::string> ids;
            for (const auto& issue : list)
                ids.push_back(issue.getId());
            received.add(received.issueReports,
                         kind + " " + std::to_string(board) + "/" + std::to_string(connector) + ":" + join(ids));
        };
    }

    // A successful set-up run: read the board, then report the link working.
    void connect()
    {
        handler->triggerUpdateConfigStatus();
        handler->triggerUpdateVersionInfo();
        pollEvseStatus();
        events.onCommunicationStatusChanged(PowerBoardCommunicationStatus::Working);
    }

    // One poll of the EVSE status stream, letting its notification run.
    void pollEvseStatus()
    {
        handler->triggerUpdateEvseStatus();
        ASSERT_TRUE(store->waitForEvseNotifications(5s));
    }

    void setFaultBits(std::uint64_t bits)
    {
        simulator->modify([bits](kexsim::BoardState& s) { s.faultCodes = bits; });
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory warnings;
    Received received;                        // outlives everything that reports to it
    tessardtest::RecordingObserver observer;  // outlives the Observable
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator;  // outlives the handler
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::unique_ptr<KexCommunicationHandler> handler;
    IssueList issues{1, store};
    Observable observers;
    ChangedKeysCallbacks callbacks;
    std::atomic<int> chargerStateChanges{0};
    BoardEvents events{1, store, issues, observers, callbacks, [this] { ++chargerStateChanges; }};

    void TearDown() override
    {
        // The store may outlive the handlers it reports to.
        store->setChangedKeysCallback({});
        store->setEvseNotifyCallback({});
    }
};

}  // namespace

TEST_F(BoardEventsOnSimulator, BoardChangesReachTheCallbacksIssuesAndObserversInOrder)
{
    connect();
    store->setEvseNotifyCallback(observers.getEvseNotifyCallback(
        std::make_shared<ErrorParser>(store->getEvseSystemType(), warnings.path())));
    EXPECT_TRUE(received.take(received.issueReports).empty());

    simulator->modify([](kexsim::BoardState& s) { s.chargerState = 2; });
    pollEvseStatus();
    EXPECT_EQ(received.take(received.keyReports), (Calls{"1/1: ChargerState"}));
    EXPECT_EQ(chargerStateChanges, 1);

    setFaultBits(1u << 3 | 1u << 7);
    pollEvseStatus();
    EXPECT_EQ(received.take(received.keyReports), (Calls{"1/1: FaultCode"}));
    EXPECT_EQ(received.take(received.issueReports), (Calls{"raised 1/1: PB03 PB07"}));

    setFaultBits(0);
    pollEvseStatus();
    EXPECT_EQ(received.take(received.issueReports), (Calls{"cleared 1/1: PB03 PB07"}));

    // Fault 3 again; then the board falls silent and the set-up reports the
    // loss and empties the store.
    setFaultBits(1u << 3);
    pollEvseStatus();
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    EXPECT_ANY_THROW(handler->triggerUpdateEvseStatus());
    events.onCommunicationStatusChanged(PowerBoardCommunicationStatus::Lost);
    store->clear();
    events.onCommunicationStatusChanged(PowerBoardCommunicationStatus::Lost);  // the next failed attempt
    EXPECT_EQ(received.take(received.issueReports), (Calls{"raised 1/1: PB03", "raised 1/0: CB00"}));

    // The fault went away during the outage. The first records after the
    // store was emptied report no keys; the working link clears both issues.
    setFaultBits(0);
    simulator->clearFaults();
    received.take(received.keyReports);
    connect();
    EXPECT_TRUE(received.take(received.keyReports).empty());
    EXPECT_EQ(received.take(received.issueReports), (Calls{"cleared 1/0: CB00", "cleared 1/1: PB03"}));
    EXPECT_TRUE(issues.getIssues().empty());

    ASSERT_TRUE(observers.waitUntilDelivered(5s));
    EXPECT_EQ(observer.calls(), (Calls{"state 2/0", "errors -", "warnings -",   // charger state
                                       "state 2/0", "errors 3", "warnings 7",   // faults 3 and 7
                                       "state 2/0", "errors -", "warnings -",   // cleared
                                       "state 2/0", "errors 3", "warnings -",   // fault 3
                                       "link 0",                                // silent board
                                       "state 2/0", "errors -", "warnings -",   // read again
                                       "link 1"}));
}
