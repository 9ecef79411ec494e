/*
 * Runs a FakeGatewarden on a private bus and checks how authorisations, free charging and vehicle
 * sessions show up for a client. The bus comes first, then the fake on its address, then the
 * client or proxy that talks to it. Input goes in by D-Bus calls or by setters of the fake;
 * results come back as property reads, as signals gathered in a SignalLog, and as the fake's own
 * record of calls. Board state is published on two roots, so the signal counts carry a factor of
 * two. A log keeps growing, so an expected count includes the signals before it.
 */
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
                                           tuple(text("#hems")));
    ASSERT_TRUE(authorize.ok) << authorize.errorMessage;
    // The reply and the property change are separate messages: the proxy's cache moves only once
    // the main loop has handled the signal, hence the pumping before cached values are compared.
    ASSERT_TRUE(testtools::pumpUntil([&] { return cached<guint32>(board1, "ChargingAuthStatus") == 1; }));
    EXPECT_EQ(cached<Glib::ustring>(board1, "AuthorizedTag"), "#hems");
    // Board 2 is read over the bus from the second root, where the tag is a structure of string,
    // number and dictionary instead of a plain string.
    auto tag2 = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(2, 2),
                                       FakeGatewarden::stateInterface2, "AuthorizedTag");
    EXPECT_EQ(std::string(tag2.reply.print()), "(<('#hems', uint32 0, @a{sv} {})>,)");
    EXPECT_EQ(gatewarden.remoteAuthorizations(), (std::vector<std::string>{"#hems"}));

    // A delayed answer comes after the delay, within the call's usual
    // deadline (not one near the delay, which a busy machine overruns).
    gatewarden.delay("RemoteDeauthorization", std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    auto deauthorize = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                             FakeGatewarden::managementInterface, "RemoteDeauthorization");
    EXPECT_TRUE(deauthorize.ok) << deauthorize.errorMessage;
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300)) << "answered before the delay";
    ASSERT_TRUE(testtools::pumpUntil([&] { return cached<guint32>(board1, "ChargingAuthStatus") == 0; }));
    EXPECT_EQ(gatewarden.remoteDeauthorizations(), 1u);
    EXPECT_EQ(cached<Glib::ustring>(board1, "AuthorizedTag"), "#hems") << "gatewarden keeps the withdrawn tag";

    // A gatewarden that does not answer leaves the caller to its time-out.
    // On a loaded machine the caller may give up before the fake has the
    // call: it is logged all the same, a moment later.
    gatewarden.neverAnswer("RemoteAuthorization");
    const auto start = std::chrono::steady_clock::now();
    auto silent = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                        FakeGatewarden::managementInterface, "RemoteAuthorization",
                                        tuple(text("#hems")), 300);
    EXPECT_FALSE(silent.ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The count runs from the start of the test: the answered call and the silent one make 2. The
    // status stays 0, since an unanswered call is recorded but not applied.
    EXPECT_TRUE(gatewarden.waitForCalls("RemoteAuthorization", 2));
    EXPECT_EQ(cached<guint32>(board1, "ChargingAuthStatus"), 0u);
    EXPECT_EQ(gatewarden.remoteAuthorizations().size(), 2u);
}

// A refused tag as gatewarden takes it: answered without an error, every
// board withdrawn, the tag that ran kept; a later grant authorises again.
TEST(FakeGatewarden, ARefusedTagWithdrawsEveryBoardAndKeepsTheTagThatRan)
{
    testtools::PrivateBus bus;
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    FakeGatewarden gatewarden(bus.address(), options);
    auto client = bus.connect();
    const auto authorize = [&](const char* tag) {
        return testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                     FakeGatewarden::managementInterface, "RemoteAuthorization", tuple(text(tag)));
    };
    // Reads from the second root with a new call each time, so no cache can lag behind. A failed
    // read yields its error text, which then shows in the failed comparison.
    const auto board = [&](unsigned n, const char* property) {
        auto read = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(n, 2),
                                           FakeGatewarden::stateInterface2, property);
        return read.ok ? std::string(read.reply.print()) : read.errorMessage;
    };
    ASSERT_TRUE(authorize("TAG-A").ok);
    ASSERT_EQ(board(2, "ChargingAuthStatus"), "(<uint32 1>,)");

    // Changes what a call does to the boards, not how it is answered: REF-X gets a normal reply,
    // so a caller has to look at ChargingAuthStatus to notice the refusal.
    gatewarden.setAuthorizesRemotely(false);
    const auto refused = authorize("REF-X");
    EXPECT_TRUE(refused.ok) << refused.errorMessage;
    for (unsigned n : {1u, 2u}) {
        EXPECT_EQ(board(n, "ChargingAuthStatus"), "(<uint32 0>,)") << n;
        EXPECT_EQ(board(n, "AuthorizedTag"), "(<('TAG-A', uint32 0, @a{sv} {})>,)") << n;
    }

    gatewarden.setAuthorizesRemotely(true);
    ASSERT_TRUE(authorize("TAG-B").ok);
    EXPECT_EQ(board(1, "ChargingAuthStatus"), "(<uint32 1>,)");
    EXPECT_EQ(board(1, "AuthorizedTag"), "(<('TAG-B', uint32 0, @a{sv} {})>,)");
    EXPECT_EQ(gatewarden.remoteAuthorizations(), (std::vector<std::string>{"TAG-A", "REF-X", "TAG-B"}));
}

