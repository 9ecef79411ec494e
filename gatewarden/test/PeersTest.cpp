// gatewarden following its peers: centrald's BackendConnectionStatus and
// AuthorizeTag, tessard's PilotState, morvend's ChargingSessionStatus; the
// real Gatewarden object with fake peers on a private bus.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MainLoopPump.hpp"
#include "framework/BootId.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/dbus/OcppProxy.hpp"
#include "gatewarden/test/support/GatewardenOnBus.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden::test {
namespace {

constexpr const char* kManagement1 = "com.kovanta.Authorization1.Management";

Glib::VariantContainerBase tag(const std::string& idTag) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag));
}

// Free charging off, every remote authorisation checked.
void checked(configuration::GatewardenConfig& config) {
  config.setBool("FreeCharging", false);
  config.setBool("AuthorizeRemoteTxRequests", true);
}
// Free charging off, remote authorisations accepted unchecked.
void unchecked(configuration::GatewardenConfig& config) { config.setBool("FreeCharging", false); }

bool timerRunning(GatewardenOnBus& gw, std::uint32_t board) {
  return gw.logic().states().at(ConnectorId(board)).isConnectionTimeoutRunning();
}

TEST(GatewardenPeers, TheBackEndComingOnlineMakesTheNextDecisionAskIt) {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(checked);
  setup.backendStatus = 1;
  GatewardenOnBus gw(setup);
  ASSERT_TRUE(gw.logic().isBackendOffline());
  gw.centrald.replyWith(0);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
  EXPECT_EQ(gw.centrald.authorizeCalls(), 0u);
  EXPECT_EQ(gw.status(1), 0u);

  gw.centrald.setConnectionStatus(0);
  ASSERT_TRUE(eventually([&] { return !gw.logic().isBackendOffline(); }));
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
  EXPECT_EQ(gw.centrald.authorizeCalls(), 1u);
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_EQ(gw.status(2), 1u);

  gw.centrald.setConnectionStatus(1);
  EXPECT_TRUE(eventually([&] { return gw.logic().isBackendOffline(); }));
}

// centrald answers AuthorizeTag slowly: the main loop goes on answering,
// and a deauthorisation asked for meanwhile waits for no answer of it: the
// car of the authorisation that runs is switched off at once, the
// authorisation that waits is answered replaced, and centrald's answer that
// comes later is not applied. What gatewarden did is read where it decides:
// from the state changes it signals, not from the clients' threads.
TEST(GatewardenPeers, ASlowBackEndHoldsNeitherTheLoopNorADeauthorisation) {
  GatewardenOnBus gw(GatewardenOnBus::configured(checked));
  gw.centrald.replyWith(0);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD0")).ok);
  ASSERT_EQ(gw.status(1), 1u);
  SignalRecorder signals(gw.bus.address(), dbus::kBusName);
  gw.centrald.hold();
  auto authorisation = std::async(std::launch::async, [&gw] {
    return gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1"));
  });
  ASSERT_TRUE(eventually([&] { return gw.centrald.authorizeCalls("CARD1") == 1; }));

  const auto deauthorised = gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization");
  EXPECT_TRUE(deauthorised.ok) << deauthorised.errorMessage;
  EXPECT_EQ(gw.status(1), 0u);
  EXPECT_EQ(gw.status(2), 0u);
  const auto authorised = authorisation.get();
  EXPECT_FALSE(authorised.ok);
  EXPECT_EQ(authorised.errorMessage, "Replaced by a later RemoteDeauthorization");

  // centrald's answer, then a refused tap that comes after it on the same
  // connection: once that one is answered, the late answer has been taken.
  gw.centrald.release();
  gw.centrald.replyWith(1);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD2")).ok);
  std::vector<std::string> published;
  ASSERT_TRUE(eventually([&] {
    published = signals.statusesOf(1);
    return !published.empty();
  })) << ::testing::PrintToString(signals.records());
  EXPECT_EQ(published, (std::vector<std::string>{"0"}));
  EXPECT_EQ(gw.status(1), 0u);
  EXPECT_EQ(gw.logic().states().at(ConnectorId(1)).getAuthorizedTag(), "CARD0");
}

// centrald that leaves the bus can no longer be asked: its status is not
// known (a tag that only the back end could accept is refused, with that
// reason) until a new owner of its name has been read.
TEST(GatewardenPeers, TheBackEndIsNotKnownWhileCentraldIsAwayAndReadAgainWhenItIsBack) {
  GatewardenOnBus gw(GatewardenOnBus::configured(checked));
  ASSERT_EQ(gw.logic().backendConnectionStatus(), 0u);
  gw.centrald.replyWith(0);
  LoggerSettings logger(6);
  std::string out = captureStdout([&] {
    gw.centrald.service.releaseName();
    EXPECT_TRUE(eventually([&] { return !gw.logic().backendConnectionStatus().has_value(); }));
    EXPECT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD-0001")).ok);
  });
  EXPECT_EQ(countOf(out, "INFO:   centrald has left the bus: the back end's status is not known until its next "
                         "owner is read"),
            1)
      << out;
  EXPECT_EQ(countOf(out, "INFO:   Tag ****0001 refused (back end status not known)"), 1) << out;
  EXPECT_TRUE(gw.logic().isBackendOffline());
  EXPECT_EQ(gw.centrald.authorizeCalls(), 0u);
  EXPECT_EQ(gw.status(1), 0u);

  out = captureStdout([&] {
    gw.centrald.setConnectionStatus(0, false);  // no signal: only a read tells
    gw.centrald.service.ownName();
    EXPECT_TRUE(eventually([&] { return gw.logic().backendConnectionStatus() == 0u; }));
  });
  EXPECT_EQ(countOf(out, "INFO:   centrald has a new owner: reading BackendConnectionStatus again"), 1) << out;
  EXPECT_EQ(countOf(out, "INFO:   Back end online (BackendConnectionStatus 0)"), 1) << out;
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD-0001")).ok);
  EXPECT_EQ(gw.centrald.authorizeCalls(), 1u);
  EXPECT_EQ(gw.status(1), 1u);
}

