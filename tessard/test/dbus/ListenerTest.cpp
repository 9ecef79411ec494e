// dbus::Listener against fake gatewarden, morvend and tarnwick services on
// the private bus: what reaches the core, in which order, after restarts of
// the peers, from whom, when gatewarden does not answer, and what happens
// when the core fails.

#include "FakePeers.hpp"
#include "RecordingBoard.hpp"

#include "dbus/CallWorkers.hpp"
#include "dbus/Listener.hpp"

#include <DBusCall.hpp>
#include <Deadline.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <algorithm>
#include <iterator>
#include <gtest/gtest.h>
#include <syslog.h>
#include <future>
#include <set>
#include <thread>
#include <utility>

namespace {

using tessardtest::RecordingBoard;
using Events = std::vector<std::string>;

template <typename T>
Glib::VariantBase variant(const T& value)
{
    return Glib::Variant<T>::create(value);
}

bool contains(const Events& events, const std::string& event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

// The entries of `events` that are among `wanted`, in the order of `events`.
Events onlyThese(const Events& events, const Events& wanted)
{
    Events kept;
    std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
                 [&](const std::string& event) { return contains(wanted, event); });
    return kept;
}

// Holds a fake peer's thread (its main loop) until released: the peer
// owns its name and answers nothing meanwhile, as a daemon that hangs.
class Stall {
public:
    explicit Stall(testtools::FakeService& service)
    {
        service.runAfter(std::chrono::milliseconds(0), [future = released_.get_future().share()] {
            future.wait_for(testtools::scaled(std::chrono::seconds(20)));
        });
    }
    ~Stall() { release(); }
    void release()
    {
        if (!std::exchange(done_, true))
            released_.set_value();
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

class ListenerTest : public ::testing::Test {
protected:
    // Creates the listener as start-up does; returns once its subscriptions
    // are in effect at the bus and the peers there have been read.
    void startListener(dbus::Listener::Deliver deliver = {},
                       std::chrono::milliseconds authorisationWait = std::chrono::minutes(10),
                       framework::dbus::PeerReaderSettings reads = {})
    {
        listener = std::make_unique<dbus::Listener>(dependencies, std::move(deliver), authorisationWait, reads);
        ASSERT_TRUE(testtools::pumpUntil([&] { return listener->settled(); }));
        testtools::roundTrip();
    }

    // Reads that wait 100 ms and are asked again after 20 ms, doubling.
    static framework::dbus::PeerReaderSettings quickReads()
    {
        framework::dbus::PeerReaderSettings reads;
        reads.timeout = std::chrono::milliseconds(100);
        reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
        return reads;
    }

    void TearDown() override { listener.reset(); }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    RecordingBoard board;
    tessardtest::FakeRouter router;
    dbus::Dependencies dependencies = tessardtest::makeDependencies({&board}, {1}, router);
    std::unique_ptr<dbus::Listener> listener;
};

TEST_F(ListenerTest, GatewardensAuthorisationEnablesAndDisablesTheCharger)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    startListener();
    EXPECT_EQ(board.waitForEvents(2), (Events{"auth 0", "disable"}));

    tessardtest::authorise(*gatewarden, 1, 1);
    EXPECT_EQ(board.waitForEvents(4), (Events{"auth 0", "disable", "auth 1", "enable"}));
    EXPECT_TRUE(board.chargerEnabled());
    EXPECT_TRUE(journal.contains(LOG_INFO, "got: gatewarden's authorisation of power board 1: 1, for vehicle session "
                                           "\"\", tag type 7"));

    // A grant bound to a vehicle, in gatewarden's order: the session, then
    // the status. Values that came together (here: both were routed before
    // the loop ran; a tessard that was busy, or hung) reach the core as the
    // latest, not the ones in between.
    tessardtest::authorise(*gatewarden, 1, 0, "S1");
    testtools::roundTrip();
    board.waitForEvents(6);
    EXPECT_EQ(board.settledEvents(), (Events{"auth 0", "disable", "auth 1", "enable", "auth 0 for S1", "disable"}));
    tessardtest::authorise(*gatewarden, 1, 1, "S2");
    tessardtest::authorise(*gatewarden, 1, 0, "S3");
    tessardtest::authorise(*gatewarden, 1, 1, "S2");
    testtools::roundTrip();
    board.waitForEvents(8);
    EXPECT_EQ(board.settledEvents(), (Events{"auth 0", "disable", "auth 1", "enable", "auth 0 for S1", "disable",
                                             "auth 1 for S2", "enable"}));
    board.clearCommands();

    tessardtest::authorise(*gatewarden, 1, 0);
    EXPECT_EQ(board.waitForEvents(2), (Events{"auth 0 for S2", "disable"}));
    EXPECT_FALSE(board.chargerEnabled());
    // From the moment each came until the core took it, the board's polls
    // waited: what it changed there went first.
    EXPECT_EQ(board.heldAtAuthorisations(), std::vector<bool>(5, true));
    EXPECT_EQ(board.authorisationHolds(), 0);
}

// gatewarden's authorisation reaches the core at once, on the main loop:
// the core only takes it and wakes the charger's follower, so it never waits
// behind a command to the board. What the core must bring to the board of
// morvend's and tarnwick's values goes to the ordered call worker, never to
// the core on the main loop. Each in the order it came.
TEST_F(ListenerTest, AuthorisationsReachTheCoreAtOnceAndOtherValuesOffTheMainLoopInOrder)
{
    dbus::CallWorkers workers(Glib::MainContext::get_default());
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    auto morvend = tessardtest::startMorvend(bus, {false, {}, {}});
    auto tarnwick = tessardtest::startTarnwick(bus);
    startListener([&workers](std::function<void()> work) { workers.deliverInOrder(std::move(work)); });
    ASSERT_EQ(board.waitForEvents(2), (Events{"auth 0", "disable"}));

    const auto authorise = [&](guint32 status) {
        tessardtest::authorise(*gatewarden, 1, status);
    };
    // One peer's signals come in the order it sent them.
    authorise(1);
    EXPECT_EQ(board.waitForEvents(4), (Events{"auth 0", "disable", "auth 1", "enable"}));
    authorise(0);
    EXPECT_EQ(board.waitForEvents(6), (Events{"auth 0", "disable", "auth 1", "enable", "auth 0", "disable"}));
    authorise(1);
    EXPECT_EQ(board.waitForEvents(8),
              (Events{"auth 0", "disable", "auth 1", "enable", "auth 0", "disable", "auth 1", "enable"}));
    EXPECT_EQ(board.recordingThreads(), (std::set<std::thread::id>{std::this_thread::get_id()}));
    board.clearCommands();
    morvend->setProperty(tessardtest::morvendPath, tessardtest::boxInterface, "SystemReady", variant<bool>(true));
    EXPECT_EQ(board.waitForEvents(2), (Events{"remove 7", "remove 0"}));
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    EXPECT_EQ(board.waitForEvents(3).back(), "add 8");
    // This thread runs the main loop.
    EXPECT_EQ(board.recordingThreads().count(std::this_thread::get_id()), 0u);
    listener.reset();
    workers.stop();
}

TEST_F(ListenerTest, AGatewardenRestartedWithoutAuthorisationDisablesTheCharger)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    startListener();
    EXPECT_EQ(board.waitForEvents(2), (Events{"auth 1", "enable"}));

