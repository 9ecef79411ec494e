// The board link against the power-board simulator on a pseudo-terminal:
// set-up, update streams and configuration over the real KEX command
// handler, with the retry delay and intervals made short.

#include "tessard/src/communication/KexCommunicationHandler.hpp"
#include "tessard/src/configuring/PowerBoardConfigurator.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"
#include "tessard/src/streams/UpdateStreamManager.hpp"

#include "LinkLoss.hpp"

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <TempDirectory.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::KexCommunicationHandler;
using PowerBoardManager::PowerBoardSetup;
using PowerBoardManager::UpdateStreamManager;
using testtools::eventually;

namespace {

// Runs the real handler, streams and set-up against a simulated board. Each test calls start()
// first, as simulator, handler and streams are null until then. The set-up is reached through
// static functions and outlasts a fixture, so TearDown has to destroy it.
class LinkOnSimulator : public testing::Test {
protected:
    // The function passed in changes the board's initial state before the simulator is built from
    // it; later changes go through simulator->modify.
    void start(const std::function<void(kexsim::BoardState&)>& board = {})
    {
        kexsim::SimulatorOptions options;
        options.initialState.systemType = "HM";  // a code the library knows
        options.bootTime = 100ms;
        if (board)
            board(options.initialState);
        simulator = std::make_unique<kexsim::PowerBoardSimulator>(options);
        // The simulator comes first because it supplies the device path the handler opens.
        handler = std::make_shared<KexCommunicationHandler>(store, simulator->devicePath(), link);
        streams = std::make_unique<UpdateStreamManager>(handler, intervals);
        // As a member of the PowerBoard would be: valid until its destructor has run.
        UpdateStreamManager* manager = streams.get();
        PowerBoardSetup::init(
            handler, store, [manager] { manager->pauseUpdating(); }, [manager] { manager->resumeUpdating(); }, {50ms});
        // The lock is needed because the status can be reported from another thread than the
        // test's. The tests read 0 as a lost link and 1 as a working one.
        PowerBoardSetup::setCommunicationStatusCallback([this](PowerBoardCommunicationStatus status) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(static_cast<int>(status));
        });
    }
    void TearDown() override
    {
        // The set-up's callbacks hold a bare pointer to the streams, so it goes first; the other
        // way round they could reach a deleted manager. The shutdown test has done both steps
        // already, so both have to bear being repeated.
        PowerBoardSetup::destroy();
        streams.reset();
    }

    std::vector<int> reported()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    // Only answered requests count by default; those sent to a silent board have to be asked for
    // with Silenced.
    std::size_t count(const std::string& command, kexsim::Outcome outcome = kexsim::Outcome::Answered) const
    {
        const auto log = simulator->requests();
        return std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.command == command && r.outcome == outcome;
        });
    }
    // Counts over the whole log, so a caller that wants only new polls has to take a count
    // beforehand.
    bool polled(std::size_t times = 3) const
    {
        return eventually([&] { return count("status_ext") >= times && count("statistics") >= times; });
    }
    // A working board, set up and polled by the streams.
    bool startPolling()
    {
        start();
        PowerBoardSetup::establishCommunication();
        streams->startUpdating();
        return polled();
    }
    // Position of the first logged request "<command>[,<argument>]".
    std::size_t positionOf(const std::string& request) const
    {
        const auto log = simulator->requests();
        const auto found = std::find_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return (r.hasArgument ? r.command + "," + r.argument : r.command) == request;
        });
        // A request that was never sent is placed behind every logged one, so it cannot pass as
        // coming before one that was.
        return found == log.end() ? log.size() + 1000 : static_cast<std::size_t>(found - log.begin());
    }

    // The handler and linkLoss() take the same values, so the time a test allows for a loss
    // follows the link's own timing.
    const CommunicationConfig link{5, 150, 10, 1};
    testtools::JournalCapture journal;
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator;  // outlives the handler
    std::shared_ptr<KexCommunicationHandler> handler;
    PowerBoardManager::UpdateStreamingConfig intervals{30, 30, 60, 0};
    std::unique_ptr<UpdateStreamManager> streams;
    std::mutex mutex;  // guards statuses
    std::vector<int> statuses;
};

}  // namespace

TEST_F(LinkOnSimulator, ABoardWithCrcAndAcknowledgementsOffIsSwitchedOverRebootedAndPolled)
{
    start([](kexsim::BoardState& board) {
        board.crcActive = board.crcSet = false;
        board.ackActive = board.ackSet = false;
    });
    PowerBoardSetup::establishCommunication();

    // Both settings have to be written before the reboot, since the board adopts them by it; a
    // single boot is then enough for the two.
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

    streams->startUpdating();
    EXPECT_TRUE(polled());
}

TEST_F(LinkOnSimulator, TheConfigurationStreamBringsAChangedBoardSettingBack)
{
    ASSERT_TRUE(startPolling());
    // The board's value changes without a request from tessard, so only a poll can notice it. No
    // Configurator exists here: 100 is what tessard holds without one, and it has to be written
    // over the 80.
    simulator->modify([](kexsim::BoardState& board) { board.dimFactor_pct = 80; });
    EXPECT_TRUE(simulator->waitForRequest(
        [](const kexsim::LoggedRequest& r) { return r.command == "dimfactor" && r.argument == "100"; }, 5s));
}

