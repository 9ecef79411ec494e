// The communication handler on the real KEX command handler, talking to the
// power-board simulator over a pseudo-terminal. Timing is read from the
// simulator's request log, which time-stamps each frame and reply.

#include "tessard/src/communication/KexCommunicationHandler.hpp"

#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::InstallationRegionCode;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::KexCommunicationHandler;

namespace {

kexsim::SimulatorOptions board(const std::string& revision)
{
    kexsim::SimulatorOptions options;
    options.initialState.revision = revision;
    options.initialState.systemType = "HM";  // a code the library knows
    return options;
}

class CommunicationHandlerOnSimulator : public testing::Test {
protected:
    void start(const std::string& revision, CommunicationConfig config)
    {
        simulator = std::make_unique<kexsim::PowerBoardSimulator>(board(revision));
        handler = std::make_unique<KexCommunicationHandler>(store, simulator->devicePath(), config);
    }

    std::vector<kexsim::LoggedRequest> requests(const std::string& command = {}) const
    {
        auto all = simulator->requests();
        if (!command.empty())
            all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& r) { return r.command != command; }),
                      all.end());
        return all;
    }

    testtools::JournalCapture journal;
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator;  // outlives the handler
    std::unique_ptr<KexCommunicationHandler> handler;
};

}  // namespace

TEST_F(CommunicationHandlerOnSimulator, TwoThreadsNeverOverlapOnTheLineAndKeepKexInterval)
{
    const std::uint32_t interval = 40;
    start("0AD", {interval, 1000, 20, 1});
    handler->triggerUpdateVersionInfo();
    auto first = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i)
            handler->triggerUpdateEvseStatus();
    });
    auto second = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i)
            (void)handler->setCurrentLimitFirst(Units::Current(16000 + 1000 * i), {}, {}, {});
    });
    first.get();
    second.get();

    const auto log = requests();
    ASSERT_EQ(log.size(), 9u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i].raw);
        EXPECT_EQ(log[i].outcome, kexsim::Outcome::Answered);
        if (i == 0)
            continue;
        // The reply goes out in one write: our side's exchange ends after
        // replyStart, while the simulator may stamp replyEnd later than that
        // when it is scheduled late, so replyStart is the bound to measure from.
        EXPECT_GT(log[i].frameStart, log[i - 1].replyStart) << "exchanges overlap";
        EXPECT_GE(log[i].frameStart - log[i - 1].replyStart, std::chrono::milliseconds(interval));
    }
    EXPECT_EQ(simulator->state().currentLimit_dA, 190u);
}

TEST_F(CommunicationHandlerOnSimulator, ASilentBoardGetsAllRetriesThenAReadFailure)
{
    const std::uint32_t retryInterval = 30;
    start("0AD", {0, 100, retryInterval, 2});
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_THROW(handler->triggerUpdateConfigStatus(), Kex::ReadingResponseFailure);
    const auto failed = std::chrono::steady_clock::now();

    const auto log = requests("getcfg_ext");
    ASSERT_EQ(log.size(), 3u);
    for (const auto& request : log)
        EXPECT_EQ(request.outcome, kexsim::Outcome::Silenced);
    // Three read time-outs of 100 ms, and after failed attempt k a back-off
    // of 30 ms x 2^(k-1). Measured on this side of the line: the simulator
    // stamps a frame when it gets to read it, which on a busy machine can be
    // together with the next one.
    EXPECT_GE(failed - asked, std::chrono::milliseconds(3 * 100 + retryInterval + (retryInterval << 1)));
    const auto debug = journal.messages(LOG_DEBUG);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Retry command execution due to failure: reading response failed"),
              2);
}

TEST_F(CommunicationHandlerOnSimulator, AnArgumentOutOfRangeNeverReachesTheLine)
{
    start("0AD", {0, 100, 30, 2});
    EXPECT_THROW(handler->setDefaultCurrentLimit(Units::Current(5999)), Kex::OutOfRange);
    EXPECT_TRUE(requests().empty());
}

TEST_F(CommunicationHandlerOnSimulator, UpdatesQueryByTheBoardsRevisionAndFillTheStore)
{
    struct Case {
        const char* revision;
        const char* chargeQuery;
        std::uint32_t phases;  // "NP" is read only by the region query from 0AD on
        const char* evseLine;
    };
    const Case cases[] = {
        {"0AA", "charge", 2, "triggerUpdateEvseStatus: KEX < AD"},
        {"0AB", "statistics", 2, "triggerUpdateEvseStatus: KEX < AD"},
        {"0AC", "statistics", 2, "triggerUpdateEvseStatus: KEX < AD"},
        {"0AD", "statistics", 3, "triggerUpdateEvseStatus: KEX >= AD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        handler.reset();
        store = std::make_shared<DataStorageManager>();
        start(c.revision, {0, 1000, 10, 1});
        simulator->modify([](kexsim::BoardState& state) {
            state.chargerState = 2;
            state.voltage_dV = {2300, 2300, 0};  // the third phase is dead, yet the board reports 3
            state.totalEnergy_Wh = 12500;
        });
        journal.clear();
        handler->triggerUpdateVersionInfo();
        handler->triggerUpdateChargeInfo();
        handler->triggerUpdateEvseStatus();

        const auto log = requests();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].command, "?");
        EXPECT_EQ(log[1].command, c.chargeQuery);
        EXPECT_EQ(log[2].command, "status_ext");
        EXPECT_TRUE(journal.contains(LOG_INFO, c.evseLine));
        EXPECT_EQ(store->getTotalCharge().value, 12500LL * 3600);
        EXPECT_EQ(store->getChargerState(), Kovanta_ChargePlatform::ChargerState{2});
        EXPECT_EQ(store->getNumberPhases(), c.phases);
    }
}

TEST_F(CommunicationHandlerOnSimulator, DestructionWaitsForTheRunningExchangeThenClosesThePort)
{
    start("0AD", {0, 2000, 10, 1});
    simulator->setFaultSettings({300ms});
    simulator->setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
    auto caller = std::async(std::launch::async, [raw = handler.get()] { raw->triggerUpdateVersionInfo(); });
    // The request is logged as soon as the board has read it; its reply is late.
    for (int i = 0; i < 5000 && requests("?").empty(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests("?").size(), 1u);
    handler.reset();  // returns only after the exchange

    ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(caller.get());
    EXPECT_EQ(store->getPbSoftwareVersion(), simulator->state().softwareVersion);
    const auto lines = journal.messages();
    const auto reply = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("RESP: ", 0) == 0; });
    const auto closed = std::find(lines.begin(), lines.end(), "Closing serial port");
    ASSERT_NE(reply, lines.end());
    ASSERT_NE(closed, lines.end());
    EXPECT_LT(reply, closed) << "the port closed before the reply was read";
}
