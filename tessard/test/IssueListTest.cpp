/*
 * Checks how the issue list of one power board turns fault codes and link changes into raised and
 * cleared issues. The fixture gives the list a board number, a data store and a settable clock,
 * and its two callbacks flatten what they receive into reports. Taking the reports empties them,
 * so an expectation covers what happened since the last take. Faults reach the list either
 * directly as codes or through the store; on the second way the record has to be in the store
 * before the list is told of a change, because the list reads the codes from there.
 */
#include "tessard/src/issues/IssueList.hpp"

#include "tessard/src/datastore/DataStorageManager.hpp"

#include <JournalCapture.hpp>
#include <Records.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using Kovanta_ChargePlatform::PowerBoardError;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::Issue;
using PowerBoardManager::IssueList;

namespace {

constexpr auto lost = PowerBoardCommunicationStatus::Lost;
constexpr auto working = PowerBoardCommunicationStatus::Working;

// One call of an issue callback as the D-Bus side receives it.
struct Report {
    std::string kind;  // "raised" or "cleared"
    std::uint32_t board;
    std::uint32_t connector;
    // Time of the callback, not of the issues: a fault raised at 1000 and cleared at 1010 gives
    // timestamp 1010 with issueTimestamps {1000}.
    std::uint32_t timestamp;
    std::vector<std::string> ids;
    // Parallel to ids: entry i belongs to ids[i], and operator<< relies on both having the same
    // length.
    std::vector<std::uint32_t> issueTimestamps;

    // The order of the ids counts too, so an expected report also fixes the order in which the
    // list hands over its issues.
    bool operator==(const Report& o) const
    {
        return kind == o.kind && board == o.board && connector == o.connector && timestamp == o.timestamp &&
               ids == o.ids && issueTimestamps == o.issueTimestamps;
    }
};

std::ostream& operator<<(std::ostream& out, const Report& r)
{
    out << r.kind << " board " << r.board << " connector " << r.connector << " at " << r.timestamp << ":";
    for (std::size_t i = 0; i < r.ids.size(); ++i)
        out << " " << r.ids[i] << "@" << r.issueTimestamps[i];
    return out;
}

std::vector<PowerBoardError> faults(std::initializer_list<int> codes)
{
    std::vector<PowerBoardError> result;
    for (const int code : codes)
        result.push_back(PowerBoardError{code});
    return result;
}

// An EVSE status whose fault-code bits are `codes`.
Kex::EvseStatusExtended statusWithFaults(std::initializer_list<int> codes)
{
    // Code n sets bit n: {3, 7} gives 8 + 128 = 136, passed on as the text "136". Codes have to
    // stay below 64, the width of the shifted value; 104, used elsewhere, can only go through
    // faults().
    unsigned long long bits = 0;
    for (const int code : codes)
        bits |= 1ULL << code;
    return tessardtest::evseStatus({{"FC", std::to_string(bits)}});
}

class Issues : public testing::Test {
protected:
    Issues()
    {
        issues.setNewIssuesCallback(recorder("raised"));
        issues.setClearedIssuesCallback(recorder("cleared"));
    }

    IssueList::IssuesCallback recorder(const std::string& kind)
    {
        // kind is copied because the string made from "raised" or "cleared" is gone once the
        // constructor's call returns, while the callback lives on.
        return [this, kind](std::uint32_t board, std::uint32_t connector, std::uint32_t timestamp,
                            std::vector<Issue> list) {
            Report report{kind, board, connector, timestamp, {}, {}};
            for (const auto& issue : list) {
                report.ids.push_back(issue.getId());
                report.issueTimestamps.push_back(issue.getTimestamp());
            }
            // Callbacks arrive from two threads in the concurrency test; the report is built
            // first, so the lock covers just the append.
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(report);
        };
    }

    std::vector<Report> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }

    std::vector<std::string> activeIds()
    {
        std::vector<std::string> ids;
        for (const auto& issue : issues.getIssues())
            ids.push_back(issue.getId());
        return ids;
    }

    testtools::JournalCapture journal;
    std::atomic<std::uint32_t> clock{1000};
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    // Members are initialised in the order of declaration, so store and clock have to stay above
    // this one. The clock is read at the moment the list asks, which lets a test move time by
    // assigning to it.
    IssueList issues{7, store, [this] { return clock.load(); }};
    std::mutex mutex;
    std::vector<Report> reports;
};

}  // namespace

