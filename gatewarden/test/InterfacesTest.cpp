// gatewarden's served interfaces, called as a bus client of the real
// Gatewarden object on a private bus.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dbus/DBusServer.hpp"
#include "gatewarden/src/dbus/AuthorizationManagement.hpp"
#include "gatewarden/src/dbus/DBusServer.hpp"
#include "gatewarden/src/dbus/MethodCalls.hpp"
#include "gatewarden/test/support/AuthorizationWorld.hpp"
#include "gatewarden/test/support/GatewardenOnBus.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"
#include "gatewarden/test/support/Files.hpp"

namespace gatewarden::test {
namespace {

using authlist::AuthEntry;
using Dict = std::map<Glib::ustring, Glib::VariantBase>;
// One element of an authList a(sa(ua{sv})).
using ListElement = std::tuple<Glib::ustring, std::vector<std::tuple<guint32, Dict>>>;

constexpr const char* kManagement1 = "com.kovanta.Authorization1.Management";
constexpr const char* kManagement2 = "com.kovanta.Authorization2.Management";
constexpr const char* kConfig = "com.kovanta.Config1";

// Method parameters travel over D-Bus as one tuple, so even a single argument has to be wrapped.
Glib::VariantContainerBase args(const std::vector<Glib::VariantBase>& values) {
  return Glib::VariantContainerBase::create_tuple(values);
}
Glib::VariantBase str(const std::string& text) { return Glib::Variant<Glib::ustring>::create(text); }
Glib::VariantBase u32(guint32 value) { return Glib::Variant<guint32>::create(value); }

// Builds the parameters (iua(sa(ua{sv}))). An updateType of 0 is a differential update and 1 a
// full one. The version is signed while the type is unsigned, and mixing them up would change the
// signature.
Glib::VariantContainerBase updateLocalAuthList(gint32 version, guint32 updateType,
                                               const std::vector<ListElement>& list) {
  return args({Glib::Variant<gint32>::create(version), u32(updateType),
               Glib::Variant<std::vector<ListElement>>::create(list)});
}
// Gives the tag exactly one status with its infos. A tag with an empty array, which the interface
// must refuse, has to be built as a ListElement directly.
ListElement element(const std::string& tag, guint32 status, const Dict& infos = {}) {
  return ListElement(tag, {std::make_tuple(status, infos)});
}

// Needs a successful call whose reply starts with a guint32, so the tests check ok before they use
// it.
guint32 firstU32(const testtools::CallResult& result) {
  Glib::Variant<guint32> value;
  result.reply.get_child(value, 0);
  return value.get();
}

// Keeps the stored order, so a comparison with the result also checks where an update placed new
// tags.
std::vector<std::string> tagsOf(const authlist::LocalAuthList& list) {
  std::vector<std::string> tags;
  for (const AuthEntry& entry : list.entries) {
    tags.push_back(entry.idTag);
  }
  return tags;
}

// For tests that must start with unauthorised boards. With free charging on, the boards come up
// with status 1 and the tag '#FreeCharging', which would hide the effect of a remote
// authorisation.
void freeChargingOff(configuration::GatewardenConfig& config) { config.setBool("FreeCharging", false); }

TEST(GatewardenObjectTree, HoldsSixObjectsInPathOrderWithConfig1FirstOnBothTopObjects) {
  AuthorizationWorld world(2, 2);
  const auto tree = dbus::buildObjectTree(world.logic);
  std::vector<std::string> paths;
  for (const auto& [path, interfaces] : tree.objects()) {
    paths.push_back(path);
  }
  // The paths are compared as a sequence. The boards of Gatewarden1 sort before Gatewarden2, since
  // the longer paths follow their own prefix directly.
  EXPECT_EQ(paths, (std::vector<std::string>{"/com/kovanta/Gatewarden1", "/com/kovanta/Gatewarden1/PowerBoards/1",
                                             "/com/kovanta/Gatewarden1/PowerBoards/2", "/com/kovanta/Gatewarden2",
                                             "/com/kovanta/Gatewarden2/PowerBoards/1",
                                             "/com/kovanta/Gatewarden2/PowerBoards/2"}));
  // Lists the interfaces in the order in which they are registered at one path. at() throws for an
  // unknown path, so a missing object fails the test and does not pass as an empty list.
  const auto names = [&](const std::string& path) {
    std::vector<std::string> result;
    for (const auto* interface : tree.objects().at(path)) {
      result.push_back(interface->getName());
    }
    return result;
  };
  EXPECT_EQ(names("/com/kovanta/Gatewarden1"), (std::vector<std::string>{kConfig, kManagement1}));
  EXPECT_EQ(names("/com/kovanta/Gatewarden2"), (std::vector<std::string>{kConfig, kManagement2}));
  EXPECT_EQ(names("/com/kovanta/Gatewarden2/PowerBoards/2"),
            (std::vector<std::string>{"com.kovanta.Authorization2.State"}));
  // The document parses, and the board types differ between the versions.
  const std::string xml = framework::dbus::DBusServer::buildIntrospectionXml(tree.objects());
  // The parser throws on a malformed document, so this covers the whole generated XML, while the
  // two searches below pick out what version 2 has: a tag with type and infos, and a method to
  // read the list version.
  EXPECT_NO_THROW(Gio::DBus::NodeInfo::create_for_xml(xml));
  EXPECT_NE(xml.find("<property name='AuthorizedTag' type='(sua{sv})' access='read'/>"), std::string::npos);
  EXPECT_NE(xml.find("<method name='GetLocalAuthListVersion'>"), std::string::npos);
}

TEST(GatewardenInterfaces, ServeEveryBoardOfTheTopologyAndNoOther) {
  GatewardenOnBus gw;
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden1/PowerBoards/2", "com.kovanta.Authorization1.State",
                        "AuthorizedTag")
                .print(true),
            "'#FreeCharging'");
  // Version 2 publishes the same tag as a structure of tag, type and infos. Free charging shows as
  // type 5 with an empty dictionary, where version 1 gives only the string.
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden2/PowerBoards/1", "com.kovanta.Authorization2.State",
                        "AuthorizedTag")
                .print(true),
            "('#FreeCharging', uint32 5, @a{sv} {})");
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden1/PowerBoards/1", "com.kovanta.Authorization1.State",
                        "ChargingAuthStatus")
                .print(true),
            "uint32 1");
  // Board 3 is one past the two boards of the topology. The property is read without the
  // property() helper because the failed result itself is what gets checked.
  const auto absent = testtools::getProperty(gw.daemon.client(), dbus::kBusName, "/com/kovanta/Gatewarden1/PowerBoards/3",
                                             "com.kovanta.Authorization1.State", "ChargingAuthStatus");
  EXPECT_FALSE(absent.ok);
}

