#include "tessard/src/availability/AvailabilityFiles.hpp"

#include <Eventually.hpp>
#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using PowerBoardManager::AvailabilityFiles;
using testtools::eventually;

namespace {

// The files in a directory that can fail: while it is moved aside every
// write fails, for root as well.
class Files : public testing::Test {
protected:
    Files() { std::filesystem::create_directory(states); }

    std::string stored(const std::string& name) const
    {
        return directory.exists("state/" + name) ? directory.read("state/" + name) : "absent";
    }
    void failDisk() { std::filesystem::rename(states, aside); }
    void repairDisk() { std::filesystem::rename(aside, states); }

    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string states = directory.path("state");
    const std::string aside = directory.path("state.aside");
    const std::string file = states + "/availabilityState";
    AvailabilityFiles::InMemory memory;
};

}  // namespace

// Both files are read at the start, written only with what they lack, and
// tell what the next start applies.
TEST_F(Files, AreReadAtTheStartAndWrittenWithWhatTheyLack)
{
    directory.write("state/availabilityState", "0");
    directory.write("state/availabilityChangeScheduled", "1\n");
    AvailabilityFiles files(file, [this] { return memory; });
    EXPECT_EQ(files.storedState(), 0u);
    EXPECT_TRUE(files.storedSchedule());
    EXPECT_EQ(files.scheduleFile(), states + "/availabilityChangeScheduled");
    EXPECT_EQ(files.nextStart(), "0");

    std::filesystem::remove(file);
    AvailabilityFiles absent(file, [this] { return memory; });
    EXPECT_EQ(absent.storedState(), std::nullopt);
    EXPECT_EQ(absent.nextStart(), "1 with a change to unavailable scheduled");
    EXPECT_TRUE(absent.write(1, false)) << "an absent state file holds 1";
    EXPECT_EQ(stored("availabilityState"), "absent");
    EXPECT_EQ(stored("availabilityChangeScheduled"), "0");
    EXPECT_TRUE(absent.write(0, false));
    EXPECT_EQ(stored("availabilityState"), "0");
    EXPECT_EQ(absent.nextStart(), "0");
}

// A write that fails leaves the files behind what is in memory: the refusal
// names the file and the reason, and the retries write what memory holds
// then once the back-off has passed.
TEST_F(Files, AFailedWriteIsRetriedWithWhatMemoryHoldsThen)
{
    AvailabilityFiles files(file, [this] { return memory; });
    files.setBackoff({20ms, 40ms});
    EXPECT_EQ(files.retryLook(), 20ms);
    failDisk();
    memory = {0, false};
    EXPECT_FALSE(files.saveNow());
    EXPECT_TRUE(files.isBehind());
    EXPECT_EQ(files.lastFailedPath(), file);
    EXPECT_EQ(std::string(files.cannotStoreLastWrite().what()),
              "Cannot store the availability state in " + file + ": " + std::strerror(ENOENT) +
                  "; nothing was changed");
    repairDisk();
    memory = {1, true};
    EXPECT_TRUE(eventually([&] { return files.saveIfDue(); }));
    EXPECT_FALSE(files.isBehind());
    EXPECT_EQ(stored("availabilityState"), "absent") << "1 is what no file holds";
    EXPECT_EQ(stored("availabilityChangeScheduled"), "1");
}

// A state written for a change the board refused is put back (no file when
// there was none); one that cannot be put back is said at error level with
// what the next start would apply, and left to the retries.
TEST_F(Files, ARefusedStateIsPutBackOrSaidAndRetried)
{
    AvailabilityFiles files(file, [this] { return memory; });
    ASSERT_TRUE(files.writeState(0).empty());
    files.putBack(0, std::nullopt);
    EXPECT_EQ(stored("availabilityState"), "absent");
    EXPECT_FALSE(files.isBehind());

    ASSERT_TRUE(files.writeState(0).empty());
    failDisk();
    files.putBack(0, 1u);
    EXPECT_TRUE(files.isBehind());
    EXPECT_TRUE(journal.contains(LOG_ERR, "Availability state file " + file +
                                              " holds 0, which was not put into effect, and cannot be put back to 1 (" +
                                              std::strerror(ENOENT) +
                                              "): until it is written again the next start applies 0"));
    repairDisk();
}
