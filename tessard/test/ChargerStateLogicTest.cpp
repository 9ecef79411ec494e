#include "tessard/src/availability/ChargerStateLogic.hpp"

#include "tessard/src/communication/CommunicationHandler.hpp"

#include "SwitchPath.hpp"

#include <Eventually.hpp>
#include <FakeCommandHandler.hpp>
#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using PowerBoardManager::ChargerStateLogic;
using PowerBoardManager::CommunicationHandler;
using PowerBoardManager::DataStorageManager;
using tessardtest::FakeCommandHandler;
using Keys = std::vector<std::string>;
using Switches = std::vector<std::string>;

namespace {

using testtools::eventually;
using testtools::seenWithin;

class Availability : public testing::Test {
protected:
    using Handler = CommunicationHandler<FakeCommandHandler>;

    // A logic whose switches takeSwitches() waits for: the follower sends
    // them off the caller's thread.
    struct Untrack {
        Availability* test = nullptr;
        void operator()(ChargerStateLogic* logic) const
        {
            test->untrack(logic);
            delete logic;
        }
    };
    using Logic = std::unique_ptr<ChargerStateLogic, Untrack>;

    Availability() { handler.triggerUpdateVersionInfo(); }

    Logic start() { return watched(std::make_unique<ChargerStateLogic>(stateFile, tessardtest::switchPath(handler))); }

    // `logic` with its changed keys collected in `reports`.
    Logic watched(std::unique_ptr<ChargerStateLogic> logic)
    {
        logic->setChangedKeysCallback([this](Keys keys) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(std::move(keys));
        });
        track(logic.get());
        return Logic(logic.release(), Untrack{this});
    }
    void track(ChargerStateLogic* logic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        live.push_back(logic);
    }
    void untrack(ChargerStateLogic* logic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        live.erase(std::remove(live.begin(), live.end(), logic), live.end());
    }
    // Until every follower has sent what the inputs so far ask for.
    void settle()
    {
        std::vector<ChargerStateLogic*> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all = live;
        }
        for (ChargerStateLogic* logic : all)
            logic->awaitFollowed();
    }

    bool hasReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty();
    }

    std::vector<Keys> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }

    // The charger commands the board received since the last call, once the
    // followers have sent what the inputs so far ask for.
    Switches takeSwitches()
    {
        settle();
        Switches all;
        for (const auto& command : fake->commands())
            if (command == "enable" || command == "disable")
                all.push_back(command);
        Switches result(all.begin() + static_cast<std::ptrdiff_t>(seenSwitches), all.end());
        seenSwitches = all.size();
        return result;
    }

    bool fileExists() const { return std::filesystem::exists(stateFile); }
    std::string fileText() const { return directory.read("availabilityState"); }
    // The schedule file, "absent" when there is none.
    std::string scheduleText() const
    {
        return directory.exists("availabilityChangeScheduled") ? directory.read("availabilityChangeScheduled")
                                                              : "absent";
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string stateFile = directory.path("availabilityState");
    std::shared_ptr<FakeCommandHandler> fake = std::make_shared<FakeCommandHandler>();
    Handler handler{fake, std::make_shared<DataStorageManager>(), {0, 100, 0, 0}};
    std::mutex mutex;  // guards reports and live
    std::vector<Keys> reports;
    std::vector<ChargerStateLogic*> live;  // started and not yet gone
    std::size_t seenSwitches = 0;
};

}  // namespace

TEST_F(Availability, TheStateFileIsReadAtStartAndAnAbsentFileMeansAvailable)
{
    struct Case {
        const char* text;  // nullptr: no file
        std::uint32_t expected;
    } const cases[] = {
        {nullptr, 1}, {"0", 0}, {"1", 1}, {"7", 7}, {"", 4294967295u}, {" \n", 4294967295u},
        {"-1", 4294967295u}, {" 1\n", 1}, {"12abc", 12}, {"abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        std::filesystem::remove(stateFile);
        if (c.text)
            directory.write("availabilityState", c.text);
        EXPECT_EQ(start()->getAvailabilityState(), c.expected);
        EXPECT_EQ(fileExists(), c.text != nullptr);  // reading creates nothing
    }
    EXPECT_TRUE(takeSwitches().empty());  // construction sends nothing

    // A path that cannot be read as a file: nothing can be read.
    std::filesystem::remove(stateFile);
    std::filesystem::create_directory(stateFile);
    EXPECT_EQ(start()->getAvailabilityState(), 4294967295u);
}

TEST_F(Availability, AChangeIsWrittenAtomicallyAndKeptAcrossARestart)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(0);
    EXPECT_EQ(logic->changeAvailability(0), 1u);  // no session: at once
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityState"}}));
    EXPECT_EQ(fileText(), "0");
    EXPECT_EQ(logic->changeAvailability(0), 1u);  // already in effect: nothing
    EXPECT_TRUE(takeSwitches().empty());
    EXPECT_TRUE(takeReports().empty());

    logic = start();
    EXPECT_EQ(logic->getAvailabilityState(), 0u);
    EXPECT_EQ(logic->changeAvailability(1), 1u);  // authorisation not known yet: left as it is
    EXPECT_TRUE(takeSwitches().empty());
    EXPECT_EQ(fileText(), "1");
    logic->onAuthorisation({0});
    logic->onAuthorisation({1});  // the board follows the latest: at least its enable
    const Switches followed = takeSwitches();
    ASSERT_FALSE(followed.empty());
    EXPECT_EQ(followed.back(), "enable");

    // Only the state file is left in the directory: no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"availabilityState"}));
}