    // The new gatewarden has authorised nobody and says so only in its value.
    gatewarden.reset();
    gatewarden = tessardtest::startGatewarden(bus, 0);
    EXPECT_EQ(board.waitForEvents(4), (Events{"auth 1", "enable", "auth 0", "disable"}));
    EXPECT_FALSE(board.chargerEnabled());
    EXPECT_TRUE(journal.contains(LOG_INFO, "gatewarden has a new owner: reading its values again"));
}

// Whether gatewarden is there, and the type of its tag (free charging's 5,
// never the tag: a card's id), reach the core: while gatewarden is away the
// core ends an authorisation bound to no vehicle itself when the car leaves,
// unless it is free charging's.
TEST_F(ListenerTest, TellsTheCoreWhetherGatewardenIsThereAndTheTypeOfItsTag)
{
    const auto events = [&](std::size_t count) {
        testtools::pumpUntil([&] { return board.authorizerEvents().size() >= count; });
        return board.authorizerEvents();
    };
    startListener();
    EXPECT_EQ(events(1), (Events{"absent"}));

    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    EXPECT_EQ(events(3), (Events{"absent", "present", "tag type 7"}));
    gatewarden->setProperty(tessardtest::gatewarden2BoardPath(1), tessardtest::authorizationState2, "AuthorizedTag",
                            tessardtest::authorizedTag2("#freecharging", 5));
    EXPECT_EQ(events(4).back(), "tag type 5");
    gatewarden->setProperty(tessardtest::gatewarden2BoardPath(1), tessardtest::authorizationState2, "AuthorizedTag",
                            tessardtest::authorizedTag2("CARD-0001", 0));
    EXPECT_EQ(events(5).back(), "tag type 0");
    EXPECT_EQ(journal.countContaining("CARD-0001"), 0u) << "a card's id is never logged";

    gatewarden.reset();
    EXPECT_EQ(events(6).back(), "absent");
}

// gatewarden's status, session and tag of a board are judged together, of
// one owner: a new owner's signal before its read is answered (a status
// alone) is not mixed with the departed owner's session, and the departed
// owner's authorisation stays in force until the new one is read whole.
TEST_F(ListenerTest, GatewardensAuthorisationIsTakenWholeFromOneOwner)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    tessardtest::authorise(*gatewarden, 1, 1, "S1");
    startListener({}, std::chrono::minutes(10), quickReads());
    EXPECT_EQ(board.waitForEvents(2), (Events{"auth 1 for S1", "enable"}));
    EXPECT_EQ(listener->authorisationStatus(0), 1u);