// A peer's thread that waits (its calls stay unanswered, as a hung main
// loop leaves them) until release(), at the latest when this goes.
class Hang {
public:
  explicit Hang(testtools::FakeService& service) {
    service.runAfter(std::chrono::milliseconds(0), [released = released_.get_future().share()] { released.wait(); });
  }
  ~Hang() { release(); }
  Hang(const Hang&) = delete;
  Hang& operator=(const Hang&) = delete;
  void release() {
    if (!released) {
      released = true;
      released_.set_value();
    }
  }

private:
  std::promise<void> released_;
  bool released = false;
};

// Runs `action` when it goes (a peer released before it is destroyed).
struct AtEnd {
  std::function<void()> action;
  ~AtEnd() { action(); }
};

// Settings that see a hang within a short read time-out and ask again soon.
Gatewarden::Settings quickReads() {
  Gatewarden::Settings settings;
  settings.peerReadTimeout_ms = 200;
  settings.peerReadRetry_ms = 50;
  settings.peerReadRetryLongest_ms = 100;
  return settings;
}

// Free charging off, remote authorisations accepted unchecked, and quick
// reads.
GatewardenOnBus::Setup uncheckedWithQuickReads() {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(unchecked);
  setup.settings = quickReads();
  return setup;
}

// centrald owns its name but answers nothing (a hung main loop) when
// gatewarden starts: gatewarden owns its name and answers meanwhile, the
// back end's status is not known (a tag that needs it is refused), and
// centrald is read once it answers.
TEST(GatewardenPeers, ACentraldThatHangsIsReadOnceItAnswersAndNothingWaitsForItMeanwhile) {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(checked);
  setup.settings = quickReads();
  setup.waitForBackEndStatus = false;
  std::unique_ptr<Hang> hang;
  setup.beforeStart = [&hang](GatewardenOnBus& peers) { hang = std::make_unique<Hang>(peers.centrald.service); };
  LoggerSettings logger(6);
  StdoutCapture capture;
  GatewardenOnBus gw(setup);
  const AtEnd releasedFirst{[&hang] { hang.reset(); }};
  // Logged once its read has waited out its time-out.
  ASSERT_TRUE(eventually([&] { return countOf(capture.text(), "WARNING: Reading centrald") == 1; },
                         testtools::outlasting(std::chrono::milliseconds(setup.settings.peerReadTimeout_ms))))
      << capture.text();
  EXPECT_FALSE(gw.logic().backendConnectionStatus().has_value());
  gw.centrald.replyWith(0);
  const auto refused = gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD-0001"));
  EXPECT_TRUE(refused.ok) << refused.errorMessage;
  EXPECT_EQ(gw.status(1), 0u);
  EXPECT_EQ(countOf(capture.text(), "INFO:   Tag ****0001 refused (back end status not known)"), 1)
      << capture.text();

  hang.reset();
  ASSERT_TRUE(eventually([&] { return gw.logic().backendConnectionStatus() == 0u; })) << capture.text();
  const auto accepted = gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD-0001"));
  EXPECT_TRUE(accepted.ok) << accepted.errorMessage;
  EXPECT_EQ(gw.centrald.authorizeCalls(), 1u);
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_EQ(countOf(capture.text(), "INFO:   Back end online (BackendConnectionStatus 0)"), 1) << capture.text();
}

TEST(GatewardenPeers, ReadsTheBackEndStatusOnceTheNameIsAcquired) {
  GatewardenOnBus online(GatewardenOnBus::configured(checked));
  EXPECT_EQ(online.logic().backendConnectionStatus(), 0u);
  EXPECT_FALSE(online.logic().isBackendOffline());
}

TEST(GatewardenPeers, APilotStateOfAVehicleStopsTheConnectionTimeoutOfItsBoardOnly) {
  GatewardenOnBus gw(GatewardenOnBus::configured(unchecked));
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
  ASSERT_TRUE(timerRunning(gw, 1));
  ASSERT_TRUE(timerRunning(gw, 2));

  gw.tessard.setPilotState(1, 1, 3);
  gw.tessard.setPilotState(2, 2, 2);  // handled after the 3
  ASSERT_TRUE(eventually([&] { return !timerRunning(gw, 2); }));
  EXPECT_TRUE(timerRunning(gw, 1));

  gw.tessard.setPilotState(1, 2, 1);
  EXPECT_TRUE(eventually([&] { return !timerRunning(gw, 1); }));
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_EQ(gw.status(2), 1u);
}

TEST(GatewardenPeers, AVehicleAlreadyConnectedArmsNoTimeout) {
  GatewardenOnBus gw(GatewardenOnBus::configured(unchecked));
  gw.tessard.setPilotState(2, 1, 2);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
  EXPECT_TRUE(timerRunning(gw, 1));
  EXPECT_FALSE(timerRunning(gw, 2));
}

