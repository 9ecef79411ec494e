// The board set-up on a fake command handler: which commands each setting
// step sends for what the board reports, and how a run retries, reports the
// link state and ends.

#include "tessard/src/communication/CommunicationHandler.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"


#include <Eventually.hpp>
#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>
#include <Records.hpp>

#include <kex/Exceptions.hpp>
#include <kex/Limits.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::PowerBoardCommunicationStatus;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::PowerBoardConfiguration;
using PowerBoardManager::PowerBoardSetup;
using tessardtest::Changes;
using tessardtest::FakeCommandHandler;
using testtools::eventually;
using Handler = PowerBoardManager::CommunicationHandler<FakeCommandHandler>;

namespace {

bool isQuery(const std::string& command)
{
    for (const char* query : {"?", "getcfg_ext", "status_ext", "statistics", "charge", "getbasicinfo", "systime"})
        if (command.rfind(query, 0) == 0)
            return true;
    return false;
}

class BoardSetup : public testing::Test {
protected:
    void SetUp() override
    {
        boardReports({}, {}, {});
        freshSetup();
    }
    void freshSetup()
    {
        PowerBoardSetup::init(handler, store, [this] { note("pause"); }, [this] { note("resume"); }, {20ms});
        PowerBoardSetup::setCommunicationStatusCallback([this](PowerBoardCommunicationStatus status) {
            note(status == PowerBoardCommunicationStatus::Working ? "status 1" : "status 0");
        });
    }
    void TearDown() override { PowerBoardSetup::destroy(); }

