// The resource checks on fixture roots: CPU temperature, free memory, free
// disk space and the eMMC wear decoding (a pure function on EXT_CSD
// buffers).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "TempDirectory.hpp"
#include "builtin/diskusage.h"
#include "builtin/memoryusage.h"
#include "builtin/temperature.h"
#include "builtin/wearout.h"
#include "common.h"
#include "support/Capture.hpp"

namespace {

// Each test gets its own directory as root prefix, so absolute task parameters such as "/rw-root"
// lead to files written below it. The prefix outlives a single call, so TearDown takes it back
// before the directory member is destroyed.
class ResourceChecks : public ::testing::Test {
protected:
    void SetUp() override { root_prefix_set(root.path().c_str()); }
    void TearDown() override { root_prefix_set(nullptr); }

    struct Reading {
        int result;
        bool valid;
        int32_t value;
        int32_t error;
    };

    // The presets make a forgotten write visible: a successful stage has to replace -999, and a
    // failing one has to clear the valid bit itself, because no scheduler pass does so here.
    static Reading run(task& t, int (*exec)(task*))
    {
        t.value = -999;
        t.flags = TASK_VALUE_VALID;
        t.error = 0;
        const int result = exec(&t);
        return {result, (t.flags & TASK_VALUE_VALID) != 0, t.value, t.error};
    }

    // An error of 0 selects the success branch. On failure the value is ignored, so the tables put
    // 0 there. The content serves only as a label for the failing row.
    static void expectReading(const Reading& r, const char* content, int32_t value, int32_t error)
    {
        SCOPED_TRACE(content ? content : "(missing)");
        if (error == 0) {
            EXPECT_EQ(r.result, 0);
            EXPECT_TRUE(r.valid);
            EXPECT_EQ(r.value, value);
        } else {
            EXPECT_EQ(r.result, -1);
            EXPECT_FALSE(r.valid);
            EXPECT_EQ(r.error, error);
        }
    }

