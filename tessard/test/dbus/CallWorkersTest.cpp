// The workers that run slow method calls off the main loop, without a bus.

#include "dbus/CallWorkers.hpp"

#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <syslog.h>

namespace {

using dbus::CallWorkers;

// A method reply on D-Bus is a tuple, so the value is wrapped; 7 prints as "(7,)".
Glib::VariantContainerBase number(std::int32_t n)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::int32_t>::create(n));
}

TEST(CallWorkers, KeepsTheFailureOfACall)
{
    // run needs neither a loop nor workers and hands the failure back as a value. A D-Bus error
    // keeps its code, other exceptions become FAILED, and the thrown int 7 carries no text, hence
    // the fixed one.
    const struct {
        const char* what;
        CallWorkers::Call call;
        Gio::DBus::Error::Code code;
        std::string text;
    } cases[] = {
        {"a D-Bus error", [] () -> Glib::VariantContainerBase { throw Gio::DBus::Error(Gio::DBus::Error::INVALID_ARGS, "bad"); },
         Gio::DBus::Error::INVALID_ARGS, "bad"},
        {"a std::exception", [] () -> Glib::VariantContainerBase { throw std::logic_error("refused"); },
         Gio::DBus::Error::FAILED, "refused"},
        {"anything else", [] () -> Glib::VariantContainerBase { throw 7; }, Gio::DBus::Error::FAILED, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = CallWorkers::run(c.call);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->code(), c.code);
        EXPECT_EQ(outcome.error->what(), c.text);
    }
    EXPECT_FALSE(CallWorkers::run([] { return number(1); }).error.has_value());
}

TEST(CallWorkers, AnswersOnTheLoopInTheOrderOfTheCalls)
{
    const auto loop = Glib::MainContext::create();
    CallWorkers workers(loop);
    std::vector<std::string> answers;  // the loop's thread only
    const auto loopThread = std::this_thread::get_id();
    for (std::int32_t n = 0; n < 20; ++n) {
        // n is captured by value because it may change before a worker runs the call. The list of
        // answers needs no lock: pumpUntil below drives the loop in this thread, so the callbacks
        // run here.
        workers.runInOrder([n] { return number(n); }, [&, loopThread](const CallWorkers::Outcome& outcome) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            answers.push_back(outcome.reply.print(false));
        });
    }
    ASSERT_TRUE(testtools::pumpUntil([&] { return answers.size() == 20; }, std::chrono::seconds(5), loop));
    for (std::size_t n = 0; n < answers.size(); ++n)
        EXPECT_EQ(answers[n], "(" + std::to_string(n) + ",)");
}

TEST(CallWorkers, StopDropsWaitingCallsAndWaitsForRunningOnes)
{
    testtools::JournalCapture journal;
    const auto loop = Glib::MainContext::create();
    CallWorkers workers(loop);
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    // Counted on worker threads and read here, hence atomic.
    std::atomic<int> started{0}, ran{0};
    const auto blocked = [&] {
        ++started;
        opened.wait();
        ++ran;
        return number(0);
    };
    workers.runInOrder(blocked, [](const CallWorkers::Outcome&) {});
    workers.runInOrder(blocked, [](const CallWorkers::Outcome&) {});  // waits behind the first
    workers.runAlone(blocked, [](const CallWorkers::Outcome&) {});
    // Two calls have to be held at the gate first, one in order and one alone; stop could
    // otherwise find a different number waiting than the 1 in the message.
    ASSERT_TRUE(testtools::pumpUntil([&] { return started == 2; }, std::chrono::seconds(5), loop));

    // The calls in the core go on once stop has dropped the waiting one.
    std::thread opener([&] {
        // Opening the gate needs its own thread because stop blocks this one until the running
        // calls return. Should the message not appear, the wait ends after 5 seconds and the gate
        // still opens, so stop can return.
        testtools::pumpUntil([&] { return journal.contains(LOG_INFO, "Dropping 1 queued D-Bus calls at shutdown"); },
                             std::chrono::seconds(5), Glib::MainContext::create());
        open.set_value();
    });
    workers.stop();
    opener.join();
    EXPECT_EQ(ran, 2);  // the queued one never ran
    // Calls handed in after stop are not run: started stays at 2 although both ways in are tried.
    workers.runInOrder(blocked, [](const CallWorkers::Outcome&) {});
    workers.runAlone(blocked, [](const CallWorkers::Outcome&) {});
    EXPECT_EQ(started, 2);
}

}  // namespace