TEST(GatewardenInterfaces, UpdateLocalAuthListAnswersEachUpdateStatus) {
  GatewardenOnBus gw;
  const Dict expiring{{"expiryDate", u32(1900000000)}, {"parentIdTag", str("PARENT")}};
  // The list is at version 5 before each row. A differential update has to bring a higher version,
  // so 5 and 4 both answer 3, while a full update may go back to 1. In the differential to 6, OLD1
  // comes with status 1 and drops out, and NEW is added at the end; in the full update B stays in
  // although its status is 2. One element with an empty array refuses the whole update with 1,
  // valid neighbours included.
  const struct {
    const char* name;
    Glib::VariantContainerBase call;
    guint32 updateStatus;
    gint32 version;
    std::vector<std::string> tags;
  } cases[] = {
      {"differential with the stored version", updateLocalAuthList(5, 0, {element("NEW", 0)}), 3, 5, {"OLD1", "OLD2"}},
      {"differential with an older version", updateLocalAuthList(4, 0, {element("NEW", 0)}), 3, 5, {"OLD1", "OLD2"}},
      {"differential with a newer version", updateLocalAuthList(6, 0, {element("NEW", 0, expiring), element("OLD1", 1)}),
       0, 6, {"OLD2", "NEW"}},
      {"full with an older version", updateLocalAuthList(1, 1, {element("A", 0), element("B", 2)}), 0, 1, {"A", "B"}},
      {"one element with an empty array",
       updateLocalAuthList(6, 1, {element("A", 0), ListElement("EMPTY", {}), element("B", 0)}), 1, 5, {"OLD1", "OLD2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the list back to version 5 with two tags, replacing whatever the last row stored.
    // Without it a row that succeeded would change the starting point of the next.
    gw.local.update(5, false, {AuthEntry{"OLD1", 0, {}, {}, {}, {}}, AuthEntry{"OLD2", 0, {}, {}, {}, {}}});
    const auto result = gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList", c.call);
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(firstU32(result), c.updateStatus);
    EXPECT_EQ(gw.local.getVersion(), c.version);
    EXPECT_EQ(tagsOf(gw.local.getList()), c.tags);
  }
  // This update goes through the second object while the rows above used the first, which shows
  // that both work on the same list. at(0) throws if the update stored nothing.
  const AuthEntry stored = [&] {
    gw.call(dbus::kBasePath2, kManagement2, "UpdateLocalAuthList",
            updateLocalAuthList(7, 1, {element("NEW", 0, expiring)}));
    return gw.local.getList().entries.at(0);
  }();
  EXPECT_EQ(stored.expiryDate, 1900000000u);
  EXPECT_EQ(stored.parentIdTag, std::string("PARENT"));

  const auto version = gw.call(dbus::kBasePath2, kManagement2, "GetLocalAuthListVersion");
  ASSERT_TRUE(version.ok);
  // The 7 prints without a type prefix because the version is a signed 32-bit integer.
  EXPECT_EQ(version.reply.print(true), "(7,)");
}

TEST(GatewardenInterfaces, UpdateLocalAuthListChecksTheVersionBeforeTheAvailability) {
  GatewardenOnBus gw;
  gw.local.update(5, false, {});
  // Turns the list off directly in the configuration, after it was given version 5, so that both
  // answers can be told apart.
  gw.config.setBool("LocalAuthListAvailable", false);
  const auto newer = gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList",
                             updateLocalAuthList(6, 0, {element("A", 0)}));
  const auto older = gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList",
                             updateLocalAuthList(4, 0, {element("A", 0)}));
  ASSERT_TRUE(newer.ok && older.ok);
  // Version 6 passes the version check and then meets the missing list, which gives 2. Version 4
  // already fails the first check and gives 3, although the list is just as unavailable.
  EXPECT_EQ(firstU32(newer), 2u);
  EXPECT_EQ(firstU32(older), 3u);
  EXPECT_EQ(gw.local.getSize(), 0u);
}

