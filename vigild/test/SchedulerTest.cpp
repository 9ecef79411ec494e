// The scheduler arithmetic (pure), one pass over a list of tasks (which
// tasks run, in which order the stages run, when each is due next), and the
// signal requests it handles between tasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TempDirectory.hpp"
#include "gdata.h"
#include "logfile.h"
#include "requests.h"
#include "scheduler.h"
#include "support/Capture.hpp"
#include "timer.h"

namespace {

// Built in UTC with timegm, so the expected multiples do not depend on the time zone of the
// machine.
time_t at(int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 12;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// A pass at wall-clock time `wall` (+ `wall_ns`) and monotonic time `mono_ns`.
pass_time passAt(time_t wall, long wall_ns, long long mono_ns)
{
    pass_time t{};
    t.wall.tv_sec = wall;
    t.wall.tv_nsec = wall_ns;
    // Splits the count into whole seconds and the rest: 1006300000000 becomes 1006 s and 300000000
    // ns.
    t.mono.tv_sec = static_cast<time_t>(mono_ns / 1000000000LL);
    t.mono.tv_nsec = static_cast<long>(mono_ns % 1000000000LL);
    return t;
}

// A pass on a clock that is never set: the monotonic clock 1000 s ahead of
// the wall clock's 12:00:00.
pass_time steady(time_t wall)
{
    // At 12:00:03 this gives 1003 s. Both clocks advance by the same amount between passes, so no
    // pass looks like a clock change.
    return passAt(wall, 0, (wall - at(12, 0, 0) + 1000) * 1000000000LL);
}

// The first expiry is a delay, the next run a point in time. Both lie strictly ahead: at 12:00:10
// an interval of 10 leads to 12:00:20, not to the present second. Interval 0 gives 0, which leaves
// a task due on every pass.
TEST(SchedulerArithmetic, AlignsTicksAndRunsOnMultiplesOfTheInterval)
{
    EXPECT_EQ(at(12, 0, 3) + timer_first_expiry(at(12, 0, 3), 10), at(12, 0, 10));
    EXPECT_EQ(at(12, 0, 10) + timer_first_expiry(at(12, 0, 10), 10), at(12, 0, 20));
    EXPECT_EQ(scheduler_next_run(10, at(12, 0, 3)), at(12, 0, 10));
    EXPECT_EQ(scheduler_next_run(60, at(12, 0, 10)), at(12, 1, 0));
    EXPECT_EQ(scheduler_next_run(60, at(12, 1, 0)), at(12, 2, 0));
    EXPECT_EQ(scheduler_next_run(3600, at(12, 0, 10)), at(13, 0, 0));
    EXPECT_EQ(scheduler_next_run(0, at(12, 0, 10)), 0);
}

// The stages are plain function pointers without a context argument, so they find the running
// fixture's list through this pointer. It is null outside a SchedulerPass test, and note() does
// not check it.
std::vector<std::string>* journal = nullptr;
// What activeStage returns: 0 holds the gated task back, 1 lets it run.
int allow = 0;

void note(task* t, const char* stage)
{
    journal->push_back(std::string(t->name) + ":" + stage);
}
int execStage(task* t) { note(t, "exec"); t->value = 1; t->flags |= TASK_VALUE_VALID; return 0; }
int analyzeStage(task* t) { note(t, "analyze"); return 0; }
int notifyStage(task* t) { note(t, "notify"); return 0; }
int logStage(task* t) { note(t, "log"); return 0; }
int activeStage(task* t) { note(t, "active"); return allow; }

// Four linked tasks cover the ways a pass can treat a task: an interval of 10 s, no interval, an
// active stage that decides, and not enabled. The stages write "name:stage" entries to runs, so a
// test compares both the choice of tasks and the order of their stages.
class SchedulerPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        journal = &runs;
        allow = 0;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            task& t = tasks[i];
            t.name = names[i];
            t.source = names[i];
            t.flags = TASK_ENABLED;
            t.exec = execStage;
            t.analyzer = analyzeStage;
            t.notifier = notifyStage;
            t.logger = logStage;
            t.interval = 10;
            // The links point into the vector, which therefore must not grow or be reordered after
            // SetUp.
            t.next = i + 1 < tasks.size() ? &tasks[i + 1] : nullptr;
        }
        tasks[1].interval = 0;
        tasks[2].flags |= TASK_HAS_ACTIVE;
        tasks[2].active = activeStage;
        tasks[3].flags &= ~TASK_ENABLED;
    }
    void TearDown() override { journal = nullptr; }

    // Only the journal is emptied; next_run, due_ns and the flags stay, so successive calls behave
    // like successive passes of one scheduler.
    std::vector<std::string> pass(const pass_time& now)
    {
        runs.clear();
        scheduler_pass(&tasks[0], &now);
        return runs;
    }
    std::vector<std::string> pass(time_t wall) { return pass(steady(wall)); }

    vigildtest::TraceCapture quiet;
    std::vector<std::string> runs;
    const char* names[4] = {"every10", "always", "gated", "disabled"};
    // Value-initialised, so next_run starts at 0 and each enabled task is due on the first pass.
    std::vector<task> tasks{4};
};