// A change answered "in effect" must survive a power cut: when the state
// file cannot be written (the state directory is gone, read-only or full)
// the request is refused with an error and nothing changes, in memory, at
// the board or in the reports.
TEST_F(Availability, AChangeWhoseStateCannotBeStoredIsRefusedAndChangesNothing)
{
    const std::string states = directory.path("state");
    const std::string away = directory.path("state.away");
    std::filesystem::create_directory(states);
    const std::string file = states + "/availabilityState";
    ChargerStateLogic logic(file, tessardtest::switchPath(handler));
    logic.setChangedKeysCallback([this](Keys keys) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(std::move(keys));
    });
    track(&logic);
    logic.onAuthorisation({1});
    logic.onChargingSessionStatusChanged(0);
    takeSwitches();

    struct Case {
        std::uint32_t from, to;
    } const cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        ASSERT_EQ(logic.changeAvailability(c.from), 1u);
        takeSwitches();
        takeReports();
        std::filesystem::rename(states, away);
        try {
            logic.changeAvailability(c.to);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "Cannot store the availability state in " + file + ": " + std::strerror(ENOENT) +
                                        "; nothing was changed");
        }
        std::filesystem::rename(away, states);
        EXPECT_EQ(logic.getAvailabilityState(), c.from);
        EXPECT_TRUE(takeSwitches().empty());
        EXPECT_TRUE(takeReports().empty());
        EXPECT_EQ(directory.read("state/availabilityState"), std::to_string(c.from));
    }
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Failed to store availability state"));
}

TEST_F(Availability, TheAuthorisationEnablesOnlyWhileAvailableAndItsLossAlwaysDisables)
{
    auto logic = start();
    logic->onAuthorisation({1});
    settle();
    logic->onAuthorisation({1});  // unchanged: nothing
    settle();
    logic->onAuthorisation({0});
    EXPECT_EQ(takeSwitches(), (Switches{"enable", "disable"}));

    logic->onChargingSessionStatusChanged(0);
    logic->changeAvailability(0);
    takeSwitches();
    logic->onAuthorisation({1});  // unavailable: nothing at the board
    settle();
    logic->onAuthorisation({0});
    EXPECT_TRUE(takeSwitches().empty());
}

// Two lost "disable" frames used to leave the charger enabled for good: the
// authorisation was taken over before the board had acknowledged the switch.
TEST_F(Availability, AnUnacknowledgedSwitchStaysPendingAndIsSentAgainUntilTheBoardTakesIt)
{
    auto logic = start();
    logic->onAuthorisation({1});
    settle();
    logic->resendPendingSwitch();  // acknowledged: nothing to send again
    EXPECT_EQ(takeSwitches(), (Switches{"enable"}));

    // The input never waits for the board nor gets its failure: the
    // follower's command failed, is logged and stays pending.
    fake->fail("disable", std::make_exception_ptr(Kex::NoAckReceived()), 2);
    logic->onAuthorisation({0});
    settle();
    EXPECT_TRUE(logic->isSwitchPending());
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Switching the charger off failed: no ack received"));
    logic->resendPendingSwitch();  // lost once more
    settle();
    EXPECT_TRUE(logic->isSwitchPending());
    logic->resendPendingSwitch();
    settle();
    EXPECT_FALSE(logic->isSwitchPending());
    logic->resendPendingSwitch();
    EXPECT_EQ(takeSwitches(), (Switches{"disable", "disable", "disable"}));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Sending the charger disable again failed: no ack received"));

    // What is sent again is what the state asks for now, not the lost
    // command: a switch-off that failed leaves the connector available, and
    // the charger follows the authorisation again at once.
    logic->onChargingSessionStatusChanged(0);
    logic->onAuthorisation({1});
    settle();
    EXPECT_EQ(takeSwitches(), (Switches{"enable"}));
    fake->fail("disable", std::make_exception_ptr(Kex::NoAckReceived()), 1);
    EXPECT_THROW(logic->changeAvailability(0), Kex::NoAckReceived);
    EXPECT_EQ(logic->getAvailabilityState(), 1u);
    settle();
    logic->resendPendingSwitch();
    EXPECT_EQ(takeSwitches(), (Switches{"disable", "enable"}));
    EXPECT_FALSE(logic->isSwitchPending());
}

TEST_F(Availability, AChangeToUnavailableDuringASessionIsCarriedOutWhenTheSessionEnds)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(1);
    logic->onConnectorStatusChanged(3);  // Charging
    EXPECT_EQ(logic->changeAvailability(0), 0u);
    EXPECT_EQ(logic->changeAvailability(0), 0u);  // already scheduled: no second schedule
    EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
    EXPECT_EQ(logic->getAvailabilityState(), 1u);
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityChangeScheduled"}}));
    EXPECT_TRUE(takeSwitches().empty());
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(scheduleText(), "1");  // written before the reply

    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return !logic->isAvailabilityChangeScheduled(); }));
    EXPECT_EQ(logic->getAvailabilityState(), 0u);
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
    EXPECT_EQ(fileText(), "0");
    EXPECT_EQ(scheduleText(), "0");
    EXPECT_TRUE(eventually([&] { return hasReports(); }));
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityState", "AvailabilityChangeScheduled"}}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Session stopped; Disabling charger!"));

    // A second session and schedule reuse the waiter.
    logic->changeAvailability(1);
    logic->onChargingSessionStatusChanged(1);
    EXPECT_EQ(logic->changeAvailability(0), 0u);
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
}

TEST_F(Availability, ASessionThatEndsRightAfterTheScheduleIsNotMissed)
{
    auto logic = start();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(logic->changeAvailability(1), 1u);
        logic->onChargingSessionStatusChanged(1);
        ASSERT_EQ(logic->changeAvailability(0), 0u);
        // Ends and a new session starts before the waiter can look.
        logic->onChargingSessionStatusChanged(0);
        logic->onChargingSessionStatusChanged(1);
        ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
        logic->onChargingSessionStatusChanged(0);
    }
}

TEST_F(Availability, ChangingBackToAvailableCancelsTheScheduledChange)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(1);
    EXPECT_EQ(logic->changeAvailability(0), 0u);
    EXPECT_EQ(logic->changeAvailability(1), 1u);
    EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
    EXPECT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityChangeScheduled"}, {"AvailabilityChangeScheduled"}}));

    logic->onChargingSessionStatusChanged(0);
    EXPECT_FALSE(seenWithin([&] { return logic->getAvailabilityState() != 1; }, 200ms));
    EXPECT_TRUE(takeSwitches().empty());
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(scheduleText(), "0");
    EXPECT_FALSE(start()->isAvailabilityChangeScheduled());
}