    // What the fake board answers: a board whose settings need nothing but
    // the randomised delay range, which is sent at every run outside the UK.
    void boardReports(Changes config, Changes evse, const Changes& version)
    {
        config.emplace("SD", "0,0,2");
        evse.emplace("VT", "130,180");  // the pair of the default region
        board->configStatus = tessardtest::configStatus(config);
        board->evseStatus = tessardtest::evseStatus(evse, InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE);
        board->versionInfo = tessardtest::versionInfo(version);
    }
    void readBoard()
    {
        handler->triggerUpdateVersionInfo();
        handler->triggerUpdateConfigStatus();
        handler->triggerUpdateEvseStatus();
    }
    // The action commands sent since `from` (index into the fake's log).
    std::vector<std::string> actionsSince(std::size_t from) const
    {
        const auto all = board->commands();
        std::vector<std::string> actions;
        for (std::size_t i = from; i < all.size(); ++i)
            if (!isQuery(all[i]))
                actions.push_back(all[i]);
        return actions;
    }
    void note(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> noted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // A run that loses the link: the pause runs on its own thread beside the
    // run, so it may come before or after the status reports, but always
    // before the resume; the status reports themselves are ordered.
    void expectLinkLostAndRestored()
    {
        const auto seen = noted();
        const auto at = [&](const char* event) { return std::find(seen.begin(), seen.end(), event); };
        ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
        ASSERT_NE(at("pause"), seen.end());
        EXPECT_EQ(seen.back(), "resume");
        EXPECT_LT(at("status 0"), at("status 1"));
    }
    long count(int priority, const std::string& prefix) const
    {
        const auto messages = journal.messages(priority);
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }

    testtools::JournalCapture journal;
    std::shared_ptr<FakeCommandHandler> board = std::make_shared<FakeCommandHandler>();
    std::shared_ptr<DataStorageManager> store = std::make_shared<DataStorageManager>();
    std::shared_ptr<Handler> handler = std::make_shared<Handler>(board, store, CommunicationConfig{0, 100, 1, 0});
    std::mutex mutex;  // guards events
    std::vector<std::string> events;
};

}  // namespace

TEST_F(BoardSetup, EachSettingStepSendsOnlyWhatDiffersFromTheBoard)
{
    struct Case {
        const char* name;
        Changes config;
        Changes evse;
        Changes version;
        std::function<void(PowerBoardConfiguration&)> configure;
        std::vector<std::string> sent;
        bool reboot = false;
    };
    const auto nothing = [](PowerBoardConfiguration&) {};
    const auto uk = [](PowerBoardConfiguration& c) { c.installationRegion = InstallationRegionCode::UK; };
    const Case cases[] = {
        {"matching board", {}, {}, {}, nothing, {"setrnddelayrange,0"}},
        {"CRC off", {{"ACS", "0"}}, {}, {}, nothing, {"crc,1", "varm_boot"}, true},
        {"ACK off", {{"ACK", "0"}}, {}, {}, nothing, {"ack,1", "varm_boot"}, true},
        {"streaming on", {{"SI", "5"}}, {}, {}, nothing, {"stream,0", "setrnddelayrange,0"}},
        {"time-out off and short", {{"TA", "0"}, {"TO", "60"}}, {}, {}, nothing,
         {"tocfg,1", "timeout,300", "setrnddelayrange,0"}},
        {"time-out active at 0 s", {{"TO", "0"}}, {}, {}, nothing, {"tocfg,1", "timeout,300", "setrnddelayrange,0"}},
        {"charger disabled after lost link", {{"DC", "1"}}, {}, {}, nothing, {"oasaas,0", "setrnddelayrange,0"}},
        {"configured disabled after lost link", {}, {}, {},
         [](PowerBoardConfiguration& c) { c.uponLostComState = 0; }, {"oasaas,1", "setrnddelayrange,0"}},
        {"charger disabled after disconnect", {{"DD", "1"}}, {}, {}, nothing, {"adud,0", "setrnddelayrange,0"}},
        {"fallback below the maximum", {{"SDCL", "20"}}, {}, {}, nothing, {"curr_lim_def,32", "setrnddelayrange,0"}},
        {"fallback of 0 kept", {{"SDCL", "0"}}, {}, {}, nothing, {"setrnddelayrange,0"}},
        {"soft DIP switches", {}, {}, {},
         [](PowerBoardConfiguration& c) {
             c.operatorCurrentLimit = Units::Current(16000);
             c.gridType = 1;
         },
         {"softdip,16,0,1", "setrnddelayrange,0"}},
        {"soft DIP switches before 0AB", {}, {}, {{"BR", "0AA"}},
         [](PowerBoardConfiguration& c) { c.operatorCurrentLimit = Units::Current(16000); }, {"setrnddelayrange,0"}},
        {"dimming factor", {}, {}, {}, [](PowerBoardConfiguration& c) { c.dimmingFactor = Units::Percent(50.0); },
         {"dimfactor,50", "setrnddelayrange,0"}},
        {"tolerances differ", {}, {}, {},
         [](PowerBoardConfiguration& c) {
             c.installationRegion = InstallationRegionCode::EU;
             c.positiveTolerance = Units::Percent(10.0);
             c.negativeTolerance = Units::Percent(10.0);
         },
         {"voltageTolerance,1,100,100", "setrnddelayrange,0"}},
        // None stored: the region's pair, as setting the region gives it.
        {"no tolerances stored", {}, {{"VT", "100,100"}}, {}, nothing,
         {"voltageTolerance,1,130,180", "setrnddelayrange,0"}},
        // Equal values: still the configured ones in tenths, never the reported percent.
        {"tolerances activated", {}, {}, {},
         [](PowerBoardConfiguration& c) { c.voltageTolerancesActive = true; },
         {"voltageTolerance,1,130,180", "setrnddelayrange,0"}},
        {"tolerances before 0AD", {}, {}, {{"BR", "0AC"}},
         [](PowerBoardConfiguration& c) { c.voltageTolerancesActive = true; }, {"setrnddelayrange,0"}},
        {"UK without a range", {}, {{"VT", "90,90"}}, {}, uk, {"setrnddelayrange,600"}},
        {"UK at the default range", {{"RDR", "600"}}, {{"VT", "90,90"}}, {}, uk, {}},
        {"UK with a configured range", {{"RDR", "600"}}, {{"VT", "90,90"}}, {},
         [](PowerBoardConfiguration& c) {
             c.installationRegion = InstallationRegionCode::UK;
             c.randomisedDelay = 300;
         },
         {"setrnddelayrange,300"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshSetup();
        store->setPowerBoardConfiguration(PowerBoardConfiguration{});
        store->modifyPowerBoardConfiguration(c.configure);
        boardReports(c.config, c.evse, c.version);
        readBoard();
        const std::size_t before = board->commands().size();
        if (c.reboot)
            EXPECT_THROW(PowerBoardSetup::applySettings(), PowerBoardManager::RebootPerformed);
        else
            EXPECT_NO_THROW(PowerBoardSetup::applySettings());
        EXPECT_EQ(actionsSince(before), c.sent);
    }
}

TEST_F(BoardSetup, ActiveToleranceAreSentOnceNotAtEveryRun)
{
    store->modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) {
        c.installationRegion = InstallationRegionCode::UK;
        c.voltageTolerancesActive = true;
        c.positiveTolerance = Units::Percent(9.0);
        c.negativeTolerance = Units::Percent(9.0);
        c.randomisedDelay = 600;
    });
    boardReports({{"RDR", "600"}}, {{"VT", "90,90"}}, {});
    readBoard();
    const std::size_t before = board->commands().size();
    PowerBoardSetup::applySettings();
    PowerBoardSetup::applySettings();
    EXPECT_EQ(actionsSince(before), std::vector<std::string>{"voltageTolerance,1,90,90"});

    // A change of the configured flag is sent again.
    store->modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) { c.voltageTolerancesActive = false; });
    PowerBoardSetup::applySettings();
    EXPECT_EQ(actionsSince(before), (std::vector<std::string>{"voltageTolerance,1,90,90", "voltageTolerance,1,90,90"}));
}

