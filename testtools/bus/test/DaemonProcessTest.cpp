/*
 * Runs programs, and once a function on a thread, under DaemonProcess and checks them from start()
 * to stop(). Each test creates its PrivateBus before the daemon, which is given that bus, and asks
 * the bus who owns the name, so that the daemon object's own word is not the only evidence.
 * holder() supplies the options for the helper program NAME_HOLDER, and processGone() checks with
 * the kernel that a pid has really gone.
 */
#include "DaemonProcess.hpp"
#include "FakeService.hpp"
#include "PrivateBus.hpp"
#include "Eventually.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <glibmm/main.h>
#include <gtest/gtest.h>

using testtools::DaemonOptions;
using testtools::DaemonProcess;
using testtools::PrivateBus;

namespace {

using namespace std::chrono_literals;

const std::string name = "com.kovanta.Test.Daemon";

// The status travels as text because it is a program argument: holder("3") gives a program for
// which stop() returns 3.
DaemonOptions holder(const std::string& status)
{
    DaemonOptions options;
    options.busName = name;
    options.argv = {NAME_HOLDER, name, status};
    return options;
}

bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing and only checks the pid. ESRCH is required because EPERM would
    // mean that the process exists. A child that ended but was not waited for still counts as
    // existing, so true also shows that it was reaped.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(DaemonProcess, StartsAProgramWaitsForItsNameAndStopsItWithItsExitStatus)
{
    PrivateBus bus;
    DaemonProcess daemon(bus, holder("3"));
    daemon.start();
    // Checked without a wait: start() must not return before the name has an owner.
    EXPECT_TRUE(bus.nameOwner(name).has_value());
    EXPECT_TRUE(daemon.call("/", "org.freedesktop.DBus.Peer", "Ping").ok);
    // The line comes through a pipe and may arrive after the name.
    EXPECT_TRUE(testtools::eventually([&] { return daemon.countInOutput("holding " + name) > 0; }))
        << daemon.output();
    // The wait above ends at the first such line; the exact count rules out a second one.
    EXPECT_EQ(daemon.countInOutput("holding " + name), 1u) << daemon.output();
    // A mark leaves out what was written before it.
    const std::size_t mark = daemon.outputMark();
    EXPECT_EQ(daemon.countInOutput("holding " + name, mark), 0u) << daemon.output();
    EXPECT_EQ(daemon.stop(), 3);
    EXPECT_TRUE(bus.waitForNoOwner(name));
    EXPECT_FALSE(daemon.running());
    // The output stays readable after the stop, and the mark taken before it still points to the
    // same place.
    EXPECT_EQ(daemon.countInOutput("ending", mark), 1u) << daemon.output();
    EXPECT_EQ(daemon.countInOutput("holding " + name), 1u) << daemon.output();
}

// A restart under running peers: the unit stopped (the daemon's own
// status) or the process killed (137, the name freed by the bus).
TEST(DaemonProcess, StartsAgainAfterItWasStoppedOrKilled)
{
    const struct {
        DaemonProcess::Ending how;
        testtools::ExitStatus status;
    } cases[] = {{DaemonProcess::Ending::Terminated, 0}, {DaemonProcess::Ending::Killed, 128 + SIGKILL}};
    PrivateBus bus;
    for (const auto& ending : cases) {
        SCOPED_TRACE(ending.status);
        DaemonProcess daemon(bus, holder("0"));
        daemon.start();
        // Kept now, because after the second start process() describes the new program.
        const pid_t first = daemon.process().pid();
        EXPECT_EQ(daemon.end(ending.how), ending.status);
        EXPECT_TRUE(processGone(first));
        EXPECT_TRUE(bus.waitForNoOwner(name));
        daemon.start();
        EXPECT_NE(daemon.process().pid(), first);
        EXPECT_TRUE(bus.nameOwner(name).has_value());
        EXPECT_EQ(daemon.stop(), 0);
    }
}

TEST(DaemonProcess, AsksTheReadyConditionOnlyOnceTheNameHasAnOwner)
{
    PrivateBus bus;
    DaemonOptions options = holder("0");
    int asked = 0;
    bool askedWithoutOwner = false;
    options.ready = [&](const DaemonProcess&) {
        // Once set, the flag stays set, so a single question without an owner fails the test even
        // if later ones find one.
        askedWithoutOwner = askedWithoutOwner || !bus.nameOwner(name);
        return ++asked == 3;
    };
    DaemonProcess daemon(bus, options);
    daemon.start();
    // The condition answers false, false, true. Exactly 3 shows that start() asks again after a
    // false and stops asking after the first true.
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(askedWithoutOwner);
}

// A daemon that does not get ready is stopped, and the failure says why and
// what it wrote (the time-out cases may end it before it has written).
TEST(DaemonProcess, ThrowsWithTheOutputAndStopsTheProgramWhenItDoesNotGetReady)
{
    // The time-out with the build's margin, which the wait gave it.
    const std::string notReady =
        "was not ready within " + std::to_string(testtools::scaled(300ms).count()) + " ms";
    // An empty `printed` is found in every message, so the time-out rows demand no particular
    // output.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool readyEver;
        std::string message;
        std::string printed;
    } cases[] = {
        {"ends first", {"sh", "-c", "echo broken; exit 4"}, true, "ended with status 4 before it was ready", "broken"},
        {"never takes the name", {"sh", "-c", "exec sleep 60"}, true, notReady, ""},
        {"never ready", {NAME_HOLDER, name, "0"}, false, notReady, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBus bus;
        DaemonOptions options;
        options.busName = name;
        options.argv = c.argv;
        options.startTimeout = 300ms;
        // The other rows set no condition: there the ending or the missing name alone must make
        // start() fail.
        if (!c.readyEver)
            options.ready = [](const DaemonProcess&) { return false; };
        DaemonProcess daemon(bus, options);
        try {
            daemon.start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(name + " " + c.message), std::string::npos) << message;
            // The message must end with the complete output: its last output().size() characters
            // are compared, which for an empty output is an empty tail.
            EXPECT_EQ(message.substr(message.size() - daemon.output().size()), daemon.output()) << message;
            EXPECT_NE(message.find(c.printed), std::string::npos) << message;
        }
        EXPECT_FALSE(daemon.running());
    }
}

