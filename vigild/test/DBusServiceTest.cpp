// The issue service on the private bus, seen by real clients: the listing,
// the signals of a pass, introspection as morvend walks it, unknown calls,
// the interface availability and a sender without a bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusproxy.h>
#include <string>
#include <tuple>
#include <vector>

#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "FakeService.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "dbus-srv.h"

namespace {

using namespace std::chrono_literals;
using Listing = std::vector<std::tuple<guint32, Glib::ustring>>;

const char* const busName = "com.kovanta.vigild";
const char* const issuesPath = "/com/kovanta/Monitoring1";
const char* const issuesInterface = "com.kovanta.State2.Issues";

// Waits until the clock has moved on to a new second: the issue table's
// times have a resolution of one second, and a pass reports what changed
// at or after its start.
time_t nextSecond()
{
    const time_t start = time(nullptr);
    testtools::eventually([&] { return time(nullptr) != start; }, 3s, 10ms);
    return time(nullptr);
}

// The signals of vigild's issue interface that reach a client, subscribed
// with the well-known name as sender (as morvend subscribes).
struct Signals {
    explicit Signals(const Glib::RefPtr<Gio::DBus::Connection>& connection) : connection_(connection)
    {
        id_ = connection_->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                   const Glib::ustring&, const Glib::ustring& member, const Glib::VariantContainerBase& parameters) {
                received.emplace_back(member.raw(), parameters.print(true).raw());
            },
            busName, issuesInterface, "", issuesPath);
        testtools::roundTrip(connection_);
    }
    ~Signals() { connection_->signal_unsubscribe(id_); }
    bool waitFor(size_t count) { return testtools::pumpUntil([&] { return received.size() >= count; }); }

    std::vector<std::pair<std::string, std::string>> received;  // member, (u, as) as text

private:
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint id_ = 0;
};

struct IssueService : ::testing::Test {
    IssueService()
    {
        d_bus_srv_issue_reset();
        EXPECT_EQ(d_bus_srv_init(), 0);
        EXPECT_TRUE(bus.waitForOwner(busName));
    }
    ~IssueService() override { d_bus_srv_stop(); }

    testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters = {})
    {
        return testtools::callMethod(client, busName, path, interface, method, parameters, 2000);
    }
    Listing listing(const std::string& path = issuesPath)
    {
        auto result = call(path, issuesInterface, "GetListing");
        EXPECT_TRUE(result.ok) << result.errorName << ": " << result.errorMessage;
        if (!result.ok)
            return {};
        EXPECT_EQ(result.reply.get_type_string(), "(a(us))");
        Glib::Variant<Listing> entries;
        result.reply.get_child(entries, 0);
        return entries.get();
    }
    std::string introspect(const std::string& path)
    {
        auto result = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
        EXPECT_TRUE(result.ok) << result.errorMessage;
        if (!result.ok)
            return {};
        Glib::Variant<Glib::ustring> xml;
        result.reply.get_child(xml, 0);
        return xml.get().raw();
    }
    std::string changeAvailability(const std::string& group, bool available)
    {
        auto result = call("/", "com.kovanta.Config1.Network", "ChangeInterfaceAvailability",
                           Glib::VariantContainerBase::create_tuple(
                               {Glib::Variant<Glib::ustring>::create(group), Glib::Variant<bool>::create(available)}));
        if (!result.ok)
            return result.errorName;
        Glib::Variant<Glib::ustring> answer;
        result.reply.get_child(answer, 0);
        return answer.get().raw();
    }

    testtools::PrivateBus bus;
    Glib::RefPtr<Gio::DBus::Connection> client = bus.connect();
};

std::string pass(time_t tick, const std::vector<std::string>& issues)
{
    std::string text = "(uint32 " + std::to_string(tick) + ", [";
    for (size_t i = 0; i < issues.size(); ++i)
        text += (i ? ", '" : "'") + issues[i] + "'";
    return text + "])";
}

}  // namespace