TEST(GatewardenPeers, AnEndedChargingSessionReevaluatesItsBoard) {
  GatewardenOnBus gw(GatewardenOnBus::configured(unchecked));
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);

  gw.morvend.startSession(1, 1);
  gw.morvend.startSession(2, 1);
  gw.morvend.endSession(2, 1);  // handled after the 1s
  ASSERT_TRUE(eventually([&] { return gw.status(2) == 0; }));
  EXPECT_EQ(gw.status(1), 1u);

  gw.morvend.startSession(1, 2);
  gw.morvend.endSession(1, 2);
  EXPECT_TRUE(eventually([&] { return gw.status(1) == 0; }));
}

TEST(GatewardenPeers, AnEndedChargingSessionKeepsAFreeChargingBoardAuthorised) {
  GatewardenOnBus gw;
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
  ASSERT_EQ(gw.status(1), 0u);
  gw.morvend.startSession(1, 1);
  gw.morvend.endSession(1, 1);
  EXPECT_TRUE(eventually([&] { return gw.status(1) == 1; }));
  EXPECT_EQ(gw.status(2), 0u);
}

constexpr guint32 kTransactionStart = 1700000100;

// One board with one connector, free charging off; a stored authorisation
// of this boot whose session had begun (its transaction not kept with it);
// tessard not on the bus at the start; morvend reports the session, and the
// transaction that runs in it.
GatewardenOnBus::Setup storedAndTessardAway() {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(unchecked);
  setup.boards = 1;
  setup.connectors = 1;
  setup.tessardOnBus = false;
  setup.storedAuthorizations =
      authorization::toJsonText({{1, "CARD-0001", 0, true, 1700000000}}, framework::currentBootId());
  setup.beforeStart = [](GatewardenOnBus& gw) {
    gw.morvend.setChargingSessionStatus(1, 1, 1);
    gw.morvend.setRunningTransaction(1, 1, kTransactionStart);
  };
  return setup;
}

// A stored authorisation is decided on what tessard reports of its board:
// while tessard is away, gatewarden does not own its name (a tessard that has
// restarted too leaves the charger as the board has it meanwhile), and once
// tessard is read the charge goes on.
TEST(GatewardenPeers, StoredAuthorisationsWaitForTessardBeforeTheName) {
  GatewardenOnBus::Setup setup = storedAndTessardAway();
  setup.waitForName = false;
  GatewardenOnBus gw(setup);
  EXPECT_FALSE(testtools::seenWithin([&] { return gw.bus.nameOwner(dbus::kBusName).has_value(); },
                                     std::chrono::seconds(1)))
      << "owned before tessard was read";

  gw.tessard.charging(1, 1, false);
  gw.tessard.join();
  ASSERT_TRUE(gw.bus.waitForOwner(dbus::kBusName, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return gw.gatewarden->isFollowingPeers(); }, std::chrono::seconds(10)));
  EXPECT_EQ(gw.property("/com/kovanta/Gatewarden2/PowerBoards/1", "com.kovanta.Authorization2.State", "AuthorizedTag")
                .print(true),
            "('CARD-0001', uint32 0, @a{sv} {})");
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_TRUE(gw.logic().states().at(ConnectorId(1)).hasSessionBegun());
  EXPECT_FALSE(timerRunning(gw, 1));
  EXPECT_TRUE(eventually(
      [&] { return gw.logic().states().at(ConnectorId(1)).getTransactionStartTime() == kTransactionStart; }))
      << "the transaction that runs is kept with it";
}