// A change to unavailable answered "scheduled" must survive a power cut, and
// so must its cancellation: when the schedule file cannot be written (the
// state directory is gone, read-only or full) the request is refused with an
// error and nothing changes, in memory, at the board or in the reports.
TEST_F(Availability, AScheduleOrCancellationThatCannotBeStoredIsRefusedAndChangesNothing)
{
    const std::string states = directory.path("state");
    const std::string away = directory.path("state.away");
    std::filesystem::create_directory(states);
    const std::string scheduleFile = states + "/availabilityChangeScheduled";
    const std::string refusal = "Cannot store the scheduled availability change in " + scheduleFile + ": " +
                                std::strerror(ENOENT) + "; nothing was changed";
    const auto refused = [&](ChargerStateLogic& logic, std::uint32_t state) {
        try {
            logic.changeAvailability(state);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), refusal);
            return true;
        }
        return false;
    };
    ChargerStateLogic logic(states + "/availabilityState", tessardtest::switchPath(handler));
    logic.setChangedKeysCallback([this](Keys keys) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(std::move(keys));
    });
    track(&logic);
    logic.onAuthorisation({1});
    logic.onChargingSessionStatusChanged(1);
    logic.onConnectorStatusChanged(3);  // Charging
    takeSwitches();

    // Scheduling: the directory cannot be written.
    std::filesystem::rename(states, away);
    EXPECT_TRUE(refused(logic, 0));
    EXPECT_FALSE(logic.isAvailabilityChangeScheduled());
    EXPECT_EQ(logic.getAvailabilityState(), 1u);
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Failed to store the scheduled availability change in " +
                                                  scheduleFile + ": " + std::strerror(ENOENT)));
    std::filesystem::rename(away, states);
    logic.onChargingSessionStatusChanged(0);  // no waiter: the end of the session changes nothing
    EXPECT_EQ(logic.getAvailabilityState(), 1u);
    EXPECT_TRUE(takeSwitches().empty());
    EXPECT_TRUE(takeReports().empty());
    EXPECT_FALSE(std::filesystem::exists(scheduleFile));

    // Cancelling: the schedule stays, in memory as on disk.
    logic.onChargingSessionStatusChanged(1);
    ASSERT_EQ(logic.changeAvailability(0), 0u);
    ASSERT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityChangeScheduled"}}));
    std::filesystem::rename(states, away);
    EXPECT_TRUE(refused(logic, 1));
    EXPECT_TRUE(logic.isAvailabilityChangeScheduled());
    EXPECT_TRUE(takeReports().empty());
    std::filesystem::rename(away, states);
    EXPECT_EQ(directory.read("state/availabilityChangeScheduled"), "1");
    logic.onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic.getAvailabilityState() == 0; }));
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
}

TEST_F(Availability, NoChangeToUnavailableWhilePreparing)
{
    auto logic = start();
    logic->onConnectorStatusChanged(2);
    logic->onChargingSessionStatusChanged(1);
    try {
        logic->changeAvailability(0);
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Availability can not be changed to disabled while in charging status preparing");
    }
    EXPECT_EQ(logic->getAvailabilityState(), 1u);
    EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
    EXPECT_TRUE(takeReports().empty());
    EXPECT_FALSE(fileExists());
}

TEST_F(Availability, AFailingCommandLeavesTheStateUnchanged)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(0);
    fake->fail("disable", std::make_exception_ptr(std::runtime_error("no ack")));
    EXPECT_THROW(logic->changeAvailability(0), std::runtime_error);
    EXPECT_EQ(logic->getAvailabilityState(), 1u);
    EXPECT_TRUE(takeReports().empty());
    EXPECT_FALSE(fileExists());

    // Written before the board was asked: the stored state is put back.
    fake->clearFailures();
    ASSERT_EQ(logic->changeAvailability(0), 1u);
    ASSERT_EQ(logic->changeAvailability(1), 1u);
    ASSERT_EQ(logic->changeAvailability(0), 1u);
    takeReports();
    logic->onAuthorisation({1});  // 1 switches the charger on only when authorised
    fake->fail("enable", std::make_exception_ptr(std::runtime_error("no ack")));
    EXPECT_THROW(logic->changeAvailability(1), std::runtime_error);
    EXPECT_EQ(logic->getAvailabilityState(), 0u);
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(fileText(), "0");
}

TEST_F(Availability, AScheduledChangeWhoseDisableFailsStillMakesTheConnectorUnavailable)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(1);
    logic->changeAvailability(0);
    fake->fail("disable", std::make_exception_ptr(std::runtime_error("no ack")));
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
    EXPECT_EQ(fileText(), "0");
    EXPECT_TRUE(journal.contains(LOG_ERR, "Disabling the charger at the end of the session failed: no ack"));

    // The board set-up applies it once the board answers again.
    fake->clearFailures();
    takeSwitches();
    logic->reapplyAvailability();
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
}

// The end of the session makes the connector unavailable; when its state
// cannot be written then, the schedule stays on disk and the next start
// carries the change out (instead of coming back available).
TEST_F(Availability, AScheduledChangeWhoseStateCannotBeWrittenStaysScheduledOnDisk)
{
    auto logic = start();
    logic->onChargingSessionStatusChanged(1);
    ASSERT_EQ(logic->changeAvailability(0), 0u);
    std::filesystem::create_directory(stateFile);  // the state file cannot be replaced
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
    EXPECT_EQ(scheduleText(), "1");
    logic.reset();

    std::filesystem::remove(stateFile);
    logic = start();
    EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
    takeSwitches();
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
    EXPECT_EQ(fileText(), "0");
    EXPECT_EQ(scheduleText(), "0");
}

