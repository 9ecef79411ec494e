// One lane of calls per peer: wishes of two methods and two objects carried
// out in the order asked, the latest last, against a peer that answers late
// and one that hangs (a stopped process, or a main loop that stands still):
// the one that hangs gets one wish of each object, then the latest; "done"
// only once nothing earlier can be carried out after it; a wish whose reply
// never comes; a request the peer never answers beside others it answers; a
// hang far longer than the bus has slots; both forms, the waiting one and
// the asynchronous one.

#include "framework/dbus/PeerLane.hpp"

#include "TestTree.hpp"
#include "framework/dbus/SystemBus.hpp"

#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "Deadline.hpp"
#include "Eventually.hpp"
#include "FakeService.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"

#include <giomm/dbuserror.h>
#include <giomm/error.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using framework::dbus::PeerLane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const laneInterface = "com.kovanta.Test1.Lane";

Glib::VariantContainerBase text(const std::string& value)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(value));
}

// A state asserted on a board object: Set(value), or Clear() for "".
PeerLane::Call wish(const std::string& board, const std::string& value, std::chrono::milliseconds timeout)
{
    PeerLane::Call call;
    call.objectPath = "/com/kovanta/Test1/PowerBoards/" + board;
    call.interfaceName = laneInterface;
    call.method = value.empty() ? "Clear" : "Set";
    if (!value.empty())
        call.parameters = text(value);
    call.kind = PeerLane::Kind::Wish;
    call.key = "board " + board;
    call.replyType = "()";
    call.timeout = timeout;
    return call;
}

// A question: Ask(value) answers `value`, except those starting with
// "unanswered", which the peer never answers.
PeerLane::Call request(const std::string& value, std::chrono::milliseconds timeout)
{
    PeerLane::Call call;
    call.objectPath = "/com/kovanta/Test1";
    call.interfaceName = laneInterface;
    call.method = "Ask";
    call.parameters = text(value);
    call.replyType = "(s)";
    call.timeout = timeout;
    return call;
}

enum class Form { Waiting, Async };

// What a caller was told.
struct Told {
    bool done = false;  // success, at `at`
    Clock::time_point at;
    std::string reply;     // the text of an "(s)" reply
    std::string failure;   // the first failure's text
    bool overdue = false;  // the failure was the caller's time-out
    bool ended = false;    // async: the call left the lane
};

// Asks `call` in `form` and returns once the caller has been told something
// (the waiting form: its call() returned). The asynchronous form pumps the
// test's main context; what comes later (a late answer, the end) is still
// written to the returned record while that context is pumped.
std::shared_ptr<Told> ask(PeerLane& lane,
                          const PeerLane::Call& call,
                          Form form,
                          const std::shared_ptr<const void>& alive)
{
    auto told = std::make_shared<Told>();
    const auto tookReply = [told](const Glib::VariantContainerBase& reply) {
        told->done = true;
        told->at = Clock::now();
        if (reply.get_type_string() == "(s)") {
            Glib::Variant<Glib::ustring> value;
            reply.get_child(value, 0);
            told->reply = value.get();
        }
    };
    if (form == Form::Waiting) {
        try {
            tookReply(lane.call(call));
        } catch (const Gio::Error& e) {
            told->overdue = e.code() == Gio::Error::TIMED_OUT;
            told->failure = e.what();
        } catch (const Glib::Error& e) {
            told->failure = e.what();
        }
        told->ended = true;
        return told;
    }
    PeerLane::Outcome outcome;
    outcome.take = tookReply;
    outcome.failed = [told](const std::string& why, bool overdue) {
        if (!told->failure.empty())
            ADD_FAILURE() << "told a failure twice: " << told->failure << ", " << why;
        told->failure = why;
        told->overdue = overdue;
    };
    outcome.ended = [told] { told->ended = true; };
    lane.ask(call, alive, outcome);
    EXPECT_TRUE(testtools::pumpUntil([&] { return told->done || !told->failure.empty(); },
                                     call.timeout + testtools::scaled(10s)));
    return told;
}

std::string ownerText(const std::string& value)
{
    return value.empty() ? "none" : value;
}