// A stored authorisation whose car draws current is decided on morvend's
// session, whether morvend is on the bus yet or not: gatewarden may have
// ended before it kept the transaction begun under it, and only morvend
// tells whether that runs. Meanwhile the name waits; a morvend that does not
// come within the bound leaves it dropped.
TEST(GatewardenPeers, AStoredAuthorisationOfACarThatDrawsCurrentWaitsForMorvend) {
  const struct {
    const char* name;
    bool comes;
    bool runsTheTransaction;
    const char* logged;  // after "PB 1: authorization of tag ****0001 "
  } cases[] = {
      {"morvend runs the transaction", true, true, "resumed (its session had begun)"},
      {"morvend runs none (it lost its stored session)", true, false,
       "not resumed: its vehicle draws current in no transaction: the one begun under it is over"},
      {"morvend does not come", false, false,
       "not resumed: its vehicle draws current, and morvend, which tells whether its transaction runs, was not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewardenOnBus::Setup setup = storedAndTessardAway();
    setup.tessardOnBus = true;
    setup.morvendOnBus = false;
    setup.waitForName = false;
    // Long enough for tessard, on the bus from the start, to be read well
    // within it: only morvend is waited for at its end.
    setup.settings.tessardWait_ms = c.comes ? 30000 : 5000;
    setup.beforeStart = [&c](GatewardenOnBus& gw) {
      gw.tessard.charging(1, 1, false);
      gw.morvend.setChargingSessionStatus(1, 1, 1);
      if (c.runsTheTransaction) {
        gw.morvend.setRunningTransaction(1, 1, kTransactionStart);
      }
    };
    std::string out;
    bool owned = false;
    {
      StdoutCapture capture;
      LoggerSettings logger(6);
      GatewardenOnBus gw(setup);
      EXPECT_TRUE(eventually([&] {
        return countOf(capture.text(), "INFO:   PB 1: a car draws current - its stored authorization waits for "
                                       "morvend, which tells whether its transaction runs") == 1;
      })) << capture.text();
      if (c.comes) {
        EXPECT_FALSE(gw.bus.nameOwner(dbus::kBusName).has_value()) << "owned before morvend was read";
        gw.morvend.join();
      }
      owned = gw.bus.waitForOwner(dbus::kBusName, std::chrono::seconds(10)) &&
              eventually([&] { return gw.gatewarden->isFollowingPeers(); }, std::chrono::seconds(10));
      EXPECT_EQ(gw.status(1), c.runsTheTransaction ? 1u : 0u);
      gw.stop();
      out = capture.text();
    }
    ASSERT_TRUE(owned) << out;
    EXPECT_EQ(countOf(out, std::string("INFO:   PB 1: authorization of tag ****0001 ") + c.logged), 1) << out;
    EXPECT_EQ(countOf(out, "WARNING: morvend was not read within 5000 ms: the stored authorizations are decided "
                           "without it"),
              c.comes ? 0 : 1)
        << out;
  }
}

// A tessard that never comes keeps no stored authorisation: after the bound
// it is dropped and the name is owned all the same (and a tessard that comes
// later reads "not authorised").
TEST(GatewardenPeers, AStoredAuthorisationIsDroppedWhenTessardIsNotReadInTime) {
  GatewardenOnBus::Setup setup = storedAndTessardAway();
  setup.settings.tessardWait_ms = 300;
  GatewardenOnBus gw(setup);
  EXPECT_EQ(gw.status(1), 0u);
  const auto read = authorization::authorizationsFromJsonText(readFile(gw.dir.path("gatewarden_authorization.json")));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->authorizations.empty());
}

// While tessard answers but tells no PilotState (an answer without it, or
// its own -1 before it has read the board), the stored authorisations wait,
// and the journal says so once at info with the reason; the rounds after it
// go to debug, and the decision line counts the rounds. An answer without
// it is asked again; a -1 waits for tessard's signal of the board's reading,
// which it sends once it has read the board.
TEST(GatewardenPeers, AWaitForTessardLogsOneFailedRoundAndCountsTheRoundsOfItsDecision) {
  const struct {
    const char* name;
    std::function<void(FakeTessard&)> fail;
    std::function<void(FakeTessard&)> tell;  // PilotState 2, as tessard tells it then
    const char* reason;
    int failedRounds;  // before it tells
    int warnings;      // of the reader: its first failed read
  } cases[] = {
      {"no PilotState",
       [](FakeTessard& tessard) {
         tessard.clearProperty(FakeTessard::connectorPath(1, 1), FakeTessard::connectorInterface, "PilotState");
       },
       [](FakeTessard& tessard) { tessard.setPilotState(1, 1, 2, false); },
       "PB 1 connector 1: no PilotState - read again shortly", 3, 1},
      {"PilotState -1", [](FakeTessard& tessard) { tessard.setPilotState(1, 1, -1, false); },
       [](FakeTessard& tessard) { tessard.setPilotState(1, 1, 2); },
       "PB 1 connector 1: PilotState -1 - read when it reports the board", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewardenOnBus::Setup setup = storedAndTessardAway();
    setup.waitForName = false;
    setup.settings.peerReadRetry_ms = 20;
    setup.settings.peerReadRetryLongest_ms = 40;
    const std::string failed = "tessard not read for the stored authorizations (round " +
                               std::to_string(c.failedRounds) + " of reads)";
    bool failedRounds = false;
    bool decided = false;
    std::string out;
    {
      StdoutCapture capture;
      LoggerSettings logger(7);
      GatewardenOnBus gw(setup);
      gw.tessard.setChargerState(1, 1, 2);  // the car charges: the charger is on
      c.fail(gw.tessard);
      gw.tessard.join();
      failedRounds = eventually([&] { return countOf(capture.text(), failed) == 1; }, std::chrono::seconds(10));
      c.tell(gw.tessard);
      decided = gw.bus.waitForOwner(dbus::kBusName, std::chrono::seconds(10)) &&
                eventually([&] { return gw.gatewarden->isFollowingPeers(); }, std::chrono::seconds(10)) &&
                gw.status(1) == 1u;
      gw.stop();
      out = capture.text();
    }
    ASSERT_TRUE(failedRounds) << out;
    ASSERT_TRUE(decided) << out;
    EXPECT_EQ(countOf(out, "INFO:   tessard not read for the stored authorizations (round 1 of reads): " +
                               std::string(c.reason)),
              1)
        << out;
    EXPECT_EQ(countOf(out, "INFO:   tessard not read"), 1) << out;
    EXPECT_EQ(countOf(out, "WARNING: Reading tessard"), c.warnings) << out;
    const std::string decision = "INFO:   Stored authorizations decided on tessard's reading (round ";
    const auto at = out.find(decision);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::stoi(out.substr(at + decision.size())), c.failedRounds) << out;
  }
}

