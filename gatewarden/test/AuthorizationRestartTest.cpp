// A running authorisation through a restart of gatewarden: what is kept in
// gatewarden_authorization.json (for this boot only), how a restored
// authorisation resumes, and how what tessard and morvend report ends one
// whose session is over.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDirectory.hpp"
#include "framework/BootId.hpp"
#include "gatewarden/test/support/AuthorizationWorld.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"

namespace gatewarden::authorization {
namespace {

using World = test::AuthorizationWorld;

constexpr std::uint32_t kRestartNow = 1700000000;
// The boot clock of the World (FakeBootClock) when the test begins.
constexpr std::uint64_t kBootNow = 3600000;

StoredAuthorization stored(std::uint32_t board, const std::string& tag, std::uint32_t type, bool sessionBegun,
                           std::uint32_t authorizedAt = kRestartNow, std::uint32_t transactionStartTime = 0,
                           std::optional<std::uint64_t> authorizedAfterBootMs = kBootNow,
                           const std::string& session = "") {
  StoredAuthorization authorization;
  authorization.board = board;
  authorization.tag = tag;
  authorization.tagType = type;
  authorization.sessionBegun = sessionBegun;
  authorization.authorizedAt = authorizedAt;
  authorization.authorizedAfterBootMs = authorizedAfterBootMs;
  authorization.transactionStartTime = transactionStartTime;
  authorization.session = session;
  return authorization;
}

// `authorization` bound to the vehicle session `session`.
StoredAuthorization boundTo(StoredAuthorization authorization, const std::string& session) {
  authorization.session = session;
  return authorization;
}

std::string describeStored(const std::vector<StoredAuthorization>& authorizations) {
  std::string text;
  for (const auto& a : authorizations) {
    text += "{PB " + std::to_string(a.board) + " " + a.tag + " type " + std::to_string(a.tagType) +
            (a.sessionBegun ? " begun" : " waiting") + " at " + std::to_string(a.authorizedAt) +
            (a.authorizedAfterBootMs ? " boot " + std::to_string(*a.authorizedAfterBootMs) : "") +
            (a.transactionStartTime != 0 ? " transaction " + std::to_string(a.transactionStartTime) : "") +
            (a.session.empty() ? "" : " of vehicle " + a.session) + "} ";
  }
  return text;
}

// How many lines of `text` contain `needle`.
std::size_t countLines(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    count += text.substr(start, end - start).find(needle) != std::string::npos ? 1 : 0;
    start = end + 1;
  }
  return count;
}

// The file's text as this boot writes it.
std::string fileText(const std::vector<StoredAuthorization>& authorizations) {
  return toJsonText(authorizations, framework::currentBootId());
}

class AuthorizationFile : public ::testing::Test {
protected:
  // What the file holds now, as described text ("missing" when it cannot
  // be read as such a file).
  std::string inFile() {
    const auto read = authorizationsFromJsonText(test::readFile(path));
    return read && read->bootId == framework::currentBootId() ? describeStored(read->authorizations) : "missing";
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
      {"morvend reported a session: no vehicle for all that",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.recheckSessions(ConnectorId(1), {SessionReading{1, 0, 0}, SessionReading{0, 0, 0}});
       },
       describeStored({stored(1, "CARD", 0, false)})},
      {"a transaction started in the session",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onVehicleConnected(ConnectorId(1, 1));
         w.logic.onTransactionStarted(ConnectorId(1), 1700000100);
       },
       describeStored({stored(1, "CARD", 0, true, kRestartNow, 1700000100)})},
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
      {"another tag refused",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.config.setBool("AuthorizeRemoteTxRequests", true);
         w.backendStatus.setConnectionStatus(0);
         w.backend.reply(authlist::AuthStatus::Blocked);
         w.logic.onRemoteAuthorization("STRANGER", 0);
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
      {"bound to the vehicle read",
       [](World& w) {
         w.logic.onVehicleSession(ConnectorId(1), "A");
         w.logic.onRemoteAuthorization("CARD", 0);
       },
       describeStored({boundTo(stored(1, "CARD", 0, false), "A")})},
      {"given before the vehicle was read, then bound to it",
       [](World& w) {
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onVehicleSession(ConnectorId(1), "A");
       },
       describeStored({boundTo(stored(1, "CARD", 0, false), "A")})},
      {"the vehicle is another",
       [](World& w) {
         w.logic.onVehicleSession(ConnectorId(1), "A");
         w.logic.onRemoteAuthorization("CARD", 0);
         w.logic.onVehicleSession(ConnectorId(1), "B");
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
      {"free charging's tag type", R"({"ident": "Authorizations", "authorizations": [)" +
                                       std::string(R"({"authorizedAt": 5, "board": 1, "sessionBegun": true, )") +
                                       R"("tag": "CARD", "tagType": 5}]})",
       "ERROR:  Failed to load authorizations - invalid content"},
      {"the initial tag type", R"({"ident": "Authorizations", "authorizations": [)" +
                                   std::string(R"({"authorizedAt": 5, "board": 1, "sessionBegun": true, )") +
                                   R"("tag": "CARD", "tagType": 7}]})",
       "ERROR:  Failed to load authorizations - invalid content"},
      {"a vehicle session that is no text",
       R"({"ident": "Authorizations", "authorizations": [{"Session": 5, "authorizedAt": 5, )" +
           std::string(R"("board": 1, "sessionBegun": true, "tag": "CARD", "tagType": 0}]})"),
       "ERROR:  Failed to load authorizations - invalid content"},
      {"a time within the boot that is no number",
       R"({"ident": "Authorizations", "authorizations": [{"authorizedAfterBootMs": "5", "authorizedAt": 5, )" +
           std::string(R"("board": 1, "sessionBegun": true, "tag": "CARD", "tagType": 0}]})"),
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
  test::writeFile(path, R"({"bootId": ")" + framework::currentBootId() +
                            R"(", "ident": "Authorizations", "authorizations": [)" + item + "]}");
  AuthorizationStore store(path);
  EXPECT_EQ(describeStored(store.load()), describeStored({stored(1, "CARD", 0, true, 5, 0, std::nullopt)}))
      << "a file written before the time within the boot and the vehicle session were kept";
}

// After a power cut or a reboot the car at the connector may be another:
// what an earlier boot stored (or a file from before boots were stamped) is
// not resumed, and the file is written anew for this boot. The journal says
// why, once (a boot id that cannot be read is GatewardenDaemon's
// ResumesNothingWhileTheBootCannotBeTold).
TEST_F(AuthorizationFile, NothingOfAnEarlierBootIsResumed) {
  const std::string item = R"({"authorizedAt": 5, "board": 1, "sessionBegun": true, "tag": "CARD-0001", "tagType": 0})";
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"another boot", R"({"bootId": "an-earlier-boot", "ident": "Authorizations", "authorizations": [)" + item + "]}",
       "the device has restarted since"},
      {"no boot", R"({"ident": "Authorizations", "authorizations": [)" + item + "]}",
       "the file does not say in which boot it was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, c.text);
    World w(1, 1, path);
    test::LoggerSettings info(6);
    std::vector<ConnectorId> restored;
    const std::string out = test::captureStdout([&] { restored = w.table.restore(w.store.load()); });
    EXPECT_TRUE(restored.empty());
    EXPECT_NE(out.find(std::string("INFO:   PB 1: authorization of tag ****0001 not resumed: ") + c.why),
              std::string::npos)
        << out;
    EXPECT_EQ(countLines(out, "authorization of tag"), 1u) << "logged more than once: " << out;
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), 0u);
    EXPECT_EQ(inFile(), "") << "not written anew for this boot";
  }
}