class PeerLaneTest : public ::testing::Test {
protected:
    void startPeer(unsigned delay_ms)
    {
        testtools::DaemonOptions options;
        options.busName = testBusName;
        options.argv = {FRAMEWORK_TEST_DAEMON};
        options.environment = {{"FRAMEWORK_TEST_DELAY_MS", std::to_string(delay_ms)}};
        options.ready = testtools::DaemonProcess::loggedLine("test daemon serving");
        peer.emplace(bus, options);
        peer->start();
    }

    // Every Set and Clear the peer carried out, in order:
    // (object path, value or "", microseconds on the monotonic clock).
    std::vector<std::tuple<Glib::ustring, Glib::ustring, guint64>> carried() const
    {
        const auto result = peer->call("/com/kovanta/Test1", laneInterface, "Carried");
        EXPECT_TRUE(result.ok) << result.errorName << ": " << result.errorMessage;
        if (!result.ok)
            return {};
        Glib::Variant<std::vector<std::tuple<Glib::ustring, Glib::ustring, guint64>>> history;
        result.reply.get_child(history, 0);
        return history.get();
    }

    // What the peer holds now for `board`: the value it was set to last,
    // "none" once cleared, "never" when nothing was carried out.
    std::string holds(const std::string& board) const
    {
        std::string now = "never";
        for (const auto& [path, value, at] : carried())
            if (path == "/com/kovanta/Test1/PowerBoards/" + board)
                now = ownerText(value);
        return now;
    }

    // Waits until the lane has nothing in it any more.
    static bool idle(const PeerLane& lane)
    {
        return testtools::eventually([&] {
            const auto counts = lane.counts();
            return counts.unanswered == 0 && counts.waiting == 0;
        });
    }

    testtools::PrivateBus bus;
    std::optional<testtools::DaemonProcess> peer;
    const std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// How the peer answers while the wishes are asked.
enum class Hang {
    None,     // late: each call `delay_ms` after it came
    Stopped,  // the process stands still (SIGSTOP)
    Stalled,  // its main loop stands still on the first wish; GDBus's worker thread goes on
};

struct LastWishRow {
    const char* name;
    unsigned delay_ms;  // how late the peer answers each call
    Hang hang;
    Form form;
};

class LastWishTest : public PeerLaneTest, public ::testing::WithParamInterface<LastWishRow> {};

// Board 2's limit goes 10 -> none -> 10 while board 10's goes 1, 2, 1, 2, 1,
// each asked right after its caller heard of the one before; the callers
// give up long before the peer answers (a hang of several time-outs). The
// peer ends with the last wish of each board; no caller heard "done" before
// a call asked earlier of its board was carried out, except one asked
// later; every one of them that asked again until done heard it. A peer that
// hangs gets one wish of each board, the first; once it goes on, the latest
// and nothing between: also one whose loop stands still while GDBus's
// worker thread answers what it answers itself.
TEST_P(LastWishTest, ThePeerEndsWithTheLastWishAndDoneIsTrue)
{
    const LastWishRow& row = GetParam();
    startPeer(row.delay_ms);
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);
    std::vector<std::pair<std::string, std::string>> sequence = {
        {"2", "10"}, {"10", "1"}, {"2", ""}, {"10", "2"}, {"2", "10"}, {"10", "1"}, {"10", "2"}, {"10", "1"}};
    if (row.hang == Hang::Stalled)
        sequence.insert(sequence.begin(), {"2", "stall"});
    const std::map<std::string, std::string> last = {{"2", "10"}, {"10", "1"}};

    std::optional<testtools::Hung> hung;
    if (row.hang == Hang::Stopped)
        hung.emplace(*peer);
    struct Asked {
        std::string board;
        std::string value;
        std::shared_ptr<Told> told;
    };
    std::vector<Asked> asked;
    for (const auto& [board, value] : sequence)
        asked.push_back({board, value, ask(*lane, wish(board, value, 100ms), row.form, alive)});
    if (row.hang != Hang::None) {
        for (const Asked& each : asked)
            EXPECT_TRUE(each.told->overdue) << each.board << " " << ownerText(each.value) << ": " << each.told->failure;
        EXPECT_LE(lane->counts().unanswered, 4U);
        EXPECT_GT(lane->counts().overtaken, 0U);
        EXPECT_GT(lane->counts().probes, 0U);
    }