    gatewarden.reset();
    gatewarden = tessardtest::startGatewarden(bus, 0, 1, false);
    {
        Stall stall(*gatewarden);
        gatewarden->ownName();
        ASSERT_TRUE(testtools::pumpUntil([&] { return journal.countContaining("Reading gatewarden (") >= 1; }));
        // The new owner signals its status before it has answered the read.
        gatewarden->emitSignal(tessardtest::gatewarden2BoardPath(1), tessardtest::propertiesInterface,
                               "PropertiesChanged",
                               tessardtest::propertiesChanged(tessardtest::authorizationState2,
                                                              {{"ChargingAuthStatus", variant<guint32>(0)}}));
        testtools::roundTrip();
        EXPECT_EQ(board.settledEvents(), (Events{"auth 1 for S1", "enable"}));
        EXPECT_EQ(listener->authorisationStatus(0), 1u) << "the departed owner's word";
    }
    EXPECT_EQ(board.waitForEvents(4), (Events{"auth 1 for S1", "enable", "auth 0", "disable"}));
    EXPECT_EQ(listener->authorisationStatus(0), 0u);
}

TEST_F(ListenerTest, MorvendsSessionStatusIsAppliedBeforeTheConnectorStatus)
{
    auto morvend = tessardtest::startMorvend(bus, {false, 1, 3});
    startListener();
    EXPECT_EQ(board.waitForEvents(2), (Events{"session 1", "status 3"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "got: systemReady: false"));

    // One signal, the status listed first.
    morvend->emitSignal(tessardtest::morvendConnectorPath(1, 1), tessardtest::propertiesInterface, "PropertiesChanged",
                        tessardtest::propertiesChanged(tessardtest::chargingInterface,
                                                       {{"Status", variant<guint32>(1)},
                                                        {"ChargingSessionStatus", variant<guint32>(0)}}));
    EXPECT_EQ(board.waitForEvents(4), (Events{"session 1", "status 3", "session 0", "status 1"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "got: chargingSessionsStatus: 0"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "got: chargingStatus: 1"));
}

TEST_F(ListenerTest, SystemReadyRemovesFlagsSevenThenZeroAndNotReadyRaisesNothing)
{
    auto morvend = tessardtest::startMorvend(bus, {false, {}, {}});
    startListener();
    morvend->setProperty(tessardtest::morvendPath, tessardtest::boxInterface, "SystemReady", variant<bool>(true));
    EXPECT_EQ(board.waitForEvents(2), (Events{"remove 7", "remove 0"}));
    morvend->setProperty(tessardtest::morvendPath, tessardtest::boxInterface, "SystemReady", variant<bool>(false));
    ASSERT_TRUE(testtools::pumpUntil([&] { return journal.contains(LOG_INFO, "got: systemReady: false"); }));
    EXPECT_EQ(board.settledEvents(), (Events{"remove 7", "remove 0"}));
}

TEST_F(ListenerTest, ARestartedMorvendIsReadAgain)
{
    auto morvend = tessardtest::startMorvend(bus, {false, 1, 3});
    startListener();
    EXPECT_EQ(board.waitForEvents(2), (Events{"session 1", "status 3"}));

    morvend.reset();
    morvend = tessardtest::startMorvend(bus, {true, 0, 1});
    // The new morvend's connector state and its SystemReady come from two
    // reads that run side by side: each keeps its own order, but which of
    // them is applied first is not fixed.
    const Events events = board.waitForEvents(6);
    ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
    EXPECT_EQ(Events(events.begin(), events.begin() + 2), (Events{"session 1", "status 3"}));
    const Events renewed(events.begin() + 2, events.end());
    EXPECT_EQ(onlyThese(renewed, {"session 0", "status 1"}), (Events{"session 0", "status 1"}))
        << ::testing::PrintToString(renewed);
    EXPECT_EQ(onlyThese(renewed, {"remove 7", "remove 0"}), (Events{"remove 7", "remove 0"}))
        << ::testing::PrintToString(renewed);
    EXPECT_EQ(board.settledEvents().size(), 6u) << "nothing else";
    EXPECT_TRUE(journal.contains(LOG_INFO, "morvend has a new owner: reading its values again"));
}

TEST_F(ListenerTest, FirmwareStatesSetAndClearFlagsAlsoWhenTarnwickWasThereFirst)
{
    auto tarnwick = tessardtest::startTarnwick(bus);
    startListener();
    // state -> what the board gets; 5 means nothing.
    const std::vector<std::pair<int, std::string>> states = {
        {3, "add 8"}, {1, "remove 8"}, {3, "add 8"}, {2, "remove 8"}, {5, ""}, {8, "add 0"}, {7, "remove 0"},
    };
    Events expected;
    for (const auto& [state, event] : states) {
        tessardtest::notifyFirmwareState(*tarnwick, state);
        if (!event.empty())
            expected.push_back(event);
    }
    EXPECT_EQ(board.waitForEvents(expected.size()), expected);

    // A restarted tarnwick that reports at once is heard, and only once.
    tarnwick.reset();
    tarnwick = tessardtest::startTarnwick(bus);
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    expected.push_back("add 8");
    EXPECT_EQ(board.waitForEvents(expected.size()), expected);
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return journal.contains(LOG_DEBUG, "new owner for service: com.kovanta.tarnwick"); }));
    tessardtest::notifyFirmwareState(*tarnwick, 1);
    expected.push_back("remove 8");
    EXPECT_EQ(board.waitForEvents(expected.size()), expected);
    EXPECT_EQ(board.settledEvents(), expected);
}

