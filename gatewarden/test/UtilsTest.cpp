/*
 * Checks the tag masking, atomic file writing and file lookup helpers against real files. Each
 * test that touches the disk makes its own temporary directory, so the entry counts see just what
 * that test left there.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/configuration/AtomicFile.hpp"
#include "gatewarden/src/util/Utils.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden {

using framework::configuration::writeFileAtomically;
namespace {

namespace fs = std::filesystem;
using test::readFile;


TEST(RedactIdTag, ShowsOnlyTheLastFourCharacters) {
  // A tag of four characters is masked whole, since its last four would be all of it; the
  // ten-character one keeps C3D4.
  const std::pair<std::string, std::string> cases[] = {
      {"", "****"}, {"ABCD", "****"}, {"04A1B2C3D4", "****C3D4"}};
  for (const auto& [tag, shown] : cases) {
    EXPECT_EQ(redactIdTag(tag), shown) << tag;
  }
}

TEST(WriteFileAtomically, ReplacesTheContentAndLeavesNoTemporaryFile) {
  testtools::TempDirectory dir{"gatewarden-test"};
  const fs::path path = std::filesystem::path(dir.path()) / "list.json";
  // Longer than the new text, so overwriting without truncation would leave a tail behind "new".
  std::ofstream(path) << "old content that is longer";
  EXPECT_EQ(writeFileAtomically(path, "new"), "");
  EXPECT_EQ(readFile(path), "new");
  // One entry means list.json alone; a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, ReportsAFailureAndKeepsTheOldFile) {
  testtools::TempDirectory dir{"gatewarden-test"};
  const fs::path path = std::filesystem::path(dir.path()) / "missing-dir" / "list.json";
  const std::string error = writeFileAtomically(path, "new");
  EXPECT_EQ(error, "No such file or directory");

  // A directory in the way of the rename: the temporary file goes again.
  const fs::path blocked = std::filesystem::path(dir.path()) / "blocked";
  fs::create_directories(blocked / "child");
  EXPECT_NE(writeFileAtomically(blocked, "new"), "");
  EXPECT_TRUE(fs::is_directory(blocked));
  // Not recursive: "blocked" counts once, "child" not at all, and a created "missing-dir" would
  // show too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileExists, IsTrueOnlyForAReadableFile) {
  testtools::TempDirectory dir{"gatewarden-test"};
  EXPECT_FALSE(fileExists(std::filesystem::path(dir.path()) / "absent"));
  // The unnamed stream closes at the semicolon, before the check.
  std::ofstream(std::filesystem::path(dir.path()) / "present") << "x";
  EXPECT_TRUE(fileExists(std::filesystem::path(dir.path()) / "present"));
}

}  // namespace
}  // namespace gatewarden