    // Each board's caller asks its last wish once more and waits until done.
    std::vector<std::future<std::shared_ptr<Told>>> waiting;
    std::vector<std::shared_ptr<Told>> finals;
    for (const auto& [board, value] : last) {
        const PeerLane::Call call = wish(board, value, testtools::scaled(20s));
        if (row.form == Form::Waiting) {
            waiting.push_back(
                std::async(std::launch::async, [&, call] { return ask(*lane, call, Form::Waiting, alive); }));
            continue;
        }
        auto told = std::make_shared<Told>();
        PeerLane::Outcome outcome;
        outcome.take = [told](const Glib::VariantContainerBase&) {
            told->done = true;
            told->at = Clock::now();
        };
        outcome.failed = [told](const std::string& why, bool) { told->failure = why; };
        lane->ask(call, alive, outcome);
        finals.push_back(told);
    }
    if (hung)
        hung->resume();
    if (row.hang == Hang::Stalled) {
        ASSERT_TRUE(peer->waitForOutput("stalling the main loop until SIGUSR1")) << peer->output();
        peer->process().signal(SIGUSR1);
    }
    for (auto& each : waiting)
        finals.push_back(each.get());
    ASSERT_TRUE(testtools::pumpUntil(
        [&] {
            return std::all_of(finals.begin(), finals.end(),
                               [](const auto& t) { return t->done || !t->failure.empty(); });
        },
        testtools::scaled(20s)));
    auto board = last.begin();
    for (const auto& told : finals) {
        EXPECT_TRUE(told->done) << "board " << board->first << ": " << told->failure;
        asked.push_back({board->first, board->second, told});
        ++board;
    }
    ASSERT_TRUE(idle(*lane));

