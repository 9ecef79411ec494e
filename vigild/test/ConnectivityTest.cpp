// The connectivity checks on fixture roots: Bluetooth, Ethernet, Internet
// and Wi-Fi readings, their syslog texts, and their gating by the network
// state.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TempDirectory.hpp"
#include "builtin/bluetooth.h"
#include "builtin/ethernet.h"
#include "builtin/internet.h"
#include "builtin/wireless.h"
#include "common.h"
#include "dbus-srv.h"
#include "logger.h"
#include "network.h"
#include "support/Capture.hpp"
#include "support/Tasks.hpp"

using vigildtest::tableTask;

namespace {

// A fixture root with both networks on; every check's module in its start
// state.
struct Connectivity : ::testing::Test {
    // The prefix is set first so that the checks read below the fixture root. The network flags
    // and the issue list are shared by the whole process, so every test sets them anew.
    Connectivity()
    {
        root_prefix_set(rootPath.c_str());
        lan_enabled = 1;
        wifi_enabled = 1;
        wireless_reset();
        d_bus_srv_issue_reset();
        logger_init();
    }
    // The body runs before the members are destroyed, so the prefix is dropped while rootPath
    // still exists.
    ~Connectivity() override
    {
        wireless_reset();
        root_prefix_set(nullptr);
    }

    // A /proc/net/dev with one interface line (receive and send counters).
    void netDev(const std::string& name, std::uint64_t rxPackets, std::uint64_t rxErrors, std::uint64_t rxDrop,
                std::uint64_t txPackets, std::uint64_t txErrors, std::uint64_t txDrop,
                std::uint64_t rxBytes = 1000)
    {
        // The loopback line is there so that a check has to pick its interface by name. Names are
        // padded to six characters: "eth0" gets two spaces, and "wlan0sta", with eight, gets none.
        // Without std::min the unsigned subtraction would wrap for such long names. The byte count
        // follows the colon without a space.
        root.write("proc/net/dev",
                   "Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                   "fifo colls carrier compressed\n"
                   "    lo:    1234      10    0    0    0     0          0         0     1234      10    0    0 "
                   "   0     0       0          0\n" +
                       std::string(6 - std::min<size_t>(6, name.size()), ' ') + name + ":" +
                       std::to_string(rxBytes) + " " + std::to_string(rxPackets) + " " + std::to_string(rxErrors) +
                       " " + std::to_string(rxDrop) + " 0 0 0 0 2000 " + std::to_string(txPackets) + " " +
                       std::to_string(txErrors) + " " + std::to_string(txDrop) + " 0 0 0 0\n");
    }

    // Declared before rootPath, whose initialiser uses it; members are built in this order.
    testtools::TempDirectory root{"vigild-connectivity"};
    const std::string rootPath = root.path();  // the root prefix points into it
    vigildtest::SyslogCapture syslog;
};

}  // namespace

