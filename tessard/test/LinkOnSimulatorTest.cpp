// The board link against the power-board simulator on a pseudo-terminal:
// set-up, update streams and configuration over the real KEX command
// handler, with the retry delay and intervals made short.

#include "tessard/src/communication/KexCommunicationHandler.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include "TestDirectory.hpp"

#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::KexCommunicationHandler;
using PowerBoardManager::PowerBoardSetup;
using tessardtest::waitUntil;

namespace {

class LinkOnSimulator : public testing::Test {
protected:
    void start(const std::function<void(kexsim::BoardState&)>& board = {})
    {
        kexsim::SimulatorOptions options;
        options.initialState.systemType = "HM";  // a code the library knows
        options.bootTime = 100ms;
        if (board)
            board(options.initialState);
        simulator = std::make_unique<kexsim::PowerBoardSimulator>(options);
        handler = std::make_shared<KexCommunicationHandler>(store, simulator->devicePath(),
                                                            CommunicationConfig{5, 150, 10, 1});
        PowerBoardSetup::init(handler, store, [this] { pauseUpdates(); }, [this] { resumeUpdates(); }, {50ms});
        PowerBoardSetup::setCommunicationStatusCallback([this](PowerBoardCommunicationStatus status) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(static_cast<int>(status));
        });
    }
    void TearDown() override { PowerBoardSetup::destroy(); }

    virtual void pauseUpdates() {}
    virtual void resumeUpdates() {}

    std::vector<int> reported()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    // Position of the first logged request "<command>[,<argument>]".
    std::size_t positionOf(const std::string& request) const
    {
        const auto log = simulator->requests();
        const auto found = std::find_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return (r.hasArgument ? r.command + "," + r.argument : r.command) == request;
        });
        return found == log.end() ? log.size() + 1000 : static_cast<std::size_t>(found - log.begin());
    }

    testtools::JournalCapture journal;
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator;  // outlives the handler
    std::shared_ptr<KexCommunicationHandler> handler;
    std::mutex mutex;  // guards statuses
    std::vector<int> statuses;
};

}  // namespace

TEST_F(LinkOnSimulator, ABoardWithCrcAndAcknowledgementsOffIsSwitchedOverAndRebooted)
{
    start([](kexsim::BoardState& board) {
        board.crcActive = board.crcSet = false;
        board.ackActive = board.ackSet = false;
    });
    PowerBoardSetup::establishCommunication();

    EXPECT_LT(positionOf("crc,1"), positionOf("ack,1"));
    EXPECT_LT(positionOf("ack,1"), positionOf("varm_boot"));
    const auto board = simulator->state();
    EXPECT_TRUE(board.crcActive);
    EXPECT_TRUE(board.ackActive);
    EXPECT_EQ(board.boots, 1u);
    ASSERT_FALSE(reported().empty());
    EXPECT_EQ(reported().back(), 1);
    EXPECT_TRUE(journal.contains(LOG_INFO, "Rebooting PowerBoard is required to adopt all settings"));
    EXPECT_TRUE(store->getCrcIsEnabled());
    EXPECT_TRUE(store->getAckIsActive());
}
