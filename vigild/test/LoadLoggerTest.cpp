// The load logger started by the real daemon: once, while the load stays
// high, and ended with its whole process group when vigild stops.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Eventually.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "support/VigildProcess.hpp"

namespace {

using namespace std::chrono_literals;

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

long number(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

}  // namespace

TEST(LoadLogger, RunsOnceWhileTheLoadIsHighAndEndsWithItsGroupWhenVigildStops)
{
    testtools::TempDirectory root("vigild-load-root");
    std::filesystem::create_directories(root.path("usr/bin"));
    std::filesystem::copy_file(LOAD_LOGGER_BINARY, root.path("usr/bin/load_logger"));
    // The counters advance by 100 ticks, 90 of them busy, whenever asked.
    unsigned long long busy = 1000, idle = 1000;
    auto advance = [&] {
        busy += 90;
        idle += 10;
        root.write("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0\n");
    };
    advance();
    auto records = [&] {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(root.path("usr/bin")))
            if (entry.path().extension() == ".record")
                files.push_back(entry.path().string());
        return files;
    };

    testtools::PrivateBus bus;
    vigildtest::VigildProcess vigild(bus, root.path());
    vigild.start();
    ASSERT_TRUE(testtools::eventually(
        [&] {
            advance();
            return records().size() == 1;
        },
        30s, 200ms))
        << vigild.output();
    // The load stays high (both tasks beyond their thresholds): still one.
    EXPECT_FALSE(testtools::seenWithin(
        [&] {
            advance();
            return records().size() > 1;
        },
        3s, 200ms));

    const std::string record = records()[0];
    const long child = number(record, "pid");
    const long grandchild = number(record, "grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(number(record, "pgid"), child);
    EXPECT_FALSE(ended(child));
    EXPECT_EQ(vigild.stop(), 1);
    EXPECT_TRUE(testtools::eventually([&] { return ended(child) && ended(grandchild); }));
}
