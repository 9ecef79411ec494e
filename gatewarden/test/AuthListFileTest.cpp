/*
 * Checks how the local list and the remote cache reach their JSON files and come back: the exact
 * text, refused files, trimming and the delayed save. Each test has its own temporary directory
 * and one hand-driven clock, which it passes for both clock arguments of LocalAuth and RemoteAuth.
 * The usual path is a change or a load, a step of the clock, then saveIfDue(); the outcome is read
 * from isDirty(), the file and the captured log. One test instead runs two real threads against
 * the same list.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gatewarden/src/authlist/AuthListFile.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/test/support/FakeClocks.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden::authlist {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using test::countOf;

// Leaves the optional members unset; the JSON text then has no line for them, as the expected text
// of entry B shows.
AuthEntry entry(const std::string& tag, std::uint32_t status) {
  AuthEntry e;
  e.idTag = tag;
  e.status = status;
  return e;
}


class AuthListFiles : public ::testing::Test {
protected:
  // Must stay ahead of the two paths: members are initialised in the order of declaration, and
  // both paths are built from `dir`.
  testtools::TempDirectory dir{"gatewarden-test"};
  test::FakeClocks clock{1700000000};
  test::LoggerSettings logger{7};
  const std::string listPath = dir.path("gatewarden_local_auth_list.json");
  const std::string cachePath = dir.path("gatewarden_remote_auth_cache.json");
};

// The text is compared byte for byte, so the alphabetical order of the members, the indent and the
// blanks around the colons are all part of the format.
TEST_F(AuthListFiles, WritesSortedMembersIndentedByThreeSpaces) {
  LocalAuthList list;
  AuthEntry full = entry("04A1", 0);
  full.expiryDate = 1893456000;
  full.parentIdTag = "P1";
  full.lastUpdate = 5;  // never stored
  list.update(7, false, {full, entry("B", 2)});
  EXPECT_EQ(toJsonText(list),
            "{\n"
            "   \"ident\" : \"LocalAuthList\",\n"
            "   \"items\" : \n"
            "   [\n"
            "      {\n"
            "         \"expiryDate\" : 1893456000,\n"
            "         \"idTag\" : \"04A1\",\n"
            "         \"parentIdTag\" : \"P1\",\n"
            "         \"status\" : 0\n"
            "      },\n"
            "      {\n"
            "         \"idTag\" : \"B\",\n"
            "         \"status\" : 2\n"
            "      }\n"
            "   ],\n"
            "   \"version\" : 7\n"
            "}");
  // Unlike the list, the cache has no version in its file, but its entries keep their counter.
  RemoteAuthCache cache;
  AuthEntry counted = entry("C", 0);
  counted.counter = 3;
  cache.entries = {counted};
  EXPECT_EQ(toJsonText(cache),
            "{\n"
            "   \"ident\" : \"RemoteAuthCache\",\n"
            "   \"items\" : \n"
            "   [\n"
            "      {\n"
            "         \"counter\" : 3,\n"
            "         \"idTag\" : \"C\",\n"
            "         \"status\" : 0\n"
            "      }\n"
            "   ]\n"
            "}");
}

// A load that fails must leave nothing half taken over. In "item without status" the entry A is
// valid and the version is 1, yet because of B the list ends with size 0, version 0 and no pending
// save.
TEST_F(AuthListFiles, LoadFailuresLeaveTheListEmptyAndAreLogged) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file; "": a directory
    const char* message;
  } cases[] = {
      {"no file yet: the first start, no error", nullptr,
       "INFO:   No local authorisation list file yet, starting with an empty one: "},
      {"a directory in its place", "", "ERROR:  Invalid JSON: "},
      {"not JSON", "{ \"ident\": ", "ERROR:  Invalid JSON: "},
      {"not an object", "[1]", "ERROR:  Not a localAuthList file"},
      {"wrong ident", R"({"ident": "RemoteAuthCache", "version": 1})", "ERROR:  Not a localAuthList file"},
      {"version not an integer", R"({"ident": "LocalAuthList", "version": "1"})",
       "ERROR:  Failed to load localAuthList - invalid content"},
      {"item without status", R"({"ident": "LocalAuthList", "version": 1, "items": [{"idTag": "A", "status": 0}, {"idTag": "B"}]})",
       "ERROR:  Failed to load localAuthList - invalid content"},
      {"negative status", R"({"ident": "LocalAuthList", "version": 1, "items": [{"idTag": "A", "status": -1}]})",
       "ERROR:  Failed to load localAuthList - invalid content"},
      {"idTag not a string", R"({"ident": "LocalAuthList", "version": 1, "items": [{"idTag": 5, "status": 0}]})",
       "ERROR:  Failed to load localAuthList - invalid content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is shared by the cases: a directory left by one would keep the next from writing
    // its file. remove_all() takes files and directories and accepts a path that is not there.
    fs::remove_all(listPath);
    if (c.content != nullptr && *c.content == '\0') {
      fs::create_directory(listPath);
    } else if (c.content != nullptr) {
      writeFile(listPath, c.content);
    }
    LocalAuth local(listPath, false, 300, clock, clock);
    // Starts as true, so that the false checked below can only come from load().
    bool loaded = true;
    const std::string log = test::captureStdout([&] { loaded = local.load(); });
    EXPECT_FALSE(loaded);
    EXPECT_EQ(countOf(log, c.message), 1) << log;
    // A missing file is the one case without an error line; the INFO line of the first start takes
    // its place.
    EXPECT_EQ(countOf(log, "ERROR:  "), c.content != nullptr ? 1 : 0) << log;
    EXPECT_EQ(local.getSize(), 0u);
    EXPECT_EQ(local.getVersion(), 0);
    EXPECT_FALSE(local.isDirty());
  }
}

// The message must name the path, and the ERROR count must be 0, so that a first start does not
// look like a damaged installation.
TEST_F(AuthListFiles, AMissingCacheFileIsTheFirstStartNotAnError) {
  RemoteAuth remote(cachePath, false, 300, clock, clock);
  bool loaded = true;
  const std::string log = test::captureStdout([&] { loaded = remote.load(3, 50); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(countOf(log, "INFO:   No remote authorisation cache file yet, starting with an empty one: " + cachePath), 1)
      << log;
  EXPECT_EQ(countOf(log, "ERROR:  "), 0) << log;
  EXPECT_EQ(remote.getSize(), 0u);
}

TEST_F(AuthListFiles, CacheFileOfTheWrongKindIsRefused) {
  // Valid JSON with a valid item: the ident is all that can make load() refuse it. Without that
  // check a list file could be read as a cache.
  writeFile(cachePath, R"({"ident": "LocalAuthList", "items": [{"idTag": "A", "status": 0}]})");
  RemoteAuth remote(cachePath, false, 300, clock, clock);
  bool loaded = true;
  const std::string log = test::captureStdout([&] { loaded = remote.load(3, 50); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(countOf(log, "ERROR:  Not a remoteAuthCache file"), 1) << log;
  EXPECT_EQ(remote.getSize(), 0u);
}

// Softer than a bad item, which fails the whole load: here load() succeeds and takes version 4,
// with no entries.
TEST_F(AuthListFiles, ItemsThatAreMissingOrNoArrayGiveAnEmptyList) {
  for (const char* content : {R"({"ident": "LocalAuthList", "version": 4})",
                              R"({"ident": "LocalAuthList", "version": 4, "items": {"a": 1}})"}) {
    SCOPED_TRACE(content);
    writeFile(listPath, content);
    LocalAuth local(listPath, false, 300, clock, clock);
    EXPECT_TRUE(local.load());
    EXPECT_EQ(local.getVersion(), 4);
    EXPECT_EQ(local.getSize(), 0u);
  }
}

TEST_F(AuthListFiles, LocalListRoundTripsAndIsWrittenAgainAfterItsDelay) {
  {
    // No saveIfDue() runs in this block, so what the second LocalAuth reads was written when this
    // one went out of scope.
    LocalAuth local(listPath, true, 300, clock, clock);
    AuthEntry e = entry("A", 0);
    e.expiryDate = 1893456000;
    e.parentIdTag = "P";
    // The update is a full one, so B with status 1 is stored as a refusal and not taken as a
    // removal; lookup("B") below therefore answers false, not none.
    local.update(5, false, {e, entry("B", 1)});
  }  // saved by the destructor
  LocalAuth loaded(listPath, false, 300, clock, clock);
  ASSERT_TRUE(loaded.load());
  EXPECT_EQ(loaded.getVersion(), 5);
  const auto entries = loaded.getList().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].expiryDate, 1893456000u);
  EXPECT_EQ(entries[0].parentIdTag, "P");
  EXPECT_EQ(loaded.lookup("A"), true);
  EXPECT_EQ(loaded.lookup("B"), false);
  EXPECT_TRUE(loaded.contains("B"));
  EXPECT_FALSE(loaded.contains("C"));
  // The load counts as a change: written again storeDelay later.
  EXPECT_TRUE(loaded.isDirty());
  // Removed so that the exists() below proves a new write. The load marked the list dirty at
  // second 1700000000: after 299 seconds the delay of 300 is not over, one second later it is.
  fs::remove(listPath);
  clock.advance(299);
  EXPECT_FALSE(loaded.saveIfDue(300));
  clock.advance(1);
  EXPECT_TRUE(loaded.saveIfDue(300));
  EXPECT_TRUE(fs::exists(listPath));
  EXPECT_FALSE(loaded.isDirty());
}

// The housekeeping's delayed save (timer thread) and an UpdateLocalAuthList
// (main loop) write at the same moment: the file must end with the update
// that was answered, not with the list the delayed save took before it.
TEST_F(AuthListFiles, AnUpdateThatMeetsTheDelayedSaveIsWhatTheFileKeeps) {
  // The threads meet at a different point in each round, hence the 100 tries. Each round has its
  // own version, so a file left by an earlier round cannot pass for this one; starting at 1 keeps
  // it apart from version 0 of the OLD list.
  for (std::int32_t version = 1; version <= 100; ++version) {
    LocalAuth local(listPath, false, 300, clock, clock);
    bool answered = false;
    test::captureStdout([&] {
      local.update(0, false, {entry("OLD", 0)});  // waits for the delayed save
      std::atomic<bool> go{false};
      std::thread housekeeping([&] {
        // Spinning on the flag means the thread is already running when the update starts, which
        // brings the two writes close together.
        while (!go.load()) {
        }
        // With a delay of 0 the change is due within the same second, so the clock need not move.
        local.saveIfDue(0);
      });
      go.store(true);
      answered = local.updateAndSave(version, false, {entry("NEW", 0)});
      // The thread refers to `go` and `local`; it must end before they do, and a std::thread
      // destroyed while joinable terminates the program.
      housekeeping.join();
    });
    ASSERT_TRUE(answered);
    LocalAuth restarted(listPath, false, 300, clock, clock);
    test::captureStdout([&] { restarted.load(); });
    ASSERT_EQ(restarted.getVersion(), version) << "the answered update of round " << version << " is lost";
  }
}

// Sixty entries T0 to T59 meet a limit of 50. Outside policy 1 the test pins down which ten go:
// the first ones, so T10 leads and index 49 is the last.
TEST_F(AuthListFiles, LongerCacheFileIsTrimmedTo50AndCountersStartAnew) {
  RemoteAuthCache big;
  for (int i = 0; i < 60; ++i) {
    AuthEntry e = entry("T" + std::to_string(i), 0);
    e.counter = 40;
    big.entries.push_back(e);
  }
  writeFile(cachePath, toJsonText(big));
  for (std::uint32_t policy : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(policy);
    RemoteAuth remote(cachePath, false, 300, clock, clock);
    ASSERT_TRUE(remote.load(policy, RemoteAuth::kMaxEntries));
    EXPECT_EQ(remote.getSize(), 50u);
    // Trimming alone does not make the cache dirty, whereas loading a local list counts as a
    // change.
    EXPECT_FALSE(remote.isDirty());
    const AuthEntry last = remote.getEntry(49);
    // The file holds no lastUpdate, so the load stamps entries with the present second; otherwise
    // their age could not be told by a purge.
    EXPECT_EQ(last.lastUpdate, clock.nowSeconds());
    // The stored 40 is dropped in each case: policy 1 counts anew from 0, the other policies leave
    // the counter unset.
    if (policy == 1) {
      EXPECT_EQ(last.counter, 0u);
    } else {
      EXPECT_EQ(remote.getEntry(0).idTag, "T10");
      EXPECT_FALSE(last.counter);
    }
  }
}

TEST_F(AuthListFiles, FailedSaveStaysPendingAndIsWrittenAtTheNextCheck) {
  // The directory "later" does not exist yet and saving does not create it, so the first write
  // fails.
  const std::string nested = dir.path("later/gatewarden_remote_auth_cache.json");
  RemoteAuth remote(nested, false, 300, clock, clock);
  remote.update(entry("A", 0), 3, 50);
  clock.advance(300);
  bool saved = true;
  std::string log = test::captureStdout([&] { saved = remote.saveIfDue(300); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(countOf(log, "ERROR:  Failed to save RemoteAuthCache to " + nested), 1) << log;
  EXPECT_TRUE(remote.isDirty());
  fs::create_directory(std::filesystem::path(dir.path()) / "later");
  // One second is enough: the failed save keeps the second of the first change, now 301 seconds
  // back, instead of starting a new delay of 300.
  clock.advance(1);
  log = test::captureStdout([&] { saved = remote.saveIfDue(300); });
  EXPECT_TRUE(saved);
  EXPECT_EQ(countOf(log, "INFO:   Saved RemoteAuthCache to " + nested), 1) << log;
  EXPECT_FALSE(remote.isDirty());
  EXPECT_NE(readFile(nested).find("\"idTag\" : \"A\""), std::string::npos);
}

TEST_F(AuthListFiles, CacheChangesMarkTheOwnerDirtyButLookupsDoNot) {
  RemoteAuth remote(cachePath, false, 300, clock, clock);
  remote.update(entry("A", 0), 0, 50);
  EXPECT_TRUE(remote.isDirty());
  clock.advance(300);
  EXPECT_TRUE(remote.saveIfDue(300));
  EXPECT_EQ(remote.lookup("A", 0), true);
  EXPECT_EQ(remote.lookup("A", 1), true);
  EXPECT_FALSE(remote.isDirty());
  // This cutoff lies 100 seconds before the entry was made, so nothing goes and nothing becomes
  // dirty; the next one lies a second ahead of the clock and removes the entry.
  remote.purgeOlderThan(clock.nowSeconds() - 400);
  EXPECT_FALSE(remote.isDirty());
  remote.purgeOlderThan(clock.nowSeconds() + 1);
  EXPECT_TRUE(remote.isDirty());
  // An unknown tag gives an entry with an empty idTag and status Invalid; callers tell "not there"
  // by the idTag.
  EXPECT_EQ(remote.getEntry("A").idTag, "");
  EXPECT_EQ(remote.getEntry("A").status, AuthStatus::Invalid);
  remote.update(entry("B", 0), 17, 50);  // unknown policy: still a change
  // The cache was dirty since the purge; after clear() no save is pending any more.
  remote.clear();
  EXPECT_FALSE(remote.isDirty());
}

TEST_F(AuthListFiles, EmptyPathNeverLoadsOrWrites) {
  LocalAuth local("", true, 300, clock, clock);
  EXPECT_FALSE(local.load());
  local.update(1, false, {entry("A", 0)});
  EXPECT_FALSE(local.saveIfDue(0));
  EXPECT_FALSE(local.isDirty());
  // A default directory_iterator is the end, so the distance counts the files in the temporary
  // directory: the update has left none.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace gatewarden::authlist
