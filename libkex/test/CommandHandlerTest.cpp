// The command handler's failures and its CRC and acknowledgement modes,
// against the simulated power board.

#include "support/SimulatedBoard.hpp"

#include <kex/Exceptions.hpp>

#include <Window.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kexsim::BoardState;
using kexsim::Fault;
using kexsim::FaultMode;
using kexsim::LoggedRequest;
using kexsim::Outcome;
using kexsim::PowerBoardSimulator;
using kextest::Handler;
using kextest::waitLimit;

// The debug lines that show each change of the local CRC expectation.
std::vector<std::string> crcExpectationLines(const testtools::JournalCapture& journal)
{
    // rfind with position 0 can match at the very start of the message alone, so it serves as a
    // test for the prefix.
    std::vector<std::string> lines;
    for (const auto& message : journal.messages(LOG_DEBUG))
        if (message.rfind("Set expectation of CRC usage", 0) == 0)
            lines.push_back(message);
    return lines;
}

std::string crcExpectationLine(bool use)
{
    return std::string("Set expectation of CRC usage for KEX communication: ") + (use ? "1" : "0");
}

// ---- failures leave the handler usable --------------------------------------

struct FaultCase {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    const char* name;
    // Prepares the board before the call; it either sets a fault or changes the board's state.
    std::function<void(PowerBoardSimulator&)> arrange;
    std::function<void(Handler&)> failingCall;  // expects the exception itself
};

// GoogleTest finds this by the argument type and prints the name instead of the bytes of the
// object.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::function<void(PowerBoardSimulator&)> once(Fault fault)
{
    // The fault is captured by value because the returned function is called long after once() has
    // returned.
    return [fault](PowerBoardSimulator& board) { board.setFault(fault, FaultMode::Once); };
}

// The same fault shows up differently by the kind of call: silence or an oversized reply ends a
// query in ReadingResponseFailure, but an action, which waits for an acknowledgement, in
// NoAckReceived.
const std::vector<FaultCase> faultCases{
    {"SilenceAfterAQuery", once(Fault::Silence),
     [](Handler& h) { EXPECT_THROW(h.getEvseStatus(), Kex::ReadingResponseFailure); }},
    {"SilenceAfterAnAction", once(Fault::Silence),
     [](Handler& h) { EXPECT_THROW(h.enableCharger(), Kex::NoAckReceived); }},
    {"WithheldAcknowledgement", once(Fault::NoAck),
     [](Handler& h) { EXPECT_THROW(h.unlockConnector(), Kex::NoAckReceived); }},
    {"RefusedCommand", [](PowerBoardSimulator& board) { board.modify([](BoardState& s) { s.revision = "0AC"; }); },
     [](Handler& h) {
         // No fault is set in this case. The refusal follows from the revision chosen above, and
         // the handler reports it like a missing acknowledgement.
         EXPECT_THROW(h.setVoltageTolerances({true, Units::Percent(10.0), Units::Percent(10.0)}), Kex::NoAckReceived);
     }},
    {"WrongCrc", once(Fault::WrongCrc),
     [](Handler& h) {
         try {
             h.getConfigStatus();
             ADD_FAILURE() << "no Kex::CrcIncorrect";
         } catch (const Kex::CrcIncorrect& e) {
             // The board adds 1 to the right CRC.
             unsigned received = 0;
             // Caught by hand rather than with EXPECT_THROW, because the two numbers in the
             // message are checked as well.
             unsigned calculated = 0;
             ASSERT_EQ(std::sscanf(e.what(), "CRC incorrect: received %u, but calculated %u", &received, &calculated),
                       2)
                 << e.what();
             // The CRC has 16 bits, so adding 1 wraps: a calculated 65535 goes with a received 0.
             EXPECT_EQ(received, (calculated + 1) % 65536);
         }
     }},
    {"TwoColons", once(Fault::DoubleColon), [](Handler& h) { EXPECT_THROW(h.getVersionInfo(), Kex::CrcNotFound); }},
    {"OversizedResponse", once(Fault::OversizedReply),
     [](Handler& h) { EXPECT_THROW(h.getEvseStatusExtended(), Kex::ReadingResponseFailure); }},
    {"OversizedAcknowledgement", once(Fault::OversizedReply),
     [](Handler& h) { EXPECT_THROW(h.triggerEvWakeUp(), Kex::NoAckReceived); }},
    {"LateResponse",
     [](PowerBoardSimulator& board) {
         auto settings = board.faultSettings();
         // Twice the handler's read time-out, so the reply arrives after the call has given up and
         // is left on the line for the next request.
         settings.lateReplyDelay = 2 * std::chrono::milliseconds(kextest::readTimeout);
         board.setFaultSettings(settings);
         board.setFault(Fault::LateReply, FaultMode::Once);
     },
     [](Handler& h) { EXPECT_THROW(h.getChargeInfo(), Kex::ReadingResponseFailure); }},
};

