#pragma once

#include <Deadline.hpp>
#include <JournalCapture.hpp>

#include <kex/CommandHandler.hpp>
#include <kex/Limits.hpp>

#include <kexsim/PowerBoardSimulator.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kextest {

using Handler = Kex::CommandHandler<CommunicationServices::Uart>;

// Long enough for the simulator's answer on a heavily loaded machine (its
// thread may wait for a core far longer than the answer takes), short
// enough that the failure cases, which wait it out, stay bearable.
constexpr Handler::Timeout readTimeout{1500};
// Deadline of every wait for the simulator.
constexpr std::chrono::milliseconds waitLimit{5000};

inline kexsim::SimulatorOptions boardOptions()
{
    kexsim::SimulatorOptions options;
    options.bootTime = std::chrono::milliseconds(50);
    options.initialState.systemType = "HP";  // a code the library knows; the board's factory text is not
    return options;
}

// A command handler on the simulated power board, with the journal captured
// and the process-wide current maxima at their start values.
class SimulatedBoard : public ::testing::Test {
protected:
    explicit SimulatedBoard(Handler::Timeout timeout = readTimeout) : handler(board.devicePath(), timeout)
    {
        Kex::restoreCurrentMaxima();
    }
    ~SimulatedBoard() override { Kex::restoreCurrentMaxima(); }

    // The raw frames the board has received, in order, once the exchange of
    // the last one (`lastCommand`) is over.
    std::vector<std::string> framesReceivedUpTo(const std::string& lastCommand) const
    {
        EXPECT_TRUE(board.waitForCommand(lastCommand, waitLimit)) << "no finished \"" << lastCommand << "\"";
        std::vector<std::string> frames;
        for (const auto& request : board.requests())
            frames.push_back(request.raw);
        return frames;
    }

    // Waits until every exchange logged so far is over (a late reply written).
    void waitForExchangesToEnd() const
    {
        const auto requests = board.requests();
        ASSERT_FALSE(requests.empty());
        const auto last = requests.back().index;
        ASSERT_TRUE(board.waitForRequest([last](const kexsim::LoggedRequest& r) { return r.index == last; }, waitLimit));
    }

    void waitUntilBooted() const
    {
        const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(waitLimit);
        while (board.booting() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(board.booting());
    }

    testtools::JournalCapture journal;
    kexsim::PowerBoardSimulator board{boardOptions()};
    Handler handler;
};

}  // namespace kextest
