// The shipped service unit of tessard.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

// Searches the unit's whole text for each setting with its line end, so that "RestartSec=50" does
// not pass for "RestartSec=5".
TEST(TessardUnit, StartsTheDaemonAsADBusServiceAndAgainWhenItFails)
{
    // A file that cannot be opened reads as empty text, and each expectation below then fails.
    std::ifstream file(TESSARD_UNIT);
    const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const char* line : {"Type=dbus\n", "BusName=com.kovanta.tessard\n", "StateDirectory=evse/tessard\n",
                             "Restart=on-failure\n", "RestartSec=5\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
}