class FailedExchange : public kextest::SimulatedBoard, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FailedExchange, ThrowsAndLeavesTheHandlerUsable)
{
    GetParam().arrange(board);
    GetParam().failingCall(handler);

    // Whatever the board sent late lies on the line now; the next request
    // must discard it and get its own answer.
    waitForExchangesToEnd();
    // Changed after the failed exchange, so that the value belongs to the answer of the next
    // request and not to one built earlier.
    board.modify([](BoardState& s) { s.chargerState = 2; });
    EXPECT_EQ(handler.getEvseStatus().chargerState, 2);
    EXPECT_NO_THROW(handler.enableCharger());
    // A failed call must not switch off the CRC or the acknowledgements as a side effect.
    EXPECT_TRUE(handler.getLocalCrcUsage());
    EXPECT_TRUE(handler.getLocalAckUsage());
}

// The last argument puts the case name in place of a running number, as in
// EveryFault/FailedExchange.ThrowsAndLeavesTheHandlerUsable/WrongCrc.
INSTANTIATE_TEST_SUITE_P(EveryFault, FailedExchange, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

using Exchange = kextest::SimulatedBoard;

TEST_F(Exchange, ReassemblesResponsesAndAcknowledgementsSplitOverSeveralWrites)
{
    auto settings = board.faultSettings();
    // Four parts have three gaps of 10 ms between them, so a read that returned with the first
    // bytes would see a fragment. Both a query's reply and an acknowledgement have to survive
    // this.
    settings.splitParts = 4;
    settings.splitGap = 10ms;
    board.setFaultSettings(settings);
    board.setFault(Fault::SplitReply, FaultMode::Always);
    board.modify([](BoardState& s) { s.pilotState = 1; });

    EXPECT_EQ(handler.getEvseStatusExtended().pilotState, 1);
    EXPECT_NO_THROW(handler.enableCharger());
}

TEST_F(Exchange, ComBoardStatusWithoutAcknowledgementIsLoggedNotThrown)
{
    board.setFault(Fault::NoAck, FaultMode::Once);

    EXPECT_NO_THROW(handler.setComBoardStatus({Kovanta_ChargePlatform::ComBoardStatus::SystemNotReady}));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Setting comboard status failed: no ack received"));
    // The command did reach the board: bit 7 (0x80) is set there, and the acknowledgement alone
    // was held back.
    EXPECT_EQ(board.state().comBoardStatus, 0x80U);
}

// ---- acknowledgement mode ---------------------------------------------------

TEST_F(Exchange, AcknowledgementExpectationFollowsTheExtendedConfiguration)
{
    // The board stores "ack,0" and applies it when it boots.
    handler.disableAcknowledgment();
    handler.triggerPowerBoardReset();
    waitUntilBooted();
    EXPECT_FALSE(board.state().ackActive);

    // Cleared so that the search below sees nothing but the lines of the configuration query.
    journal.clear();
    EXPECT_FALSE(handler.getConfigStatusExtended().ackIsActive);
    EXPECT_FALSE(handler.getLocalAckUsage());
    // The query changes the expectation without this log line, whereas setLocalAckUsage() does log
    // it, as the next test shows.
    for (const auto& message : journal.messages())
        EXPECT_EQ(message.find("Set expectation of ACK usage"), std::string::npos) << message;

    // Without acknowledgements an action returns once written; waiting for
    // "RSP_OK" would end in Kex::NoAckReceived.
    EXPECT_NO_THROW(handler.enableCharger());
    EXPECT_NO_THROW(handler.enableAcknowledgment());
    EXPECT_NO_THROW(handler.triggerPowerBoardReset());
    // Without acknowledgements the return of the reset call does not show that the board has read
    // it. Waiting for the request first keeps waitUntilBooted() from looking at the board before
    // the reset; the index condition passes over the first reset of this test.
    ASSERT_TRUE(board.waitForRequest(
        [](const LoggedRequest& r) { return r.command == "varm_boot" && r.index > 1; }, waitLimit));
    waitUntilBooted();
    EXPECT_TRUE(board.state().ackActive);

    EXPECT_TRUE(handler.getConfigStatusExtended().ackIsActive);
    EXPECT_TRUE(handler.getLocalAckUsage());
    // With one acknowledgement withheld, the exception shows that the handler really waits for it
    // again.
    board.setFault(Fault::NoAck, FaultMode::Once);
    EXPECT_THROW(handler.enableCharger(), Kex::NoAckReceived);
}

TEST_F(Exchange, LocalAcknowledgementExpectationIsSetAndLogged)
{
    handler.setLocalAckUsage(false);
    EXPECT_FALSE(handler.getLocalAckUsage());
    handler.setLocalAckUsage(true);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Set expectation of ACK usage for KEX communication: 0"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Set expectation of ACK usage for KEX communication: 1"));
}