// Restored before the name is owned, resumed once the peers are followed:
// an authorisation that waited for its vehicle waits only for the rest of
// its ConnectionTimeOut, counted on the boot clock whatever the wall clock
// did, read or not; one whose session had begun and finds no vehicle gets
// the whole ConnectionTimeOut, as a new authorisation does, and one whose
// board cannot be read (tessard left right after it was read before the
// name) starts no time-out: a reading that failed is no "no vehicle".
TEST_F(AuthorizationFile, ARestoredAuthorisationResumesItsWait) {
  const auto waiting = [](std::uint32_t authorizedAt, std::optional<std::uint64_t> bootMs) {
    return stored(1, "CARD", 0, false, authorizedAt, 0, bootMs);
  };
  const auto begun = [](std::uint64_t bootMs) { return stored(1, "CARD", 0, true, kRestartNow - 40, 0, bootMs); };
  const struct {
    const char* name;
    StoredAuthorization restored;
    std::int32_t pilotState;  // of the board's connectors now
    std::int64_t checkAfterMs;
    std::uint32_t expected;
    bool sessionBegun;
  } cases[] = {
      {"waited 40 of 60 s: still authorised just before the rest", waiting(kRestartNow - 40, kBootNow - 40000), -1,
       19999, 1, false},
      {"waited 40 of 60 s: withdrawn after the rest", waiting(kRestartNow - 40, kBootNow - 40000), -1, 20000, 0, false},
      {"waited longer than the time-out: withdrawn at once", waiting(kRestartNow - 600, kBootNow - 600000), -1, 0, 0,
       false},
      {"the wall clock went back: the boot clock counts", waiting(kRestartNow + 600, kBootNow - 40000), -1, 20000, 0,
       false},
      {"the wall clock went forward: the boot clock counts", waiting(kRestartNow - 6000, kBootNow - 40000), -1, 19999,
       1, false},
      {"a record of the earlier version, waited 40 of 60 s by the wall clock: authorised just before the rest",
       waiting(kRestartNow - 40, std::nullopt), -1, 19999, 1, false},
      {"a record of the earlier version, waited 40 of 60 s by the wall clock: withdrawn after the rest",
       waiting(kRestartNow - 40, std::nullopt), -1, 20000, 0, false},
      {"a record of the earlier version from the future: withdrawn at once", waiting(kRestartNow + 600, std::nullopt),
       -1, 0, 0, false},
      {"the vehicle came meanwhile", waiting(kRestartNow - 40, kBootNow - 40000), 2, 600000, 1, true},
      {"its session had begun, its vehicle is there", begun(kBootNow - 40000), 2, 600000, 1, true},
      {"its session had begun, no vehicle: still authorised just before the time-out", begun(kBootNow - 40000), 0,
       59999, 1, true},
      {"its session had begun, no vehicle: withdrawn after the time-out", begun(kBootNow - 40000), 0, 60000, 0, true},
      {"its session had begun, tessard unreadable: no time-out, its next reading decides", begun(kBootNow - 40000), -1,
       600000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, fileText({c.restored}));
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
    StoredAuthorization after = c.restored;
    after.sessionBegun = c.sessionBegun;
    if (!after.authorizedAfterBootMs) {  // kept from now on, as its wall-clock time tells
      after.authorizedAfterBootMs = kBootNow - (kRestartNow - after.authorizedAt) * 1000ull;
    }
    EXPECT_EQ(inFile(), c.expected == 1 ? describeStored({after}) : "");
  }
}