TEST(GatewardenInterfaces, UpdatesWithInfosOfTheWrongTypeFailAndChangeNothing) {
  GatewardenOnBus gw;
  // expiryDate must be an unsigned number. The signature a{sv} accepts a string there too, so only
  // the code that unpacks the dictionary can notice the wrong type.
  const Dict badExpiry{{"expiryDate", str("tomorrow")}};
  const auto list = gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList",
                            updateLocalAuthList(1, 1, {element("A", 0, badExpiry)}));
  const auto cache = gw.call(dbus::kBasePath2, kManagement2, "UpdateCache",
                             args({str("CARD1"), u32(0), Glib::Variant<Dict>::create(badExpiry)}));
  // Both methods answer with a D-Bus error that names the offending key. This differs from an
  // element with an empty array, which gets a normal reply with update status 1.
  for (const auto* result : {&list, &cache}) {
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_NE(result->errorMessage.find("expiryDate"), std::string::npos) << result->errorMessage;
  }
  EXPECT_EQ(gw.local.getSize(), 0u);
  EXPECT_EQ(gw.remote.getEntry("CARD1").idTag, "");
}

TEST(GatewardenInterfaces, UpdateCacheCachesWhetherOrNotTheCacheIsEnabled) {
  // The cache is switched off before the calls, so entries that turn up below prove that storing
  // does not depend on the switch.
  GatewardenOnBus gw(GatewardenOnBus::configured([](auto& config) { config.setBool("AuthCacheEnabled", false); }));
  // The first row leaves the dictionary empty, and the optional fields must then stay unset. The
  // second has an extra key, "other", which is ignored and does not make the update fail.
  const struct {
    const char* tag;
    guint32 status;
    Dict infos;
    std::optional<std::uint32_t> expiryDate;
    std::optional<std::string> parentIdTag;
  } cases[] = {
      {"CARD-EMPTY", 0, {}, {}, {}},
      {"CARD-FULL", 2, {{"expiryDate", u32(1800000000)}, {"parentIdTag", str("P")}, {"other", str("x")}}, 1800000000u,
       "P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto result = gw.call(dbus::kBasePath1, kManagement1, "UpdateCache",
                                args({str(c.tag), u32(c.status), Glib::Variant<Dict>::create(c.infos)}));
    ASSERT_TRUE(result.ok) << result.errorMessage;
    const AuthEntry entry = gw.remote.getEntry(c.tag);
    EXPECT_EQ(entry.idTag, c.tag);
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.expiryDate, c.expiryDate);
    EXPECT_EQ(entry.parentIdTag, c.parentIdTag);
  }
  // Reads the storage through Config1 to see that the reported number follows the cache. The exact
  // size is left open: after two cached tags it just must not be 0 any more.
  const auto storage = gw.call(dbus::kBasePath1, kConfig, "GetConfiguration",
                               args({Glib::Variant<std::vector<Glib::ustring>>::create({"AuthCacheStorage"})}));
  ASSERT_TRUE(storage.ok);
  EXPECT_NE(storage.reply.print(true), "({'AuthCacheStorage': <uint32 0>},)");
}

