// The systemd stand-in seen by a real client on the private bus.
#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "FakeSystemd.hpp"
#include "PrivateBus.hpp"

#include <gtest/gtest.h>

using testtools::FakeSystemd;

namespace {

// Runs FakeSystemd on a private bus inside the test process and checks what a client gets back
// over D-Bus. The two bus tests set up the units, take the name and then connect the client, so
// that its first call already finds the units served. A property read ends as one string, whether
// it gave a value, an error or a time-out, so that a plain string comparison covers each outcome.
// The path test needs no bus, as unitPath() is static.
const char* const systemdName = "org.freedesktop.systemd1";
const char* const unitInterface = "org.freedesktop.systemd1.Unit";

// The value of a property as GVariant text ("'loaded'", "uint64 7"), the
// error name when the read fails, or "no answer" after the time-out.
std::string read(const Glib::RefPtr<Gio::DBus::Connection>& client, const std::string& unit,
                 const std::string& property, int timeout_ms = 5000)
{
    auto result = testtools::getProperty(client, systemdName, FakeSystemd::unitPath(unit), unitInterface,
                                         property, timeout_ms);
    if (!result.ok)
        return result.errorName.empty() ? "no answer" : result.errorName;
    // The value arrives wrapped twice, as a variant inside the reply's tuple: child 0 takes it out
    // of the tuple, get() out of the variant. print(true) adds a type where the text alone would
    // leave it open, hence the "uint64" before a timestamp.
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return boxed.get().print(true);
}

}  // namespace

TEST(FakeSystemd, EscapesUnitPathsAsSystemdDoes)
{
    // Bytes other than ASCII letters and digits become an underscore and two hex digits: '_' is
    // 0x5f and gives _5f. A digit is escaped only in first place, so the 1 of 1abc becomes _31
    // while that of a1 stays.
    const struct {
        const char* unit;
        const char* label;
    } cases[] = {
        {"wpa_supplicant.service", "wpa_5fsupplicant_2eservice"},
        {"kovanta-orrin.service", "kovanta_2dorrin_2eservice"},
        {"1abc.service", "_31abc_2eservice"},
        {"a1.service", "a1_2eservice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(FakeSystemd::unitPath(c.unit), std::string("/org/freedesktop/systemd1/unit/") + c.label);
    }
}

TEST(FakeSystemd, ServesLoadStateActiveStateAndTheTimestampOfEveryUnit)
{
    testtools::PrivateBus bus;
    FakeSystemd systemd(bus.address());
    systemd.addUnit("nginx.service", "active");
    systemd.addUnit("rauc.service", "failed", FakeSystemd::Load::NotLoaded);
    systemd.addUnit("gone.service", "inactive", FakeSystemd::Load::Unknown);
    // Neither this unit nor the next goes through addUnit(): setting one property must be enough
    // to have it served.
    systemd.setLoadState("hidden.service", "masked");
    systemd.setStateChangeTimestamp("systemd-networkd.service", 123456789);
    systemd.ownName();
    auto client = bus.connect();

    EXPECT_EQ(read(client, "nginx.service", "LoadState"), "'loaded'");
    EXPECT_EQ(read(client, "nginx.service", "ActiveState"), "'active'");
    EXPECT_EQ(read(client, "rauc.service", "LoadState"), "'loaded'");
    EXPECT_EQ(read(client, "rauc.service", "ActiveState"), "'failed'");
    EXPECT_EQ(read(client, "gone.service", "LoadState"), "'not-found'");
    EXPECT_EQ(read(client, "hidden.service", "LoadState"), "'masked'");
    EXPECT_EQ(read(client, "systemd-networkd.service", "StateChangeTimestampMonotonic"), "uint64 123456789");
    // This unit was given no timestamp, so the read must fail with an error and not return 0.
    EXPECT_EQ(read(client, "nginx.service", "StateChangeTimestampMonotonic"),
              "org.freedesktop.DBus.Error.UnknownProperty");

    // A LoadState set by the test survives a new ActiveState.
    systemd.setActiveState("hidden.service", "inactive");
    EXPECT_EQ(read(client, "hidden.service", "LoadState"), "'masked'");
}

TEST(FakeSystemd, AnswersNothingWhileSilent)
{
    testtools::PrivateBus bus;
    FakeSystemd systemd(bus.address());
    systemd.addUnit("nginx.service", "active");
    systemd.ownName();
    auto client = bus.connect();

    systemd.setSilent(true);
    // The read lasts its whole time-out here, so 200 ms replaces the default of 5000.
    EXPECT_EQ(read(client, "nginx.service", "LoadState", 200), "no answer");
    auto call = testtools::callMethod(client, systemdName, "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager", "GetUnit",
                                      Glib::VariantContainerBase::create_tuple(
                                          Glib::Variant<Glib::ustring>::create("nginx.service")),
                                      200);
    EXPECT_FALSE(call.ok);
    // On a loaded machine the client may give up before the fake has seen
    // the call: it is dropped all the same, a moment later.
    EXPECT_TRUE(testtools::eventually(
        [&] { return systemd.droppedCalls() == std::vector<std::string>{"Get", "GetUnit"}; }, std::chrono::seconds(5)))
        << testing::PrintToString(systemd.droppedCalls());

    systemd.setSilent(false);
    EXPECT_EQ(read(client, "nginx.service", "LoadState"), "'loaded'");
}
