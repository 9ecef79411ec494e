// bluetoothstatus::ConnectionStatus against a fake BlueZ on the private bus:
// com-board flag 1 follows the first connected device, and is cleared when
// that device disconnects, goes away, or BlueZ leaves.

#include "FakePeers.hpp"
#include "RecordingBoard.hpp"

#include "bluetooth/ConnectionStatus.hpp"

#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <syslog.h>

namespace {

using bluetoothstatus::ConnectionStatus;
using tessardtest::FakeBluez;
using Events = std::vector<std::string>;

const std::string firstDevice = "/org/bluez/hci0/dev_00_11_22_33_44_55";
const std::string secondDevice = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";

TEST(BluetoothDevicePath, IsADeviceDirectlyBelowHci0)
{
    const std::vector<std::pair<std::string, bool>> paths = {
        {"/org/bluez/hci0/dev_00_11_22_33_44_55", true},
        {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", true},
        {"/org/bluez/hci0/dev_aa_bb_cc_dd_ee_ff", false},
        {"/org/bluez/hci0/dev_00_11_22_33_44", false},
        {"/org/bluez/hci0/dev_00_11_22_33_44_55_66", false},
        {"/org/bluez/hci0/dev_00_11_22_33_44_55/sep1", false},
        {"/org/bluez/hci1/dev_00_11_22_33_44_55", false},
        {"/org/bluez/hci0", false},
        {"/org/bluez/hci0/dev_||_11_22_33_44_55", false},
        {"/org/bluez/hci0/dev_0|_11_22_33_44_55", false},
        {"/org/bluez/hci0/dev-00-11-22-33-44-55", false},
        {"", false},
    };
    for (const auto& [path, device] : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ConnectionStatus::isDevicePath(path), device);
    }
}

class BluetoothTest : public ::testing::Test {
protected:
    void startWatcher(std::chrono::milliseconds scanTimeout = std::chrono::seconds(5))
    {
        bluetoothstatus::ConnectionStatusSettings settings;
        settings.scanPeriod = std::chrono::milliseconds(30);
        settings.waitStep = std::chrono::milliseconds(10);
        settings.scanTimeout = scanTimeout;
        settings.reestablishCommunication = [this] {
            std::lock_guard<std::mutex> lock(threadsMutex);
            reestablishThreads.insert(std::this_thread::get_id());
            ++reestablished;
        };
        watcher = std::make_unique<ConnectionStatus>(&board, settings);
    }

    // Waits until BlueZ has been scanned `count` more times.
    bool waitForScans(FakeBluez& bluez, std::size_t count)
    {
        const std::size_t before = bluez.service().calls().size();
        return testtools::pumpUntil([&] { return bluez.service().calls().size() >= before + count; });
    }