// ---- CRC mode ---------------------------------------------------------------

TEST_F(Exchange, BasicInformationLeadsTheHandlerOutOfAndBackIntoCrcMode)
{
    // The new CRC mode takes effect with the boot, hence the reset and the wait before the test
    // goes on.
    handler.disablePowerBoardCrcUsage();
    handler.triggerPowerBoardReset();
    waitUntilBooted();
    // Lets the list of frames checked at the end start with the first status request.
    board.clearRequests();

    // The board now drops frames with a CRC; the basic information, sent
    // without one, tells the handler.
    EXPECT_THROW(handler.getEvseStatus(), Kex::ReadingResponseFailure);
    // The reply also sets the handler's own expectation, which is what makes the next status
    // request succeed.
    EXPECT_FALSE(handler.getBasicInfo().crcIsEnabled);
    EXPECT_FALSE(handler.getLocalCrcUsage());
    EXPECT_NO_THROW(handler.getEvseStatus());
    EXPECT_FALSE(handler.getConfigStatus().crcIsEnabled);
    // Still sent without a CRC: the board changes its mode when it boots, and the handler when the
    // basic information tells it.
    EXPECT_NO_THROW(handler.enablePowerBoardCrcUsage());
    EXPECT_NO_THROW(handler.triggerPowerBoardReset());
    waitUntilBooted();

    EXPECT_TRUE(handler.getBasicInfo().crcIsEnabled);
    EXPECT_TRUE(handler.getLocalCrcUsage());
    EXPECT_NO_THROW(handler.getEvseStatus());

    // One frame for each of the eight calls since the list was cleared. The first and the last are
    // the same text, but the board answers it the second time, after CRC mode is back.
    EXPECT_EQ(framesReceivedUpTo("status"),
              (std::vector<std::string>{"*status:36106\r", "*getbasicinfo\r", "*status\r", "*getcfg\r", "*crc,1\r",
                                        "*varm_boot\r", "*getbasicinfo\r", "*status:36106\r"}));
}

// A board whose configuration reports a CRC mode other than the handler's:
// the reply is written onto the line by hand, since the simulated board
// never answers a frame in the other mode.
struct ConfigReplyCase {
    const char* name;
    bool extended;  // "getcfg_ext" instead of "getcfg"
    bool reported;  // the CRC mode the reply reports; the handler starts in the other
    const char* reply;
};

void PrintTo(const ConfigReplyCase& c, std::ostream* out) { *out << c.name; }

