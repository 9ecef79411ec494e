// One car, one authorisation: each authorisation is bound, when granted, to
// tessard's VehicleSession as gatewarden's change queue has taken it, and
// ends when tessard reports another vehicle. The core with fakes, then the
// real Gatewarden object on a private bus with testtools' tessard and
// morvend.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/BootId.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/test/support/AuthorizationWorld.hpp"
#include "gatewarden/test/support/GatewardenOnBus.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StateSignals.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden::test {
namespace {

using authorization::AuthorizationLogic;
using authorization::StoredAuthorization;
using World = AuthorizationWorld;

constexpr const char* kAnotherVehicle =
    "INFO:   The vehicle at power board 1 is another than the one authorised: its authorisation ends";

// Runs `script` on one board's logic, a step per word: "A" (any other
// upper-case word) is tessard's VehicleSession read, "-" none published by
// tessard's present owner yet (a new owner not read, or its ""), "away"
// tessard without an owner, "tap:<TAG>" a RemoteAuthorization whose decision
// the back end takes until "answer" (accepted) or "refuse", "deauthorise" a
// RemoteDeauthorization, "free" free charging switched on (applied), "ended"
// morvend's end of the session.
void run(World& w, AuthorizationLogic& logic, LaterBackend& backend, const std::string& script) {
  std::istringstream steps(script);
  for (std::string step; steps >> step;) {
    if (step.rfind("tap:", 0) == 0) {
      logic.onRemoteAuthorization(step.substr(4), 0);
    } else if (step == "answer") {
      backend.answer(0);
    } else if (step == "refuse") {
      backend.answer(authlist::AuthStatus::Invalid);
    } else if (step == "deauthorise") {
      logic.onRemoteDeauthorization();
    } else if (step == "free") {
      w.config.setBool("FreeCharging", true);
      logic.onFreeChargingChanged();
    } else if (step == "ended") {
      logic.onChargingSessionEnded(ConnectorId(1));
    } else if (step == "away") {
      logic.onVehicleSessionOwnerLeft(ConnectorId(1));
    } else {
      logic.onVehicleSession(ConnectorId(1), step == "-" ? "" : step);
    }
  }
}

struct BindingCase {
  const char* name;
  const char* script;
  std::uint32_t status;  // ChargingAuthStatus at the end
  const char* tag;       // AuthorizedTag at the end
  const char* bound;     // AuthorizedSession at the end
  int ended;             // authorisations ended because the vehicle is another
};

// Where the vehicle of an authorisation is decided: in the queue, in order
// with the taps, whatever the back end takes to decide.
TEST(VehicleBinding, EachAuthorisationBelongsToTheVehicleTheQueueKnewWhenItWasGranted) {
  const BindingCase cases[] = {
      // Grants.
      {"the vehicle known", "A tap:CARD answer", 1, "CARD", "A", 0},
      {"the vehicle of a tessard that has left", "A away tap:CARD answer", 1, "CARD", "A", 0},
      {"no vehicle read yet: the first one read", "tap:CARD answer - B", 1, "CARD", "B", 0},
      {"no vehicle read yet, nor after", "tap:CARD answer -", 1, "CARD", "", 0},
      // A new owner of tessard: a tap that comes after it belongs to the
      // vehicle it publishes, which is not read yet.
      {"a new owner not read yet: the tap waits for its vehicle", "A - tap:CARD answer", 1, "CARD", "", 0},
      {"a new owner not read yet: the tap is bound to its vehicle once read", "A - tap:CARD answer B", 1, "CARD",
       "B", 0},
      {"a new owner not read yet, the same vehicle read", "A - tap:CARD answer A", 1, "CARD", "A", 0},
      {"a new owner that left unread: the vehicle taken last", "A - away tap:CARD answer B", 0, "CARD", "A", 1},
      {"a tap before the new owner is the vehicle's before", "A tap:CARD answer - B", 0, "CARD", "A", 1},
      {"a tap that waits for the back end while a new owner comes", "A tap:CARD - answer B", 0, "CARD", "A", 1},
      {"free charging: any vehicle", "A free B", 1, "#FreeCharging", "", 0},
      // Another vehicle.
      {"another vehicle ends a bound authorisation, the tag and vehicle stay", "A tap:CARD answer B", 0, "CARD", "A",
       1},
      {"the same vehicle read again", "A tap:CARD answer A", 1, "CARD", "A", 0},
      {"another vehicle after one read first", "tap:CARD answer B C", 0, "CARD", "B", 1},
      {"under free charging, free charging's authorisation follows", "A free tap:CARD B", 1, "#FreeCharging", "", 1},
      {"a tap of the new vehicle after the change", "A tap:OLD answer B tap:NEW answer", 1, "NEW", "B", 1},
      // A tap that waits for the back end while the vehicle changes.
      {"the vehicle changes while the back end decides: the tap ends with the vehicle before",
       "A tap:CARD B answer", 0, "CARD", "A", 1},
      {"a tap behind the change, both behind a decision", "A tap:OLD B tap:NEW answer answer", 1, "NEW", "B", 1},
      {"a tap ahead of the change, replaced by a deauthorisation", "A tap:CARD deauthorise B answer", 0,
       "#freecharging", "", 0},
      {"deauthorised, then a tap for the new vehicle", "A tap:CARD answer deauthorise B tap:NEW answer", 1, "NEW",
       "B", 0},
      {"the session ended: the vehicle stays bound", "A tap:CARD answer ended B", 0, "CARD", "A", 0},
      // A refused tap withdraws the authorisation that runs; its tag and
      // its vehicle stay.
      {"a refused tap withdraws the authorisation that runs", "A tap:CARD answer tap:OTHER refuse", 0, "CARD", "A",
       0},
      {"a refused tap, then another vehicle: nothing more to end", "A tap:CARD answer tap:OTHER refuse B", 0, "CARD",
       "A", 0},
      {"a refused tap authorises nothing", "A tap:OTHER refuse", 0, "#freecharging", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.script);
    World w(1, 1);
    w.config.setBool("FreeCharging", false);
    w.config.setBool("AuthorizeRemoteTxRequests", true);
    w.backendStatus.setConnectionStatus(0);
    LaterBackend backend;
    AuthorizationLogic logic(*w.topology, w.config, w.local, w.remote, w.table, w.backendStatus, backend);
    LoggerSettings info(6);
    const std::string out = captureStdout([&] { run(w, logic, backend, c.script); });
    EXPECT_FALSE(logic.hasPendingChanges());
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.status);
    EXPECT_EQ(w.board(1).getAuthorizedTag(), c.tag);
    EXPECT_EQ(w.board(1).getAuthorizedSession(), c.bound);
    EXPECT_EQ(countOf(out, kAnotherVehicle), c.ended) << out;
  }
}

