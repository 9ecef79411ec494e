// Child processes of tasks: the SIGCHLD handler only notes the event; the
// main loop reaps every ended child and marks its task.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "support/Capture.hpp"

namespace {

pid_t childThatExits()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    return pid;
}

// Waits until the child has ended without reaping it.
void waitEnded(pid_t pid)
{
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

void noteChildSignal(int signo)
{
    siginfo_t info{};
    info.si_signo = signo;
    sig_child_handler(SIGCHLD, &info, nullptr);
}

TEST(Process, ReapsTwoChildrenThatEndedTogetherAndMarksTheirTasks)
{
    vigildtest::TraceCapture quiet;
    task first{};
    first.name = "first";
    task second{};
    second.name = "second";
    const pid_t a = childThatExits();
    const pid_t b = childThatExits();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_EQ(process_add(a, &first), 0);
    ASSERT_EQ(process_add(b, &second), 0);
    EXPECT_EQ(first.pid, a);
    waitEnded(a);
    waitEnded(b);

    noteChildSignal(SIGUSR2);  // a false event is not noted
    EXPECT_EQ(process_reap(), 0);
    noteChildSignal(SIGCHLD);
    EXPECT_EQ(process_reap(), 2);
    EXPECT_EQ(first.pid, 0);
    EXPECT_EQ(second.pid, 0);
    EXPECT_TRUE(first.flags & TASK_REINIT);
    EXPECT_TRUE(second.flags & TASK_REINIT);
    EXPECT_EQ(process_remove(a), -1);
}

TEST(Process, IgnoresChildrenItDoesNotKnow)
{
    vigildtest::TraceCapture quiet;
    const pid_t stranger = childThatExits();
    ASSERT_GT(stranger, 0);
    waitEnded(stranger);
    noteChildSignal(SIGCHLD);
    EXPECT_EQ(process_reap(), 1);
    EXPECT_EQ(process_remove(stranger), -1);
}

}  // namespace