TEST_F(AuthorizationFile, AnAuthorisationOfABoardThatIsGoneIsDropped) {
  test::writeFile(path, fileText({stored(1, "CARD", 0, true), stored(3, "CARD", 0, true)}));
  World w(2, 1, path);
  test::LoggerSettings warnings(4);
  std::vector<ConnectorId> restored;
  const std::string out = test::captureStdout([&] { restored = w.table.restore(w.store.load()); });
  EXPECT_EQ(restored, std::vector<ConnectorId>{ConnectorId(1)});
  EXPECT_NE(out.find("WARNING: Authorization of PB 3 not resumed: no such power board"), std::string::npos) << out;
  EXPECT_EQ(w.board(2).getChargingAuthStatus(), 0u);
  EXPECT_EQ(inFile(), describeStored({stored(1, "CARD", 0, true)}));
}

// A failing disk: the authorisation is answered done and held in memory,
// one error line, retries after a back-off (polled from the main loop), and
// the authorisation in the file once a write works again.
TEST_F(AuthorizationFile, AFailedWriteIsRetriedAfterABackoffAndLoggedOnce) {
  const std::string missing = dir.path("missing/gatewarden_authorization.json");
  World w(1, 1, missing);
  w.config.setBool("FreeCharging", false);
  w.store.setRetryBackoff({std::chrono::milliseconds(20), std::chrono::milliseconds(40)});
  test::LoggerSettings info(6);
  std::optional<std::exception_ptr> answered;
  const std::string out = test::captureStdout([&] {
    w.logic.onRemoteAuthorization("CARD", 0, [&](std::exception_ptr error) { answered = error; });
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(*answered) << "not answered done while the file cannot be written";
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), 1u);
    w.logic.onVehicleConnected(ConnectorId(1, 1));  // another write that fails
    std::filesystem::create_directory(dir.path("missing"));
    for (int tries = 0; tries < 10 && !w.store.retryIfDue(); ++tries) {
      w.monotonic.advanceMs(20);
    }
  });
  const std::string failed = "ERROR:  Failed to save the authorizations to " + missing + ": ";
  EXPECT_NE(out.find(failed), std::string::npos) << out;
  EXPECT_EQ(out.find(failed, out.find(failed) + 1), std::string::npos) << "logged more than once: " << out;
  EXPECT_NE(out.find("INFO:   Saved the authorizations to " + missing + " again"), std::string::npos) << out;
  const auto read = authorizationsFromJsonText(test::readFile(missing));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(describeStored(read->authorizations), describeStored({stored(1, "CARD", 0, true)}));
}