// A new tessard sends no PilotState change for the vehicle it finds: it is
// read, and stops the time-out of an authorisation that waits for it; a
// first answer that lacks the PilotState is asked again until it gives it.
TEST(GatewardenPeers, ANewTessardIsReadForTheVehiclesItFinds) {
  for (const bool firstWithout : {false, true}) {
    SCOPED_TRACE(firstWithout ? "its first answer lacks the PilotState" : "it answers at once");
    LoggerSettings logger(6);
    StdoutCapture capture;
    GatewardenOnBus gw(uncheckedWithQuickReads());
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
    ASSERT_TRUE(eventually([&] { return timerRunning(gw, 1) && timerRunning(gw, 2); }));
    gw.tessard.leave();
    if (firstWithout) {
      gw.tessard.clearProperty(FakeTessard::connectorPath(2, 1), FakeTessard::connectorInterface, "PilotState");
      gw.tessard.join();
      ASSERT_TRUE(eventually([&] { return countOf(capture.text(), "WARNING: Reading tessard") == 1; }))
          << capture.text();
      EXPECT_TRUE(timerRunning(gw, 2)) << "a PilotState not read is no vehicle";
      gw.tessard.setPilotState(2, 1, 2, false);
    } else {
      gw.tessard.setPilotState(2, 1, 2, false);
      gw.tessard.join();
    }
    EXPECT_TRUE(eventually([&] { return !timerRunning(gw, 2); }, std::chrono::seconds(10))) << capture.text();
    EXPECT_TRUE(gw.logic().states().at(ConnectorId(2)).hasSessionBegun());
    EXPECT_TRUE(timerRunning(gw, 1));
    EXPECT_EQ(gw.status(1), 1u);
    EXPECT_EQ(gw.status(2), 1u);
    EXPECT_EQ(countOf(capture.text(), "INFO:   tessard has a new owner: reading the vehicle of every connector"), 1)
        << capture.text();
  }
}