TEST_F(IssueService, ListsTwoTasksOfOneIssueOnceAndSignalsOnlyItsChanges)
{
    Signals signals(client);
    EXPECT_TRUE(listing().empty());

    // Pass 1: both disk tasks raise CB22, a second after the pass started:
    // the signal carries the pass's start, the listing the activation time.
    const time_t tick1 = nextSecond();
    const time_t raisedAt = nextSecond();
    d_bus_srv_issue_update(22, -1);
    d_bus_srv_issue_update(22, -1);
    d_bus_srv_send_issues(tick1);
    ASSERT_TRUE(signals.waitFor(1));
    EXPECT_EQ(signals.received[0], std::make_pair(std::string("NewIssues"), pass(tick1, {"CB22"})));
    ASSERT_EQ(listing(), (Listing{{static_cast<guint32>(raisedAt), "CB22"}}));
    EXPECT_EQ(listing("/"), listing()) << "answered on any path";

    // Pass 2: a quiet pass, and one of the two tasks clearing: no signal.
    const time_t tick2 = nextSecond();
    d_bus_srv_send_issues(tick2);
    d_bus_srv_issue_update(22, 0);
    d_bus_srv_send_issues(tick2);
    EXPECT_EQ(d_bus_srv_queue_length(), 0);
    EXPECT_EQ(listing(), (Listing{{static_cast<guint32>(raisedAt), "CB22"}}));

    // Pass 3: CB20 raised and the last CB22 task clearing: NewIssues first.
    const time_t tick3 = nextSecond();
    d_bus_srv_issue_update(20, 1);
    d_bus_srv_issue_update(22, 0);
    d_bus_srv_send_issues(tick3);
    ASSERT_TRUE(signals.waitFor(3));
    EXPECT_EQ(signals.received[1], std::make_pair(std::string("NewIssues"), pass(tick3, {"CB20"})));
    EXPECT_EQ(signals.received[2], std::make_pair(std::string("ClearedIssues"), pass(tick3, {"CB22"})));
    EXPECT_EQ(listing(), (Listing{{static_cast<guint32>(tick3), "CB20"}}));
    EXPECT_FALSE(testtools::pumpUntil([&] { return signals.received.size() > 3; }, 300ms));
}

TEST_F(IssueService, LeadsAWalkFromTheRootToTheIssueObject)
{
    // The walk morvend makes: Introspect from "/", following child nodes.
    std::vector<std::string> paths;
    std::vector<std::string> withIssues;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        paths.push_back(path);
        auto node = Gio::DBus::NodeInfo::create_for_xml(introspect(path));
        if (node->lookup_interface(issuesInterface))
            withIssues.push_back(path);
        for (guint i = 0; node->gobj()->nodes && node->gobj()->nodes[i]; ++i)
            walk((path == "/" ? path : path + "/") + node->gobj()->nodes[i]->path);
    };
    walk("/");
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/com", "/com/kovanta", issuesPath}));
    EXPECT_EQ(withIssues, std::vector<std::string>{issuesPath});

    // The signals are declared as they are sent: (u timestamp, as issues).
    auto node = Gio::DBus::NodeInfo::create_for_xml(introspect(issuesPath));
    auto issues = node->lookup_interface(issuesInterface);
    ASSERT_TRUE(issues);
    for (const char* member : {"NewIssues", "ClearedIssues"}) {
        SCOPED_TRACE(member);
        const GDBusSignalInfo* signal = g_dbus_interface_info_lookup_signal(issues->gobj(), member);
        ASSERT_NE(signal, nullptr);
        ASSERT_NE(signal->args[0], nullptr);
        ASSERT_NE(signal->args[1], nullptr);
        EXPECT_STREQ(signal->args[0]->signature, "u");
        EXPECT_STREQ(signal->args[0]->name, "timestamp");
        EXPECT_STREQ(signal->args[1]->signature, "as");
        EXPECT_STREQ(signal->args[1]->name, "issues");
        EXPECT_EQ(signal->args[2], nullptr);
    }
    EXPECT_EQ(introspect("/com/kovanta/Monitoring1/Other"), "<node>\n</node>\n");
    EXPECT_EQ(introspect("/org"), "<node>\n</node>\n");
}

