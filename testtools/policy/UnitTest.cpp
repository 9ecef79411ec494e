// The shipped service unit of every daemon: a D-Bus service that systemd
// sees ready once it owns the name its bus policy lets root own, with its
// program, state directory and restart settings.

#include "ShippedFiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using policytest::readFile;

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
     {"StateDirectory=evse/gatewarden", "Restart=on-failure", "RestartSec=5"}},
    {"lumend", "com.kovanta.lumend", "lumend", {"StateDirectory=evse/lumend", "Restart=on-failure", "RestartSec=5"}},
    {"morvend",
     "com.kovanta.morvend",
     "morvend",
     {"StateDirectory=evse/morvend", "Restart=on-failure", "RestartSec=5", "After=dbus.service vigild.service",
      // The catalogue where `cmake --install` puts it.
      std::string("Environment=MORVEND_ISSUE_CATALOG=") + MORVEND_INSTALLED_CATALOG}},
    {"plaqued", "com.kovanta.plaqued", "", {"Restart=on-failure"}},
    {"quellan",
     "com.kovanta.quellan",
     "quellan",
     {"StateDirectory=evse/quellan", "Restart=on-failure", "RestartSec=5"}},
    {"sondhelm", "com.kovanta.diagnostics", "sondhelm", {"Restart=on-failure", "KillMode=mixed"}},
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

}  // namespace