// A grant signals the vehicle first, then the status, then the tag; the end
// by another vehicle signals the status alone (with free charging on, free
// charging's grant follows in the same order).
TEST(VehicleBinding, SignalsAGrantVehicleFirstAndAnEndByTheStatusAlone) {
  const struct {
    const char* name;
    bool freeCharging;
    Signals granted;
    Signals ended;
  } cases[] = {
      {"free charging off", false, sessionPair(1, "A") + statusPair(1, 1) + tagPair(1, "CARD", 0), statusPair(1, 0)},
      {"free charging on", true, sessionPair(1, "A") + tagPair(1, "CARD", 0),
       statusPair(1, 0) + sessionPair(1, "") + statusPair(1, 1) + tagPair(1, "#FreeCharging", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerSettings quiet(3);
    World w(1, 1);
    w.config.setBool("FreeCharging", c.freeCharging);
    w.logic.applyFreeCharging(ConnectorId(1));
    w.logic.onVehicleSession(ConnectorId(1), "A");
    w.emitter.take();
    w.logic.onRemoteAuthorization("CARD", 0);
    EXPECT_EQ(w.emitter.take(), c.granted);
    w.logic.onVehicleSession(ConnectorId(1), "B");
    EXPECT_EQ(w.emitter.take(), c.ended);
  }
}

// A restored authorisation, resumed once the peers are followed, meets the
// first VehicleSession read: the same vehicle goes on, another ends it, and
// one from a file that did not keep its vehicle takes the one read.
TEST(VehicleBinding, ARestoredAuthorisationMeetsTheFirstVehicleRead) {
  const struct {
    const char* name;
    const char* stored;  // its vehicle session
    const char* read;    // tessard's
    std::uint32_t status;
    const char* bound;
  } cases[] = {
      {"the same vehicle", "A", "A", 1, "A"},
      {"another vehicle", "A", "B", 0, "A"},
      {"tessard's vehicle not read", "A", "", 1, "A"},
      {"a file without the vehicle", "", "B", 1, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerSettings quiet(3);
    World w(1, 1);
    w.config.setBool("FreeCharging", false);
    w.pilots.states[{1, 1}] = 2;
    StoredAuthorization authorization;
    authorization.board = 1;
    authorization.tag = "CARD";
    authorization.sessionBegun = true;
    authorization.authorizedAt = w.wall.nowSeconds();
    authorization.session = c.stored;
    ASSERT_EQ(w.table.restore({authorization}).size(), 1u);
    w.logic.resumeAuthorization(ConnectorId(1));
    w.logic.onVehicleSession(ConnectorId(1), c.read);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.status);
    EXPECT_EQ(w.board(1).getAuthorizedSession(), c.bound);
  }
}

// --- the real Gatewarden object on a private bus ----------------------------

constexpr const char* kManagement1 = "com.kovanta.Authorization1.Management";
constexpr const char* kBoard1 = "/com/kovanta/Gatewarden1/PowerBoards/1";
constexpr const char* kBoard2 = "/com/kovanta/Gatewarden2/PowerBoards/1";
constexpr const char* kChanged = "|org.freedesktop.DBus.Properties.PropertiesChanged|";

// One board with one connector, free charging off, remote authorisations
// accepted unchecked, reads that see a hang soon and ask again soon.
GatewardenOnBus::Setup oneBoard() {
  GatewardenOnBus::Setup setup =
      GatewardenOnBus::configured([](configuration::GatewardenConfig& config) { config.setBool("FreeCharging", false); });
  setup.boards = 1;
  setup.connectors = 1;
  setup.settings.peerReadTimeout_ms = 300;
  setup.settings.peerReadRetry_ms = 50;
  setup.settings.peerReadRetryLongest_ms = 100;
  return setup;
}

std::string authorizedSession(GatewardenOnBus& gw, const char* path, const char* interface) {
  const Glib::VariantBase value = gw.property(path, interface, "AuthorizedSession");
  return value.gobj() ? value.print(true) : "(not read)";
}

// However gatewarden learns that the vehicle at the board is another, the
// authorisation of the vehicle before ends: only its status changes, and
// both versions serve the vehicle it was given for.
TEST(GatewardenVehicleSession, AnotherVehicleEndsTheAuthorisationWhateverTheReadPath) {
  // Another car comes in place of the one there between two of tessard's
  // readings: the board's count moves under a vehicle.
  const auto swapped = [](FakeTessard& tessard) { tessard.setPlugCycles(1, 1, tessard.plugCycles(1, 1) + 1); };
  const struct {
    const char* name;
    std::function<void(FakeTessard&, StdoutCapture&)> swap;
  } cases[] = {
      {"signalled", [&](FakeTessard& tessard, StdoutCapture&) { swapped(tessard); }},
      {"read of a new owner",
       [&](FakeTessard& tessard, StdoutCapture&) {
         tessard.leave();
         swapped(tessard);
         tessard.join();
       }},
      {"read of a new owner that hangs, once it answers",
       [&](FakeTessard& tessard, StdoutCapture& capture) {
         tessard.leave();
         swapped(tessard);
         tessard.hang(true);
         tessard.join();
         // Logged once the read has waited out its time-out.
         ASSERT_TRUE(eventually([&] { return countOf(capture.text(), "WARNING: Reading tessard") == 1; },
                                testtools::outlasting(std::chrono::milliseconds(oneBoard().settings.peerReadTimeout_ms))))
             << capture.text();
         tessard.resume();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerSettings logger(6);
    StdoutCapture capture;
    GatewardenOnBus gw(oneBoard());
    gw.tessard.setPilotState(1, 1, 2);
    const std::string earlier = gw.tessard.vehicleSession(1, 1);
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("CARD1")))
                    .ok);
    ASSERT_EQ(gw.status(1), 1u);
    SignalRecorder signals(gw.bus.address(), dbus::kBusName);
    c.swap(gw.tessard, capture);
    const std::string now = gw.tessard.vehicleSession(1, 1);
    ASSERT_NE(now, earlier);
    ASSERT_TRUE(eventually([&] { return gw.status(1) == 0u; }, std::chrono::seconds(10))) << capture.text();
    EXPECT_EQ(signals.waitFor(2),
              (std::vector<std::string>{
                  std::string(kBoard1) + kChanged +
                      "('com.kovanta.Authorization1.State', {'ChargingAuthStatus': <uint32 0>}, @as [])",
                  std::string(kBoard2) + kChanged +
                      "('com.kovanta.Authorization2.State', {'ChargingAuthStatus': <uint32 0>}, @as [])"}));
    EXPECT_EQ(authorizedSession(gw, kBoard1, "com.kovanta.Authorization1.State"), "'" + earlier + "'");
    EXPECT_EQ(authorizedSession(gw, kBoard2, "com.kovanta.Authorization2.State"), "'" + earlier + "'");
    EXPECT_EQ(countOf(capture.text(), kAnotherVehicle), 1) << capture.text();

    // A tap now is the new vehicle's.
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("CARD2")))
                    .ok);
    EXPECT_EQ(gw.status(1), 1u);
    EXPECT_EQ(authorizedSession(gw, kBoard2, "com.kovanta.Authorization2.State"), "'" + now + "'");
  }
}

