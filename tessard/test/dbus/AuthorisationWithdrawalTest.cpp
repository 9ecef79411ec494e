// dbus::AuthorisationWithdrawal against a fake gatewarden on the private
// bus: RemoteDeauthorization asked again with a back-off until gatewarden
// has answered a call and reports 0, whatever gatewarden does with the call
// (answers, refuses, answers only much later, is away); a call without an
// answer stays the one call in flight until it is answered; a 0 after an
// answered call ends it, so a later tap is left alone.

#include "FakePeers.hpp"

#include "dbus/AuthorisationWithdrawal.hpp"

#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

class WithdrawalTest : public ::testing::Test {
protected:
    // A gatewarden whose board is authorised (1, as tessard follows it in
    // `status`); RemoteDeauthorization as the counts say, and a call that it
    // answers withdraws the authorisation (0).
    std::unique_ptr<testtools::FakeService> gatewarden()
    {
        auto service = tessardtest::startGatewarden(bus, 1);
        service->onMethodDeferred(
            tessardtest::gatewardenPath, tessardtest::authorizationManagement, "RemoteDeauthorization",
            [this](const testtools::FakeService::Call&, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
                const unsigned call = ++received;
                std::lock_guard<std::mutex> lock(mutex);
                if (call <= refusals) {
                    reply->returnError(Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "not now"));
                    return;
                }
                if (call <= refusals + unanswered) {
                    held.push_back(std::move(reply));  // answered by answerHeld()
                    return;
                }
                status = 0;
                reply->returnValue({});
            });
        return service;
    }

    std::unique_ptr<dbus::AuthorisationWithdrawal> withdrawal(std::chrono::milliseconds timeout = 200ms)
    {
        dbus::AuthorisationWithdrawal::Settings settings;
        settings.timeout = timeout;
        settings.firstRetry = 10ms;
        settings.longestRetry = 40ms;
        return std::make_unique<dbus::AuthorisationWithdrawal>(
            [this]() -> std::optional<std::uint32_t> {
                std::lock_guard<std::mutex> lock(mutex);
                return status;
            },
            [this] { ++withdrawals; }, settings);
    }

    // Answers the calls held so far: the authorisation is withdrawn.
    void answerHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = 0;
        for (const auto& reply : held)
            reply->returnValue({});
        held.clear();
    }

    void setStatus(std::optional<std::uint32_t> now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = now;
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    std::atomic<unsigned> received{0};
    unsigned withdrawals = 0;  // ends heard (main loop)
    std::mutex mutex;  // guards the fields below
    std::optional<std::uint32_t> status = 1u;  // gatewarden's status as tessard follows it
    unsigned refusals = 0;
    unsigned unanswered = 0;
    std::vector<std::shared_ptr<testtools::FakeService::PendingReply>> held;
};

}  // namespace

