// The boot id that stamps what a running session leaves on disk.

#include "framework/BootId.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(BootId, IsTheFirstLineOfTheFileWithoutSurroundingBlanks)
{
    testtools::TempDirectory directory("boot-id");
    struct Case {
        const char* content;
        const char* id;
    };
    const Case cases[] = {
        {"5c8e0f1a-0b6d-4a43-9d0e-3f7b2a1c9e44\n", "5c8e0f1a-0b6d-4a43-9d0e-3f7b2a1c9e44"},
        {"  boot-2 \r\nsecond line\n", "boot-2"},
        {"", ""},
        {" \n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(framework::readBootId(directory.write("boot_id", c.content)), c.id);
    }
    EXPECT_EQ(framework::readBootId(directory.path("missing")), "");
}

// Read once per process: a file changed later (the next boot) is not this
// boot's. Nothing matches an unreadable id, not even an empty stamp.
TEST(BootId, OnlyTheStampOfThisBootIsCurrent)
{
    testtools::TempDirectory directory("boot-id");
    ::setenv(framework::bootIdFileVariable, directory.write("boot_id", "boot-1\n").c_str(), 1);
    EXPECT_EQ(framework::currentBootId(), "boot-1");
    directory.write("boot_id", "boot-2\n");
    EXPECT_TRUE(framework::isCurrentBoot("boot-1"));
    EXPECT_FALSE(framework::isCurrentBoot("boot-2"));
    EXPECT_FALSE(framework::isCurrentBoot(""));
}

}  // namespace