TEST_F(ListenerTest, PeersThatStartLaterAreFollowedAndRead)
{
    startListener();
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    auto morvend = tessardtest::startMorvend(bus, {true, 0, 1});
    auto tarnwick = tessardtest::startTarnwick(bus);
    tessardtest::notifyFirmwareState(*tarnwick, 8);
    const Events events = board.waitForEvents(7);
    for (const char* event : {"auth 1", "enable", "session 0", "status 1", "remove 7", "remove 0", "add 0"}) {
        SCOPED_TRACE(event);
        EXPECT_TRUE(contains(events, event));
    }
}

// morvend and gatewarden read tessard synchronously when they take their
// names. Were tessard to wait on its main loop for the new owner's values,
// both would stand still until the call timed out (25 s). Here a morvend
// takes its name but answers nothing: tessard's loop, on a thread of its
// own as in the daemon, goes on serving the other peers meanwhile.
TEST_F(ListenerTest, ANewPeerThatDoesNotAnswerYetHoldsNothingUp)
{
    startListener();
    auto loop = Glib::MainLoop::create();
    std::thread loopThread([&] { loop->run(); });

    // Its object is served on a main context that nobody runs.
    const auto silent = bus.connect();
    const auto unrun = Glib::MainContext::create();
    const auto node = Gio::DBus::NodeInfo::create_for_xml(
        "<node><interface name='com.kovanta.State2.Charging'><property name='Status' type='u' access='read'/>"
        "</interface></node>");
    const Gio::DBus::InterfaceVTable vtable(
        [](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
           const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase&,
           const Glib::RefPtr<Gio::DBus::MethodInvocation>&) {});
    g_main_context_push_thread_default(unrun->gobj());
    silent->register_object(tessardtest::morvendConnectorPath(1, 1), node->lookup_interface(), vtable);
    g_main_context_pop_thread_default(unrun->gobj());
    silent->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      Glib::VariantContainerBase::create_tuple(
                          {Glib::Variant<Glib::ustring>::create(tessardtest::morvendName), variant<guint32>(4)}),
                      "org.freedesktop.DBus");
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(std::chrono::seconds(5));
    while (!journal.contains(LOG_INFO, "morvend has a new owner: reading its values again") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    EXPECT_TRUE(board.waitForCommands(2));
    EXPECT_EQ(board.commands(), (Events{"auth 1", "enable"}));

    silent->close_sync();  // the pending read ends with an error: no values
    loop->quit();
    loopThread.join();
}

