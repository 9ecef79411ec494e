// Reading a peer's values with one reader: the owner found at the start and
// every new one, an answer that lacks a value or gives it with another type,
// a peer that owns its name and answers nothing for a while (one call per
// source at the bus however long it hangs, read the moment it goes on,
// whatever the back-off), a peer that leaves, a Config1
// source, a method's reply, sources asked again while known, signalled
// values, and the timings a test build takes from the environment.

#include "framework/dbus/PeerReader.hpp"

#include "TestTree.hpp"
#include "framework/dbus/SystemBus.hpp"

#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "FakeService.hpp"
#include "HeldService.hpp"
#include "LogRecorder.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using framework::dbus::PeerReader;
using framework::dbus::PeerSource;
using testtools::FakeService;
using namespace std::chrono_literals;
using Change = PeerReader::Change;
using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

const char* const gatewarden = "com.kovanta.gatewarden";
const char* const boardPath = "/com/kovanta/Gatewarden1/PowerBoards/1";
const char* const stateInterface = "com.kovanta.Authorization1.State";
const char* const rootPath = "/com/kovanta/Gatewarden1";

const char* const boardXml = R"(<node>
  <interface name='com.kovanta.Authorization1.State'>
    <property name='ChargingAuthStatus' type='u' access='read'/>
    <property name='AuthorizedTag' type='s' access='read'/>
  </interface>
</node>)";

const char* const configXml = R"(<node>
  <interface name='com.kovanta.Config1'>
    <method name='GetConfiguration'>
      <arg type='as' name='keys' direction='in'/>
      <arg type='a{sv}' name='configuration' direction='out'/>
    </method>
    <signal name='ConfigurationChanged'>
      <arg type='a{sv}' name='configuration'/>
    </signal>
  </interface>
</node>)";

// A method whose reply is the value read, and the signal that tells it
// changed without carrying it.
const char* const countersInterface = "com.kovanta.Test.Counters";
const char* const countersXml = R"(<node>
  <interface name='com.kovanta.Test.Counters'>
    <method name='GetCount'>
      <arg type='u' name='count' direction='out'/>
      <arg type='s' name='unit' direction='out'/>
    </method>
    <signal name='Counted'/>
  </interface>
</node>)";

enum Source : std::size_t { State = 0, Config = 1 };

std::vector<PeerSource> gatewardenSources()
{
    return {PeerSource::properties(boardPath, stateInterface, {{"ChargingAuthStatus", "u"}, {"AuthorizedTag", "s"}}),
            PeerSource::configuration(rootPath, {{"FreeCharging", "b"}})};
}

// A gatewarden stand-in that serves both sources (under `name`);
// FreeCharging answers `freeCharging` (none: left out of the answer).
struct Gatewarden {
    explicit Gatewarden(const testtools::PrivateBus& bus, std::uint32_t status = 1, const char* name = gatewarden)
        : service(std::make_unique<FakeService>(bus.address(), name))
    {
        service->serve(boardPath, boardXml);
        service->serve(rootPath, configXml);
        service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(status),
                             false);
        service->setProperty(boardPath, stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create("A1"),
                             false);
        service->onMethod(rootPath, "com.kovanta.Config1", "GetConfiguration", [this](const FakeService::Call&) {
            Dictionary values;
            if (const auto free = freeCharging.load(); free >= 0)
                values["FreeCharging"] = Glib::Variant<bool>::create(free != 0);
            return Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(values));
        });
        service->serve(countersPath, countersXml);
        service->onMethod(countersPath, countersInterface, "GetCount", [this](const FakeService::Call&) {
            const auto value = count.load();
            if (value < 0)
                throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "busy");
            return Glib::VariantContainerBase::create_tuple(
                {Glib::Variant<guint32>::create(static_cast<guint32>(value)), Glib::Variant<Glib::ustring>::create("kWh")});
        });
    }
    void counted() { service->emitSignal(countersPath, countersInterface, "Counted", {}); }
    // Blocks the service's thread: every call waits until resume().
    void stall() { held.emplace(*service); }
    void resume() { held.reset(); }

    std::unique_ptr<FakeService> service;
    std::atomic<int> freeCharging{0};  // -1: not given
    std::atomic<int> count{0};         // GetCount's answer; -1: an error
    static constexpr const char* countersPath = "/com/kovanta/Gatewarden1/Counters";
    std::optional<testtools::HeldService> held;  // goes before the service
};

