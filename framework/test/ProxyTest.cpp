#include "DBusCall.hpp"
#include "FakeService.hpp"
#include "LogRecorder.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>

using framework::dbus::Proxy;
using testtools::FakeService;
using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

namespace {

const char* const gatewarden = "com.kovanta.gatewarden";
const char* const gatewardenPath = "/com/kovanta/Gatewarden1";
const char* const configInterface = "com.kovanta.Config1";
const char* const boardPath = "/com/kovanta/Gatewarden1/PowerBoards/1";
const char* const stateInterface = "com.kovanta.Authorization1.State";

const char* const gatewardenXml = R"(<node>
  <interface name='com.kovanta.Config1'>
    <method name='GetConfiguration'>
      <arg type='as' name='keys' direction='in'/>
      <arg type='a{sv}' name='configuration' direction='out'/>
    </method>
    <method name='GetListing'>
      <arg type='a(us)' name='issues' direction='out'/>
    </method>
    <method name='GetName'>
      <arg type='s' name='name' direction='out'/>
    </method>
    <method name='Nothing'/>
  </interface>
</node>)";

const char* const boardXml = R"(<node>
  <interface name='com.kovanta.Authorization1.State'>
    <property name='ChargingAuthStatus' type='u' access='read'/>
    <property name='AuthorizedTag' type='s' access='read'/>
    <property name='Signed' type='i' access='read'/>
  </interface>
</node>)";

Glib::VariantContainerBase configurationReply(const Dictionary& values)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(values));
}

// Counts what reaches it.
class CountingHandler : public framework::dbus::SignalHandler {
public:
    explicit CountingHandler(std::vector<std::string>& seen) : seen_(seen) {}
    void onNewIssues(const Glib::ustring& path, const Glib::ustring&,
                     const std::vector<framework::issues::Issue>& issues) override
    {
        seen_.push_back(path + " " + (issues.empty() ? std::string("-") : issues.front().id.raw()));
    }

private:
    std::vector<std::string>& seen_;
};

std::unique_ptr<framework::dbus::NewIssues> newIssuesSignal(std::vector<std::string>& seen)
{
    framework::dbus::SignalHandlers handlers;
    handlers.push_back(std::make_unique<CountingHandler>(seen));
    return std::make_unique<framework::dbus::NewIssues>(std::move(handlers));
}

Glib::VariantContainerBase newIssues(const char* id)
{
    return Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<guint32>::create(100), Glib::Variant<std::vector<Glib::ustring>>::create({id})});
}

class ProxyTest : public ::testing::Test {
protected:
    LogRecorder log;
    testtools::PrivateBus bus;
};

}  // namespace

TEST_F(ProxyTest, GivesTheDefaultWithALogLineWhenThePeerIsAbsent)
{
    Proxy proxy(gatewarden);
    EXPECT_EQ(proxy.getPropertyOrDefault<guint32>("ChargingAuthStatus", boardPath, stateInterface, 0), 0u);
    EXPECT_EQ(log.count("Failed to get Result for OBJ: `/com/kovanta/Gatewarden1/PowerBoards/1` IF: "
                        "`com.kovanta.Authorization1.State` (Using default for property `ChargingAuthStatus`)",
                        3),
              1u);
    EXPECT_TRUE(proxy.getConfigurationOrDefault<bool>("FreeCharging", gatewardenPath, configInterface, true));
    EXPECT_EQ(log.countContaining("Failed to get configuration option FreeCharging: '"), 1u);
    EXPECT_EQ(proxy.callMethodOrDefault<Glib::ustring>(gatewardenPath, configInterface, "GetName", "none"), "none");
    EXPECT_EQ(log.count("Failed to call 'GetName' on OBJ: /com/kovanta/Gatewarden1 IF: com.kovanta.Config1", 3), 1u);
}