// A new morvend that hangs longer than the read time-out, or whose first
// answer lacks a value of a connector's session, is asked again until it
// answers: what it then reports ends the authorisation of a session that
// it has ended meanwhile, and not before. gatewarden answers meanwhile.
TEST(GatewardenPeers, ANewMorvendIsAskedAgainUntilItReportsTheSessions) {
  const std::string path = FakeMorvend::connectorPath(1, 1);
  const struct {
    const char* name;
    std::function<void(FakeMorvend&)> spoil;  // before its new owner is read
    std::function<void(FakeMorvend&)> mend;
  } cases[] = {
      {"it hangs", [](FakeMorvend& morvend) { morvend.hang(true); }, [](FakeMorvend& morvend) { morvend.resume(); }},
      {"its first answer lacks TransactionStartTime",
       [&path](FakeMorvend& morvend) {
         morvend.clearProperty(path, FakeMorvend::chargingInterface, "TransactionStartTime");
       },
       [&path](FakeMorvend& morvend) {
         morvend.setProperty(path, FakeMorvend::chargingInterface, "TransactionStartTime",
                             Glib::Variant<guint32>::create(0), false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerSettings logger(6);
    StdoutCapture capture;
    GatewardenOnBus gw(uncheckedWithQuickReads());
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
    gw.tessard.setPilotState(1, 1, 2);  // its session begins
    ASSERT_TRUE(eventually([&] { return gw.logic().states().at(ConnectorId(1)).hasSessionBegun(); }));

    // morvend comes back with the session over (no session on board 1).
    gw.morvend.leave();
    c.spoil(gw.morvend);
    gw.morvend.join();
    // A read that hangs fails once it has waited out its time-out.
    ASSERT_TRUE(eventually([&] { return countOf(capture.text(), "WARNING: Reading morvend") == 1; },
                           testtools::outlasting(std::chrono::milliseconds(quickReads().peerReadTimeout_ms))))
        << capture.text();
    EXPECT_TRUE(gw.property("/com/kovanta/Gatewarden1/PowerBoards/1", "com.kovanta.Authorization1.State",
                            "ChargingAuthStatus")
                    .gobj())
        << "answered while morvend is not read";
    EXPECT_EQ(gw.status(1), 1u) << "decided on a morvend not read";

    c.mend(gw.morvend);
    EXPECT_TRUE(eventually([&] { return gw.status(1) == 0u; }, std::chrono::seconds(10))) << capture.text();
    EXPECT_EQ(countOf(capture.text(),
                      "INFO:   PB 1: morvend reports no session - the authorization of the ended session is withdrawn"),
              1)
        << capture.text();
    EXPECT_EQ(gw.status(2), 1u) << "its authorisation waits for its vehicle";
  }
}

TEST(GatewardenPeers, AOneValueAuthorizeTagReplyRejects) {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(checked);
  setup.authorizeReplySignature = "u";
  GatewardenOnBus gw(setup);
  gw.centrald.setReply(Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(0)));
  const auto result = gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1"));
  ASSERT_TRUE(result.ok) << result.errorMessage;
  EXPECT_EQ(gw.centrald.authorizeCalls(), 1u);
  EXPECT_EQ(gw.status(1), 0u);
}

// Every tap is asked and decided by its own answer, also while centrald has
// not answered one tag at all (a reply lost, an OCPP round trip that does
// not end): that tap is refused at its time-out and its call stays at the
// bus, the taps of other tags after it go out beside it. The first row is
// that tag; the others hold whatever it left unanswered. Each tap comes
// while another tag's authorisation runs: a refusal, for want of a usable
// answer too, withdraws it on every board and keeps its tag; a reply of the
// wrong type changes no board.
TEST(GatewardenPeers, DecidesEveryTapByItsOwnAnswerWhileCentraldIsSilentForOneTag) {
  constexpr const char* kRunning = "CARD-RUNNING";
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured([](configuration::GatewardenConfig& config) {
    checked(config);
    config.setBool("LocalAuthListEnabled", true);
    config.setBool("AuthCacheEnabled", true);
    config.setUnsigned("ConnectionTimeOut", 0);  // what runs, runs until withdrawn
  });
  setup.settings.backendCallTimeout_ms = static_cast<int>(testtools::scaled(std::chrono::seconds(1)).count());
  GatewardenOnBus gw(setup);
  gw.centrald.silentFor("CARD-SILENT");
  using D = Dictionary;
  const auto reply = [](guint32 status, const D& infos = {}) {
    return Glib::VariantContainerBase::create_tuple({Glib::Variant<guint32>::create(status), Glib::Variant<D>::create(infos)});
  };
  const auto listed = [](const char* idTag, std::uint32_t status) {
    authlist::AuthEntry entry;
    entry.idTag = idTag;
    entry.status = status;
    return entry;
  };
  const auto lastHour = static_cast<std::uint32_t>(std::time(nullptr) - 3600);
  const struct {
    const char* tag;
    std::function<void(GatewardenOnBus&)> before;  // the list, the cache, the configuration
    Glib::VariantContainerBase reply;                // empty: an error reply
    bool callOk;
    std::uint32_t status;  // of every board; its tag is the row's when 1, else the one that ran
    std::optional<std::uint32_t> cachedStatus;
  } cases[] = {
      // No usable reply: refused, and nothing is cached in place of a real answer.
      {"CARD-SILENT", {}, reply(0), true, 0, std::nullopt},
      {"CARD-ACCEPTED", {}, reply(0), true, 1, 0u},
      {"CARD-BLOCKED", {}, reply(1), true, 0, 1u},
      {"CARD-ERROR", {}, {}, true, 0, std::nullopt},
      {"CARD-BADTYPE", {}, reply(0, {{"expiryDate", Glib::Variant<Glib::ustring>::create("soon")}}), false, 1,
       std::nullopt},
      {"CARD-LISTED", [&](GatewardenOnBus& g) { g.local.update(1, false, {listed("CARD-LISTED", 4)}); }, reply(0),
       true, 1, std::nullopt},
      {"CARD-EXPIRED",
       [&](GatewardenOnBus& g) {
         authlist::AuthEntry cached = listed("CARD-EXPIRED", 0);
         cached.expiryDate = lastHour;
         g.remote.update(cached, 3, 50);
       },
       reply(2), true, 0, 2u},
      // A policy outside 0 to 3 caches nothing, and asks all the same.
      {"CARD-POLICY9", [](GatewardenOnBus& g) { g.config.setUnsigned("AuthCachePolicy", 9); }, reply(0), true, 1,
       std::nullopt},
  };
  const auto published = [&gw](std::uint32_t board, const char* property) {
    const Glib::VariantBase value = gw.property("/com/kovanta/Gatewarden1/PowerBoards/" + std::to_string(board),
                                                "com.kovanta.Authorization1.State", property);
    return value.gobj() ? std::string(value.print(true)) : "(not read)";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteDeauthorization").ok);
    gw.centrald.setReply(reply(0));
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag(kRunning)).ok);
    ASSERT_EQ(gw.status(1), 1u);
    ASSERT_EQ(gw.status(2), 1u);
    if (c.before) {
      c.before(gw);
    }
    gw.centrald.setReply(c.reply);
    const auto result = gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag(c.tag));
    EXPECT_EQ(result.ok, c.callOk) << result.errorMessage;
    if (!c.callOk) {
      EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
    }
    EXPECT_EQ(gw.centrald.authorizeCalls(c.tag), 1u) << "not asked, or asked twice";
    const std::string tagNow = std::string("'") + (c.callOk && c.status == 1 ? c.tag : kRunning) + "'";
    for (const std::uint32_t board : {1u, 2u}) {
      EXPECT_EQ(published(board, "ChargingAuthStatus"), "uint32 " + std::to_string(c.status)) << board;
      EXPECT_EQ(published(board, "AuthorizedTag"), tagNow) << board;
    }
    const auto cached = gw.remote.getEntry(c.tag);
    EXPECT_EQ(cached.idTag.empty() ? std::nullopt : std::optional<std::uint32_t>(cached.status), c.cachedStatus);
  }
  EXPECT_EQ(gw.centrald.keptCalls(), 1u) << "the silent tag's call left the bus";
}