TEST_F(LinkOnSimulator, ASilentBoardIsReportedOnceAndPolledAgainWhenItAnswers)
{
    ASSERT_TRUE(startPolling());

    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    // The wait has to outlast the exchanges already queued, as each uses up its retries before the
    // loss is reported.
    ASSERT_TRUE(
        eventually([&] { return reported().back() == 0; }, testtools::outlasting(tessardtest::linkLoss(link))));
    // The loss also empties the store, so old readings are refused with an exception and not
    // passed off as current.
    EXPECT_THROW(store->getKexRevision(), PowerBoardManager::InvalidData);
    // The set-up keeps trying: further attempts reach the silent board.
    const std::size_t silenced = count("stream", kexsim::Outcome::Silenced);
    ASSERT_TRUE(eventually([&] { return count("stream", kexsim::Outcome::Silenced) >= silenced + 4; }));

    simulator->clearFaults();
    ASSERT_TRUE(eventually([&] { return reported().back() == 1; }));
    // Counted after the link is reported working, so that polls from before the silence cannot
    // satisfy the check.
    const std::size_t answered = count("status_ext");
    EXPECT_TRUE(eventually([&] { return count("status_ext") >= answered + 3; })) << "streams not resumed";
    EXPECT_NO_THROW(store->getKexRevision());

    const auto states = reported();
    // Several set-up attempts failed during the silence, yet the loss is reported once and logged
    // as one alert.
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
    const auto alerts = journal.messages(LOG_ALERT);
    ASSERT_EQ(alerts.size(), 1u);
    // rfind with position 0 tests just the beginning of the text: it gives 0 if the message starts
    // with this prefix.
    EXPECT_EQ(alerts[0].rfind("No working communication with PowerBoard: ", 0), 0u);
}

TEST_F(LinkOnSimulator, ShutdownWhileTheBoardIsSilentDoesNotHang)
{
    ASSERT_TRUE(startPolling());
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    ASSERT_TRUE(
        eventually([&] { return reported().back() == 0; }, testtools::outlasting(tessardtest::linkLoss(link))));

    // As the PowerBoard's destructor does it: the set-up first, then the streams.
    auto shutdown = std::async(std::launch::async, [this] {
        PowerBoardSetup::destroy();
        streams.reset();
    });
    EXPECT_EQ(shutdown.wait_for(testtools::scaled(10s)), std::future_status::ready);
}

TEST_F(LinkOnSimulator, ConfigurationChangesReachTheBoardAndRefusedOnesTheFileNot)
{
    start();
    PowerBoardSetup::establishCommunication();
    testtools::TempDirectory dir;
    // The default is false, so that switching the tolerances on further down is a real change.
    dir.write("defaults/tessard.conf", R"([{"key": "VoltageTolerancesActive", "type": "b", "value": false}])");
    auto configuration = std::make_unique<PowerBoardManager::Configurator>(
        dir.path("tessard.conf"), store, configuring::FileStoreSettings{1h, dir.path("defaults")});
    const auto sent = [&](const std::string& command, const std::string& argument) {
        return simulator
            ->waitForRequest([&](const kexsim::LoggedRequest& r) { return r.command == command && r.argument == argument; },
                             5s)
            .has_value();
    };

    configuration->setConfiguration({{"DimmingFactor", Glib::Variant<double>::create(50.0)}});
    EXPECT_TRUE(sent("dimfactor", "50"));

    // The UK's tolerances of 9 %, in tenths, and its randomised delay.
    configuration->setConfiguration({{"InstallationRegion", Glib::Variant<guint32>::create(1)},
                                     {"VoltageTolerancesActive", Glib::Variant<bool>::create(true)}});
    EXPECT_TRUE(sent("voltageTolerance", "1,90,90"));
    EXPECT_TRUE(sent("setrnddelayrange", "600"));
    // startUpdating is not called in this test, so the status is fetched by hand. The board's 90
    // tenths have to come back as 9.0 percent.
    handler->triggerUpdateEvseStatus();
    EXPECT_EQ(store->getVoltageTolerances().positiveTolerance.value, 9.0);
    // Settled: further configuration polls send neither again.
    handler->triggerUpdateConfigStatus();
    // The log is emptied after the configuration has been read back, so the counts below cover
    // only what is sent from here on; two rounds show that the settings stay settled.
    simulator->clearRequests();
    PowerBoardSetup::applySettings();
    PowerBoardSetup::applySettings();
    EXPECT_EQ(count("voltageTolerance"), 0u);
    EXPECT_EQ(count("setrnddelayrange"), 0u);

    // A refused value must leave no trace. 5999 is easy to find, so the search in the saved file
    // can prove its absence.
    EXPECT_THROW(configuration->setConfiguration({{"OperatorCurrentLimit", Glib::Variant<gint32>::create(5999)}}),
                 configuring::InvalidConfiguration);
    EXPECT_THROW(configuration->setConfiguration({{"GridType", Glib::Variant<gint32>::create(1)}}),
                 configuring::InvalidConfiguration);
    // The configurator is destroyed before its file is read, so anything it still writes on its
    // way out is included.
    configuration.reset();

    const std::string saved = dir.read("tessard.conf");
    EXPECT_NE(saved.find("\"value\" : 50.0"), std::string::npos) << saved;
    // The line break keeps 1 from matching the start of a longer number such as 100.
    EXPECT_NE(saved.find("\"value\" : 1\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("5999"), std::string::npos) << saved;
    // The refused changes have not disturbed the dimming factor set at the start.
    EXPECT_EQ(simulator->state().dimFactor_pct, 50u);
}