    for (const auto& [which, value] : last)
        EXPECT_EQ(holds(which), value) << "board " << which;
    const auto history = carried();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!asked[i].told->done)
            continue;
        std::set<std::string> askedLater;
        for (std::size_t j = i + 1; j < asked.size(); ++j)
            if (asked[j].board == asked[i].board)
                askedLater.insert(asked[j].value);
        const auto doneAt = std::chrono::duration_cast<std::chrono::microseconds>(asked[i].told->at.time_since_epoch());
        for (const auto& [path, value, at] : history) {
            if (path == "/com/kovanta/Test1/PowerBoards/" + asked[i].board &&
                static_cast<long long>(at) > doneAt.count()) {
                EXPECT_TRUE(askedLater.count(value))
                    << "ask " << i << " of board " << asked[i].board << " (" << ownerText(asked[i].value)
                    << ") was done before " << ownerText(value) << " was carried out";
            }
        }
    }
    EXPECT_LE(lane->counts().mostUnanswered, 4U);
    if (row.hang == Hang::None)
        return;
    // Each board: the wish that was at the peer, then the latest only (its
    // caller may ask it again once it went out).
    for (const auto& [which, value] : last) {
        const std::string number = which;  // a lambda takes no structured binding
        std::vector<std::string> values;
        for (const auto& [path, carriedValue, at] : history)
            if (path == "/com/kovanta/Test1/PowerBoards/" + number)
                values.push_back(ownerText(carriedValue));
        const auto first = std::find_if(sequence.begin(), sequence.end(),
                                        [&](const auto& each) { return each.first == number; });
        std::vector<std::string> expected = {ownerText(first->second)};
        expected.resize(std::max<std::size_t>(values.size(), 2), ownerText(value));
        EXPECT_EQ(values, expected) << "board " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(PeerLane,
                         LastWishTest,
                         ::testing::Values(LastWishRow{"LatePeerWaitingCallers", 1500, Hang::None, Form::Waiting},
                                           LastWishRow{"LatePeerAsyncCallers", 1500, Hang::None, Form::Async},
                                           LastWishRow{"HungPeerWaitingCallers", 0, Hang::Stopped, Form::Waiting},
                                           LastWishRow{"HungPeerAsyncCallers", 0, Hang::Stopped, Form::Async},
                                           LastWishRow{"StalledLoopWaitingCallers", 0, Hang::Stalled, Form::Waiting},
                                           LastWishRow{"StalledLoopAsyncCallers", 0, Hang::Stalled, Form::Async}),
                         [](const auto& row) { return std::string(row.param.name); });

// A peer stops while three wishes of one key are asked, the first the
// highest (a limit of 12, then 6, then 7), each caller waiting longer than
// the hang lasts. The peer gets the first; the later ones wait in the lane
// and replace each other. Once it goes on and has answered the first, the
// latest goes out: the peer carries out the first and then the latest,
// never the one between, whose caller hears that it was overtaken.
TEST_F(PeerLaneTest, AStoppedPeerGetsTheFirstWishOfAKeyThenOnlyTheLatest)
{
    startPeer(0);
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);
    std::vector<std::shared_ptr<Told>> told;
    {
        testtools::Hung hung(*peer);
        for (const char* value : {"12", "6", "7"}) {
            auto each = std::make_shared<Told>();
            PeerLane::Outcome outcome;
            outcome.take = [each](const Glib::VariantContainerBase&) { each->done = true; };
            outcome.failed = [each](const std::string& why, bool overdue) {
                each->failure = why;
                each->overdue = overdue;
            };
            lane->ask(wish("2", value, testtools::scaled(60s)), alive, outcome);
            told.push_back(each);
        }
        // The first at the peer, the latest waiting, the one between replaced.
        ASSERT_TRUE(testtools::eventually([&] {
            const PeerLane::Counts counts = lane->counts();
            return counts.unanswered == 1 && counts.waiting == 1 && counts.overtaken == 1;
        }));
    }
    ASSERT_TRUE(testtools::pumpUntil(
        [&] {
            return std::all_of(told.begin(), told.end(), [](const auto& t) { return t->done || !t->failure.empty(); });
        },
        testtools::scaled(20s)));
    EXPECT_TRUE(told[0]->done) << told[0]->failure;
    EXPECT_EQ(told[1]->failure, "Overtaken by a later call of board 2");
    EXPECT_FALSE(told[1]->overdue);
    EXPECT_TRUE(told[2]->done) << told[2]->failure;
    ASSERT_TRUE(idle(*lane));
    std::vector<std::string> values;
    for (const auto& [path, value, at] : carried())
        if (path == "/com/kovanta/Test1/PowerBoards/2")
            values.push_back(value);
    EXPECT_EQ(values, (std::vector<std::string>{"12", "7"}));
}

class FormTest : public PeerLaneTest, public ::testing::WithParamInterface<Form> {};

// A request the peer never answers keeps its slot at the bus; the next
// request goes out beside it and is answered. The same request asked again
// joins the one at the bus. With `failWhenFull`, a request asked while the
// lane's slots are taken fails at once, unless it joins one.
TEST_P(FormTest, ARequestNeverAnsweredHoldsBackNoOther)
{
    startPeer(0);
    PeerLane::Settings settings;
    settings.connection = bus.connect();
    settings.atBus = 2;
    settings.failWhenFull = true;
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName, settings);

    const auto never = ask(*lane, request("unanswered", 50ms), GetParam(), alive);
    EXPECT_TRUE(never->overdue) << never->failure;
    const auto next = ask(*lane, request("b", testtools::scaled(5s)), GetParam(), alive);
    EXPECT_TRUE(next->done) << next->failure;
    EXPECT_EQ(next->reply, "b");
    EXPECT_EQ(lane->counts().sent, 2U);

    EXPECT_TRUE(ask(*lane, request("unanswered", 50ms), GetParam(), alive)->overdue);
    EXPECT_EQ(lane->counts().joined, 1U);
    const auto second = ask(*lane, request("unanswered too", 50ms), GetParam(), alive);
    EXPECT_TRUE(second->overdue) << second->failure;
    EXPECT_EQ(lane->counts().unanswered, 2U);

    const auto refused = ask(*lane, request("c", testtools::scaled(5s)), GetParam(), alive);
    EXPECT_FALSE(refused->done);
    EXPECT_FALSE(refused->overdue);
    EXPECT_NE(refused->failure.find("2 calls to com.kovanta.frameworktest are unanswered"), std::string::npos)
        << refused->failure;
    EXPECT_EQ(lane->counts().refused, 1U);
    EXPECT_TRUE(ask(*lane, request("unanswered too", 50ms), GetParam(), alive)->overdue);
    EXPECT_EQ(lane->counts().joined, 2U);
    EXPECT_EQ(lane->counts().sent, 3U);
}

