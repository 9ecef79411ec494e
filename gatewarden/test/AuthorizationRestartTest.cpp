// A running authorisation through a restart of gatewarden: what is kept in
// gatewarden_authorization.json, how a restored authorisation resumes, and
// how morvend's session status ends one whose session is over.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDirectory.hpp"
#include "gatewarden/test/support/AuthorizationWorld.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden::authorization {
namespace {

using World = test::AuthorizationWorld;

constexpr std::uint32_t kRestartNow = 1700000000;

StoredAuthorization stored(std::uint32_t board, const std::string& tag, std::uint32_t type, bool sessionBegun,
                           std::uint32_t authorizedAt = kRestartNow) {
  StoredAuthorization authorization;
  authorization.board = board;
  authorization.tag = tag;
  authorization.tagType = type;
  authorization.sessionBegun = sessionBegun;
  authorization.authorizedAt = authorizedAt;
  return authorization;
}

std::string describeStored(const std::vector<StoredAuthorization>& authorizations) {
  std::string text;
  for (const auto& a : authorizations) {
    text += "{PB " + std::to_string(a.board) + " " + a.tag + " type " + std::to_string(a.tagType) +
            (a.sessionBegun ? " begun" : " waiting") + " at " + std::to_string(a.authorizedAt) + "} ";
  }
  return text;
}

class AuthorizationFile : public ::testing::Test {
protected:
  // What the file holds now, as described text ("missing" when it cannot
  // be read as such a file).
  std::string inFile() {
    const auto read = authorizationsFromJsonText(test::readFile(path));
    return read ? describeStored(*read) : "missing";
  }

  test::LoggerSettings quiet{3};
  testtools::TempDirectory dir{"gatewarden-test"};
  const std::string path = dir.path("gatewarden_authorization.json");
};

// The file follows every change of a board's authorisation before the
// change returns; only a running remote authorisation is in it.
TEST_F(AuthorizationFile, HoldsTheRunningRemoteAuthorisationsOnly) {
  const struct {
    const char* name;
    std::function<void(World&)> change;
    std::string expected;
  } cases[] = {
      {"authorised, waiting for the vehicle", [](World& w) { w.logic.onRemoteAuthorization("CARD", 2); },
       describeStored({stored(1, "CARD", 2, false)})},
      {"a vehicle already there",
       [](World& w) {
         w.pilots.states[{1, 1}] = 2;
         w.logic.onRemoteAuthorization("CARD", 0);
       },
       describeStored({stored(1, "CARD", 0, true)})},
      {"the vehicle came",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.wall.advance(5);
         w.logic.onVehicleConnected(ConnectorId(1, 2));
       },
       describeStored({stored(1, "CARD", 0, true)})},
      {"morvend reported the session",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onChargingSessionStarted(ConnectorId(1, 1));
       },
       describeStored({stored(1, "CARD", 0, true)})},
      {"a second tag keeps the session and the time",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onVehicleConnected(ConnectorId(1, 1));
         w.wall.advance(30);
         w.logic.onRemoteAuthorization("OTHER", 3);
       },
       describeStored({stored(1, "OTHER", 3, true)})},
      {"the session ended",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onChargingSessionEnded(ConnectorId(1, 1));
       },
       ""},
      {"deauthorised",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onRemoteDeauthorization();
       },
       ""},
      {"no vehicle in time",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.advanceMs(60000);
       },
       ""},
      {"free charging",
       [](World& w) {
         w.config.setBool("FreeCharging", true);
         w.logic.applyFreeCharging(ConnectorId(1));
       },
       ""},
      {"a remote tag while free charging is on",
       [](World& w) {
         w.config.setBool("FreeCharging", true);
         w.logic.applyFreeCharging(ConnectorId(1));
         w.logic.onRemoteAuthorization("CARD", 0);
       },
       describeStored({stored(1, "CARD", 0, false)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(1, 2, path);
    w.config.setBool("FreeCharging", false);
    c.change(w);
    EXPECT_EQ(inFile(), c.expected);
  }
}

TEST_F(AuthorizationFile, ADamagedFileResumesNothing) {
  const std::string item = R"({"authorizedAt": 5, "board": 1, "sessionBegun": true, "tag": "CARD", "tagType": 0})";
  const struct {
    const char* name;
    std::string text;
    const char* logged;
  } cases[] = {
      {"not JSON", "{\"ident\": ", "ERROR:  Invalid JSON"},
      {"another file", R"({"ident": "LocalAuthList", "authorizations": []})", "ERROR:  Not an authorizations file"},
      {"no list", R"({"ident": "Authorizations"})", "ERROR:  Not an authorizations file"},
      {"an item without its tag", R"({"ident": "Authorizations", "authorizations": [{"board": 1}]})",
       "ERROR:  Failed to load authorizations - invalid content"},
      {"board 0", R"({"ident": "Authorizations", "authorizations": [)" + std::string(R"({"authorizedAt": 5, "board": 0, )") +
                      R"("sessionBegun": true, "tag": "CARD", "tagType": 0}]})",
       "ERROR:  Failed to load authorizations - invalid content"},
      {"one board twice", R"({"ident": "Authorizations", "authorizations": [)" + item + ", " + item + "]}",
       "ERROR:  Failed to load authorizations - invalid content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, c.text);
    AuthorizationStore store(path);
    std::vector<StoredAuthorization> loaded;
    const std::string out = test::captureStdout([&] { loaded = store.load(); });
    EXPECT_TRUE(loaded.empty());
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR:  No authorization resumed from " + path), std::string::npos) << out;
  }
  test::writeFile(path, R"({"ident": "Authorizations", "authorizations": [)" + item + "]}");
  AuthorizationStore store(path);
  EXPECT_EQ(describeStored(store.load()), describeStored({stored(1, "CARD", 0, true, 5)}));
}

// Restored before the name is owned, resumed once the peers are followed:
// an authorisation that waited for its vehicle waits only for the rest of
// its ConnectionTimeOut; one whose session had begun gets no time-out.
TEST_F(AuthorizationFile, ARestoredAuthorisationResumesItsWait) {
  const struct {
    const char* name;
    StoredAuthorization restored;
    std::int32_t pilotState;  // of the board's connectors now
    std::int64_t checkAfterMs;
    std::uint32_t expected;
    bool sessionBegun;
  } cases[] = {
      {"waited 40 of 60 s: still authorised just before the rest", stored(1, "CARD", 0, false, kRestartNow - 40), -1, 19999,
       1, false},
      {"waited 40 of 60 s: withdrawn after the rest", stored(1, "CARD", 0, false, kRestartNow - 40), -1, 20000, 0, false},
      {"waited longer than the time-out: withdrawn at once", stored(1, "CARD", 0, false, kRestartNow - 600), -1, 0, 0,
       false},
      {"the clock went back: the whole time-out", stored(1, "CARD", 0, false, kRestartNow + 600), -1, 59999, 1, false},
      {"the vehicle came meanwhile", stored(1, "CARD", 0, false, kRestartNow - 40), 2, 600000, 1, true},
      {"its session had begun", stored(1, "CARD", 0, true, kRestartNow - 40), -1, 600000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, toJsonText({c.restored}));
    World w(1, 2, path);
    w.config.setBool("FreeCharging", false);
    w.pilots.states[{1, 1}] = c.pilotState;
    w.pilots.states[{1, 2}] = c.pilotState;
    EXPECT_EQ(w.table.restore(w.store.load()), std::vector<ConnectorId>{ConnectorId(1)});
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), 1u);
    EXPECT_EQ(w.board(1).getAuthorizedTagInfo().print(true), "('CARD', uint32 0, @a{sv} {})");
    w.logic.resumeAuthorization(ConnectorId(1));
    EXPECT_EQ(w.emitter.take(), std::vector<std::string>{});  // restored and resumed without a word
    w.advanceMs(c.checkAfterMs);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
    EXPECT_EQ(w.board(1).hasSessionBegun(), c.sessionBegun && c.expected == 1);
    EXPECT_EQ(inFile(), c.expected == 1 ? describeStored({stored(1, "CARD", 0, c.sessionBegun, c.restored.authorizedAt)})
                                        : "");
  }
}

