/*
 * Exercises the key/value configuration store from its defaults through setting, loading,
 * importing and saving. Each test works on a fresh temporary directory and a fake clock, so no
 * real file or real waiting is involved. Two write paths are kept apart: setConfiguration has the
 * file written by the time it returns, while importLegacy only marks the values as pending until
 * saveIfDue finds the delay passed or the destructor saves. Results are read back through getters,
 * through a second object loading the same file, and by counting lines in the captured log.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>
#include <json/json.h>

#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/test/support/FakeClocks.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden::configuration {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::countOf;


// These helpers fix the exact variant type, and that type is part of what is tested: a
// ConnectionTimeOut made with i() is refused, while the same number made with u() is stored.
Glib::VariantBase b(bool v) { return Glib::Variant<bool>::create(v); }
Glib::VariantBase u(guint32 v) { return Glib::Variant<guint32>::create(v); }
Glib::VariantBase i(gint32 v) { return Glib::Variant<gint32>::create(v); }
Glib::VariantBase s(const char* v) { return Glib::Variant<Glib::ustring>::create(v); }

// The member order matters. path is built from dir, and config from path and clock, so each has to
// be declared after what it uses. Destruction runs the other way, which keeps the directory and
// the clock alive until config is gone.
class GatewardenConfigTest : public ::testing::Test {
protected:
  testtools::TempDirectory dir{"gatewarden-test"};
  test::FakeClocks clock{1000};
  test::LoggerSettings logger{7};
  const std::string path = dir.path("gatewarden_config.json");
  GatewardenConfig config{path, false, 300, clock};

  // Writes the JSON file with the section's members as given.
  void writeJson(const std::string& members) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement and a
    // load() right after it sees the whole text. The members go in unescaped and must be valid
    // JSON pairs separated by commas.
    std::ofstream(path) << "{ \"Gatewarden1\": { " << members << " } }";
  }
};

TEST_F(GatewardenConfigTest, StartsWithThe33Defaults) {
  // The rows stand in the order that getItemNames() must return, so a new item has to be put in
  // its right place here. The order is not alphabetical: LearningModeTimeout follows the OffPeak
  // items. The texts carry GVariant type annotations, so "uint32 0" and the plain "0" of
  // MaxEnergyOnInvalid also tell an unsigned from a signed item.
  const std::pair<const char*, std::string> defaults[] = {
      {"AllowOfflineTxForUnknownId", "false"},  {"AuthCacheAvailable", "true"},
      {"AuthCacheEnabled", "false"},            {"AuthCacheLifeTime", "uint32 0"},
      {"AuthCacheStorage", "uint32 0"},         {"AuthCachePolicy", "uint32 3"},
      {"AuthorizeRemoteTxRequests", "false"},   {"ConnectionTimeOut", "uint32 60"},
      {"FreeCharging", "true"},                 {"FreeChargingID", "'#FreeCharging'"},
      {"OffPeakCharging", "false"},             {"OffPeakChargingWeekend", "false"},
      {"OffPeakPeriod1Start", "'08:00'"},       {"OffPeakPeriod1Stop", "'11:00'"},
      {"OffPeakPeriod2Start", "'16:00'"},       {"OffPeakPeriod2Stop", "'22:00'"},
      {"LearningModeTimeout", "uint32 300"},    {"LocalAuthListAvailable", "true"},
      {"LocalAuthListEnabled", "false"},        {"LocalAuthListEntries", "uint32 0"},
      {"LocalAuthListMaxLength", "uint32 256"}, {"LocalAuthListStorage", "uint32 0"},
      {"LocalAuthorizeOffline", "true"},        {"LocalPreAuthorize", "true"},
      {"MaxEnergyOnInvalid", "0"},              {"ReservationAvailable", "true"},
      {"ReservationEnabled", "false"},          {"StopTransactionOnInvalid", "true"},
      {"WhitelistAvailable", "false"},          {"WhitelistEnabled", "false"},
      {"WhitelistEntries", "uint32 0"},         {"WhitelistMaxLength", "uint32 256"},
      {"WhitelistStorage", "uint32 0"},
  };
  const ValueMap values = config.getAllValues();
  ASSERT_EQ(values.size(), 33u);
  std::vector<std::string> order;
  for (const auto& [key, text] : defaults) {
    SCOPED_TRACE(key);
    // A missing key ends the test here under its own name, before at() could throw.
    ASSERT_EQ(values.count(key), 1u);
    EXPECT_EQ(values.at(key).print(true), text);
    order.push_back(key);
  }
  EXPECT_EQ(config.getItemNames(), order);
  // Defaults alone count as no change, so there is nothing to save.
  EXPECT_FALSE(config.isDirty());
}

// One row of the set test. check runs after accepted and refused sets alike, so for a refusal it
// shows which values survived.
struct SetCase {
  const char* name;
  ValueMap values;
  std::function<void()> call;  // set when `values` is not the whole story
  const char* error;           // nullptr: accepted
  std::function<void(const GatewardenConfig&)> check;
};

TEST_F(GatewardenConfigTest, SetConfigurationIsAllOrNothingWithTheFixUps) {
  const SetCase cases[] = {
      {"any set makes ReservationAvailable false", {{"FreeCharging", b(false)}}, nullptr, nullptr,
       [](const GatewardenConfig& c) {
         // The caller never named ReservationAvailable; accepting any set turns it off as a side
         // effect. That makes it a handy witness below: a refused set must leave it true.
         EXPECT_FALSE(c.getReservationAvailable());
         EXPECT_FALSE(c.getFreeCharging());
       }},
      {"AuthCacheAvailable false stays true", {{"AuthCacheAvailable", b(false)}}, nullptr, nullptr,
       [](const GatewardenConfig& c) { EXPECT_TRUE(c.getAuthCacheAvailable()); }},
      {"read-only LocalAuthListEntries is stored, reads give the live count", {{"LocalAuthListEntries", u(7)}},
       nullptr, nullptr,
       [](const GatewardenConfig& c) {
         // The stored value and the reported value differ on purpose. get() returns the 7 that was
         // set, while getConfiguration() puts the live numbers in place of the stored ones and so
         // reports 2 entries and a storage of 99.
         EXPECT_EQ(c.get<unsigned>("LocalAuthListEntries"), 7u);
         LiveValues live;
         live.localAuthListEntries = 2;
         live.authCacheStorage = 99;
         const ValueMap read = c.getConfiguration({"LocalAuthListEntries", "AuthCacheStorage", "WhitelistStorage"}, live);
         EXPECT_EQ(read.at("LocalAuthListEntries").print(true), "uint32 2");
         EXPECT_EQ(read.at("AuthCacheStorage").print(true), "uint32 99");
         EXPECT_EQ(read.at("WhitelistStorage").print(true), "uint32 0");
       }},
      {"an unknown second key writes neither", {{"AuthCachePolicy", u(1)}, {"Bogus", u(1)}}, nullptr,
       "No configuration item: Bogus",
       [](const GatewardenConfig& c) { EXPECT_EQ(c.getAuthCachePolicy(), 3u); }},
      {"ConnectionTimeOut as i is refused", {{"ConnectionTimeOut", i(5)}}, nullptr, "std::bad_cast",
       [](const GatewardenConfig& c) { EXPECT_EQ(c.getConnectionTimeOut(), 60u); }},
      {"MaxEnergyOnInvalid -1 is out of range", {{"MaxEnergyOnInvalid", i(-1)}, {"FreeCharging", b(false)}}, nullptr,
       "-1 is out of range [0..2147483647]",
       [](const GatewardenConfig& c) {
         EXPECT_EQ(c.get<int>("MaxEnergyOnInvalid"), 0);
         // FreeCharging was a valid change in the same call, yet it is not applied either, because
         // one value out of range refuses the whole set.
         EXPECT_TRUE(c.getFreeCharging());
       }},
      {"strings accept s", {{"FreeChargingID", s("CARD-7")}, {"MaxEnergyOnInvalid", i(2147483647)}}, nullptr,
       nullptr,
       [](const GatewardenConfig& c) {
         EXPECT_EQ(c.getFreeChargingID(), "CARD-7");
         // The upper bound belongs to the range: 2147483647 is accepted, and it is the largest
         // value an i can carry.
         EXPECT_EQ(c.get<int>("MaxEnergyOnInvalid"), 2147483647);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row keeps one accepted set, with its ReservationAvailable side effect,
    // from leaking into the next row.
    GatewardenConfig fresh("", false, 300, clock);
    if (c.error == nullptr) {
      fresh.setConfiguration(c.values);
      EXPECT_TRUE(fresh.isDirty());
    } else {
      // The exception is caught by hand because its text is compared, not just its type. A wrong
      // type shows up as the plain text of std::bad_cast, without the key.
      try {
        fresh.setConfiguration(c.values);
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_FALSE(fresh.isDirty());
      // Still true means that not even the side effect of a set was applied before the refusal.
      EXPECT_TRUE(fresh.getReservationAvailable());
    }
    c.check(fresh);
  }
}

TEST_F(GatewardenConfigTest, GetConfigurationOfAnUnknownKeyThrows) {
  // One unknown key fails the whole read, even though FreeCharging before it could be answered.
  EXPECT_THROW(config.getConfiguration({"FreeCharging", "Nope"}, {}), std::out_of_range);
  // An empty key list gives an empty result and does not stand for all items.
  EXPECT_EQ(config.getConfiguration({}, {}).size(), 0u);
}

TEST_F(GatewardenConfigTest, UsabilityPredicatesFollowTheSwitches) {
  // The rows fit two rules. The list needs its enable switch plus LocalAuthorizeOffline when
  // offline, or LocalPreAuthorize when online. The cache needs its own switch, and
  // LocalAuthorizeOffline only when offline. The fourth row tells them apart: online without
  // pre-authorisation, the list is unusable but the cache is usable.
  struct Case {
    bool enabled, offlineSwitch, preAuthorize, cacheEnabled, offline;
    bool listUsable, cacheUsable;
  } cases[] = {
      {false, true, true, false, false, false, false}, {true, true, true, true, false, true, true},
      {true, false, true, true, true, false, false},   {true, true, false, true, false, false, true},
      {true, true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    // Every row sets all four switches, so no row depends on what the one before it left behind.
    config.setBool("LocalAuthListEnabled", c.enabled);
    config.setBool("LocalAuthorizeOffline", c.offlineSwitch);
    config.setBool("LocalPreAuthorize", c.preAuthorize);
    config.setBool("AuthCacheEnabled", c.cacheEnabled);
    EXPECT_EQ(config.isLocalAuthListUsable(c.offline), c.listUsable);
    EXPECT_EQ(config.isAuthCacheUsable(c.offline), c.cacheUsable);
  }
  // setBool changes a value without marking it for saving, unlike an import. Tests can therefore
  // use it to prepare a state without causing a later write.
  EXPECT_FALSE(config.isDirty());
}

TEST_F(GatewardenConfigTest, LoadReadsTheFileAndWarnsOnlyAboutMissingWritableKeys) {
  // All values are JSON strings, also the numbers and booleans, and "1" is read as true just as
  // "true" is.
  writeJson(R"("ConnectionTimeOut": "15", "AuthCachePolicy": "1", "AuthCacheEnabled": "1", "FreeChargingID": "X",
               "ReservationAvailable": "true")");
  // Starts as the opposite of the expected result, so the check below can only pass if load()
  // really assigned it.
  bool loaded = false;
  const std::string log = test::captureStdout([&] { loaded = config.load(); });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(config.getConnectionTimeOut(), 15u);
  EXPECT_EQ(config.getAuthCachePolicy(), 1u);
  EXPECT_TRUE(config.getAuthCacheEnabled());
  EXPECT_EQ(config.getFreeChargingID(), "X");
  EXPECT_TRUE(config.getFreeCharging());
  // The file says true, but a successful load switches this item off whatever the file holds.
  EXPECT_FALSE(config.getReservationAvailable());
  EXPECT_FALSE(config.isDirty());
  EXPECT_EQ(countOf(log, "WARNING: Missing configuration key FreeCharging in file " + path + "\n"), 1) << log;
  EXPECT_EQ(countOf(log, "Missing configuration key LocalAuthListStorage"), 0);
  // 33 items less the 5 in the file less the 8 read-only ones leaves 20 warnings. Adding a
  // writable item raises the count, adding a read-only one does not.
  EXPECT_EQ(countOf(log, "WARNING: Missing configuration key"), 33 - 5 - 8);  // 8 read-only items
}

// Loading is not all-or-nothing as setConfiguration is. In each row a good value stands on either
// side of the bad one: the 5 before it is kept, the 9 after it is never reached.
TEST_F(GatewardenConfigTest, UnconvertibleValueStopsTheReadingThere) {
  const struct {
    const char* name;
    const char* members;
  } cases[] = {
      {"bool as yes", R"("AuthCacheLifeTime": "5", "FreeCharging": "yes", "WhitelistMaxLength": "9")"},
      {"unsigned with a sign", R"("AuthCacheLifeTime": "5", "ConnectionTimeOut": "-1", "WhitelistMaxLength": "9")"},
      {"negative MaxEnergyOnInvalid", R"("AuthCacheLifeTime": "5", "MaxEnergyOnInvalid": "-5", "WhitelistMaxLength": "9")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeJson(c.members);
    // A new object is needed for each row, because a failed load keeps the values it had already
    // read.
    GatewardenConfig loaded(path, false, 300, clock);
    bool result = true;
    const std::string log = test::captureStdout([&] { result = loaded.load(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(countOf(log, "ERROR:  Failed to parse stored configuration '" + path + "'"), 1) << log;
    EXPECT_EQ(loaded.getAuthCacheLifeTime(), 5u);    // before it: from the file
    EXPECT_EQ(loaded.getWhitelistMaxLength(), 256u);  // after it: the default
    EXPECT_TRUE(loaded.getFreeCharging());
    // The bad item itself keeps its default; "-1" is refused and does not wrap round to a large
    // unsigned number.
    EXPECT_EQ(loaded.getConnectionTimeOut(), 60u);
    EXPECT_EQ(loaded.get<int>("MaxEnergyOnInvalid"), 0);
  }
}

TEST_F(GatewardenConfigTest, MissingOrBrokenFileKeepsTheDefaults) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file; "": a directory
    std::string message;
    // Tells a normal first start, which logs no error at all, from a file that is there but cannot
    // be used.
    int errors;
  } cases[] = {
      {"no file yet: the first start", nullptr, "INFO:   No stored configuration yet, using the defaults: " + path, 0},
      {"cut short", "{ \"Gatewarden1\": ", "ERROR:  Failed to load stored configuration '" + path + "'", 1},
      {"a directory in its place", "", "ERROR:  Failed to load stored configuration '" + path + "'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the last row left, a file or a directory, and does not mind if nothing is
    // there.
    fs::remove_all(path);
    if (c.content != nullptr && *c.content == '\0') {
      fs::create_directory(path);
    } else if (c.content != nullptr) {
      std::ofstream(path) << c.content;
    }
    bool loaded = true;
    const std::string log = test::captureStdout([&] { loaded = config.load(); });
    EXPECT_FALSE(loaded);
    EXPECT_EQ(countOf(log, c.message), 1) << log;
    EXPECT_EQ(countOf(log, "ERROR:  "), c.errors) << log;
    // A successful load would have made this false, so true shows that the failed load stopped
    // before touching any value.
    EXPECT_TRUE(config.getReservationAvailable());
    EXPECT_EQ(config.getConnectionTimeOut(), 60u);
  }

  // The legacy file, there but not readable: refused the same way.
  const std::string ini = dir.path("gatewarden.conf.bk");
  fs::create_directory(ini);
  bool imported = true;
  const std::string log = test::captureStdout([&] { imported = config.importLegacy(ini); });
  EXPECT_FALSE(imported);
  EXPECT_EQ(countOf(log, "ERROR:  Failed to load stored configuration '" + ini + "'"), 1) << log;
}

TEST_F(GatewardenConfigTest, ImportsTheLegacyIniFileAsAPendingChange) {
  const std::string ini = dir.path("gatewarden.conf");
  // The ini values are unquoted, and the space inside "RFID 42" has to survive the import.
  std::ofstream(ini) << "[Gatewarden1]\nFreeCharging=false\nConnectionTimeOut=120\nFreeChargingID=RFID 42\n"
                        "AuthorizeRemoteTxRequests=true\nMaxEnergyOnInvalid=1000\n";
  EXPECT_TRUE(config.importLegacy(ini));
  EXPECT_FALSE(config.getFreeCharging());
  EXPECT_EQ(config.getConnectionTimeOut(), 120u);
  EXPECT_EQ(config.getFreeChargingID(), "RFID 42");
  EXPECT_TRUE(config.getAuthorizeRemoteTxRequests());
  EXPECT_EQ(config.get<int>("MaxEnergyOnInvalid"), 1000);
  EXPECT_FALSE(config.getReservationAvailable());
  // Unlike setConfiguration, an import writes nothing itself. It leaves the change pending for
  // saveIfDue or the destructor.
  EXPECT_TRUE(config.isDirty());

  GatewardenConfig broken(path, false, 300, clock);
  std::ofstream(ini, std::ios::trunc) << "[Gatewarden1\nFreeCharging=false\n";
  EXPECT_FALSE(broken.importLegacy(ini));
  // A file that does not parse still leaves the object dirty, although the values remain the
  // defaults.
  EXPECT_TRUE(broken.isDirty());
  EXPECT_TRUE(broken.getFreeCharging());
}

TEST_F(GatewardenConfigTest, SetConfigurationIsInTheFileWhenItReturns) {
  // This first set also has to survive the second one: the file checked below must hold both the
  // 30 and "ID-2".
  config.setConfiguration({{"ConnectionTimeOut", u(30)}});
  const std::string log = test::captureStdout([&] { config.setConfiguration({{"FreeChargingID", s("ID-2")}}); });
  EXPECT_EQ(countOf(log, "INFO:   Saved configuration to " + path + "\n"), 1) << log;
  EXPECT_FALSE(config.isDirty());
  // Even with a delay of zero nothing is due, because the set has already been written.
  EXPECT_FALSE(config.saveIfDue(0));

  Json::Value root;
  std::istringstream text(readFile(path));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &root, nullptr));
  const Json::Value& section = root["Gatewarden1"];
  // The file holds every item, the read-only ones and untouched defaults included, not just the
  // two that were set.
  ASSERT_EQ(section.size(), 33u);
  for (const auto& key : section.getMemberNames()) {
    EXPECT_TRUE(section[key].isString()) << key;
  }
  EXPECT_EQ(section["ConnectionTimeOut"].asString(), "30");
  EXPECT_EQ(section["FreeChargingID"].asString(), "ID-2");
  EXPECT_EQ(section["FreeCharging"].asString(), "true");
  EXPECT_EQ(section["ReservationAvailable"].asString(), "false");

  GatewardenConfig reloaded(path, false, 300, clock);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.getAllValues().size(), 33u);
  // Comparing the annotated text checks type and value together, so an unsigned item that came
  // back signed would fail.
  for (const auto& [key, value] : config.getAllValues()) {
    EXPECT_EQ(reloaded.getAllValues().at(key).print(true), value.print(true)) << key;
  }
}

TEST_F(GatewardenConfigTest, SetConfigurationThatCannotBeStoredChangesNothing) {
  // The directory "later" does not exist yet and storing does not create it, so the write must
  // fail.
  const std::string nested = dir.path("later/gatewarden_config.json");
  GatewardenConfig unstored(nested, false, 300, clock);
  std::string log = test::captureStdout([&] {
    EXPECT_THROW(unstored.setConfiguration({{"FreeCharging", b(false)}}), GatewardenConfig::StoreFailed);
  });
  EXPECT_EQ(countOf(log, "ERROR:  Failed to store configuration '" + nested + "'"), 1) << log;
  EXPECT_TRUE(unstored.getFreeCharging());
  // The side effect on ReservationAvailable is rolled back together with the requested value.
  EXPECT_TRUE(unstored.getReservationAvailable());
  EXPECT_FALSE(unstored.isDirty());

  fs::create_directory(fs::path(dir.path()) / "later");
  // The same object works once the directory exists, so a failed store leaves nothing behind that
  // would block the next one.
  unstored.setConfiguration({{"FreeCharging", b(false)}});
  GatewardenConfig reloaded(nested, false, 300, clock);
  EXPECT_TRUE(reloaded.load());
  EXPECT_FALSE(reloaded.getFreeCharging());
}

TEST_F(GatewardenConfigTest, AnImportIsWrittenOnceItHasWaitedTheDelay) {
  const std::string ini = dir.path("gatewarden.conf");
  std::ofstream(ini) << "[Gatewarden1]\nConnectionTimeOut=30\n";
  clock.set(100);
  ASSERT_TRUE(config.importLegacy(ini));
  // The import happened at 100, so at 399 only 299 have passed and the save is not due. At 400
  // exactly 300 have passed, and reaching the delay is enough.
  clock.set(399);
  EXPECT_FALSE(config.saveIfDue(300));
  EXPECT_FALSE(fs::exists(path));
  clock.set(400);
  bool saved = false;
  const std::string log = test::captureStdout([&] { saved = config.saveIfDue(300); });
  EXPECT_TRUE(saved);
  EXPECT_EQ(countOf(log, "INFO:   Saved configuration to " + path + "\n"), 1) << log;
  EXPECT_FALSE(config.isDirty());
  GatewardenConfig reloaded(path, false, 300, clock);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.getConnectionTimeOut(), 30u);
}

TEST_F(GatewardenConfigTest, FailedSaveStaysPendingAndTheDestructorSaves) {
  const std::string nested = dir.path("later/gatewarden_config.json");
  const std::string ini = dir.path("gatewarden.conf");
  std::ofstream(ini) << "[Gatewarden1]\nAuthCacheLifeTime=8\n";
  {
    // The second argument is true only here, and this object is the one whose destructor is
    // expected to save.
    GatewardenConfig pending(nested, true, 300, clock);
    ASSERT_TRUE(pending.importLegacy(ini));
    // Makes the save due, so its false result comes from the missing directory and not from the
    // delay.
    clock.advance(300);
    bool saved = true;
    const std::string log = test::captureStdout([&] { saved = pending.saveIfDue(300); });
    EXPECT_FALSE(saved);
    EXPECT_EQ(countOf(log, "ERROR:  Failed to store configuration '" + nested + "'"), 1) << log;
    EXPECT_TRUE(pending.isDirty());
    // The directory has to appear while pending is still alive: its destructor at the end of this
    // block makes the second attempt, which now succeeds.
    fs::create_directory(std::filesystem::path(dir.path()) / "later");
  }
  GatewardenConfig reloaded(nested, false, 300, clock);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.getAuthCacheLifeTime(), 8u);
}

}  // namespace
}  // namespace gatewarden::configuration