// A hang of the peer for more than the bus's 128 slots of retries (each a
// wish of board 2, a wish of board 10 and a request, each given up after a
// few milliseconds): the lane holds at most its 4 calls at the bus (the
// first wish of each board and a probe, and a request when one went out
// before a wish waited in front of the others), the same connection still
// calls a healthy peer, what waits is overtaken, joined or dropped, and
// once the peer goes on it holds the last wishes.
TEST_P(FormTest, AHangCostsTheLaneItsCallsAtTheBusAndNoMore)
{
    startPeer(0);
    testtools::FakeService healthy(bus.address(), "com.kovanta.healthy");
    healthy.serve("/",
                  "<node><interface name='com.kovanta.Test.Ping'><method "
                  "name='Ping'/></interface></node>");
    healthy.onMethod("/", "com.kovanta.Test.Ping", "Ping",
                     [](const testtools::FakeService::Call&) { return Glib::VariantContainerBase(); });
    healthy.ownName();
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);
    {
        testtools::Hung hung(*peer);
        for (int retry = 0; retry < 150; ++retry) {
            ask(*lane, wish("2", std::to_string(retry % 3), 5ms), GetParam(), alive);
            ask(*lane, wish("10", retry % 2 ? "" : "6", 5ms), GetParam(), alive);
            ask(*lane, request(retry % 2 ? "a" : "b", 5ms), GetParam(), alive);
        }
        const PeerLane::Counts counts = lane->counts();
        EXPECT_GE(counts.unanswered, 3U);
        EXPECT_LE(counts.mostUnanswered, 4U);
        EXPECT_EQ(counts.overdue, 450U);
        EXPECT_GT(counts.overtaken, 0U);
        EXPECT_GT(counts.dropped, 0U);
        const auto ping = testtools::callMethod(framework::dbus::getSystemBusConnection(), "com.kovanta.healthy", "/",
                                                "com.kovanta.Test.Ping", "Ping");
        EXPECT_TRUE(ping.ok) << ping.errorName << ": " << ping.errorMessage;
    }
    ASSERT_TRUE(idle(*lane));
    EXPECT_EQ(holds("2"), "2");
    EXPECT_EQ(holds("10"), "none");
    EXPECT_LE(lane->counts().sent, 10U);
    EXPECT_LE(lane->counts().mostUnanswered, 4U);
}

// A wish whose reply never comes (the peer carried it out and answered what
// came after it): past its time-out it holds back neither the next wish of
// its key nor the "done" of a later wish, once the peer has answered a call
// sent after it: a wish of another board, or else the lane's probe. The
// wish keeps its slot.
TEST_P(FormTest, AReplyThatNeverComesHoldsNothingBackPastItsTimeOut)
{
    startPeer(0);
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);
    const struct {
        const char* name;
        const char* swallowed;  // the wish of board 2 that is never answered
        const char* other;      // the board of a wish asked after it; none: nothing else is asked
        unsigned probes;        // the lane's probes that show it lost
    } cases[] = {
        {"nothing else is asked", "unanswered 1", nullptr, 1},
        {"a wish of board 10 is asked", "unanswered 2", "10", 0},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerLane::Counts before = lane->counts();
        const auto swallowed = ask(*lane, wish("2", c.swallowed, 200ms), GetParam(), alive);
        EXPECT_TRUE(swallowed->overdue) << swallowed->failure;
        if (c.other) {
            const auto other = ask(*lane, wish(c.other, "c", testtools::scaled(20s)), GetParam(), alive);
            EXPECT_TRUE(other->done) << other->failure;
        }
        const auto next = ask(*lane, wish("2", "b", testtools::scaled(20s)), GetParam(), alive);
        EXPECT_TRUE(next->done) << next->failure;
        const PeerLane::Counts after = lane->counts();
        EXPECT_EQ(after.lost, before.lost + 1);
        EXPECT_EQ(after.probes, before.probes + c.probes);
        EXPECT_EQ(after.unanswered, before.unanswered + 1);
        expected.insert(expected.end(), {c.swallowed, "b"});
    }
    std::vector<std::string> values;
    for (const auto& [path, value, at] : carried())
        if (path == "/com/kovanta/Test1/PowerBoards/2")
            values.push_back(value);
    EXPECT_EQ(values, expected);
}