TEST_F(AuthorizationFile, AnAuthorisationOfABoardThatIsGoneIsDropped) {
  test::writeFile(path, toJsonText({stored(1, "CARD", 0, true), stored(3, "CARD", 0, true)}));
  World w(2, 1, path);
  test::LoggerSettings warnings(4);
  std::vector<ConnectorId> restored;
  const std::string out = test::captureStdout([&] { restored = w.table.restore(w.store.load()); });
  EXPECT_EQ(restored, std::vector<ConnectorId>{ConnectorId(1)});
  EXPECT_NE(out.find("WARNING: Authorization of PB 3 not resumed: no such power board"), std::string::npos) << out;
  EXPECT_EQ(w.board(2).getChargingAuthStatus(), 0u);
  EXPECT_EQ(inFile(), describeStored({stored(1, "CARD", 0, true)}));
}

// What morvend reports when it (re)starts, or when gatewarden starts: an
// authorisation whose session had begun ends when no connector of its board
// has a session; one that waits for its vehicle keeps waiting.
TEST(SessionRecheck, EndsOnlyAnAuthorisationWhoseSessionIsOver) {
  const struct {
    const char* name;
    bool sessionBegun;
    bool freeCharging;
    std::vector<std::optional<std::uint32_t>> sessions;  // of connectors 1 and 2
    std::uint32_t expected;
    bool begunAfter;
  } cases[] = {
      {"begun, no session", true, false, {0u, 0u}, 0, false},
      {"begun, a session on one connector", true, false, {0u, 1u}, 1, true},
      {"begun, one connector unreadable", true, false, {0u, std::nullopt}, 1, true},
      {"begun, free charging", true, true, {0u, 0u}, 1, true},
      {"waiting for the vehicle, no session", false, false, {0u, 0u}, 1, false},
      {"waiting for the vehicle, a session", false, false, {1u, 0u}, 1, true},
  };
  test::LoggerSettings quiet(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(2, 2);
    w.config.setBool("FreeCharging", false);
    w.logic.onRemoteAuthorization("CARD", 0);
    if (c.sessionBegun) {
      w.logic.onVehicleConnected(ConnectorId(1, 1));
    }
    w.config.setBool("FreeCharging", c.freeCharging);
    w.emitter.take();
    test::FakeSessionStatuses morvend;
    for (std::uint32_t connector = 1; connector <= 2; ++connector) {
      if (const auto status = c.sessions[connector - 1]) {
        morvend.statuses[{1, connector}] = *status;
      }
      morvend.statuses[{2, connector}] = 1;  // board 2 charges on
    }
    w.logic.recheckSessions(morvend);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
    EXPECT_EQ(w.board(1).hasSessionBegun(), c.begunAfter);
    EXPECT_EQ(w.board(1).isConnectionTimeoutRunning(), !c.sessionBegun && !c.begunAfter);
    EXPECT_EQ(w.board(2).getChargingAuthStatus(), 1u);
    EXPECT_EQ(w.emitter.take().size(), c.expected == 0 ? 2u : 0u);
  }
}

}  // namespace
}  // namespace gatewarden::authorization