// What a reader reported, in order.
struct Reports {
    std::vector<PeerReader::Report> seen;

    PeerReader::Handler handler()
    {
        return [this](const PeerReader::Report& report) { seen.push_back(report); };
    }
    std::size_t count(Change change) const
    {
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [change](const auto& r) { return r.change == change; }));
    }
};

PeerReader::Settings quick(std::chrono::milliseconds timeout = 5000ms)
{
    PeerReader::Settings settings;
    settings.timeout = timeout;
    settings.retry = {20ms, 80ms};
    return settings;
}

class PeerReaderTest : public ::testing::Test {
protected:
    testtools::PrivateBus bus;
};

TEST_F(PeerReaderTest, ReadsEverySourceOfTheOwnerFoundAtTheStart)
{
    Gatewarden peer(bus);
    peer.service->ownName();
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));

    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen[0].change, Change::NewOwner);
    EXPECT_TRUE(reports.seen[0].initial);
    EXPECT_EQ(reports.count(Change::Read), 2U);
    EXPECT_EQ(reader.owner(), peer.service->uniqueName());
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 1U);
    EXPECT_EQ(reader.value<Glib::ustring>(State, "AuthorizedTag"), Glib::ustring("A1"));
    EXPECT_EQ(reader.value<bool>(Config, "FreeCharging"), false);
    // Asked as what it is declared: a value of another type is none.
    EXPECT_FALSE(reader.value<gint32>(State, "ChargingAuthStatus"));
    EXPECT_EQ(reader.counts().reads, 2U);
}

TEST_F(PeerReaderTest, ReportsNoOwnerThenReadsTheFirstOwnerWhenItComes)
{
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] { return !reports.seen.empty(); }));
    EXPECT_EQ(reports.seen[0].change, Change::NoOwner);
    EXPECT_TRUE(reports.seen[0].initial);
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.value<guint32>(State, "ChargingAuthStatus"));

    Gatewarden peer(bus, 0);
    peer.service->ownName();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 0U);
    EXPECT_FALSE(reports.seen[1].initial);
}

// A value the answer lacks, or gives as another type, is not read: never a
// default. The source is asked again until the peer gives it.
TEST_F(PeerReaderTest, AsksASourceAgainUntilItGivesEveryValueAsDeclared)
{
    struct Case {
        const char* name;
        std::function<void(Gatewarden&)> spoil;
        std::function<void(Gatewarden&)> mend;
        std::size_t source;
        const char* item;
    };
    const std::vector<Case> cases = {
        {"a property left out",
         [](Gatewarden& p) { p.service->clearProperty(boardPath, stateInterface, "AuthorizedTag"); },
         [](Gatewarden& p) {
             p.service->setProperty(boardPath, stateInterface, "AuthorizedTag",
                                    Glib::Variant<Glib::ustring>::create("A1"), false);
         },
         State, "AuthorizedTag"},
        {"a property of another type",
         [](Gatewarden& p) {
             p.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<gint32>::create(1),
                                    false);
         },
         [](Gatewarden& p) {
             p.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus",
                                    Glib::Variant<guint32>::create(1), false);
         },
         State, "ChargingAuthStatus"},
        {"an option left out", [](Gatewarden& p) { p.freeCharging = -1; }, [](Gatewarden& p) { p.freeCharging = 1; },
         Config, "FreeCharging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gatewarden peer(bus);
        c.spoil(peer);
        peer.service->ownName();
        Reports reports;
        PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
        ASSERT_TRUE(testtools::pumpUntil([&] { return reader.counts().reads >= 4; }));
        EXPECT_FALSE(reader.complete());
        EXPECT_FALSE(reader.complete(c.source));
        EXPECT_FALSE(reader.variant(c.source, c.item));
        // What the other source gave is read all the same.
        EXPECT_TRUE(reader.complete(c.source == State ? Config : State));

        c.mend(peer);
        ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
        EXPECT_TRUE(reader.variant(c.source, c.item));
        // Complete: nothing is asked any more.
        const unsigned reads = reader.counts().reads;
        testtools::pumpFor(300ms);
        EXPECT_EQ(reader.counts().reads, reads);
    }
}