// The back-off counts the retries, not the writes that failed: a session
// whose changes (authorised, checked, its vehicle, its transaction) each
// failed to be written on a broken disk is tried again 1 s after the last
// of them, so a disk that works again has it at once, and a restart then
// resumes it.
TEST_F(AuthorizationFile, ADiskThatWorksAgainHasTheAuthorisationAtTheFirstRetry) {
  const std::string missing = dir.path("missing/gatewarden_authorization.json");
  World w(1, 1, missing);
  w.config.setBool("FreeCharging", false);
  w.logic.onRemoteAuthorization("CARD", 0);
  w.logic.onVehicleConnected(ConnectorId(1, 1));
  w.logic.onTransactionStarted(ConnectorId(1), kRestartNow);
  ASSERT_FALSE(w.store.retryIfDue());
  std::filesystem::create_directory(dir.path("missing"));
  w.monotonic.advanceMs(999);
  EXPECT_FALSE(w.store.retryIfDue()) << "tried before the first back-off passed";
  w.monotonic.advanceMs(1);
  EXPECT_TRUE(w.store.retryIfDue()) << "the first retry waits longer than 1 s";
  World restarted(1, 1, missing);
  EXPECT_EQ(restarted.table.restore(restarted.store.load()), std::vector<ConnectorId>{ConnectorId(1)});
  EXPECT_EQ(restarted.board(1).getTransactionStartTime(), kRestartNow);
}

// While morvend is away nobody else reports the end of a session: the car
// leaving (PilotState 0) ends the authorisation of a session that had begun.
TEST(VehicleLeft, EndsTheSessionsAuthorisationOnlyWhileMorvendIsAway) {
  const struct {
    const char* name;
    bool morvendPresent;
    bool sessionBegun;
    bool freeCharging;
    std::uint32_t expected;
  } cases[] = {
      {"morvend there: it tells the end", true, true, false, 1},
      {"morvend away, the session had begun", false, true, false, 0},
      {"morvend away, still waiting for the car", false, false, false, 1},
      {"morvend away, free charging", false, true, true, 1},
  };
  test::LoggerSettings quiet(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(1, 1);
    w.config.setBool("FreeCharging", false);
    w.logic.onRemoteAuthorization("CARD", 0);
    if (c.sessionBegun) {
      w.logic.onVehicleConnected(ConnectorId(1, 1));
    }
    w.config.setBool("FreeCharging", c.freeCharging);
    w.logic.setSessionReporterPresent(c.morvendPresent);
    w.logic.onVehicleLeft(ConnectorId(1, 1));
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
  }
}