TEST_F(SchedulerPass, RunsTheStagesOfEveryDueTaskInListOrder)
{
    // Set for the first task only, yet the logger stage is expected for "always" too: the flag
    // does not decide whether that stage runs. The pass resets it to 0.
    tasks[0].do_log = 1;
    const std::vector<std::string> expected = {
        "every10:exec", "every10:analyze", "every10:notify", "every10:log",
        "always:exec",  "always:analyze",  "always:notify",  "always:log",
        "gated:active",
    };
    EXPECT_EQ(pass(at(12, 0, 3)), expected);
    EXPECT_EQ(tasks[0].next_run, at(12, 0, 10));
    EXPECT_EQ(tasks[0].do_log, 0);
    EXPECT_EQ(tasks[1].next_run, 0);
    EXPECT_EQ(tasks[2].next_run, 0);  // not let through: due again next pass
    EXPECT_EQ(tasks[3].next_run, 0);
}

TEST_F(SchedulerPass, RunsOnlyTasksThatAreDue)
{
    pass(at(12, 0, 3));
    const std::vector<std::string> second = {
        "always:exec", "always:analyze", "always:notify", "always:log", "gated:active",
    };
    // 12:00:05 lies before the 12:00:10 set by the first pass, so every10 rests. The gated task is
    // asked again because being held back left its next_run at 0.
    EXPECT_EQ(pass(at(12, 0, 5)), second);

    allow = 1;
    const auto third = pass(at(12, 0, 10));
    EXPECT_EQ(third.front(), "every10:exec");
    EXPECT_NE(std::find(third.begin(), third.end(), "gated:exec"), third.end());
    EXPECT_EQ(tasks[2].next_run, at(12, 0, 20));
    // With position 0, rfind matches only at the start of the entry, which makes this a prefix
    // test.
    for (const auto& run : third)
        EXPECT_EQ(run.rfind("disabled", 0), std::string::npos);
}