TEST_F(IssueService, AnswersEveryOtherCallWithUnknownMethod)
{
    const struct {
        const char* interface;
        const char* method;
        Glib::VariantContainerBase parameters;
    } calls[] = {
        {"org.freedesktop.DBus.Properties", "GetAll",
         Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(issuesInterface))},
        {"org.freedesktop.DBus.Peer", "Ping", {}},
        {issuesInterface, "GetSimplifiedListing", {}},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method);
        auto result = call(issuesPath, c.interface, c.method, c.parameters);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << result.errorMessage;
    }

    // A proxy that loads the properties is ready at once, not after its
    // call's time-out.
    auto proxy = std::async(std::launch::async, [&] {
        return Gio::DBus::Proxy::create_sync(client, busName, issuesPath, issuesInterface);
    });
    ASSERT_EQ(proxy.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(proxy.get());
}

TEST_F(IssueService, SwitchesTheAvailabilityOfAnInterfaceGroup)
{
    const struct {
        const char* group;
        bool available;
        const char* answer;
        std::vector<int> changed;
    } cases[] = {
        {"LAN", false, "accepted", {11, 12, 13}},
        {"Ethernet", false, "failed", {}},
        {"wifi", false, "failed", {}},
        {"WiFi5G", false, "accepted", {1, 2, 4, 9, 10}},
        {"Cell", false, "accepted", {14, 15, 16, 17, 18, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(changeAvailability(c.group, c.available), c.answer);
        for (int id : c.changed)
            EXPECT_EQ(d_bus_srv_ID_is_enabled(id), c.available ? 1 : 0) << id;
    }
    EXPECT_EQ(d_bus_srv_ID_is_enabled(20), 1);
    EXPECT_EQ(changeAvailability("LAN", true), "accepted");
    EXPECT_EQ(d_bus_srv_ID_is_enabled(12), 1);

    // Arguments of another type: "failed", and the service goes on.
    auto result = call("/", "com.kovanta.Config1.Network", "ChangeInterfaceAvailability",
                       Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("LAN")));
    ASSERT_TRUE(result.ok) << result.errorMessage;
    EXPECT_EQ(result.reply.print(true).raw(), "('failed',)");
    EXPECT_TRUE(listing().empty());
}

TEST(IssueServiceWithoutBus, StopsQueueingWhenTheSenderHasEnded)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vigild-test-bus", 1);
    d_bus_srv_issue_reset();
    ASSERT_EQ(d_bus_srv_init(), 0);
    ASSERT_TRUE(testtools::eventually([] { return d_bus_srv_sender_running() == 0; }));
    EXPECT_EQ(d_bus_srv_listener_status(), -1);
    for (int pass = 0; pass < 100; ++pass) {
        d_bus_srv_issue_update(20, pass % 2);
        d_bus_srv_send_issues(0);
    }
    EXPECT_EQ(d_bus_srv_queue_length(), 0);
    EXPECT_EQ(d_bus_srv_issue_listing(nullptr, 0), 1) << "the table still counts";
    d_bus_srv_stop();
}

TEST(IssueServiceBehindAnotherOwner, ServesTheNameOnceTheBusHandsItOver)
{
    testtools::PrivateBus bus;
    auto other = std::make_unique<testtools::FakeService>(bus.address(), busName);
    other->ownName();
    d_bus_srv_issue_reset();
    ASSERT_EQ(d_bus_srv_init(), 0);
    d_bus_srv_issue_update(7, 1);

    // Queued behind the other owner; the name passes to vigild when it leaves.
    const std::string first = *bus.nameOwner(busName);
    other.reset();
    ASSERT_TRUE(bus.waitForOwner(busName, 5s, first));
    auto result = testtools::callMethod(bus.connect(), busName, issuesPath, issuesInterface, "GetListing", {}, 2000);
    ASSERT_TRUE(result.ok) << result.errorName << ": " << result.errorMessage;
    const std::string listing = result.reply.print(true).raw();
    EXPECT_NE(listing.find("'CB07'"), std::string::npos) << listing;
    EXPECT_EQ(d_bus_srv_listener_status(), 0);
    d_bus_srv_stop();
}
