/*
 * Runs Proxy against a message bus and checks what passes through it in both directions. Signals
 * sent by a FakeService reach the Proxy, which hands them to a NewIssues object, whose handler
 * appends a line to a vector held by the test. Because delivery depends on the main loop, the bus
 * tests subscribe, make a round trip, emit, and then pump until the awaited effect shows. Emission
 * is checked from the other side, by a separate listening connection.
 */
#include "DBusCall.hpp"
#include "FakeService.hpp"
#include "LogRecorder.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "framework/dbus/Proxy.hpp"
#include "framework/dbus/ReceivedSignals.hpp"

#include <gtest/gtest.h>

using framework::dbus::Proxy;
using testtools::FakeService;

namespace {

const char* const gatewarden = "com.kovanta.gatewarden";

// Counts what reaches it.
class CountingHandler : public framework::dbus::SignalHandler {
public:
    // Keeps only a reference, so the vector must outlive the handler and whatever owns it. The
    // tests therefore declare the vector before the Proxy.
    explicit CountingHandler(std::vector<std::string>& seen) : seen_(seen) {}
    void onNewIssues(const Glib::ustring& path, const Glib::ustring&,
                     const std::vector<framework::issues::Issue>& issues) override
    {
        // An empty batch is written as "-", since front() needs at least one element. Otherwise
        // only the first id is kept, as in "/x PB02".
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
    // Fixture members outlive the locals of a test body, so the bus is still there while proxies
    // and services are destroyed.
    LogRecorder log;
    testtools::PrivateBus bus;
};

}  // namespace

TEST(ProxyWithoutBus, LogsSubscriptionsAndEmissionsThatCannotGoOut)
{
    LogRecorder log;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The unreachable address has to be in the environment before this point, because Gio reads it
    // when it connects to the system bus.
    Proxy proxy(gatewarden);
    proxy.subscribe(std::make_unique<framework::dbus::NewIssues>(), "", "");
    EXPECT_EQ(log.count("Failed to subscribe to signal NewIssues from service com.kovanta.gatewarden: no bus connection",
                        3),
              1u);
    EXPECT_FALSE(proxy.emitSignal("/x", "com.kovanta.X", "Y", {}));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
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
    // The bus does not keep signals for later subscribers, so the subscription has to be in place
    // before the others emit.
    testtools::roundTrip();

    impostor.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("FAKE1"));
    impostor.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("FAKE2"), me);
    owner.emitSignal("/x", "com.kovanta.State2.Issues", "NewIssues", newIssues("PB02"));
    ASSERT_TRUE(testtools::pumpUntil([&] { return !seen.empty(); }));
    // Messages from different connections have no fixed order, so the impostor's signals could
    // still be waiting after PB02 has arrived. Draining the loop lets them show up in seen.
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
    // All signals come from one connection and keep their order. Once /marker arrives, /b and /c
    // have already had their turn, so the check on seen needs no fixed wait.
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
    // The callback writes to received, which is destroyed before listener because locals go in
    // reverse order, so the subscription has to end here.
    listener->signal_unsubscribe(id);
    // Only the id was set on the record, so its type prints as 0, its short text as '' and its
    // extension as an empty map.
    EXPECT_EQ(received, "/com/kovanta/Morvend1 com.kovanta.State2.Issues.Extension NewIssues "
                        "(uint32 100, [(uint32 0, 'PB02', '', @a{sv} {})])");
    EXPECT_EQ(log.countContaining("Emitting NewIssues for OBJ: /com/kovanta/Morvend1 IF: "
                                  "com.kovanta.State2.Issues.Extension PARAMS: (uint32 100"),
              1u);
}