// A peer that owns its name and answers nothing (a hung main loop): each
// read is reported Failed once at its time-out and the loop that reads goes
// on meanwhile, but no read is sent again while the one before waits: the
// reader holds one call per source at the bus however long the peer hangs,
// and reads the peer once it answers.
TEST_F(PeerReaderTest, WaitsForAPeerThatHangsWithOneReadPerSource)
{
    Gatewarden peer(bus);
    peer.service->ownName();
    peer.stall();
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick(50ms));

    bool loopRan = false;
    Glib::signal_timeout().connect_once([&] { loopRan = true; }, 20);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Failed) == 2; }));
    // Many time-outs and back-offs long.
    testtools::pumpUntil([] { return false; }, 1s);
    EXPECT_TRUE(loopRan);
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.value<guint32>(State, "ChargingAuthStatus"));
    EXPECT_EQ(reports.count(Change::Failed), 2U) << "one report per read";
    EXPECT_EQ(reader.counts().reads, 2U) << "sent again while the read before waits";

    peer.resume();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }, 10s));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 1U);
    EXPECT_EQ(reader.counts().late, 2U);
}

// A peer that hangs (a stopped process, a busy loop) and goes on while its
// name never changed hands: its reads are reported Failed after the
// time-out, as before, but stay in flight, so it is read the moment it
// answers. The back-off's next try would come only a minute later: the read
// comes well before it, also after a hang of many time-outs.
TEST_F(PeerReaderTest, ReadsAHungPeerTheMomentItGoesOnWhateverTheBackoff)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds hang;  // past the first Failed
    };
    const Case cases[] = {
        {"goes on soon after the time-out", 100ms},
        {"goes on after many time-outs", 1500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gatewarden peer(bus);
        peer.service->ownName();
        peer.stall();
        Reports reports;
        PeerReader::Settings settings;
        settings.timeout = 200ms;
        settings.retry = {60s, 60s};
        PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), settings);
        // Unknown, and reported so, while it does not answer.
        ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Failed) == 2; }));
        testtools::pumpFor(c.hang);
        EXPECT_FALSE(reader.value<guint32>(State, "ChargingAuthStatus"));
        EXPECT_EQ(reports.count(Change::Read), 0U);

        peer.resume();
        ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }, 20s)) << "read only at the next try";
        EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 1U);
        EXPECT_EQ(reader.value<bool>(Config, "FreeCharging"), false);
        EXPECT_EQ(reader.counts().late, 2U) << "the reads reported Failed were answered";
        EXPECT_EQ(reader.counts().reads, 2U);
        EXPECT_EQ(reports.count(Change::Failed), 2U);
    }
}