// A tap is bound to the vehicle that tessard published before it on the bus,
// also when gatewarden has not read tessard's new owner yet: one that the
// owner signalled is taken at once; one that its read has not brought yet is
// waited for (the tap is bound to none, then to the one read), however long
// the owner takes to answer. A tap while tessard has no owner cannot be told
// from the earlier driver's: it is bound to the vehicle before and ends when
// tessard reports another.
TEST(GatewardenVehicleSession, ATapIsBoundToTheVehicleTessardPublishedBeforeIt) {
  const auto swapped = [](FakeTessard& tessard) { tessard.setPlugCycles(1, 1, tessard.plugCycles(1, 1) + 1); };
  enum class When { SignalledByAHungNewOwner, NotReadOfAHungNewOwner, WhileTessardIsAway };
  const struct {
    const char* name;
    When when;
    bool kept;  // the tap charges the new car
  } cases[] = {
      {"signalled by a new owner whose read hangs", When::SignalledByAHungNewOwner, true},
      {"published by a new owner whose read hangs", When::NotReadOfAHungNewOwner, true},
      {"while tessard is away", When::WhileTessardIsAway, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerSettings logger(6);
    StdoutCapture capture;
    GatewardenOnBus gw(oneBoard());
    gw.tessard.setPilotState(1, 1, 2);
    const std::string earlier = gw.tessard.vehicleSession(1, 1);
    ASSERT_TRUE(eventually([&] { return gw.logic().vehicleSessionOf(ConnectorId(1)) == earlier; }));
    FakeTessard& tessard = gw.tessard;
    tessard.leave();
    switch (c.when) {
      case When::SignalledByAHungNewOwner:
        tessard.hang(true);
        tessard.join();
        swapped(tessard);  // routed before the tap
        break;
      case When::NotReadOfAHungNewOwner:
        swapped(tessard);
        tessard.hang(true);
        tessard.join();
        break;
      case When::WhileTessardIsAway:
        swapped(tessard);
        break;
    }
    const std::string now = tessard.vehicleSession(1, 1);
    ASSERT_NE(now, earlier);
    // The new owner's name is known to gatewarden before the tap: the bus
    // routed its NameOwnerChanged first.
    ASSERT_TRUE(gw.call(dbus::kBasePath1, kManagement1, "RemoteAuthorization",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("CARD2")))
                    .ok);
    EXPECT_EQ(gw.status(1), 1u);
    const std::string boundAtOnce = authorizedSession(gw, kBoard2, "com.kovanta.Authorization2.State");
    switch (c.when) {
      case When::SignalledByAHungNewOwner:
        EXPECT_EQ(boundAtOnce, "'" + now + "'");
        break;
      case When::NotReadOfAHungNewOwner:
        EXPECT_EQ(boundAtOnce, "''") << "bound before the new owner's vehicle was read";
        break;
      case When::WhileTessardIsAway:
        EXPECT_EQ(boundAtOnce, "'" + earlier + "'");
        tessard.join();
        break;
    }
    tessard.resume();
    if (c.kept) {
      EXPECT_TRUE(eventually([&] {
        return authorizedSession(gw, kBoard2, "com.kovanta.Authorization2.State") == "'" + now + "'";
      })) << capture.text();
      EXPECT_EQ(gw.status(1), 1u);
      EXPECT_EQ(countOf(capture.text(), kAnotherVehicle), 0) << capture.text();
    } else {
      EXPECT_TRUE(eventually([&] { return gw.status(1) == 0u; })) << capture.text();
      EXPECT_EQ(countOf(capture.text(), kAnotherVehicle), 1) << capture.text();
    }
  }
}

