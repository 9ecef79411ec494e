// The atomic file writer, with the unnamed temporary file and with the named
// one of filesystems without O_TMPFILE; killed writers in a loop.
#include "TempDirectory.hpp"
#include "framework/configuration/AtomicFile.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using framework::configuration::TemporaryFile;
using framework::configuration::writeFileAtomically;

// Looks at the top level only; treeOf() also descends into subdirectories.
std::set<std::string> entriesOf(const testtools::TempDirectory& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    return names;
}

// Every file and directory below `dir`, as paths relative to it.
std::set<std::string> treeOf(const testtools::TempDirectory& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        names.insert(entry.path().lexically_relative(dir.path()).string());
    return names;
}

std::size_t temporariesOf(const testtools::TempDirectory& dir, const std::string& name)
{
    std::size_t count = 0;
    // rfind() with position 0 tests for a prefix: for "state", "state.tmp.1.2" counts and
    // "state.json.tmp.99999.0" does not.
    for (const auto& entry : entriesOf(dir))
        count += entry.rfind(name + ".tmp.", 0) == 0 ? 1 : 0;
    return count;
}

mode_t modeOf(const std::string& path)
{
    struct stat status {};
    // Keeps the permission, set-id and sticky bits and drops the file type. A file that cannot be
    // examined gives 0, which matches none of the expected modes.
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Each test runs once for each way of making the temporary file; write() passes the current one
// on.
class AtomicFile : public ::testing::TestWithParam<TemporaryFile> {
protected:
    // The umask belongs to the whole process, so it is fixed for predictable modes and put back
    // afterwards: 0666 without 022 gives 0644.
    AtomicFile() : previousUmask_(::umask(022)) {}
    ~AtomicFile() override { ::umask(previousUmask_); }

    std::string write(const std::string& path, const std::string& content, long mode = -1) const
    {
        return writeFileAtomically(path, content, mode, GetParam());
    }

    testtools::TempDirectory dir{"atomicfile-test"};

private:
    mode_t previousUmask_;
};

TEST_P(AtomicFile, WritesTheNewContentWithItsModeAndLeavesNoTemporaryFile)
{
    // The cases share one directory and run in order. `tree` lists everything that may remain, so
    // a leftover temporary file fails the comparison.
    const struct {
        const char* what;
        std::function<void(const testtools::TempDirectory&)> arrange;
        long mode;
        const char* written;  // the regular file that gets the content
        mode_t expectedMode;
        std::set<std::string> tree;  // everything in the directory afterwards
    } cases[] = {
        {"a new file, 0666 before the umask", [](const auto&) {}, -1, "state", 0644, {"state"}},
        {"a longer file replaced", [](const auto& d) { d.write("state", "old content that is longer"); }, -1,
         "state", 0644, {"state"}},
        {"exactly the given mode", [](const auto& d) { d.write("state", "old"); }, 0640, "state", 0640, {"state"}},
        {"through a symbolic link: the link stays",
         [](const auto& d) {
             d.write("real/state", "old");
             fs::create_symlink("real/state", d.path("state"));
         },
         0600, "real/state", 0600, {"state", "real", "real/state"}},
        {"a dangling link replaced itself", [](const auto& d) { fs::create_symlink("gone", d.path("state")); }, -1,
         "state", 0644, {"state"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left. remove() deletes a symbolic link itself and not its
        // target, and a missing path is no error for either call.
        fs::remove_all(dir.path("real"));
        fs::remove(dir.path("state"));
        c.arrange(dir);
        // Only the case that writes "real/state" expects "state" to be a link still; the dangling
        // link must have become a regular file.
        const bool throughLink = c.written != std::string("state");

        // An empty result means success; otherwise the writer returns the error text.
        EXPECT_EQ(write(dir.path("state"), "new", c.mode), "");
        EXPECT_EQ(dir.read(c.written), "new");
        // symlink_status() does not follow links, so a link at this path would fail the check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path(c.written))));
        EXPECT_EQ(fs::is_symlink(dir.path("state")), throughLink);
        EXPECT_EQ(modeOf(dir.path(c.written)), c.expectedMode);
        EXPECT_EQ(treeOf(dir), c.tree);
    }
}

TEST_P(AtomicFile, ReportsAFailedStepKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    EXPECT_EQ(write(dir.path("missing-dir/state"), "new"), "No such file or directory");

    // A directory in the way of the rename.
    fs::create_directories(dir.path("blocked/child"));
    // The target is a directory with a child, so a file cannot be renamed over it. The listing
    // below shows that neither this attempt nor the one with the missing parent left anything
    // behind.
    EXPECT_EQ(write(dir.path("blocked"), "new"), "Is a directory");
    EXPECT_TRUE(fs::is_directory(dir.path("blocked/child")));
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"blocked"});
}

TEST_P(AtomicFile, RemovesTheTemporaryFilesThatNoWriterHoldsBeforeItWrites)
{
    dir.write("state", "old");
    const std::set<std::string> kept{
        "state",
        "state.tmp.1.2",          // held by a writer (locked below)
        "state.tmp.backup",       // not a temporary name
        "state.tmp.12.3.4",       // not a temporary name
        "other.tmp.99999.0",      // another file's
        "state.json.tmp.99999.0"  // another file's
    };
    for (const auto& name : kept)
        if (name != "state")
            dir.write(name, "x");
    // Both names have the form of a temporary file of "state", two numbers after ".tmp.", and
    // nobody locks them, so the next write must remove them.
    for (const char* stale : {"state.tmp.99999.0", "state.tmp.4194304.17"})
        dir.write(stale, "left by a crash");
    // An flock() lock belongs to the open file description, so it conflicts with the writer's own
    // open of the file even though both are in this process.
    const int held = ::open(dir.path("state.tmp.1.2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(write(dir.path("state"), "new"), "");
    EXPECT_EQ(dir.read("state"), "new");
    // The two stale files are gone, while the locked one and the four with other names survive.
    EXPECT_EQ(entriesOf(dir), kept);
    ::close(held);

    // Closing the descriptor released the lock, so "state.tmp.1.2" is now stale too. That leaves
    // "state.tmp.backup" and "state.tmp.12.3.4".
    EXPECT_EQ(write(dir.path("state"), "newer"), "");
    EXPECT_EQ(temporariesOf(dir, "state"), 2u) << "only the two that are not temporary names";
}

// A writer killed at random points, as a daemon in a crash loop: the file
// holds the old or the new content each time, stale temporary files never
// pile up, and the first write of the next run removes what the last kill
// left.
TEST_P(AtomicFile, KilledWritersLeaveTheOldOrNewContentAndNoTemporaryFile)
{
    const std::string path = dir.path("state.json");
    // The contents differ in both letter and length, so a truncated file or a mixture of the two
    // equals neither.
    const std::string contents[] = {std::string(32 * 1024, 'a'), std::string(24 * 1024, 'b')};
    ASSERT_EQ(write(path, contents[0]), "");
    std::random_device seedSource;
    // Shown with any failure, so that the same sequence of delays can be used again.
    const unsigned seed = seedSource();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfter_us(0, 10000);

    constexpr int kRounds = 80;
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The child leaves this loop only by _exit() or by the kill, so it never runs the rest
            // of the test. Odd rounds write the 'b' content and even ones the 'a' content, so
            // successive writes always change the file.
            for (unsigned n = 1;; ++n) {
                writeFileAtomically(path, contents[n % 2], -1, GetParam());
                // Reports once, after the first complete write; later writes stay silent.
                if (n == 1 && ::write(ready[1], "w", 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(ready[1]);
        // The child has written once and is in its loop (bounded wait).
        pollfd readable{ready[0], POLLIN, 0};
        // Waits at most 10 seconds. The result is asserted only after the child has been killed
        // and reaped, so that a failure leaves no process running.
        const bool started = ::poll(&readable, 1, 10000) == 1;
        ::close(ready[0]);
        // Not a synchronisation: the pause picks the kill point in the loop.
        if (started)
            std::this_thread::sleep_for(std::chrono::microseconds(killAfter_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, nothing writes any more and its locks are released, so the
        // checks below see a settled directory.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "round " << round << ": the child did not write";

        const std::string now = dir.read("state.json");
        ASSERT_TRUE(now == contents[0] || now == contents[1])
            << "round " << round << ": torn file of " << now.size() << " bytes";
        // Every write first removes the leftovers that nobody holds, so only the write that was
        // interrupted can leave one file.
        ASSERT_LE(temporariesOf(dir, "state.json"), 1u) << "round " << round;
    }
    // This write has to clear the leftover of the last round as well as store its content.
    ASSERT_EQ(write(path, "after the restart"), "");
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"state.json"});
}

INSTANTIATE_TEST_SUITE_P(Temporary, AtomicFile,
                         ::testing::Values(TemporaryFile::UnnamedWherePossible, TemporaryFile::Named),
                         [](const ::testing::TestParamInfo<TemporaryFile>& kind) {
                             // Becomes the suffix of the test name, so a failure shows which kind
                             // of temporary file was in use.
                             return kind.param == TemporaryFile::Named ? "Named" : "Unnamed";
                         });

}  // namespace