// What OcppProxy::authorizeTagAsync hands over, once it has.
struct AuthorizeTagOutcome {
  std::optional<authlist::AuthEntry> entry;
  std::exception_ptr error;
};
AuthorizeTagOutcome askBackEnd(dbus::OcppProxy& proxy, const std::string& idTag) {
  std::optional<AuthorizeTagOutcome> outcome;
  proxy.authorizeTagAsync(idTag, [&outcome](std::optional<authlist::AuthEntry> entry, std::exception_ptr error) {
    outcome = AuthorizeTagOutcome{std::move(entry), error};
  });
  EXPECT_TRUE(testtools::pumpUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
  return outcome.value_or(AuthorizeTagOutcome{});
}

TEST(OcppProxyTest, ReadsTheRepliesOfAuthorizeTag) {
  testtools::PrivateBus bus;
  using D = Dictionary;
  const struct {
    const char* name;
    std::string signature;
    Glib::VariantContainerBase reply;
    std::optional<std::uint32_t> status;  // none: no usable reply
    std::optional<std::uint32_t> expiryDate;
    std::optional<std::string> parentIdTag;
  } cases[] = {
      {"status and no infos", "ua{sv}",
       Glib::VariantContainerBase::create_tuple({Glib::Variant<guint32>::create(0), Glib::Variant<D>::create({})}), 0u,
       std::nullopt, std::nullopt},
      {"status and infos", "ua{sv}",
       Glib::VariantContainerBase::create_tuple(
           {Glib::Variant<guint32>::create(2),
            Glib::Variant<D>::create({{"expiryDate", Glib::Variant<guint32>::create(1700000001)},
                                      {"parentIdTag", Glib::Variant<Glib::ustring>::create("PARENT")}})}),
       2u, 1700000001u, "PARENT"},
      {"one value", "u", Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(0)), std::nullopt,
       std::nullopt, std::nullopt},
      {"an error", "ua{sv}", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCentrald centrald(bus.address(), 0, c.signature);
    centrald.setReply(c.reply);
    dbus::OcppProxy proxy;
    const auto [entry, error] = askBackEnd(proxy, "CARD1");
    EXPECT_FALSE(error);
    ASSERT_EQ(entry.has_value(), c.status.has_value());
    if (entry) {
      EXPECT_EQ(entry->idTag, "CARD1");
      EXPECT_EQ(entry->status, *c.status);
      EXPECT_EQ(entry->expiryDate, c.expiryDate);
      EXPECT_EQ(entry->parentIdTag, c.parentIdTag);
    }
  }
  FakeCentrald centrald(bus.address(), 0);
  centrald.replyWith(0, {{"parentIdTag", Glib::Variant<guint32>::create(7)}});
  dbus::OcppProxy proxy;
  const auto malformed = askBackEnd(proxy, "CARD1");
  EXPECT_FALSE(malformed.entry.has_value());
  ASSERT_TRUE(malformed.error);
  EXPECT_THROW(std::rethrow_exception(malformed.error), std::invalid_argument);
}

TEST(OcppProxyTest, AuthorizesNothingWithoutTheBackEnd) {
  testtools::PrivateBus bus;
  dbus::OcppProxy proxy;
  LoggerSettings logger(3);
  AuthorizeTagOutcome outcome;
  const std::string out = captureStdout([&] { outcome = askBackEnd(proxy, "CARD12345"); });
  EXPECT_FALSE(outcome.entry.has_value());
  EXPECT_FALSE(outcome.error);
  EXPECT_NE(out.find("Failed to authorize tag ****2345: '"), std::string::npos) << out;
  EXPECT_EQ(out.find("CARD12345"), std::string::npos) << out;
}

// The outcomes of taps of `idTags`, asked at once, once each has one.
std::vector<AuthorizeTagOutcome> askBackEndAll(dbus::OcppProxy& proxy, const std::vector<std::string>& idTags) {
  auto outcomes = std::make_shared<std::vector<std::optional<AuthorizeTagOutcome>>>(idTags.size());
  for (std::size_t i = 0; i < idTags.size(); ++i) {
    proxy.authorizeTagAsync(idTags[i], [outcomes, i](std::optional<authlist::AuthEntry> entry, std::exception_ptr error) {
      (*outcomes)[i] = AuthorizeTagOutcome{std::move(entry), error};
    });
  }
  const auto all = [&] {
    return std::all_of(outcomes->begin(), outcomes->end(), [](const auto& outcome) { return outcome.has_value(); });
  };
  EXPECT_TRUE(testtools::pumpUntil(all, std::chrono::seconds(30)));
  std::vector<AuthorizeTagOutcome> taken;
  for (const auto& outcome : *outcomes) {
    taken.push_back(outcome.value_or(AuthorizeTagOutcome{}));
  }
  return taken;
}

// centrald does not answer one tag: its tap is refused at its time-out
// ("Timeout was reached") and its call keeps its slot at the bus. A tap of
// another tag goes out beside it and takes its own answer; a tap of the
// same tag shares the unanswered call and takes its answer when it comes
// at last.
TEST(OcppProxyTest, AsksEveryOtherTagBesideACallCentraldDoesNotAnswer) {
  testtools::PrivateBus bus;
  FakeCentrald centrald(bus.address(), 0);
  centrald.replyWith(0);
  centrald.silentFor("CARD1");
  dbus::OcppProxy proxy(testtools::scaled(std::chrono::seconds(1)));
  LoggerSettings logger(6);
  StdoutCapture capture;
  const auto first = askBackEnd(proxy, "CARD1");
  EXPECT_FALSE(first.entry.has_value());
  EXPECT_FALSE(first.error);
  EXPECT_EQ(countOf(capture.text(), "Failed to authorize tag ****ARD1: 'Timeout was reached'"), 1) << capture.text();

  const auto second = askBackEnd(proxy, "CARD2");
  ASSERT_TRUE(second.entry.has_value());
  EXPECT_EQ(second.entry->idTag, "CARD2");
  EXPECT_EQ(second.entry->status, 0u);

  std::optional<AuthorizeTagOutcome> again;
  proxy.authorizeTagAsync("CARD1", [&again](std::optional<authlist::AuthEntry> entry, std::exception_ptr error) {
    again = AuthorizeTagOutcome{std::move(entry), error};
  });
  centrald.answerSilent();
  ASSERT_TRUE(testtools::pumpUntil([&] { return again.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(again->entry.has_value());
  EXPECT_EQ(again->entry->idTag, "CARD1");
  EXPECT_EQ(centrald.authorizeCalls("CARD1"), 1u) << "sent beside its own unanswered call";
  EXPECT_EQ(centrald.authorizeCalls("CARD2"), 1u);
  EXPECT_TRUE(eventually([&] {
    return countOf(capture.text(), "centrald answered AuthorizeTag for tag ****ARD1 after ") == 1;
  })) << capture.text();
}

// While kMostUnanswered AuthorizeTag calls are unanswered, a tap of yet
// another tag is refused at once, without asking: a centrald that hangs
// costs gatewarden that many slots at the bus, however often drivers tap.
// The refusals are logged once per hang; once centrald answers, taps are
// asked again.
TEST(OcppProxyTest, RefusesTapsWithoutAskingWhileTheMostCallsAreUnanswered) {
  testtools::PrivateBus bus;
  FakeCentrald centrald(bus.address(), 0);
  centrald.replyWith(0);
  dbus::OcppProxy proxy(testtools::scaled(std::chrono::milliseconds(500)));
  LoggerSettings logger(6);
  StdoutCapture capture;
  const std::string refusing = "ERROR:  4 AuthorizeTag calls to centrald are unanswered: taps are refused";
  for (int hang = 1; hang <= 2; ++hang) {
    SCOPED_TRACE(hang);
    std::vector<std::string> silent;
    for (unsigned i = 0; i < dbus::OcppProxy::kMostUnanswered; ++i) {
      silent.push_back("SILENT" + std::to_string(hang) + std::to_string(i));
      centrald.silentFor(silent.back());
    }
    for (const auto& outcome : askBackEndAll(proxy, silent)) {
      EXPECT_FALSE(outcome.entry.has_value());
    }
    ASSERT_TRUE(eventually([&] { return centrald.keptCalls() == dbus::OcppProxy::kMostUnanswered; }));
    const unsigned refusedBefore = proxy.counts().refused;
    for (const auto& outcome : askBackEndAll(proxy, {"CARD5", "CARD6", "CARD5"})) {
      EXPECT_FALSE(outcome.entry.has_value());
      EXPECT_FALSE(outcome.error);
    }
    EXPECT_EQ(proxy.counts().refused, refusedBefore + 3);
    EXPECT_EQ(centrald.authorizeCalls("CARD5") + centrald.authorizeCalls("CARD6"), 2u * (hang - 1));
    EXPECT_EQ(countOf(capture.text(), refusing), hang) << capture.text();

    centrald.answerSilent();
    ASSERT_TRUE(eventually([&] { return proxy.counts().unanswered == 0; }));
    const auto asked = askBackEndAll(proxy, {"CARD5", "CARD6"});
    for (const auto& outcome : asked) {
      EXPECT_TRUE(outcome.entry.has_value());
    }
  }
  EXPECT_EQ(proxy.counts().mostUnanswered, dbus::OcppProxy::kMostUnanswered);
}

// What a peer signals reaches the logic once, through the peer's one
// reader: a change of the back end's status is taken (and logged) once, a
// value of another D-Bus type than the peer's is no reading, and each
// peer's signals act on the board of their object only.
TEST(GatewardenPeers, TakesEachSignalOnceThroughThePeersReader) {
  GatewardenOnBus::Setup setup = GatewardenOnBus::configured(unchecked);
  setup.boards = 3;
  setup.connectors = 1;
  LoggerSettings logger(6);
  StdoutCapture capture;
  GatewardenOnBus gw(setup);
  ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization", tag("CARD1")).ok);
  const auto changed = [](const char* interface, const char* name, const Glib::VariantBase& value) {
    return Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create(interface), Glib::Variant<Dictionary>::create({{name, value}}),
         Glib::Variant<std::vector<Glib::ustring>>::create({})});
  };
  const auto u32 = [](guint32 v) { return Glib::Variant<guint32>::create(v); };
  const auto i32 = [](gint32 v) { return Glib::Variant<gint32>::create(v); };

  gw.morvend.startSession(1, 1);
  // Of another type first, then of the peer's own type, from the same peer.
  gw.centrald.service.emitSignal(FakeCentrald::kPath, dbus::kPropertiesInterface, "PropertiesChanged",
                                 changed(FakeCentrald::kInterface, "BackendConnectionStatus", i32(1)));
  gw.tessard.emitPropertiesChanged(FakeTessard::connectorPath(1, 1), FakeTessard::connectorInterface,
                                   {{"PilotState", u32(2)}});
  gw.morvend.emitChargingChanged(1, 1, {{"ChargingSessionStatus", i32(0)}});
  gw.centrald.setConnectionStatus(1);
  gw.tessard.setPilotState(2, 1, 2);
  gw.morvend.startSession(3, 1);
  gw.morvend.endSession(3, 1);
  ASSERT_TRUE(eventually([&] { return gw.logic().isBackendOffline() && !timerRunning(gw, 2) && gw.status(3) == 0; }))
      << capture.text();
  EXPECT_EQ(gw.status(2), 1u);
  EXPECT_EQ(gw.status(1), 1u);
  EXPECT_TRUE(timerRunning(gw, 1));
  EXPECT_EQ(countOf(capture.text(), "Back end offline (BackendConnectionStatus 1)"), 1) << capture.text();
}

}  // namespace
}  // namespace gatewarden::test