// What the peer answers and what the lane makes of it: an error reply as it
// came, a reply of another type, a call that cannot be sent, a peer that
// leaves while it hangs (the bus answers; the next owner gets the next call).
TEST_P(FormTest, FailuresReachTheCallerAsTheyCame)
{
    startPeer(0);
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);

    PeerLane::Call raise;
    raise.objectPath = "/com/kovanta/Test1";
    raise.interfaceName = "com.kovanta.Test1";
    raise.method = "Raise";
    raise.parameters = text("argument");
    const auto refused = ask(*lane, raise, GetParam(), alive);
    EXPECT_NE(refused->failure.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << refused->failure;

    PeerLane::Call other = request("b", testtools::scaled(5s));
    other.replyType = "(u)";
    const auto mistyped = ask(*lane, other, GetParam(), alive);
    EXPECT_FALSE(mistyped->done);
    EXPECT_EQ(mistyped->failure, "The reply of Ask has type (s), not (u)");

    PeerLane::Call broken = request("b", testtools::scaled(5s));
    broken.objectPath = "no path";
    EXPECT_EQ(ask(*lane, broken, GetParam(), alive)->failure, "\"no path\" is no object path");

    {
        testtools::Hung hung(*peer);
        EXPECT_TRUE(ask(*lane, wish("2", "10", 50ms), GetParam(), alive)->overdue);
        peer->process().signal(SIGKILL);
        ASSERT_TRUE(peer->waitForExit(5s));
    }
    ASSERT_TRUE(idle(*lane));
    startPeer(0);
    const auto again = ask(*lane, wish("2", "16", testtools::scaled(5s)), GetParam(), alive);
    EXPECT_TRUE(again->done) << again->failure;
    EXPECT_EQ(holds("2"), "16");
}

INSTANTIATE_TEST_SUITE_P(PeerLane, FormTest, ::testing::Values(Form::Waiting, Form::Async), [](const auto& row) {
    return row.param == Form::Waiting ? "Waiting" : "Async";
});

// The asynchronous form: what `take` throws is the caller's failure, a
// late answer still goes to `take` after the time-out was told, and nothing
// is called once `alive` has expired.
TEST_F(PeerLaneTest, TheAsynchronousFormTellsEachCallerOnceInOrder)
{
    startPeer(300);
    const std::shared_ptr<PeerLane> lane = PeerLane::of(testBusName);

    std::vector<std::string> heard;
    PeerLane::Outcome throwing;
    throwing.take = [](const Glib::VariantContainerBase&) { throw std::runtime_error("cannot take it"); };
    throwing.failed = [&](const std::string& why, bool overdue) {
        heard.push_back(why + (overdue ? " (overdue)" : ""));
    };
    throwing.ended = [&] { heard.push_back("ended"); };
    lane->ask(request("b", testtools::scaled(5s)), alive, throwing);
    ASSERT_TRUE(testtools::pumpUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"cannot take it", "ended"}));

    heard.clear();
    PeerLane::Outcome late = throwing;
    late.take = [&](const Glib::VariantContainerBase&) { heard.push_back("taken"); };
    lane->ask(request("c", 20ms), alive, late);
    ASSERT_TRUE(testtools::pumpUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"Timeout was reached (overdue)", "taken", "ended"}));

    heard.clear();
    auto gone = std::make_shared<int>(0);
    const unsigned sent = lane->counts().sent;
    lane->ask(request("d", testtools::scaled(5s)), gone, late);
    gone.reset();
    // The ask reaches the lane on the lane's thread: idle only once it has.
    ASSERT_TRUE(testtools::eventually([&] { return lane->counts().sent == sent + 1; }));
    ASSERT_TRUE(idle(*lane));
    testtools::pumpFor(50ms);
    EXPECT_TRUE(heard.empty());
}

}  // namespace