// A change of FreeCharging as gatewarden makes it: announced on both
// roots, then every board follows; a setting the fake does not keep is
// refused, not made up.
TEST(FakeGatewarden, AnnouncesFreeChargingAndEveryBoardFollowsIt)
{
    testtools::PrivateBus bus;
    testtools::FakeGatewardenOptions options;
    options.powerBoards = 2;
    FakeGatewarden gatewarden(bus.address(), options);
    auto client = bus.connect();
    const auto configuration = [&](const std::vector<Glib::ustring>& keys) {
        auto answer = testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath2,
                                            FakeGatewarden::configInterface, "GetConfiguration",
                                            tuple(Glib::Variant<std::vector<Glib::ustring>>::create(keys)));
        return answer.ok ? std::string(answer.reply.print()) : answer.errorName;
    };
    EXPECT_EQ(configuration({"FreeCharging", "FreeChargingID"}),
              "({'FreeCharging': <false>, 'FreeChargingID': <'#FreeCharging'>},)");
    // One unsupported key fails the whole request, although FreeCharging in the same list can be
    // read.
    EXPECT_EQ(configuration({"FreeCharging", "ConnectionTimeOut"}), "org.freedesktop.DBus.Error.NotSupported");

    SignalLog signals(FakeGatewarden::name);
    gatewarden.setFreeCharging(true);
    gatewarden.setFreeCharging(true);  // no change: nothing goes out
    const std::string changed = "com.kovanta.Config1.ConfigurationChanged ({'FreeCharging': <true>},)";
    // 10 signals: one ConfigurationChanged on each of the 2 roots, then 2 boards times 2 roots
    // times 2 properties, status and tag. Had the repeated call above sent anything, the later
    // indices and totals would be off.
    ASSERT_TRUE(signals.waitFor(2 + 2 * 2 * 2));
    EXPECT_EQ(signals.seen[0], "/com/kovanta/Gatewarden1 " + changed);
    EXPECT_EQ(signals.seen[1], "/com/kovanta/Gatewarden2 " + changed);
    EXPECT_EQ(configuration({"FreeCharging"}), "({'FreeCharging': <true>},)");
    for (unsigned board : {1u, 2u}) {
        auto tag = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(board, 2),
                                          FakeGatewarden::stateInterface2, "AuthorizedTag");
        // Free charging carries 5 in the second field where a remote tag carries 0, so the two
        // differ by more than the tag text.
        EXPECT_EQ(std::string(tag.reply.print()), "(<('#FreeCharging', uint32 5, @a{sv} {})>,)");
        auto status = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(board),
                                             FakeGatewarden::stateInterface, "ChargingAuthStatus");
        EXPECT_EQ(std::string(status.reply.print()), "(<uint32 1>,)");
    }

    gatewarden.setFreeCharging(false);
    // 10 so far, 2 announcements, and only 2 boards times 2 roots for the status, as the tag
    // stays: 16. The first new signal is therefore seen[10].
    ASSERT_TRUE(signals.waitFor(10 + 2 + 2 * 2));
    EXPECT_EQ(signals.seen[10], "/com/kovanta/Gatewarden1 com.kovanta.Config1.ConfigurationChanged ({'FreeCharging': <false>},)");
    auto status = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(2),
                                         FakeGatewarden::stateInterface, "ChargingAuthStatus");
    EXPECT_EQ(std::string(status.reply.print()), "(<uint32 0>,)");

    // On again: the boards keep their tag, so only their status goes out.
    gatewarden.setFreeCharging(true);
    ASSERT_TRUE(signals.waitFor(16 + 2 + 2 * 2));
    // Waiting for 22 does not rule out a 23rd still on its way; the round trip lets a surplus
    // signal arrive before the exact count is checked.
    testtools::roundTrip();
    EXPECT_EQ(signals.seen.size(), 22u);
    // The 16 earlier signals and the 2 announcements take indices 0 to 17, which leaves 18 to 21
    // for the boards.
    for (std::size_t i = 18; i < signals.seen.size(); ++i)
        EXPECT_NE(signals.seen[i].find("ChargingAuthStatus"), std::string::npos) << signals.seen[i];

    // Configured with it, the boards start authorised.
    gatewarden.leave();
    options.freeCharging = true;
    FakeGatewarden configured(bus.address(), options);
    auto tag = testtools::getProperty(client, FakeGatewarden::name, FakeGatewarden::boardPath(1),
                                      FakeGatewarden::stateInterface, "AuthorizedTag");
    EXPECT_EQ(std::string(tag.reply.print()), "(<'#FreeCharging'>,)");
}

