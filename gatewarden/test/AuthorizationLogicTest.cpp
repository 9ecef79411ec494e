/*
 * Drives AuthorizationLogic in a World of fakes: tags, deauthorisations, session ends and vehicles
 * go in as calls, and the results are read from the completion callbacks, the boards and the
 * signals sent. The first tests settle who decides about a tag, the next ones how changes queue
 * and replace each other while the back end has not answered, the rest what a board shows and when
 * its time-out withdraws it. emitter.take() hands over the signals since the last take, so tests
 * call it once after the preparation to drop what that sent.
 */
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gatewarden/test/support/AuthorizationWorld.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/StateSignals.hpp"

namespace gatewarden::authorization {
namespace {

using authlist::AuthEntry;
using test::operator+;
using test::Signals;
using test::statusPair;
using test::tagPair;
using World = test::AuthorizationWorld;

// The decision cases treat this as the World's present second: an entry that expires at kNow is
// refused already.
constexpr std::uint32_t kNow = 1700000000;

AuthEntry entry(std::uint32_t status, std::optional<std::uint32_t> expiry = std::nullopt) {
  AuthEntry e;
  // The tag that the decision tests ask about; listed() puts another in its place.
  e.idTag = "TAG";
  e.status = status;
  e.expiryDate = expiry;
  return e;
}

AuthEntry listed(const std::string& idTag, std::uint32_t status) {
  AuthEntry e = entry(status);
  e.idTag = idTag;
  return e;
}

// The decision of a back end that answers at once (the fakes do).
bool decide(AuthorizationLogic& logic, const std::string& idTag) {
  // An optional, so that "never answered" is not mistaken for "refused". The callback refers to
  // this local variable, so the answer has to come before decide() returns; a back end that
  // answers later must not be used here.
  std::optional<bool> accepted;
  logic.authorize(idTag, 0, [&](bool result, std::exception_ptr error) {
    EXPECT_FALSE(error);
    accepted = result;
  });
  EXPECT_TRUE(accepted.has_value());
  return accepted.value_or(false);
}

// Remote authorisation is checked, list and cache are usable, online.
void checkRemoteRequests(World& w) {
  // These two switches come first in the decision: free charging on, or AuthorizeRemoteTxRequests
  // off, accepts any tag without a lookup. Both have to be out of the way before list, cache and
  // back end are reached.
  w.config.setBool("FreeCharging", false);
  w.config.setBool("AuthorizeRemoteTxRequests", true);
  w.config.setBool("LocalAuthListEnabled", true);
  w.config.setBool("AuthCacheEnabled", true);
  w.backendStatus.setConnectionStatus(0);
}

struct DecisionCase {
  const char* name;
  // Applied on top of checkRemoteRequests(), so a case names just the switches in which it
  // differs.
  std::map<std::string, bool> switches;
  bool offline;
  std::vector<AuthEntry> localList;
  std::vector<AuthEntry> cache;
  std::optional<std::uint32_t> reply;  // none: no usable reply
  bool accepted;
  // Checked apart from the decision, because the same answer can come from different places: an
  // accepted tag may owe it to the list, the cache or the back end.
  bool backendAsked;
  std::optional<std::uint32_t> cachedStatus;  // none: the tag is not cached
};

TEST(AuthorizationDecision, FollowsFreeChargingListCacheAndBackEnd) {
  // The cases follow the order of the decision: free charging, AuthorizeRemoteTxRequests, the
  // local list, the cache, the back end. An entry of the list may accept or refuse, and with
  // status 4 passes the question on; an entry of the cache ends it only by accepting, since a
  // refused or expired one may have changed meanwhile. The back end's reply is cached even with
  // the cache disabled, but not for a tag that is in the local list.
  const DecisionCase cases[] = {
      {"free charging accepts without lookups", {{"FreeCharging", true}}, false, {entry(1)}, {}, 3, true, false, {}},
      {"AuthorizeRemoteTxRequests false accepts without lookups", {{"AuthorizeRemoteTxRequests", false}}, false,
       {entry(1)}, {}, 3, true, false, {}},
      {"offline without LocalAuthorizeOffline refuses", {{"LocalAuthorizeOffline", false}}, true, {entry(0)},
       {entry(0)}, 0, false, false, 0},
      {"local status 1 refuses without the back end even when the cache accepts", {}, false, {entry(1)}, {entry(0)},
       0, false, false, 0},
      {"local status 0 accepts", {}, false, {entry(0)}, {}, 3, true, false, {}},
      {"expired local entry refuses", {}, false, {entry(0, kNow)}, {}, 0, false, false, {}},
      {"local status 4 goes on and the reply is not cached", {}, false, {entry(4)}, {}, 0, true, true, {}},
      {"a listed tag is not cached even with the list disabled", {{"LocalAuthListEnabled", false}}, false,
       {entry(1)}, {}, 0, true, true, {}},
      {"LocalPreAuthorize false skips the list online", {{"LocalPreAuthorize", false}}, false, {entry(1)}, {}, 0,
       true, true, {}},
      {"an accepted cache entry accepts", {}, false, {}, {entry(0)}, 3, true, false, 0},
      {"an expired cache entry asks the back end", {}, false, {}, {entry(0, kNow - 1)}, 2, false, true, 2},
      {"a refused cache entry asks the back end", {}, false, {}, {entry(3)}, 0, true, true, 0},
      {"reply (0, {}) accepts and is cached with the cache disabled", {{"AuthCacheEnabled", false}}, false, {}, {},
       0, true, true, 0},
      {"no usable reply refuses and keeps the cached answer", {{"AuthCacheEnabled", false}}, false, {}, {entry(0)},
       {}, false, true, 0},
      {"no usable reply caches nothing", {}, false, {}, {}, {}, false, true, {}},
      {"offline with the cache usable accepts", {}, true, {}, {entry(0)}, 0, true, false, 0},
      {"offline refuses an unknown tag without the back end", {}, true, {}, {}, 0, false, false, {}},
  };
  test::LoggerSettings quiet(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own World: a reply cached by one case would otherwise decide the next.
    World w;
    checkRemoteRequests(w);
    for (const auto& [key, value] : c.switches) {
      w.config.setBool(key, value);
    }
    w.backendStatus.setConnectionStatus(c.offline ? 1 : 0);
    // List and cache are filled whatever the switches say, so a case with the list disabled really
    // has an entry that must be passed over.
    w.local.update(1, false, c.localList);
    for (const auto& e : c.cache) {
      w.remote.update(e, 3, 50);
    }
    // Without reply() the fake back end has no usable reply to give, which must refuse the tag and
    // leave the cache as it was.
    if (c.reply) {
      w.backend.reply(*c.reply);
    }
    EXPECT_EQ(decide(w.logic, "TAG"), c.accepted);
    EXPECT_EQ(w.backend.asked.size(), c.backendAsked ? 1u : 0u);
    const AuthEntry cached = w.remote.getEntry("TAG");
    // An unknown tag gives an entry with an empty idTag. It is mapped to none, so that its status
    // is not taken for a cached answer.
    EXPECT_EQ(cached.idTag.empty() ? std::nullopt : std::optional<std::uint32_t>(cached.status), c.cachedStatus);
  }
}

TEST(AuthorizationDecision, ReadsTheOfflineFlagAfreshAtEachStep) {
  test::LoggerSettings quiet(3);
  World w;
  checkRemoteRequests(w);
  // With this off, neither list nor cache may be used offline, so the outcome depends on what each
  // single read of the flag says.
  w.config.setBool("LocalAuthorizeOffline", false);
  w.remote.update(entry(0), 3, 50);
  // Online for the list, then offline: the cache may not be used offline,
  // and offline ends the decision without the back end.
  w.backendStatus.script = {false, true, true};
  EXPECT_FALSE(decide(w.logic, "TAG"));
  // One read each for the list, the cache and the back end. Taking the flag once for the whole
  // decision would use an old state after the connection dropped.
  EXPECT_EQ(w.backendStatus.reads, 3);
  EXPECT_TRUE(w.backend.asked.empty());
  // Read once as online, the cache would have accepted.
  EXPECT_TRUE(decide(w.logic, "TAG"));
}

TEST(AuthorizationDecision, MalformedBackEndReplyFailsBeforeAnyBoardChanges) {
  class ThrowingBackend : public BackendAuthorizer {
  public:
    void authorizeTagAsync(const std::string&, AuthorizeTagDone done) override {
      // The error goes through the callback and is not thrown, as a real back end answers after
      // the call has returned.
      done(std::nullopt, std::make_exception_ptr(std::invalid_argument("Invalid type of expiryDate: i")));
    }
  };
  test::LoggerSettings quiet(3);
  World w;
  checkRemoteRequests(w);
  ThrowingBackend backend;
  // A second logic on the World's boards, lists and emitter; only the back end differs.
  AuthorizationLogic logic(*w.topology, w.config, w.local, w.remote, w.table, w.backendStatus, backend);
  std::exception_ptr error;
  logic.onRemoteAuthorization("TAG", 0, [&](std::exception_ptr e) { error = e; });
  // The caller must get the original exception, not a mere refusal: a refusal would have withdrawn
  // the boards, a malformed reply leaves them alone.
  EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);
  EXPECT_TRUE(w.emitter.signals.empty());
  // A change that failed must leave the queue, or those behind it would wait for good.
  EXPECT_FALSE(logic.hasPendingChanges());
}

// While the back end has not answered, the changes of another kind asked
// for later wait their turn, and the remote ones behind them; nothing waits
// on the calling thread.
TEST(AuthorizationQueue, ChangesAskedForWhileTheBackEndThinksComeAfterItsDecision) {
  test::LoggerSettings quiet(3);
  World w(1, 1);
  checkRemoteRequests(w);
  test::LaterBackend backend;
  // The logic keeps working with `backend` after the call, so it is declared later and destroyed
  // first.
  AuthorizationLogic logic(*w.topology, w.config, w.local, w.remote, w.table, w.backendStatus, backend);
  std::vector<std::string> answered;
  logic.onRemoteAuthorization("CARD", 0, [&](std::exception_ptr) { answered.push_back("authorisation"); });
  // No question for the back end arises here, yet it may not overtake the authorisation: carried
  // out first it would find nothing to end, and CARD would then stay authorised.
  logic.onChargingSessionEnded(ConnectorId(1));
  logic.onRemoteAuthorization("OTHER", 0, [&](std::exception_ptr) { answered.push_back("second"); });
  // Only CARD has been asked about; OTHER stands behind the session end and has not reached the
  // back end.
  ASSERT_EQ(backend.pending.size(), 1u);
  EXPECT_TRUE(w.emitter.take().empty());
  EXPECT_TRUE(answered.empty());

  // Answers the oldest open question with status 0. CARD is granted, then the session end takes
  // its turn and, with free charging off, sets the board back to 0; hence the three signals in
  // this order.
  backend.answer(0);
  EXPECT_EQ(answered, (std::vector<std::string>{"authorisation"}));
  EXPECT_EQ(w.emitter.take(), statusPair(1, 1) + tagPair(1, "CARD", 0) + statusPair(1, 0));
  ASSERT_EQ(backend.pending.size(), 1u);  // the second one asks only now
  // Status 1 refuses OTHER. It is answered without an error, and no signal follows because the
  // status does not change.
  backend.answer(1);
  EXPECT_EQ(answered.back(), "second");
  EXPECT_TRUE(w.emitter.take().empty());  // refused: the board is at 0 already
  EXPECT_FALSE(logic.hasPendingChanges());
}

// One script of events and what must come of it. The answers show what became of each remote
// change, the signals what the boards passed through on the way, the last two members where board
// 1 ends.
struct WaitingTogetherCase {
  const char* name;
  bool authorised;  // CARD (type 0) runs on the board before the script
  bool vehicle;     // a vehicle is at the board (its session begun)
  // Steps: "hold" the calls the bus holds are not taken in until "release";
  // "tap:<TAG>[:<type>]" a RemoteAuthorization, "deauthorise" a
  // RemoteDeauthorization; "ended" morvend's end of the session; the back
  // end's answer to the oldest question "answer:<status>" or "malformed";
  // "mark" a mark among the signals. CARD and OTHER are accepted by the
  // local list, BLOCKED refused; the back end decides any other tag.
  const char* script;
  std::vector<std::string> answers;  // "<n>:<answer>" of the n-th remote change, in the order answered
  // Compared in full, marks included: a mark before "answer:" shows whether a signal was sent
  // without waiting for the back end or only after its answer.
  Signals signals;
  std::uint32_t status;  // at the end
  const char* tag;
};

// Remote changes that wait together: the latest whose effect stands is
// carried out, the ones it replaces are answered so, and the boards go
// there without passing the earlier wishes.
TEST(AuthorizationQueue, CarriesOutTheLatestOfTheRemoteChangesThatWaitTogether) {
  // A list of one element, so that it can be joined to the signal pairs with operator+.
  const Signals mark{"mark"};
  const Signals none;
  // In "hold deauthorise tap:CARD release" both changes are known before either is carried out.
  // CARD already runs with type 0, so the grant makes the deauthorisation pointless: it is
  // answered as replaced and no signal is sent. With OTHER, or CARD as type 2, the board has to
  // pass through 0, so both are done. A tag pair appears only when tag or type change: CARD after
  // a real withdrawal sends just the status, as the board has kept its tag. A late answer to a
  // replaced question changes nothing, but the script still has to give it.
  const WaitingTogetherCase cases[] = {
      {"deauthorised and authorised again: the authorisation goes on", true, true,
       "hold deauthorise tap:CARD release", {"1:replaced", "2:done"}, none, 1, "CARD"},
      {"2, 1, 2, 1: the latest grant, the car never off", true, true,
       "hold deauthorise tap:CARD deauthorise tap:CARD release",
       {"1:replaced", "2:replaced", "3:replaced", "4:done"}, none, 1, "CARD"},
      {"1, 2, 1, 2: one withdrawal", true, true, "hold tap:CARD deauthorise tap:CARD deauthorise release",
       {"1:replaced", "2:done", "3:replaced", "4:done"}, statusPair(1, 0), 0, "CARD"},
      {"a grant of the tag that runs, without a deauthorisation: nothing changes", true, true,
       "hold tap:OTHER tap:CARD release", {"1:replaced", "2:done"}, none, 1, "CARD"},
      {"another tag after a deauthorisation: a new authorisation", true, true, "hold deauthorise tap:OTHER release",
       {"1:done", "2:done"}, statusPair(1, 0) + statusPair(1, 1) + tagPair(1, "OTHER", 0), 1, "OTHER"},
      {"another type after a deauthorisation: a new authorisation", true, true, "hold deauthorise tap:CARD:2 release",
       {"1:done", "2:done"}, statusPair(1, 0) + statusPair(1, 1) + tagPair(1, "CARD", 2), 1, "CARD"},
      {"no vehicle yet: given anew, with its whole time-out", true, false, "hold deauthorise tap:CARD release",
       {"1:done", "2:done"}, statusPair(1, 0) + statusPair(1, 1), 1, "CARD"},
      {"a refused grant withdraws the authorisation that runs, its tag stays", true, true, "tap:BLOCKED",
       {"1:done"}, statusPair(1, 0), 0, "CARD"},
      {"a refused grant: every board to 0, the deauthorisation before it done", true, true,
       "hold deauthorise tap:BLOCKED release", {"1:done", "2:done"}, statusPair(1, 0), 0, "CARD"},
      {"a refused grant: the grant before it replaced, every board to 0", true, true,
       "hold tap:OTHER tap:BLOCKED release", {"1:replaced", "2:done"}, statusPair(1, 0), 0, "CARD"},
      {"a refusal answers the same tag asked before it; every board to 0", true, true,
       "hold tap:BLOCKED deauthorise tap:BLOCKED release", {"1:done", "2:done", "3:done"}, statusPair(1, 0), 0,
       "CARD"},
      {"the grant of the tag that runs, then a refused one: every board to 0", true, true,
       "hold tap:CARD tap:BLOCKED release", {"1:replaced", "2:done"}, statusPair(1, 0), 0, "CARD"},
      {"a grant the back end decides: the deauthorisation before it at once", true, true,
       "hold deauthorise tap:ASK release mark answer:0", {"1:done", "2:done"},
       statusPair(1, 0) + mark + statusPair(1, 1) + tagPair(1, "ASK", 0), 1, "ASK"},
      {"refused by the back end: the deauthorisation stands", true, true,
       "hold deauthorise tap:ASK release mark answer:1", {"1:done", "2:done"}, statusPair(1, 0) + mark, 0, "CARD"},
      {"refused by the back end: the authorisation that runs is withdrawn", true, true, "tap:ASK mark answer:1",
       {"1:done"}, mark + statusPair(1, 0), 0, "CARD"},
      {"a malformed reply: its error, and the grant before it carried out", false, true,
       "hold tap:OTHER tap:ASK release malformed",
       {"1:done", "2:Invalid type of expiryDate: i"}, statusPair(1, 1) + tagPair(1, "OTHER", 0), 1, "OTHER"},
      {"a change of another kind between them keeps them apart", true, true,
       "hold deauthorise ended tap:CARD release", {"1:done", "2:done"}, statusPair(1, 0) + statusPair(1, 1), 1,
       "CARD"},
      // Asked while a grant waits for the back end.
      {"a deauthorisation does not wait for the back end: the grant it would wait for is replaced", true, true,
       "tap:ASK deauthorise mark answer:0", {"1:replaced", "2:done"}, statusPair(1, 0) + mark, 0, "CARD"},
      {"the changes of a hung gatewarden while the back end decides", true, true,
       "tap:ASK hold deauthorise tap:CARD deauthorise release mark answer:0",
       {"1:replaced", "2:done", "3:replaced", "4:done"}, statusPair(1, 0) + mark, 0, "CARD"},
      {"its 2, 1, 2, 1: the grant that waits is replaced, the car never off", true, true,
       "tap:ASK hold deauthorise tap:CARD deauthorise tap:CARD release mark answer:0",
       {"1:replaced", "2:replaced", "3:replaced", "4:replaced", "5:done"}, mark, 1, "CARD"},
      {"a deauthorisation while a later grant is being taken in", true, true,
       "tap:ASK hold tap:OTHER deauthorise release mark answer:0", {"1:replaced", "2:replaced", "3:done"},
       statusPair(1, 0) + mark, 0, "CARD"},
      {"a later grant decided at once replaces the one that waits", true, true, "tap:ASK tap:OTHER mark answer:0",
       {"1:replaced", "2:done"}, tagPair(1, "OTHER", 0) + mark, 1, "OTHER"},
      {"a later grant refused at once: every board to 0, the grant that waits replaced", true, true,
       "tap:ASK tap:BLOCKED mark answer:0", {"1:replaced", "2:done"}, statusPair(1, 0) + mark, 0, "CARD"},
      {"both asked of the back end: the earlier accepted, the later refused", true, true,
       "tap:ASK tap:LATER answer:0 mark answer:1", {"1:replaced", "2:done"}, mark + statusPair(1, 0), 0, "CARD"},
      {"both asked of the back end: the later accepted", false, true, "tap:ASK tap:LATER answer:0 mark answer:0",
       {"1:replaced", "2:done"}, mark + statusPair(1, 1) + tagPair(1, "LATER", 0), 1, "LATER"},
      {"a deauthorisation behind a change of another kind does not wait either", true, true,
       "tap:ASK ended deauthorise mark answer:0", {"1:replaced", "2:done"}, statusPair(1, 0) + mark, 0, "CARD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.script);
    // One board with one connector, so each change sends at most one status pair and one tag pair.
    World w(1, 1);
    checkRemoteRequests(w);
    w.local.update(1, false, {listed("CARD", 0), listed("OTHER", 0), listed("BLOCKED", 1)});
    // State 2 stands for a vehicle, 0 for none. Without one a grant runs on its time-out, so it
    // has to be given anew and may not simply go on.
    w.pilots.states[{1, 1}] = c.vehicle ? 2 : 0;
    test::LaterBackend backend;
    test::HeldCallsReceived calls;
    // Takes references to the back end and a pointer to `calls`, so both are declared before it
    // and outlive it.
    AuthorizationLogic logic(*w.topology, w.config, w.local, w.remote, w.table, w.backendStatus, backend, &calls);
    if (c.authorised) {
      // Before the script and with nothing held, and the local list accepts CARD at once; the
      // board is therefore at 1 by the next line.
      logic.onRemoteAuthorization("CARD", 0);
      ASSERT_EQ(w.board(1).getChargingAuthStatus(), 1u);
    }
    // Drops the signals of the preparation.
    w.emitter.take();
    std::vector<std::string> answers;
    int asked = 0;
    // Makes the callback of the n-th remote change. It holds `n` by value, as `asked` moves on
    // before the answer comes, and `answers` by reference, so the vector shows the order in which
    // answers came and not the order of asking.
    const auto answerAs = [&answers](int n) {
      return [&answers, n](std::exception_ptr error) {
        std::string answer = "done";
        try {
          if (error) {
            std::rethrow_exception(error);
          }
        } catch (const ReplacedByLaterChange&) {
          answer = "replaced";
        } catch (const std::exception& e) {
          answer = e.what();
        }
        answers.push_back(std::to_string(n) + ":" + answer);
      };
    };
    Signals signals;
    std::istringstream steps(c.script);
    for (std::string step; steps >> step;) {
      if (step == "hold") {
        calls.held = true;
      } else if (step == "release") {
        calls.release();
      } else if (step.rfind("tap:", 0) == 0) {
        // The search starts behind "tap:". In "tap:CARD:2" the colon is found at 8, which gives
        // the four characters CARD and type 2. In "tap:CARD" there is none: the type is 0, and the
        // huge count makes substr() run to the end.
        const std::size_t typeAt = step.find(':', 4);
        const std::uint32_t type = typeAt == std::string::npos ? 0 : std::stoul(step.substr(typeAt + 1));
        // Counts remote changes only; "ended" has no callback and takes no number.
        logic.onRemoteAuthorization(step.substr(4, typeAt - 4), type, answerAs(++asked));
      } else if (step == "deauthorise") {
        logic.onRemoteDeauthorization(answerAs(++asked));
      } else if (step == "ended") {
        logic.onChargingSessionEnded(ConnectorId(1));
      } else if (step.rfind("answer:", 0) == 0) {
        // A script that answers when nothing was asked is stopped here, before the fake looks for
        // a question that does not exist.
        ASSERT_FALSE(backend.pending.empty());
        backend.answer(static_cast<std::uint32_t>(std::stoul(step.substr(7))));
      } else if (step == "malformed") {
        ASSERT_FALSE(backend.pending.empty());
        backend.fail("Invalid type of expiryDate: i");
      } else {
        // The last step known; a misspelt one fails here and is not passed over.
        ASSERT_EQ(step, "mark");
        // Collects what was sent up to this point, so that later signals stand behind the mark.
        signals = signals + w.emitter.take() + mark;
      }
    }
    signals = signals + w.emitter.take();
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(signals, c.signals);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.status);
    EXPECT_EQ(w.board(1).getAuthorizedTag(), c.tag);
    // No change may be stuck at the end, and no question left open, so each script has to answer
    // what it asked, even for grants that were replaced.
    EXPECT_FALSE(logic.hasPendingChanges());
    EXPECT_TRUE(backend.pending.empty());
  }
}

// Boards 1 and 2 under a configuration that accepts any tag, so these tests see what a decision
// does to the boards. Tests with several cases build a World of their own for each, as boards keep
// their tag from one change to the next.
class BoardState : public ::testing::Test {
protected:
  void SetUp() override {
    world.config.setBool("FreeCharging", false);  // AuthorizeRemoteTxRequests false: all accepted
    world.pilots.states[{1, 2}] = 2;              // a vehicle on board 1, none on board 2
  }
  test::LoggerSettings quiet{3};
  World world;
};

TEST_F(BoardState, StartsNotAuthorisedWithTheFreeChargingTagOfType7) {
  for (std::uint32_t n : {1u, 2u}) {
    const auto board = world.board(n);
    EXPECT_EQ(board.getChargingAuthStatus(), 0u);
    // The tag a board starts with is only a name for "none yet": the status is 0, and the type 7
    // differs from the 5 of a real free charging authorisation.
    EXPECT_EQ(board.getAuthorizedTag(), "#freecharging");
    EXPECT_EQ(board.getAuthorizedTagType(), 7u);
    EXPECT_EQ(board.getAuthorizedTagInfo().print(true), "('#freecharging', uint32 7, @a{sv} {})");
  }
  // find() is for callers that may meet an unknown board, at() for those that rely on it; the
  // World ends at board 2.
  EXPECT_FALSE(world.table.find(ConnectorId(3)));
  EXPECT_THROW(world.table.at(ConnectorId(3)), std::out_of_range);
}

TEST_F(BoardState, AcceptedTagAuthorisesEveryBoardWithOneSignalPairPerChange) {
  world.logic.onRemoteAuthorization("CARD", 2);
  EXPECT_EQ(world.emitter.take(),
            statusPair(1, 1) + tagPair(1, "CARD", 2) + statusPair(2, 1) + tagPair(2, "CARD", 2));
  // The boards are at 1 already, so only the tag pair is sent; the same tag and type once more
  // send nothing. A listener may thus take each signal as a real change.
  world.logic.onRemoteAuthorization("OTHER", 0);
  EXPECT_EQ(world.emitter.take(), tagPair(1, "OTHER", 0) + tagPair(2, "OTHER", 0));
  world.logic.onRemoteAuthorization("OTHER", 0);
  EXPECT_EQ(world.emitter.take(), Signals{});
  EXPECT_EQ(world.board(2).getAuthorizedTagInfo().print(true), "('OTHER', uint32 0, @a{sv} {})");
}

// Refused by the back end's answer or for want of one: every board is
// withdrawn (its time-out stopped), and keeps the tag that ran.
TEST_F(BoardState, RejectedTagWithdrawsEveryBoardAndKeepsItsTag) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"refused by the back end", authlist::AuthStatus::Invalid},
      {"no usable reply", std::nullopt},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    World w;
    w.config.setBool("FreeCharging", false);
    // Lets the back end decide; without it any tag would be accepted and no refusal could be seen.
    w.config.setBool("AuthorizeRemoteTxRequests", true);
    w.backendStatus.setConnectionStatus(0);
    w.pilots.states[{1, 2}] = 2;  // a vehicle on board 1; board 2 waits for one
    w.backend.reply(0);
    w.logic.onRemoteAuthorization("GOOD", 3);
    // Board 2 has no vehicle, so the grant is running on its time-out, which the refusal has to
    // stop.
    ASSERT_TRUE(w.board(2).isConnectionTimeoutRunning());
    w.emitter.take();
    // Without a new reply() the question about UNKNOWN has no usable reply and must end like a
    // refusal.
    if (reply) {
      w.backend.reply(*reply);
    }
    std::exception_ptr error;
    w.logic.onRemoteAuthorization("UNKNOWN", 0, [&](std::exception_ptr e) { error = e; });
    EXPECT_FALSE(error);  // a refusal is no error
    EXPECT_EQ(w.emitter.take(), statusPair(1, 0) + statusPair(2, 0));
    for (std::uint32_t n : {1u, 2u}) {
      EXPECT_EQ(w.board(n).getChargingAuthStatus(), 0u);
      // The tag of the refused request appears nowhere: the board keeps GOOD and type 3 with
      // status 0.
      EXPECT_EQ(w.board(n).getAuthorizedTagInfo().print(true), "('GOOD', uint32 3, @a{sv} {})");
    }
    EXPECT_FALSE(w.board(2).isConnectionTimeoutRunning());
    // Ten thousand seconds on, no old timer may send a second withdrawal.
    w.advanceMs(10000000);
    EXPECT_EQ(w.emitter.take(), Signals{});
  }
}