// What morvend reports when it (re)starts, or when gatewarden starts: an
// authorisation whose session had begun ends when no connector of its board
// has a session, or when the transaction that ran under it runs no more (a
// car swap while gatewarden or morvend was away); a transaction that started
// meanwhile is kept with it; one that waits for its vehicle keeps waiting (a
// session at morvend is no vehicle: tessard's PilotState tells that).
TEST(SessionRecheck, EndsOnlyAnAuthorisationWhoseSessionIsOver) {
  constexpr std::uint32_t kOurs = 1700000100;
  constexpr std::uint32_t kOther = 1700000500;
  using Reading = std::optional<SessionReading>;
  const struct {
    const char* name;
    bool sessionBegun;
    std::uint32_t transactionStartTime;  // kept with the authorisation; 0: none
    bool freeCharging;
    std::vector<Reading> sessions;  // of connectors 1 and 2
    std::uint32_t expected;
    bool begunAfter;
    std::uint32_t transactionAfter;
  } cases[] = {
      {"begun, no session", true, 0, false, {SessionReading{0, 0, 0}, SessionReading{0, 0, 0}}, 0, false, 0},
      {"begun, a session on one connector", true, 0, false, {SessionReading{0, 0, 0}, SessionReading{1, 0, 0}}, 1,
       true, 0},
      {"begun, one connector unreadable", true, 0, false, {SessionReading{0, 0, 0}, std::nullopt}, 1, true, 0},
      {"begun, free charging", true, 0, true, {SessionReading{0, 0, 0}, SessionReading{0, 0, 0}}, 1, true, 0},
      {"begun, its transaction runs", true, kOurs, false, {SessionReading{1, 1, kOurs}, SessionReading{0, 0, 0}}, 1,
       true, kOurs},
      {"begun, its transaction is over and another car is in a session", true, kOurs, false,
       {SessionReading{1, 0, 0}, SessionReading{0, 0, 0}}, 0, false, 0},
      {"begun, another transaction runs", true, kOurs, false, {SessionReading{1, 1, kOther}, SessionReading{0, 0, 0}},
       0, false, 0},
      {"begun, a transaction started meanwhile is kept", true, 0, false,
       {SessionReading{1, 1, kOther}, SessionReading{0, 0, 0}}, 1, true, kOther},
      {"waiting for the vehicle, no session", false, 0, false, {SessionReading{0, 0, 0}, SessionReading{0, 0, 0}}, 1,
       false, 0},
      {"waiting for the vehicle, a session", false, 0, false, {SessionReading{1, 0, 0}, SessionReading{0, 0, 0}}, 1,
       false, 0},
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
    if (c.transactionStartTime != 0) {
      w.logic.onTransactionStarted(ConnectorId(1), c.transactionStartTime);
    }
    w.config.setBool("FreeCharging", c.freeCharging);
    w.emitter.take();
    w.logic.recheckSessions(ConnectorId(1), c.sessions);
    w.logic.recheckSessions(ConnectorId(2), {SessionReading{1, 0, 0}, SessionReading{1, 0, 0}});  // charges on
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
    EXPECT_EQ(w.board(1).hasSessionBegun(), c.begunAfter);
    EXPECT_EQ(w.board(1).getTransactionStartTime(), c.transactionAfter);
    EXPECT_EQ(w.board(1).isConnectionTimeoutRunning(), !c.sessionBegun);
    EXPECT_EQ(w.board(2).getChargingAuthStatus(), 1u);
    EXPECT_EQ(w.emitter.take().size(), c.expected == 0 ? 2u : 0u);
  }
}

