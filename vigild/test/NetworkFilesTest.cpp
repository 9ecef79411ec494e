// The network state from the two configuration files (fixture root, no
// bus: both files are evaluated on every check).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TempDirectory.hpp"
#include "common.h"
#include "network.h"
#include "support/Capture.hpp"

namespace {

// Writes one configuration file at a time below a temporary root, runs network_check and compares
// the global flag it sets. The two tables differ in their default: without a file the wired
// network counts as on, but Wi-Fi as off. The cases of a table share one fixture and run in order
// without a reset in between, so they also show that a result does not stick once the file
// changes.
const char* const lanFile = "var/lib/evse/etc/systemd/network/eth0.network";
const char* const wifiFile = "var/lib/evse/orrin/wifi.conf";

struct NetworkFiles : ::testing::Test {
    NetworkFiles()
    {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vigild-test-bus", 1);
        // Has to come before the first network_check, which would otherwise look for the files
        // outside the temporary directory.
        root_prefix_set(rootPath.c_str());
        network_reset();
    }
    // The body runs before the members are destroyed, so the prefix is withdrawn while rootPath
    // and the directory still exist.
    ~NetworkFiles() override
    {
        network_reset();
        root_prefix_set(nullptr);
    }
    // Declared ahead of rootPath because members are initialised in this order and rootPath is
    // taken from it.
    testtools::TempDirectory root{"vigild-network"};
    const std::string rootPath = root.path();  // the root prefix points into it
};

}  // namespace

// A file that is present but decides nothing gives 0, while Unmanaged=no gives 1 unless
// ActivationPolicy=down stands beside it. Section, keys and values match in any letter case.
TEST_F(NetworkFiles, DecidesTheWiredNetworkFromTheLinkSection)
{
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        int lan;
    } cases[] = {
        {"no file", nullptr, 1},
        {"Unmanaged=yes", "[Match]\nName=eth0\n[Link]\nUnmanaged=yes\n", 0},
        {"ActivationPolicy=manual", "[Link]\nActivationPolicy=manual\n", 1},
        {"Unmanaged=no, ActivationPolicy=down", "[Link]\nUnmanaged=no\nActivationPolicy=down\n", 0},
        {"Unmanaged=no, ActivationPolicy=up", "[link]\nunmanaged = NO\nactivationpolicy = Always-Up\n", 1},
        {"neither key", "[Link]\nMTUBytes=1500\n", 0},
        {"keys outside Link", "[Network]\nUnmanaged=no\nActivationPolicy=up\n", 0},
        {"unknown word", "[Link]\nUnmanaged=maybe\n", 0},
        {"a line without = or :", "[Link]\nUnmanaged=no\nthis line is broken\n", 1},
        // A line read before is not remembered: Unmanaged=no is gone.
        {"the line removed again", "[Link]\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets a case with null content really run without a file; the result is ignored because
        // there may be nothing to remove.
        std::remove(root.path(lanFile).c_str());
        if (c.content)
            root.write(lanFile, c.content);
        network_check();
        EXPECT_EQ(lan_enabled, c.lan);
    }
}

// An array and a text that is not JSON both switch Wi-Fi on. The array follows a case that ended
// with 0, so its 1 cannot be left over from before.
TEST_F(NetworkFiles, SwitchesWifiOnlyByTheTopLevelKeyEnabled)
{
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        int wifi;
    } cases[] = {
        {"no file", nullptr, 0},
        {"\"true\"", R"({"enabled": "true"})", 1},
        {"true", R"({"enabled": true})", 1},
        {"any case", R"({"Enabled": "TRUE"})", 1},
        {"\"false\"", R"({"enabled": "false"})", 0},
        {"empty object", "{}", 0},
        {"an array", R"([{"enabled": "true"}])", 1},
        {"not JSON", "enabled", 1},
        {"an SSID named enabled", R"({"ssid": "enabled", "enabled": "true"})", 1},
        {"an SSID named enabled, off", R"({"ssid": "enabled", "enabled": false})", 0},
        {"enabled in a nested object", R"({"ap": {"enabled": "true"}})", 0},
        {"no key enabled", R"({"ssid": "home"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(root.path(wifiFile).c_str());
        if (c.content)
            root.write(wifiFile, c.content);
        network_check();
        EXPECT_EQ(wifi_enabled, c.wifi);
    }
}