TEST(GatewardenInterfaces, LearningModeReadsFalseAndRefusesWrites) {
  GatewardenOnBus gw;
  // Each object is asked for the property under its own interface version, so both implementations
  // are covered.
  for (const auto& [path, interface] : {std::pair{dbus::kBasePath1, kManagement1}, {dbus::kBasePath2, kManagement2}}) {
    SCOPED_TRACE(interface);
    EXPECT_EQ(gw.property(path, interface, "LearningMode").print(true), "false");
    // Writes through the standard Properties interface. Set takes (ssv), so the boolean has to be
    // boxed in a variant of its own; unboxed, the call would fail over its signature and not over
    // the property being read-only.
    const auto write = testtools::callMethod(
        gw.daemon.client(), dbus::kBusName, path, "org.freedesktop.DBus.Properties", "Set",
        args({str(interface), str("LearningMode"), Glib::Variant<Glib::VariantBase>::create(
                                                       Glib::Variant<bool>::create(true))}));
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.errorName, "org.freedesktop.DBus.Error.PropertyReadOnly");
    EXPECT_EQ(gw.property(path, interface, "LearningMode").print(true), "false");
  }
}

TEST(GatewardenInterfaces, RemoteAuthorizationPublishesTheTagWithItsType) {
  // Free charging is off from the start, so the signals recorded below come from the remote
  // authorisation alone.
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(freeChargingOff);
  // Each board its own vehicle: board 2's has counted more plug-ins.
  setup.beforeStart = [](GatewardenOnBus& peers) { peers.tessard.setPlugCycles(2, 1, 3); };
  GatewardenOnBus gw(setup);
  const std::string vehicle1 = gw.tessard.vehicleSession(1, 1);
  const std::string vehicle2 = gw.tessard.vehicleSession(2, 1);
  // If both boards had the same session, signals that mixed up the boards would go unnoticed.
  ASSERT_NE(vehicle1, vehicle2);
  // The recorder has to listen before the call is made, or the first signals could be missed.
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", args({str("CARD1")})).ok);
  // board by board: the vehicle session pair, the status pair, then the tag
  // pair
  const auto records = signals.waitFor(12);
  // Two boards with three properties each, published on two interface versions, make 12 signals.
  ASSERT_EQ(records.size(), 12u);
  // The text between path and arguments that all these signals share. The six records below belong
  // to board 1, and each value appears first under version 1 and then under version 2. A call of
  // version 1 carries no type, so version 2 publishes the tag with type 0.
  const std::string changed = "|org.freedesktop.DBus.Properties.PropertiesChanged|";
  EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 6),
            (std::vector<std::string>{
                "/com/kovanta/Gatewarden1/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization1.State', {'AuthorizedSession': <'" + vehicle1 + "'>}, @as [])",
                "/com/kovanta/Gatewarden2/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization2.State', {'AuthorizedSession': <'" + vehicle1 + "'>}, @as [])",
                "/com/kovanta/Gatewarden1/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization1.State', {'ChargingAuthStatus': <uint32 1>}, @as [])",
                "/com/kovanta/Gatewarden2/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization2.State', {'ChargingAuthStatus': <uint32 1>}, @as [])",
                "/com/kovanta/Gatewarden1/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization1.State', {'AuthorizedTag': <'CARD1'>}, @as [])",
                "/com/kovanta/Gatewarden2/PowerBoards/1" + changed +
                    "('com.kovanta.Authorization2.State', {'AuthorizedTag': <('CARD1', uint32 0, @a{sv} {})>}, @as [])",
            }));
  // Board 2 starts only after board 1 has finished all six signals, and it brings its own session.
  EXPECT_EQ(records[6], "/com/kovanta/Gatewarden1/PowerBoards/2" + changed +
                            "('com.kovanta.Authorization1.State', {'AuthorizedSession': <'" + vehicle2 +
                            "'>}, @as [])");

  // Version 2 takes the type as a second argument, and the 3 must come back unchanged in the
  // published tag. This second authorisation also replaces CARD1 while it is still active.
  ASSERT_TRUE(gw.call(dbus::kBasePath2, kManagement2, "RemoteAuthorization", args({str("CARD2"), u32(3)})).ok);
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden2/PowerBoards/2", "com.kovanta.Authorization2.State",
                        "AuthorizedTag")
                .print(true),
            "('CARD2', uint32 3, @a{sv} {})");

  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
  EXPECT_EQ(gw.status(1), 0u);
  EXPECT_EQ(gw.status(2), 0u);
  // A withdrawal clears the status but leaves the last tag readable. A client therefore has to
  // look at ChargingAuthStatus to learn whether a board is authorised.
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden1/PowerBoards/1", "com.kovanta.Authorization1.State",
                        "AuthorizedTag")
                .print(true),
            "'CARD2'");
}