// A gatewarden that restarts takes up a stored authorisation only for the
// vehicle it was given for; one stored before the vehicle was kept takes
// the vehicle tessard reports.
TEST(GatewardenVehicleSession, ARestartedGatewardenResumesAStoredAuthorisationOnlyForItsVehicle) {
  constexpr guint32 kTransactionStart = 1700000100;
  // The car at the charger is the fourth plug-in the board counted; the
  // one before it, the third.
  const std::string carB = FakeTessard::vehicleIdentity(testtools::FakeTessardOptions{}.boot, 0, 4);
  const std::string carA = FakeTessard::vehicleIdentity(testtools::FakeTessardOptions{}.boot, 0, 3);
  const struct {
    const char* name;
    std::string stored;  // the vehicle session in the file
    std::uint32_t status;
    std::string served;  // AuthorizedSession then (a board not resumed: as before any authorisation)
    const char* logged;
  } cases[] = {
      {"the same vehicle", carB, 1, "'" + carB + "'", "resumed (its session had begun)"},
      {"another vehicle", carA, 0, "''", "not resumed: the vehicle at the board is another than the one authorised"},
      {"a file without the vehicle", "", 1, "'" + carB + "'", "resumed (its session had begun)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewardenOnBus::Setup setup = oneBoard();
    StoredAuthorization authorization;
    authorization.board = 1;
    authorization.tag = "CARD-0001";
    authorization.sessionBegun = true;
    authorization.authorizedAt = 1700000000;
    authorization.transactionStartTime = kTransactionStart;
    authorization.session = c.stored;
    setup.storedAuthorizations = authorization::toJsonText({authorization}, framework::currentBootId());
    setup.beforeStart = [](GatewardenOnBus& peers) {
      // The car at the charger, its transaction running at morvend.
      peers.tessard.setChargerState(1, 1, 1);
      peers.tessard.setPilotState(1, 1, 2, false);
      peers.tessard.setPlugCycles(1, 1, 4);
      peers.morvend.setChargingSessionStatus(1, 1, 1);
      peers.morvend.setRunningTransaction(1, 1, kTransactionStart);
    };
    LoggerSettings logger(6);
    StdoutCapture capture;
    GatewardenOnBus gw(setup);
    EXPECT_TRUE(eventually([&] { return authorizedSession(gw, kBoard1, "com.kovanta.Authorization1.State") == c.served; }))
        << capture.text();
    EXPECT_EQ(gw.status(1), c.status);
    EXPECT_EQ(countOf(capture.text(), std::string("INFO:   PB 1: authorization of tag ****0001 ") + c.logged), 1)
        << capture.text();
  }
}

}  // namespace
}  // namespace gatewarden::test