TEST_F(BoardSetup, TheFallbackStaysWithinTheDipSwitchAndARefusedValueStopsNoOtherSetting)
{
    // DIP switch at 16 A below a supported 32 A: the library refuses a
    // default limit above 16 A.
    Kex::setMaxDipSwitchCurrentLimit(Units::Current(16000));
    struct RestoreMaxima {
        ~RestoreMaxima() { Kex::restoreCurrentMaxima(); }
    } restoreMaxima;
    store->modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) {
        c.dimmingFactor = Units::Percent(50.0);
        c.installationRegion = InstallationRegionCode::UK;
        c.randomisedDelay = 300;
    });
    boardReports({{"DMC", "16"}, {"SDCL", "32"}, {"RDR", "600"}}, {}, {});
    // The dimming factor stands for any value the library refuses.
    board->fail("dimfactor", std::make_exception_ptr(Kex::OutOfRange(50, 60, 100)));
    const std::size_t before = board->commands().size();

    PowerBoardSetup::establishCommunication();

    // No lost link: the refusal is logged as what it is, the later settings still go out.
    // The pause runs on its own thread beside the run: before or after the
    // status report, always before the resume.
    auto seen = noted();
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "resume");
    std::sort(seen.begin(), seen.end() - 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"pause", "status 1", "resume"}));
    EXPECT_EQ(count(LOG_ALERT, "No working communication with PowerBoard"), 0);
    EXPECT_EQ(count(LOG_ERR, "Setting dimming factor refused, configuration not applied: value (50) is out of range (60-100)"),
              1);
    const auto sent = actionsSince(before);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "curr_lim_def,16"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "setrnddelayrange,300"), sent.end());

    // The configuration polls repeat the refusal at debug priority only.
    PowerBoardSetup::applySettings();
    EXPECT_EQ(count(LOG_ERR, "Setting dimming factor refused"), 1);
    EXPECT_EQ(count(LOG_DEBUG, "Setting dimming factor refused"), 1);
}

TEST_F(BoardSetup, ARunSendsTheSettingsAndTheTimeRunsTheHooksAndResumesAfterItsPause)
{
    PowerBoardSetup::addSettingHook([this] { note("hook"); });
    // The pause is slower than the whole run; the run must still not
    // resume before it.
    PowerBoardSetup::init(handler, store,
                          [this] {
                              std::this_thread::sleep_for(100ms);
                              note("pause");
                          },
                          [this] { note("resume"); }, {20ms});
    PowerBoardSetup::addSettingHook([this] { note("hook"); });
    PowerBoardSetup::establishCommunication();

    // The hook runs during the pause, so the two may be noted in either
    // order; the resume comes only after both.
    auto seen = noted();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), "resume");
    std::sort(seen.begin(), seen.end() - 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"hook", "pause", "resume"}));
    const auto commands = board->commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "systime"), commands.end());
    EXPECT_TRUE(journal.contains(LOG_INFO, "Communication with PowerBoard works"));
    // The limit the board reports at the first run is the one wanted until
    // one is given: nothing to send.
    EXPECT_EQ(count(LOG_WARNING, "Restoring last set current limit failed!"), 0);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& command) { return command.rfind("curr_lim,", 0) == 0; }),
              0);
}

