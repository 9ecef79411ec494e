// dbus::AuthorisationWithdrawal against a fake gatewarden on the private
// bus: asked again with a back-off while the hold lasts, whatever gatewarden
// does with the call (answers, refuses, never answers, is away), and only
// for what the hold's condition says about gatewarden's authorisation read
// at that moment.

#include "FakePeers.hpp"

#include "dbus/AuthorisationWithdrawal.hpp"

#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>

#include <giomm/dbuserror.h>
#include <glibmm/checksum.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string earlierTag = "CARD-0001";

std::string digestOf(const std::string& tag)
{
    return Glib::Checksum::compute_checksum(Glib::Checksum::CHECKSUM_SHA256, tag);
}

class WithdrawalTest : public ::testing::Test {
protected:
    // A gatewarden that holds `tag` at 1; RemoteDeauthorization as `answer`
    // says, and a call that it answers withdraws the authorisation (0 on
    // both versions, as gatewarden publishes it).
    std::unique_ptr<testtools::FakeService> gatewardenWith(const std::string& tag)
    {
        auto service = tessardtest::startGatewarden(bus, 1);
        service->setProperty(tessardtest::gatewarden2BoardPath(1), tessardtest::authorizationState2, "AuthorizedTag",
                             tessardtest::authorizedTag2(tag, 0), false);
        service->onMethodDeferred(
            tessardtest::gatewardenPath, tessardtest::authorizationManagement, "RemoteDeauthorization",
            [this, raw = service.get()](const testtools::FakeService::Call&,
                                        std::shared_ptr<testtools::FakeService::PendingReply> reply) {
                const unsigned call = ++received;
                std::lock_guard<std::mutex> lock(mutex);
                if (call <= refusals) {
                    reply->returnError(Gio::DBus::Error(Gio::DBus::Error::ACCESS_DENIED, "not now"));
                    return;
                }
                if (call <= refusals + unanswered) {
                    held.push_back(std::move(reply));  // the caller's time-out ends it
                    return;
                }
                raw->setProperty(tessardtest::gatewarden2BoardPath(1), tessardtest::authorizationState2,
                                 "ChargingAuthStatus", Glib::Variant<guint32>::create(0), true);
                withdrawn = true;
                reply->returnValue({});
            });
        return service;
    }

    // The hold of the core: it lasts until gatewarden has withdrawn (the
    // 0 would reach the core through the listener), and wants the earlier
    // tag's 1 withdrawn.
    std::unique_ptr<dbus::AuthorisationWithdrawal> withdrawal()
    {
        dbus::AuthorisationWithdrawal::Settings settings;
        settings.timeout = 200ms;
        settings.firstRetry = 10ms;
        settings.longestRetry = 40ms;
        return std::make_unique<dbus::AuthorisationWithdrawal>(
            dbus::AuthorisationWithdrawal::Hold{
                [this] { return lasts && !withdrawn; },
                [](const Charging::GatewardenAuthorisation& now) {
                    return now.status == 1 && now.tag.digest == digestOf(earlierTag);
                }},
            settings);
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    std::atomic<unsigned> received{0};
    std::atomic<bool> withdrawn{false};
    std::atomic<bool> lasts{true};
    std::mutex mutex;  // guards the fields below
    unsigned refusals = 0;
    unsigned unanswered = 0;
    std::vector<std::shared_ptr<testtools::FakeService::PendingReply>> held;
};

}  // namespace

// A call that gatewarden refuses, or never answers, is made again after a
// back-off until gatewarden has withdrawn; the failures are logged at
// warning once and at debug while they repeat.
TEST_F(WithdrawalTest, IsAskedAgainUntilGatewardenHasWithdrawn)
{
    struct Case {
        const char* name;
        unsigned refusals;
        unsigned unanswered;
        const char* firstFailure;
    } const cases[] = {
        {"refused twice", 2, 0, "Withdrawing gatewarden's authorisation failed: not now"},
        {"not answered twice", 0, 2, "Withdrawing gatewarden's authorisation failed: Timeout was reached"},
        {"answered at once", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        received = 0;
        withdrawn = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            refusals = c.refusals;
            unanswered = c.unanswered;
        }
        auto gatewarden = gatewardenWith(earlierTag);
        auto asking = withdrawal();
        asking->ask();
        ASSERT_TRUE(testtools::pumpUntil([&] { return withdrawn.load(); }, 10s)) << received.load();
        EXPECT_EQ(received, c.refusals + c.unanswered + 1);
        EXPECT_EQ(asking->counts().calls, received.load());
        EXPECT_EQ(asking->counts().failures, c.refusals + c.unanswered);
        if (c.firstFailure) {
            EXPECT_EQ(journal.count(c.firstFailure, LOG_WARNING), 1u);
            EXPECT_EQ(journal.count(c.firstFailure, LOG_DEBUG), 1u);
        }
        // Withdrawn: nothing is asked any more.
        const unsigned reads = asking->counts().reads;
        asking->ask();
        testtools::pumpUntil([] { return false; }, 100ms);
        EXPECT_EQ(asking->counts().reads, reads);
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
    }
}

// What gatewarden holds at the moment decides: another tag's 1 (a tap for
// the vehicle there now) is never withdrawn, and is looked at again while
// the hold lasts; a gatewarden that is away is read again until it is back.
TEST_F(WithdrawalTest, WithdrawsOnlyWhatTheHoldWantsAndReadsAgainWhileItLasts)
{
    auto other = gatewardenWith("CARD-0002");
    auto asking = withdrawal();
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return asking->counts().reads >= 3; }));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(asking->counts().calls, 0u);
    lasts = false;
    const unsigned reads = asking->counts().reads;
    testtools::pumpUntil([] { return false; }, 150ms);
    EXPECT_LE(asking->counts().reads, reads + 1) << "one read may have been on its way";

    other.reset();
    lasts = true;
    asking->ask();
    ASSERT_TRUE(testtools::pumpUntil([&] { return asking->counts().failures >= 2; }));
    EXPECT_EQ(journal.countContaining("Reading gatewarden's authorisation for its withdrawal failed"),
              asking->counts().failures);
    auto back = gatewardenWith(earlierTag);
    EXPECT_TRUE(testtools::pumpUntil([&] { return withdrawn.load(); }, 10s));
}