// Signals that look like the peers' but come from a connection that does not
// own the peer's name: broadcast, and sent to tessard's connection alone.
TEST_F(ListenerTest, HearsOnlyTheOwnersOfThePeersNames)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    auto morvend = tessardtest::startMorvend(bus, {false, 0, 1});
    auto tarnwick = tessardtest::startTarnwick(bus);
    startListener();
    ASSERT_EQ(board.waitForEvents(4).size(), 4u);  // auth 0, disable, session 0, status 1
    board.clearCommands();

    testtools::FakeService impostor(bus.address(), "");
    const std::string tessard = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM)->get_unique_name();
    for (const std::string& destination : {std::string(), tessard}) {
        SCOPED_TRACE(destination.empty() ? "broadcast" : "to tessard");
        impostor.emitSignal(tessardtest::gatewarden2BoardPath(1), tessardtest::propertiesInterface,
                            "PropertiesChanged",
                            tessardtest::propertiesChanged(tessardtest::authorizationState2,
                                                           {{"ChargingAuthStatus", variant<guint32>(1)}}),
                            destination);
        impostor.emitSignal(tessardtest::morvendPath, tessardtest::propertiesInterface, "PropertiesChanged",
                            tessardtest::propertiesChanged(tessardtest::boxInterface,
                                                           {{"SystemReady", variant<bool>(true)}}),
                            destination);
        impostor.emitSignal(tessardtest::morvendConnectorPath(1, 1), tessardtest::propertiesInterface,
                            "PropertiesChanged",
                            tessardtest::propertiesChanged(tessardtest::chargingInterface,
                                                           {{"Status", variant<guint32>(9)}}),
                            destination);
        impostor.emitSignal(tessardtest::tarnwickPath, tessardtest::tarnwickInterface, "NotifyFirmwareStateChange",
                            Glib::VariantContainerBase::create_tuple(
                                {variant<Glib::ustring>("firmware"), variant<gint32>(8)}),
                            destination);
    }
    // The real tarnwick's signal comes after all of them.
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    EXPECT_EQ(board.waitForEvents(1), Events{"add 8"});
    EXPECT_EQ(board.settledEvents(), Events{"add 8"});
    EXPECT_FALSE(board.chargerEnabled());
}

TEST_F(ListenerTest, ValuesOfAnotherTypeAreNotPassedOn)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 0);
    auto morvend = tessardtest::startMorvend(bus, {false, 0, 1});
    auto tarnwick = tessardtest::startTarnwick(bus);
    startListener();
    ASSERT_EQ(board.waitForEvents(4).size(), 4u);
    board.clearCommands();

    gatewarden->emitSignal(tessardtest::gatewarden2BoardPath(1), tessardtest::propertiesInterface, "PropertiesChanged",
                           tessardtest::propertiesChanged(tessardtest::authorizationState2,
                                                          {{"ChargingAuthStatus", variant<gint32>(1)}}));
    morvend->emitSignal(tessardtest::morvendPath, tessardtest::propertiesInterface, "PropertiesChanged",
                        tessardtest::propertiesChanged(tessardtest::boxInterface,
                                                       {{"SystemReady", variant<guint32>(1)}}));
    morvend->emitSignal(tessardtest::morvendConnectorPath(1, 1), tessardtest::propertiesInterface, "PropertiesChanged",
                        tessardtest::propertiesChanged(tessardtest::chargingInterface,
                                                       {{"ChargingSessionStatus", variant<gint32>(1)},
                                                        {"Status", variant<guint32>(2)}}));
    tarnwick->emitSignal(tessardtest::tarnwickPath, tessardtest::tarnwickInterface, "NotifyFirmwareStateChange",
                         Glib::VariantContainerBase::create_tuple({variant<Glib::ustring>("firmware"),
                                                                   variant<guint32>(8)}));
    tarnwick->emitSignal(tessardtest::tarnwickPath, tessardtest::tarnwickInterface, "NotifyFirmwareStateChange",
                         Glib::VariantContainerBase::create_tuple(variant<Glib::ustring>("firmware")));
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    // Of the bad session/status pair only the good status goes through.
    EXPECT_EQ(board.waitForEvents(2), (Events{"status 2", "add 8"}));
    EXPECT_EQ(board.settledEvents(), (Events{"status 2", "add 8"}));
}