TEST_F(BoardState, FreeChargingPublishesItsTagWithType5) {
  const std::pair<const char*, const char*> cases[] = {{"CARD-9", "CARD-9"}, {"", "#freecharging"}};
  for (const auto& [id, tag] : cases) {
    SCOPED_TRACE(id);
    World w;
    w.config.setBool("FreeCharging", true);
    w.config.setString("FreeChargingID", id);
    // Acts on the one board named; board 1 stays at 0.
    w.logic.applyFreeCharging(ConnectorId(2));
    EXPECT_EQ(w.emitter.take(), statusPair(2, 1) + tagPair(2, tag, 5));
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), 0u);
    // Goes through the boards, but board 2 has this state already, so only board 1 sends signals.
    w.logic.onFreeChargingChanged();
    EXPECT_EQ(w.emitter.take(), statusPair(1, 1) + tagPair(1, tag, 5));
  }
}

TEST_F(BoardState, FreeChargingOffOrDeauthorisationWithdrawsAndKeepsTheTags) {
  const std::pair<const char*, std::function<void(World&)>> cases[] = {
      {"remote deauthorisation", [](World& w) { w.logic.onRemoteDeauthorization(); }},
      {"configuration written while free charging is off", [](World& w) { w.logic.onFreeChargingChanged(); }},
  };
  for (const auto& [name, withdraw] : cases) {
    SCOPED_TRACE(name);
    World w;
    w.config.setBool("FreeCharging", false);
    w.logic.onRemoteAuthorization("CARD", 0);
    w.emitter.take();
    // Both ways end the authorisation given by a card. In the second case free charging was off
    // all along: the write of the configuration is enough, no switch from on to off is needed.
    withdraw(w);
    EXPECT_EQ(w.emitter.take(), statusPair(1, 0) + statusPair(2, 0));
    EXPECT_EQ(w.board(1).getAuthorizedTag(), "CARD");
    EXPECT_EQ(w.board(2).getAuthorizedTagType(), 0u);
  }
}