// The limit the board held at the first run is the one wanted while none is
// given: a board that comes back from a lost link at its reset limit gets it
// again, sent by the set-up's thread where no follower keeps it.
TEST_F(BoardSetup, ALostLinkIsReportedOnceAndTheLimitHeldBeforeItIsRestored)
{
    boardReports({{"CL", "160"}}, {}, {});
    PowerBoardSetup::establishCommunication();
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // The board comes back from a reset: its limit is the default again.
    boardReports({{"CL", "320"}}, {}, {});
    board->fail("stream", std::make_exception_ptr(Kex::ReadingResponseFailure()), 1);
    const std::size_t before = board->commands().size();

    PowerBoardSetup::establishCommunication();

    expectLinkLostAndRestored();
    EXPECT_EQ(count(LOG_ALERT, "No working communication with PowerBoard: reading response failed"), 1);
    EXPECT_EQ(count(LOG_WARNING, "Restoring last set current limit failed!"), 0);
    const auto sent = actionsSince(before);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "curr_lim,160"), sent.end());
}

// A reboot seen without a lost link (the board's clock went back): the
// board's limit counts as unknown (onStartedAnew), so the follower sends the
// one set last first, and the set-up after it leaves the limit to the
// follower: the clock, and the rest as a run after a lost link has it: the
// board read, the settings (the com-board flags that the board cleared
// among them) and the hooks. The streams go on, and the link was never lost.
TEST_F(BoardSetup, ABoardThatRebootedHasItsLimitFollowedAndIsSetUpAgainWithoutPausingTheStreams)
{
    PowerBoardSetup::addSettingHook([this] { note("hook"); });
    boardReports({{"CBS", "128"}, {"CL", "100"}}, {}, {});  // flag 7 of the last shutdown, taken up
    PowerBoardSetup::establishCommunication();
    PowerBoardSetup::setCurrentLimit(Units::Current(10000));
    handler->triggerUpdateVersionInfo();  // behind its read-back
    PowerBoardSetup::setLimitFollower([this] { note("follow"); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // Read after the limit went out: the board has it, and no flags.
    boardReports({{"CL", "100"}, {"CBS", "0"}}, {}, {});
    const std::size_t before = board->commands().size();

    EXPECT_FALSE(PowerBoardSetup::currentLimitBehind());
    PowerBoardSetup::onStartedAnew();
    EXPECT_TRUE(PowerBoardSetup::currentLimitBehind());
    EXPECT_FALSE(PowerBoardSetup::currentLimitHeld());
    EXPECT_EQ(PowerBoardSetup::bringCurrentLimit(), true);  // the follower's step
    EXPECT_TRUE(PowerBoardSetup::currentLimitHeld());
    PowerBoardSetup::afterReboot("its clock went back from 100 s to 0 s");

    EXPECT_EQ(noted(), std::vector<std::string>{"hook"});
    const auto all = board->commands();
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "curr_lim,100");
    // Nothing known of the board's limit before it: read back.
    EXPECT_EQ(sent[1], "getcfg_ext");
    EXPECT_EQ(sent[2].rfind("systime", 0), 0u);
    for (const std::string read : {"getcfg_ext", "?", "status_ext"})
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& c) { return c.rfind(read, 0) == 0; }))
            << read;
    EXPECT_EQ(actionsSince(before), (std::vector<std::string>{"curr_lim,100", "setrnddelayrange,0", "comstatus,128"}));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "PowerBoard: its clock went back from 100 s to 0 s, as after a reboot: "
                                              "setting the current limit 10000 mA set last again, then the rest of "
                                              "its set-up"));
}

namespace {

// Where in a set-up the board starts anew.
struct AgainCase {
    const char* name;
    bool afterReboot;      // the set-up after a reboot in service, else a run of establishCommunication
    const char* whenSent;  // the command at which it starts anew; none: in the setting hooks
};

void PrintTo(const AgainCase& c, std::ostream* out) { *out << c.name; }

class SetUpAgain : public BoardSetup, public testing::WithParamInterface<AgainCase> {};

}  // namespace

