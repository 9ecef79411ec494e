#include "PeerTestSupport.hpp"

#include <peers/FakeGatewarden.hpp>

using testtools::FakeGatewarden;
using namespace peertest;

TEST(FakeGatewarden, AuthorisesEveryBoardOnARemoteRequestAndPublishesIt)
{
    testtools::PrivateBus bus;
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    FakeGatewarden gatewarden(bus.address(), options);
    auto board1 = proxy(FakeGatewarden::name, FakeGatewarden::boardPath(1), FakeGatewarden::stateInterface);
    EXPECT_EQ(cached<guint32>(board1, "ChargingAuthStatus"), 0u);
    EXPECT_EQ(cached<Glib::ustring>(board1, "AuthorizedTag"), "");

    auto client = bus.connect();
    auto authorize = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                           FakeGatewarden::managementInterface, "RemoteAuthorization",
                                           tuple(text("#hems")), 1000);
    ASSERT_TRUE(authorize.ok) << authorize.errorMessage;
    ASSERT_TRUE(testtools::pumpUntil([&] { return cached<guint32>(board1, "ChargingAuthStatus") == 1; }));
    EXPECT_EQ(cached<Glib::ustring>(board1, "AuthorizedTag"), "#hems");
    auto tag2 = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(2, 2),
                                       FakeGatewarden::stateInterface2, "AuthorizedTag");
    EXPECT_EQ(std::string(tag2.reply.print()), "(<('#hems', uint32 0, @a{sv} {})>,)");
    EXPECT_EQ(gatewarden.remoteAuthorizations(), (std::vector<std::string>{"#hems"}));

    gatewarden.delay("RemoteDeauthorization", std::chrono::milliseconds(300));
    auto deauthorize = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                             FakeGatewarden::managementInterface, "RemoteDeauthorization", {}, 1000);
    EXPECT_TRUE(deauthorize.ok) << deauthorize.errorMessage;
    ASSERT_TRUE(testtools::pumpUntil([&] { return cached<guint32>(board1, "ChargingAuthStatus") == 0; }));
    EXPECT_EQ(gatewarden.remoteDeauthorizations(), 1u);

    // A gatewarden that does not answer leaves the caller to its time-out.
    gatewarden.neverAnswer("RemoteAuthorization");
    const auto start = std::chrono::steady_clock::now();
    auto silent = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                        FakeGatewarden::managementInterface, "RemoteAuthorization",
                                        tuple(text("#hems")), 300);
    EXPECT_FALSE(silent.ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(cached<guint32>(board1, "ChargingAuthStatus"), 0u);
    EXPECT_EQ(gatewarden.remoteAuthorizations().size(), 2u);
}
