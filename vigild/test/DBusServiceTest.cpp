// The issue service on the private bus, seen by real clients: the listing,
// the signals of a pass, introspection as morvend walks it, unknown calls,
// the interface availability, a bus that is missing at the start or
// restarted under the service (in-process and the real daemon).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "TempDirectory.hpp"
#include "dbus-srv.h"
#include "support/SilentSocket.hpp"
#include "support/VigildProcess.hpp"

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
    EXPECT_FALSE(testtools::pumpSeenWithin([&] { return signals.received.size() > 3; }, 300ms));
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

namespace {

// What the issue service takes for the system bus: a link to the private
// bus's socket that the test makes and removes, so that the bus appears to
// the service (after its back-off) only once the test listens for signals.
class BusLink {
public:
    // For DBUS_SYSTEM_BUS_ADDRESS, set after the bus was made (its
    // constructor points the variable at itself).
    std::string address() const { return "unix:path=" + link_; }
    // Options of a bus whose socket the link can point at.
    testtools::PrivateBusOptions busOptions() const
    {
        testtools::PrivateBusOptions options;
        options.socketPath = socket_;
        return options;
    }
    void connect() const { std::filesystem::create_symlink(socket_, link_); }
    void cut() const { std::filesystem::remove(link_); }

private:
    testtools::TempDirectory dir_{"vigild-bus-link"};
    const std::string socket_ = dir_.path("bus_socket");
    const std::string link_ = dir_.path("system_bus_socket");
};

// The issues of a signal as printed, e.g. "['CB05', 'CB22']".
std::string issuesOf(const std::pair<std::string, std::string>& signal)
{
    const auto list = signal.second.find(", [");
    return list == std::string::npos ? signal.second : signal.second.substr(list + 2, signal.second.size() - list - 3);
}

std::vector<std::string> listed(const Glib::RefPtr<Gio::DBus::Connection>& client)
{
    auto result = testtools::callMethod(client, busName, issuesPath, issuesInterface, "GetListing", {}, 2000);
    if (!result.ok)
        return {"error: " + result.errorName};
    Glib::Variant<Listing> entries;
    result.reply.get_child(entries, 0);
    std::vector<std::string> issues;
    for (const auto& entry : entries.get())
        issues.push_back(std::get<1>(entry).raw());
    return issues;
}

}  // namespace

TEST(IssueServiceWithoutBus, QueuesNothingAndAnnouncesTheIssuesWhenTheBusComes)
{
    BusLink link;
    testtools::PrivateBus later(link.busOptions());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", link.address().c_str(), 1);
    d_bus_srv_issue_reset();
    d_bus_srv_set_reconnect_delay(20, 100);
    ASSERT_EQ(d_bus_srv_init(), 0);
    ASSERT_TRUE(testtools::eventually([] { return d_bus_srv_listener_status() == -1; }));
    EXPECT_EQ(d_bus_srv_connected(), 0);

    // Passes without a bus: the checks go on, nothing is queued.
    d_bus_srv_issue_update(7, 1);
    for (int pass = 0; pass < 100; ++pass) {
        d_bus_srv_issue_update(20, pass % 2);
        d_bus_srv_send_issues(0);
    }
    d_bus_srv_issue_update(7, 0);
    d_bus_srv_send_issues(0);
    EXPECT_EQ(d_bus_srv_queue_length(), 0);
    EXPECT_EQ(d_bus_srv_issue_listing(nullptr, 0), 1) << "the table still counts";

    // The bus comes: the name, the active issue listed and announced, and
    // the issue that came and went meanwhile cleared.
    auto client = later.connect();
    Signals signals(client);
    link.connect();
    ASSERT_TRUE(later.waitForOwner(busName));
    ASSERT_TRUE(signals.waitFor(2));
    EXPECT_EQ(signals.received[0].first, "NewIssues");
    EXPECT_EQ(issuesOf(signals.received[0]), "['CB20']");
    EXPECT_EQ(signals.received[1].first, "ClearedIssues");
    EXPECT_EQ(issuesOf(signals.received[1]), "['CB07']");
    EXPECT_EQ(listed(client), std::vector<std::string>{"CB20"});
    EXPECT_EQ(d_bus_srv_listener_status(), 0);
    d_bus_srv_stop();
    d_bus_srv_set_reconnect_delay(1000, 5000);
}