// A board that starts anew while a set-up runs, after the set-up read it,
// may have lost what the steps since put back: the set-up starts its steps
// again (the clock, the reads, the settings and the hooks once more); hooks
// that ran on a board that started anew meanwhile run once more.
TEST_P(SetUpAgain, ABoardThatStartsAnewAfterTheSetUpReadItIsSetUpAgain)
{
    const AgainCase& c = GetParam();
    bool once = false;
    PowerBoardSetup::addSettingHook([this, &once] {
        note("hook");
        if (std::exchange(once, false))
            PowerBoardSetup::onStartedAnew();
    });
    PowerBoardSetup::establishCommunication();
    once = !c.whenSent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    if (c.whenSent)
        board->onCommand(c.whenSent, [] { PowerBoardSetup::onStartedAnew(); });
    const std::size_t before = board->commands().size();

    if (c.afterReboot)
        PowerBoardSetup::afterReboot("its clock went back from 100 s to 0 s");
    else
        PowerBoardSetup::establishCommunication();

    // The board read twice ("?" is read by a set-up only).
    const auto all = board->commands();
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), "?"), 2);
    const auto hooks = noted();
    EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "hook"), c.whenSent ? 1 : 2);
    EXPECT_TRUE(journal.contains(LOG_WARNING, "PowerBoard: it started anew, during its set-up: setting it up again"));
}

INSTANTIATE_TEST_SUITE_P(
    During, SetUpAgain,
    testing::Values(AgainCase{"TheSettingsAfterAReboot", true, "setrnddelayrange"},
                    AgainCase{"TheHooksAfterAReboot", true, nullptr},
                    AgainCase{"TheSettingsOfARun", false, "setrnddelayrange"},
                    AgainCase{"TheClockSetOfARun", false, "systime"},
                    AgainCase{"TheHooksOfARun", false, nullptr}),
    [](const testing::TestParamInfo<AgainCase>& param) { return std::string(param.param.name); });

TEST_F(BoardSetup, AfterThreeFailedSettingRunsTheRunGoesOnWithTheSettingsAsTheyAre)
{
    store->modifyPowerBoardConfiguration([](PowerBoardConfiguration& c) { c.dimmingFactor = Units::Percent(50.0); });
    board->fail("dimfactor", std::make_exception_ptr(Kex::NoAckReceived()));

    PowerBoardSetup::establishCommunication();

    EXPECT_EQ(count(LOG_ERR, "Settings failed: no ack received"), 3);
    EXPECT_EQ(count(LOG_WARNING, "To many setup tries failed - will continue with wrong settings"), 1);
    EXPECT_EQ(count(LOG_ALERT, "No working communication with PowerBoard"), 1);
    expectLinkLostAndRestored();
}

TEST_F(BoardSetup, DestroyingTheSetUpEndsARunThatWaitsForTheBoard)
{
    board->fail("", std::make_exception_ptr(Kex::ReadingResponseFailure()));
    auto run = std::async(std::launch::async, [] { PowerBoardSetup::establishCommunication(); });
    ASSERT_TRUE(eventually([&] { return noted().size() >= 2; }));  // pause, status 0
    EXPECT_THROW(store->getKexRevision(), PowerBoardManager::InvalidData);

    PowerBoardSetup::destroy();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(run.get(), PowerBoardManager::SetupStopped);
    EXPECT_THROW(PowerBoardSetup::establishCommunication(), PowerBoardManager::InitializationMissing);
}

TEST(BoardSetupInstance, IsRequiredByEveryStaticOperation)
{
    PowerBoardSetup::destroy();
    EXPECT_EQ(PowerBoardSetup::getInstance(), nullptr);
    const std::function<void()> operations[] = {
        [] { PowerBoardSetup::establishCommunication(); },
        [] { PowerBoardSetup::applySettings(); },
        [] { PowerBoardSetup::addSettingHook([] {}); },
        [] { PowerBoardSetup::setCommunicationStatusCallback([](PowerBoardCommunicationStatus) {}); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const PowerBoardManager::InitializationMissing& e) {
            EXPECT_STREQ(e.what(), "Initialization before usage required");
        }
    }
}

