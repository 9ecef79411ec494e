#pragma once

// A PowerBoard on the power-board simulator, with its files in a temporary
// directory, short periods, and recorders in place of the D-Bus side: the
// changed-keys and issue callbacks, an EVSE state observer and the
// authorisation manager's remote deauthorisation.

#include "tessard/src/powerboard/PowerBoard.hpp"

#include "LinkLoss.hpp"
#include "RecordingObserver.hpp"

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessardtest {

using Lines = std::vector<std::string>;

class PowerBoardOnSimulator : public testing::Test {
protected:
    using Board = std::function<void(kexsim::BoardState&)>;

    PowerBoardOnSimulator()
    {
        std::filesystem::create_directories(directory.path("state"));
        std::filesystem::create_directories(directory.path("defaults"));
        // System type "HM": fault code 7 is a warning, every other an error.
        directory.write("warnings/listOfWarnings.conf", "<HM><warnings><code>7</code></warnings></HM>");
    }

    ~PowerBoardOnSimulator() override
    {
        powerBoard.reset();  // before the simulator and the recorders it reports to
        if (HasFailure()) {
            for (const auto& entry : journal.entries())
                std::cerr << entry.priority << " " << entry.message << "\n";
        }
    }

    // The simulator with `board` applied to its factory state, and the
    // PowerBoard on it with the recorders registered; not initialised.
    void create(const Board& board = {})
    {
        kexsim::SimulatorOptions simulatorOptions;
        simulatorOptions.initialState.systemType = "HM";
        simulatorOptions.bootTime = std::chrono::milliseconds(50);
        if (board)
            board(simulatorOptions.initialState);
        simulator = std::make_unique<kexsim::PowerBoardSimulator>(simulatorOptions);
        makePowerBoard();
    }

    // create(), then initialize().
    void start(const Board& board = {})
    {
        create(board);
        powerBoard->initialize();
    }

    // The PowerBoard ended and made again on the same board with the same
    // state directory (tessard stopped and started again), then initialised.
    void restart()
    {
        powerBoard.reset();
        makePowerBoard();
        powerBoard->initialize();
    }

    // The PowerBoard on the simulator, with the recorders registered.
    void makePowerBoard()
    {
        powerBoard = std::make_unique<PowerBoardManager::PowerBoard>(simulator->devicePath(), link(), intervals, 1,
                                                                     options());
        powerBoard->registerEvseStateObserver(&observer);
        powerBoard->setAuthorisationWithdrawal([this] {
            // How many "disable" commands the board had received by then.
            add(deauthorisations, std::to_string(count("disable")));
        });
        powerBoard->registerChangedKeysCallback(
            [this](std::uint32_t boardNumber, std::uint32_t connector, std::vector<std::string> keys) {
                std::string line = std::to_string(boardNumber) + "/" + std::to_string(connector) + ":";
                for (const auto& key : keys)
                    line += " " + key;
                add(keyReports, line);
            });
        powerBoard->setNewIssuesCallback(issueRecorder("raised"));
        powerBoard->setClearedIssuesCallback(issueRecorder("cleared"));
    }

    PowerBoardManager::CommunicationConfig link() const { return {kexIntervalMs, readTimeoutMs, 10, 1}; }

    PowerBoardManager::PowerBoardOptions options()
    {
        PowerBoardManager::PowerBoardOptions result;
        result.stateDirectory = directory.path("state");
        result.defaultsDirectory = directory.path("defaults");
        result.warningsDirectory = directory.path("warnings");
        result.setupRetryDelay = std::chrono::milliseconds(50);
        result.configurationStoreInterval = std::chrono::hours(1);
        result.sessionEndRecheck = std::chrono::milliseconds(50);
        result.bootId = bootId;
        if (resetBridge)
            result.resetBridge = *resetBridge;
        if (resetSilenceBound)
            result.resetSilenceBound = *resetSilenceBound;
        if (enableSettle)
            result.enableSettle = *enableSettle;
        if (lostEnableThird)
            result.lostEnableThird = *lostEnableThird;
        if (lostEnableLater)
            result.lostEnableLater = *lostEnableLater;
        if (drawFollowTime)
            result.drawFollowTime = *drawFollowTime;
        if (limitResendPace)
            result.limitResendPace = *limitResendPace;
        return result;
    }

    std::size_t count(const std::string& command) const
    {
        const auto log = simulator->requests();
        return std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
            return r.command == command && r.outcome == kexsim::Outcome::Answered;
        });
    }

    // The answered requests among `commands`, as "word" or "word,argument".
    Lines sent(const std::vector<std::string>& commands) const
    {
        Lines result;
        for (const auto& r : simulator->requests())
            if (r.outcome == kexsim::Outcome::Answered &&
                std::find(commands.begin(), commands.end(), r.command) != commands.end())
                result.push_back(r.hasArgument ? r.command + "," + r.argument : r.command);
        return result;
    }

    // Waits until the store has taken over a change of the simulated board.
    template <typename Condition>
    bool reached(Condition condition)
    {
        return testtools::eventually([&] {
            try {
                return condition();
            } catch (const std::exception&) {
                return false;  // not read yet
            }
        });
    }

    Lines take(Lines& list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(list, {});
    }
    Lines copy(const Lines& list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    bool recorded(const Lines& list, const std::string& line,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return testtools::eventually(
            [&] {
                const Lines now = copy(list);
                return std::find(now.begin(), now.end(), line) != now.end();
            },
            timeout);
    }
    // The deadline of a wait for the lost link of a board that fell silent.
    std::chrono::milliseconds linkLost() const { return testtools::outlasting(linkLoss(link())); }

    // The observer's calls with each EVSE state's three calls joined
    // ("2/0 3 7": charger/pilot, errors, warnings) and repeats of the
    // periodic polls dropped.
    Lines observedEvents() const
    {
        const Lines calls = observer.calls();
        Lines events;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            std::string event = calls[i];
            if (event.rfind("state ", 0) == 0 && i + 2 < calls.size()) {
                event = event.substr(6) + " " + calls[i + 1].substr(7) + " " + calls[i + 2].substr(9);
                i += 2;
            }
            if (events.empty() || events.back() != event)
                events.push_back(event);
        }
        return events;
    }

    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    RecordingObserver observer;
    std::mutex mutex;  // guards the three lists below
    Lines keyReports;        // "<board>/<connector>: key key ..."
    Lines issueReports;      // "raised <board>/<connector>: id id ..."
    Lines deauthorisations;  // the "disable" count at each call
    PowerBoardManager::UpdateStreamingConfig intervals{30, 30, 60, 0};
    std::string bootId = "test-boot-1";  // the boot the PowerBoard is made on
    // The reset bridge of the PowerBoards made from now on (none: the daemon's).
    std::optional<std::chrono::milliseconds> resetBridge;
    // The board's silence left out of the bridge at most (none: the daemon's).
    std::optional<std::chrono::milliseconds> resetSilenceBound;
    // The board's own step after an "enable", the pace of the "enable"s
    // lost again, and a vehicle's follow time (none: the daemon's).
    std::optional<std::chrono::milliseconds> enableSettle;
    std::optional<std::chrono::milliseconds> lostEnableThird;
    std::optional<std::chrono::milliseconds> lostEnableLater;
    std::optional<std::chrono::milliseconds> drawFollowTime;
    // The pace of a limit sent again to a board that keeps another one
    // (none: the daemon's).
    std::optional<std::chrono::milliseconds> limitResendPace;
    // Each read's time-out: long enough that a loaded machine's late answer
    // is no lost frame. A test of a silent board or of lost frames takes the
    // short one (set before start()), so that its reads fail quickly.
    static constexpr std::uint32_t shortReadTimeoutMs = 150;
    std::uint32_t readTimeoutMs = 1500;
    std::chrono::milliseconds readTimeout() const { return std::chrono::milliseconds(readTimeoutMs); }
    // The gap between two exchanges.
    std::uint32_t kexIntervalMs = 5;
    std::unique_ptr<kexsim::PowerBoardSimulator> simulator;
    std::unique_ptr<PowerBoardManager::PowerBoard> powerBoard;

private:
    void add(Lines& list, std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(line));
    }

    PowerBoardManager::State2Issues::IssuesCallback issueRecorder(const std::string& kind)
    {
        return [this, kind](std::uint32_t board, std::uint32_t connector, std::uint32_t,
                            std::vector<PowerBoardManager::Issue> issues) {
            std::string line = kind + " " + std::to_string(board) + "/" + std::to_string(connector) + ":";
            for (const auto& issue : issues)
                line += " " + std::string(issue.getId());
            add(issueReports, line);
        };
    }
};

}  // namespace tessardtest