TEST_F(BoardState, SessionEndSetsTheStatusToFreeCharging) {
  const struct {
    bool freeCharging;
    bool authorisedBefore;
    std::uint32_t after;
    // With free charging on and CARD running, the status is 1 already, so the session end leaves
    // the board and its tag as they are and sends nothing.
    Signals signals;
  } cases[] = {
      {true, false, 1, statusPair(1, 1) + tagPair(1, "#FreeCharging", 5)},  // free charging's authorisation
      {true, true, 1, {}},
      {false, true, 0, statusPair(1, 0)},
      {false, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "free charging " << c.freeCharging << " before " << c.authorisedBefore);
    World w;
    w.config.setBool("FreeCharging", false);
    if (c.authorisedBefore) {
      w.logic.onRemoteAuthorization("CARD", 0);
    }
    // Set after the authorisation, so CARD is granted by the ordinary way; the session end then
    // reads the new value.
    w.config.setBool("FreeCharging", c.freeCharging);
    w.emitter.take();
    // Names a connector, but the status belongs to the whole board 1.
    w.logic.onChargingSessionEnded(ConnectorId(1, 2));
    w.logic.onChargingSessionEnded(ConnectorId(9));  // no such board: nothing
    EXPECT_EQ(w.emitter.take(), c.signals);
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.after);
    // The spelling counts: "#FreeCharging" comes with the authorisation by free charging,
    // "#freecharging" is the tag from the start.
    EXPECT_EQ(w.board(1).getAuthorizedTag(),
              c.authorisedBefore ? "CARD" : c.freeCharging ? "#FreeCharging" : "#freecharging");
  }
}

