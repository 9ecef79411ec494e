// Following the owner of a peer's bus name: a start, a restart (a new owner,
// also with nothing in between), a kill, and the names of a namespace; an
// owner that comes right after the question, a bus that does not answer it.

#include "framework/dbus/NameOwnerFollower.hpp"

#include "LogRecorder.hpp"

#include <DBusCall.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using framework::dbus::FollowerSettings;
using framework::dbus::NameOwner;
using framework::dbus::NameOwnerFollower;
using namespace std::chrono_literals;

constexpr const char* lumend = "com.kovanta.lumend";

// A peer on a connection of its own, which may take and give up names; its
// end (close) is what a killed daemon's end looks like to the bus.
class Peer {
public:
    explicit Peer(const testtools::PrivateBus& bus) : connection_(bus.connect()) {}

    std::string uniqueName() const { return connection_->get_unique_name(); }
    // RequestName with the given flags; true when this peer is the owner now.
    bool own(const std::string& name, guint32 flags = 0)
    {
        const auto result = call("RequestName", Glib::VariantContainerBase::create_tuple(
                                                    {Glib::Variant<Glib::ustring>::create(name),
                                                     Glib::Variant<guint32>::create(flags)}));
        Glib::Variant<guint32> reply;
        result.reply.get_child(reply, 0);
        return reply.get() == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }
    void release(const std::string& name)
    {
        call("ReleaseName", Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(name)));
    }
    void close() { connection_->close_sync(); }

private:
    testtools::CallResult call(const std::string& method, const Glib::VariantContainerBase& parameters)
    {
        auto result = testtools::callMethod(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, parameters);
        if (!result.ok)
            throw std::runtime_error(method + " failed: " + result.errorMessage);
        return result;
    }

    Glib::RefPtr<Gio::DBus::Connection> connection_;
};

// Every report a follower made, in order.
struct Reports {
    std::vector<NameOwner> seen;

    NameOwnerFollower::Handler handler()
    {
        return [this](const NameOwner& owner) { seen.push_back(owner); };
    }
    bool waitFor(std::size_t count) { return testtools::pumpUntil([&] { return seen.size() >= count; }); }
};

class NameOwnerFollowerTest : public ::testing::Test {
protected:
    // A follower of `lumend` or, when `isNamespace`, of "com.kovanta".
    static std::unique_ptr<NameOwnerFollower> follow(bool isNamespace, Reports& reports,
                                                     Glib::RefPtr<Gio::DBus::Connection> connection,
                                                     FollowerSettings settings)
    {
        if (isNamespace)
            return NameOwnerFollower::forNamespace("com.kovanta", reports.handler(), connection, settings);
        return std::make_unique<NameOwnerFollower>(lumend, reports.handler(), connection, settings);
    }

    testtools::PrivateBus bus;
};

TEST_F(NameOwnerFollowerTest, ReportsAnOwnedNameAsInitialThenEveryRestart)
{
    Peer first(bus);
    ASSERT_TRUE(first.own(lumend));
    Reports reports;
    NameOwnerFollower follower(lumend, reports.handler());
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.seen[0].owner, first.uniqueName());
    EXPECT_TRUE(reports.seen[0].initial);
    EXPECT_EQ(follower.owner(), first.uniqueName());

    // Killed: the connection ends, the name goes with it.
    first.close();
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.seen[1].owner, "");
    EXPECT_FALSE(reports.seen[1].initial);
    EXPECT_EQ(follower.owner(), "");

    Peer second(bus);
    ASSERT_TRUE(second.own(lumend));
    ASSERT_TRUE(reports.waitFor(3));
    EXPECT_EQ(reports.seen[2].name, lumend);
    EXPECT_EQ(reports.seen[2].owner, second.uniqueName());
    EXPECT_FALSE(reports.seen[2].initial);
}

TEST_F(NameOwnerFollowerTest, ReportsAnUnownedNameOnceAndItsFirstOwnerAsNew)
{
    Reports reports;
    NameOwnerFollower follower(lumend, reports.handler());
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.seen[0].owner, "");
    EXPECT_TRUE(reports.seen[0].initial);

    Peer peer(bus);
    ASSERT_TRUE(peer.own(lumend));
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.seen[1].owner, peer.uniqueName());
    EXPECT_FALSE(reports.seen[1].initial);
    peer.release(lumend);
    ASSERT_TRUE(reports.waitFor(3));
    EXPECT_EQ(reports.seen[2].owner, "");
}

// An owner that replaces another at once (no moment without one) is a new
// peer too: it knows nothing of what the old one was told.
TEST_F(NameOwnerFollowerTest, ReportsAReplacingOwner)
{
    constexpr guint32 allowReplacement = 1;
    constexpr guint32 replaceExisting = 2;
    Peer old(bus);
    ASSERT_TRUE(old.own(lumend, allowReplacement));
    Reports reports;
    NameOwnerFollower follower(lumend, reports.handler());
    ASSERT_TRUE(reports.waitFor(1));

    Peer replacing(bus);
    ASSERT_TRUE(replacing.own(lumend, replaceExisting));
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.seen[1].owner, replacing.uniqueName());
    EXPECT_EQ(follower.owner(), replacing.uniqueName());
}