TEST_F(Connectivity, ReadsTheErrorFigureOfAnInterface)
{
    // The expected values fit the error share in percent plus 1, with both directions added and
    // drops counted as errors. 1000 receive errors and 2000 send drops in 100000 packets are 3
    // percent, giving 4. When errors equal packets the result is 101. Just 50 packets give 0. The
    // last two rows need 64-bit sums, as 3000000000 + 3000000000 does not fit in 32 bits.
    struct Case {
        const char* name;
        std::uint64_t rxPackets, rxErrors, txPackets, txDrop;
        int32_t value;
    } cases[] = {
        {"100000 packets without errors", 50000, 0, 50000, 0, 1},
        {"3000 errors in 100000 packets", 50000, 1000, 50000, 2000, 4},
        {"50 packets without errors", 25, 0, 25, 0, 0},
        {"counters beyond 2^32", 3000000000ull, 0, 3000000000ull, 0, 1},
        {"errors beyond 2^32", 3000000000ull, 3000000000ull, 3000000000ull, 3000000000ull, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A receive byte count of 9 digits, glued to the name by the kernel.
        netDev("eth0", c.rxPackets, c.rxErrors, 0, c.txPackets, 0, c.txDrop, 123456789012ull);
        // A new task per row, so the valid flag cannot come from the row before.
        struct task task = tableTask(10);
        EXPECT_EQ(internet_exec(&task), 0);
        EXPECT_TRUE(vigildtest::valid(task));
        EXPECT_EQ(task.value, c.value);
    }
    // The same figures as in the second row, passed straight to the calculation without the file.
    EXPECT_EQ(internet_error_figure(100000, 3000), 4);
}

TEST_F(Connectivity, FailsForAnInterfaceThatIsMissingOrHasNoPackets)
{
    // The same task goes through three failures: its interface is not listed, it is listed with no
    // packets, and the file is gone. Each one must give error 2, and none may mark the value as
    // valid.
    struct task task = tableTask(13);  // wlan0sta
    netDev("eth0", 100, 0, 0, 100, 0, 0);
    EXPECT_EQ(internet_exec(&task), -1);
    EXPECT_EQ(task.error, 2);
    netDev("wlan0sta", 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(internet_exec(&task), -1);
    EXPECT_EQ(task.error, 2);
    root.write("proc/net/dev", "");
    std::remove(root.path("proc/net/dev").c_str());
    EXPECT_EQ(internet_exec(&task), -1);
    EXPECT_EQ(task.error, 2);
    EXPECT_FALSE(vigildtest::valid(task));
}

TEST_F(Connectivity, ReadsEthernetHardwareAndLink)
{
    // Both tasks look at the same file but judge it differently. For 11 a missing file is a valid
    // reading of 1, while 12 cannot read a link state and fails. An empty file is enough for 11
    // and counts as no link for 12. The word is matched in either letter case.
    struct Case {
        const char* name;
        const char* operstate;  // nullptr: no file
        int hardware;           // CB11 value
        int link;               // CB12 value, -1: failure 22
    } cases[] = {
        {"up", "up\n", 0, 0},
        {"UP", "UP\n", 0, 0},
        {"dormant", "dormant\n", 0, 1},
        {"down", "down\n", 0, 1},
        {"empty file", "", 0, 1},
        {"no file", nullptr, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous row, so the last row really finds none. On the first
        // pass there is nothing to remove and the result does not matter.
        std::remove(root.path("sys/class/net/eth0/operstate").c_str());
        if (c.operstate)
            root.write("sys/class/net/eth0/operstate", c.operstate);
        struct task hardware = tableTask(11);
        struct task link = tableTask(12);
        EXPECT_EQ(ethernet_exec(&hardware), 0);
        EXPECT_EQ(hardware.value, c.hardware);
        if (c.link < 0) {
            EXPECT_EQ(ethernet_exec(&link), -1);
            EXPECT_EQ(link.error, 22);
        } else {
            EXPECT_EQ(ethernet_exec(&link), 0);
            EXPECT_EQ(link.value, c.link);
        }
    }
}

TEST_F(Connectivity, ReadsWifiStateQualityAndLevel)
{
    root.write("sys/class/net/wlan0sta/operstate", "dormant\n");
    // The wlan1 line stands first with other figures, so a check that took the first line would
    // read 20 and -80.
    root.write("proc/net/wireless",
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
               " wlan1: 0000   20.  -80.  -256        0      0      0      0      0        0\n"
               "wlan0sta: 0000   70.  -41.5  -256        0      0      0      0      0        0\n");
    struct Case {
        int id;
        int32_t value;
    } cases[] = {{1, 0}, {2, 1}, {4, 70}, {9, -42}};
    // The level is rounded to the nearest whole number and not cut: -41.5 becomes -42, and further
    // down -41.4 becomes -41.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        struct task task = tableTask(c.id);
        // Must succeed before the lines below, because task.active is called through the pointer
        // they expect to be set. With Wi-Fi on it answers 1.
        ASSERT_EQ(wireless_init(&task), 0);
        EXPECT_EQ(task.flags & TASK_HAS_ACTIVE, TASK_HAS_ACTIVE);
        EXPECT_EQ(task.active(&task), 1);
        EXPECT_EQ(wireless_exec(&task), 0);
        EXPECT_EQ(task.value, c.value);
    }

    root.write("proc/net/wireless", "wlan0sta: 0000   70.  -41.4  -256   0 0 0 0 0 0\n");
    struct task level = tableTask(9);
    EXPECT_EQ(wireless_exec(&level), 0);
    EXPECT_EQ(level.value, -41);

    // The station's line is missing: 22.
    root.write("proc/net/wireless", "wlan1: 0000   70.  -41.4  -256   0 0 0 0 0 0\n");
    struct task quality = tableTask(4);
    EXPECT_EQ(wireless_exec(&quality), -1);
    EXPECT_EQ(quality.error, 22);

    // A task without an entry fails with 22.
    struct task other = tableTask(20);
    EXPECT_EQ(wireless_init(&other), -1);
    EXPECT_EQ(wireless_exec(&other), -1);
    EXPECT_EQ(other.error, 22);
}

TEST_F(Connectivity, SeesTheBluetoothControllerDisappear)
{
    struct task task = tableTask(5);
    root.write("sys/class/bluetooth/hci0/power/runtime_status", "active\n");
    EXPECT_EQ(bluetooth_exec(&task), 0);
    EXPECT_EQ(task.value, 0);
    // A missing controller is a result and not an error: the call still returns 0 and the value 1
    // is valid.
    std::remove(root.path("sys/class/bluetooth/hci0/power/runtime_status").c_str());
    EXPECT_EQ(bluetooth_exec(&task), 0);
    EXPECT_EQ(task.value, 1);
    EXPECT_TRUE(vigildtest::valid(task));
}

TEST_F(Connectivity, WritesTheirSentencesToSyslog)
{
    struct Case {
        int id;
        int state;
        const char* text;
    } cases[] = {
        {5, 2, "[failed] ID: CB05[0]: value: 1 Bluetooth hardware is not available."},
        {5, 0, "[notice] ID: CB05[0]: value: 0 Bluetooth hardware is available."},
        {11, 2, "[failed] ID: CB11[0]: value: 1 Ethernet hardware not available or not usable."},
        {12, 0, "[notice] ID: CB12[0]: value: 0 Ethernet connection is established."},
        {12, 2, "[failed] ID: CB12[0]: value: 1 Ethernet connection could not be established."},
        {2, 2, "[failed] ID: CB02[0]: value: 1 wlan0sta: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Emptied for each row, so the size check counts only the message of this call.
        syslog.clear();
        struct task task = tableTask(c.id);
        // State and value are set by hand, and the logger is called without a reading, so only the
        // wording is tested. State 2 is written as failed and 0 as notice.
        task.state = static_cast<int8_t>(c.state);
        task.value = c.state ? 1 : 0;
        task.do_log = 1;
        task.logger(&task);
        ASSERT_EQ(syslog.messages().size(), 1u);
        EXPECT_EQ(syslog.messages()[0].second, c.text);
        // The logger has to clear the request itself, or the same message would still be pending
        // afterwards.
        EXPECT_EQ(task.do_log, 0);
    }
}

TEST_F(Connectivity, ChecksOfANetworkThatIsOffTakeNoReadingAndClearTheirIssue)
{
    // Links down and many errors: were a check to read while its network is off, it would find
    // something to report.
    root.write("sys/class/net/eth0/operstate", "down\n");
    root.write("sys/class/net/wlan0sta/operstate", "down\n");
    netDev("eth0", 100, 50, 0, 100, 50, 0);
    // Each row points to the flag that gates its check, so the loop can switch the right network
    // off and on.
    struct Case {
        int id;
        int* network;
    } cases[] = {{10, &lan_enabled}, {11, &lan_enabled}, {12, &lan_enabled}, {13, &wifi_enabled},
                 {1, &wifi_enabled}, {2, &wifi_enabled}, {4, &wifi_enabled}, {9, &wifi_enabled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        d_bus_srv_issue_reset();
        *c.network = 1;
        struct task task = tableTask(c.id);
        // Not every task has an init function.
        if (task.init)
            task.init(&task);
        // Raised while the network is on ...
        task.state = 2;
        d_bus_srv_issue_update(c.id, 2);
        // A count left over from earlier readings, to show that switching off also clears the
        // counters.
        task.counter[4] = 3;
        // Called without a buffer, just for the number of issues. If none were raised here, the
        // later check for 0 would prove nothing.
        ASSERT_EQ(d_bus_srv_issue_listing(nullptr, 0), 1);

        // ... the network goes off: no reading, no record, the issue clears.
        *c.network = 0;
        // This pass must clear what was raised above. The second pass further down shows that
        // staying off changes nothing more.
        vigildtest::run(task);
        EXPECT_FALSE(vigildtest::valid(task));
        EXPECT_EQ(task.do_logfile, 0);
        EXPECT_EQ(task.state, 0);
        EXPECT_EQ(task.counter[4], 0);
        EXPECT_EQ(d_bus_srv_issue_listing(nullptr, 0), 0);

        // Still off: nothing more happens; on again: readings again.
        vigildtest::run(task);
        EXPECT_EQ(d_bus_srv_issue_listing(nullptr, 0), 0);
        *c.network = 1;
        vigildtest::run(task);
        // The record flag is checked and not the valid flag, because this fixture has no wlan0sta
        // line in proc/net/dev and no proc/net/wireless at all.
        EXPECT_EQ(task.do_logfile, 1);
        // Drops the Wi-Fi module's state before the next row sets up its own task.
        wireless_reset();
    }
}