// Before gatewarden owns its name, what tessard and morvend report decides
// whether a stored authorisation is taken up: not when the charger was
// switched off under a vehicle (tessard did so when the session ended while
// gatewarden was away; the car there now is another), nor when morvend
// reports its session over, nor when it waited for its vehicle longer than
// its ConnectionTimeOut (on the boot clock; or for a time that is not
// known); otherwise, and when morvend is absent while no car draws current,
// it is. A car that draws current has a transaction begun under it, kept
// with it or not (gatewarden may have ended before it heard of it): the
// outcome is the same either way, and only morvend can tell it, so without
// morvend's reading it is not resumed. The journal says once what was
// decided.
TEST(StoredAuthorisation, IsTakenUpOnlyForTheSessionItWasGivenIn) {
  constexpr std::uint32_t kOurs = 1700000100;
  const ConnectorNow charging{2, 2, SessionReading{1, 1, kOurs}};
  const ConnectorNow empty{0, 0, SessionReading{0, 0, 0}};
  // Plugged in, the charger on, no current drawn yet.
  const ConnectorNow carAtAChargerThatIsOn{2, 1, std::nullopt};
  // Current drawn; morvend, restarted without its stored session, runs no
  // transaction.
  const ConnectorNow drawsInNoTransaction{2, 2, SessionReading{1, 0, 0}};
  const auto ofVehicle = [](ConnectorNow connector, const std::string& session) {
    connector.vehicleSession = session;
    return connector;
  };
  const char* anotherVehicle = "not resumed: the vehicle at the board is another than the one authorised";
  const char* transactionKeptIsOver = "not resumed: its transaction (since 1700000100) is over";
  const char* transactionNotKeptIsOver =
      "not resumed: its vehicle draws current in no transaction: the one begun under it is over";
  const struct {
    const char* name;
    StoredAuthorization authorization;
    ConnectorNow connector1;
    unsigned connectionTimeOut;
    const char* logged;  // after "PB 1: authorization of tag **** " (the tag redacted)
  } cases[] = {
      {"the same car charges on", stored(1, "CARD", 0, true, kRestartNow, kOurs), charging, 60,
       "resumed (its session had begun)"},
      {"the same car, no transaction kept yet", stored(1, "CARD", 0, true), charging, 60,
       "resumed (its session had begun)"},
      {"morvend absent", stored(1, "CARD", 0, true, kRestartNow, kOurs), carAtAChargerThatIsOn, 60,
       "resumed (its session had begun)"},
      {"morvend absent, the car draws current", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ConnectorNow{2, 2, std::nullopt}, 60,
       "not resumed: its vehicle draws current, and morvend, which tells whether its transaction runs, was not read"},
      {"morvend absent, the car draws current, no transaction kept", stored(1, "CARD", 0, true),
       ConnectorNow{2, 2, std::nullopt}, 60,
       "not resumed: its vehicle draws current, and morvend, which tells whether its transaction runs, was not read"},
      {"its transaction kept, morvend runs none", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       drawsInNoTransaction, 60, transactionKeptIsOver},
      {"its transaction not kept, morvend runs none", stored(1, "CARD", 0, true), drawsInNoTransaction, 60,
       transactionNotKeptIsOver},
      {"no transaction kept, and none yet: the car does not draw", stored(1, "CARD", 0, true),
       ConnectorNow{2, 1, SessionReading{1, 0, 0}}, 60, "resumed (its session had begun)"},
      {"its vehicle not kept, morvend runs none", stored(1, "CARD", 0, false), drawsInNoTransaction, 60,
       transactionNotKeptIsOver},
      {"its vehicle not kept, morvend runs the transaction", stored(1, "CARD", 0, false), charging, 60,
       "resumed (waiting for the vehicle)"},
      {"another car at a charger switched off", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ConnectorNow{1, 0, SessionReading{1, 0, 0}}, 60,
       "not resumed: a vehicle waits at a charger that was switched off meanwhile"},
      {"another car, morvend not back yet", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ConnectorNow{1, 0, std::nullopt}, 60,
       "not resumed: a vehicle waits at a charger that was switched off meanwhile"},
      {"a car waiting for its authorisation at a charger switched off", stored(1, "CARD", 0, false),
       ConnectorNow{1, 0, std::nullopt}, 60,
       "not resumed: a vehicle waits at a charger that was switched off meanwhile"},
      {"the transaction is over", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ConnectorNow{2, 2, SessionReading{1, 1, kOurs + 60}}, 60,
       "not resumed: its transaction (since 1700000100) is over"},
      {"the car left", stored(1, "CARD", 0, true, kRestartNow, kOurs), empty, 60, "not resumed: its vehicle has gone"},
      {"the car left, morvend not back yet", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ConnectorNow{0, 0, std::nullopt}, 60, "not resumed: its vehicle has gone"},
      {"still waiting for its car", stored(1, "CARD", 0, false, kRestartNow, 0, kBootNow - 59999), empty, 60,
       "resumed (waiting for the vehicle)"},
      {"a car came within the time-out", stored(1, "CARD", 0, false, kRestartNow, 0, kBootNow - 59999),
       carAtAChargerThatIsOn, 60, "resumed (waiting for the vehicle)"},
      {"a car came after the time-out", stored(1, "CARD", 0, false, kRestartNow, 0, kBootNow - 60000),
       carAtAChargerThatIsOn, 60,
       "not resumed: its ConnectionTimeOut (60 s) passed while it waited for its vehicle"},
      {"a car came after the time-out, the wall clock went back",
       stored(1, "CARD", 0, false, kRestartNow + 3600, 0, kBootNow - 60000), carAtAChargerThatIsOn, 60,
       "not resumed: its ConnectionTimeOut (60 s) passed while it waited for its vehicle"},
      {"a record of the earlier version, within its time-out by the wall clock",
       stored(1, "CARD", 0, false, kRestartNow - 59, 0, std::nullopt), carAtAChargerThatIsOn, 60,
       "resumed (waiting for the vehicle)"},
      {"a record of the earlier version, past its time-out by the wall clock",
       stored(1, "CARD", 0, false, kRestartNow - 60, 0, std::nullopt), carAtAChargerThatIsOn, 60,
       "not resumed: its ConnectionTimeOut (60 s) passed while it waited for its vehicle"},
      {"a record of the earlier version, its wall-clock time in the future",
       stored(1, "CARD", 0, false, kRestartNow + 1, 0, std::nullopt), carAtAChargerThatIsOn, 60,
       "not resumed: how long it has waited for its vehicle is not known"},
      {"a record of the earlier version, its wall-clock time before this boot, with a time-out",
       stored(1, "CARD", 0, false, kRestartNow - kBootNow / 1000 - 1, 0, std::nullopt), carAtAChargerThatIsOn, 60,
       "not resumed: how long it has waited for its vehicle is not known"},
      {"ConnectionTimeOut 0: its wait never ends", stored(1, "CARD", 0, false, kRestartNow, 0, std::nullopt),
       carAtAChargerThatIsOn, 0, "resumed (waiting for the vehicle)"},
      {"its session had begun: its wait is over", stored(1, "CARD", 0, true, kRestartNow, 0, std::nullopt), charging,
       60, "resumed (its session had begun)"},
      {"bound to the vehicle tessard reports", boundTo(stored(1, "CARD", 0, true, kRestartNow, kOurs), "A"),
       ofVehicle(charging, "A"), 60, "resumed (its session had begun)"},
      {"bound to another vehicle than tessard reports", boundTo(stored(1, "CARD", 0, true, kRestartNow, kOurs), "A"),
       ofVehicle(charging, "B"), 60, anotherVehicle},
      {"bound to another vehicle, still waiting for it", boundTo(stored(1, "CARD", 0, false), "A"),
       ofVehicle(empty, "B"), 60, anotherVehicle},
      {"bound, tessard's vehicle session not read", boundTo(stored(1, "CARD", 0, true, kRestartNow, kOurs), "A"),
       charging, 60, "resumed (its session had begun)"},
      {"a record without a vehicle session", stored(1, "CARD", 0, true, kRestartNow, kOurs),
       ofVehicle(charging, "B"), 60, "resumed (its session had begun)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(1, 2);
    w.config.setBool("FreeCharging", false);
    w.config.setUnsigned("ConnectionTimeOut", c.connectionTimeOut);
    ASSERT_EQ(w.table.restore({c.authorization}), std::vector<ConnectorId>{ConnectorId(1)});
    ConnectorReadings peers;
    peers[{1, 1}] = c.connector1;
    // Connector 2 is empty, as far as each peer could be read.
    ConnectorNow second{0, 0, std::nullopt};
    if (c.connector1.session) {
      second.session = SessionReading{0, 0, 0};
    }
    peers[{1, 2}] = second;
    test::LoggerSettings info(6);
    std::vector<ConnectorId> kept;
    const std::string out = test::captureStdout([&] { kept = w.table.decideRestored({ConnectorId(1)}, &peers); });
    const bool resumed = std::string(c.logged).rfind("resumed", 0) == 0;
    EXPECT_EQ(kept.size(), resumed ? 1u : 0u);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), resumed ? 1u : 0u);
    EXPECT_EQ(w.emitter.take(), std::vector<std::string>{}) << "signalled before the name is owned";
    EXPECT_NE(out.find(std::string("INFO:   PB 1: authorization of tag **** ") + c.logged), std::string::npos) << out;
    EXPECT_EQ(countLines(out, "authorization of tag"), 1u) << "logged more than once: " << out;
  }
}