// The number after the colon is the CRC of the reply, so a change to a reply's text needs a new
// one: turning CS 0 into CS 1 changes 14819 into 7543.
const std::vector<ConfigReplyCase> configReplyCases{
    {"ConfigurationReportsCrcOff", false, false,
     "TO 60\r\nSI 0\r\nCS 0\r\nPB 0\r\nDC 0\r\nDD 0\r\nRDR 0\r\n:14819\r\n.\r\n"},
    {"ConfigurationReportsCrcOn", false, true,
     "TO 60\r\nSI 0\r\nCS 1\r\nPB 0\r\nDC 0\r\nDD 0\r\nRDR 0\r\n:7543\r\n.\r\n"},
    {"ExtendedConfigurationReportsCrcOff", true, false,
     "TO 60\r\nSI 0\r\nSCS 0\r\nACS 0\r\nPB 0\r\nDC 0\r\nDD 0\r\nCL 320\r\nSDCL 32\r\nADCL 32\r\nDMC 32\r\nDF 100\r\n"
     "TA 0\r\nCBS 0\r\nACK 1\r\nSD 0,0,2\r\nRDR 0\r\n:6509\r\n.\r\n"},
    {"ExtendedConfigurationReportsCrcOn", true, true,
     "TO 60\r\nSI 0\r\nSCS 1\r\nACS 1\r\nPB 0\r\nDC 0\r\nDD 0\r\nCL 320\r\nSDCL 32\r\nADCL 32\r\nDMC 32\r\nDF 100\r\n"
     "TA 0\r\nCBS 0\r\nACK 1\r\nSD 0,0,2\r\nRDR 0\r\n:49863\r\n.\r\n"},
};

// The reply is written after the board has taken the request, and must
// reach the handler within its read time-out. How soon it does depends on
// the machine, so each attempt has a handler of its own whose time-out
// grows until it held.
class ConfigurationReply : public kextest::SimulatedBoard, public ::testing::WithParamInterface<ConfigReplyCase> {};

TEST_P(ConfigurationReply, SetsTheCrcModeOfLaterFrames)
{
    const ConfigReplyCase& c = GetParam();
    // Returning false means the attempt was too slow and asks for a longer window; true ends the
    // search. The windows go from 3 to 24 seconds.
    const bool held = testtools::inGrowingWindows(3s, 24s, [&](std::chrono::seconds window) {
        Handler attempt(board.devicePath(), std::chrono::duration_cast<Handler::Timeout>(window));
        // Starting in the opposite mode makes sure that the reply has to change it.
        attempt.setLocalCrcUsage(!c.reported);
        // The board takes the request but stays quiet, so the reply written below is the one the
        // handler reads.
        board.setFault(Fault::Silence, FaultMode::Once);

        const auto earlier = board.requests();
        // Requests of earlier attempts stay in the log. With 4 as the last index, the wait below
        // accepts 5 and later, and not an old silenced request.
        const std::size_t next = earlier.empty() ? 0 : earlier.back().index + 1;
        // Taken before the query starts, so the window measured from here ends no later than the
        // handler's own time-out.
        const auto asked = std::chrono::steady_clock::now();
        // The query blocks until the reply is there, so it runs on a thread of its own while this
        // one plays the board. Without std::launch::async it could be put off until get(), and no
        // request would be sent.
        auto answer = std::async(std::launch::async, [&] {
            return c.extended ? attempt.getConfigStatusExtended().crcIsEnabled
                              : attempt.getConfigStatus().crcIsEnabled;
        });
        // The reply must not be written earlier, because the handler discards old input before it
        // sends a request.
        const auto silenced = board.waitForRequest(
            [next](const LoggedRequest& r) { return r.index >= next && r.outcome == Outcome::Silenced; }, waitLimit);
        board.writeRaw(c.reply);
        const bool inTime = std::chrono::steady_clock::now() < asked + window;
        // Stays empty when the read times out, so the comparison below fails with a clear message
        // instead of an exception.
        std::optional<bool> reported;
        try {
            reported = answer.get();
        } catch (const Kex::ReadingResponseFailure&) {
        }
        // Checked after get(), so the query is over before the attempt is dropped. A slow attempt
        // counts as neither passed nor failed.
        if (!inTime)
            return false;  // the next attempt's first write drops the reply from the line
        EXPECT_TRUE(silenced);
        EXPECT_EQ(reported, std::optional<bool>(c.reported));
        EXPECT_EQ(attempt.getLocalCrcUsage(), c.reported);

        // The reply was made up, so the board is brought into the mode it claimed; otherwise it
        // would not answer the next status request.
        board.modify([&c](BoardState& s) { s.crcActive = c.reported; });
        EXPECT_NO_THROW(attempt.getEvseStatus());
        // The form of the frame shows the mode in use: with the CRC after a colon, or without one.
        EXPECT_EQ(framesReceivedUpTo("status").back(), c.reported ? "*status:36106\r" : "*status\r");
        return true;
    });
    // False when even the longest window was too short for the machine.
    EXPECT_TRUE(held);
}