TEST(GatewardenConfig1, SwitchingFreeChargingOnSignalsBothObjectsThenAuthorisesEveryBoard) {
  GatewardenOnBus gw(GatewardenOnBus::configured(freeChargingOff));
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  // The call goes to the second object only, yet both objects have to signal the change.
  const auto result = gw.call(dbus::kBasePath2, kConfig, "SetConfiguration",
                              args({Glib::Variant<Dict>::create({{"FreeCharging", Glib::Variant<bool>::create(true)}})}));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  const auto records = signals.waitFor(10);
  // Two configuration signals plus status and tag for two boards on two versions: 2 + 2 x 2 x 2 =
  // 10.
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0], "/com/kovanta/Gatewarden1|com.kovanta.Config1.ConfigurationChanged|({'FreeCharging': <true>},)");
  EXPECT_EQ(records[1], "/com/kovanta/Gatewarden2|com.kovanta.Config1.ConfigurationChanged|({'FreeCharging': <true>},)");
  // The configuration signals must come first. Records 2 and 3 are the status of board 1 and
  // records 4 and 5 its tag, so record 5 is the version 2 form with type 5.
  EXPECT_NE(records[2].find("{'ChargingAuthStatus': <uint32 1>}"), std::string::npos) << records[2];
  EXPECT_NE(records[5].find("<('#FreeCharging', uint32 5, @a{sv} {})>"), std::string::npos) << records[5];
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_EQ(gw.status(2), 1u);
}

TEST(GatewardenConfig1, OtherKeysLeaveAnAuthorisationAlone) {
  GatewardenOnBus gw(GatewardenOnBus::configured(freeChargingOff));
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", args({str("CARD1")})).ok);
  ASSERT_EQ(gw.status(1), 1u);
  // Created after the authorisation, so that it records what follows the settings call.
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  const auto result = gw.call(dbus::kBasePath1, kConfig, "SetConfiguration",
                              args({Glib::Variant<Dict>::create({{"ConnectionTimeOut", u32(30)}})}));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  EXPECT_EQ(gw.config.getConnectionTimeOut(), 30u);
  // Free charging is off here, and a changed timeout must not cause the boards to be evaluated
  // afresh, which could drop CARD1.
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_EQ(gw.status(2), 1u);
  // A withdrawal as a marker: it is the first thing signalled.
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
  // Waiting for silence would prove little, so the withdrawal serves as an end point. As its
  // status is the first record, changing ConnectionTimeOut did not even cause a
  // ConfigurationChanged signal.
  const auto records = signals.waitFor(1);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records[0].find("{'ChargingAuthStatus': <uint32 0>}"), std::string::npos) << records[0];
}