// The bus keeps a slot of the caller's connection for every call until the
// callee answers or leaves, 128 per connection on the system bus (and on
// the private bus, configured alike), shared by every call the process
// makes. A peer stopped (SIGSTOP, a real process) for more than 128 times
// the reads' time-out and back-off, which bounded a read once, costs the
// reader one call per source: a call of the same connection to a healthy
// peer is answered, and a new owner of another name is read. The stopped
// peer, continued, is read at once with the answer of the read in flight.
TEST_F(PeerReaderTest, CostsOneCallPerSourceHoweverLongAPeerHangs)
{
    testtools::DaemonOptions options;
    options.busName = testBusName;
    options.argv = {FRAMEWORK_TEST_DAEMON};
    options.ready = testtools::DaemonProcess::loggedLine("test daemon serving");
    testtools::DaemonProcess stopped(bus, options);
    stopped.start();
    Gatewarden healthy(bus);
    healthy.service->ownName();

    PeerReader::Settings settings;
    settings.timeout = 10ms;
    settings.retry = {10ms, 10ms};
    const std::vector<PeerSource> counts = {
        PeerSource::properties("/com/kovanta/Test1", "com.kovanta.Test1", {{"Count", "u"}}),
        PeerSource::properties("/com/kovanta/Test1/PowerBoards/2", "com.kovanta.Test1", {{"Count", "u"}})};
    Reports hungReports;
    std::optional<PeerReader> hungReader;
    Reports thirdReports;
    const char* const third = "com.kovanta.third";
    PeerReader thirdReader(third, gatewardenSources(), thirdReports.handler(), settings);
    {
        testtools::Hung hung(stopped);
        hungReader.emplace(testBusName, counts, hungReports.handler(), settings);
        ASSERT_TRUE(testtools::pumpUntil([&] { return hungReports.count(Change::Failed) == counts.size(); }));
        // 150 time-outs and back-offs.
        testtools::pumpUntil([] { return false; }, 150 * settings.timeout);
        EXPECT_EQ(hungReader->counts().reads, counts.size());

        const Glib::RefPtr<Gio::DBus::Connection> sameConnection = framework::dbus::getSystemBusConnection();
        const auto answer = testtools::callMethod(sameConnection, gatewarden, rootPath, "com.kovanta.Config1",
                                                  "GetConfiguration",
                                                  Glib::VariantContainerBase::create_tuple(
                                                      Glib::Variant<std::vector<Glib::ustring>>::create({})));
        EXPECT_TRUE(answer.ok) << answer.errorName << ": " << answer.errorMessage;

        Gatewarden thirdPeer(bus, 1, third);
        thirdPeer.service->ownName();
        EXPECT_TRUE(testtools::pumpUntil([&] { return thirdReader.complete(); }))
            << thirdReports.count(Change::Failed) << " reads of the third name failed";
        EXPECT_FALSE(hungReader->complete());
    }
    ASSERT_TRUE(testtools::pumpUntil([&] { return hungReader->complete(); }));
    EXPECT_EQ(hungReader->value<guint32>(0, "Count"), 7U);
    EXPECT_EQ(hungReader->counts().late, counts.size()) << "read only at a later try";
    EXPECT_EQ(hungReader->counts().reads, counts.size());
}

// A source answered with an error (its object not served yet) is asked
// again after the back-off, also beside a source whose read waits for an
// answer that does not come: that one is not sent again meanwhile.
TEST_F(PeerReaderTest, AsksAgainAfterTheBackoffASourceAnsweredWithAnError)
{
    Gatewarden peer(bus);
    peer.service->unserve(boardPath);
    std::vector<std::shared_ptr<FakeService::PendingReply>> held;  // never answered
    std::mutex heldMutex;
    peer.service->onMethodDeferred(rootPath, "com.kovanta.Config1", "GetConfiguration",
                                   [&](const FakeService::Call&, std::shared_ptr<FakeService::PendingReply> reply) {
                                       std::lock_guard<std::mutex> lock(heldMutex);
                                       held.push_back(std::move(reply));
                                   });
    peer.service->ownName();
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick(100ms));
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.counts().reads >= 4; }));
    EXPECT_FALSE(reader.complete(State));

    peer.service->serve(boardPath, boardXml);
    peer.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(1),
                              false);
    peer.service->setProperty(boardPath, stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create("A1"),
                              false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(State); }));
    EXPECT_FALSE(reader.complete(Config));
    std::lock_guard<std::mutex> lock(heldMutex);
    EXPECT_EQ(held.size(), 1U) << "the read in flight is not sent again";
}