INSTANTIATE_TEST_SUITE_P(BothQueries, ConfigurationReply, ::testing::ValuesIn(configReplyCases),
                         [](const ::testing::TestParamInfo<ConfigReplyCase>& param) {
                             return std::string(param.param.name);
                         });

// getBasicInfo runs without CRC and restores the expectation it found when
// it fails.
struct BasicInfoFailure {
    const char* name;
    // The mode of both the handler and the board when the call starts.
    bool crcBefore;
    std::function<void(PowerBoardSimulator&)> arrange;
    std::function<void(Handler&)> failingCall;
};

void PrintTo(const BasicInfoFailure& c, std::ostream* out) { *out << c.name; }

// Lasts until clearFaults(), unlike the faults made by once().
void silent(PowerBoardSimulator& board) { board.setFault(Fault::Silence, FaultMode::Always); }

void unknownRevision(PowerBoardSimulator& board)
{
    // The board does answer here, so this failure arises while the reply is interpreted and not
    // while it is read.
    board.modify([](BoardState& s) { s.revision = "0ZZ"; });
}

const std::vector<BasicInfoFailure> basicInfoFailures{
    {"SilentBoardWithCrcOn", true, silent,
     [](Handler& h) { EXPECT_THROW(h.getBasicInfo(), Kex::ReadingResponseFailure); }},
    {"SilentBoardWithCrcOff", false, silent,
     [](Handler& h) { EXPECT_THROW(h.getBasicInfo(), Kex::ReadingResponseFailure); }},
    {"UnknownRevisionWithCrcOn", true, unknownRevision,
     [](Handler& h) { EXPECT_THROW(h.getBasicInfo(), Kex::StateUnknown); }},
};

class FailedBasicInformation : public kextest::SimulatedBoard,
                               public ::testing::WithParamInterface<BasicInfoFailure> {};

TEST_P(FailedBasicInformation, LeavesTheCrcModeAsItWas)
{
    const BasicInfoFailure& c = GetParam();
    handler.setLocalCrcUsage(c.crcBefore);
    // The board gets the handler's mode, so that the status request at the end can be answered.
    board.modify([&c](BoardState& s) { s.crcActive = c.crcBefore; });
    c.arrange(board);
    journal.clear();

    c.failingCall(handler);

    EXPECT_EQ(handler.getLocalCrcUsage(), c.crcBefore);
    // The first line comes from switching the CRC off for the query, the second from restoring it.
    // With the CRC off before, both lines end in 0: the setting is logged even when it does not
    // change.
    EXPECT_EQ(crcExpectationLines(journal),
              (std::vector<std::string>{crcExpectationLine(false), crcExpectationLine(c.crcBefore)}));
    // The status request below needs a board that answers again.
    board.clearFaults();
    EXPECT_NO_THROW(handler.getEvseStatus());
    EXPECT_EQ(framesReceivedUpTo("status").back(), c.crcBefore ? "*status:36106\r" : "*status\r");
}

INSTANTIATE_TEST_SUITE_P(EveryFailure, FailedBasicInformation, ::testing::ValuesIn(basicInfoFailures),
                         [](const ::testing::TestParamInfo<BasicInfoFailure>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Exchange, SuccessfulBasicInformationLogsTheSwitchAndTheBoardsMode)
{
    // A fixed revision, so that the interpreted text checked below is known in full.
    board.modify([](BoardState& s) { s.revision = "02D"; });
    journal.clear();

    handler.getBasicInfo();

    // The second line is the mode the board reported, here true. In the failure cases it is the
    // restored earlier mode instead.
    EXPECT_EQ(crcExpectationLines(journal),
              (std::vector<std::string>{crcExpectationLine(false), crcExpectationLine(true)}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Requesting Basic Infos"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Interpreted basic informations:\nBR: 02D\nCS: true"));
}

}  // namespace
