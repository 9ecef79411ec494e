// vigild and the real morvend on the private bus, started in the order of
// their units (vigild first), with the systemd stand-in: an issue that
// vigild raises reaches morvend's listing and leaves it again.
//
// The fixture root is a small tmpfs of its own, in a mount namespace of the
// test process: the disk check of "/" then reads it, not the machine's disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "FakeSystemd.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "support/VigildProcess.hpp"

namespace {

using namespace std::chrono_literals;

// A tmpfs at a temporary directory, seen by this process and its children
// only. Must be made before the process has threads.
class PrivateRoot {
public:
    PrivateRoot()
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            error_ = std::strerror(errno);
        else
            mounted_ = true;
    }
    ~PrivateRoot()
    {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const testtools::TempDirectory& dir() const { return dir_; }

private:
    testtools::TempDirectory dir_{"vigild-root"};
    bool mounted_ = false;
    std::string error_;
};

std::vector<std::string> morvendIssues(const Glib::RefPtr<Gio::DBus::Connection>& client)
{
    auto result = testtools::callMethod(client, "com.kovanta.morvend", "/com/kovanta/Morvend1",
                                        "com.kovanta.State2.Issues.Extension", "GetSimplifiedListing");
    if (!result.ok)
        return {"error: " + result.errorMessage};
    Glib::Variant<std::vector<Glib::ustring>> ids;
    result.reply.get_child(ids, 0);
    std::vector<std::string> values;
    for (const auto& id : ids.get())
        values.push_back(id.raw());
    return values;
}

bool has(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Free and available blocks of the file system that "/rw-root" stands for.
const char* const lowSpace = "x x 200 25 25\n";    // 13 %: below the warning threshold 25
const char* const enoughSpace = "x x 200 100 100\n";  // 50 %

}  // namespace

TEST(WithMorvend, AnIssueOfVigildComesAndGoesInMorvendsListing)
{
    PrivateRoot root;
    if (!root.mounted())
        GTEST_SKIP() << "no private tmpfs for the fixture root: " << root.error();
    // Only the disk tasks of "/rw-root" change state: Bluetooth is there,
    // the wired network is off, Wi-Fi has no configuration.
    root.dir().write("rw-root", enoughSpace);
    root.dir().write("sys/class/bluetooth/hci0/power/runtime_status", "active\n");
    root.dir().write("var/lib/evse/etc/systemd/network/eth0.network", "[Link]\nUnmanaged=yes\n");

    testtools::PrivateBus bus;
    testtools::FakeSystemd systemd(bus.address());
    for (const auto& unit : testtools::FakeSystemd::watchedUnits())
        systemd.addUnit(unit, "active");
    systemd.ownName();

    vigildtest::VigildProcess vigild(bus, root.dir().path());
    vigild.start();
    testtools::TempDirectory morvendState("vigild-morvend");
    auto morvend = bus.startDaemon({MORVEND_BINARY, "-p"}, {{"STATE_DIRECTORY", morvendState.path()},
                                                            {"MORVEND_ISSUE_CATALOG", VIGILD_TEST_CATALOG},
                                                            {"MORVEND_TIME_SCALE", "100"}});
    ASSERT_TRUE(morvend->waitForOutput("Service 'com.kovanta.vigild' reports issues @ OBJ: /com/kovanta/Monitoring1",
                                       10s))
        << morvend->output();
    auto client = bus.connect();
    EXPECT_TRUE(morvendIssues(client).empty());

    // Five readings below the threshold raise CB22 (both "/rw-root" tasks).
    root.dir().write("rw-root", lowSpace);
    EXPECT_TRUE(testtools::eventually([&] { return has(morvendIssues(client), "CB22"); }, 20s, 50ms))
        << vigild.output() << morvend->output();

    // Five readings above it (and its hysteresis) clear it.
    root.dir().write("rw-root", enoughSpace);
    EXPECT_TRUE(testtools::eventually([&] { return !has(morvendIssues(client), "CB22"); }, 20s, 50ms))
        << morvend->output();
    EXPECT_EQ(morvendIssues(client), std::vector<std::string>{});

    EXPECT_EQ(morvend->stop(), 0);
    EXPECT_EQ(vigild.stop(), 1);
}