// Before tessard is read, only what needs no peer is decided: a wait for
// the vehicle that is over is dropped, the rest waits for tessard without a
// word; and what tessard never came to tell is dropped when the wait for it
// is over.
TEST(StoredAuthorisation, BeforeTessardIsReadOnlyALapsedWaitIsDecided) {
  World w(3, 1);
  w.config.setBool("FreeCharging", false);
  w.config.setUnsigned("ConnectionTimeOut", 10);
  const std::vector<ConnectorId> boards{ConnectorId(1), ConnectorId(2), ConnectorId(3)};
  ASSERT_EQ(w.table.restore({stored(1, "CARD-0001", 0, true, kRestartNow, 0, kBootNow - 600000),
                             stored(2, "CARD-0002", 0, false, kRestartNow, 0, kBootNow - 9000),
                             stored(3, "CARD-0003", 0, false, kRestartNow, 0, kBootNow - 10000)}),
            boards);
  test::LoggerSettings info(6);
  std::vector<ConnectorId> kept;
  std::string out = test::captureStdout([&] { kept = w.table.decideRestored(boards, nullptr); });
  EXPECT_EQ(kept, (std::vector<ConnectorId>{ConnectorId(1), ConnectorId(2)}));
  EXPECT_EQ(out.find("****0001"), std::string::npos) << out;
  EXPECT_EQ(out.find("****0002"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO:   PB 3: authorization of tag ****0003 not resumed: its ConnectionTimeOut (10 s) passed"),
            std::string::npos)
      << out;
  EXPECT_EQ(w.board(3).getChargingAuthStatus(), 0u);

  out = test::captureStdout([&] { w.table.dropRestored(kept, "tessard was not read within 30000 ms"); });
  for (const char* tag : {"1: authorization of tag ****0001", "2: authorization of tag ****0002"}) {
    EXPECT_NE(out.find(std::string("WARNING: PB ") + tag + " not resumed: tessard was not read within 30000 ms"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(w.board(1).getChargingAuthStatus(), 0u);
  EXPECT_EQ(w.board(2).getChargingAuthStatus(), 0u);
  EXPECT_EQ(w.emitter.take(), std::vector<std::string>{}) << "signalled before the name is owned";
}

// A new owner of tessard's name sends no PilotState change for what it reads
// first: gatewarden reads every connector and takes each board's readings as
// the signals would be taken.
TEST(TessardNewOwner, ItsVehiclesAreTakenAsSignalled) {
  const struct {
    const char* name;
    bool sessionBegun;
    bool morvendPresent;
    std::int32_t pilot1;
    std::int32_t pilot2;
    std::uint32_t expected;
    bool timeoutRunning;
    bool begunAfter;
  } cases[] = {
      {"a vehicle came while tessard was away: the time-out stops", false, true, 0, 2, 1, false, true},
      {"no vehicle yet: the time-out runs on", false, true, 0, 0, 1, true, false},
      {"a connector unread: the time-out runs on", false, true, -1, 0, 1, true, false},
      {"the vehicle left while tessard and morvend were away: the session's authorisation ends", true, false, 0, 0, 0,
       false, false},
      {"the vehicle left, morvend tells the end", true, true, 0, 0, 1, false, true},
      {"the vehicle left, a connector unread: nothing ends", true, false, 0, -1, 1, false, true},
      {"a vehicle waits at a charger that is off (for its authorisation, or after tessard found it swapped): the "
       "authorisation goes on",
       true, true, 0, 1, 1, false, true},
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
    w.logic.setSessionReporterPresent(c.morvendPresent);
    // -1: not read (a failed read, or tessard's own "not known").
    const auto reading = [](std::int32_t pilot) { return pilot < 0 ? PilotReading() : PilotReading(pilot); };
    w.logic.recheckVehicles(ConnectorId(1), {reading(c.pilot1), reading(c.pilot2)});
    w.logic.recheckVehicles(ConnectorId(2), {0, 0});
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
    EXPECT_EQ(w.board(1).isConnectionTimeoutRunning(), c.timeoutRunning);
    EXPECT_EQ(w.board(1).hasSessionBegun(), c.begunAfter);
    EXPECT_EQ(w.board(2).getChargingAuthStatus(), 1u) << "waits for its vehicle";
    EXPECT_TRUE(w.board(2).isConnectionTimeoutRunning());
  }
}

}  // namespace
}  // namespace gatewarden::authorization