    void TearDown() override
    {
        watcher.reset();
        if (HasFailure()) {
            for (const auto& entry : journal.entries())
                std::cerr << entry.priority << " " << entry.message << "\n";
        }
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    tessardtest::RecordingBoard board;
    std::atomic<int> reestablished{0};
    std::mutex threadsMutex;  // guards reestablishThreads
    std::set<std::thread::id> reestablishThreads;
    std::unique_ptr<ConnectionStatus> watcher;
};

TEST_F(BluetoothTest, AConnectedDeviceRaisesFlagOneAndItsDisconnectClearsIt)
{
    FakeBluez bluez(bus);
    bluez.addDevice(firstDevice, false);
    startWatcher();
    ASSERT_TRUE(waitForScans(bluez, 2));
    EXPECT_TRUE(board.commands().empty());  // a paired device that is not connected changes nothing

    bluez.setConnected(firstDevice, true);
    EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth on"});
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Setting to true"));
    // connected() follows once the board has taken the command.
    EXPECT_TRUE(testtools::pumpUntil([&] { return watcher->connected(); }));

    bluez.setConnected(firstDevice, false);
    EXPECT_EQ(board.waitForEvents(2), (Events{"bluetooth on", "bluetooth off"}));
    EXPECT_TRUE(board.flags().empty());
    EXPECT_TRUE(testtools::pumpUntil([&] { return !watcher->connected(); }));
    // Scanning again, and the device connects once more.
    bluez.setConnected(firstDevice, true);
    EXPECT_EQ(board.waitForEvents(3), (Events{"bluetooth on", "bluetooth off", "bluetooth on"}));
}

TEST_F(BluetoothTest, TheFlagIsClearedWhenTheDeviceOrBluezGoesAway)
{
    for (const std::string way : {"device removed", "BlueZ leaves"}) {
        SCOPED_TRACE(way);
        board.clearCommands();
        auto bluez = std::make_unique<FakeBluez>(bus);
        bluez->addDevice(firstDevice, true);
        startWatcher();
        EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth on"});
        if (way == "device removed")
            bluez->removeDevice(firstDevice);
        else
            bluez.reset();
        EXPECT_EQ(board.waitForEvents(2), (Events{"bluetooth on", "bluetooth off"}));
        watcher.reset();
    }
}

// The scan lists the device as connected, but by the time it is followed it
// has disconnected or its object is gone; no signal will ever tell.
TEST_F(BluetoothTest, ADeviceGoneBeforeItIsFollowedClearsTheFlag)
{
    for (const bool objectStays : {true, false}) {
        SCOPED_TRACE(objectStays ? "disconnected" : "object gone");
        board.clearCommands();
        FakeBluez bluez(bus);
        if (objectStays)
            bluez.addDevice(firstDevice, false);
        bluez.reportInScan(firstDevice, true);
        startWatcher();
        // The stale scan raises it again on every pass; each time it is cleared.
        const Events events = board.waitForEvents(2);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(Events(events.begin(), events.begin() + 2), (Events{"bluetooth on", "bluetooth off"}));
        watcher.reset();
    }
}

TEST_F(BluetoothTest, OnlyTheFirstOfTwoConnectedDevicesIsFollowed)
{
    FakeBluez bluez(bus);
    bluez.addDevice(secondDevice, true);
    bluez.addDevice(firstDevice, true);
    startWatcher();
    EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth on"});
    // The first device leaves; the next scan finds the second one.
    bluez.setConnected(firstDevice, false);
    EXPECT_EQ(board.waitForEvents(3), (Events{"bluetooth on", "bluetooth off", "bluetooth on"}));
    bluez.setConnected(secondDevice, false);
    EXPECT_EQ(board.waitForEvents(4), (Events{"bluetooth on", "bluetooth off", "bluetooth on", "bluetooth off"}));
}

TEST_F(BluetoothTest, WithoutBluezEveryScanIsLoggedAndNothingChanges)
{
    startWatcher();
    ASSERT_TRUE(testtools::pumpUntil([&] {
        std::size_t failures = 0;
        for (const std::string& message : journal.messages(LOG_ERR))
            failures += message.rfind("Failed to get Bluetooth objects: ", 0) == 0;
        return failures >= 2;
    }));
    EXPECT_TRUE(board.commands().empty());
}

// A BlueZ that owns its name and answers no scan for many scans (a hung
// main loop): each scan fails at its time-out, as before, but its call stays
// the one at the bus (the bus keeps a slot of tessard's connection for every
// call until BlueZ answers), and the scans after it wait for its answer.
// Once BlueZ answers, its connected device raises the flag.
TEST_F(BluetoothTest, ABluezThatHangsCostsOneCallHoweverManyScansFail)
{
    FakeBluez bluez(bus);
    bluez.addDevice(firstDevice, true);
    bluez.holdScans();
    startWatcher(std::chrono::milliseconds(20));
    ASSERT_TRUE(testtools::pumpUntil([&] {
        return journal.countContaining("Failed to get Bluetooth objects: Timeout was reached") >= 20;
    }));
    EXPECT_EQ(bluez.scans(), 1u) << "scanned again beside the scan in flight";
    EXPECT_TRUE(board.commands().empty());

    bluez.answerScans();
    EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth on"});
}

TEST_F(BluetoothTest, TheSettingHookBringsTheBoardBackToTheReportedState)
{
    FakeBluez bluez(bus);
    bluez.addDevice(firstDevice, true);
    startWatcher();
    EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth on"});

    board.loseFlags();  // the board was reset
    board.runSettingHooks();
    EXPECT_EQ(board.commands(), (Events{"bluetooth on", "bluetooth on"}));
    board.runSettingHooks();  // in step: nothing to do
    EXPECT_EQ(board.commands().size(), 2u);

    bluez.setConnected(firstDevice, false);
    EXPECT_EQ(board.waitForEvents(3).back(), "bluetooth off");
    board.addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus::BluetoothConnected);  // stale on the board
    board.runSettingHooks();
    EXPECT_EQ(board.commands(), (Events{"bluetooth on", "bluetooth on", "bluetooth off", "add 1", "bluetooth off"}));
}

TEST_F(BluetoothTest, ARefusedReportIsLoggedAndTheBoardSetUpRunsAgain)
{
    FakeBluez bluez(bus);
    bluez.addDevice(firstDevice, true);
    board.failWith("link down");
    startWatcher();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reestablished > 0; }));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Failed to update ComBoard status: link down"));
    EXPECT_FALSE(watcher->connected());
    // Still following the device: its next change is reported.
    board.failWith("");
    bluez.setConnected(firstDevice, false);
    EXPECT_EQ(board.waitForEvents(1), Events{"bluetooth off"});
    bluez.setConnected(firstDevice, true);
    EXPECT_EQ(board.waitForEvents(2), (Events{"bluetooth off", "bluetooth on"}));
    // A refused disconnect leaves the flag up; the scans retry it.
    board.failWith("link down");
    const int before = reestablished;
    bluez.setConnected(firstDevice, false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reestablished > before; }));
    EXPECT_TRUE(watcher->connected());
    board.failWith("");
    EXPECT_EQ(board.waitForEvents(3), (Events{"bluetooth off", "bluetooth on", "bluetooth off"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "No Bluetooth device connected any more"));

    // This thread runs the main loop, where the device's signals arrive: the
    // reports and the board set-up (which retries without limit) ran on the
    // watcher's thread instead.
    EXPECT_EQ(board.recordingThreads().count(std::this_thread::get_id()), 0u);
    std::lock_guard<std::mutex> lock(threadsMutex);
    EXPECT_EQ(reestablishThreads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(reestablishThreads.empty());
}

}  // namespace
