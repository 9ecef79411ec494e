/*
 * Drives the communication handler against a fake command handler that records commands, exchange
 * times and calling threads instead of using a serial line. The test and the handler share the
 * fake board and the data store: a test prepares replies, failures or stored records, calls the
 * handler, then compares the commands sent and the values stored. A handler call returns or throws
 * once its command has been dealt with on the worker thread, so results can be checked right after
 * it. Where the order of waiting commands matters, the fake's gate holds one exchange open while
 * others queue up behind it.
 */
#include "tessard/src/communication/CommunicationHandler.hpp"

#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>
#include <Records.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::ComBoardStatus;
using Kovanta_ChargePlatform::InstallationRegionCode;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::InvalidData;
using tessardtest::FakeCommandHandler;
using Handler = PowerBoardManager::CommunicationHandler<FakeCommandHandler>;

namespace {

// The handler is declared last and so is destroyed first, while the fixture still holds the board
// and the store. Tests call start() themselves because the pacing and retry settings differ
// between them.
class CommunicationHandlerTest : public testing::Test {
protected:
    // Short intervals: 20 ms between exchanges, 10 ms back-off base, one retry.
    void start(CommunicationConfig config = {20, 100, 10, 1})
    {
        handler = std::make_shared<Handler>(board, store, config);
    }

    // Writes the revision straight into the store, without a version query, so that the board's
    // command log holds just the calls under test.
    void knowRevision(const std::string& revision)
    {
        store->updateVersionInfo(tessardtest::versionInfo({{"BR", revision}}));
    }

    // Checks that no two exchanges overlapped and that at least `interval`
    // lay between the end of one and the start of the next.
    void expectPaced(std::chrono::milliseconds interval) const
    {
        // Compares neighbours in the log, so a log with fewer than two exchanges passes the loop
        // unchecked; the caller has to check the count itself.
        const auto exchanges = board->exchanges();
        for (std::size_t i = 1; i < exchanges.size(); ++i) {
            EXPECT_GE(exchanges[i].start, exchanges[i - 1].end) << "exchanges " << i - 1 << " and " << i << " overlap";
            EXPECT_GE(exchanges[i].start - exchanges[i - 1].end, interval) << "gap before exchange " << i;
        }
        // Counted by the fake while exchanges run, so it does not depend on the recorded times.
        EXPECT_LE(board->maxConcurrentExchanges(), 1);
    }

    std::shared_ptr<FakeCommandHandler> board = std::make_shared<FakeCommandHandler>();
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::shared_ptr<Handler> handler;
};

}  // namespace

TEST(CommunicationHandler, OpensItsCommandHandlerWithTheConfiguredReadTimeout)
{
    auto store = std::make_shared<DataStorageManager>();
    // Given a device path, the handler opens its own command handler, which the fake notes in
    // lastOpened(). The second setting is the read time-out; the distinct 1234 shows that no other
    // field was passed on.
    Handler handler(store, "/dev/ttyTEST", {0, 1234, 0, 0});
    EXPECT_EQ(FakeCommandHandler::lastOpened().first, "/dev/ttyTEST");
    EXPECT_EQ(FakeCommandHandler::lastOpened().second.count(), 1234u);
}

TEST_F(CommunicationHandlerTest, ExchangesOfConcurrentCallersNeverOverlapAndKeepTheInterval)
{
    start();
    // Gives an exchange some length; with instant ones an overlap could go unnoticed.
    board->setExchangeDuration(2ms);
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                if (t == 0)
                    handler->disableCharger();
                else if (t == 1)
                    (void)handler->setCurrentLimitFirst(Units::Current(16000), {}, {}, {});
                else
                    handler->triggerUpdateVersionInfo();
            }
        });
    for (auto& caller : callers)
        caller.join();
    // Three callers with five commands each. A repeated exchange would raise the count, a lost one
    // lower it.
    EXPECT_EQ(board->exchanges().size(), 15u);
    expectPaced(20ms);
    const auto threads = board->callingThreads();
    EXPECT_EQ(threads.size(), 1u) << "exchanges made on more than the worker";
}

