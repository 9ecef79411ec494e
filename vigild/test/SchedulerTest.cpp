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
#include "scheduler.h"
#include "support/Capture.hpp"
#include "timer.h"
#include "vigild.h"

namespace {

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

std::vector<std::string>* journal = nullptr;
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
            t.next = i + 1 < tasks.size() ? &tasks[i + 1] : nullptr;
        }
        tasks[1].interval = 0;
        tasks[2].flags |= TASK_HAS_ACTIVE;
        tasks[2].active = activeStage;
        tasks[3].flags &= ~TASK_ENABLED;
    }
    void TearDown() override { journal = nullptr; }

    std::vector<std::string> pass(time_t now)
    {
        runs.clear();
        scheduler_pass(&tasks[0], now);
        return runs;
    }

    vigildtest::TraceCapture quiet;
    std::vector<std::string> runs;
    const char* names[4] = {"every10", "always", "gated", "disabled"};
    std::vector<task> tasks{4};
};

TEST_F(SchedulerPass, RunsTheStagesOfEveryDueTaskInListOrder)
{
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
    EXPECT_EQ(pass(at(12, 0, 5)), second);

    allow = 1;
    const auto third = pass(at(12, 0, 10));
    EXPECT_EQ(third.front(), "every10:exec");
    EXPECT_NE(std::find(third.begin(), third.end(), "gated:exec"), third.end());
    EXPECT_EQ(tasks[2].next_run, at(12, 0, 20));
    for (const auto& run : third)
        EXPECT_EQ(run.rfind("disabled", 0), std::string::npos);
}

TEST_F(SchedulerPass, ClearsTheErrorAndTheValidBitBeforeEachRun)
{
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
    std::raise(SIGTERM);
    t->value = 45;
    t->flags |= TASK_VALUE_VALID;
    return 0;
}

const char* secondRanMarker = nullptr;

int execMarking(task* t)
{
    std::ofstream(secondRanMarker) << "ran";
    t->flags |= TASK_VALUE_VALID;
    return 0;
}

TEST(SchedulerSignals, FinishesTheTaskInProgressThenCleansUpAndExitsWithOne)
{
    testtools::TempDirectory dir("vigild-exit");
    const std::string logfile = dir.path("logfile");
    const std::string marker = dir.path("second-ran");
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
            scheduler_pass(&first, time(nullptr));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(logfile);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto record = log.find("\tOK\tCB20\t0\t45\n");
    ASSERT_NE(record, std::string::npos) << log;
    EXPECT_NE(log.find("\tFINISHED\t", record), std::string::npos) << log;
    EXPECT_FALSE(dir.exists("second-ran"));
}

TEST(SchedulerSignals, MarksEveryTaskForReinitialisationOnSigusr1)
{
    vigildtest::TraceCapture quiet;
    for (task* t = gdata_get_task_head(); t; t = t->next)
        t->flags &= ~TASK_REINIT;
    install(SIGUSR1, sig_reinit_handler);
    std::raise(SIGUSR1);
    install(SIGUSR1, SIG_DFL);
    for (const task* t = gdata_get_task_head(); t; t = t->next)
        EXPECT_FALSE(t->flags & TASK_REINIT) << "marked in the handler already";
    scheduler_service_signals();
    int marked = 0;
    for (task* t = gdata_get_task_head(); t; t = t->next) {
        marked += (t->flags & TASK_REINIT) ? 1 : 0;
        t->flags &= ~TASK_REINIT;
    }
    EXPECT_EQ(marked, 23);
}

}  // namespace