// A call that gatewarden refuses, or that finds no gatewarden, is made
// again after a back-off until gatewarden has answered and reports 0; the
// failures are logged at warning once and at debug while they repeat. A call
// that gatewarden does not answer counts as failed after the time-out but is
// not made again beside it, however long gatewarden hangs: its answer ends
// the withdrawal the moment it comes. Without a 0 to see, the call is made
// again although it was answered.
TEST_F(WithdrawalTest, IsAskedAgainUntilGatewardenReportsZero)
{
    struct Case {
        const char* name;
        unsigned refusals;
        unsigned unanswered;  // held until the test answers them
        bool gatewardenAway;  // at first
        const char* firstFailure;
        unsigned calls;     // that reach gatewarden
        unsigned failures;  // after gatewarden is there
    } const cases[] = {
        {"refused twice", 2, 0, false, "Withdrawing gatewarden's authorisation failed: not now", 3, 2},
        {"answered only long after the time-out", 0, 1, false,
         "Withdrawing gatewarden's authorisation failed: Timeout was reached", 1, 1},
        {"gatewarden away at first", 0, 0, true, "Withdrawing gatewarden's authorisation failed: ", 1, 0},
        {"answered at once", 0, 0, false, nullptr, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        received = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            status = 1u;
            refusals = c.refusals;
            unanswered = c.unanswered;
        }
        std::unique_ptr<testtools::FakeService> fake;
        if (!c.gatewardenAway)
            fake = gatewarden();
        // A gatewarden that answers at once is never overdue, however slow
        // the machine: only the held call meets the time-out.
        auto asking = withdrawal(c.unanswered > 0 ? 200ms : 10s);
        asking->ask();
        if (c.gatewardenAway) {
            ASSERT_TRUE(testtools::pumpUntil([&] { return asking->counts().failures >= 2; }));
            fake = gatewarden();
        }
        const unsigned failuresBefore = asking->counts().failures;
        if (c.unanswered > 0) {
            ASSERT_TRUE(testtools::pumpUntil([&] { return asking->counts().failures > failuresBefore; }));
            // Five time-outs and many back-offs long.
            testtools::pumpUntil([] { return false; }, 1s);
            EXPECT_EQ(asking->counts().calls, 1u) << "made again beside the call in flight";
            EXPECT_TRUE(asking->lasts());
            answerHeld();
        }
        ASSERT_TRUE(testtools::pumpUntil([&] { return received.load() > 0 && !asking->lasts(); }, 10s))
            << received.load();
        EXPECT_EQ(received, c.calls);
        EXPECT_EQ(asking->counts().failures, failuresBefore + c.failures);
        if (c.firstFailure) {
            EXPECT_EQ(journal.countContaining(c.firstFailure), asking->counts().failures);
            EXPECT_EQ(journal.messages(LOG_WARNING).size(), 1u);
        }
        EXPECT_EQ(journal.countContaining("gatewarden answered the withdrawal after "), c.unanswered);
        EXPECT_TRUE(journal.contains(LOG_INFO, "gatewarden has withdrawn its authorisation of the power board"));
        EXPECT_EQ(withdrawals, 1u);
        withdrawals = 0;
        // Withdrawn: nothing is asked any more, also when gatewarden's 1 comes
        // again (a tap after the withdrawal is left alone).
        setStatus(1u);
        asking->statusReported();
        const unsigned calls = asking->counts().calls;
        testtools::pumpFor(100ms);
        EXPECT_EQ(asking->counts().calls, calls);
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
    }
}

// An answered call is not enough: until tessard sees gatewarden's 0 the call
// is made again; a 0 already known when the call is answered ends it at
// once. A new ask() starts afresh with the first wait of the back-off, also
// while the one before is still asked again.
TEST_F(WithdrawalTest, EndsWithGatewardensZeroAndStartsAfreshAtEachAsk)
{
    auto fake = gatewarden();
    auto asking = withdrawal();
    // gatewarden answers, but its 0 does not reach tessard yet.
    fake->onMethod(tessardtest::gatewardenPath, tessardtest::authorizationManagement, "RemoteDeauthorization",
                   [this](const testtools::FakeService::Call&) {
                       ++received;
                       return Glib::VariantContainerBase();
                   });
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return received.load() >= 3; }));
    EXPECT_TRUE(asking->lasts());
    setStatus(0u);
    asking->statusReported();
    EXPECT_FALSE(asking->lasts());
    const unsigned calls = asking->counts().calls;
    testtools::pumpFor(100ms);
    EXPECT_EQ(asking->counts().calls, calls);

    // gatewarden had 0 already: one answered call, and it is over.
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return !asking->lasts(); }));
    EXPECT_EQ(asking->counts().calls, calls + 1);
    EXPECT_EQ(journal.countContaining("Asking gatewarden to withdraw its authorisation of the power board"), 2u);
    EXPECT_EQ(withdrawals, 2u);
}

// A withdrawal asked for while the previous one's back-off has grown starts
// from the first wait again: a refusal then is asked again after the first
// wait, not the grown one.
TEST_F(WithdrawalTest, ANewWithdrawalStartsWithTheFirstWait)
{
    auto fake = gatewarden();
    {
        std::lock_guard<std::mutex> lock(mutex);
        refusals = 1000;  // refuses until told otherwise
    }
    auto asking = withdrawal();  // waits of 10, 20, 40, 40 ... ms
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return received.load() >= 4; }, 10s));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Asking gatewarden to withdraw its authorisation again in 40 ms"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        refusals = received.load() + 2;  // the next calls are refused too
    }
    journal.clear();
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return !asking->lasts(); }, 10s));
    const auto waits = journal.messages(LOG_DEBUG);
    const auto first = std::find_if(waits.begin(), waits.end(), [](const std::string& line) {
        return line.find("Asking gatewarden to withdraw its authorisation again in") == 0;
    });
    ASSERT_NE(first, waits.end());
    EXPECT_EQ(*first, "Asking gatewarden to withdraw its authorisation again in 10 ms");
}
