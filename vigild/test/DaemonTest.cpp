// The real daemon (test build) on a fixture root: the log file's header and
// first pass, the next pass on the tick, the exit signals, SIGUSR1, and the
// single-instance lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "Eventually.hpp"
#include "TempDirectory.hpp"
#include "support/SilentSocket.hpp"

namespace {

using namespace std::chrono_literals;
using testtools::ChildProcess;
using testtools::eventually;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A record line split at its tabs: date time, state, ID, index, value.
struct Record {
    std::string time;
    std::string state;
    std::string id;
    std::string index;
    std::string value;
};

std::vector<Record> recordsOf(const std::string& log)
{
    std::vector<Record> records;
    for (const auto& line : linesOf(log)) {
        if (line.rfind("##", 0) == 0)
            continue;
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            f.push_back(field);
        if (f.size() == 5)
            records.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return records;
}

int secondsOf(const std::string& dateTime)
{
    return std::stoi(dateTime.substr(dateTime.size() - 2));
}

class DaemonTest : public ::testing::Test {
protected:
    DaemonTest()
    {
        root.write("sys/class/thermal/thermal_zone0/temp", "45500\n");
        root.write("proc/meminfo", "MemTotal: 1000000 kB\nMemFree: 500000 kB\n");
        root.write("rw-root", "fs 4096 200 30 25\n");
        // Both networks in use: every task writes its record.
        root.write("var/lib/evse/orrin/wifi.conf", "{\"enabled\": true}");
        root.write("log/.keep", "");
        logfile = root.path("log/logfile");
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& output)
    {
        args.insert(args.begin(), VIGILD_EXECUTABLE);
        testtools::ChildOptions options;
        options.environment = {{"VIGILD_ROOT", root.path()}};
        options.outputPath = root.path(output);
        return std::make_unique<ChildProcess>(args, options);
    }

    std::unique_ptr<ChildProcess> startOnLog()
    {
        return start({"-D", "-L", logfile}, "daemon.out");
    }

    std::string log() const { return root.read("log/logfile"); }
    std::size_t records() const { return recordsOf(log()).size(); }
    std::string commandLine() const { return std::string(VIGILD_EXECUTABLE) + " \"-D\" \"-L\" \"" + logfile + "\""; }

    testtools::TempDirectory root{"vigild-daemon"};
    std::string logfile;
};

TEST_F(DaemonTest, LogsTheFirstPassAtOnceAndTheNextOnTheTick)
{
    auto daemon = startOnLog();
    ASSERT_TRUE(eventually([&] { return records() >= 23; }, 10s)) << daemon->output();
    const auto lines = linesOf(log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\tSTART\t" + commandLine()), std::string::npos) << lines[1];

    // The tick comes 1 to 10 s after the start: a slow poll may already
    // see records of the next pass after the first 23.
    const auto first = recordsOf(log());
    ASSERT_GE(first.size(), 23u);
    EXPECT_EQ(first[0].state + " " + first[0].id + " " + first[0].value, "OK CB20 45");
    EXPECT_EQ(first[6].state + " " + first[6].id + " " + first[6].value, "OK CB21 50");
    EXPECT_EQ(first[12].state + " " + first[12].id + " " + first[12].index + " " + first[12].value, "OK CB22 0 13");  // one reading is not yet the delay
    EXPECT_EQ(first[13].id + " " + first[13].index, "CB22 1");
    EXPECT_EQ(first[2].id + " " + first[2].state + " " + first[2].value, "CB10 INV NaN");  // no /proc/net/dev

    // The next pass comes with the next tick, on a multiple of 10 s.
    ASSERT_TRUE(eventually([&] { return records() > 23; }, 15s));
    ASSERT_TRUE(eventually([&] {
        const auto all = recordsOf(log());
        for (std::size_t i = 23; i < all.size(); ++i)
            if (all[i].id == "CB21")
                return true;
        return false;
    }, 5s));
    const auto second = recordsOf(log());
    EXPECT_EQ(second[23].id, "CB20");
    // The whole first pass was written before the next tick. A start in the
    // last moments before a multiple of 10 s has its first pass and the
    // tick in the same second, so the times compare as not later.
    for (std::size_t i = 0; i < 23; ++i)
        EXPECT_LE(second[i].time, second[23].time) << i;
    // The timer starts in whole seconds: the tick comes on the multiple of
    // 10 s plus the fraction of the second the daemon started in, so its
    // pass is written in the second of the multiple or the one after.
    EXPECT_LE(secondsOf(second[23].time) % 10, 1) << second[23].time;

    EXPECT_EQ(daemon->stop(5s), 1);
    const auto end = linesOf(log());
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(end.back(), "##");
    EXPECT_NE(end[end.size() - 2].find("\tFINISHED\t" + commandLine()), std::string::npos) << end[end.size() - 2];
}

TEST_F(DaemonTest, EndsWithStatusOneAndAFinishedRecordOnEveryExitSignal)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(logfile);
        auto daemon = startOnLog();
        ASSERT_TRUE(eventually([&] { return records() >= 23; }, 10s)) << daemon->output();
        daemon->signal(signal);
        const auto status = daemon->waitFor(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        EXPECT_NE(log().find("\tFINISHED\t"), std::string::npos);
    }
}

TEST_F(DaemonTest, RunsWithTheFallbackOfABadValueAndOnlyMarksTheTasksOnSigusr1)
{
    auto daemon = start({"-D", "-C", "500", "-L", logfile}, "daemon.out");
    ASSERT_TRUE(eventually([&] { return records() >= 23; }, 10s)) << daemon->output();
    EXPECT_NE(daemon->output().find("WARNING: option -C: invalid value \"500\" - using \"128\" instead."),
              std::string::npos);
    EXPECT_NE(daemon->output().find("count: 128"), std::string::npos);
    daemon->signal(SIGUSR1);
    ASSERT_TRUE(daemon->waitForOutput("re-initialisation requested", 5s)) << daemon->output();
    EXPECT_TRUE(daemon->running());
    // No pass outside the tick: every later pass begins (with CB20, the
    // first task) on the tick, in the second of a multiple of 10 s or the
    // one after (the timer starts in whole seconds).
    const auto all = recordsOf(log());
    for (std::size_t i = 23; i < all.size(); ++i)
        if (all[i].id == "CB20") {
            EXPECT_LE(secondsOf(all[i].time) % 10, 1) << all[i].time;
        }
    EXPECT_EQ(log().find("FINISHED"), std::string::npos);
    EXPECT_EQ(daemon->stop(5s), 1);
}

TEST_F(DaemonTest, RefusesASecondInstanceOnTheSameLogDirectory)
{
    auto first = startOnLog();
    ASSERT_TRUE(eventually([&] { return records() >= 23; }, 10s)) << first->output();
    const std::string lock = root.read("log/.lock");
    EXPECT_EQ(lock, std::to_string(first->pid()) + "\n");

    for (const char* name : {"logfile", "other"}) {
        SCOPED_TRACE(name);
        const auto second = testtools::runCommand(
            {VIGILD_EXECUTABLE, "-D", "-L", root.path(std::string("log/") + name)}, 10s, {{"VIGILD_ROOT", root.path()}});
        EXPECT_EQ(second.status, 255);
        EXPECT_NE(second.err.find("vigild is already running --> terminating"), std::string::npos) << second.err;
    }
    EXPECT_EQ(root.read("log/other"), "");
    const std::string text = log();
    EXPECT_EQ(text.find("\tSTART\t"), text.rfind("\tSTART\t"));
    EXPECT_EQ(text.find("FINISHED"), std::string::npos);
    EXPECT_EQ(root.read("log/.lock"), lock);
    EXPECT_TRUE(first->running());
    EXPECT_EQ(first->stop(5s), 1);
}

TEST_F(DaemonTest, RunsItsPassesAndStopsOnABusThatNeverAnswers)
{
    // The service and network checks ask systemd over the bus; a bus socket
    // that accepts and stays silent costs each of them one call time-out
    // per pass (300 ms here, 2 s on a device), and holds neither the passes
    // nor the stop.
    vigildtest::SilentSocket silent;
    testtools::ChildOptions options;
    options.environment = {{"VIGILD_ROOT", root.path()}, {"VIGILD_TICK", "1"},
                           {"VIGILD_CALL_TIMEOUT_MS", "300"},
                           {"DBUS_SYSTEM_BUS_ADDRESS", silent.address()}};
    options.outputPath = root.path("daemon.out");
    ChildProcess daemon({VIGILD_EXECUTABLE, "-D", "-L", logfile}, options);
    ASSERT_TRUE(eventually([&] { return records() >= 23; }, 30s)) << daemon.output();
    ASSERT_TRUE(eventually([&] { return records() > 23; }, 30s)) << daemon.output();
    // Without an answer from systemd the service check has no reading.
    const auto all = recordsOf(log());
    const auto service = std::find_if(all.begin(), all.end(), [](const Record& r) { return r.id == "CB23"; });
    ASSERT_NE(service, all.end());
    EXPECT_EQ(service->state + " " + service->value, "INV NaN");
    EXPECT_EQ(daemon.stop(30s), 1);
}

// The test process holds the lock on `path`, as a running instance does.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd_ < 0 || ::fcntl(fd_, F_SETLK, &lock) != 0)
            throw std::runtime_error("cannot lock " + path);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

TEST_F(DaemonTest, SaysWhyItCannotTakeTheLockAndCallsOnlyAHeldLockAnotherInstance)
{
    const std::string lockFile = root.path("log/.lock");
    const std::string held = "vigild is already running --> terminating";
    const struct {
        const char* name;
        std::string script;  // run by sh in the fixture root; $0 is vigild
        std::string says;
    } cases[] = {
        {"the lock file is a directory", "mkdir log/.lock && exec \"$0\" -D -L log/logfile",
         "cannot create the lock file log/.lock: Is a directory --> terminating"},
        {"the working directory is gone", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" -D -L stderr",
         "cannot create the lock file ./.lock: No such file or directory --> terminating"},
        {"another instance holds the lock", "exec \"$0\" -D -L log/logfile", held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lockFile);
        std::unique_ptr<HeldLock> lock;
        if (c.says == held)
            lock = std::make_unique<HeldLock>(lockFile);
        const auto result = testtools::runCommand(
            {"/bin/sh", "-c", "cd \"$1\" && shift && " + c.script, VIGILD_EXECUTABLE, root.path()}, 10s,
            {{"VIGILD_ROOT", root.path()}});
        EXPECT_EQ(result.status, 255);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        if (c.says != held) {
            EXPECT_EQ(result.err.find(held), std::string::npos) << result.err;
        }
        EXPECT_EQ(root.read("log/logfile"), "") << "no record of an instance that did not run";
    }
}

TEST_F(DaemonTest, LocksInTheWorkingDirectoryWhenLoggingToStandardError)
{
    root.write("work/.keep", "");
    testtools::ChildOptions options;
    options.environment = {{"VIGILD_ROOT", root.path()}};
    options.outputPath = root.path("stderr.out");
    ChildProcess daemon({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" -L stderr", root.path("work"), VIGILD_EXECUTABLE},
                        options);
    ASSERT_TRUE(eventually([&] { return recordsOf(daemon.output()).size() >= 23; }, 10s)) << daemon.output();
    EXPECT_EQ(root.read("work/.lock"), std::to_string(daemon.pid()) + "\n");
    EXPECT_FALSE(root.exists("work/stderr"));
    EXPECT_EQ(daemon.stop(5s), 1);
}

}  // namespace
