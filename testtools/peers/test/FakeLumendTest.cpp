/*
 * Checks that FakeLumend stores, replaces, removes and reports charging profiles and refuses bad
 * removals with fixed error texts. The helpers build nested D-Bus values from std::tuple aliases;
 * a client on the private bus sends them, and the test then compares two views of the fake: the
 * profiles installed now and the log of calls received. Board 0 is the container, which also
 * offers an extension interface that board 1 lacks. Within a test the steps share one fake and
 * build on each other, so their order matters.
 */
#include "PeerTestSupport.hpp"

#include <peers/FakeLumend.hpp>

#include <giomm/dbusintrospection.h>

using testtools::FakeLumend;
using testtools::FakeLumendOptions;
using namespace peertest;

namespace {

using Period = std::tuple<guint32, gint32, Dictionary>;
using Schedule = std::tuple<guint32, std::vector<Period>, Dictionary>;
using Profile = std::tuple<guint32, guint32, guint32, guint32, Schedule, Dictionary>;

// A one-period profile as quellan sends it: (id, level, purpose, kind 0,
// (unit, [(0, limit, {numberPhases: 3})], {}), {}).
Profile profile(guint32 id, guint32 stackLevel, guint32 purpose, guint32 unit, gint32 limit)
{
    // The nesting mirrors the wire type, so the order of the fields is the protocol itself: id,
    // level and purpose are all guint32, and swapping two of them still compiles.
    return Profile{id, stackLevel, purpose, 0, Schedule{unit, {Period{0, limit, {{"numberPhases", u32(3)}}}}, {}}, {}};
}

// D-Bus takes the arguments of a call as one tuple, so the list is wrapped once more: the type
// becomes (a(uuuu(ua(uia{sv})a{sv})a{sv})), as checked below.
Glib::VariantContainerBase profiles(const std::vector<Profile>& list)
{
    return tuple(Glib::Variant<std::vector<Profile>>::create(list));
}

// The same wrapping for the removal calls: each dictionary is one query, and the type is (aa{sv}).
Glib::VariantContainerBase queries(const std::vector<Dictionary>& list)
{
    return tuple(Glib::Variant<std::vector<Dictionary>>::create(list));
}

std::vector<guint32> idsOf(const std::vector<testtools::LumendProfile>& list)
{
    std::vector<guint32> ids;
    for (const auto& entry : list)
        ids.push_back(entry.id);
    return ids;
}

}  // namespace