TEST(ProxyWithoutBus, GivesTheDefaultWhenNoBusCanBeReached)
{
    LogRecorder log;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    Proxy proxy(gatewarden);
    EXPECT_EQ(proxy.getPropertyOrDefault<guint32>("ChargingAuthStatus", boardPath, stateInterface, 7), 7u);
    EXPECT_EQ(log.count("Failed to get Proxy for OBJ: `/com/kovanta/Gatewarden1/PowerBoards/1` IF: "
                        "`com.kovanta.Authorization1.State` (Using default for property `ChargingAuthStatus`)",
                        3),
              1u);
    EXPECT_TRUE(proxy.getConfigurationOrDefault<bool>("FreeCharging", gatewardenPath, configInterface, true));
    EXPECT_EQ(log.count("Failed to get Proxy for OBJ: `/com/kovanta/Gatewarden1` IF: `com.kovanta.Config1` "
                        "(Using default for config. option `FreeCharging`)",
                        3),
              1u);
    proxy.subscribe(std::make_unique<framework::dbus::NewIssues>(), "", "");
    EXPECT_FALSE(proxy.emitSignal("/x", "com.kovanta.X", "Y", {}));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A path that is no object path (from a peer's reply, say) would leave the
// client proxy waiting for ever for its properties: it is refused up front.
TEST_F(ProxyTest, GivesTheDefaultForAnObjectPathThatIsNone)
{
    FakeService peer(bus.address(), gatewarden);
    peer.serve(gatewardenPath, gatewardenXml);
    peer.ownName();
    Proxy proxy(gatewarden);
    for (const std::string path : {"/com/kovanta/a b", "com/kovanta", "/com//kovanta", "/com/kovanta/", ""}) {
        SCOPED_TRACE(path);
        LogRecorder caseLog;
        EXPECT_EQ(proxy.getPropertyOrDefault<guint32>("ChargingAuthStatus", path, stateInterface, 5), 5u);
        EXPECT_EQ(proxy.callMethodOrDefault<Glib::ustring>(path, configInterface, "GetName", "none"), "none");
        EXPECT_EQ(caseLog.count("No proxy for com.kovanta.gatewarden OBJ: " + path + " IF: " + stateInterface +
                                    ": not a valid object path",
                                7),
                  1u);
    }
    EXPECT_FALSE(proxy.createProxy(gatewardenPath, "com..kovanta"));
    EXPECT_TRUE(proxy.createProxy(gatewardenPath, configInterface));
}

TEST_F(ProxyTest, ReadsPropertiesOfTheirDeclaredTypeOnly)
{
    FakeService peer(bus.address(), gatewarden);
    peer.serve(boardPath, boardXml);
    peer.setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(1));
    peer.setProperty(boardPath, stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create("#freecharging"));
    peer.setProperty(boardPath, stateInterface, "Signed", Glib::Variant<gint32>::create(-1));
    peer.ownName();

    Proxy proxy(gatewarden);
    EXPECT_EQ(proxy.getPropertyOrDefault<guint32>("ChargingAuthStatus", boardPath, stateInterface, 0), 1u);
    EXPECT_EQ(proxy.getPropertyOrDefault<Glib::ustring>("AuthorizedTag", boardPath, stateInterface, ""),
              "#freecharging");
    EXPECT_EQ(proxy.getPropertyOrDefault<gint32>("Signed", boardPath, stateInterface, 0), -1);
    // A signed value where an unsigned one is declared: default, logged.
    EXPECT_EQ(proxy.getPropertyOrDefault<guint32>("Signed", boardPath, stateInterface, 5), 5u);
    EXPECT_EQ(log.count("Failed to read property `Signed` of OBJ: `/com/kovanta/Gatewarden1/PowerBoards/1` IF: "
                        "`com.kovanta.Authorization1.State`: value of type 'i' where 'u' was expected (Using default)",
                        3),
              1u);
}

TEST_F(ProxyTest, KeepsTheDefaultOptionForAReplyOfAnotherType)
{
    FakeService peer(bus.address(), gatewarden);
    peer.serve(gatewardenPath, gatewardenXml);
    // The reply from now on; handed to the peer's thread through onMethod.
    auto answer = [&](const Dictionary& reply) {
        peer.onMethod(gatewardenPath, configInterface, "GetConfiguration",
                      [reply](const FakeService::Call&) { return configurationReply(reply); });
    };
    answer({});
    peer.ownName();
    Proxy proxy(gatewarden);
    auto freeCharging = [&] {
        return proxy.getConfigurationOrDefault<bool>("FreeCharging", gatewardenPath, configInterface, true);
    };

    answer({{"FreeCharging", Glib::Variant<guint32>::create(1)}});
    EXPECT_TRUE(freeCharging());
    EXPECT_EQ(log.count("Failed to extract configuration option FreeCharging: 'value of type 'u' where 'b' was "
                        "expected'",
                        3),
              1u);

    answer({{"ConnectionTimeOut", Glib::Variant<guint32>::create(30)}});
    size_t before = log.records().size();
    EXPECT_TRUE(freeCharging());
    EXPECT_EQ(log.records().size(), before) << "a reply without the key is no failure";

    answer({{"FreeCharging", Glib::Variant<bool>::create(false)}});
    EXPECT_FALSE(freeCharging());

    ASSERT_FALSE(peer.calls().empty());
    EXPECT_EQ(peer.calls().back().parameters.print(true).raw(), "(['FreeCharging'],)");
}

// A read that a decision rests on: a failure of any kind is no value, never
// a default that could pass for the peer's answer.
TEST_F(ProxyTest, GivesNoValueForAReadThatFailed)
{
    FakeService peer(bus.address(), gatewarden);
    peer.serve(boardPath, boardXml);
    peer.setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(1));
    peer.setProperty(boardPath, stateInterface, "Signed", Glib::Variant<gint32>::create(-1));
    peer.serve(gatewardenPath, gatewardenXml);
    peer.onMethod(gatewardenPath, configInterface, "GetConfiguration", [](const FakeService::Call&) {
        return configurationReply({{"ConnectionTimeOut", Glib::Variant<guint32>::create(30)}});
    });
    Proxy proxy(gatewarden);

    EXPECT_EQ(proxy.getProperty<guint32>("ChargingAuthStatus", boardPath, stateInterface), std::nullopt)
        << "the peer does not own its name yet";
    EXPECT_EQ(log.count("Failed to get Result for OBJ: `/com/kovanta/Gatewarden1/PowerBoards/1` IF: "
                        "`com.kovanta.Authorization1.State` (Not read: property `ChargingAuthStatus`)",
                        3),
              1u);
    EXPECT_EQ(proxy.getConfiguration<bool>("FreeCharging", gatewardenPath, configInterface), std::nullopt);

    peer.ownName();
    EXPECT_EQ(proxy.getProperty<guint32>("ChargingAuthStatus", boardPath, stateInterface), 1u);
    EXPECT_EQ(proxy.getProperty<guint32>("Signed", boardPath, stateInterface), std::nullopt) << "another type";
    EXPECT_EQ(proxy.getProperty<guint32>("Missing", boardPath, stateInterface), std::nullopt);
    EXPECT_EQ(proxy.getConfiguration<bool>("FreeCharging", gatewardenPath, configInterface), std::nullopt)
        << "a reply without the key";
    EXPECT_EQ(proxy.getConfiguration<guint32>("ConnectionTimeOut", gatewardenPath, configInterface), 30u);
}