TEST(GatewardenConfig1, RefusedSettingsChangeNothingAndSignalNothing) {
  GatewardenOnBus gw;
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  // The first row pairs a valid change of FreeCharging with an unknown key, so applying the keys
  // one by one would show up in the final checks. The messages are the texts of the
  // configuration's exceptions behind the prefix "Invalid argument: ".
  const struct {
    const char* name;
    Dict values;
    std::string message;
  } cases[] = {
      {"unknown key", {{"FreeCharging", Glib::Variant<bool>::create(false)}, {"Foo", u32(1)}},
       "Invalid argument: No configuration item: Foo"},
      {"wrong type", {{"FreeCharging", u32(0)}}, "Invalid argument: std::bad_cast"},
      {"out of range", {{"MaxEnergyOnInvalid", Glib::Variant<gint32>::create(-1)}},
       "Invalid argument: -1 is out of range [0..2147483647]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = gw.call(dbus::kBasePath1, kConfig, "SetConfiguration", args({Glib::Variant<Dict>::create(c.values)}));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(result.errorMessage, c.message);
  }
  // Checked once after all rows, which is enough because two of them tried to change this value.
  EXPECT_TRUE(gw.config.getFreeCharging());
  EXPECT_EQ(gw.status(1), 1u);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
  // The withdrawal is again the first signal, so none of the three refused calls announced
  // anything.
  const auto records = signals.waitFor(1);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records[0].find("{'ChargingAuthStatus': <uint32 0>}"), std::string::npos) << records[0];
}

// A setting or a list update is in its file before the caller hears of
// it; one that cannot be written is refused and changes nothing.
TEST(GatewardenStorage, ChangesThatCannotBeWrittenAreRefusedAndChangeNothing) {
  GatewardenOnBus gw;
  // Directories where the files belong: no file can replace them.
  std::filesystem::create_directory(gw.config.path());
  // The list gets the same obstacle as the configuration, since each is stored in a file of its
  // own.
  std::filesystem::create_directory(gw.local.path());
  LoggerSettings logger(6);
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  // Both calls run inside the capture because their error lines are counted afterwards. A failed
  // ASSERT in here leaves only the lambda, and the checks after it still run.
  std::string out = captureStdout([&] {
    const auto set = gw.call(dbus::kBasePath1, kConfig, "SetConfiguration",
                             args({Glib::Variant<Dict>::create({{"FreeCharging", Glib::Variant<bool>::create(false)}})}));
    EXPECT_FALSE(set.ok);
    // The request itself was valid, so the answer is the general Failed and not InvalidArgs.
    EXPECT_EQ(set.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(set.errorMessage, "Cannot store the configuration in " + gw.config.path());
    const auto update = gw.call(dbus::kBasePath2, kManagement2, "UpdateLocalAuthList",
                                updateLocalAuthList(3, 1, {element("A", 0)}));
    ASSERT_TRUE(update.ok) << update.errorMessage;
    // The list update reports the same kind of trouble differently: the call succeeds and the
    // reply carries update status 1. A caller has to look at the status, not just at the success
    // of the call.
    EXPECT_EQ(firstU32(update), 1u);
  });
  EXPECT_EQ(countOf(out, "ERROR:  Failed to store configuration '" + gw.config.path() + "'"), 1) << out;
  EXPECT_EQ(countOf(out, "ERROR:  Failed to save LocalAuthList to " + gw.local.path()), 1) << out;
  EXPECT_TRUE(gw.config.getFreeCharging());
  // The refused change is not kept as pending either, so no later save can bring it back.
  EXPECT_FALSE(gw.config.isDirty());
  EXPECT_EQ(gw.local.getVersion(), 0);
  EXPECT_EQ(gw.local.getSize(), 0u);
  EXPECT_EQ(gw.status(1), 1u);
  // Nothing was signalled: a withdrawal as a marker is the first signal.
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
  const auto records = signals.waitFor(1);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records[0].find("{'ChargingAuthStatus': <uint32 0>}"), std::string::npos) << records[0];

  // Writable again: both are in their files when the calls are answered.
  std::filesystem::remove(gw.config.path());
  std::filesystem::remove(gw.local.path());
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kConfig, "SetConfiguration",
                      args({Glib::Variant<Dict>::create({{"FreeCharging", Glib::Variant<bool>::create(false)}})}))
                  .ok);
  const auto update = gw.call(dbus::kBasePath2, kManagement2, "UpdateLocalAuthList",
                              updateLocalAuthList(3, 1, {element("A", 0)}));
  ASSERT_TRUE(update.ok);
  EXPECT_EQ(firstU32(update), 0u);
  // The searched texts include the spacing of each file, which differs: no space before the colon
  // in the configuration, one in the list. A change of format would break these checks even with
  // correct values.
  EXPECT_NE(readFile(gw.config.path()).find("\"FreeCharging\": \"false\""), std::string::npos);
  EXPECT_NE(readFile(gw.local.path()).find("\"version\" : 3"), std::string::npos) << readFile(gw.local.path());
  EXPECT_FALSE(gw.local.isDirty());
}

