// Start-up pieces of the daemon: where its files lie and what it takes from
// its environment.

#include "lumend/src/app/Environment.hpp"
#include "lumend/src/app/StatePaths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(StatePaths, TakeTheStateDirectoryAsGivenOrFallBackToTheProgramsName)
{
    struct Case {
        const char* variable;  // null: unset
        std::string program;
        std::string directory;
    } cases[] = {
        {"/var/lib/evse/lumend", "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {"/tmp/state/", "/usr/bin/lumend", "/tmp/state/"},
        {"relative", "lumend", "relative"},
        {"", "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {nullptr, "/usr/bin/lumend", "/var/lib/evse/lumend"},
        {nullptr, "./build/lumend-test", "/var/lib/evse/lumend-test"},
        {nullptr, "/usr/bin/", "/var/lib/evse/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " " + c.program);
        const auto paths = charging::statePaths(c.variable, c.program);
        EXPECT_EQ(paths.directory, c.directory);
        EXPECT_EQ(paths.entriesFile, c.directory + "/entries.json");
        EXPECT_EQ(paths.profilesFile, c.directory + "/profiles.json");
    }
    EXPECT_EQ(charging::statePaths("/tmp/state/", "lumend").profilesFile, "/tmp/state//profiles.json")
        << "a trailing slash is kept";
}

TEST(Environment, PointsTheDaemonAtAnotherEntryDefinitionFile)
{
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
    EXPECT_EQ(charging::entryDefinitionFile(), "/etc/lumend/entrydefinition.json");
    ::setenv("LUMEND_ENTRY_DEFINITION_FILE", "", 1);
    EXPECT_EQ(charging::entryDefinitionFile(), "/etc/lumend/entrydefinition.json");
    ::setenv("LUMEND_ENTRY_DEFINITION_FILE", "/build/entrydefinition.json", 1);
    EXPECT_EQ(charging::entryDefinitionFile(), "/build/entrydefinition.json");
    ::unsetenv("LUMEND_ENTRY_DEFINITION_FILE");
}

}  // namespace