TEST(FakeLumend, RecordsAndKeepsProfilesAsLumendDoes)
{
    testtools::PrivateBus bus;
    FakeLumendOptions options;
    options.powerBoards = 2;
    FakeLumend lumend(bus.address(), options);
    auto client = bus.connect();
    auto call = [&](unsigned board, const char* method, const Glib::VariantContainerBase& parameters) {
        // Compared as std::string, since == on two const char* would compare addresses.
        // RemoveChargingProfilesOverall is the one method called here that lives on the extension
        // interface.
        const char* interface = std::string(method) == "RemoveChargingProfilesOverall"
                                    ? FakeLumend::extensionInterface
                                    : FakeLumend::managementInterface;
        return testtools::callMethod(client, FakeLumend::name, FakeLumend::boardPath(board), interface, method,
                                     parameters);
    };

    ASSERT_TRUE(call(0, "AddChargingProfiles", profiles({profile(0, 1, 0, 1, 12000)})).ok);
    ASSERT_TRUE(call(0, "AddChargingProfiles", profiles({profile(2, 2, 0, 1, 6000)})).ok);
    // Same level 1 and purpose 0 as the first profile, so it takes that one's place although id
    // and unit differ; id 2 sits at level 2 and stays. Installed are then 1 and 2, while the log
    // of additions keeps 0, 2, 1.
    ASSERT_TRUE(call(0, "AddChargingProfiles", profiles({profile(1, 1, 0, 0, 11000000)})).ok);  // replaces id 0
    ASSERT_TRUE(call(2, "AddChargingProfiles", profiles({profile(7, 0, 3, 1, 16000)})).ok);
    EXPECT_EQ(idsOf(lumend.installedProfiles(0)), (std::vector<guint32>{1, 2}));
    EXPECT_EQ(idsOf(lumend.addedProfiles(0)), (std::vector<guint32>{0, 2, 1}));
    EXPECT_EQ(idsOf(lumend.installedProfiles(2)), (std::vector<guint32>{7}));

    const auto first = lumend.profileCalls().at(0);
    EXPECT_EQ(first.board, 0u);
    EXPECT_EQ(first.method, "AddChargingProfiles");
    ASSERT_EQ(first.profiles.size(), 1u);
    EXPECT_EQ(first.profiles[0].stackLevel, 1u);
    EXPECT_EQ(first.profiles[0].rateUnit, 1u);
    ASSERT_EQ(first.profiles[0].periods.size(), 1u);
    EXPECT_EQ(first.profiles[0].periods[0].limit, 12000);
    EXPECT_EQ(first.profiles[0].periods[0].numberPhases(), 3u);
    EXPECT_EQ(first.parameters.get_type_string(), "(a(uuuu(ua(uia{sv})a{sv})a{sv}))");

    struct Case {
        const char* what;
        unsigned board;
        const char* method;
        Dictionary query;
        const char* error;  // nullptr: accepted
    };
    // Run in this order on one fake. The first four are refused. Of the accepted ones, the overall
    // removal names purpose 3, that of id 7 on board 2, though it is called on the container, and
    // the last names purpose 0, that of ids 1 and 2. Both boards must be empty afterwards.
    const Case cases[] = {
        {"TxProfile on the container", 0, "RemoveChargingProfiles", {{"chargingProfilePurpose", u32(3)}},
         "TxProfile profiles need to be powerboard specific."},
        {"MaxProfile on a board", 1, "RemoveChargingProfiles", {{"chargingProfilePurpose", u32(1)}},
         "ChargingStationMaxProfile profiles need to be powerboard unspecific."},
        {"id of type i", 0, "RemoveChargingProfiles", {{"chargingProfileId", i32(2)}}, "std::bad_cast"},
        {"MaxProfile overall", 0, "RemoveChargingProfilesOverall", {{"chargingProfilePurpose", u32(1)}},
         "ChargingStationMaxProfile profiles need to be powerboard unspecific."},
        {"nothing named", 0, "RemoveChargingProfiles", {{"other", u32(0)}}, nullptr},
        {"TxProfiles overall", 0, "RemoveChargingProfilesOverall", {{"chargingProfilePurpose", u32(3)}}, nullptr},
        {"purpose 0 on the container", 0, "RemoveChargingProfiles", {{"chargingProfilePurpose", u32(0)}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = call(c.board, c.method, queries({c.query}));
        EXPECT_EQ(result.ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(result.errorMessage, c.error);
        }
    }
    EXPECT_TRUE(lumend.installedProfiles(0).empty());
    EXPECT_TRUE(lumend.installedProfiles(2).empty());
    EXPECT_EQ(lumend.profileCalls().back().queries.at(0).purpose(), 0u);

    auto schedule = call(1, "GetCompositeSchedule", Glib::VariantContainerBase::create_tuple(
                                                        {u32(60), dictionary({{"unit", u32(0)}})}));
    ASSERT_TRUE(schedule.ok) << schedule.errorMessage;
    EXPECT_EQ(schedule.reply.get_type_string(), "(uua(uia{sv})a{sv})");
    Glib::Variant<guint32> unit;
    // Member 1 of the reply is the unit, which has to repeat the unit 0 asked for.
    schedule.reply.get_child(unit, 1);
    EXPECT_EQ(unit.get(), 0u);
}

TEST(FakeLumend, TakesTheAddOnceItIsBackOnTheBus)
{
    testtools::PrivateBus bus;
    FakeLumend lumend(bus.address());
    auto client = bus.connect();
    auto add = [&] {
        return testtools::callMethod(client, FakeLumend::name, FakeLumend::boardPath(0),
                                     FakeLumend::managementInterface, "AddChargingProfiles",
                                     profiles({profile(2, 2, 0, 1, 6000)}));
    };
    // The final 1 limits the refusal to a single call; the refused call is still logged, which is
    // why the total at the end is 2.
    lumend.refuse("AddChargingProfiles", "org.freedesktop.DBus.Error.Failed", "Invalid profile", 1);
    EXPECT_EQ(add().errorMessage, "Invalid profile");
    EXPECT_TRUE(lumend.installedProfiles().empty());

    lumend.leave();
    // Without this wait the next call could still reach the old owner of the name. Once the name
    // is free the bus itself answers, with ServiceUnknown.
    ASSERT_TRUE(bus.waitForNoOwner(FakeLumend::name));
    auto absent = add();
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(absent.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");

    lumend.join();
    EXPECT_TRUE(add().ok);
    EXPECT_EQ(idsOf(lumend.installedProfiles()), (std::vector<guint32>{2}));
    EXPECT_EQ(lumend.profileCalls().size(), 2u);  // the absent one never arrived
}

TEST(FakeLumend, ServesLumendsOwnObjectsAndInterfaces)
{
    testtools::PrivateBus bus;
    FakeLumend lumend(bus.address());
    auto client = bus.connect();
    // Asks the running object over the bus and parses its XML, so the checks see what is really
    // served at a path.
    const auto introspect = [&](const std::string& path) {
        const auto result = testtools::callMethod(client, FakeLumend::name, path,
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", {});
        Glib::Variant<Glib::ustring> xml;
        result.reply.get_child(xml, 0);
        return Gio::DBus::NodeInfo::create_for_xml(xml.get());
    };
    const auto root = introspect(FakeLumend::rootPath);
    EXPECT_TRUE(root->lookup_interface("com.kovanta.Config1"));
    const auto container = introspect(FakeLumend::boardPath(0));
    // ASSERT rather than EXPECT: lookup_interface gives null for an unknown name, and the next
    // line dereferences the result.
    ASSERT_TRUE(container->lookup_interface(FakeLumend::managementInterface));
    EXPECT_TRUE(container->lookup_interface(FakeLumend::managementInterface)->lookup_method("GetCompositeSchedule"));
    EXPECT_TRUE(container->lookup_interface(FakeLumend::extensionInterface));
    EXPECT_FALSE(introspect(FakeLumend::boardPath(1))->lookup_interface(FakeLumend::extensionInterface));

    // Served, but not implemented by the fake.
    const auto noKeys = tuple(Glib::Variant<std::vector<Glib::ustring>>::create({}));
    const auto config = testtools::callMethod(client, FakeLumend::name, FakeLumend::rootPath, "com.kovanta.Config1",
                                              "GetConfiguration", noKeys);
    EXPECT_EQ(config.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
}