// A source asked again while it is known: every refreshEvery for a value
// the peer announces nowhere, or after a signal that tells it changed. What
// was read stays while such a read fails. A reply of another signature than
// declared is no reading.
TEST_F(PeerReaderTest, AsksAKnownSourceAgainEveryPeriodOrAfterItsSignal)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds every;
        bool bySignal;
    };
    const Case cases[] = {
        {"every period", 100ms, false},
        {"after a signal", 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gatewarden peer(bus);
        peer.count = 3;
        peer.service->ownName();
        PeerSource counters =
            PeerSource::call(Gatewarden::countersPath, countersInterface, "GetCount", {{"Count", "u"}, {"Unit", "s"}});
        counters.refreshEvery = c.every;
        if (c.bySignal)
            counters.refreshOn = {{countersInterface, "Counted"}};
        Reports reports;
        PeerReader reader(gatewarden, {counters}, reports.handler(), quick());
        ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
        EXPECT_EQ(reader.value<guint32>(0, "Count"), 3U);
        EXPECT_EQ(reader.value<Glib::ustring>(0, "Unit"), Glib::ustring("kWh"));

        peer.count = 4;
        if (c.bySignal) {
            testtools::pumpFor(300ms);
            EXPECT_EQ(reader.counts().reads, 1U) << "asked only after the signal";
            peer.counted();
        }
        ASSERT_TRUE(testtools::pumpUntil([&] { return reader.value<guint32>(0, "Count") == 4U; }));

        peer.count = -1;
        if (c.bySignal)
            peer.counted();
        ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Failed) > 0; }));
        // What was read stays while the source fails.
        EXPECT_EQ(reader.value<guint32>(0, "Count"), 4U);

        Reports others;
        PeerReader wrong(gatewarden,
                         {PeerSource::call(Gatewarden::countersPath, countersInterface, "GetCount",
                                           {{"Count", "u"}, {"Unit", "u"}})},
                         others.handler(), quick());
        peer.count = 5;
        ASSERT_TRUE(testtools::pumpUntil([&] { return others.count(Change::Failed) > 0; }));
        EXPECT_FALSE(wrong.complete());
        EXPECT_FALSE(wrong.variant(0, "Count"));
    }
}

// A test build takes the reads' timings from WALLBOX_PEER_READS; a text of
// another shape leaves the defaults.
TEST(PeerReaderSettings, TakesTheTimingsOfATestFromTheEnvironment)
{
    struct Case {
        const char* text;
        long long timeout, first, longest;  // ms
    };
    const Case cases[] = {
        {"timeout=500,first=60000,longest=60000", 500, 60000, 60000},
        {"longest=3000", 5000, 1000, 3000},
        {"", 5000, 1000, 60000},
        {"timeout=0", 5000, 1000, 60000},
        {"timeout=5s", 5000, 1000, 60000},
        {"timeout=100,patience=3", 5000, 1000, 60000},
        // A read in flight has no bound of its own any more.
        {"timeout=100,inflight=3000", 5000, 1000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ::setenv("WALLBOX_PEER_READS", c.text, 1);
        const auto settings = framework::dbus::peerReadsFromEnvironment();
        EXPECT_EQ(settings.timeout.count(), c.timeout);
        EXPECT_EQ(settings.retry.first.count(), c.first);
        EXPECT_EQ(settings.retry.longest.count(), c.longest);
    }
    ::unsetenv("WALLBOX_PEER_READS");
}

// The owner leaves: nothing it said is known any more, but a rule that needs
// its last word finds it by name. A new owner is read afresh; a hung one's
// values are unknown, not those of the owner before.
TEST_F(PeerReaderTest, ForgetsADepartedOwnerAndReadsTheNextAfresh)
{
    Reports reports;
    auto first = std::make_unique<Gatewarden>(bus, 1);
    first->service->ownName();
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));

    first.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reports.seen.back().change == Change::NoOwner; }));
    EXPECT_FALSE(reports.seen.back().initial);
    EXPECT_EQ(reader.owner(), "");
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.value<guint32>(State, "ChargingAuthStatus"));
    EXPECT_EQ(reader.lastKnown<guint32>(State, "ChargingAuthStatus"), 1U);

    Gatewarden second(bus, 0);
    second.service->ownName();
    second.stall();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reports.seen.back().change == Change::NewOwner; }));
    EXPECT_EQ(reader.owner(), second.service->uniqueName());
    EXPECT_FALSE(reader.value<guint32>(State, "ChargingAuthStatus"));
    EXPECT_EQ(reader.lastKnown<guint32>(State, "ChargingAuthStatus"), 1U);

    second.resume();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 0U);
    EXPECT_EQ(reader.lastKnown<guint32>(State, "ChargingAuthStatus"), 0U);
}