TEST_F(NameOwnerFollowerTest, FollowsEveryNameOfANamespaceAndNoOther)
{
    Peer tessard(bus);
    ASSERT_TRUE(tessard.own("com.kovanta.tessard"));
    Peer outside(bus);
    ASSERT_TRUE(outside.own("com.kovantax.tessard"));
    ASSERT_TRUE(outside.own("com.other"));
    Reports reports;
    auto follower = NameOwnerFollower::forNamespace("com.kovanta", reports.handler());
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.seen[0].name, "com.kovanta.tessard");
    EXPECT_TRUE(reports.seen[0].initial);

    Peer deeper(bus);
    ASSERT_TRUE(outside.own("com.kovantaa"));
    ASSERT_TRUE(deeper.own("com.kovanta.a.b"));
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.seen[1].name, "com.kovanta.a.b");
    EXPECT_FALSE(reports.seen[1].initial);
    EXPECT_EQ(follower->owner("com.kovanta.a.b"), deeper.uniqueName());

    tessard.close();
    ASSERT_TRUE(reports.waitFor(3));
    EXPECT_EQ(reports.seen[2].name, "com.kovanta.tessard");
    EXPECT_EQ(reports.seen[2].owner, "");
    testtools::roundTrip();
    testtools::pumpPending();
    EXPECT_EQ(reports.seen.size(), 3u);
}

// What a start-up step asks before its loop runs: the owner at once.
TEST_F(NameOwnerFollowerTest, OwnerNowAnswersAtOnce)
{
    EXPECT_EQ(framework::dbus::ownerNow(lumend, 5000), "");
    Peer peer(bus);
    ASSERT_TRUE(peer.own(lumend));
    EXPECT_EQ(framework::dbus::ownerNow(lumend, 5000), peer.uniqueName());
    peer.release(lumend);
    EXPECT_EQ(framework::dbus::ownerNow(lumend, 5000), "");
}

TEST_F(NameOwnerFollowerTest, GoesOnAfterAHandlerThrowsAndStopsWithTheFollower)
{
    LogRecorder log;
    int calls = 0;
    auto follower = std::make_unique<NameOwnerFollower>(lumend, [&](const NameOwner&) {
        ++calls;
        throw std::runtime_error("peer unreachable");
    });
    ASSERT_TRUE(testtools::pumpUntil([&] { return calls == 1; }));
    EXPECT_TRUE(log.contains(LOG_ERR, "Handling the new owner of com.kovanta.lumend failed: peer unreachable"));

    Peer peer(bus);
    ASSERT_TRUE(peer.own(lumend));
    ASSERT_TRUE(testtools::pumpUntil([&] { return calls == 2; }));

    follower.reset();
    peer.close();
    testtools::roundTrip();
    testtools::pumpPending();
    EXPECT_EQ(calls, 2);
}

// The subscription is in place before the question for the owner goes out:
// an owner that comes right after the bus answered the question is reported
// too, not only one that came before it.
TEST_F(NameOwnerFollowerTest, ReportsAnOwnerThatCameRightAfterTheQuestion)
{
    for (const bool isNamespace : {false, true}) {
        SCOPED_TRACE(isNamespace ? "a namespace" : "a name");
        Peer peer(bus);
        const auto connection = bus.connect();
        bool changed = false;
        FollowerSettings settings;
        settings.asked = [&] {
            if (changed)
                return;
            changed = true;
            // The bus has handled what the follower sent so far, the
            // question included; the owner comes after it.
            testtools::roundTrip(connection);
            EXPECT_TRUE(peer.own(lumend));
        };
        Reports reports;
        const auto follower = follow(isNamespace, reports, connection, settings);
        EXPECT_TRUE(changed);
        EXPECT_TRUE(testtools::pumpUntil([&] {
            return !reports.seen.empty() && reports.seen.back().owner == peer.uniqueName();
        }));
        EXPECT_EQ(follower->owner(lumend), peer.uniqueName());
    }
}

// A bus that does not answer the question for the owner (here it refuses
// it) is asked again, less and less often, until it answers; the first
// report comes then.
TEST_F(NameOwnerFollowerTest, AsksAgainUntilTheBusAnswersAndReportsThen)
{
    Peer peer(bus);
    ASSERT_TRUE(peer.own(lumend));
    const struct {
        bool isNamespace;
        std::string question;  // as the log names it
        std::string answered;
    } cases[] = {
        {false, "the owner of com.kovanta.lumend", "The bus named the owner of com.kovanta.lumend after "},
        {true, "the names of com.kovanta", "The bus listed the names of com.kovanta after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        bus.reconfigure(R"(<policy context="mandatory">
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="GetNameOwner"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="ListNames"/>
  </policy>)");
        LogRecorder log;
        Reports reports;
        FollowerSettings settings;
        settings.firstRetry = 1ms;
        settings.longestRetry = 4ms;
        const auto follower = follow(c.isNamespace, reports, bus.connect(), settings);

        const std::string failed = "Asking for " + c.question + " failed: ";
        ASSERT_TRUE(testtools::pumpUntil([&] { return log.countContaining(failed) >= 5; }));
        EXPECT_TRUE(reports.seen.empty()) << "no report before an answer";
        // Waits of 1, 2, 4, 4, ... ms; a warning for the first failure only.
        const std::vector<std::string> waits{"1", "2", "4", "4", "4"};
        std::size_t seen = 0;
        for (const auto& [priority, message] : log.records()) {
            if (message.rfind(failed, 0) != 0 || seen == waits.size())
                continue;
            EXPECT_NE(message.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << message;
            EXPECT_EQ(message.substr(message.rfind("; ")), "; asking again in " + waits[seen] + " ms");
            EXPECT_EQ(priority, seen == 0 ? LOG_WARNING : LOG_DEBUG) << message;
            ++seen;
        }

        bus.reconfigure("");
        ASSERT_TRUE(reports.waitFor(1));
        EXPECT_EQ(reports.seen[0].name, lumend);
        EXPECT_EQ(reports.seen[0].owner, peer.uniqueName());
        EXPECT_TRUE(reports.seen[0].initial);
        EXPECT_EQ(log.countContaining(c.answered), 1u);
    }
}

}  // namespace