    vigildtest::TraceCapture quiet;
    testtools::TempDirectory root{"vigild-root"};
};

// The file holds thousandths of a degree and an exact half goes down: 45500 reads 45, 45501 reads
// 46. Text that is no finite number, starts with a blank or is far too large gives EINVAL.
TEST_F(ResourceChecks, ReadsTheTemperatureInDegrees)
{
    struct Case {
        const char* content;  // nullptr: no file
        int32_t value;
        int32_t error;
    } cases[] = {
        {"45500\n", 45, 0}, {"45501\n", 46, 0}, {"-5000\n", -4, 0}, {"0", 0, 0},
        {"abc\n", 0, EINVAL}, {"inf\n", 0, EINVAL}, {"", 0, EINVAL}, {" 45000\n", 0, EINVAL},
        {"1e30\n", 0, EINVAL}, {nullptr, 0, ENOENT},
    };
    task t{};
    t.name = "temperature";
    t.parameter = "/sys/class/thermal/thermal_zone0/temp";
    for (const auto& c : cases) {
        // Without this the nullptr row would read the file of the row before it and never see
        // ENOENT. Removing a file that does not exist is no error.
        std::filesystem::remove(root.path("sys/class/thermal/thermal_zone0/temp"));
        if (c.content)
            root.write("sys/class/thermal/thermal_zone0/temp", c.content);
        expectReading(run(t, temperature_exec), c.content, c.value, c.error);
    }
}

// 125000 of 1000000 kB is 12.5 % and reads 12; one kB more reads 13. Labels match in either case
// and in either order. A missing MemFree line counts as 0 % free, whereas a missing, empty or zero
// total is EINVAL.
TEST_F(ResourceChecks, ReadsFreeMemoryInPercentOfTheTotal)
{
    struct Case {
        const char* content;
        int32_t value;
        int32_t error;
    } cases[] = {
        {"MemTotal:        1000000 kB\nMemFree:          125000 kB\n", 12, 0},
        {"MemTotal:        1000000 kB\nMemFree:          125001 kB\n", 13, 0},
        {"memfree: 500 kB\nSwapTotal: 0 kB\nMEMTOTAL: 1000 kB\n", 50, 0},
        {"MemTotal: 1000 kB\n", 0, 0},
        {"MemFree: 125000 kB\n", 0, EINVAL},
        {"MemTotal: 0 kB\nMemFree: 125000 kB\n", 0, EINVAL},
        {"MemTotal:\nMemFree: 1 kB\n", 0, EINVAL},
        {nullptr, 0, ENOENT},
    };
    task t{};
    t.name = "memoryusage";
    for (const auto& c : cases) {
        std::filesystem::remove(root.path("proc/meminfo"));
        if (c.content)
            root.write("proc/meminfo", c.content);
        expectReading(run(t, memoryusage_exec), c.content, c.value, c.error);
    }
}

// The last number is measured against the first after the block size: 25 of 200 is 12.5 % and
// reads 13, where 30 of 200 would read 15. Trailing words are ignored, but a missing or
// non-numeric field is EINVAL.
TEST_F(ResourceChecks, ReadsFreeDiskSpaceInPercent)
{
    struct Case {
        const char* content;
        int32_t value;
        int32_t error;
    } cases[] = {
        {"fs 4096 200 30 25\n", 13, 0},
        {"fs 4096 200 30 26 extra\n", 13, 0},
        {"fs 4096 200 199 199\n", 100, 0},
        {"fs 4096 0 0 0\n", 0, EINVAL},
        {"fs 4096 200 30\n", 0, EINVAL},
        {"fs 4096 200 x 25\n", 0, EINVAL},
        {"", 0, EINVAL},
        {nullptr, 0, ENOENT},
    };
    task t{};
    t.name = "diskusage";
    t.parameter = "/rw-root";
    for (const auto& c : cases) {
        std::filesystem::remove(root.path("rw-root"));
        if (c.content)
            root.write("rw-root", c.content);
        expectReading(run(t, diskusage_exec), c.content, c.value, c.error);
    }

    // A directory is a mount point: statvfs of the file system beneath.
    std::filesystem::create_directories(root.path("var/lib/evse"));
    t.parameter = "/var/lib/evse";
    // The fill level of the machine's own disk is unknown, so only the range can be checked.
    const Reading real = run(t, diskusage_exec);
    EXPECT_EQ(real.result, 0);
    EXPECT_GE(real.value, 0);
    EXPECT_LE(real.value, 100);
}

TEST(DiskusagePercent, RoundsAnExactHalfUp)
{
    int32_t percent = -1;
    EXPECT_EQ(diskusage_percent(200, 30, 25, &percent), 0);
    EXPECT_EQ(percent, 13);
    // Multiplying this count by 100 would overflow 64 bits, so the row holds only if the
    // calculation avoids that.
    EXPECT_EQ(diskusage_percent(~0ULL, 0, ~0ULL / 2, &percent), 0);
    EXPECT_EQ(percent, 50);
    EXPECT_EQ(diskusage_percent(0, 0, 0, &percent), EINVAL);
}

// The larger of A and B counts in steps of ten percent: 3 and 5 give 50. Only the low four bits
// matter, so 0x13 and 0x21 read as 3 and 1 and give 30. Code 0x0b is held at 100, not 110, and a
// reserved code in either byte rejects the whole reading.
TEST(WearoutDecode, TakesTheLargerLifeTimeEstimate)
{
    struct Case {
        const char* name;
        uint8_t revision;
        uint8_t a;
        uint8_t b;
        int32_t value;
        int error;
    } cases[] = {
        {"revision 6 is too old", 6, 3, 5, 0, EINVAL},
        {"A 3, B 5", 7, 3, 5, 50, 0},
        {"A 10, B 1", 8, 10, 1, 100, 0},
        {"not defined", 7, 0, 0, 0, 0},
        {"life time exceeded reads 100", 7, 0x0b, 2, 100, 0},
        {"reserved code", 7, 0x0c, 2, 0, EINVAL},
        {"reserved code in B", 7, 1, 0x0f, 0, EINVAL},
        {"high bits are not part of the estimate", 7, 0x13, 0x21, 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t ext_csd[WEAROUT_EXT_CSD_SIZE] = {};
        ext_csd[192] = c.revision;
        ext_csd[268] = c.a;
        ext_csd[269] = c.b;
        int32_t percent = -1;
        EXPECT_EQ(wearout_decode(ext_csd, &percent), c.error);
        if (c.error == 0) {
            EXPECT_EQ(percent, c.value);
        }
    }
}

TEST_F(ResourceChecks, ReportsTheErrorOfTheDeviceNode)
{
    task t{};
    t.name = "wearout";
    t.parameter = "/dev/mmcblk1";
    expectReading(run(t, wearout_exec), nullptr, 0, ENOENT);
    // The node now exists and opens, but a regular file does not support the device's ioctl, hence
    // ENOTTY instead of ENOENT.
    root.write("dev/mmcblk1", std::string(512, '\0'));
    expectReading(run(t, wearout_exec), "regular file", 0, ENOTTY);
}

}  // namespace
