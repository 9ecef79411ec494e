// The load check: the load from /proc/stat, and the load logger (the
// stand-in of testtools/loadlogger, found under the fixture root as
// /usr/bin/load_logger) started once per change to a state that is not OK.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Eventually.hpp"
#include "TempDirectory.hpp"
#include "builtin/load.h"
#include "common.h"
#include "logger.h"
#include "process.h"
#include "support/Capture.hpp"
#include "support/Tasks.hpp"

using vigildtest::tableTask;

namespace {

using namespace std::chrono_literals;

// What the stand-in recorded about one start.
struct Record {
    std::map<std::string, long> numbers;  // pid, ppid, pgid, sid, grandchild
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

struct Load : ::testing::Test {
    Load()
    {
        root_prefix_set(rootPath.c_str());
        load_reset();
        process_init();
        logger_init();
        const std::string program = root.path("usr/bin/load_logger");
        std::filesystem::create_directories(root.path("usr/bin"));
        std::filesystem::copy_file(LOAD_LOGGER_BINARY, program);
        stat(100, 100, 800);
    }
    ~Load() override
    {
        // Whatever still runs ends now, and is reaped.
        root.write("usr/bin/load_logger.stop", "");
        for (pid_t pid : started())
            ::waitpid(pid, nullptr, 0);
        process_reap();
        root_prefix_set(nullptr);
    }

    // The cpu line: user, nice 0, system, idle.
    void stat(unsigned long long user, unsigned long long system, unsigned long long idle)
    {
        root.write("proc/stat", "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                                    std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    }

    std::vector<std::string> recordFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(root.path("usr/bin"))) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".record") == 0)
                files.push_back(entry.path().string());
        }
        return files;
    }

    std::vector<pid_t> started() const
    {
        std::vector<pid_t> pids;
        for (const auto& file : recordFiles())
            pids.push_back(static_cast<pid_t>(read(file).numbers.at("pid")));
        return pids;
    }

    static Record read(const std::string& file)
    {
        Record record;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (key == "arg")
                record.args.push_back(value);
            else if (key == "env")
                record.env.push_back(value);
            else
                record.numbers[key] = std::stol(value);
        }
        return record;
    }

    // The task changed to a state that is not OK in this run.
    static void enter(struct task& task, int state)
    {
        task.state = static_cast<int8_t>(state);
        task.value = 95;
        task.do_log = 1;
    }

    testtools::TempDirectory root{"vigild-load"};
    const std::string rootPath = root.path();  // the root prefix points into it
    vigildtest::SyslogCapture syslog;
};

}  // namespace

TEST_F(Load, GivesBothTasksTheLoadOfTheLastHundredTicks)
{
    struct task first = tableTask(31);
    struct task second = tableTask(32);
    load_init(&first);
    load_init(&second);

    // Fewer than 100 ticks since start: the initial 0.
    stat(130, 130, 830);
    ASSERT_EQ(load_exec(&first), 0);
    EXPECT_EQ(first.value, 0);

    // 50 user, 50 system, 100 idle ticks: 50 %, for both tasks of the pass.
    stat(150, 150, 900);
    ASSERT_EQ(load_exec(&first), 0);
    ASSERT_EQ(load_exec(&second), 0);
    EXPECT_EQ(first.value, 50);
    EXPECT_EQ(second.value, 50);
    EXPECT_TRUE(vigildtest::valid(second));

    // Counters beyond 2^32 (months of uptime): 75 %.
    stat(5000000150ull, 150, 5000000900ull);
    ASSERT_EQ(load_exec(&first), 0);
    stat(5000000225ull, 150, 5000000925ull);
    ASSERT_EQ(load_exec(&first), 0);
    EXPECT_EQ(first.value, 75);

    // Unreadable counters: no reading, error -1, the last load kept.
    std::remove(root.path("proc/stat").c_str());
    EXPECT_EQ(load_exec(&first), -1);
    EXPECT_EQ(first.error, -1);
    stat(5000000300ull, 150, 5000000950ull);
    ASSERT_EQ(load_exec(&first), 0);
    EXPECT_EQ(first.value, 75);
}

