/*
 * Checks how CommunicationProcesses wraps a callable in further behaviour: pacing, retrying,
 * reporting through a promise, or storing a record. Most tests build a process around a lambda
 * that runs a ScriptedCall, run it, then look at the recorded attempts and the captured journal.
 * The wrappers nest, with the retry process outside the KEX process, so a repetition passes
 * through the pacing again. The last two tests make a new process per exchange from one
 * CommunicationProcesses object, so what they expect depends on that object remembering the
 * previous answer. Time is real here, and gaps are checked only against lower bounds, so a slow
 * machine does not fail them.
 */
#include "tessard/src/communication/CommunicationProcesses.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"

#include <JournalCapture.hpp>
#include <Records.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::CommunicationProcesses;
using Clock = std::chrono::steady_clock;

namespace {

struct Attempt {
    Clock::time_point start;
    Clock::time_point end;
};

// A KEX call that records when it ran and fails as scripted: the first
// `failures` attempts throw what `thrower` throws.
struct ScriptedCall {
    // One entry per call, failed or not; its size also tells the next call which attempt it is.
    std::vector<Attempt> attempts;
    int failures = 0;
    // Has to throw: if it returned normally, a scripted failure would count as a success.
    std::function<void()> thrower = [] { throw Kex::ReadingResponseFailure(); };

    void operator()()
    {
        Attempt attempt{Clock::now(), {}};
        // Evaluated before the push_back below, so size() is the zero-based index of this attempt.
        // With failures = 1 the first call sees 0 < 1 and throws, the second sees 1 < 1 and
        // succeeds.
        const bool fail = static_cast<int>(attempts.size()) < failures;
        attempt.end = Clock::now();
        // Stored before the throw; otherwise failed attempts would be missing from the counts and
        // gaps.
        attempts.push_back(attempt);
        if (fail)
            thrower();
    }
};

// Measures from the end of one attempt to the start of the next, so the time spent inside a call
// does not count as waiting. The cast truncates: a pause of 19.9 ms becomes 19 and fails a check
// for 20.
std::chrono::milliseconds gap(const Attempt& earlier, const Attempt& later)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(later.start - earlier.end);
}

// The fixed 2000 is the time-out of one read in milliseconds, on which the last test of this file
// builds its row of 2000 ms.
CommunicationConfig timing(std::uint32_t kexInterval, std::uint32_t retryInterval, std::uint32_t maxRetryNumber)
{
    return {kexInterval, 2000, retryInterval, maxRetryNumber};
}

}  // namespace

TEST(CommunicationProcesses, KeepsKexIntervalBetweenExchangesWhateverTheirOutcome)
{
    // With interval 0 the gap check holds trivially, so that round only shows that three calls
    // make three exchanges.
    for (std::uint32_t interval : {0U, 30U}) {
        SCOPED_TRACE(interval);
        CommunicationProcesses processes(timing(interval, 0, 0));
        ScriptedCall call;
        call.failures = 1;  // the first exchange fails: the gap after it counts too
        // The lambda captures call by reference. Passing call itself would let the process work on
        // a copy, and the attempts looked at below would stay empty.
        auto process = processes.createKexCommandCallProcess([&] { call(); });
        // No retry process is wrapped around it, so the failure reaches the caller and the
        // exchange is not repeated.
        EXPECT_THROW(process(), Kex::ReadingResponseFailure);
        process();
        process();
        ASSERT_EQ(call.attempts.size(), 3u);
        for (std::size_t i = 1; i < call.attempts.size(); ++i)
            EXPECT_GE(gap(call.attempts[i - 1], call.attempts[i]), std::chrono::milliseconds(interval)) << i;
    }
}

