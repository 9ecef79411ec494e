// A daemon held at the read of its stored file: the read waits for the
// test's release, and the file is an ordinary one afterwards.

#include "HeldFile.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Returns only at the end of the file, so a held file keeps the caller here. A file that cannot be
// opened gives an empty string.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HeldFile, HoldsTheReadUntilReleasedAndLeavesARegularFile)
{
    testtools::TempDirectory dir("held-file");
    testtools::HeldFile held(dir.path("profiles.json"));
    std::atomic<bool> done{false};
    std::string content;
    std::thread reader([&] {
        content = readWhole(dir.path("profiles.json"));
        done = true;
    });
    ASSERT_TRUE(held.opened());
    // The reader has the file open by now, so a false `done` means that its read is waiting.
    EXPECT_FALSE(done);
    held.release("[1, 2]\n");
    // `content` is a plain string written by the other thread; only the join makes it readable
    // here.
    reader.join();
    EXPECT_EQ(content, "[1, 2]\n");
    struct stat info {};
    ASSERT_EQ(::stat(dir.path("profiles.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(dir.read("profiles.json"), "[1, 2]\n");
    // One entry: the release leaves no helper file beside the profile.
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(HeldFile, TellsWhenNobodyReadsAndFreesAHeldReaderAtItsEnd)
{
    testtools::TempDirectory dir("held-file");
    std::string content = "unset";
    std::thread reader;
    {
        testtools::HeldFile held(dir.path("state"));
        EXPECT_FALSE(held.opened(20ms));
        reader = std::thread([&] { content = readWhole(dir.path("state")); });
        ASSERT_TRUE(held.opened());
    }
    reader.join();
    // "unset" would mean that the read never ended; an empty string means that it ended without
    // data.
    EXPECT_EQ(content, "");
    EXPECT_FALSE(dir.exists("state"));
}

}  // namespace