// The monotonic due_ns decides whether a task runs, and next_run only gives the matching
// wall-clock time. At 13:00:05 with just 1.3 s elapsed, the task therefore stays idle and keeps
// 12:00:10. Once it runs, next_run is aligned anew to the changed wall clock.
TEST_F(SchedulerPass, KeepsTheIntervalWhenTheWallClockIsSetBackOrForward)
{
    // First pass at 12:00:03.7 (monotonic 1000 s): the 10 s task is next
    // due at 12:00:10, 6.3 s later, monotonic 1006.3 s.
    const long long s = 1000000000LL;
    const struct {
        const char* name;
        time_t wall;
        long wall_ns;
        long long mono_ns;
        bool runs;
        time_t nextRun;  // after this pass
    } cases[] = {
        {"clock kept, just before the tick", at(12, 0, 9), 990000000, 1006 * s + 290000000, false, at(12, 0, 10)},
        {"clock kept, on the tick", at(12, 0, 10), 0, 1006 * s + 300000000, true, at(12, 0, 20)},
        {"set back an hour, on the tick", at(11, 0, 10), 0, 1006 * s + 300000000, true, at(11, 0, 20)},
        {"set back an hour, before the tick", at(11, 0, 5), 0, 1001 * s + 300000000, false, at(12, 0, 10)},
        {"set back a minute, ten seconds on", at(11, 59, 20), 0, 1016 * s + 300000000, true, at(11, 59, 30)},
        {"set forward an hour, before the tick", at(13, 0, 5), 0, 1001 * s + 300000000, false, at(12, 0, 10)},
        {"set forward an hour, on the tick", at(13, 0, 10), 0, 1006 * s + 300000000, true, at(13, 0, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts again at monotonic 1000 s. A due_ns left by the row before, such as
        // 1016.3 s, would keep the first pass from running the task.
        tasks[0].next_run = 0;
        tasks[0].due_ns = 0;
        pass(passAt(at(12, 0, 3), 700000000, 1000 * s));
        ASSERT_EQ(tasks[0].next_run, at(12, 0, 10));

        const auto ran = pass(passAt(c.wall, c.wall_ns, c.mono_ns));
        // The task without an interval runs in each pass, so a non-empty journal proves nothing;
        // every10 heads the list and must come first when it runs.
        EXPECT_EQ(!ran.empty() && ran.front() == "every10:exec", c.runs);
        EXPECT_EQ(tasks[0].next_run, c.nextRun);
        if (c.runs) {
            // Next due as far ahead as the wall clock's next multiple.
            const long long ahead = (c.nextRun - c.wall) * s - c.wall_ns;
            // On the tick at 12:00:10 the next multiple is 10 s ahead, so 1006.3 s becomes 1016.3
            // s.
            EXPECT_EQ(tasks[0].due_ns, c.mono_ns + ahead);
        }
    }
}

TEST_F(SchedulerPass, ClearsTheErrorAndTheValidBitBeforeEachRun)
{
    // With no exec stage nothing sets the error or the valid bit again, so what is left afterwards
    // is the scheduler's own clearing. The task is still given its next run.
    tasks[0].exec = nullptr;
    tasks[0].error = 5;
    tasks[0].flags |= TASK_VALUE_VALID;
    pass(at(12, 0, 3));
    EXPECT_EQ(tasks[0].error, 0);
    EXPECT_FALSE(tasks[0].flags & TASK_VALUE_VALID);
    EXPECT_EQ(tasks[0].next_run, at(12, 0, 10));
}

}  // namespace

// Signal requests: the handlers only note them, the scheduler acts between
// tasks.

namespace {

void install(int signo, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

int execRaisingSigterm(task* t)
{
    // The handler has run by the time raise returns. The value set below can reach the logfile
    // only if the handler does not end the process itself.
    std::raise(SIGTERM);
    t->value = 45;
    t->flags |= TASK_VALUE_VALID;
    return 0;
}

const char* secondRanMarker = nullptr;

int execMarking(task* t)
{
    // The pass runs in a child process whose memory the test cannot see, so a file serves as
    // evidence.
    std::ofstream(secondRanMarker) << "ran";
    t->flags |= TASK_VALUE_VALID;
    return 0;
}

TEST(SchedulerSignals, FinishesTheTaskInProgressThenCleansUpAndExitsWithOne)
{
    testtools::TempDirectory dir("vigild-exit");
    const std::string logfile = dir.path("logfile");
    const std::string marker = dir.path("second-ran");
    // The child reaches _Exit(0) only if the pass returns, which then fails the expected status of
    // 1. Its handler and logfile settings end with it and do not touch later tests.
    EXPECT_EXIT(
        {
            vigildtest::TraceCapture quiet;
            secondRanMarker = marker.c_str();
            gdata_set_logfile(logfile.c_str());
            logfile_reset();
            logfile_init();
            install(SIGTERM, sig_exit_handler);
            task first{};
            first.name = "first";
            first.ID = 20;
            first.flags = TASK_ENABLED;
            first.exec = execRaisingSigterm;
            first.do_logfile = 1;
            task second = first;
            second.name = "second";
            second.exec = execMarking;
            first.next = &second;
            pass_time now;
            scheduler_clock(&now);
            scheduler_pass(&first, &now);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(logfile);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto record = log.find("\tOK\tCB20\t0\t45\n");
    ASSERT_NE(record, std::string::npos) << log;
    // Searching from the record onwards also checks the order: the task's result is written before
    // the closing entry.
    EXPECT_NE(log.find("\tFINISHED\t", record), std::string::npos) << log;
    EXPECT_FALSE(dir.exists("second-ran"));
}

TEST(SchedulerSignals, MarksEveryTaskForReinitialisationOnSigusr1)
{
    vigildtest::TraceCapture quiet;
    // The task table is shared by the whole process, so marks from elsewhere are removed first,
    // and the counting loop below removes those made here.
    for (task* t = gdata_get_task_head(); t; t = t->next)
        t->flags &= ~TASK_REINIT;
    install(SIGUSR1, sig_reinit_handler);
    std::raise(SIGUSR1);
    // Back to the default before the checks, so the handler does not stay installed for later
    // tests.
    install(SIGUSR1, SIG_DFL);
    for (const task* t = gdata_get_task_head(); t; t = t->next)
        EXPECT_FALSE(t->flags & TASK_REINIT) << "marked in the handler already";
    scheduler_service_signals();
    int marked = 0;
    for (task* t = gdata_get_task_head(); t; t = t->next) {
        marked += (t->flags & TASK_REINIT) ? 1 : 0;
        t->flags &= ~TASK_REINIT;
    }
    // Compared with a fixed number, so adding a task to the table or removing one means changing
    // it here.
    EXPECT_EQ(marked, 23);
}

}  // namespace