TEST(CommunicationProcesses, RetriesWithExponentialBackOffUpToMaxRetryNumber)
{
    struct Case {
        std::uint32_t maxRetryNumber;
        int failures;
        std::size_t attempts;
        bool succeeds;
    };
    // A run makes at most 1 + maxRetryNumber attempts. {3, 5, 4, false}: five scripted failures
    // outlast the four attempts, so the last exception comes out. {3, 2, 3, true}: the third
    // attempt succeeds and the fourth is never made.
    const Case cases[] = {
        {1, 0, 1, true},  {1, 1, 2, true},  {1, 5, 2, false},
        {3, 5, 4, false}, {3, 2, 3, true},  {0, 5, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "maxRetryNumber " << c.maxRetryNumber << ", failures " << c.failures);
        testtools::JournalCapture journal;
        // The KEX interval is 0, so the gaps measured below can only come from the retry interval
        // of 10 ms.
        CommunicationProcesses processes(timing(0, 10, c.maxRetryNumber));
        ScriptedCall call;
        call.failures = c.failures;
        auto process = processes.createRetryProcess(processes.createKexCommandCallProcess([&] { call(); }));
        if (c.succeeds)
            EXPECT_NO_THROW(process());
        else
            EXPECT_THROW(process(), Kex::ReadingResponseFailure);
        ASSERT_EQ(call.attempts.size(), c.attempts);
        for (std::size_t k = 1; k < call.attempts.size(); ++k)  // 10, 20, 40 ms
            EXPECT_GE(gap(call.attempts[k - 1], call.attempts[k]), std::chrono::milliseconds(10 << (k - 1))) << k;
        const auto retries = journal.messages(LOG_DEBUG);
        // One message per repetition, not per failure: with {3, 5, 4, false} four attempts fail
        // but only three messages appear, as nothing follows the last one.
        EXPECT_EQ(retries.size(), c.attempts - 1);
        for (const auto& line : retries)
            EXPECT_EQ(line, "Retry command execution due to failure: reading response failed");
    }
}

TEST(CommunicationProcesses, NeverRepeatsAnArgumentOutOfRange)
{
    for (std::uint32_t maxRetryNumber : {0U, 1U, 3U}) {
        SCOPED_TRACE(maxRetryNumber);
        testtools::JournalCapture journal;
        CommunicationProcesses processes(timing(0, 10, maxRetryNumber));
        ScriptedCall call;
        // More failures than the largest round could use up (1 + 3 attempts), so a wrongly
        // repeated call would show in the count.
        call.failures = 10;
        call.thrower = [] { throw Kex::OutOfRange(5999, 6000, 32000); };
        auto process = processes.createRetryProcess(processes.createKexCommandCallProcess([&] { call(); }));
        // Caught by hand instead of with EXPECT_THROW because the text is compared too: the
        // exception must arrive with its numbers intact.
        try {
            process();
            FAIL() << "no exception";
        } catch (const Kex::OutOfRange& error) {
            EXPECT_STREQ(error.what(), Kex::OutOfRange(5999, 6000, 32000).what());
        }
        EXPECT_EQ(call.attempts.size(), 1u);
        // Without repetitions there is nothing to announce, not even this.
        const auto errors = journal.messages(LOG_ERR);
        if (maxRetryNumber == 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], std::string("Command execution failed - no retries: ") +
                                     Kex::OutOfRange(5999, 6000, 32000).what());
        }
    }
}

TEST(CommunicationProcesses, AnExceptionOfAnotherTypeEndsTheRetriesAtOnce)
{
    testtools::JournalCapture journal;
    CommunicationProcesses processes(timing(0, 10, 3));
    ScriptedCall call;
    call.failures = 10;
    // An int is not derived from std::exception, so a handler for that class does not see it.
    call.thrower = [] { throw 7; };
    auto process = processes.createRetryProcess(processes.createKexCommandCallProcess([&] { call(); }));
    EXPECT_THROW(process(), int);
    EXPECT_EQ(call.attempts.size(), 1u);
    // Asked without a level, so neither a retry message nor the "no retries" error may appear.
    EXPECT_TRUE(journal.messages().empty());
}