// The vehicle session as gatewarden keeps it: a grant belongs to the last
// one set (signalled first, then the status, then the tag), "" (tessard not
// read) changes nothing, another ends a bound authorisation by its status
// alone, and under free charging free charging's authorisation follows.
TEST(FakeGatewarden, BindsAuthorisationsToTheVehicleSessionAsGatewardenDoes)
{
    testtools::PrivateBus bus;
    FakeGatewarden gatewarden(bus.address());
    auto client = bus.connect();
    const auto authorize = [&](const char* tag) {
        ASSERT_TRUE(testtools::callMethod(client, FakeGatewarden::name, FakeGatewarden::rootPath,
                                          FakeGatewarden::managementInterface, "RemoteAuthorization",
                                          tuple(text(tag)), 1000)
                        .ok);
    };
    SignalLog signals(FakeGatewarden::name);
    // What board 1 announced on Gatewarden1 since `from`.
    const auto changes = [&](std::size_t from) {
        std::vector<std::string> seen;
        const std::string prefix = FakeGatewarden::boardPath(1) + " org.freedesktop.DBus.Properties.PropertiesChanged "
                                   "('com.kovanta.Authorization1.State', ";
        for (std::size_t i = from; i < signals.seen.size(); ++i) {
            // rfind with position 0 is a starts-with test. The cut runs from the end of the prefix
            // up to and including the brace of the first "}, ", so "{'AuthorizedSession': <'A'>},
            // [])" after the prefix becomes "{'AuthorizedSession': <'A'>}".
            if (signals.seen[i].rfind(prefix, 0) == 0)
                seen.push_back(signals.seen[i].substr(prefix.size(), signals.seen[i].find("}, ") + 1 - prefix.size()));
        }
        return seen;
    };

    gatewarden.setVehicleSession(1, "A");
    authorize("CARD");
    // Session, status and tag, each on 2 roots, make 6; setting the session sends nothing by
    // itself.
    ASSERT_TRUE(signals.waitFor(6));
    EXPECT_EQ(changes(0), (std::vector<std::string>{"{'AuthorizedSession': <'A'>}", "{'ChargingAuthStatus': <uint32 1>}",
                                                    "{'AuthorizedTag': <'CARD'>}"}));
    gatewarden.setVehicleSession(1, "");
    gatewarden.setVehicleSession(1, "B");
    // The empty session adds nothing and B adds the status on 2 roots, 6 + 2 = 8. Session A and
    // tag CARD are not cleared when the authorisation ends.
    ASSERT_TRUE(signals.waitFor(8));
    testtools::roundTrip();
    EXPECT_EQ(changes(6), (std::vector<std::string>{"{'ChargingAuthStatus': <uint32 0>}"}));

    gatewarden.setFreeCharging(true);
    authorize("CARD");
    // 8 so far, 2 configuration announcements, 6 for free charging taking the board over (session,
    // status and tag on 2 roots), and 4 for the card, which finds the status already 1 and changes
    // only session and tag: 20.
    ASSERT_TRUE(signals.waitFor(8 + 2 + 6 + 4));
    gatewarden.setVehicleSession(1, "C");
    // The grant bound to B ends with status 0, then free charging sets an empty session, status 1
    // and its own tag: 4 changes on 2 roots, 8 more signals.
    ASSERT_TRUE(signals.waitFor(20 + 8));
    testtools::roundTrip();
    EXPECT_EQ(changes(20), (std::vector<std::string>{"{'ChargingAuthStatus': <uint32 0>}", "{'AuthorizedSession': <''>}",
                                                     "{'ChargingAuthStatus': <uint32 1>}",
                                                     "{'AuthorizedTag': <'#FreeCharging'>}"}));
}