TEST(DaemonProcess, KillsAProgramThatStillRunsWhenDestroyed)
{
    PrivateBus bus;
    pid_t pid = 0;
    {
        DaemonProcess daemon(bus, holder("0"));
        daemon.start();
        pid = daemon.process().pid();
    }
    // No wait here: the destructor must have killed and reaped the program by the time it returns.
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(bus.waitForNoOwner(name));
}

// A daemon's main loop in the test process, as a test that looks into the
// daemon's objects runs it.
TEST(DaemonProcess, RunsALoopOnAThreadOfItsOwnAndQuitsItWithItsStatus)
{
    PrivateBus bus;
    auto context = Glib::MainContext::create();
    auto loop = Glib::MainLoop::create(context);
    std::atomic<int> quits{0};
    DaemonOptions options;
    options.busName = name;
    // The service lives inside the function, so it is destroyed, and its name freed, when the loop
    // has quit and the function returns. The 5 is what stop() hands back.
    options.run = [&] {
        testtools::FakeService service(bus.address(), name);
        service.ownName();
        loop->run();
        return 5;
    };
    options.quit = [&] {
        ++quits;
        loop->quit();
    };
    DaemonProcess daemon(bus, options);
    daemon.start();
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(daemon.call("/", "org.freedesktop.DBus.Peer", "Ping").ok);
    EXPECT_EQ(daemon.stop(), 5);
    // At least one call, not exactly one: a quit() that comes before loop->run() has no effect, so
    // it may have to be repeated.
    EXPECT_GE(quits.load(), 1);
    EXPECT_FALSE(daemon.running());
    EXPECT_TRUE(bus.waitForNoOwner(name));
    // A function on a thread has no output of its own to capture, so the text stays empty.
    EXPECT_EQ(daemon.output(), "");
}