// A board that takes no limit it acknowledges: its reset limit, 32 A, read
// back right after it acknowledged 10 A, is taken for a reset once, and the
// next such reading makes it such a board (one warning). Its
// acknowledgements then hold nothing: the charger may not go on, and the
// limit goes out once, not again and again, also after it fell back to its
// lost-link settings. A reading of the limit it acknowledged makes it one
// that takes its limits again.
TEST_F(BoardSetup, ABoardThatTakesNoLimitItAcknowledgesHoldsNoneAndGetsItOnce)
{
    boardReports({{"CL", "100"}}, {}, {});
    PowerBoardSetup::establishCommunication();
    PowerBoardSetup::setResetEvidenceCallback(
        [this](const std::string& evidence, PowerBoardSetup::Clock::time_point) { note(evidence); });
    const auto readBack = [this] {
        handler->triggerUpdateConfigStatus();
        return PowerBoardSetup::checkReadBack(PowerBoardSetup::ReadBack::AfterLimit);
    };
    boardReports({{"CL", "320"}}, {}, {});
    PowerBoardSetup::setCurrentLimit(Units::Current(10000));
    handler->triggerUpdateVersionInfo();  // behind its read-back
    const std::string evidence = "it reports its reset current limit 32000 mA, not the 10000 mA set last";
    ASSERT_EQ(noted().back(), evidence);
    PowerBoardSetup::setLimitFollower([this] { note("follow"); });  // its steps taken by hand below
    PowerBoardSetup::onStartedAnew(evidence);  // as the PowerBoard takes it
    // Nothing known of the board's limit: its acknowledgement is read back
    // at once, and shows the reset limit again.
    EXPECT_EQ(PowerBoardSetup::bringCurrentLimit(), true);
    EXPECT_FALSE(readBack());
    EXPECT_EQ(count(LOG_WARNING, "PowerBoard acknowledges the current limit 10000 mA but reports its reset current "
                                 "limit 32000 mA again: it does not take its limit"),
              1);
    EXPECT_FALSE(PowerBoardSetup::currentLimitHeld());
    EXPECT_FALSE(PowerBoardSetup::holdsCurrentLimit(Units::Current(10000)));

    // After a fallback the limit goes again; its read-back (done before the
    // next exchange of this test) shows the board's default limit once more,
    // which sends it once again at most: then nothing is to be sent.
    PowerBoardSetup::onFellBack();
    EXPECT_TRUE(PowerBoardSetup::currentLimitBehind());
    int sends = 0;
    while (PowerBoardSetup::bringCurrentLimit() == true && sends < 5) {
        ++sends;
        handler->triggerUpdateVersionInfo();  // behind the read-back
    }
    EXPECT_GE(sends, 1);
    EXPECT_LE(sends, 2);
    EXPECT_FALSE(PowerBoardSetup::currentLimitBehind());
    EXPECT_EQ(PowerBoardSetup::bringCurrentLimit(), std::nullopt);
    EXPECT_FALSE(PowerBoardSetup::currentLimitHeld());

    boardReports({{"CL", "100"}}, {}, {});
    EXPECT_FALSE(readBack());
    EXPECT_TRUE(PowerBoardSetup::currentLimitHeld());
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reports the current limit 10000 mA it acknowledged: it takes "
                                           "its limits again"));
}