TEST(CommunicationProcesses, TheOutcomeWrapperReportsValueExceptionOrABrokenPromise)
{
    {
        std::promise<void> promise;
        // The future has to be taken before the promise is moved into the process, since a
        // moved-from promise has no shared state left.
        auto outcome = promise.get_future();
        CommunicationProcesses::createUpdateProcess([] {}, std::move(promise))();
        EXPECT_NO_THROW(outcome.get());
    }
    {
        std::promise<void> promise;
        auto outcome = promise.get_future();
        auto process = CommunicationProcesses::createUpdateProcess([] { throw 3; }, std::move(promise));
        // The exception travels only through the promise; whoever runs the process must not see
        // it.
        EXPECT_NO_THROW(process());
        EXPECT_THROW(outcome.get(), int);
    }
    {
        // A process dropped unrun (a queue destroyed with it) answers its caller.
        std::promise<void> promise;
        auto outcome = promise.get_future();
        { auto process = CommunicationProcesses::createUpdateProcess([] {}, std::move(promise)); }
        try {
            // Does not block: the inner scope has already destroyed the process and with it the
            // promise, which makes the future ready with an error.
            outcome.get();
            FAIL() << "no exception";
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
    }
}

TEST(CommunicationProcesses, AnUpdateProcessHandsItsRecordToTheStoreAfterAPacedQuery)
{
    auto store = std::make_shared<PowerBoardManager::DataStorageManager>();
    CommunicationProcesses processes(timing(20, 0, 0));
    ScriptedCall call;
    call.failures = 1;
    auto process = processes.createDataStorageUpdateProcess<Kex::VersionInfo>(
        [&] {
            // Runs before the record is built, so the first, failing query yields no record to
            // store.
            call();
            return tessardtest::versionInfo({{"SW", "9.9.9"}});
        },
        store);
    EXPECT_THROW(process(), Kex::ReadingResponseFailure);
    // The store still has no version after the failed query, and it reports that by throwing
    // instead of returning an empty string.
    EXPECT_THROW(store->getPbSoftwareVersion(), PowerBoardManager::InvalidData);
    process();
    EXPECT_EQ(store->getPbSoftwareVersion(), "9.9.9");
    ASSERT_EQ(call.attempts.size(), 2u);
    EXPECT_GE(gap(call.attempts[0], call.attempts[1]), 20ms);
}

// A success tells of the silence before it: the fallback callback once the
// board's communication time-out may have passed since the attempt answered
// before began (never at the first answer), also in place of the silence
// callback after failed attempts.
TEST(CommunicationProcesses, TellsOfASilenceAsLongAsTheBoardsTimeOutInPlaceOfFailedAttempts)
{
    struct Row {
        Clock::duration timeout;
        std::vector<std::string> heard;
    };
    // The rounds below fail 0, 0 and 1 times. With 0s any elapsed time reaches the time-out, so
    // the second and third answers each report a fallback. With 1h it is never reached, and only
    // the third, which needed a repetition, reports a silence.
    for (const Row& row : {Row{0s, {"fallback", "fallback"}}, Row{1h, {"silence"}}}) {
        // One retry is allowed, so the round with one failure still ends in an answer.
        CommunicationProcesses processes(timing(0, 0, 1));
        std::vector<std::string> heard;
        processes.setSilenceCallback([&](Clock::time_point) { heard.emplace_back("silence"); });
        processes.setFallbackCallback(row.timeout, [&](Clock::duration) { heard.emplace_back("fallback"); });
        for (const int failures : {0, 0, 1}) {
            ScriptedCall call;
            call.failures = failures;
            // There is no KEX process inside, so the report can only come with the answer, not
            // ahead of the exchange as in the next test.
            processes.createRetryProcess([&] { call(); })();
        }
        EXPECT_EQ(heard, row.heard);
    }
}

// The fallback is told before the exchange that the silence would reach
// goes out (with one read's time-out for the way of the frame), so that the
// exchange is decided on it; not again at its answer, and in place of the
// silence callback.
TEST(CommunicationProcesses, TellsOfTheBoardsFallbackBeforeTheExchangeThatReachesIt)
{
    struct Row {
        Clock::duration timeout;  // the board's communication time-out
        std::vector<std::string> heard;
    };
    // A time-out of one read's time-out (2000 ms): every exchange after the
    // first answered one reaches a board that may have fallen back.
    for (const Row& row : {Row{2000ms, {"exchange", "fallback", "exchange", "fallback", "exchange"}},
                           Row{1h, {"exchange", "exchange", "exchange"}}}) {
        CommunicationProcesses processes(timing(0, 0, 1));
        // The exchanges are logged in the same list as the callbacks, which makes their order part
        // of the comparison.
        std::vector<std::string> heard;
        processes.setSilenceCallback([&](Clock::time_point) { heard.emplace_back("silence"); });
        processes.setFallbackCallback(row.timeout, [&](Clock::duration) { heard.emplace_back("fallback"); });
        for (int i = 0; i < 3; ++i)
            processes.createRetryProcess(processes.createKexCommandCallProcess([&] { heard.emplace_back("exchange"); }))();
        EXPECT_EQ(heard, row.heard);
    }
}