TEST_F(CommunicationHandlerTest, ASilentBoardGetsMaxRetryNumberPlusOneAttemptsWithBackOff)
{
    testtools::JournalCapture journal;
    // The interval is 0, so the gaps measured below come from the back-off alone. Three retries
    // after the first attempt make four exchanges.
    start({0, 100, 10, 3});
    board->fail("", std::make_exception_ptr(Kex::ReadingResponseFailure()));
    EXPECT_THROW(handler->triggerUpdateConfigStatus(), Kex::ReadingResponseFailure);
    const auto exchanges = board->exchanges();
    ASSERT_EQ(exchanges.size(), 4u);
    for (std::size_t k = 1; k < exchanges.size(); ++k)  // back-off of 10, 20 and 40 ms
        EXPECT_GE(exchanges[k].start - exchanges[k - 1].end, std::chrono::milliseconds(10 << (k - 1))) << k;
    // One debug line for each retry; the fourth failure is not followed by another attempt and is
    // thrown to the caller instead.
    EXPECT_EQ(journal.messages(LOG_DEBUG).size(), 3u);
    // A failed query stores nothing, so the limit is still unknown.
    EXPECT_THROW(store->getCurrentLimit(), InvalidData);
}

TEST_F(CommunicationHandlerTest, AnArgumentOutOfRangeIsNeitherSentNorRepeated)
{
    testtools::JournalCapture journal;
    // These settings allow one retry, so a second attempt would be possible. The empty exchange
    // list shows that nothing was sent, the single error line that the refusal was not repeated.
    start();
    EXPECT_THROW(handler->setDefaultCurrentLimit(Units::Current(5999)), Kex::OutOfRange);
    EXPECT_TRUE(board->exchanges().empty());
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 1u);
}

TEST_F(CommunicationHandlerTest, SendsEachCommandAsItsKexCall)
{
    // Without retries and pacing, each call below gives exactly one entry in the command list, in
    // call order.
    start({0, 100, 0, 0});
    bool sent = false;
    handler->switchCharger(true, {}, sent);
    handler->disableCharger();
    // The argument is inverted for this pair: enabled after a lost communication is sent as
    // "oasaas,0", disabled as "oasaas,1".
    handler->setChargerEnabledAfterLostCommunication();
    handler->setChargerDisabledAfterLostCommunication();
    handler->setChargerEnabledAfterVehicleDisconnect();
    handler->enablePowerBoardCrcUsage();
    handler->disablePowerBoardCrcUsage();
    handler->enableCommunicationTimeout();
    handler->enableAcknowledgment();
    handler->unlockConnector();
    handler->triggerPowerBoardReset();
    handler->setCommunicationTimeout(Units::Time(300));
    handler->setStreamedStatusInterval(Units::Time(0));
    (void)handler->setCurrentLimitFirst(Units::Current(16000), {}, {}, {});
    handler->setDefaultCurrentLimit(Units::Current(16000));
    handler->setDimmingFactor(Units::Percent(80.0));
    handler->setSoftDipSwitches({Units::Current(32000), Units::Current(16000), 1});
    handler->setRandomisedDelayRange(Units::Time(600));
    handler->setSkipRandomisedDelay();
    handler->notifySystemTimeUpdated();
    // The flags are sent as a bit mask, flag n being bit n: flags 0 and 3 give 1 + 8 = 9.
    handler->setComBoardStatus({ComBoardStatus{0}, ComBoardStatus{3}});
    EXPECT_EQ(board->commands(),
              (std::vector<std::string>{"enable", "disable", "oasaas,0", "oasaas,1", "adud,0", "crc,1", "crc,0",
                                        "tocfg,1", "ack,1", "unlock", "varm_boot", "timeout,300", "stream,0",
                                        "curr_lim,160", "curr_lim_def,16", "dimfactor,80", "softdip,32,16,1",
                                        "setrnddelayrange,600", "cancelrnddelay", "systime", "comstatus,9"}));
}