TEST(IssueServiceOnARestartedBus, OwnsItsNameAgainAndAnnouncesTheIssues)
{
    // The first pass's signal has reached the bus when it goes, or it still
    // waits for the sender thread (not yet scheduled on a loaded machine).
    // Either way a client of the new bus learns only what holds now: a
    // signal is never sent on another connection than its own.
    for (const bool sentBeforeTheCut : {true, false}) {
        SCOPED_TRACE(sentBeforeTheCut ? "sent before the cut" : "still queued at the cut");
        struct Service {
            Service() { d_bus_srv_set_reconnect_delay(20, 100); }
            ~Service()
            {
                d_bus_srv_hold_sender(0);
                d_bus_srv_stop();
                d_bus_srv_set_reconnect_delay(1000, 5000);
            }
        };
        BusLink link;
        testtools::PrivateBus bus(link.busOptions());
        link.connect();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", link.address().c_str(), 1);
        d_bus_srv_issue_reset();
        Service service;
        ASSERT_EQ(d_bus_srv_init(), 0);
        ASSERT_TRUE(bus.waitForOwner(busName));
        Signals before(bus.connect());
        d_bus_srv_hold_sender(sentBeforeTheCut ? 0 : 1);
        d_bus_srv_issue_update(22, -1);
        d_bus_srv_issue_update(20, 1);
        d_bus_srv_send_issues(time(nullptr));
        if (sentBeforeTheCut) {
            ASSERT_TRUE(before.waitFor(1));
        } else {
            EXPECT_EQ(d_bus_srv_queue_length(), 1);
        }

        bus.restart([&] {
            link.cut();
            EXPECT_TRUE(testtools::eventually([] { return d_bus_srv_connected() == 0; }));
            EXPECT_EQ(d_bus_srv_queue_length(), 0) << "a signal of the lost connection waits";
            d_bus_srv_hold_sender(0);
            // Passes while the bus is away: CB20 clears, CB05 comes.
            d_bus_srv_issue_update(20, 0);
            d_bus_srv_issue_update(5, 1);
            d_bus_srv_send_issues(time(nullptr));
            EXPECT_EQ(d_bus_srv_queue_length(), 0);
        });
        auto client = bus.connect();
        Signals signals(client);
        link.connect();
        ASSERT_TRUE(bus.waitForOwner(busName));
        ASSERT_TRUE(signals.waitFor(2));
        EXPECT_EQ(signals.received[0].first, "NewIssues");
        EXPECT_EQ(issuesOf(signals.received[0]), "['CB05', 'CB22']");
        EXPECT_EQ(signals.received[1].first, "ClearedIssues");
        EXPECT_EQ(issuesOf(signals.received[1]), "['CB20']");
        EXPECT_EQ(listed(client), (std::vector<std::string>{"CB05", "CB22"}));

        // And passes signal their changes again.
        d_bus_srv_issue_update(21, 1);
        d_bus_srv_send_issues(time(nullptr));
        ASSERT_TRUE(signals.waitFor(3));
        EXPECT_EQ(signals.received[2].first, "NewIssues");
        EXPECT_EQ(issuesOf(signals.received[2]), "['CB21']");
        EXPECT_EQ(signals.received.size(), 3u);
    }
}

TEST(IssueServiceOnASilentBus, GivesUpEachAttemptWithinItsBoundAndStops)
{
    // A bus socket that accepts and never answers: each attempt to connect
    // ends (libdbus alone would wait for the authentication for good), and
    // the service can stop.
    vigildtest::SilentSocket silent;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);
    d_bus_srv_issue_reset();
    d_bus_srv_set_reconnect_delay(20, 100);
    ASSERT_EQ(d_bus_srv_init(), 0);
    EXPECT_TRUE(testtools::eventually([] { return d_bus_srv_listener_status() == -1; }, 30s));
    EXPECT_EQ(d_bus_srv_connected(), 0);
    auto stopped = std::async(std::launch::async, d_bus_srv_stop);
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    d_bus_srv_set_reconnect_delay(1000, 5000);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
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

TEST(VigildOnARestartedBus, OwnsItsNameAndServesItsIssuesAgain)
{
    // The real daemon: a CPU at 85 degrees raises CB20 after five readings.
    testtools::TempDirectory root("vigild-restart-root");
    root.write("sys/class/thermal/thermal_zone0/temp", "85000\n");
    testtools::PrivateBus bus;
    vigildtest::VigildProcess vigild(bus, root.path());
    vigild.start();
    const auto hasCB20 = [](const Glib::RefPtr<Gio::DBus::Connection>& client) {
        const auto issues = listed(client);
        return std::find(issues.begin(), issues.end(), "CB20") != issues.end();
    };
    auto client = bus.connect();
    ASSERT_TRUE(testtools::eventually([&] { return hasCB20(client); }, 20s, 50ms)) << vigild.output();

    // The bus goes and comes back on the same socket: vigild connects again
    // (within its back-off of at most 5 s), owns its name, serves its issue.
    bus.restart();
    ASSERT_TRUE(bus.waitForOwner(busName, 15s)) << vigild.output();
    EXPECT_TRUE(hasCB20(bus.connect()));
    EXPECT_EQ(vigild.stop(), 1);
}
