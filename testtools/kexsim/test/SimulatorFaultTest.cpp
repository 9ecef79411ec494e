// Faults on demand: what the controller sees on the line for each of them.

#include "Deadline.hpp"
#include "ReferenceBoard.hpp"
#include "SlaveLine.hpp"

#include <kexsim/PowerBoardSimulator.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using namespace std::chrono_literals;
using kexsim::BoardState;
using kexsim::Fault;
using kexsim::FaultMode;
using kexsim::Outcome;
using kexsim::PowerBoardSimulator;

namespace {

// CRC-16/XMODEM written out again here, to check padded frames.
unsigned crc16(const std::string& data)
{
    unsigned crc = 0;
    for (unsigned char byte : data) {
        crc ^= static_cast<unsigned>(byte) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000U) != 0 ? ((crc << 1) ^ 0x1021U) & 0xFFFFU : (crc << 1) & 0xFFFFU;
    }
    return crc;
}

class SimulatorFault : public testing::Test {
protected:
    SimulatorFault() : sim_(options()), line_(sim_.devicePath()) {}

    static kexsim::SimulatorOptions options()
    {
        kexsim::SimulatorOptions o;
        o.initialState = referenceBoard();
        o.bootTime = 100ms;
        return o;
    }

    // Sends the request and returns everything written in answer to it.
    std::string answerTo(const std::string& request)
    {
        const std::size_t index = next_++;
        line_.write(request);
        const auto logged = sim_.waitForRequest([index](const auto& r) { return r.index == index; }, 5s);
        EXPECT_TRUE(logged) << request;
        // Bytes written on the master side reach the slave a moment later:
        // wait for as many as the board wrote, then take any extra ones.
        std::string got;
        if (logged && !logged->reply.empty())
            got = line_.readUntil(logged->reply, 5s);
        return got + line_.readAvailable();
    }

    kexsim::LoggedRequest last() const { return sim_.requests().back(); }

    PowerBoardSimulator sim_;
    SlaveLine line_;
    std::size_t next_ = 0;
};

struct FrameFault {
    const char* name;
    Fault fault;
    FaultMode mode;
    bool crcActive;
    std::string request;
    std::string first;   // bytes answered to the first request
    std::string second;  // bytes answered to the same request again
};

void PrintTo(const FrameFault& c, std::ostream* os) { *os << c.name; }

class FaultOnTheLine : public SimulatorFault, public testing::WithParamInterface<FrameFault> {};

TEST_P(FaultOnTheLine, ChangesTheRepliesItShould)
{
    const FrameFault& c = GetParam();
    sim_.modify([&c](BoardState& s) { s.crcActive = c.crcActive; });
    sim_.setFault(c.fault, c.mode);

    EXPECT_EQ(answerTo(c.request), c.first);
    EXPECT_EQ(answerTo(c.request), c.second);
    EXPECT_EQ(sim_.fault(c.fault), c.mode == FaultMode::Once ? FaultMode::Off : c.mode);
}

const std::string statusData = "2,2,9223372036854775813,160,2301,101,102,103,7403,4999,123456,3600,1,0";

std::string faultName(const testing::TestParamInfo<FrameFault>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Simulator, FaultOnTheLine,
    testing::Values(
        FrameFault{"SilenceOnce", Fault::Silence, FaultMode::Once, true, "*status:36106\r", "", referenceStatusReply()},
        FrameFault{"SilenceAlways", Fault::Silence, FaultMode::Always, true, "*status:36106\r", "", ""},
        FrameFault{"NoAckOnce", Fault::NoAck, FaultMode::Once, true, "*enable:25156\r", "", "RSP_OK\r\n"},
        FrameFault{"NoAckAlways", Fault::NoAck, FaultMode::Always, true, "*enable:25156\r", "", ""},
        FrameFault{"WrongCrcOnce", Fault::WrongCrc, FaultMode::Once, true, "*status:36106\r",
                   statusData + ":2687\r\n", referenceStatusReply()},
        FrameFault{"WrongCrcAlwaysAlsoWithCrcOff", Fault::WrongCrc, FaultMode::Always, false, "*status\r",
                   statusData + ":2687\r\n", statusData + ":2687\r\n"},
        FrameFault{"DoubleColonOnce", Fault::DoubleColon, FaultMode::Once, true, "*status:36106\r",
                   statusData + ":2686:2686\r\n", referenceStatusReply()},
        FrameFault{"DoubleColonInKeyedFrame", Fault::DoubleColon, FaultMode::Once, true, "*getbasicinfo:61578\r",
                   "BR 0AD\r\nCS 1\r\n:48294:48294\r\n.\r\n", "BR 0AD\r\nCS 1\r\n:48294\r\n.\r\n"}),
    faultName);

TEST_F(SimulatorFault, SilencedRequestChangesNothing)
{
    sim_.setFault(Fault::Silence, FaultMode::Once);
    EXPECT_EQ(answerTo("*enable:25156\r"), "");
    EXPECT_EQ(last().outcome, Outcome::Silenced);
    EXPECT_FALSE(sim_.state().chargerEnabled);
}

