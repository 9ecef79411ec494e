// SIGINT and SIGTERM through GLib's unix signal source (every C++ daemon
// stops on them).

#include "framework/UnixSignals.hpp"

#include <MainLoopPump.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(UnixSignals, HandsSigtermAndSigintToTheMainLoopOneByOne)
{
    std::vector<int> received;
    framework::UnixSignals signals([&](int number) { received.push_back(number); });
    std::raise(SIGTERM);
    EXPECT_TRUE(testtools::pumpUntil([&] { return received.size() == 1; }));
    std::raise(SIGINT);
    EXPECT_TRUE(testtools::pumpUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

bool stopSignalsBlockedInThisThread()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

// A worker started after blockInThisThread() waits in read() with the stop
// signals blocked; the process-wide SIGTERM can then only land on the loop
// thread, which unblocked them, and reaches the handler there while the
// worker's read goes on undisturbed.
TEST(UnixSignals, BlockedStopSignalsSkipTheWorkersAndReachTheLoopThread)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    framework::UnixSignals::blockInThisThread();
    std::atomic<bool> workerBlocked{false};
    std::atomic<ssize_t> readResult{0};
    std::promise<void> reading;
    std::thread worker([&] {
        workerBlocked = stopSignalsBlockedInThisThread();
        reading.set_value();
        char byte = 0;
        readResult = ::read(pipeFds[0], &byte, 1);
    });
    reading.get_future().wait();
    std::atomic<int> received{0};
    std::atomic<bool> reached{false};
    {
        framework::UnixSignals signals([&](int number) { received = number; });
        std::thread loop([&] {
            framework::UnixSignals::unblockInThisThread();
            reached = testtools::pumpUntil([&] { return received != 0; });
        });
        ::kill(::getpid(), SIGTERM);
        loop.join();
    }
    EXPECT_TRUE(reached);
    EXPECT_EQ(received, SIGTERM);
    EXPECT_TRUE(workerBlocked);
    EXPECT_EQ(readResult, 0) << "the worker's read() was interrupted";
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    worker.join();
    EXPECT_EQ(readResult, 1);
    framework::UnixSignals::unblockInThisThread();
    EXPECT_FALSE(stopSignalsBlockedInThisThread());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