TEST_F(Issues, FaultCodesRaiseAndClearPbIssuesOnTheConnector)
{
    issues.updateFaultCodeIssues(faults({3, 7}));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"raised", 7, 1, 1000, {"PB03", "PB07"}, {1000, 1000}}}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "New Issues: 2"));

    clock = 1010;
    journal.clear();
    // 7 is in the old and in the new list, so it is neither raised again nor cleared and keeps its
    // time of 1000; only 3 has gone.
    issues.updateFaultCodeIssues(faults({7}));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"cleared", 7, 1, 1010, {"PB03"}, {1000}}}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Cleared Issues: 1"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "New Issues: 0"));
    ASSERT_EQ(issues.getIssues().size(), 1u);
    EXPECT_EQ(issues.getIssues()[0].toTuple(), std::make_tuple(1000u, Glib::ustring("PB07")));

    clock = 1020;
    // New issues are appended in the order given, not sorted: PB07 stays in front, then PB104 and
    // PB05. Numbers are padded to two digits, so 5 becomes PB05 and 104 stays as it is.
    issues.updateFaultCodeIssues(faults({104, 5, 7}));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"raised", 7, 1, 1020, {"PB104", "PB05"}, {1020, 1020}}}));
    EXPECT_EQ(activeIds(), (std::vector<std::string>{"PB07", "PB104", "PB05"}));
}

TEST_F(Issues, ClearedIssuesAreReportedBeforeNewOnesAndAnEmptyListClearsAllIncludingTheLinkIssue)
{
    issues.updateFaultCodeIssues(faults({1}));
    issues.onCommunicationStatusChanged(lost);
    takeReports();

    clock = 2000;
    // The whole list is compared with {2}, the link issue included. CB00 therefore goes out with
    // PB01 on connector 1, although it was raised on connector 0, and keeps its own time of 1000.
    issues.updateFaultCodeIssues(faults({2}));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"cleared", 7, 1, 2000, {"PB01", "CB00"}, {1000, 1000}},
                                                  {"raised", 7, 1, 2000, {"PB02"}, {2000}}}));
    issues.updateFaultCodeIssues({});
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"cleared", 7, 1, 2000, {"PB02"}, {2000}}}));
    EXPECT_TRUE(issues.getIssues().empty());
}

TEST_F(Issues, ALostLinkRaisesCb00OnceOnTheBoardAndAWorkingLinkClearsIt)
{
    EXPECT_FALSE(issues.onCommunicationStatusChanged(working));  // initial state: nothing
    EXPECT_TRUE(issues.onCommunicationStatusChanged(lost));
    // The return value tells whether the status changed; a repeated loss is none and adds no
    // second CB00.
    EXPECT_FALSE(issues.onCommunicationStatusChanged(lost));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"raised", 7, 0, 1000, {"CB00"}, {1000}}}));
    EXPECT_EQ(activeIds(), (std::vector<std::string>{"CB00"}));

    clock = 1500;
    EXPECT_TRUE(issues.onCommunicationStatusChanged(working));
    // Reported with the time of clearing.
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"cleared", 7, 0, 1500, {"CB00"}, {1500}}}));
    EXPECT_TRUE(issues.getIssues().empty());
}

TEST_F(Issues, AWorkingLinkWhileCb00IsNotActiveReportsNothingButIsAChange)
{
    issues.onCommunicationStatusChanged(lost);
    issues.updateFaultCodeIssues({});  // clears CB00 too
    takeReports();
    // The result follows the status, not the list: lost to working is a change even with no CB00
    // left to clear.
    EXPECT_TRUE(issues.onCommunicationStatusChanged(working));
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(Issues, FaultsPresentAtStartAreRaisedWhenTheLinkIsFirstReportedWorking)
{
    // The store reports no keys for its first record, so "FaultCode" never comes.
    store->updateEvseStatus(statusWithFaults({3}));
    // False, as working is no change from the initial state, yet this first report still matches
    // the list with the store and finds fault 3.
    EXPECT_FALSE(issues.onCommunicationStatusChanged(working));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"raised", 7, 1, 1000, {"PB03"}, {1000}}}));

    // Matched once; later reports of a working link change nothing.
    store->updateEvseStatus(statusWithFaults({}));
    issues.onCommunicationStatusChanged(working);
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(Issues, FaultIssuesAreReconciledWithTheFirstRecordAfterTheLinkReturns)
{
    store->updateEvseStatus(statusWithFaults({}));
    issues.onCommunicationStatusChanged(working);
    store->updateEvseStatus(statusWithFaults({3, 7}));
    // This record is not the store's first, so the change is announced here as the store's key
    // would do it, and the list fetches the codes 3 and 7 itself.
    issues.onFaultCodesChanged();
    EXPECT_EQ(activeIds(), (std::vector<std::string>{"PB03", "PB07"}));

    // The board set-up: report the loss, then empty the store.
    clock = 1100;
    issues.onCommunicationStatusChanged(lost);
    store->clear();
    // While the store is empty nothing can be matched.
    issues.onFaultCodesChanged();
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Fault issues of power board 7 not updated: Invalid data"));
    takeReports();

    // Fault 3 went away during the outage; the first record reports no keys.
    clock = 1200;
    store->updateEvseStatus(statusWithFaults({7, 9}));
    // Nothing announces the fault codes here, so the returning link has to trigger the match. CB00
    // is cleared first, on connector 0; then {3, 7} against {7, 9} clears 3, raises 9 and leaves 7
    // alone.
    EXPECT_TRUE(issues.onCommunicationStatusChanged(working));
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"cleared", 7, 0, 1200, {"CB00"}, {1200}},
                                                  {"cleared", 7, 1, 1200, {"PB03"}, {1000}},
                                                  {"raised", 7, 1, 1200, {"PB09"}, {1200}}}));
    EXPECT_EQ(activeIds(), (std::vector<std::string>{"PB07", "PB09"}));
}