TEST_F(ProxyTest, TakesTheFirstValueOfAMethodReplyOfTheRightType)
{
    FakeService peer(bus.address(), gatewarden);
    peer.serve(gatewardenPath, gatewardenXml);
    peer.onMethod(gatewardenPath, configInterface, "GetListing", [](const FakeService::Call&) {
        return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create(
            {{100, "PB02"}, {101, "CB01"}}));
    });
    peer.onMethod(gatewardenPath, configInterface, "Nothing",
                  [](const FakeService::Call&) { return Glib::VariantContainerBase(); });
    peer.onMethod(gatewardenPath, configInterface, "GetName", [](const FakeService::Call&) -> Glib::VariantContainerBase {
        throw Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "no");
    });
    peer.ownName();
    Proxy proxy(gatewarden);

    using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;
    Listing listing = proxy.callMethodOrDefault<Listing>(gatewardenPath, configInterface, "GetListing", {});
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(std::get<1>(listing[1]), "CB01");
    // A reply without values, and one of another type, give the default.
    EXPECT_EQ(proxy.callMethodOrDefault<Glib::ustring>(gatewardenPath, configInterface, "Nothing", "d"), "d");
    EXPECT_EQ(proxy.callMethodOrDefault<Glib::ustring>(gatewardenPath, configInterface, "GetListing", "d"), "d");
    EXPECT_EQ(proxy.callMethodOrDefault<Glib::ustring>(gatewardenPath, configInterface, "GetName", "d"), "d");
    EXPECT_EQ(log.countContaining("Failed to read the result of 'Nothing'"), 1u);
    EXPECT_EQ(log.countContaining("Failed to read the result of 'GetListing'"), 1u);
    EXPECT_EQ(log.count("Failed to call 'GetName' on OBJ: /com/kovanta/Gatewarden1 IF: com.kovanta.Config1", 3), 1u);
}

