// A car comes in place of another while tessard is away (killed; the board
// keeps its charger on): the restarted tessard switches the charger off and
// has gatewarden withdraw the earlier session's authorisation. The real
// tessard on the board simulator, a gatewarden stand-in that refuses the
// call or does not answer it: tessard asks again until gatewarden has
// withdrawn, and the new driver's tap then charges the car.

#include "TessardProcess.hpp"

#include <DBusCall.hpp>
#include <Eventually.hpp>
#include <glibmm/checksum.h>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using testtools::FakeGatewarden;
using tessardtest::TessardProcess;

namespace {

enum class Reply { Refused, NotAnswered };

struct Case {
    const char* name;
    Reply reply;
    const char* failure;  // tessard's warning for the first failed call
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SwapHold : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        tessard.start();
        gatewarden = std::make_unique<FakeGatewarden>(bus.address());
        client = bus.connect();
    }


    std::string authorise(const std::string& tag)
    {
        const auto result = testtools::callMethod(
            client, FakeGatewarden::name, FakeGatewarden::rootPath, FakeGatewarden::managementInterface,
            "RemoteAuthorization", Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag)));
        return result.ok ? "" : result.errorMessage;
    }
    std::uint32_t authStatus()
    {
        const auto value =
            gatewarden->property(FakeGatewarden::boardPath(1), FakeGatewarden::stateInterface, "ChargingAuthStatus");
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
    }

    // The car charges on `tag`, and tessard's record holds its plug-in and
    // the tag's digest.
    void charge(const std::string& tag)
    {
        tessard.vehicle(1, 0);
        ASSERT_EQ(authorise(tag), "");
        ASSERT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
        tessard.vehicle(2, 2);
        const std::string digest = Glib::Checksum::compute_checksum(Glib::Checksum::CHECKSUM_SHA256, tag);
        ASSERT_TRUE(testtools::eventually(
            [&] {
                const std::string record = tessard.state.read("vehicleSession.json");
                return record.find("\"PlugCycles\":1,") != std::string::npos &&
                       record.find(digest) != std::string::npos;
            },
            10s))
            << tessard.state.read("vehicleSession.json");
    }

    // tessard killed; the car leaves and another plugs in at the charger
    // that is still on.
    void swapWhileTessardIsAway()
    {
        tessard.end(testtools::DaemonProcess::Ending::Killed);
        tessard.vehicle(0, 0);
        tessard.vehicle(2, 2);
        ASSERT_EQ(tessard.simulator().state().plugCycles, 2u);
    }

    testtools::PrivateBus bus;
    TessardProcess tessard{bus};
    std::unique_ptr<FakeGatewarden> gatewarden;
    Glib::RefPtr<Gio::DBus::Connection> client;
};

}  // namespace

// A withdrawal that gatewarden refuses, or leaves unanswered, used to be
// asked only once per report of 1: the earlier authorisation stayed, and
// the new car stayed off until it left. Now it is asked again, with a
// back-off, until gatewarden has withdrawn; then the new driver's tap
// charges the car.
TEST_P(SwapHold, AWithdrawalThatFailsIsAskedAgainUntilGatewardenHasWithdrawn)
{
    const Case& c = GetParam();
    charge("CARD-0001");
    ASSERT_FALSE(HasFatalFailure());
    swapWhileTessardIsAway();
    if (c.reply == Reply::Refused)
        gatewarden->refuse("RemoteDeauthorization", "org.freedesktop.DBus.Error.AccessDenied", "not now", 2);
    else
        gatewarden->neverAnswer("RemoteDeauthorization", 2);
    const std::size_t before = tessard.answered().size();

    tessard.start();
    EXPECT_TRUE(tessard.logged(5, "Charge at the connector not taken up", 10s)) << tessard.output();
    ASSERT_TRUE(testtools::eventually([&] { return authStatus() == 0u; }, 20s))
        << gatewarden->remoteDeauthorizations() << " calls\n"
        << tessard.output();
    EXPECT_EQ(gatewarden->remoteDeauthorizations(), 3u);
    EXPECT_TRUE(tessard.logged(4, c.failure)) << tessard.output();
    EXPECT_FALSE(tessard.chargerEnabled());
    EXPECT_EQ(tessard.answeredSince(before, "enable"), 0u) << tessard.output();

    // The new driver's tap is the car's own: it charges, and nothing more is
    // withdrawn.
    ASSERT_EQ(authorise("CARD-0002"), "");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.chargerEnabled(); }, 10s)) << tessard.output();
    ASSERT_TRUE(tessard.polled(5));
    EXPECT_EQ(authStatus(), 1u);
    EXPECT_EQ(gatewarden->remoteDeauthorizations(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    GatewardensReplies, SwapHold,
    testing::Values(Case{"Refused", Reply::Refused, "Withdrawing gatewarden's authorisation failed: not now"},
                    Case{"NotAnswered", Reply::NotAnswered,
                         "Withdrawing gatewarden's authorisation failed: Timeout was reached"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