TEST_F(Issues, AReplacedCallbackIsNoLongerCalledAndAnUnsetOneIsSkipped)
{
    std::vector<std::string> second;
    issues.setNewIssuesCallback([&](std::uint32_t, std::uint32_t, std::uint32_t, std::vector<Issue> list) {
        for (const auto& issue : list)
            second.push_back(issue.getId());
    });
    // Calling an empty std::function throws, so the list has to test for one before the call.
    issues.setClearedIssuesCallback({});
    issues.updateFaultCodeIssues(faults({4}));
    issues.updateFaultCodeIssues({});
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(second, (std::vector<std::string>{"PB04"}));
    EXPECT_TRUE(issues.getIssues().empty());  // the list changes all the same
}

TEST_F(Issues, ACallbackMayReadTheListAndReplaceItself)
{
    std::vector<std::size_t> seen;
    // The callback calls back into the list. It would block if the list held a plain mutex during
    // the call, and since it replaces itself, the list must not depend on the stored function
    // while it runs.
    issues.setNewIssuesCallback([&](std::uint32_t, std::uint32_t, std::uint32_t, std::vector<Issue>) {
        seen.push_back(issues.getIssues().size());
        issues.setNewIssuesCallback({});
    });
    issues.updateFaultCodeIssues(faults({4, 5}));
    issues.updateFaultCodeIssues(faults({4, 5, 6}));
    // Both new issues were already in the list when the callback ran, hence 2; PB06 from the
    // second update reaches no callback.
    EXPECT_EQ(seen, (std::vector<std::size_t>{2}));
}

TEST_F(Issues, ConcurrentChangesAndReadsKeepTheListConsistent)
{
    // The command worker, the set-up thread and the D-Bus thread at once;
    // the sanitizers watch for races.
    std::atomic<bool> done{false};
    // PB01 comes and goes while PB02 stays. These updates also clear CB00, so both writers work on
    // the same entry.
    std::thread faultsThread([&] {
        for (int i = 0; i < 300; ++i)
            issues.updateFaultCodeIssues(i % 2 ? faults({1, 2}) : faults({2}));
    });
    std::thread linkThread([&] {
        for (int i = 0; i < 300; ++i)
            issues.onCommunicationStatusChanged(i % 2 ? working : lost);
    });
    std::thread reader([&] {
        while (!done)
            for (const auto& issue : issues.getIssues())
                EXPECT_FALSE(issue.getId().empty());
    });
    // The writers are joined before done is set, so the reader keeps reading for as long as the
    // list changes.
    faultsThread.join();
    linkThread.join();
    done = true;
    reader.join();

    // Replaying the reports from empty gives the final list.
    std::vector<std::string> replayed;
    // This holds only if reports arrive in the order in which the list changed: a clearing ahead
    // of its raising would have no entry to remove, and the final comparison is by order as well.
    for (const auto& report : takeReports())
        for (const auto& id : report.ids) {
            if (report.kind == "raised")
                replayed.push_back(id);
            else
                replayed.erase(std::find(replayed.begin(), replayed.end(), id));
        }
    EXPECT_EQ(replayed, activeIds());
}