// The reboot fault: the request it takes is dropped unhandled and
// unanswered as the board boots (deaf for the boot time, its clock and its
// charger back at their reset state). A board without a clock acknowledges
// "systime" and keeps its clock as it is.
TEST_F(SimulatorFault, ARebootFaultBootsTheBoardAsTheRequestArrives)
{
    const std::string setClock = "*systime,1700000100:" + std::to_string(crc16("systime,1700000100")) + "\r";
    sim_.modify([](BoardState& s) {
        s.systemTime_s = 1700000000;
        s.chargerEnabled = true;
    });
    kexsim::FaultSettings settings = sim_.faultSettings();
    settings.onlyCommand = "systime";
    sim_.setFaultSettings(settings);
    sim_.setFault(Fault::Reboot, FaultMode::Once);
    const unsigned boots = sim_.state().boots;
    EXPECT_EQ(answerTo(setClock), "");
    EXPECT_EQ(last().outcome, Outcome::Rebooted);
    EXPECT_EQ(sim_.fault(Fault::Reboot), FaultMode::Off);
    BoardState s = sim_.state();
    EXPECT_EQ(s.boots, boots + 1);
    EXPECT_EQ(s.systemTime_s, 0U);
    EXPECT_FALSE(s.chargerEnabled);

    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(5s);
    while (sim_.booting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(sim_.booting());
    sim_.modify([](BoardState& board) { board.clockKept = false; });
    EXPECT_EQ(answerTo(setClock), "RSP_OK\r\n");
    EXPECT_EQ(sim_.state().systemTime_s, 0U);
    sim_.modify([](BoardState& board) { board.clockKept = true; });
    EXPECT_EQ(answerTo(setClock), "RSP_OK\r\n");
    EXPECT_EQ(sim_.state().systemTime_s, 1700000100U);
}

// The reboot-after-reply fault: the request is answered as usual, then the
// board boots (with a boot time of 0 it is deaf for no request: a reset
// between two exchanges, which only what the board lost shows).
TEST_F(SimulatorFault, ARebootAfterReplyAnswersTheRequestThenBootsTheBoard)
{
    sim_.setBootTime(0ms);
    sim_.modify([](BoardState& s) {
        s.systemTime_s = 1700000000;
        s.chargerEnabled = true;
    });
    sim_.setFault(Fault::RebootAfterReply, FaultMode::Once);
    const unsigned boots = sim_.state().boots;
    EXPECT_EQ(answerTo("*disable:15963\r"), "RSP_OK\r\n");
    EXPECT_EQ(last().outcome, Outcome::Answered);
    EXPECT_EQ(sim_.fault(Fault::RebootAfterReply), FaultMode::Off);
    const BoardState s = sim_.state();
    EXPECT_EQ(s.boots, boots + 1);
    EXPECT_EQ(s.systemTime_s, 0U);
    EXPECT_FALSE(sim_.booting());
    EXPECT_EQ(answerTo("*enable:25156\r"), "RSP_OK\r\n");
    EXPECT_TRUE(sim_.state().chargerEnabled);
}

TEST_F(SimulatorFault, AFaultLimitedToOneCommandLeavesTheOthersAlone)
{
    kexsim::FaultSettings settings = sim_.faultSettings();
    settings.onlyCommand = "enable";
    sim_.setFaultSettings(settings);
    sim_.setFault(Fault::Silence, FaultMode::Once);
    EXPECT_EQ(answerTo("*disable:15963\r"), "RSP_OK\r\n");
    EXPECT_EQ(sim_.fault(Fault::Silence), FaultMode::Once);  // still armed for "enable"
    EXPECT_EQ(answerTo("*enable:25156\r"), "");
    EXPECT_EQ(last().outcome, Outcome::Silenced);
    EXPECT_EQ(answerTo("*enable:25156\r"), "RSP_OK\r\n");
}

TEST_F(SimulatorFault, WithheldAckStillAppliesTheActionAndWaitsForAnAction)
{
    sim_.setFault(Fault::NoAck, FaultMode::Once);
    EXPECT_EQ(answerTo("*status:36106\r"), referenceStatusReply());  // queries have no ack to withhold
    EXPECT_EQ(answerTo("*enable:25156\r"), "");
    EXPECT_TRUE(sim_.state().chargerEnabled);
    EXPECT_EQ(answerTo("*disable:15963\r"), "RSP_OK\r\n");
}

TEST_F(SimulatorFault, LateReplyComesAfterTheDelay)
{
    kexsim::FaultSettings settings;
    settings.lateReplyDelay = 150ms;
    sim_.setFaultSettings(settings);
    sim_.setFault(Fault::LateReply, FaultMode::Once);

    EXPECT_EQ(answerTo("*status:36106\r"), referenceStatusReply());
    const auto r = last();
    EXPECT_GE(r.replyStart - r.frameEnd, 150ms);
    EXPECT_EQ(sim_.fault(Fault::LateReply), FaultMode::Off);
    EXPECT_EQ(answerTo("*enable:25156\r"), "RSP_OK\r\n");
}

TEST_F(SimulatorFault, SplitReplyKeepsItsBytesAndSpreadsThem)
{
    kexsim::FaultSettings settings;
    settings.splitParts = 4;
    settings.splitGap = 20ms;
    sim_.setFaultSettings(settings);
    sim_.setFault(Fault::SplitReply, FaultMode::Always);

    EXPECT_EQ(answerTo("*status:36106\r"), referenceStatusReply());
    EXPECT_GE(last().replyEnd - last().replyStart, 60ms);
    EXPECT_EQ(answerTo("*enable:25156\r"), "RSP_OK\r\n");
}

TEST_F(SimulatorFault, OversizedReplyHasItsDelimiterBeyondTheLimit)
{
    sim_.setFault(Fault::OversizedReply, FaultMode::Always);

    const std::string status = answerTo("*status:36106\r");
    EXPECT_EQ(status.size(), 300U);
    EXPECT_EQ(status.find("\r\n"), 298U);

    const std::string keyed = answerTo("*getbasicinfo:61578\r");
    ASSERT_EQ(keyed.size(), 300U);
    EXPECT_EQ(keyed.rfind("XPAD ", 0), 0U);
    EXPECT_EQ(keyed.find(".\r\n"), 297U);
    // Still a valid frame: its CRC covers the filler.
    const auto colon = keyed.find(':');
    EXPECT_EQ(std::to_string(crc16(keyed.substr(0, colon))), keyed.substr(colon + 1, keyed.find('\r', colon) - colon - 1));

    const std::string ack = answerTo("*enable:25156\r");
    EXPECT_EQ(ack, std::string(292, ' ') + "RSP_OK\r\n");
}

TEST_F(SimulatorFault, PaddedReplyCanSitExactlyAtTheLimit)
{
    kexsim::FaultSettings settings;
    settings.oversizeLength = 256;
    sim_.setFaultSettings(settings);
    sim_.setFault(Fault::OversizedReply, FaultMode::Once);

    const std::string keyed = answerTo("*getcfg_ext:52897\r");
    EXPECT_EQ(keyed.size(), 256U);
    EXPECT_EQ(keyed.find(".\r\n"), 253U);
}

TEST_F(SimulatorFault, RebootResetsTheVolatileStateAndIsDeafWhileBooting)
{
    // The request sent at once after the reboot must reach the board while
    // it boots. How soon it does depends on the machine, so the boot time
    // grows until it held the request; one that came after the boot's end
    // proves nothing.
    unsigned reboots = 0;
    bool heardWhileBooting = false;
    std::chrono::milliseconds bootTime = 100ms;
    for (; bootTime <= 6400ms; bootTime *= 4) {
        sim_.setBootTime(bootTime);
        sim_.modify([](BoardState& s) {
            s.currentLimit_dA = 100;
            s.comBoardStatus = 5;
            s.chargerEnabled = true;
            s.crcSet = false;
        });
        const auto rebooted = std::chrono::steady_clock::now();
        sim_.reboot();
        ++reboots;
        const std::string answer = answerTo("*status:36106\r");
        const kexsim::LoggedRequest request = last();
        if (request.frameEnd >= rebooted + bootTime) {
            std::cerr << "a boot of " << bootTime.count() << " ms was over before the request came\n";
            continue;
        }
        EXPECT_EQ(answer, "");
        EXPECT_EQ(request.outcome, Outcome::Booting);
        heardWhileBooting = true;
        break;
    }
    ASSERT_TRUE(heardWhileBooting);

    // The boot that held the request may have begun moments ago.
    const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(testtools::outlasting(bootTime));
    while (sim_.booting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(sim_.booting());

    const BoardState s = sim_.state();
    EXPECT_EQ(s.boots, reboots);
    EXPECT_EQ(s.currentLimit_dA, 160U);  // the default limit of 16 A
    EXPECT_EQ(s.comBoardStatus, 0U);
    EXPECT_FALSE(s.chargerEnabled);
    EXPECT_FALSE(s.crcActive);
    EXPECT_EQ(s.comTimeout_s, 300U);  // configuration survives
    EXPECT_EQ(s.totalEnergy_Wh, 12345U);
    EXPECT_EQ(answerTo("*getbasicinfo\r"), "BR 0AD\r\nCS 0\r\n.\r\n");
}

TEST_F(SimulatorFault, ClearFaultsSwitchesEveryFaultOff)
{
    sim_.setFault(Fault::Silence, FaultMode::Always);
    sim_.setFault(Fault::WrongCrc, FaultMode::Always);
    sim_.clearFaults();
    EXPECT_EQ(answerTo("*status:36106\r"), referenceStatusReply());
}

TEST_F(SimulatorFault, RawBytesGoOutUnasked)
{
    sim_.writeRaw("noise\r\n");
    EXPECT_EQ(line_.readUntil("\r\n"), "noise\r\n");
}

}  // namespace
