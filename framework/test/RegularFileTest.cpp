// The non-blocking reader of a regular file: what stands at the path
// decides, and nothing there is ever waited on.
#include "TempDirectory.hpp"
#include "framework/configuration/RegularFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using framework::configuration::readRegularFile;

// Each row makes one thing in a fresh directory and compares a single readRegularFile() call by
// its result and by its error text.
TEST(RegularFile, ReadsARegularFileAndNothingElseWithoutWaiting)
{
    struct Case {
        const char* name;
        std::function<void(const testtools::TempDirectory&, const std::string&)> make;
        // nullopt means no content was read and differs from an empty string: the empty file gives
        // "", the missing one nullopt, and both leave the error empty.
        std::optional<std::string> content;
        std::string error;
    } const cases[] = {
        {"a regular file", [](const auto& d, const auto&) { d.write("file", std::string(5000, 'x') + "\n"); },
         std::string(5000, 'x') + "\n", ""},
        {"an empty file", [](const auto& d, const auto&) { d.write("file", ""); }, std::string(), ""},
        {"no file", [](const auto&, const auto&) {}, std::nullopt, ""},
        // Opened without blocking: a FIFO without a writer holds nothing up.
        {"a FIFO", [](const auto&, const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
         "not a regular file"},
        {"a directory", [](const auto&, const auto& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         std::nullopt, "not a regular file"},
        {"a path through a file", [](const auto& d, const auto&) { d.write("file", "x"); }, std::nullopt,
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::TempDirectory directory;
        // This row writes "file" but asks for "file/inside", so the lookup fails at a parent that
        // is no directory.
        const std::string path =
            std::string(c.name) == "a path through a file" ? directory.path("file/inside") : directory.path("file");
        c.make(directory, path);
        // Filled beforehand, so the rows that expect "" also prove that the call clears what an
        // earlier use left in the string.
        std::string error = "left over";
        EXPECT_EQ(readRegularFile(path, error), c.content);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