TEST_F(ListenerTest, FailuresOfTheCoreAreLoggedAndTheListenerGoesOn)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    auto morvend = tessardtest::startMorvend(bus, {true, 1, 3});
    auto tarnwick = tessardtest::startTarnwick(bus);
    board.failWith("board busy");
    startListener();  // the initial values fail too
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    for (const char* entry :
         {"Failed to apply gatewarden's authorisation 1: board busy", "Failed to apply chargingSessionsStatus 1: board busy",
          "Failed to apply chargingStatus 3: board busy", "Failed to remove com-board status 7: board busy",
          "Failed to remove com-board status 0: board busy", "Failed to add com-board status 8: board busy"}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(testtools::pumpUntil([&] { return journal.contains(LOG_ERR, entry); }));
    }
    EXPECT_TRUE(board.commands().empty());

    board.failWith("");
    tessardtest::notifyFirmwareState(*tarnwick, 3);
    tessardtest::authorise(*gatewarden, 1, 1);
    EXPECT_EQ(board.waitForEvents(3), (Events{"add 8", "auth 1", "enable"}));
}

// Each peer's name is followed from the start: what holds then, every new
// owner and every vanishing are logged, and a new owner of gatewarden or
// morvend is read. A peer that leaves keeps its last values in force.
TEST_F(ListenerTest, FollowsEachPeersNameFromTheStartAndReadsEveryNewOwner)
{
    auto morvend = tessardtest::startMorvend(bus, {false, 1, 3});
    startListener();
    EXPECT_EQ(board.waitForEvents(2), (Events{"session 1", "status 3"}));
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return journal.contains(LOG_INFO, "gatewarden is not on the bus: its values are read when it comes"); }));
    EXPECT_TRUE(journal.contains(LOG_INFO, "tarnwick is not on the bus: its signals are heard when it comes"));
    EXPECT_FALSE(journal.contains(LOG_INFO, "morvend is not on the bus: its values are read when it comes"));

    morvend.reset();
    ASSERT_TRUE(testtools::pumpUntil([&] {
        return journal.contains(LOG_INFO, "morvend has left the bus: its last values stay in force until it is back");
    }));
    EXPECT_EQ(board.settledEvents(), (Events{"session 1", "status 3"})) << "nothing applied for a peer that left";

    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    EXPECT_EQ(board.waitForEvents(4), (Events{"session 1", "status 3", "auth 1", "enable"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "gatewarden has a new owner: reading its values again"));
}