// An owner that gives up the name and answers afterwards: its late answer
// belongs to no owner the reader follows and is dropped.
TEST_F(PeerReaderTest, DropsALateAnswerOfTheOwnerBefore)
{
    Gatewarden first(bus);
    std::shared_ptr<FakeService::PendingReply> late;
    std::mutex lateMutex;
    first.service->onMethodDeferred(rootPath, "com.kovanta.Config1", "GetConfiguration",
                                    [&](const FakeService::Call&, std::shared_ptr<FakeService::PendingReply> reply) {
                                        std::lock_guard<std::mutex> lock(lateMutex);
                                        late = std::move(reply);
                                    });
    first.service->ownName();
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] {
        std::lock_guard<std::mutex> lock(lateMutex);
        return late != nullptr;
    }));

    first.service->releaseName();
    Gatewarden second(bus);
    second.freeCharging = 0;
    second.service->ownName();
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete() && reader.owner() == second.service->uniqueName(); }));
    const std::size_t before = reports.seen.size();
    {
        std::lock_guard<std::mutex> lock(lateMutex);
        late->returnValue(Glib::VariantContainerBase::create_tuple(
            Glib::Variant<Dictionary>::create({{"FreeCharging", Glib::Variant<bool>::create(true)}})));
    }
    testtools::pumpFor(300ms);
    EXPECT_EQ(reader.value<bool>(Config, "FreeCharging"), false);
    EXPECT_EQ(reports.seen.size(), before);
}

TEST_F(PeerReaderTest, TakesSignalledValuesOnlyFromThePresentOwner)
{
    Gatewarden peer(bus);
    peer.service->ownName();
    Reports reports;
    PeerReader reader(gatewarden, gatewardenSources(), reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));

    const PeerReader::Values zero = {{"ChargingAuthStatus", Glib::Variant<guint32>::create(0)}};
    EXPECT_FALSE(reader.take(State, ":1.999", zero));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 1U);
    EXPECT_TRUE(reader.take(State, reader.owner(), zero));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 0U);
    // Of another type than declared: ignored.
    EXPECT_TRUE(reader.take(State, reader.owner(), {{"ChargingAuthStatus", Glib::Variant<gint32>::create(1)}}));
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 0U);
}