TEST(GatewardenConfig1, ANewFreeChargingIdIsPublishedWhileFreeChargingIsOn) {
  GatewardenOnBus gw;
  const auto result = gw.call(dbus::kBasePath1, kConfig, "SetConfiguration",
                              args({Glib::Variant<Dict>::create({{"FreeChargingID", str("HOUSE")}})}));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  // Looks at board 2, so updating only the first board would not pass. Free charging is on by
  // default here, which is why a new ID reaches the boards at once.
  EXPECT_EQ(gw.logic().states().at(ConnectorId(2)).getAuthorizedTag(), "HOUSE");
}

TEST(GatewardenConfig1, GetConfigurationReportsTheLiveListSize) {
  GatewardenOnBus gw;
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList",
                      updateLocalAuthList(1, 1, {element("A", 0), element("B", 0)}))
                  .ok);
  const auto result = gw.call(dbus::kBasePath2, kConfig, "GetConfiguration",
                              args({Glib::Variant<std::vector<Glib::ustring>>::create(
                                  {"LocalAuthListEntries", "FreeCharging", "WhitelistEntries"})}));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  // The reply is ordered by key and not as asked, which puts FreeCharging first. The 2 is the
  // present size of the list, updated through the other object just before.
  EXPECT_EQ(result.reply.print(true),
            "({'FreeCharging': <true>, 'LocalAuthListEntries': <uint32 2>, 'WhitelistEntries': <uint32 0>},)");
  const auto unknown = gw.call(dbus::kBasePath2, kConfig, "GetConfiguration",
                               args({Glib::Variant<std::vector<Glib::ustring>>::create({"Nope"})}));
  // An unknown key is the caller's mistake and gives InvalidArgs, with the same message as an
  // unknown key in SetConfiguration.
  EXPECT_EQ(unknown.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(unknown.errorMessage, "Invalid argument: No configuration item: Nope");
}

}  // namespace
}  // namespace gatewarden::test