// tessard stalls past the board's communication time-out while a reading of
// the configuration is at the board: its answer, which waited for tessard,
// shows the limit the board had before it fell back, and finds the
// fallback. That answer is not taken for the board's limit. The limit goes
// again and is read back: a board that keeps its default limit above the
// one wanted (its charger is to stay off), not one that started anew.
TEST_F(BoardSetup, TheAnswerThatFindsAFallbackIsNotTakenForTheBoardsLimit)
{
    boardReports({{"CL", "100"}}, {}, {});
    PowerBoardSetup::establishCommunication();
    PowerBoardSetup::setResetEvidenceCallback(
        [this](const std::string& evidence, PowerBoardSetup::Clock::time_point) { note(evidence); });
    PowerBoardSetup::setCurrentLimit(Units::Current(10000));
    handler->triggerUpdateVersionInfo();  // behind its read-back
    PowerBoardSetup::setLimitFollower([this] { note("follow"); });
    const auto timeout = 300ms;
    handler->setFallbackCallback(timeout, [](std::chrono::steady_clock::duration) { PowerBoardSetup::onFellBack(); });
    const std::size_t noted = this->noted().size();

    board->closeGate();
    const std::size_t started = board->commands().size();
    auto poll = std::async(std::launch::async,
                           [this] { handler->readConfigStatus([] { PowerBoardSetup::checkPolledLimit(); }); });
    ASSERT_TRUE(board->waitForStarted(started + 1, 5s));
    // The board's time-out is what passes here.
    std::this_thread::sleep_for(timeout + 50ms);
    board->openGate();
    poll.get();
    handler->setFallbackCallback(timeout, {});
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "PowerBoard reported the current limit 10000 mA before it fell back to "
                                            "its lost-link settings: not taken as its limit"));
    EXPECT_TRUE(PowerBoardSetup::currentLimitBehind());

    boardReports({{"CL", "320"}}, {}, {});  // its default limit, kept whatever it acknowledges
    EXPECT_EQ(PowerBoardSetup::bringCurrentLimit(), true);
    handler->triggerUpdateVersionInfo();  // behind its read-back
    EXPECT_FALSE(PowerBoardSetup::currentLimitHeld());
    EXPECT_TRUE(PowerBoardSetup::chargerOffForLimit());
    EXPECT_EQ(count(LOG_WARNING, "PowerBoard reports the current limit 32000 mA, above the 10000 mA it acknowledged: "
                                 "it does not hold its limit"),
              1);
    // The follower woken for the limit; no reset evidence.
    const auto after = this->noted();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(noted), after.end()),
              std::vector<std::string>{"follow"});
}

// A board that starts anew twice in a row, right after it acknowledged the
// limit, the second time deaf for an exchange: the silence explains the
// reset limit read after it. That is a reset again, not a board that takes
// no limit. Once such a board is known, a silence changes nothing: its reset
// limit read afterwards is no reset.
TEST_F(BoardSetup, AResetLimitReadAfterASilenceIsAResetUnlessTheBoardTakesNoLimit)
{
    boardReports({{"CL", "100"}}, {}, {});
    PowerBoardSetup::establishCommunication();
    PowerBoardSetup::setResetEvidenceCallback(
        [this](const std::string& evidence, PowerBoardSetup::Clock::time_point) { note(evidence); });
    const auto readBack = [this](PowerBoardSetup::ReadBack after) {
        handler->triggerUpdateConfigStatus();
        return PowerBoardSetup::checkReadBack(after);
    };
    // Each limit's own read-back is done once an exchange queued after it is.
    const auto bring = [this] {
        const auto brought = PowerBoardSetup::bringCurrentLimit();
        handler->triggerUpdateVersionInfo();
        return brought;
    };
    const std::string notTaken = "PowerBoard acknowledges the current limit 10000 mA but reports its reset current "
                                 "limit 32000 mA again: it does not take its limit";
    const std::string evidence = "it reports its reset current limit 32000 mA, not the 10000 mA set last";
    boardReports({{"CL", "320"}}, {}, {});
    PowerBoardSetup::setCurrentLimit(Units::Current(10000));
    handler->triggerUpdateVersionInfo();  // behind its read-back
    ASSERT_EQ(noted().back(), evidence);
    PowerBoardSetup::setLimitFollower([this] { note("follow"); });
    PowerBoardSetup::onStartedAnew(evidence);
    // Deaf as the limit's read-back reaches it.
    board->fail("getcfg_ext", std::make_exception_ptr(Kex::ReadingResponseFailure()), 1);
    EXPECT_EQ(bring(), true);
    PowerBoardSetup::onUnanswered();
    const auto afterSilence = readBack(PowerBoardSetup::ReadBack::AfterSilence);
    ASSERT_TRUE(afterSilence);
    EXPECT_EQ(count(LOG_WARNING, notTaken), 0);
    PowerBoardSetup::onStartedAnew(*afterSilence);

    // The set-up's limit, read back at once: the board takes none.
    EXPECT_EQ(bring(), true);
    EXPECT_FALSE(readBack(PowerBoardSetup::ReadBack::AfterLimit));
    EXPECT_EQ(count(LOG_WARNING, notTaken), 1);
    // Once more, then no more.
    EXPECT_EQ(bring(), true);
    EXPECT_EQ(bring(), std::nullopt);
    PowerBoardSetup::onUnanswered();
    EXPECT_FALSE(readBack(PowerBoardSetup::ReadBack::AfterSilence));
    EXPECT_FALSE(PowerBoardSetup::currentLimitHeld());
}