// Settings::followChanges: what the present owner signals of a declared
// value replaces the one read and is reported; a value it does not declare,
// or of another type, is neither taken nor reported.
TEST_F(PeerReaderTest, FollowsWhatThePresentOwnerSignalsWhenAskedTo)
{
    Gatewarden peer(bus);
    peer.service->ownName();
    Reports reports;
    PeerReader::Settings settings = quick();
    settings.followChanges = true;
    PeerReader reader(gatewarden,
                      {PeerSource::properties(boardPath, stateInterface, {{"ChargingAuthStatus", "u"}}),
                       PeerSource::configuration(rootPath, {{"FreeCharging", "b"}})},
                      reports.handler(), settings);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
    ASSERT_EQ(reports.count(Change::Read), 2U);

    // Each signal goes out before the next: the last one seen tells that
    // the ones before it were handled.
    peer.service->setProperty(boardPath, stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create("B2"));
    peer.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<gint32>::create(0));
    peer.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(0));
    ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Read) == 3; }));
    EXPECT_EQ(reports.seen.back().source, std::size_t{State});
    EXPECT_TRUE(reports.seen.back().signalled);
    EXPECT_EQ(reports.seen.back().items, std::vector<std::string>{"ChargingAuthStatus"});
    EXPECT_EQ(reader.value<guint32>(State, "ChargingAuthStatus"), 0U);
    EXPECT_EQ(reader.lastKnown<guint32>(State, "ChargingAuthStatus"), 0U);
    EXPECT_TRUE(reader.complete());
    testtools::pumpFor(200ms);
    EXPECT_EQ(reports.count(Change::Read), 3U);

    // The configuration source follows ConfigurationChanged, of the present
    // owner only: another service that signals on the same object changes
    // nothing.
    FakeService other(bus.address(), "com.kovanta.other");
    other.serve(rootPath, configXml);
    other.ownName();
    const auto freeChargingOn = Glib::VariantContainerBase::create_tuple(
        Glib::Variant<Dictionary>::create({{"FreeCharging", Glib::Variant<bool>::create(true)},
                                           {"Undeclared", Glib::Variant<guint32>::create(3)}}));
    other.emitSignal(rootPath, "com.kovanta.Config1", "ConfigurationChanged", freeChargingOn);
    peer.service->emitSignal(rootPath, "com.kovanta.Config1", "ConfigurationChanged", freeChargingOn);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Read) == 4; }));
    EXPECT_EQ(reports.seen.back().source, std::size_t{Config});
    EXPECT_TRUE(reports.seen.back().signalled);
    EXPECT_EQ(reports.seen.back().items, std::vector<std::string>{"FreeCharging"});
    EXPECT_EQ(reader.value<bool>(Config, "FreeCharging"), true);
    EXPECT_EQ(reader.counts().reads, 2U) << "a signal is no read";
    testtools::pumpFor(200ms);
    EXPECT_EQ(reports.count(Change::Read), 4U);
}

// A peer that answers from another thread than the one it signals from may
// answer with what it read before a change it signalled ahead of the
// answer: the signalled value stands over that read's answer, also one that
// makes the value unknown; a later read's answer counts again.
TEST_F(PeerReaderTest, KeepsWhatWasSignalledDuringTheReadOverItsAnswer)
{
    constexpr guint32 notKnownYet = 7;
    struct Row {
        const char* name;
        guint32 signalled;
        std::optional<guint32> taken;  // none: unknown until asked again
    };
    for (const Row& row : {Row{"a value", 3, 3U}, Row{"no reading", notKnownYet, std::nullopt}}) {
        SCOPED_TRACE(row.name);
        FakeService peer(bus.address(), gatewarden);
        peer.serve(rootPath, configXml);
        const auto configuration = [](guint32 mode) {
            return Glib::VariantContainerBase::create_tuple(
                Glib::Variant<Dictionary>::create({{"Mode", Glib::Variant<guint32>::create(mode)}}));
        };
        std::atomic<int> answers{0};
        peer.onMethod(rootPath, "com.kovanta.Config1", "GetConfiguration", [&](const FakeService::Call&) {
            // The first answer was read before the change it signals first.
            if (answers++ == 0)
                peer.emitSignal(rootPath, "com.kovanta.Config1", "ConfigurationChanged", configuration(row.signalled));
            return configuration(1);
        });
        peer.ownName();
        PeerSource config = PeerSource::configuration(rootPath, {{"Mode", "u"}});
        config.isReading = [](const std::string&, const Glib::VariantBase& value) {
            return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get() != notKnownYet;
        };
        Reports reports;
        PeerReader::Settings settings = quick();
        settings.followChanges = true;
        PeerReader reader(gatewarden, {config}, reports.handler(), settings);
        ASSERT_TRUE(testtools::pumpUntil([&] { return reports.count(Change::Read) >= 2; }));
        ASSERT_FALSE(reports.seen.back().signalled) << "the answer comes after the signal";
        EXPECT_EQ(reader.value<guint32>(0, "Mode"), row.taken);
        EXPECT_EQ(reader.complete(), row.taken.has_value());
        if (!row.taken) {
            // Asked again after the back-off: that answer counts.
            ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
            EXPECT_EQ(reader.value<guint32>(0, "Mode"), 1U);
        }
    }
}

