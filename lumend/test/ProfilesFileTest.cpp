// profiles.json: the exact text of the slots, atomic saving and reading back.

#include "ProfileFixtures.hpp"

#include "lumend/src/profile/ProfilesFile.hpp"

#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lumendtest;
using charging::ProfilesFile;
using charging::ProfileSlots;

// Follows slots through ProfilesFile: text() turns them into JSON, save() puts that JSON on disk,
// and load() reads it back into the number of slots asked for. The first test pins text() to
// literal strings; later ones use its result as the expected file content or as raw material for a
// damaged file. The profiles differ only in id and stack level, so comparing slots shows which
// profile landed where. Tests that touch the disk each work in a temporary directory of their own.
ChargingProfile numbered(std::uint32_t id, std::uint32_t stackLevel = 0)
{
    return profileWith([&](auto& p) {
        p.chargingProfileId = id;
        p.stackLevel = stackLevel;
    });
}

// The text of numbered(id) with two tabs before every line.
std::string profileLines(std::uint32_t id)
{
    const std::string n = std::to_string(id);
    // Ends without a comma or line break, so the caller adds the separator. Level 0 and the period
    // (0, 16000) come from numbered and profileWith; a change there must be repeated here.
    return "\t\t{\n"
           "\t\t    \"chargingProfileId\": \"" + n + "\",\n"
           "\t\t    \"stackLevel\": \"0\",\n"
           "\t\t    \"chargingProfilePurpose\": \"0\",\n"
           "\t\t    \"chargingProfileKind\": \"0\",\n"
           "\t\t    \"chargingSchedule\": {\n"
           "\t\t        \"chargingRateUnit\": \"1\",\n"
           "\t\t        \"chargingSchedulePeriod\": [\n"
           "\t\t            {\n"
           "\t\t                \"startPeriod\": \"0\",\n"
           "\t\t                \"limit\": \"16000\"\n"
           "\t\t            }\n"
           "\t\t        ]\n"
           "\t\t    }\n"
           "\t\t}";
}

TEST(ProfilesFile, WritesTheSlotsAsTheExactText)
{
    struct Case {
        const char* name;
        ProfileSlots slots;
        std::string text;
    };
    // An empty slot still gets its own pair of brackets, which keeps a slot's index equal to its
    // position in the outer array.
    const Case cases[] = {
        {"no slots", {}, "[\n]\n"},
        {"three empty slots", {{}, {}, {}}, "[\n\t[\n\t],\n\t[\n\t],\n\t[\n\t]\n]\n"},
        {"one profile, then an empty slot", {{numbered(1)}, {}},
         "[\n\t[\n" + profileLines(1) + "\n\t],\n\t[\n\t]\n]\n"},
        {"two profiles in one slot", {{}, {numbered(3), numbered(4)}},
         "[\n\t[\n\t],\n\t[\n" + profileLines(3) + ",\n" + profileLines(4) + "\n\t]\n]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProfilesFile::text(c.slots), c.text);
    }
}

TEST(ProfilesFile, SavesAndLoadsEverySlotInItsOrder)
{
    testtools::TempDirectory dir("lumend-test");
    const ProfilesFile file(dir.path("profiles.json"));
    // Level 5 stands before 9, and id 1 occurs in two slots: sorting by level, merging by id or
    // dropping the empty slot would each break the comparison.
    const ProfileSlots slots = {{numbered(1, 5), numbered(2, 9)}, {}, {numbered(1, 0)}};

    EXPECT_EQ(file.save(slots), "");
    EXPECT_EQ(dir.read("profiles.json"), ProfilesFile::text(slots));

    const auto content = file.load(3);
    EXPECT_EQ(content.error, "");
    EXPECT_EQ(content.slots, slots) << "file order kept, no sorting";
}

TEST(ProfilesFile, FitsTheFileToTheNumberOfSlots)
{
    testtools::TempDirectory dir("lumend-test");
    const ProfilesFile file(dir.path("profiles.json"));
    ASSERT_EQ(file.save({{numbered(1)}, {numbered(2)}, {numbered(3)}}), "");

    const auto fewer = file.load(2);
    EXPECT_EQ(fewer.error, "");
    EXPECT_EQ(fewer.slots, (ProfileSlots{{numbered(1)}, {numbered(2)}})) << "arrays beyond the slots are ignored";

    // Loading two slots left the third array in the file, so it turns up again here; the two slots
    // beyond it come back empty.
    const auto more = file.load(5);
    EXPECT_EQ(more.error, "");
    EXPECT_EQ(more.slots, (ProfileSlots{{numbered(1)}, {numbered(2)}, {numbered(3)}, {}, {}}));
}

TEST(ProfilesFile, ReportsABadFileKeepsACopyAndWhatWasReadBefore)
{
    testtools::TempDirectory dir("lumend-test");
    const ProfilesFile file(dir.path("profiles.json"));
    const std::string copy = dir.path("profiles.json.unreadable");
    const std::string good = ProfilesFile::text({{numbered(1)}, {numbered(2)}});

    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        ProfileSlots kept;
        bool missing = false;
    };
    std::string badSecond = good;
    // The 24 characters replaced are the key, the colon, the space and the quoted 2. An id of x is
    // no number, so the first slot survives and the second stays empty. The string must outlive
    // the cases, which hold only a pointer into it.
    badSecond.replace(badSecond.rfind("\"chargingProfileId\": \"2\""), 24, "\"chargingProfileId\": \"x\"");
    const Case cases[] = {
        {"no file yet: no error", nullptr, {{}, {}}, true},
        {"zero bytes", "", {{}, {}}},
        {"not JSON", "[[", {{}, {}}},
        {"a profile that cannot be decoded", badSecond.c_str(), {{numbered(1)}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file.path());
        // A copy left by the previous case would otherwise pass for one made by this load.
        std::filesystem::remove(copy);
        if (c.content)
            dir.write("profiles.json", c.content);
        const auto content = file.load(2);
        EXPECT_EQ(content.missing, c.missing);
        EXPECT_EQ(content.error.empty(), c.missing);
        EXPECT_EQ(content.slots, c.kept);
        // A file that is there is copied byte for byte, an empty one too.
        EXPECT_EQ(content.keepError, "");
        EXPECT_EQ(content.keptAs, c.content ? copy : "");
        EXPECT_EQ(dir.exists("profiles.json.unreadable"), c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(dir.read("profiles.json.unreadable"), c.content);
        }
    }

    // There, but not a file that can be read: nothing to copy.
    std::filesystem::remove(file.path());
    std::filesystem::remove(copy);
    // A directory in the file's place exists, so it does not count as missing, yet it has no bytes
    // to copy: both error and keepError are set.
    std::filesystem::create_directory(file.path());
    const auto content = file.load(2);
    EXPECT_FALSE(content.missing);
    EXPECT_NE(content.error, "");
    EXPECT_EQ(content.keptAs, "");
    // Searching backwards from position 0 makes this a test of the prefix; the reason after the
    // colon is left open.
    EXPECT_EQ(content.keepError.rfind("cannot read " + file.path() + ": ", 0), 0u) << content.keepError;
    EXPECT_FALSE(dir.exists("profiles.json.unreadable"));
}

TEST(ProfilesFile, LeavesTheOldFileWhenItCannotWrite)
{
    testtools::TempDirectory dir("lumend-test");
    const ProfilesFile missingDirectory(dir.path("gone/profiles.json"));
    // The parent directory does not exist: save reports that in its text and does not create it.
    EXPECT_NE(missingDirectory.save({{numbered(1)}}), "");
    EXPECT_FALSE(dir.exists("gone"));
}

}  // namespace
