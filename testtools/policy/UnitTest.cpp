// The shipped service unit of every daemon: a D-Bus service that systemd
// sees ready once it owns the name its bus policy lets root own, with its
// program, state directory and restart settings; and a daemon that the bus
// takes down is started again by it.

#include "ShippedDaemons.hpp"
#include "ShippedFiles.hpp"

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <PrivateBus.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace policytest {

// gtest names a case by it (PolicyTest.cpp).
void PrintTo(const ShippedDaemon& daemon, std::ostream* out);

}  // namespace policytest

namespace {

using policytest::readFile;
using policytest::ShippedDaemon;

struct ShippedUnit {
    std::string name;  // <name>.service
    std::string busName;
    // ExecStart= after the program directory; "": the daemon's own tests
    // check its command line.
    std::string command;
    std::vector<std::string> lines;  // further lines it must hold
};

const std::vector<ShippedUnit> units = {
    {"gatewarden",
     "com.kovanta.gatewarden",
     "gatewarden",
     {"StateDirectory=evse/gatewarden", "Restart=always", "RestartSec=5"}},
    {"lumend", "com.kovanta.lumend", "lumend", {"StateDirectory=evse/lumend", "Restart=always", "RestartSec=5"}},
    {"morvend",
     "com.kovanta.morvend",
     "morvend",
     {"StateDirectory=evse/morvend", "Restart=always", "RestartSec=5", "After=dbus.service vigild.service",
      // The catalogue where `cmake --install` puts it.
      std::string("Environment=MORVEND_ISSUE_CATALOG=") + MORVEND_INSTALLED_CATALOG}},
    {"plaqued", "com.kovanta.plaqued", "", {"Restart=on-failure", "RestartSec=5"}},
    {"quellan",
     "com.kovanta.quellan",
     "quellan",
     {"StateDirectory=evse/quellan", "Restart=always", "RestartSec=5"}},
    {"sondhelm", "com.kovanta.diagnostics", "sondhelm", {"Restart=on-failure", "RestartSec=5", "KillMode=mixed"}},
    {"tessard", "com.kovanta.tessard", "", {}},
    {"vigild", "com.kovanta.vigild", "", {}},
};

TEST(ShippedUnits, StartEachDaemonAsADBusServiceUnderTheNameItsPolicyLetsRootOwn)
{
    for (const ShippedUnit& u : units) {
        SCOPED_TRACE(u.name);
        const std::string unit = readFile(policytest::unitFile(u.name));
        std::vector<std::string> lines = u.lines;
        lines.push_back("Type=dbus");
        lines.push_back("BusName=" + u.busName);
        if (!u.command.empty())
            lines.push_back(std::string("ExecStart=") + WALLBOX_BINDIR + "/" + u.command);
        for (const std::string& line : lines)
            EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;

        const std::string policy = readFile(policytest::policyFile(u.busName));
        const auto rootPolicy = policy.find("<policy user=\"root\">");
        ASSERT_NE(rootPolicy, std::string::npos) << policy;
        const std::string rules = policy.substr(rootPolicy, policy.find("</policy>", rootPolicy) - rootPolicy);
        EXPECT_NE(rules.find("<allow own=\"" + u.busName + "\"/>"), std::string::npos) << policy;
    }
}

TEST(PlaquedUnit, StartsPlaquedAsADBusServiceOnlyWhenItsEntryListExists)
{
    const std::string unit = readFile(policytest::unitFile("plaqued"));
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    const auto option = command.find("/plaqued -c /");
    ASSERT_NE(option, std::string::npos) << command;
    // The list is device data: without it the unit is skipped, not started
    // to end at once.
    const std::string list = command.substr(option + std::string("/plaqued -c ").size());
    const std::string condition = "\nConditionPathExists=" + list + "\n";
    const auto at = unit.find(condition);
    ASSERT_NE(at, std::string::npos) << condition << unit;
    EXPECT_LT(at, unit.find("\n[Service]")) << "a condition of the [Unit] section";
}

// The values of `key` in the unit, in order (systemd takes the last one of
// a setting such as Restart=; SuccessExitStatus= adds up).
std::vector<std::string> settings(const std::string& unit, const std::string& key)
{
    std::vector<std::string> values;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

// Whether systemd counts the end of the unit's program with `status` as a
// success, which Restart=on-failure leaves as it is.
bool successFor(const std::string& unit, testtools::ExitStatus status)
{
    if (status == 0)
        return true;
    for (const std::string& value : settings(unit, "SuccessExitStatus")) {
        std::istringstream listed(value);
        for (std::string word; listed >> word;) {
            if (word == std::to_string(status))
                return true;
        }
    }
    return false;
}

// The system bus goes away under the running daemon (and comes back). A
// daemon that ends then must be started again by its unit: one whose end
// counts as a success (status 0, or one its unit lists as success) only
// with Restart=always, one that fails with Restart=on-failure too. A
// daemon that runs on needs neither.
class ShippedUnitAfterTheBus : public ::testing::TestWithParam<ShippedDaemon> {};

TEST_P(ShippedUnitAfterTheBus, StartsTheDaemonAgainWhenTheBusEndedIt)
{
    using namespace std::chrono_literals;
    const ShippedDaemon& daemon = GetParam();
    const std::string unit = readFile(policytest::unitFile(daemon.name));
    const std::vector<std::string> restart = settings(unit, "Restart");
    ASSERT_FALSE(restart.empty()) << unit;

    testtools::PrivateBus bus;
    const auto started = daemon.start(bus);
    std::optional<testtools::ExitStatus> status;
    bool ranOn = false;
    bus.restart([&] {
        if (daemon.busGone)
            status = started->process.waitForExit(30s);
        else
            ranOn = !testtools::seenWithin([&] { return !started->process.running(); }, 2s);
    });
    if (!daemon.busGone) {
        EXPECT_TRUE(ranOn) << started->process.output();
        return;
    }
    ASSERT_TRUE(status.has_value()) << "still running without the bus\n" << started->process.output();
    EXPECT_EQ(*status, *daemon.busGone) << started->process.output();
    if (successFor(unit, *status))
        EXPECT_EQ(restart.back(), "always") << "ended with " << *status << ", a success\n" << unit;
    else
        EXPECT_TRUE(restart.back() == "on-failure" || restart.back() == "always") << unit;
}

INSTANTIATE_TEST_SUITE_P(EveryDaemon, ShippedUnitAfterTheBus, ::testing::ValuesIn(policytest::shippedDaemons()),
                         [](const ::testing::TestParamInfo<ShippedDaemon>& daemon) { return daemon.param.name; });

}  // namespace