// A value of the declared type that the peer gives for "not known yet" (a
// source's isReading says which) is not read: the source is asked again
// until the peer has a reading; signalled, it makes the value unknown.
TEST_F(PeerReaderTest, AsksAgainForAValueThatIsNoReading)
{
    const std::uint32_t notKnownYet = 7;
    Gatewarden peer(bus, notKnownYet);
    peer.service->ownName();
    PeerSource state = PeerSource::properties(boardPath, stateInterface, {{"ChargingAuthStatus", "u"}});
    state.isReading = [](const std::string& item, const Glib::VariantBase& value) {
        return item != "ChargingAuthStatus" ||
               Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get() != 7;
    };
    Reports reports;
    PeerReader reader(gatewarden, {state}, reports.handler(), quick());
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.counts().reads >= 3; }));
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.value<guint32>(0, "ChargingAuthStatus"));

    peer.service->setProperty(boardPath, stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(1),
                              false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader.complete(); }));
    EXPECT_EQ(reader.value<guint32>(0, "ChargingAuthStatus"), 1U);
    EXPECT_TRUE(reader.take(0, reader.owner(), {{"ChargingAuthStatus", Glib::Variant<guint32>::create(notKnownYet)}}));
    EXPECT_FALSE(reader.value<guint32>(0, "ChargingAuthStatus"));
    EXPECT_FALSE(reader.complete());
    EXPECT_EQ(reader.lastKnown<guint32>(0, "ChargingAuthStatus"), 1U);
}

// What a daemon hands to take(): the changed values of a PropertiesChanged
// as the peer sent them; parameters of another shape give nothing.
TEST(PeerReaderSignals, GivesTheInterfaceAndTheChangedValuesOfPropertiesChanged)
{
    const auto changed = framework::dbus::changedProperties(Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create(stateInterface),
         Glib::Variant<Dictionary>::create({{"ChargingAuthStatus", Glib::Variant<guint32>::create(1)},
                                            {"AuthorizedTag", Glib::Variant<Glib::ustring>::create("A1")}}),
         Glib::Variant<std::vector<Glib::ustring>>::create({"Other"})}));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->first, stateInterface);
    ASSERT_EQ(changed->second.size(), 2U);
    EXPECT_EQ(changed->second.at("ChargingAuthStatus").print(true), "uint32 1");
    EXPECT_EQ(changed->second.at("AuthorizedTag").print(true), "'A1'");

    const Glib::VariantContainerBase others[] = {
        Glib::VariantContainerBase(),
        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(stateInterface)),
        Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<Glib::ustring>::create(stateInterface),
             Glib::Variant<std::map<Glib::ustring, guint32>>::create({{"ChargingAuthStatus", 1U}}),
             Glib::Variant<std::vector<Glib::ustring>>::create({})}),
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.gobj() ? other.get_type_string() : "none");
        EXPECT_FALSE(framework::dbus::changedProperties(other));
    }
}

TEST_F(PeerReaderTest, ReportsNothingOnceDestroyedWithAReadInFlight)
{
    Gatewarden peer(bus);
    peer.service->ownName();
    peer.stall();
    Reports reports;
    // Its reads would be reported Failed after 100 ms, and answered on
    // resume().
    auto reader = std::make_unique<PeerReader>(gatewarden, gatewardenSources(), reports.handler(), quick(100ms));
    ASSERT_TRUE(testtools::pumpUntil([&] { return reader->counts().reads == 2; }));
    reader.reset();
    const std::size_t before = reports.seen.size();
    testtools::pumpFor(300ms);
    peer.resume();
    testtools::pumpFor(300ms);
    EXPECT_EQ(reports.seen.size(), before);
}

}  // namespace