// A change answered "scheduled" used to be lost by a crash (the connector
// stayed available) and carried out at once after a stop (the charger was
// disabled in the middle of the session). Both ways it now waits for the
// end of the session after the restart, and morvend tells when that is.
TEST_F(Availability, AScheduledChangeSurvivesAStopOrACrashAndWaitsForTheSessionsEndAfterTheRestart)
{
    struct Case {
        const char* ending;
        bool shutDown;  // a stop runs the shutdown; a crash runs nothing
    } const cases[] = {{"stop", true}, {"crash", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        std::filesystem::remove(stateFile);
        std::filesystem::remove(directory.path("availabilityChangeScheduled"));
        auto logic = start();
        logic->onAuthorisation({1});
        logic->onChargingSessionStatusChanged(1);
        ASSERT_EQ(logic->changeAvailability(0), 0u);
        takeSwitches();
        if (c.shutDown)
            logic->shutdown();
        // What a crash leaves is what was on disk when the call returned.
        const std::string stateLeft = fileExists() ? fileText() : "absent";
        const std::string scheduleLeft = scheduleText();
        logic.reset();
        EXPECT_EQ(stateLeft, "absent");
        EXPECT_EQ(scheduleLeft, "1");
        EXPECT_TRUE(takeSwitches().empty());

        logic = start();
        takeReports();
        EXPECT_EQ(logic->getAvailabilityState(), 1u);
        EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
        logic->reapplyAvailability();  // the board set-up: authorisation not read yet
        logic->onAuthorisation({1});
        logic->onChargingSessionStatusChanged(1);  // morvend: the session goes on
        EXPECT_FALSE(seenWithin([&] { return logic->getAvailabilityState() != 1; }, 100ms));
        EXPECT_EQ(takeSwitches(), (Switches{"enable"}));
        EXPECT_EQ(logic->changeAvailability(0), 0u);  // still the one schedule

        logic->onChargingSessionStatusChanged(0);
        ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
        EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
        EXPECT_EQ(fileText(), "0");
        EXPECT_EQ(scheduleText(), "0");
        EXPECT_TRUE(eventually([&] { return hasReports(); }));
        EXPECT_EQ(takeReports(), (std::vector<Keys>{{"AvailabilityState", "AvailabilityChangeScheduled"}}));
    }
}

// The session may have ended while tessard was down: morvend's first report
// of no session carries the change out. Until morvend has reported, nothing
// happens; and a schedule beside a state that is already unavailable (a crash
// between the two writes) is dropped.
TEST_F(Availability, ARestoredScheduleWaitsForMorvendsFirstReportAndAStaleOneIsDropped)
{
    directory.write("availabilityChangeScheduled", "1");
    auto logic = start();
    EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
    EXPECT_FALSE(seenWithin([&] { return logic->getAvailabilityState() != 1; }, 100ms));
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
    logic.reset();

    directory.write("availabilityChangeScheduled", "1");
    logic = start();
    EXPECT_EQ(logic->getAvailabilityState(), 0u);
    EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
    EXPECT_EQ(scheduleText(), "0");
    EXPECT_TRUE(takeSwitches().empty());
}

// A damaged schedule (a torn write of an older tool, a file of another
// content) schedules nothing and says so.
TEST_F(Availability, ADamagedScheduleFileSchedulesNothingAndIsLogged)
{
    const std::string warning = "Availability schedule file " + directory.path("availabilityChangeScheduled") +
                                " holds no schedule: nothing is scheduled";
    std::size_t warned = 0;
    for (const char* text : {"", "abc", "7", "1x"}) {
        SCOPED_TRACE(text);
        directory.write("availabilityChangeScheduled", text);
        auto logic = start();
        EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
        EXPECT_EQ(logic->getAvailabilityState(), 1u);
        EXPECT_EQ(journal.count(warning, LOG_WARNING), ++warned);
    }
    directory.write("availabilityChangeScheduled", "0\n");
    EXPECT_FALSE(start()->isAvailabilityChangeScheduled());
    EXPECT_EQ(journal.count(warning, LOG_WARNING), warned);
    EXPECT_TRUE(takeSwitches().empty());
}

// After a start the peers' values are unknown. A charger the board has
// enabled for a session stays enabled until gatewarden has been read; the
// first value is applied whatever it is. A change to unavailable waits for
// morvend to tell that no session runs.
TEST_F(Availability, UntilThePeersHaveReportedTheChargerIsLeftAsItIsAndAChangeToUnavailableWaits)
{
    struct Case {
        const char* stored;  // the state file
        std::uint32_t firstAuthorisation;
        Switches atSetUp;
        Switches afterAuthorisation;
    } const cases[] = {
        {"1", 1, {}, {"enable"}},
        {"1", 0, {}, {"disable"}},
        {"0", 1, {"disable"}, {}},
        {"0", 0, {"disable"}, {}},  // told already
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " " + std::to_string(c.firstAuthorisation));
        directory.write("availabilityState", c.stored);
        auto logic = start();
        logic->reapplyAvailability();
        logic->resendPendingSwitch();
        EXPECT_EQ(takeSwitches(), c.atSetUp);
        logic->onAuthorisation({c.firstAuthorisation});
        EXPECT_EQ(takeSwitches(), c.afterAuthorisation);
    }
    EXPECT_TRUE(journal.contains(LOG_INFO, "Charger left as the PowerBoard has it until gatewarden's authorisation is read"));

    directory.write("availabilityState", "1");
    auto logic = start();
    EXPECT_EQ(logic->changeAvailability(0), 0u);
    EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
    EXPECT_TRUE(takeSwitches().empty());
    logic->onChargingSessionStatusChanged(0);
    ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
}

// The set-up after a lost link (what the board's charger does is unknown)
// tells the board the stored state again.
TEST_F(Availability, ReapplyingAfterASetUpSwitchesTheChargerToTheStoredStateWithoutScheduling)
{
    auto logic = start();
    logic->onAuthorisation({1});
    takeSwitches();
    // The link lost, and the set-up after it: it publishes the identity
    // there, then re-applies the availability.
    logic->onBoardOutOfSight();
    logic->setVehicleSession("A", true);
    logic->reapplyAvailability();
    EXPECT_EQ(takeSwitches(), (Switches{"enable"}));

    logic->onChargingSessionStatusChanged(0);
    logic->changeAvailability(0);
    logic->onChargingSessionStatusChanged(1);
    logic->onConnectorStatusChanged(2);  // Preparing
    takeSwitches();
    takeReports();
    logic->onBoardOutOfSight();
    logic->setVehicleSession("A", true);
    logic->reapplyAvailability();
    EXPECT_EQ(takeSwitches(), (Switches{"disable"}));
    EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
    EXPECT_TRUE(takeReports().empty());
}

TEST(AvailabilityStatePath, IsInTheStateDirectoryElseUnderVarLib)
{
    const char* before = std::getenv("STATE_DIRECTORY");
    const std::string saved = before ? before : "";
    ::setenv("STATE_DIRECTORY", "/run/state/tessard", 1);
    EXPECT_EQ(ChargerStateLogic::getAvailabilityStatePath(), "/run/state/tessard/availabilityState");
    ::unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(ChargerStateLogic::getAvailabilityStatePath(), "/var/lib/evse/tessard/availabilityState");
    if (before)
        ::setenv("STATE_DIRECTORY", saved.c_str(), 1);
}