struct TimeoutCase {
  const char* name;
  unsigned connectionTimeOut;
  std::int32_t pilotState;  // of every connector of board 1
  // Runs right after CARD was authorised and may move the clock itself.
  std::function<void(World&)> afterAuthorisation;
  // Counted from the authorisation, whatever time `afterAuthorisation` has used up.
  std::int64_t checkAtMs;  // after the authorisation
  std::uint32_t expected;
};

TEST(ConnectionTimeOut, WithdrawsAnAuthorisationWhenNoVehicleConnects) {
  const auto nothing = [](World&) {};
  // The time-out is in seconds, the clock in milliseconds: 60 ends at 60000. States 1 and 2 count
  // as a vehicle, -1 and 3 do not. The huge value of 4000000 s is 4000000000 ms, more than a
  // signed 32-bit number holds; wrapped, the deadline would lie in the past and withdraw at once.
  const TimeoutCase cases[] = {
      {"no vehicle: still authorised just before the time-out", 60, -1, nothing, 59999, 1},
      {"no vehicle: withdrawn at the time-out", 60, -1, nothing, 60000, 0},
      {"PilotState 1 at authorisation arms no timer", 60, 1, nothing, 120000, 1},
      {"PilotState 2 at authorisation arms no timer", 60, 2, nothing, 120000, 1},
      {"PilotState 3 counts as no vehicle", 60, 3, nothing, 60000, 0},
      {"a vehicle arriving stops the timer", 60, -1,
       [](World& w) {
         w.advanceMs(30000);
         // One connector is enough: the timer belongs to the board.
         w.logic.onVehicleConnected(ConnectorId(1, 2));
       },
       120000, 1},
      {"ConnectionTimeOut 0 never times out", 0, -1, nothing, 1000000, 1},
      {"free charging switched on meanwhile keeps it", 60, -1,
       [](World& w) { w.config.setBool("FreeCharging", true); }, 120000, 1},
      {"a huge ConnectionTimeOut does not wrap around", 4000000, -1, nothing, 60000, 1},
      {"a second tag does not restart the timer", 60, -1,
       [](World& w) {
         w.advanceMs(30000);
         // The first deadline stays at 60000; a restart would have moved it to 90000, and by
         // changing cards a board could be held without a vehicle.
         w.logic.onRemoteAuthorization("OTHER", 0);
       },
       60000, 0},
      {"withdrawn and authorised again: only the new timer counts", 60, -1,
       [](World& w) {
         w.advanceMs(10000);
         w.logic.onRemoteDeauthorization();
         w.advanceMs(20000);
         // Given at 30000, so its deadline is 90000. The first timer would have fired at 60000,
         // the moment of the check, and must be gone.
         w.logic.onRemoteAuthorization("AGAIN", 0);
       },
       60000, 1},
  };
  test::LoggerSettings quiet(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(1, 2);
    w.config.setBool("FreeCharging", false);
    w.config.setUnsigned("ConnectionTimeOut", c.connectionTimeOut);
    w.pilots.states[{1, 1}] = c.pilotState;
    // Both connectors get the state, since a vehicle at either would keep the timer from being
    // armed.
    w.pilots.states[{1, 2}] = c.pilotState;
    const std::int64_t start = w.monotonic.nowMs();
    w.logic.onRemoteAuthorization("CARD", 0);
    c.afterAuthorisation(w);
    w.emitter.take();
    // Only the rest is advanced: when the case has used 30000 of 60000 ms, another 30000 follow.
    w.advanceMs(start + c.checkAtMs - w.monotonic.nowMs());
    EXPECT_EQ(w.board(1).getChargingAuthStatus(), c.expected);
    const bool timedOut = c.expected == 0;
    // The signals up to here were dropped, so a withdrawal shows as the single status pair and any
    // other change would be noticed.
    EXPECT_EQ(w.emitter.take(), timedOut ? statusPair(1, 0) : Signals{});
    EXPECT_NE(w.board(1).getAuthorizedTag(), "#freecharging");  // the tag stays
    if (timedOut) {
      w.advanceMs(10000000);
      EXPECT_EQ(w.emitter.take(), Signals{});  // fires once
    }
  }
}

TEST(ConnectionTimeOut, FreeChargingNeverTimesOut) {
  test::LoggerSettings quiet(3);
  World w(1, 1);
  w.logic.applyFreeCharging(ConnectorId(1));
  // Asked directly as well, because the status alone would not show a timer that is armed but has
  // not fired yet.
  EXPECT_FALSE(w.board(1).isConnectionTimeoutRunning());
  w.advanceMs(10000000);
  EXPECT_EQ(w.board(1).getChargingAuthStatus(), 1u);
}

}  // namespace
}  // namespace gatewarden::authorization