// Only the owner of the service name may drive the daemon's handlers.
TEST_F(ProxyTest, DeliversSignalsOfTheNameOwnerOnly)
{
    FakeService owner(bus.address(), "com.kovanta.tessard");
    FakeService impostor(bus.address(), "");
    owner.ownName();
    std::vector<std::string> seen;
    Proxy proxy("com.kovanta.tessard");
    proxy.subscribe(newIssuesSignal(seen), "", "");
    EXPECT_EQ(log.count("Subscribed to signal NewIssues from service com.kovanta.tessard (Object: * Interface: *)", 6),
              1u);
    auto me = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM)->get_unique_name();
    testtools::roundTrip();

    impostor.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("FAKE1"));
    impostor.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("FAKE2"), me);
    owner.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB02"));
    ASSERT_TRUE(testtools::pumpUntil([&] { return !seen.empty(); }));
    testtools::pumpPending();
    EXPECT_EQ(seen, std::vector<std::string>{"/x PB02"});
}

TEST_F(ProxyTest, EndsItsSubscriptionsWhenDestroyed)
{
    FakeService owner(bus.address(), "com.kovanta.tessard");
    owner.ownName();
    std::vector<std::string> seen, marker;
    auto proxy = std::make_unique<Proxy>("com.kovanta.tessard");
    for (const char* path : {"/a", "/b", "/c"})
        proxy->subscribe(newIssuesSignal(seen), path, "com.kovanta.State2.Issues");
    EXPECT_EQ(proxy->subscriptionCount(), 3u);
    Proxy markerProxy("com.kovanta.tessard");
    markerProxy.subscribe(newIssuesSignal(marker), "/marker", "");
    testtools::roundTrip();

    owner.emitSignal("/a", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB01"));
    ASSERT_TRUE(testtools::pumpUntil([&] { return seen.size() == 1; }));
    // Queued but not yet dispatched when the proxy goes.
    owner.emitSignal("/b", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB02"));
    proxy.reset();
    owner.emitSignal("/c", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB03"));
    owner.emitSignal("/marker", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB04"));
    ASSERT_TRUE(testtools::pumpUntil([&] { return !marker.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"/a PB01"});
}

TEST_F(ProxyTest, EmitsSignalsFromTheDaemonsConnection)
{
    auto listener = bus.connect();
    std::string received;
    guint id = listener->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
            const Glib::ustring& interface, const Glib::ustring& member, const Glib::VariantContainerBase& parameters) {
            received = path + " " + interface + " " + member + " " + parameters.print(true);
        },
        "", "com.kovanta.State2.Issues.Extension");
    testtools::roundTrip(listener);
    Proxy proxy("com.kovanta.morvend");
    framework::dbus::NewIssues batch;
    framework::issues::IssueSignalRecord record;
    record.id = "PB02";
    batch.addTxIssue(100, record);
    EXPECT_TRUE(proxy.emitSignal("/com/kovanta/Morvend1", "com.kovanta.State2.Issues.Extension", "NewIssues",
                                 batch.parameters()));
    ASSERT_TRUE(testtools::pumpUntil([&] { return !received.empty(); }));
    listener->signal_unsubscribe(id);
    EXPECT_EQ(received, "/com/kovanta/Morvend1 com.kovanta.State2.Issues.Extension NewIssues "
                        "(uint32 100, [(uint32 0, 'PB02', '', @a{sv} {})])");
    EXPECT_EQ(log.countContaining("Emitting NewIssues for OBJ: /com/kovanta/Morvend1 IF: "
                                  "com.kovanta.State2.Issues.Extension PARAMS: (uint32 100"),
              1u);
}
