// The issue table behind the notifier: raising and clearing per task, one
// identifier shared by several tasks, the changes of a pass and the
// availability flags.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "dbus-srv.h"
#include "notifier.h"
#include "support/Capture.hpp"

namespace {

class IssueTableTest : public ::testing::Test {
protected:
    void SetUp() override { d_bus_srv_issue_reset(); }
    void TearDown() override { d_bus_srv_issue_reset(); }

    static std::vector<std::string> active()
    {
        issue_entry entries[ISSUE_TABLE_SIZE];
        const int n = d_bus_srv_issue_listing(entries, ISSUE_TABLE_SIZE);
        std::vector<std::string> issues;
        for (int i = 0; i < n; ++i)
            issues.emplace_back(entries[i].issue);
        return issues;
    }

    struct Changes {
        std::vector<std::string> raised;
        std::vector<std::string> cleared;
    };
    // What a pass signals: the changes since the last pass.
    static Changes changes(int (*collect)(issue_changes*) = d_bus_srv_collect_changes)
    {
        issue_changes c{};
        collect(&c);
        return {{c.raised, c.raised + c.raised_count}, {c.cleared, c.cleared + c.cleared_count}};
    }

    // A state change as the analyser leaves it for the notifier.
    static void change(task& t, int state)
    {
        t.do_notify = (t.state == 0) != (state == 0) ? 1 : 0;
        t.state = static_cast<int8_t>(state);
        notifier(&t);
        EXPECT_EQ(t.do_notify, 0);
    }

    vigildtest::TraceCapture quiet;
};

TEST_F(IssueTableTest, RaisesOnceOnLeavingOkAndClearsOnceOnReturning)
{
    task temperature{};
    temperature.name = "temperature";
    temperature.ID = 20;
    temperature.notifier = common_notifier;

    change(temperature, 1);
    EXPECT_EQ(active(), std::vector<std::string>{"CB20"});
    EXPECT_EQ(changes().raised, std::vector<std::string>{"CB20"});
    change(temperature, 2);
    EXPECT_EQ(active(), std::vector<std::string>{"CB20"});
    change(temperature, 0);
    EXPECT_TRUE(active().empty());
    const Changes c = changes();
    EXPECT_TRUE(c.raised.empty());
    EXPECT_EQ(c.cleared, std::vector<std::string>{"CB20"});
}

TEST_F(IssueTableTest, ListsASharedIdentifierOnceUntilTheLastTaskClears)
{
    d_bus_srv_issue_update(22, -1);
    d_bus_srv_issue_update(22, -2);
    d_bus_srv_issue_update(7, 1);
    EXPECT_EQ(active(), (std::vector<std::string>{"CB07", "CB22"}));
    EXPECT_EQ(changes().raised, (std::vector<std::string>{"CB07", "CB22"}));

    issue_entry first[ISSUE_TABLE_SIZE];
    d_bus_srv_issue_listing(first, ISSUE_TABLE_SIZE);
    d_bus_srv_issue_update(22, 1);  // a further raise of an active issue
    issue_entry again[ISSUE_TABLE_SIZE];
    d_bus_srv_issue_listing(again, ISSUE_TABLE_SIZE);
    EXPECT_EQ(again[1].time, first[1].time);

    d_bus_srv_issue_update(22, 0);
    d_bus_srv_issue_update(22, 0);
    EXPECT_EQ(active(), (std::vector<std::string>{"CB07", "CB22"}));
    d_bus_srv_issue_update(22, 0);
    EXPECT_EQ(active(), std::vector<std::string>{"CB07"});
    EXPECT_EQ(changes().cleared, std::vector<std::string>{"CB22"});
    d_bus_srv_issue_update(22, 0);  // nothing left to clear
    EXPECT_EQ(active(), std::vector<std::string>{"CB07"});
}

TEST_F(IssueTableTest, ReportsNoChangeBeforeAnythingWasRaised)
{
    const time_t now = time(nullptr);
    d_bus_srv_issue_update(20, 1);
    d_bus_srv_issue_init(now);
    const Changes c = changes();
    EXPECT_TRUE(c.raised.empty());
    EXPECT_TRUE(c.cleared.empty());
}

TEST_F(IssueTableTest, ReportsEachChangeToOnePassWhateverTheClockDoes)
{
    // Passes: what each one signals, in order. A change is signalled by the
    // next pass only, also when the wall clock was set back in between (a
    // pass then starts before the changes' time stamps).
    d_bus_srv_issue_update(20, 1);
    d_bus_srv_issue_update(7, 1);
    EXPECT_EQ(changes().raised, (std::vector<std::string>{"CB07", "CB20"}));
    const Changes none = changes();
    EXPECT_TRUE(none.raised.empty());
    EXPECT_TRUE(none.cleared.empty());

    // Raised and cleared within one pass: cleared; raised again: raised.
    d_bus_srv_issue_update(21, 1);
    d_bus_srv_issue_update(21, 0);
    d_bus_srv_issue_update(7, 0);
    d_bus_srv_issue_update(7, 1);
    const Changes both = changes();
    EXPECT_EQ(both.raised, std::vector<std::string>{"CB07"});
    EXPECT_EQ(both.cleared, std::vector<std::string>{"CB21"});
}

TEST_F(IssueTableTest, AnnouncesEveryActiveIssueAndTheClearedOnesNotYetSignalled)
{
    d_bus_srv_issue_update(20, 1);
    d_bus_srv_issue_update(5, 1);
    d_bus_srv_issue_update(22, 1);
    changes();  // signalled by a pass
    d_bus_srv_issue_update(5, 0);
    d_bus_srv_issue_update(31, 1);
    const Changes announced = changes(d_bus_srv_collect_announcement);
    EXPECT_EQ(announced.raised, (std::vector<std::string>{"CB20", "CB22", "CB31"}));
    EXPECT_EQ(announced.cleared, std::vector<std::string>{"CB05"});
    EXPECT_TRUE(changes().raised.empty()) << "announced: not signalled again";
    EXPECT_TRUE(changes().cleared.empty());
}

TEST_F(IssueTableTest, KnowsTheUnnumberedIssueAndIgnoresUnknownIds)
{
    d_bus_srv_issue_update(99, 2);
    d_bus_srv_issue_update(33, 2);
    d_bus_srv_issue_update(-1, 2);
    d_bus_srv_issue_update(134, 2);  // home slot 29, but not in the table
    EXPECT_EQ(active(), std::vector<std::string>{"CBnn"});
}

TEST_F(IssueTableTest, HoldsTheAvailabilityFlags)
{
    EXPECT_EQ(d_bus_srv_ID_is_enabled(11), 1);
    EXPECT_EQ(d_bus_srv_ID_set_enabled(11, 0), 0);
    EXPECT_EQ(d_bus_srv_ID_is_enabled(11), 0);
    EXPECT_EQ(d_bus_srv_ID_set_enabled(11, 2), 0);
    EXPECT_EQ(d_bus_srv_ID_is_enabled(11), 0);
    EXPECT_EQ(d_bus_srv_ID_set_enabled(11, 1), 0);
    EXPECT_EQ(d_bus_srv_ID_is_enabled(11), 1);
    EXPECT_EQ(d_bus_srv_ID_set_enabled(40, 1), -1);
    EXPECT_EQ(d_bus_srv_ID_is_enabled(40), -1);
    EXPECT_EQ(d_bus_srv_ID_is_enabled(99), 1);
}

}  // namespace