// While gatewarden is away nobody ends a session's authorisation: the car
// leaving does it at the board (as gatewarden would with free charging
// off), so a car that comes meanwhile waits for gatewarden.
TEST_F(Availability, AVehicleThatLeavesWhileGatewardenIsAwayEndsTheAuthorisationAtTheBoard)
{
    struct Case {
        const char* name;
        bool gatewardenThere;
        std::optional<std::uint32_t> authorisation;  // none: never reported
        std::uint32_t tagType;
        Switches switches;  // when the car leaves
        const char* session = "";  // the authorisation's and the connector's
    } const cases[] = {
        {"gatewarden there: it ends the session", true, 1u, 0, {}},
        {"gatewarden away", false, 1u, 0, {"disable"}},
        {"gatewarden away, its authorisation never read", false, std::nullopt, 0, {"disable"}},
        {"gatewarden away, not authorised", false, 0u, 0, {}},
        {"gatewarden away, free charging", false, 1u, 5, {}},
        // Bound to the vehicle: the identity's change at the empty reading
        // switches it off (the availability logic hears it from the set-up's
        // record), not this rule.
        {"gatewarden away, bound to the vehicle", false, 1u, 0, {}, "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(stateFile);
        auto logic = start();
        logic->setVehicleSession(c.session, true);
        if (c.authorisation)
            logic->onAuthorisation({*c.authorisation, c.session, c.tagType});
        logic->onPilotState(2);
        logic->onAuthorizerPresence(c.gatewardenThere);
        takeSwitches();
        logic->onPilotState(2);
        EXPECT_TRUE(takeSwitches().empty()) << "switched while the car charges";
        logic->onPilotState(0);
        EXPECT_EQ(takeSwitches(), c.switches);
        // The next car waits; gatewarden, back, decides.
        logic->onPilotState(1);
        logic->onAuthorizerPresence(true);
        EXPECT_TRUE(takeSwitches().empty());
        logic->onAuthorisation({1, c.session});
        const bool wasOff = c.switches == Switches{"disable"} || c.authorisation == 0u;
        EXPECT_EQ(takeSwitches(), wasOff ? Switches{"enable"} : Switches{});
    }
    EXPECT_TRUE(journal.contains(LOG_INFO, "The vehicle left while gatewarden is away: its session's authorisation "
                                           "ends, the charger is to be off until gatewarden reports again"));
}

// The charger may charge while gatewarden's authorisation is 1 and bound to
// the vehicle at the connector (its VehicleSession) or to none: another
// vehicle switches it off at once, whatever gatewarden says then, and only
// an authorisation bound to the vehicle there (or to none) switches it on
// again. After a set-up that ended an earlier charge, an authorisation not
// read yet counts as 0; tessard's own 0 at the end of its wait is replaced
// by gatewarden's report.
TEST_F(Availability, TheChargerFollowsOnlyAnAuthorisationOfTheVehicleAtTheConnector)
{
    using Step = std::function<void(ChargerStateLogic&)>;
    const auto auth = [](std::uint32_t status, const char* session, std::uint32_t tagType = 0) {
        return [status, session, tagType](ChargerStateLogic& l) { l.onAuthorisation({status, session, tagType}); };
    };
    const auto vehicle = [](const char* session) {
        return [session](ChargerStateLogic& l) { l.onVehicleSession(session, true); };
    };
    const Step earlierChargeEnded = [](ChargerStateLogic& l) {
        l.endEarlierCharge();
        l.reapplyAvailability();
    };
    const Step waitOver = [](ChargerStateLogic& l) { l.onAuthorisationWaitOver(); };
    // Reboot kind 0 or 2: held off and switched off, the board reset (what
    // it was told is unknown: told again what tessard wants) and set up
    // again with the vehicle there.
    const Step resetHeldOff = [](ChargerStateLogic& l) {
        l.switchOffForReset();
        l.onBoardStartedAnew();
        l.setVehicleSession("A", true);
        l.reapplyAvailability();
    };
    const auto pilot = [](std::int32_t state) { return [state](ChargerStateLogic& l) { l.onPilotState(state); }; };
    // The update side's switch-off, and a set-up of the board that reads it
    // (its read hook) and ends (its setting hook).
    const Step updateSideOff = [](ChargerStateLogic& l) { l.switchOffNow(); };
    const Step setUpRead = [](ChargerStateLogic& l) { l.onSetUpRead(); };
    // A reset seen: what the board was told is unknown, and a set-up follows.
    const Step resetSeen = [](ChargerStateLogic& l) { l.onBoardStartedAnew(); };
    const Step setUpEnd = [](ChargerStateLogic& l) {
        l.setVehicleSession("A", true);
        l.reapplyAvailability();
    };
    // tessard stops: the follower ends, an input still comes in (another car
    // counted as it stops), and the last look before the port closes.
    const Step followerStops = [](ChargerStateLogic& l) { l.stopFollowing(); };
    const Step stopLook = [](ChargerStateLogic& l) { l.switchOffAtStop(); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Switches switches;
    } const cases[] = {
        {"a swap switches off at once; the new car's own authorisation on",
         {vehicle("A"), auth(1, "A"), vehicle("B"), auth(0, "A"), auth(1, "B")}, {"enable", "disable", "enable"}},
        {"gatewarden's 1 still bound to the car before is no authorisation of the car now",
         {vehicle("B"), auth(1, "A"), auth(1, "A", 7)}, {"disable"}},
        {"one for no vehicle in particular follows every vehicle", {vehicle("A"), auth(1, ""), vehicle("B")},
         {"enable"}},
        {"free charging follows every vehicle", {vehicle("A"), auth(1, "", 5), vehicle("B"), vehicle("C")},
         {"enable"}},
        {"a new grant bound to the car now, with no 0 between", {vehicle("B"), auth(1, "A"), auth(1, "B")},
         {"disable", "enable"}},
        {"an earlier charge ended: off until gatewarden is read, then its word", {vehicle("B"), earlierChargeEnded,
         auth(1, "A"), auth(1, "B")}, {"disable", "enable"}},
        {"tessard's own 0 after its wait, replaced by gatewarden's report", {vehicle("A"), waitOver, auth(1, "A")},
         {"disable", "enable"}},
        {"held off by a reset: the authorisation in force does not enable again, another one does",
         {vehicle("A"), auth(1, "A"), pilot(2), resetHeldOff, pilot(1), auth(1, "A"), auth(0, "A"), auth(1, "A")},
         {"enable", "disable", "disable", "enable"}},
        {"held off by a reset until the connector is read empty: free charging charges the next car",
         {vehicle("A"), auth(1, "", 5), pilot(2), resetHeldOff, pilot(2), pilot(0)},
         {"enable", "disable", "disable", "enable"}},
        {"the update side's switch-off holds the authorisation in force until a set-up decided after it",
         {vehicle("A"), auth(1, "A"), updateSideOff, auth(1, "A"), resetSeen, setUpRead, setUpEnd},
         {"enable", "disable", "disable", "enable"}},
        {"... not a set-up that read the board before it",
         {vehicle("A"), auth(1, "A"), setUpRead, updateSideOff, setUpEnd}, {"enable", "disable"}},
        {"... nor one decided before it that reads the board after it",
         {vehicle("A"), auth(1, "A"), resetSeen, updateSideOff, setUpRead, setUpEnd},
         {"enable", "disable", "disable"}},
        {"a switch-off decided as tessard stops goes out before it ends",
         {vehicle("A"), auth(1, "A"), followerStops, vehicle("B"), stopLook}, {"enable", "disable"}},
        {"... and nothing else does", {vehicle("A"), auth(1, "A"), followerStops, auth(0, "A"), auth(1, "A"), stopLook},
         {"enable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(stateFile);
        auto logic = start();
        takeSwitches();
        // Each step followed before the next: the inputs slower than the board.
        for (const Step& step : c.steps) {
            step(*logic);
            settle();
        }
        EXPECT_EQ(takeSwitches(), c.switches);
    }
    EXPECT_TRUE(journal.contains(LOG_INFO, "The vehicle at the connector is another one than the one gatewarden's "
                                           "authorisation is bound to: the charger is to be switched off"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Authorisation 1 of another vehicle session than the one at the connector: "
                                           "not followed, the vehicle at the connector waits for one of its own"));
    // Said once the board acknowledged it.
    EXPECT_EQ(journal.count("The charger is switched off before tessard stops, as the latest inputs ask", LOG_INFO),
              1u);
}

namespace {

// The state files in a directory that can fail: while it is moved aside
// (a directory that went away) every write fails, for root as well.
class AvailabilityOnAFailingDisk : public Availability {
protected:
    AvailabilityOnAFailingDisk() { std::filesystem::create_directory(states); }

    // A logic on the files of `states` (a restart when one ran before),
    // retrying a failed write after `backoff`.
    Logic startOnStates(framework::DelayedSave::Backoff backoff = quickRetries)
    {
        auto logic = watched(std::make_unique<ChargerStateLogic>(file, tessardtest::switchPath(handler, [this] { failDiskIfAsked(); })));
        logic->setWriteBackoff(backoff);
        return logic;
    }

    void failDisk() { std::filesystem::rename(states, aside); }
    void repairDisk() { std::filesystem::rename(aside, states); }
    void failDiskIfAsked()
    {
        if (failDiskAtSwitch.exchange(false))
            failDisk();
    }
    // A file of `states`, "absent" when there is none.
    std::string stored(const std::string& name) const
    {
        return directory.exists("state/" + name) ? directory.read("state/" + name) : "absent";
    }
    std::string refusal(const char* content, const std::string& path) const
    {
        return std::string("Cannot store the ") + content + " in " + path + ": " + std::strerror(ENOENT) +
               "; nothing was changed";
    }
    static std::string refusalOf(ChargerStateLogic& logic, std::uint32_t state)
    {
        try {
            logic.changeAvailability(state);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "not refused";
    }

    static constexpr framework::DelayedSave::Backoff quickRetries{std::chrono::milliseconds(5),
                                                                  std::chrono::milliseconds(20)};
    // No retry within a test.
    static constexpr framework::DelayedSave::Backoff noRetries{std::chrono::hours(1), std::chrono::hours(1)};

    const std::string states = directory.path("state");
    const std::string aside = directory.path("state.aside");
    const std::string file = states + "/availabilityState";
    const std::string scheduleFile = states + "/availabilityChangeScheduled";
    std::atomic<bool> failDiskAtSwitch{false};  // the switch's thread takes it
};

}  // namespace

// A change to unavailable carried out at the end of a session while the disk
// could not be written used to leave its schedule on disk beside a cleared
// flag: a later ChangeAvailability(1) was answered done, and the next start
// made the connector unavailable all the same; nothing wrote the carried out
// state either. The files now follow memory: written again when the disk
// allows, and a request is answered only once they hold what is in effect.
TEST_F(AvailabilityOnAFailingDisk, AChangeCarriedOutWhileTheDiskFailsIsWrittenWhenItWorksAgain)
{
    enum class Then { Request1, Request0, Retries, RequestsWhileItFails };
    struct Case {
        const char* name;
        Then then;
        std::uint32_t stateAfterRestart;
    } const cases[] = {
        {"the disk works again, then ChangeAvailability(1)", Then::Request1, 1},
        {"the disk works again, then ChangeAvailability(0)", Then::Request0, 0},
        {"the disk works again and the retries write it", Then::Retries, 0},
        {"requests and the stop while the disk fails", Then::RequestsWhileItFails, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();  // the lines waited for are those of this row
        std::filesystem::remove_all(states);
        std::filesystem::create_directory(states);
        auto logic = startOnStates(c.then == Then::Retries ? quickRetries : noRetries);
        logic->onAuthorisation({1});
        logic->onChargingSessionStatusChanged(1);
        ASSERT_EQ(logic->changeAvailability(0), 0u);
        failDisk();
        logic->onChargingSessionStatusChanged(0);
        // The waiter's thread says so last, after the state, the schedule
        // and the retries: each of them may be seen before the others.
        ASSERT_TRUE(eventually([&] {
            return journal.contains(LOG_WARNING, "Availability change to unavailable carried out but not stored (" +
                                                     file + ": " + std::strerror(ENOENT) +
                                                     "): until it is written again the next start applies 1 with "
                                                     "a change to unavailable scheduled");
        }));
        EXPECT_EQ(logic->getAvailabilityState(), 0u);
        EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
        EXPECT_TRUE(logic->isWritePending());

        switch (c.then) {
        case Then::Request1:
            repairDisk();
            EXPECT_EQ(logic->changeAvailability(1), 1u);
            EXPECT_EQ(logic->getAvailabilityState(), 1u);
            break;
        case Then::Request0:
            repairDisk();
            EXPECT_EQ(logic->changeAvailability(0), 1u);
            break;
        case Then::Retries:
            repairDisk();
            // Logged right after the files are written, on the retries' thread.
            EXPECT_TRUE(eventually(
                [&] { return journal.contains(LOG_INFO, "Availability written again: the next start applies 0"); }));
            break;
        case Then::RequestsWhileItFails:
            EXPECT_EQ(refusalOf(*logic, 1), refusal("availability state", file));
            EXPECT_EQ(refusalOf(*logic, 0), refusal("availability state", file));
            EXPECT_EQ(logic->getAvailabilityState(), 0u);
            logic.reset();  // the stop tries once more
            EXPECT_TRUE(journal.contains(LOG_ERR, "Availability state 0 not stored at the stop (" + file + ": " +
                                                      std::strerror(ENOENT) +
                                                      "): the next start applies 1 with a change to unavailable "
                                                      "scheduled"));
            repairDisk();
            break;
        }
        if (logic) {
            EXPECT_FALSE(logic->isWritePending());
        }
        logic.reset();

        // What survives a restart: the state last answered or carried out.
        logic = startOnStates();
        if (c.then == Then::RequestsWhileItFails) {
            // As before the session's end: carried out once morvend reports none.
            EXPECT_TRUE(logic->isAvailabilityChangeScheduled());
            logic->onChargingSessionStatusChanged(0);
            ASSERT_TRUE(eventually([&] { return logic->getAvailabilityState() == 0; }));
        }
        EXPECT_EQ(logic->getAvailabilityState(), c.stateAfterRestart);
        EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
        EXPECT_EQ(stored("availabilityState"), std::to_string(c.stateAfterRestart));
        EXPECT_EQ(stored("availabilityChangeScheduled"), "0");
    }
}

// When the board refused a change and the state file could not be put back
// either, the file held the refused state, which the next start applied. It
// is now said at error level and the file is written again when the disk
// allows.
TEST_F(AvailabilityOnAFailingDisk, AStateTheBoardRefusedIsTakenOutOfTheFileWhenTheDiskAllows)
{
    struct Case {
        const char* stored;  // the state file before, nullptr: none
        std::uint32_t from, to;
        const char* command;
    } const cases[] = {
        {nullptr, 1, 0, "disable"},
        {"1", 1, 0, "disable"},
        {"0", 0, 1, "enable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + (c.stored ? "" : ", no file"));
        std::filesystem::remove_all(states);
        std::filesystem::create_directory(states);
        if (c.stored)
            directory.write("state/availabilityState", c.stored);
        auto logic = startOnStates();
        logic->onAuthorisation({1});
        logic->onChargingSessionStatusChanged(0);
        settle();  // the follower's enable is done: the disk fails at the change's own switch
        takeReports();

        failDiskAtSwitch = true;
        fake->fail(c.command, std::make_exception_ptr(Kex::NoAckReceived()));
        EXPECT_THROW(logic->changeAvailability(c.to), Kex::NoAckReceived);
        fake->clearFailures();
        EXPECT_EQ(logic->getAvailabilityState(), c.from);
        EXPECT_TRUE(takeReports().empty());
        EXPECT_TRUE(logic->isWritePending());
        EXPECT_TRUE(journal.contains(
            LOG_ERR, "Availability state file " + file + " holds " + std::to_string(c.to) +
                         ", which was not put into effect, and cannot be put back to " + std::to_string(c.from) +
                         " (" + std::strerror(ENOENT) + "): until it is written again the next start applies " +
                         std::to_string(c.to)));
        EXPECT_EQ(refusalOf(*logic, c.from), refusal("availability state", file));

        // What the retries take out, read before they can.
        EXPECT_EQ(directory.read("state.aside/availabilityState"), std::to_string(c.to));
        repairDisk();
        ASSERT_TRUE(eventually([&] { return !logic->isWritePending(); }));
        EXPECT_EQ(stored("availabilityState"), std::to_string(c.from));
        logic.reset();

        logic = startOnStates();
        EXPECT_EQ(logic->getAvailabilityState(), c.from);
        EXPECT_FALSE(logic->isAvailabilityChangeScheduled());
    }
}

namespace {

// What asks for the charger to go off while the limit before an "enable" is
// at the board.
enum class SwitchOff {
    Reset,               // reboot kinds 0 and 2
    ChangeAvailability,  // to unavailable, no session running
    SessionEnd,          // a change to unavailable scheduled for the end of the session
    UpdateSide,          // the update side's DisableCharger: the charger off now, the availability kept
};

struct SwitchOffCase {
    const char* name;
    SwitchOff off;
    bool limitRetried;  // the limit's first attempt goes unanswered
};

void PrintTo(const SwitchOffCase& c, std::ostream* out) { *out << c.name; }

class SwitchOffFirst : public testing::TestWithParam<SwitchOffCase> {
protected:
    using Handler = CommunicationHandler<FakeCommandHandler>;

    SwitchOffFirst() { handler.triggerUpdateVersionInfo(); }

    // The daemon's path: the queue held for the follower, the switch, and
    // a 10 A limit right before and after every "enable".
    PowerBoardManager::ChargerSwitch::Path path()
    {
        PowerBoardManager::ChargerSwitch::Path result;
        result.send = [this](bool enable, const std::function<bool()>& stillWanted, bool& sent) {
            handler.switchCharger(enable, stillWanted, sent);
            handler.requestEvseStatusUpdate();  // not waited for: the queue is held
        };
        result.hold = [this] { handler.holdOrdinaryCommands(); };
        result.release = [this] { handler.releaseOrdinaryCommands(); };
        result.limit.first = [this](const std::function<bool()>& stillWanted) -> std::optional<bool> {
            try {
                return handler.setCurrentLimitFirst(Units::Current(10000), stillWanted, {}, {}) ==
                       PowerBoardManager::PowerBoardCheckerCommunicator::LimitSent::Acknowledged;
            } catch (const std::exception&) {
                return false;
            }
        };
        result.limit.bring = [] { return std::optional<bool>(); };
        result.limit.held = [] { return true; };
        result.limit.behind = [] { return false; };
        return result;
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    std::shared_ptr<FakeCommandHandler> fake = std::make_shared<FakeCommandHandler>();
    // One retry, at once.
    Handler handler{fake, std::make_shared<DataStorageManager>(), {0, 100, 0, 1}};
};

}  // namespace

// A grant switches the charger on: the limit goes first, and while it is at
// the board (answered late, or unanswered and to be tried again) a reset, a
// change to unavailable, the end of the session that a change waited for or
// the update side's switch-off asks for the charger to go off. The "enable"
// does not go out, nor is the limit tried again: the "disable" is the
// board's next exchange.
TEST_P(SwitchOffFirst, AnEnableWhoseLimitIsAtTheBoardGivesWayToTheDisable)
{
    const SwitchOffCase& c = GetParam();
    ChargerStateLogic logic(directory.path("availabilityState"), path());
    logic.onChargingSessionStatusChanged(c.off == SwitchOff::SessionEnd ? 1 : 0);
    if (c.off == SwitchOff::SessionEnd) {
        ASSERT_EQ(logic.changeAvailability(0), 0u);  // scheduled
    }
    if (c.limitRetried)
        fake->fail("curr_lim", std::make_exception_ptr(Kex::NoAckReceived()), 1);
    fake->closeGate();
    logic.onAuthorisation({1});
    ASSERT_TRUE(fake->waitForStarted(2, 10s));  // after the version: the limit at the board
    std::future<void> asked;
    switch (c.off) {
    case SwitchOff::Reset:
        asked = std::async(std::launch::async, [&] { logic.switchOffForReset(); });
        break;
    case SwitchOff::ChangeAvailability:
        asked = std::async(std::launch::async, [&] { EXPECT_EQ(logic.changeAvailability(0), 1u); });
        break;
    case SwitchOff::SessionEnd:
        logic.onChargingSessionStatusChanged(0);
        break;
    case SwitchOff::UpdateSide:
        asked = std::async(std::launch::async, [&] { logic.switchOffNow(); });
        break;
    }
    // Counted from the moment it is asked, before it waits for the limit.
    ASSERT_TRUE(eventually([&] { return logic.chargerWanted() == false; }));
    fake->openGate();
    if (asked.valid())
        asked.get();
    const bool availabilityKept = c.off == SwitchOff::Reset || c.off == SwitchOff::UpdateSide;
    ASSERT_TRUE(eventually([&] { return logic.getAvailabilityState() == (availabilityKept ? 1u : 0u); }));
    logic.awaitFollowed();
    std::vector<std::string> switched;  // the limits and switches
    for (const auto& command : fake->commands())
        if (command.rfind("curr_lim", 0) == 0 || command == "enable" || command == "disable")
            switched.push_back(command);
    ASSERT_GE(switched.size(), 2u);
    EXPECT_EQ(switched[0], "curr_lim,100");
    EXPECT_EQ(switched[1], "disable");
    EXPECT_EQ(std::count(switched.begin(), switched.end(), "enable"), 0) << ::testing::PrintToString(switched);
    EXPECT_EQ(std::count(switched.begin(), switched.end(), "curr_lim,100"), 1) << ::testing::PrintToString(switched);
    EXPECT_EQ(logic.chargerMayBeOn(), false);
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheLimitBeforeAnEnableIsOut, SwitchOffFirst,
    testing::Values(SwitchOffCase{"ResetLimitAnsweredLate", SwitchOff::Reset, false},
                    SwitchOffCase{"ResetLimitRetried", SwitchOff::Reset, true},
                    SwitchOffCase{"ChangeAvailabilityLimitAnsweredLate", SwitchOff::ChangeAvailability, false},
                    SwitchOffCase{"ChangeAvailabilityLimitRetried", SwitchOff::ChangeAvailability, true},
                    SwitchOffCase{"SessionEndLimitAnsweredLate", SwitchOff::SessionEnd, false},
                    SwitchOffCase{"SessionEndLimitRetried", SwitchOff::SessionEnd, true},
                    SwitchOffCase{"UpdateSideLimitAnsweredLate", SwitchOff::UpdateSide, false},
                    SwitchOffCase{"UpdateSideLimitRetried", SwitchOff::UpdateSide, true}),
    [](const testing::TestParamInfo<SwitchOffCase>& param) { return std::string(param.param.name); });

// A change to unavailable asked while the limit before an "enable" is at the
// board turns that "enable" into a "disable", and then does not take effect
// after all: a session began meanwhile, so it waits for its end. The charger
// follows the inputs again at once: the limit, the "enable", the limit.
TEST_F(SwitchOffFirst, ASwitchOffThatDoesNotTakeEffectLetsTheChargerFollowAgain)
{
    ChargerStateLogic logic(directory.path("availabilityState"), path());
    logic.onChargingSessionStatusChanged(0);
    fake->closeGate();
    logic.onAuthorisation({1});
    ASSERT_TRUE(fake->waitForStarted(2, 10s));  // the limit at the board
    // Checked as unavailable at once; a session that begins right after
    // makes it wait for the end of the session.
    auto asked = std::async(std::launch::async, [&] { return logic.changeAvailability(0); });
    ASSERT_TRUE(eventually([&] { return logic.chargerWanted() == false; }));
    logic.onChargingSessionStatusChanged(1);
    fake->openGate();
    EXPECT_EQ(asked.get(), 0u);
    EXPECT_TRUE(logic.isAvailabilityChangeScheduled());
    ASSERT_TRUE(eventually([&] { return logic.chargerMayBeOn() && !logic.isSwitchPending(); }));
    logic.awaitFollowed();
    std::vector<std::string> switched;
    for (const auto& command : fake->commands())
        if (command.rfind("curr_lim", 0) == 0 || command == "enable" || command == "disable")
            switched.push_back(command);
    EXPECT_EQ(switched, (std::vector<std::string>{"curr_lim,100", "disable", "curr_lim,100", "enable", "curr_lim,100"}));
}