namespace gatewarden::test {
namespace {

TEST(GatewardenManagementClass, AnswersMissingArgumentsOfUpdatesWithoutChangingAnything) {
  AuthorizationWorld world;
  // The handler is called directly and not over the bus, because GDBus compares a call's arguments
  // with the introspection data and would reject these incomplete ones before they got here. It
  // keeps working on the logic of world, which is declared first and so outlives it.
  dbus::Authorization1Management management(&world.logic);
  LoggerSettings logger(3);
  Glib::VariantContainerBase cacheReply;
  Glib::VariantContainerBase listReply;
  const std::string out = captureStdout([&] {
    // Only the tag is given. The missing status is logged and nothing is cached.
    cacheReply = management.onMethodCall(":1.1", dbus::kBasePath1, "UpdateCache", args({str("CARD1")}));
    // Version and type are given but no list. Here the caller does get an answer, with update
    // status 1.
    listReply = management.onMethodCall(":1.1", dbus::kBasePath1, "UpdateLocalAuthList",
                                        args({Glib::Variant<gint32>::create(1), u32(1)}));
  });
  // UpdateCache has no result value, so its reply stays an empty container even after a failure.
  // The log is the only place where this failure shows.
  EXPECT_FALSE(cacheReply);
  EXPECT_EQ(listReply.print(true), "(uint32 1,)");
  EXPECT_EQ(world.remote.getSize(), 0u);
  EXPECT_EQ(world.local.getVersion(), 0);
  EXPECT_NE(out.find("Failed to update remote auth cache: 'Invalid argument: status'"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to update local auth list: 'Invalid argument: info'"), std::string::npos) << out;
  // The error is caught by hand to compare its text. The method exists in version 2 only, as the
  // introspection test above shows.
  try {
    management.onMethodCall(":1.1", dbus::kBasePath1, "GetLocalAuthListVersion", {});
    ADD_FAILURE() << "version 1 has no GetLocalAuthListVersion";
  } catch (const Gio::DBus::Error& e) {
    EXPECT_EQ(e.what(), "Method GetLocalAuthListVersion unknown");
  }
  try {
    // The interface version is right but the path belongs to the other object, so the property is
    // looked up by path as well as by name.
    management.onGetProperty(":1.1", dbus::kBasePath2, "LearningMode");
    ADD_FAILURE() << "LearningMode of version 1 is served on Gatewarden1 only";
  } catch (const Gio::DBus::Error& e) {
    EXPECT_EQ(e.what(), "Property LearningMode unknown");
  }
}

TEST(GatewardenLogs, ShowNoFullTagOfACallOrASignal) {
  // With free charging off and AuthorizeRemoteTxRequests on, the remote authorisation asks the
  // central side, whose answer is prepared below with status 0.
  GatewardenOnBus gw(GatewardenOnBus::configured([](auto& config) {
    config.setBool("FreeCharging", false);
    config.setBool("AuthorizeRemoteTxRequests", true);
  }));
  gw.centrald.replyWith(0, {{"parentIdTag", str("PARENT99887766")}});
  // Set only after the start and to a high level, so that the calls and signals themselves are
  // logged and can be searched.
  LoggerSettings logger(7);
  // Each call carries a different tag, so a full tag found in the log points to the call that let
  // it through.
  const std::string out = captureStdout([&] {
    gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", args({str("CARD12345678")}));
    gw.call(dbus::kBasePath1, kManagement1, "UpdateCache",
            args({str("CARD87654321"), u32(0), Glib::Variant<Dict>::create({{"parentIdTag", str("PARENT11223344")}})}));
    gw.call(dbus::kBasePath1, kManagement1, "UpdateLocalAuthList",
            updateLocalAuthList(1, 1, {element("CARD11112222", 0)}));
    gw.call(dbus::kBasePath1, kConfig, "SetConfiguration",
            args({Glib::Variant<Dict>::create({{"FreeChargingID", str("CARD33334444")}})}));
  });
  for (const char* secret : {"CARD12345678", "CARD87654321", "PARENT11223344", "CARD11112222", "CARD33334444"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  }
  // These checks keep the test from passing on an empty log. They cover a method call, a signal
  // and a plain log line, each showing just the last four characters: CARD12345678 becomes
  // ****5678.
  EXPECT_NE(out.find("METHOD: RemoteAuthorization PARAMS: ('****5678',)"), std::string::npos) << out;
  EXPECT_NE(out.find("'AuthorizedTag': <'****5678'>"), std::string::npos) << out;
  EXPECT_NE(out.find("Updating RemoteAuthCache, idTag ****4321, status 0"), std::string::npos) << out;
  // Masking touches only the log; the authorisation itself went through with the full tag.
  EXPECT_EQ(gw.status(1), 1u);
}

TEST(GatewardenLogs, RedactStringValuesButNotDictionaryKeys) {
  // Strings are placed at every depth: directly in the tuple, inside a variant in a dictionary,
  // and inside a structure in an array. "ab" is too short to show a part of it without showing it
  // all.
  const auto value = Glib::VariantContainerBase::create_tuple(
      {str("ab"), Glib::Variant<gint32>::create(5),
       Glib::Variant<Dict>::create({{"parentIdTag", str("PARENT1234")}, {"n", u32(2)}}),
       Glib::Variant<std::vector<ListElement>>::create({element("TAG98765", 1, {{"k", str("xyz12345")}})})});
  // "PARENT1234" turns into "****1234" and "TAG98765" into "****8765", while "ab" leaves only the
  // stars. Numbers, dictionary keys and the types around them stay as they are, so the log still
  // shows the shape of a call.
  EXPECT_EQ(dbus::redactStrings(value).print(true),
            "('****', 5, {'n': <uint32 2>, 'parentIdTag': <'****1234'>}, [('****8765', [(uint32 1, {'k': <'****2345'>})])])");
}

}  // namespace
}  // namespace gatewarden::test