TEST_F(Load, StartsOneLoggerWithItsOwnArgumentsEnvironmentAndGroup)
{
    struct task first = tableTask(31);
    struct task second = tableTask(32);
    load_init(&first);
    load_init(&second);

    enter(first, 1);
    ASSERT_EQ(load_logger(&first), 0);
    ASSERT_TRUE(testtools::eventually([&] { return recordFiles().size() == 1; }));
    const Record record = read(recordFiles()[0]);
    EXPECT_EQ(record.args, (std::vector<std::string>{"load_logger", "-c", "120", "-t", "10", "-d",
                                                     "/var/lib/evse/vigild/", "-i", "CB31[0]"}));
    EXPECT_EQ(record.env, std::vector<std::string>{"PATH=/usr/bin:/usr/sbin"});
    EXPECT_EQ(record.numbers.at("pid"), first.pid);
    EXPECT_EQ(record.numbers.at("pgid"), first.pid) << "a process group of its own";
    EXPECT_EQ(record.numbers.at("sid"), first.pid) << "a session of its own";
    EXPECT_EQ(first.flags & TASK_HAS_CLEANUP, TASK_HAS_CLEANUP);
    EXPECT_EQ(first.cleanup, load_cleanup);
    ASSERT_EQ(syslog.messages().size(), 1u);
    EXPECT_EQ(syslog.messages()[0].second, "[warning] ID: CB31[0]: value: 95 is above maximum warning threshold 75");

    // The second task changes to failure while the logger runs: no second
    // logger, also not after a re-initialisation request (SIGUSR1).
    enter(second, 2);
    EXPECT_EQ(load_logger(&second), 0);
    second.flags |= TASK_REINIT;
    EXPECT_EQ(load_exec(&second), 0);
    enter(second, 2);
    EXPECT_EQ(load_logger(&second), 0);
    EXPECT_EQ(second.pid, 0);
    EXPECT_FALSE(testtools::seenWithin([&] { return recordFiles().size() > 1; }, 300ms));

    // At exit the whole group ends, the grandchild too.
    const pid_t child = static_cast<pid_t>(record.numbers.at("pid"));
    const pid_t grandchild = static_cast<pid_t>(record.numbers.at("grandchild"));
    EXPECT_EQ(load_cleanup(&first), 0);
    EXPECT_EQ(first.pid, 0);
    EXPECT_TRUE(testtools::eventually([&] { return ended(child) && ended(grandchild); }));
}

TEST_F(Load, StartsTheNextLoggerOnlyAfterTheLastOneEnded)
{
    struct task first = tableTask(31);
    load_init(&first);
    enter(first, 1);
    ASSERT_EQ(load_logger(&first), 0);
    ASSERT_TRUE(testtools::eventually([&] { return recordFiles().size() == 1; }));
    const pid_t child = first.pid;

    // The logger ends by itself; the reaper notes it and asks for a
    // re-initialisation, which the next run takes.
    root.write("usr/bin/load_logger.stop", "");
    ASSERT_TRUE(testtools::eventually([&] {
        process_reap();
        return first.pid == 0;
    }));
    EXPECT_TRUE(first.flags & TASK_REINIT);
    std::remove(root.path("usr/bin/load_logger.stop").c_str());
    for (const auto& file : recordFiles())
        std::remove(file.c_str());

    // Back to OK and out again: a new logger.
    ASSERT_EQ(load_exec(&first), 0);
    first.state = 0;
    enter(first, 1);
    ASSERT_EQ(load_logger(&first), 0);
    EXPECT_NE(first.pid, 0);
    EXPECT_NE(first.pid, child);
    ASSERT_TRUE(testtools::eventually([&] { return recordFiles().size() == 1; }));
    EXPECT_EQ(load_cleanup(&first), 0);
}

TEST_F(Load, UsesDefaultsForOptionsTheParameterLeavesOut)
{
    struct task first = tableTask(31);
    first.parameter = "/usr/bin/load_logger -x 1";
    load_init(&first);
    enter(first, 1);
    ASSERT_EQ(load_logger(&first), 0);
    ASSERT_TRUE(testtools::eventually([&] { return recordFiles().size() == 1; }));
    // The log file's directory for -d (the default log file here).
    EXPECT_EQ(read(recordFiles()[0]).args, (std::vector<std::string>{"load_logger", "-c", "150", "-t", "6", "-d",
                                                                      "/var/lib/evse/vigild", "-i", "CB31[0]"}));
    EXPECT_EQ(load_cleanup(&first), 0);
}