// The board keeps its charger as the last tessard left it; gatewarden's
// authorisation decides once it has been read. When it has not been read
// within the wait (gatewarden absent, or not answering), the board counts as
// not authorised until gatewarden's value comes.
TEST_F(ListenerTest, AnAuthorisationNotReadWithinTheWaitCountsAsNotAuthorisedUntilItIsRead)
{
    struct Case {
        const char* what;
        bool gatewardenAtStart;
        Events atTheWaitsEnd;  // what the core has got when the wait is over
    } const cases[] = {
        {"gatewarden absent", false, {"auth wait over", "disable"}},
        {"gatewarden there", true, {"auth 1", "enable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        journal.clear();
        RecordingBoard core;
        dependencies = tessardtest::makeDependencies({&core}, {1}, router);
        std::unique_ptr<testtools::FakeService> gatewarden;
        if (c.gatewardenAtStart)
            gatewarden = tessardtest::startGatewarden(bus, 1);
        startListener({}, std::chrono::milliseconds(300));
        ASSERT_TRUE(testtools::pumpUntil([&] { return journal.contains(LOG_DEBUG, "Authorisation wait over"); }));
        EXPECT_EQ(core.settledEvents(), c.atTheWaitsEnd);
        EXPECT_EQ(journal.contains(LOG_WARNING, "gatewarden's authorisation of power board 1 not read within 300 ms: "
                                                "not authorised until it is"),
                  !c.gatewardenAtStart);

        // gatewarden's values decide from now on.
        if (!gatewarden)
            gatewarden = tessardtest::startGatewarden(bus, 1);
        ASSERT_TRUE(testtools::pumpUntil([&] { return core.chargerEnabled(); }));
        tessardtest::authorise(*gatewarden, 1, 0);
        ASSERT_TRUE(testtools::pumpUntil([&] { return !core.chargerEnabled(); }));
        listener.reset();
    }
}

}  // namespace

// A peer that owns its name but answers nothing (a hung main loop) for
// longer than a read waits used to be read once and never again: its values
// stayed unknown for good. Each read that gave nothing is reported once and
// stays in flight, not sent again beside itself however long the peer hangs
// (each would hold a slot of tessard's connection at the bus), and the peer
// is read the moment it answers; meanwhile nothing of it reaches the core.
TEST_F(ListenerTest, APeerThatHangsIsReadTheMomentItAnswers)
{
    struct Case {
        const char* peer;
        std::size_t sources;  // its reads
        Events once;          // what reaches the core once the peer answers
    } const cases[] = {
        {"gatewarden", 1, {"auth 1", "enable"}},
        {"morvend", 2, {"session 1", "status 3", "remove 7", "remove 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        journal.clear();
        RecordingBoard core;
        dependencies = tessardtest::makeDependencies({&core}, {1}, router);
        const bool gatewarden = std::string(c.peer) == "gatewarden";
        auto peer = gatewarden ? tessardtest::startGatewarden(bus, 1) : tessardtest::startMorvend(bus, {true, 1, 3});
        Stall stall(*peer);
        listener = std::make_unique<dbus::Listener>(dependencies, dbus::Listener::Deliver{}, std::chrono::minutes(10),
                                                    quickReads());
        const std::string failed = std::string("Reading ") + c.peer + " (" + peer->uniqueName() + ") of OBJ: ";
        ASSERT_TRUE(testtools::pumpUntil([&] { return journal.countContaining(failed) == c.sources; }));
        // Ten time-outs and many back-offs long.
        testtools::pumpUntil([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(journal.countContaining(failed), c.sources) << "read again beside the read in flight";
        EXPECT_TRUE(core.settledEvents().empty());

        stall.release();
        Events events = core.waitForEvents(c.once.size());
        std::sort(events.begin(), events.end());
        Events expected = c.once;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(events, expected);
        EXPECT_EQ(journal.countContaining("failed: no answer within 100 ms"), c.sources);
        EXPECT_EQ(journal.countContaining(std::string(c.peer) + " (" + peer->uniqueName() + ") answered the read of "),
                  c.sources);
        listener.reset();
    }
}

// A new gatewarden that hangs before it answers leaves the last
// authorisation in force; once it answers with 0, the charger goes off
// (it has nothing to signal: the 0 is in its value only).
TEST_F(ListenerTest, ANewOwnerThatReportsZeroAfterAHangSwitchesTheChargerOff)
{
    auto gatewarden = tessardtest::startGatewarden(bus, 1);
    startListener({}, std::chrono::minutes(10), quickReads());
    EXPECT_EQ(board.waitForEvents(2), (Events{"auth 1", "enable"}));

    gatewarden.reset();
    gatewarden = tessardtest::startGatewarden(bus, 0, 1, false);
    Stall stall(*gatewarden);
    gatewarden->ownName();
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return journal.countContaining("Reading gatewarden (" + gatewarden->uniqueName() + ")") >= 1; }));
    EXPECT_EQ(board.settledEvents(), (Events{"auth 1", "enable"})) << "the last authorisation stays meanwhile";
    EXPECT_TRUE(board.chargerEnabled());

    stall.release();
    EXPECT_EQ(board.waitForEvents(4), (Events{"auth 1", "enable", "auth 0", "disable"}));
    EXPECT_FALSE(board.chargerEnabled());
}
