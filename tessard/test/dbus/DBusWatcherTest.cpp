// dbus::DBus, the NameOwnerChanged watcher: which reports call back, and the
// callbacks on a real bus.

#include "FakePeers.hpp"

#include "dbus/DBus.hpp"

#include <DBusCall.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <gtest/gtest.h>
#include <syslog.h>
#include <stdexcept>

namespace {

// One row of the table below: the arguments for a single onNameOwnerChanged call and the word that
// its callback entry must start with.
struct Report {
    const char* what;
    const char* sender;
    const char* signal;
    Glib::VariantContainerBase parameters;
    const char* expected;  // "appeared", "vanished" or "" (nothing called)
};

// Builds the three-string body of NameOwnerChanged: name, old owner, new owner. An empty string
// stands for no owner, so ("x", "", ":1.7") is a name appearing and ("x", ":1.8", "") is one
// vanishing.
Glib::VariantContainerBase owners(const char* name, const char* oldOwner, const char* newOwner)
{
    return Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(name),
                                                     Glib::Variant<Glib::ustring>::create(oldOwner),
                                                     Glib::Variant<Glib::ustring>::create(newOwner)});
}

class DBusWatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        watcher = std::make_unique<dbus::DBus>();
        // Only these two names are watched. The table test relies on com.kovanta.lumend staying
        // out of this list.
        for (const char* name : {"com.kovanta.morvend", "com.kovanta.gatewarden"}) {
            watcher->addNameOwnerChangedCallback(name,
                                                 [this](const Glib::ustring& n) { calls.push_back("appeared " + n); });
            watcher->addNameVanishedCallback(name,
                                             [this](const Glib::ustring& n) { calls.push_back("vanished " + n); });
        }
    }

    // Members are destroyed in reverse order, so the watcher goes first, while the vector its
    // callbacks write to and the bus still exist. Keep it declared last.
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    std::vector<std::string> calls;  // the callbacks run on this thread (pumped)
    std::unique_ptr<dbus::DBus> watcher;
};

// Hands each report straight to onNameOwnerChanged and checks calls right after it returns,
// without pumping, so the callbacks have to run inside that call.
TEST_F(DBusWatcher, CallsBackForNewOwnersAndLostOwnersOfWatchedNamesOnly)
{
    // The first three rows follow one name through its life; a replaced owner (:1.7 to :1.8) must
    // give one "appeared" and no "vanished". The later rows each break one condition: a unique
    // name, an unwatched name, another signal, a sender other than the bus daemon, or a body of
    // the wrong types.
    const std::vector<Report> reports = {
        {"appears", "org.freedesktop.DBus", "NameOwnerChanged", owners("com.kovanta.morvend", "", ":1.7"), "appeared"},
        {"owner replaced", "org.freedesktop.DBus", "NameOwnerChanged",
         owners("com.kovanta.morvend", ":1.7", ":1.8"), "appeared"},
        {"vanishes", "org.freedesktop.DBus", "NameOwnerChanged", owners("com.kovanta.morvend", ":1.8", ""),
         "vanished"},
        {"unique name appears", "org.freedesktop.DBus", "NameOwnerChanged", owners(":1.9", "", ":1.9"), ""},
        {"unique name goes", "org.freedesktop.DBus", "NameOwnerChanged", owners(":1.9", ":1.9", ""), ""},
        {"name not watched", "org.freedesktop.DBus", "NameOwnerChanged", owners("com.kovanta.lumend", "", ":1.5"),
         ""},
        {"other signal", "org.freedesktop.DBus", "NameAcquired",
         Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("com.kovanta.morvend")), ""},
        {"not from the bus daemon", ":1.66", "NameOwnerChanged", owners("com.kovanta.morvend", "", ":1.66"), ""},
        {"wrong types", "org.freedesktop.DBus", "NameOwnerChanged",
         Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create("com.kovanta.morvend"),
                                                   Glib::Variant<guint32>::create(1)}),
         ""},
    };
    for (const Report& report : reports) {
        SCOPED_TRACE(report.what);
        // Without this, entries from an earlier row would count against the present one.
        calls.clear();
        watcher->onNameOwnerChanged(report.sender, report.signal, report.parameters);
        // Comparing the whole vector also fails on a second, unwanted call. The name can be fixed
        // because each row that expects a call uses com.kovanta.morvend.
        if (*report.expected)
            EXPECT_EQ(calls, std::vector<std::string>{std::string(report.expected) + " com.kovanta.morvend"});
        else
            EXPECT_TRUE(calls.empty());
    }
}

TEST_F(DBusWatcher, FollowsThePeersOnTheBusAndOutlivesAFailingCallback)
{
    // Registered between the callback from SetUp and the "after" one, so the throw happens with a
    // listener still to come; the "after" entry proves that the later one is reached.
    watcher->addNameOwnerChangedCallback("com.kovanta.morvend",
                                         [](const Glib::ustring&) { throw std::runtime_error("listener broken"); });
    watcher->addNameOwnerChangedCallback("com.kovanta.morvend",
                                         [this](const Glib::ustring& n) { calls.push_back("after " + n); });
    testtools::roundTrip();

    // Gatewarden starts before morvend because the final comparison expects its entry first.
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    auto morvend = tessardtest::startMorvend(bus, {});
    // Three entries are due: one for gatewarden and two for morvend, from SetUp's callback and the
    // "after" one. The throwing callback adds none.
    ASSERT_TRUE(testtools::pumpUntil([&] { return calls.size() >= 3; }));
    // Dropping the peer must produce the fourth entry, the only "vanished" one.
    morvend.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] { return calls.size() >= 4; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"appeared com.kovanta.gatewarden", "appeared com.kovanta.morvend",
                                               "after com.kovanta.morvend", "vanished com.kovanta.morvend"}));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Callback for com.kovanta.morvend appeared failed: listener broken"));
}

}  // namespace