TEST_F(CommunicationHandlerTest, UpdatesQueryByTheBoardsRevisionAndFillTheStore)
{
    struct Case {
        const char* revision;
        const char* chargeQuery;
        const char* evseQuery;
    };
    // The two queries change at different revisions: the charge query at 0AB, the status query at
    // 0AD, where the region is added. The rows on both sides of each step pin the boundary.
    const Case cases[] = {
        {"02G", "charge", "status_ext"},
        {"0AA", "charge", "status_ext"},
        {"0AB", "statistics", "status_ext"},
        {"0AC", "statistics", "status_ext"},
        {"0AD", "statistics", "status_ext,region 1"},
        {"0AE", "statistics", "status_ext,region 1"},
    };
    // One handler serves all the cases while the revision changes in the store, so it has to look
    // the revision up for each update and not keep the first one.
    start({0, 100, 0, 0});
    // The region comes from the stored configuration and shows up as "region 1" in the status
    // query from 0AD on; older boards are asked without it.
    store->modifyPowerBoardConfiguration([](auto& c) { c.installationRegion = InstallationRegionCode::UK; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        knowRevision(c.revision);
        board->chargeInfo = tessardtest::statistics("12.5", "3", 7, 4);
        board->evseStatus = tessardtest::evseStatus({{"ES", "2"}});
        // The log grows over the cases, so each case looks at the two entries after this position.
        const auto before = board->commands().size();
        handler->triggerUpdateChargeInfo();
        handler->triggerUpdateEvseStatus();
        const auto commands = board->commands();
        ASSERT_EQ(commands.size(), before + 2);
        EXPECT_EQ(commands[before], c.chargeQuery);
        EXPECT_EQ(commands[before + 1], c.evseQuery);
        // 12.5 kWh are 12500 Wh, stored as watt-seconds: 12500 * 3600 = 45000000.
        EXPECT_EQ(store->getTotalCharge().value, 12500 * 3600);
        EXPECT_EQ(store->getChargerState(), Kovanta_ChargePlatform::ChargerState{2});
    }
}

TEST_F(CommunicationHandlerTest, UpdatesThatNeedTheRevisionFailWithInvalidDataBeforeItIsKnown)
{
    // A retry is allowed here, yet no exchange is made: the choice of query needs the revision,
    // and without it the update fails before anything reaches the board.
    start({0, 100, 5, 1});
    EXPECT_THROW(handler->triggerUpdateEvseStatus(), InvalidData);
    EXPECT_THROW(handler->triggerUpdateChargeInfo(), InvalidData);
    EXPECT_TRUE(board->exchanges().empty());
}

TEST_F(CommunicationHandlerTest, TheOtherUpdatesFillTheirRecords)
{
    start({0, 100, 0, 0});
    // The revision is 0AC here and 0AD in the basic info below, so the later check shows that the
    // basic info replaced the stored one.
    board->versionInfo = tessardtest::versionInfo({{"SW", "2.0"}, {"BR", "0AC"}});
    board->configStatus = tessardtest::configStatus({{"CL", "100"}, {"ACS", "0"}});
    board->basicInfo = tessardtest::basicInfo("0AD", true);
    handler->triggerUpdateVersionInfo();
    handler->triggerUpdateConfigStatus();
    EXPECT_EQ(store->getPbSoftwareVersion(), "2.0");
    // The board reports tenths of an ampere, the store holds milliamperes: "100" becomes 10000.
    EXPECT_EQ(store->getCurrentLimit().value, 10000);
    handler->triggerUpdateBasicInfo();
    EXPECT_EQ(store->getKexRevision(), Kovanta_ChargePlatform::KexRevision::Rev0AD);
    EXPECT_TRUE(store->getCrcIsEnabled());
    EXPECT_EQ(board->commands(), (std::vector<std::string>{"?", "getcfg_ext", "getbasicinfo"}));
}

TEST_F(CommunicationHandlerTest, VoltageTolerancesGoOnlyToBoardsFromRevision0AD)
{
    testtools::JournalCapture journal;
    start({0, 100, 0, 1});
    const Kex::VoltageTolerances tolerances{true, Units::Percent(100.0), Units::Percent(90.0)};
    knowRevision("0AC");
    // On an older board the call does not throw; the error line in the journal is the sign that
    // the tolerances were not sent.
    EXPECT_NO_THROW(handler->setVoltageTolerances(tolerances));
    EXPECT_TRUE(board->exchanges().empty());
    EXPECT_TRUE(journal.contains(LOG_ERR, "setVoltageTolerances does not work for the current revision Kex revision < AD"));
    knowRevision("0AD");
    handler->setVoltageTolerances(tolerances);
    EXPECT_EQ(board->commands(), std::vector<std::string>{"voltageTolerance,1,100,90"});
}

TEST_F(CommunicationHandlerTest, ComBoardFlagsNeedAStoredConfigurationStatus)
{
    start();
    // The command carries the whole flag set, so a change needs a known set to build on. Sending
    // flag 7 alone would clear whatever else the board has set.
    EXPECT_THROW(handler->addComBoardStatus(ComBoardStatus{7}), InvalidData);
    EXPECT_THROW(handler->removeComBoardStatus(ComBoardStatus{7}), InvalidData);
    EXPECT_TRUE(board->exchanges().empty());
}

TEST_F(CommunicationHandlerTest, ComBoardFlagChangesSendTheWholeSetAndBuildOnEachOther)
{
    start({0, 100, 0, 0});
    store->updateConfigStatus(tessardtest::configStatus({{"CBS", "128"}}));  // flag 7
    // The masks sent are 128, then 128 + 2 = 130, then 130 - 128 = 2, and 2 again. A change that
    // alters nothing is still sent.
    handler->addComBoardStatus(ComBoardStatus{7});     // already there: the set as it is
    handler->addComBoardStatus(ComBoardStatus{1});     // no configuration read in between:
    handler->removeComBoardStatus(ComBoardStatus{7});  // flag 1 must survive
    handler->removeComBoardStatus(ComBoardStatus{7});  // already gone
    EXPECT_EQ(board->commands(),
              (std::vector<std::string>{"comstatus,128", "comstatus,130", "comstatus,2", "comstatus,2"}));
    // The store follows the set that was sent, without a new configuration query.
    EXPECT_EQ(store->getComBoardStatus(), std::set<ComBoardStatus>{ComBoardStatus{1}});
}

TEST_F(CommunicationHandlerTest, ConcurrentComBoardFlagChangesLoseNoFlag)
{
    start({0, 100, 0, 0});
    store->updateConfigStatus(tessardtest::configStatus({{"CBS", "0"}}));
    // Each change reads the current set, alters it and sends the result. If two threads started
    // from the same set, the later one would drop the other's flag; done one after the other, the
    // last command carries all eight bits, 255.
    std::vector<std::thread> threads;
    for (int flag = 0; flag < 8; ++flag)
        threads.emplace_back([this, flag] { handler->addComBoardStatus(ComBoardStatus{flag}); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(store->getComBoardStatus().size(), 8u);
    EXPECT_EQ(board->commands().back(), "comstatus,255");
}

// The flags tessard holds go back to a board that reports others (one that
// started anew has cleared them): the start takes up the board's flags, a
// change is held also when it does not reach the board (a lost link), and
// a board that keeps reporting others is a warning once.
TEST_F(CommunicationHandlerTest, TheHeldComBoardFlagsAreRestoredWhereTheBoardReportsOthers)
{
    testtools::JournalCapture journal;
    start({0, 100, 0, 0});
    // Stands in for a configuration poll: it stores the flags as the board would report them,
    // without an exchange.
    const auto boardReports = [&](const char* flags) {
        store->updateConfigStatus(tessardtest::configStatus({{"CBS", flags}}));
    };
    EXPECT_THROW(handler->restoreComBoardStatus(), InvalidData);
    boardReports("128");  // flag 7 of the last shutdown
    // Nothing has been set by the handler yet, so the reported flag 7 becomes the held set and
    // there is nothing to send.
    EXPECT_FALSE(handler->restoreComBoardStatus());
    // Sends 128 + 256 = 384; the held set is now {7,8}.
    handler->addComBoardStatus(ComBoardStatus{8});
    boardReports("0");  // a reboot
    // The report of 0 differs from the held {7,8}, so 384 is sent again. That also updates the
    // store, which is why the next call finds no difference.
    EXPECT_TRUE(handler->restoreComBoardStatus());
    EXPECT_FALSE(handler->restoreComBoardStatus());  // the set sent is the stored one

    // A lost link: the change is held all the same.
    store->clear();
    board->fail("comstatus", std::make_exception_ptr(Kex::ReadingResponseFailure()));
    // The store is empty, yet this is not InvalidData: the change builds on the held set. It
    // leaves {8} held although the exchange fails, and the attempt is in the log as the first 256.
    EXPECT_THROW(handler->removeComBoardStatus(ComBoardStatus{7}), Kex::ReadingResponseFailure);
    board->clearFailures();
    boardReports("0");
    EXPECT_TRUE(handler->restoreComBoardStatus());
    EXPECT_EQ(store->getComBoardStatus(), std::set<ComBoardStatus>{ComBoardStatus{8}});

    // Every round differs from the held {8} and sends 256 again. With the failed attempt and the
    // restore above, that makes five.
    for (int poll = 0; poll < 3; ++poll) {  // a board that does not keep them
        boardReports("0");
        EXPECT_TRUE(handler->restoreComBoardStatus());
    }
    EXPECT_EQ(board->commands(), (std::vector<std::string>{"comstatus,384", "comstatus,384", "comstatus,256",
                                                           "comstatus,256", "comstatus,256", "comstatus,256",
                                                           "comstatus,256"}));
    EXPECT_EQ(journal.count("PowerBoard reports the com-board flags {}, not the {7,8} set last: setting them again",
                            LOG_WARNING),
              1u);
    // Four restores of {8} give one warning: it is logged again when the held set is another one,
    // not for each poll.
    EXPECT_EQ(journal.count("PowerBoard reports the com-board flags {}, not the {8} set last: setting them again",
                            LOG_WARNING),
              1u);
    EXPECT_EQ(journal.messages(LOG_WARNING).size(), 2u);
}

TEST_F(CommunicationHandlerTest, LocalExpectationsChangeOnTheWorkerBetweenExchanges)
{
    start({0, 100, 0, 0});
    // Gives the log one exchange made by the worker; the single calling thread below then means
    // that the local changes ran on that thread too.
    handler->disableCharger();
    handler->setLocalCrcUsage(false);
    handler->setLocalAckUsage(true);
    EXPECT_EQ(board->localCalls(), (std::vector<std::string>{"crc=0", "ack=1"}));
    EXPECT_EQ(board->callingThreads().size(), 1u);
    EXPECT_EQ(board->exchanges().size(), 1u);  // no exchange of their own
}

TEST_F(CommunicationHandlerTest, ACommandFromTheWorkerItselfFailsInsteadOfHanging)
{
    testtools::JournalCapture journal;
    start({0, 100, 0, 0});
    // A command waits for the worker to run it. Issued on the worker itself it would wait for its
    // own thread, so it has to fail at once.
    store->setChangedKeysCallback([this](std::vector<std::string>) { handler->disableCharger(); });
    // This first status causes no command, as the log below shows. The change of the limit from
    // 100 to 160 in the next one is what runs the callback.
    store->updateConfigStatus(tessardtest::configStatus({{"CL", "100"}}));
    board->configStatus = tessardtest::configStatus({{"CL", "160"}});
    handler->triggerUpdateConfigStatus();  // its changed-keys callback runs on the worker
    // The refused command is not sent, and its error ends in the data store's log, so the update
    // that caused the callback still succeeds.
    EXPECT_EQ(board->commands(), std::vector<std::string>{"getcfg_ext"});
    EXPECT_TRUE(journal.contains(LOG_ERR, "Data store: changed-keys callback failed: Power-board command issued "
                                          "from the command worker itself"));
}

// The charger's enable and disable go ahead of the polls and settings that
// wait: what the authorisation asks of the charger (a 0 above all) is the
// next exchange once the running one has ended.
TEST_F(CommunicationHandlerTest, TheChargersSwitchGoesAheadOfTheQueuedCommands)
{
    start({0, 100, 0, 0});
    board->closeGate();
    Handler* caller = handler.get();
    auto running = std::async(std::launch::async, [caller] { caller->triggerUpdateConfigStatus(); });
    // The configuration query must be in its exchange before anything else is queued; otherwise
    // one of the others could be the running one.
    ASSERT_TRUE(board->waitForStarted(1, 5s));
    // Starts a call on its own thread, as it blocks until it is answered, and waits up to about
    // five seconds for the queue to reach the given length. This fixes the order of the pushes.
    // The running command is not counted, so the lengths are 1, 2 and 3.
    const auto queue = [&](std::size_t queued, std::function<void()> call) {
        auto future = std::async(std::launch::async, std::move(call));
        for (int i = 0; i < 5000 && handler->queuedProcesses() < queued; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(handler->queuedProcesses(), queued);
        return future;
    };
    auto versionPoll = queue(1, [caller] { caller->triggerUpdateVersionInfo(); });
    auto setting = queue(2, [caller] { caller->setDimmingFactor(Units::Percent(50.0)); });
    auto disable = queue(3, [caller] { caller->disableCharger(); });
    board->openGate();
    for (auto* future : {&running, &versionPoll, &setting, &disable})
        ASSERT_EQ(future->wait_for(5s), std::future_status::ready);
    const std::vector<std::string> commands = board->commands();
    ASSERT_EQ(commands.size(), 4u) << ::testing::PrintToString(commands);
    EXPECT_EQ(commands[0], "getcfg_ext");
    // Queued last, behind the version poll and the dimming factor, but sent right after the
    // running query.
    EXPECT_EQ(commands[1], "disable");
}

TEST_F(CommunicationHandlerTest, DestructionWaitsForTheRunningProcessThenClosesThePort)
{
    start({0, 100, 0, 0});
    FakeCommandHandler* fake = board.get();
    tessardtest::Clock::time_point exchangeEnd;
    tessardtest::Clock::time_point portClosed;
    // The fake is gone once the handler is destroyed, so the times are copied to the test's own
    // variables while it can still be read. Entry 0 is the unlock exchange held at the gate.
    board->onDestroy([fake, &exchangeEnd, &portClosed] {
        exchangeEnd = fake->exchanges().at(0).end;
        portClosed = tessardtest::Clock::now();
    });
    // With the test's reference gone, destroying the handler also destroys the fake, which stands
    // for closing the port. The raw pointer stays usable until then.
    board.reset();  // the handler holds the last reference to the command handler
    fake->closeGate();
    Handler* caller = handler.get();  // callers do not own the handler
    auto running = std::async(std::launch::async, [caller] { caller->unlockConnector(); });
    ASSERT_TRUE(fake->waitForStarted(1, 5s));
    // A second call that waits behind the hanging exchange. If the queue goes without running it,
    // its promise is destroyed unfulfilled and the caller gets broken_promise instead of waiting
    // forever.
    auto queued = std::async(std::launch::async, [caller]() -> std::string {
        try {
            caller->disableCharger();
            return "answered";
        } catch (const std::future_error& error) {
            return error.code() == std::future_errc::broken_promise ? "broken promise" : error.what();
        }
    });
    // The destruction must meet both a running and a waiting command, so it starts after the
    // second one is in the queue.
    for (int i = 0; i < 5000 && handler->queuedProcesses() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(handler->queuedProcesses(), 1u);

    // On a thread of its own, because the destructor blocks until the gate is opened further down.
    auto destroying = std::async(std::launch::async, [this] { handler.reset(); });
    // While the exchange hangs, the destructor cannot have returned.
    EXPECT_EQ(destroying.wait_for(20ms), std::future_status::timeout);
    fake->openGate();
    ASSERT_EQ(destroying.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(running.get());
    // Closing earlier would take the port away from an exchange still in progress.
    EXPECT_GE(portClosed, exchangeEnd);
    // The queued call either ran before the stop or was dropped; its caller
    // is answered in both cases.
    ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
    const std::string outcome = queued.get();
    EXPECT_TRUE(outcome == "answered" || outcome == "broken promise") << outcome;
}
