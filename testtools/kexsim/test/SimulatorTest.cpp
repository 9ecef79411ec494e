// The simulator against frames written by hand from the KEX wire format:
// request bytes go in on the slave side, reply bytes are compared exactly.

#include "ReferenceBoard.hpp"
#include "SlaveLine.hpp"

#include <Eventually.hpp>
#include <kexsim/ControlChannel.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

using namespace std::chrono_literals;
using kexsim::BoardState;
using kexsim::ControlChannel;
using kexsim::Outcome;
using kexsim::PowerBoardSimulator;

namespace {

// Picks what to wait for when reading a reply. A reply that closes with a line holding a single
// dot, such as "...:38073\r\n.\r\n", gives ".\r\n"; a one-line reply such as the plain status
// gives "\r\n", as waiting for a dot there would never be satisfied. The size check has to come
// first: with fewer than three characters, size() - 3 would wrap around and compare() would throw.
std::string delimiterOf(const std::string& reply)
{
    return reply.size() >= 3 && reply.compare(reply.size() - 3, 3, ".\r\n") == 0 ? ".\r\n" : "\r\n";
}

// Starts the simulator from the reference board, so that the tests can compare against known
// values. The boot time is a parameter because the tests that reboot need a longer or a shorter
// deaf phase than the default.
kexsim::SimulatorOptions referenceOptions(std::chrono::milliseconds bootTime = 100ms)
{
    kexsim::SimulatorOptions options;
    options.initialState = referenceBoard();
    options.bootTime = bootTime;
    return options;
}

using testtools::eventually;

// One request and the exact reply it must produce. The reply text does double duty: it is the
// expected value, and its ending decides through delimiterOf() how far the test reads.
struct Exchange {
    const char* name;
    // Changes the reference board before the request goes out. It may be empty, and the test
    // checks for that, as calling an empty std::function throws.
    std::function<void(BoardState&)> setup;
    std::string request;
    std::string reply;
};

// Google Test builds the test's name from this, so the names in a suite must be unique and made of
// letters, digits and underscores.
std::string caseName(const testing::TestParamInfo<Exchange>& info) { return info.param.name; }

// Google Test finds this by argument-dependent lookup, so it has to stay in the namespace of
// Exchange. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

class QueryReply : public testing::TestWithParam<Exchange> {};

// Checks each reply twice: as it arrives on the line, and as the simulator logged it. The two can
// differ only if something is lost or altered between the log and the device.
TEST_P(QueryReply, MatchesTheWireFormat)
{
    const Exchange& c = GetParam();
    PowerBoardSimulator sim(referenceOptions());
    if (c.setup)
        sim.modify(c.setup);
    // Declared after the simulator whose device it uses, so it is destroyed first. The other tests
    // keep the same order.
    SlaveLine line(sim.devicePath());

    EXPECT_EQ(line.exchange(c.request, delimiterOf(c.reply)), c.reply);
    // The reply can be read before the exchange is marked done, so the log is waited for and not
    // read at once. The predicate takes any request, as just one was sent.
    const auto logged = sim.waitForRequest([](const auto&) { return true; }, 2s);
    // ASSERT and not EXPECT: the test must end here if the wait ran out, because the lines below
    // dereference the result.
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->outcome, Outcome::Answered);
    EXPECT_EQ(logged->reply, c.reply);
}

// Switches the mode in force and leaves crcSet alone, so it takes effect at once and without the
// boot that a "*crc,0" request would need.
const auto crcOff = [](BoardState& s) { s.crcActive = false; };

// With CRC on, a one-line reply carries ":<crc>" at the end of its line, while a multi-line reply
// has it on a line of its own before the closing dot; with CRC off both lose it, but the dot
// stays. The value 9223372036854775813 is 2^63 + 5, so a reply that printed it as a signed 64-bit
// number would fail. The revision cases drop whole lines: NP and VT are gone at 0AC, SD at 0AA.
// "*getbasicinfo" is answered without a CRC field even while CRC is on.
INSTANTIATE_TEST_SUITE_P(
    Simulator, QueryReply,
    testing::Values(
        Exchange{"Status", {}, "*status:36106\r", referenceStatusReply()},
        Exchange{"StatusSinglePhase", [](BoardState& s) { s.numberOfPhases = 1; }, "*status:36106\r",
                 "2,2,9223372036854775813,160,2301,101,7403,4999,123456,3600,1,0:64110\r\n"},
        Exchange{"StatusExtended", {}, "*status_ext:19922\r",
                 "ES 2\r\nPS 2\r\nFC 9223372036854775813\r\nMA 160\r\nV1 2301\r\nV2 2302\r\nV3 2303\r\n"
                 "C1 101\r\nC2 102\r\nC3 103\r\nP1 7400\r\nP2 7401\r\nP3 7402\r\nPW 7403\r\nFQ 4999\r\n"
                 "EG 123456\r\nCT 3600\r\nBS 1\r\nST 1700000000\r\nTP 2534,-512\r\nNP 3\r\nVT 100,90\r\n"
                 "RDC 0\r\n:38073\r\n.\r\n"},
        Exchange{"StatusExtendedBefore0ADHasNoPhasesOrTolerances", [](BoardState& s) { s.revision = "0AC"; },
                 "*status_ext:19922\r",
                 "ES 2\r\nPS 2\r\nFC 9223372036854775813\r\nMA 160\r\nV1 2301\r\nV2 2302\r\nV3 2303\r\n"
                 "C1 101\r\nC2 102\r\nC3 103\r\nP1 7400\r\nP2 7401\r\nP3 7402\r\nPW 7403\r\nFQ 4999\r\n"
                 "EG 123456\r\nCT 3600\r\nBS 1\r\nST 1700000000\r\nTP 2534,-512\r\nRDC 0\r\n:62106\r\n.\r\n"},
        Exchange{"StatusExtendedSinglePhase", [](BoardState& s) { s.numberOfPhases = 1; }, "*status_ext:19922\r",
                 "ES 2\r\nPS 2\r\nFC 9223372036854775813\r\nMA 160\r\nV1 2301\r\nC1 101\r\nP1 7400\r\n"
                 "PW 7403\r\nFQ 4999\r\nEG 123456\r\nCT 3600\r\nBS 1\r\nST 1700000000\r\nTP 2534,-512\r\n"
                 "NP 1\r\nVT 100,90\r\nRDC 0\r\n:20246\r\n.\r\n"},
        Exchange{"ConfigStatus", {}, "*getcfg:23200\r",
                 "TO 300\r\nSI 0\r\nCS 1\r\nPB 1\r\nDC 1\r\nDD 0\r\nRDR 600\r\n:2730\r\n.\r\n"},
        Exchange{"ConfigStatusExtended", {}, "*getcfg_ext:52897\r",
                 "TO 300\r\nSI 0\r\nSCS 1\r\nACS 1\r\nPB 1\r\nDC 1\r\nDD 0\r\nCL 160\r\nSDCL 16\r\n"
                 "ADCL 16\r\nDMC 20\r\nDF 80\r\nTA 1\r\nCBS 385\r\nACK 1\r\nSD 32,16,1\r\nRDR 600\r\n"
                 ":1098\r\n.\r\n"},
        Exchange{"ConfigStatusExtendedBefore0ABHasNoSoftDips", [](BoardState& s) { s.revision = "0AA"; },
                 "*getcfg_ext:52897\r",
                 "TO 300\r\nSI 0\r\nSCS 1\r\nACS 1\r\nPB 1\r\nDC 1\r\nDD 0\r\nCL 160\r\nSDCL 16\r\n"
                 "ADCL 16\r\nDMC 20\r\nDF 80\r\nTA 1\r\nCBS 385\r\nACK 1\r\nRDR 600\r\n:5284\r\n.\r\n"},
        Exchange{"VersionInfo", {}, "*?:51132\r",
                 "SW 1.2.3\r\nST AB\r\nS# SN42\r\nMA 32\r\nBR 0AD\r\n:64831\r\n.\r\n"},
        Exchange{"BasicInfo", {}, "*getbasicinfo:61578\r", "BR 0AD\r\nCS 1\r\n:48294\r\n.\r\n"},
        Exchange{"BasicInfoWithoutCrcFieldWhileCrcIsOn", {}, "*getbasicinfo\r",
                 "BR 0AD\r\nCS 1\r\n:48294\r\n.\r\n"},
        Exchange{"ChargeInfo", {}, "*charge:48569\r", "12.345,0.500\r\n:31922\r\n.\r\n"},
        Exchange{"Statistics", {}, "*statistics:45035\r", "12.345,0.500,7,5\r\n:16859\r\n.\r\n"},
        Exchange{"StatusWithCrcOff", crcOff, "*status\r",
                 "2,2,9223372036854775813,160,2301,101,102,103,7403,4999,123456,3600,1,0\r\n"},
        Exchange{"BasicInfoWithCrcOff", crcOff, "*getbasicinfo\r", "BR 0AD\r\nCS 0\r\n.\r\n"},
        Exchange{"ChargeInfoWithCrcOff", crcOff, "*charge\r", "12.345,0.500\r\n.\r\n"}),
    caseName);

// One request that changes the board, with a check of the state it must leave behind.
struct Action {
    const char* name;
    std::string request;
    std::function<void(const BoardState&)> check;
    // Stands last and has a default so that cases which start from the plain reference board can
    // leave it out.
    std::function<void(BoardState&)> setup = {};
};

void PrintTo(const Action& c, std::ostream* os) { *os << c.name; }

class ActionCommand : public testing::TestWithParam<Action> {};

// The check reads the state right after "RSP_OK" has arrived, with no further wait. It therefore
// also demands that the simulator applies a change before it acknowledges it.
TEST_P(ActionCommand, IsAcknowledgedAndApplied)
{
    const Action& c = GetParam();
    PowerBoardSimulator sim(referenceOptions());
    if (c.setup)
        sim.modify(c.setup);
    SlaveLine line(sim.devicePath());

    EXPECT_EQ(line.exchange(c.request, "\r\n"), "RSP_OK\r\n");
    c.check(sim.state());
}

std::string actionName(const testing::TestParamInfo<Action>& info) { return info.param.name; }

// A case proves something only if the value it expects differs from the one before the request.
// Where the reference board already has the expected value, a setup moves it away first: the
// reference charger is off, so "Disable" switches it on beforehand. The three
// "WaitsForTheNextBoot" cases check a pair of fields, the stored value and the one in force.
INSTANTIATE_TEST_SUITE_P(
    Simulator, ActionCommand,
    testing::Values(
        Action{"Enable", "*enable:25156\r", [](const BoardState& s) { EXPECT_TRUE(s.chargerEnabled); }},
        Action{"Disable", "*disable:15963\r", [](const BoardState& s) { EXPECT_FALSE(s.chargerEnabled); },
               [](BoardState& s) { s.chargerEnabled = true; }},
        Action{"DisableLeavesTheChargerStateAsSet", "*disable:15963\r",
               [](const BoardState& s) { EXPECT_EQ(s.chargerState, 2); },
               [](BoardState& s) {
                   s.chargerEnabled = true;
                   // "*disable" by itself clears the enabled flag and does not touch this value,
                   // which must still be 2 afterwards.
                   s.chargerState = 2;
               }},
        Action{"DisableIdlesTheChargerWhenAsked", "*disable:15963\r",
               [](const BoardState& s) {
                   EXPECT_FALSE(s.chargerEnabled);
                   EXPECT_EQ(s.chargerState, 0);
               },
               [](BoardState& s) {
                   s.chargerEnabled = true;
                   s.chargerState = 2;
                   // This flag is what sets the case apart from the one before: with it the same
                   // request also takes chargerState from 2 to 0.
                   s.disableIdlesCharger = true;
               }},
        Action{"PushButtonControlOff", "*pb_ctrl,0:63500\r",
               [](const BoardState& s) { EXPECT_FALSE(s.pushButtonEnabled); }},
        Action{"EnabledAfterLostCommunication", "*oasaas,0:48150\r",
               [](const BoardState& s) { EXPECT_FALSE(s.disabledAfterLostCom); }},
        Action{"DisabledAfterVehicleDisconnect", "*adud,1:22016\r",
               [](const BoardState& s) { EXPECT_TRUE(s.disabledAfterVehicleDisconnect); }},
        Action{"CrcOffWaitsForTheNextBoot", "*crc,0:61424\r",
               [](const BoardState& s) {
                   // A request writes crcSet, while crcActive decides how frames are judged. The
                   // next request after this one still needs its CRC field.
                   EXPECT_FALSE(s.crcSet);
                   EXPECT_TRUE(s.crcActive);
               }},
        Action{"AckOffWaitsForTheNextBoot", "*ack,0:28609\r",
               [](const BoardState& s) {
                   // The acknowledgement that the test has just read was itself sent because
                   // ackActive was still true.
                   EXPECT_FALSE(s.ackSet);
                   EXPECT_TRUE(s.ackActive);
               }},
        Action{"WakeEv", "*wake_ev:3928\r", [](const BoardState& s) { EXPECT_EQ(s.evWakeUps, 1U); }},
        Action{"OrientationReset", "*rst_ct_dir:21738\r",
               [](const BoardState& s) { EXPECT_EQ(s.orientationResets, 1U); }},
        Action{"Unlock", "*unlock:62183\r", [](const BoardState& s) { EXPECT_EQ(s.connectorUnlocks, 1U); }},
        Action{"CommunicationTimeout", "*timeout,120:37759\r",
               [](const BoardState& s) { EXPECT_EQ(s.comTimeout_s, 120U); }},
        Action{"CommunicationTimeoutOff", "*tocfg,0:15834\r",
               [](const BoardState& s) { EXPECT_FALSE(s.comTimeoutActive); }},
        Action{"CurrentLimitZero", "*curr_lim,0:56512\r",
               [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 0U); }},
        Action{"CurrentLimitTenths", "*curr_lim,65:1697\r",
               [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 65U); }},
        Action{"DefaultCurrentLimitWaitsForTheNextBoot", "*curr_lim_def,10:37419\r",
               [](const BoardState& s) {
                   // The 10 A are stored, while the 16 A of the reference board stay in force.
                   EXPECT_EQ(s.defaultCurrentLimit_A, 10U);
                   EXPECT_EQ(s.activeDefaultCurrentLimit_A, 16U);
               }},
        Action{"StreamOff", "*stream,0:18957\r", [](const BoardState& s) { EXPECT_EQ(s.statusInterval_s, 0U); },
               [](BoardState& s) { s.statusInterval_s = 30; }},
        Action{"ComBoardStatus", "*comstatus,9:1434\r",
               [](const BoardState& s) { EXPECT_EQ(s.comBoardStatus, 9U); }},
        Action{"ComBoardStatusBit31AsNegativeNumber", "*comstatus,-2147483648:14658\r",
               [](const BoardState& s) { EXPECT_EQ(s.comBoardStatus, 0x80000000U); }},
        Action{"DimmingFactor", "*dimfactor,55:5402\r",
               [](const BoardState& s) { EXPECT_EQ(s.dimFactor_pct, 55U); }},
        Action{"SystemTime", "*systime,1700000123:44093\r",
               [](const BoardState& s) { EXPECT_EQ(s.systemTime_s, 1700000123U); }},
        Action{"SoftDipSwitches", "*softdip,20,0,0:10668\r",
               [](const BoardState& s) {
                   // The arguments come in the order maximum current, asymmetric current, grid
                   // type. Zero is accepted for the asymmetric current although 15 is refused, so
                   // zero is a special value and not the low end of a range.
                   EXPECT_EQ(s.softDipMaxCurrent_A, 20U);
                   EXPECT_EQ(s.softDipAsymCurrent_A, 0U);
                   EXPECT_EQ(s.softDipGridType, 0U);
               }},
        Action{"VoltageTolerances", "*voltageTolerance,1,130,180:52551\r",
               [](const BoardState& s) {
                   // The first argument is the on/off flag; the positive tolerance comes before
                   // the negative one.
                   EXPECT_TRUE(s.voltageTolerancesActive);
                   EXPECT_EQ(s.positiveTolerance_dPct, 130U);
                   EXPECT_EQ(s.negativeTolerance_dPct, 180U);
               }},
        Action{"RandomisedDelayRange", "*setrnddelayrange,1800:25916\r",
               [](const BoardState& s) { EXPECT_EQ(s.randomisedDelayRange_s, 1800U); }},
        Action{"SkipRandomisedDelay", "*cancelrnddelay:21274\r",
               [](const BoardState& s) { EXPECT_EQ(s.skipRandomisedDelay, 1U); }}),
    actionName);

// A request with a valid frame and CRC that the board must still turn down.
struct Refusal {
    const char* name;
    std::string request;
    // The default is the revision of the reference board. The two cases that set an older one send
    // a request that is accepted at 0AD, so the refusal can come from the revision alone.
    const char* revision = "0AD";
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedRequest : public testing::TestWithParam<Refusal> {};

// The CRC in each request has to be right: a wrong one would have the frame dropped in silence,
// and the exchange would wait for an "RSP_ERR" that never comes. DroppedRequest covers that path.
TEST_P(RefusedRequest, IsAnsweredWithAnErrorLineAndChangesNothing)
{
    PowerBoardSimulator sim(referenceOptions());
    sim.modify([](BoardState& s) { s.revision = GetParam().revision; });
    SlaveLine line(sim.devicePath());

    EXPECT_EQ(line.exchange(GetParam().request, "\r\n"), "RSP_ERR\r\n");
    const auto logged = sim.waitForRequest([](const auto&) { return true; }, 2s);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->outcome, Outcome::Rejected);
    const BoardState s = sim.state();
    const BoardState reference = referenceBoard();
    // These five fields are the targets of several of the refused commands (current limit,
    // time-out, soft dip switches, tolerances, enable). A value stored before its range was
    // checked would show up here.
    EXPECT_EQ(s.currentLimit_dA, reference.currentLimit_dA);
    EXPECT_EQ(s.comTimeout_s, reference.comTimeout_s);
    EXPECT_EQ(s.softDipMaxCurrent_A, reference.softDipMaxCurrent_A);
    EXPECT_EQ(s.positiveTolerance_dPct, reference.positiveTolerance_dPct);
    EXPECT_EQ(s.chargerEnabled, reference.chargerEnabled);
}

std::string refusalName(const testing::TestParamInfo<Refusal>& info) { return info.param.name; }

// Many of the numbers lie one step past a limit: 59 is 5.9 A where six amperes are the least, and
// 1801 is next to the 1800 that ActionCommand has accepted. A current limit of 0 is accepted there
// too, so 1 to 59 is a gap and not the lower end. A comma with nothing behind it, as in
// "*enable,", counts as an argument and is refused.
INSTANTIATE_TEST_SUITE_P(
    Simulator, RefusedRequest,
    testing::Values(Refusal{"UnknownWord", "*bogus:30656\r"},
                    Refusal{"CurrentLimitBelowSixAmperes", "*curr_lim,59:37502\r"},
                    Refusal{"CurrentLimitAboveTheMaximum", "*curr_lim,321:38355\r"},
                    Refusal{"CurrentLimitNotANumber", "*curr_lim,abc:53621\r"},
                    Refusal{"CurrentLimitWithBlank", "*curr_lim, 60:21253\r"},
                    Refusal{"DefaultCurrentLimitTooLow", "*curr_lim_def,5:16303\r"},
                    Refusal{"DefaultCurrentLimitTooHigh", "*curr_lim_def,33:50218\r"},
                    Refusal{"TimeoutTooShort", "*timeout,4:5389\r"},
                    Refusal{"TimeoutTooLong", "*timeout,301:35676\r"},
                    Refusal{"StreamIntervalTooLong", "*stream,61:26714\r"},
                    Refusal{"DimmingFactorZero", "*dimfactor,0:14875\r"},
                    Refusal{"DimmingFactorAboveHundred", "*dimfactor,101:24019\r"},
                    Refusal{"RandomisedDelayTooLong", "*setrnddelayrange,1801:29981\r"},
                    Refusal{"FlagTwo", "*pb_ctrl,2:55374\r"},
                    Refusal{"FlagMissing", "*crc:61637\r"},
                    Refusal{"SoftDipCurrentBelowSix", "*softdip,5,0,0:36364\r"},
                    Refusal{"SoftDipAsymmetricBelowSixteen", "*softdip,32,15,1:57664\r"},
                    Refusal{"SoftDipNegativeAsymmetric", "*softdip,32,-16,1:16240\r"},
                    Refusal{"SoftDipUnknownGridType", "*softdip,32,16,3:38994\r"},
                    Refusal{"VoltageTolerancesTwoNumbers", "*voltageTolerance,1,130:1025\r"},
                    Refusal{"ActionWithEmptyArgument", "*enable,:60682\r"},
                    Refusal{"QueryWithArgument", "*status,1:43383\r"},
                    Refusal{"StatisticsBefore0AB", "*statistics:45035\r", "0AA"},
                    Refusal{"VoltageTolerancesBefore0AD", "*voltageTolerance,1,130,180:52551\r", "0AC"}),
    refusalName);

// A frame that the board must ignore, with the reason that has to appear in the log.
struct Dropped {
    const char* name;
    // The mode in force when the frame arrives. The test sets it directly, which spares a reboot.
    bool crcActive;
    std::string request;
    Outcome outcome;
};

void PrintTo(const Dropped& c, std::ostream* os) { *os << c.name; }

class DroppedRequest : public testing::TestWithParam<Dropped> {};

// Silence cannot be waited for on the line, so the log entry is the signal that the board has
// finished with the frame. Only then does an empty line mean that no reply was sent.
TEST_P(DroppedRequest, GetsNoReplyAndIsLoggedWithItsReason)
{
    const Dropped& c = GetParam();
    PowerBoardSimulator sim(referenceOptions());
    sim.modify([&c](BoardState& s) { s.crcActive = c.crcActive; });
    SlaveLine line(sim.devicePath());

    // A plain write, because an exchange would wait for a reply that is not going to come.
    line.write(c.request);
    const auto logged = sim.waitForRequest([](const auto&) { return true; }, 2s);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->outcome, c.outcome);
    EXPECT_EQ(logged->reply, "");
    // A reply would be written before the exchange is marked done.
    EXPECT_EQ(line.readAvailable(), "");
    // The frames are all forms of "*enable", and the reference charger is off, so a frame that was
    // carried out despite its error would be seen here.
    EXPECT_FALSE(sim.state().chargerEnabled);
}

std::string droppedName(const testing::TestParamInfo<Dropped>& info) { return info.param.name; }

// The right CRC for "*enable" is 25156. 25157 is off by one, and 90692 is 25156 + 65536, which
// would pass if the number were cut down to 16 bits before the comparison. "*enab*" is broken off
// by the second start marker.
INSTANTIATE_TEST_SUITE_P(
    Simulator, DroppedRequest,
    testing::Values(Dropped{"WrongCrc", true, "*enable:25157\r", Outcome::BadCrc},
                    Dropped{"CrcNotANumber", true, "*enable:x\r", Outcome::BadCrc},
                    Dropped{"CrcAbove16Bits", true, "*enable:90692\r", Outcome::BadCrc},
                    Dropped{"TwoCrcFields", true, "*enable:25156:25156\r", Outcome::BadCrc},
                    Dropped{"EmptyCrcField", true, "*enable:\r", Outcome::BadCrc},
                    Dropped{"NoCrcWhileCrcIsOn", true, "*enable\r", Outcome::MissingCrc},
                    Dropped{"CrcWhileCrcIsOff", false, "*enable:25156\r", Outcome::UnexpectedCrc},
                    Dropped{"CutShortByANewFrame", true, "*enab*\r", Outcome::Malformed}),
    droppedName);

// Sends damaged input and a good request in the same write, so the board has to find the start of
// the good frame by itself.
TEST(Simulator, ResynchronisesOnTheNextStartMarker)
{
    PowerBoardSimulator sim(referenceOptions());
    SlaveLine line(sim.devicePath());

    // Noise before a frame is ignored; a frame cut by "*" is dropped, the next one served.
    EXPECT_EQ(line.exchange("\n\x01noise*sta*status:36106\r", "\r\n"), referenceStatusReply());
    // 256 bytes without "\r" are too long; the board waits for the next "*".
    EXPECT_EQ(line.exchange("*" + std::string(300, 'x') + "\r*status:36106\r", "\r\n"), referenceStatusReply());

    const auto log = sim.requests();
    // Two damaged frames and two good ones make four entries. The noise before the first "*"
    // leaves none, nor does what follows the point where the long frame was given up.
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[0].outcome, Outcome::Malformed);
    EXPECT_EQ(log[0].raw, "*sta");
    EXPECT_EQ(log[1].outcome, Outcome::Answered);
    EXPECT_EQ(log[2].outcome, Outcome::Malformed);
    // The frame sent has 301 characters before its "\r". The entry keeps the first 256, the "*"
    // included; the other 45 and the "\r" are thrown away.
    EXPECT_EQ(log[2].raw.size(), 256U);
    EXPECT_EQ(log[3].outcome, Outcome::Answered);
}

// Follows the two modes through a reset: stored but not in force, then the deaf phase, then in
// force. The order of the requests matters, as the form each one must have depends on the mode at
// that moment.
TEST(Simulator, CrcAndAckModesChangeOnlyAtTheNextBoot)
{
    // Twice the default boot time, which leaves more room for the second request to fall within
    // the boot.
    PowerBoardSimulator sim(referenceOptions(200ms));
    SlaveLine line(sim.devicePath());

    EXPECT_EQ(line.exchange("*crc,0:61424\r", "\r\n"), "RSP_OK\r\n");
    EXPECT_EQ(line.exchange("*ack,0:28609\r", "\r\n"), "RSP_OK\r\n");
    const std::string before = line.exchange("*getcfg_ext:52897\r", ".\r\n");
    // SCS shows the stored CRC setting and ACS the one in force, so they differ until the reset.
    // ACK shows the mode in force and still reads 1, although "*ack,0" has been accepted.
    EXPECT_NE(before.find("SCS 0\r\nACS 1\r\n"), std::string::npos) << before;
    EXPECT_NE(before.find("ACK 1\r\n"), std::string::npos) << before;

    // The reset is acknowledged in the old mode; then the board is deaf while
    // it boots. The next request goes out with the reset, so that it comes
    // within the boot however late this thread runs again.
    line.write("*varm_boot:39117\r*status\r");
    EXPECT_EQ(line.readUntil("\r\n"), "RSP_OK\r\n");
    // A request that arrives during the boot is logged with its own outcome but gets no answer.
    EXPECT_TRUE(sim.waitForRequest([](const auto& r) { return r.outcome == Outcome::Booting; }, 2s));
    // Needed before the next exchange, which would otherwise be lost in the deaf phase.
    ASSERT_TRUE(eventually([&] { return !sim.booting(); }));

    // The boot cleared the charger state and the session values.
    EXPECT_EQ(line.exchange("*status\r", "\r\n"), "0,2,9223372036854775813,160,2301,0,0,0,0,4999,0,0,0,0\r\n");
    const std::string after = line.exchange("*getcfg_ext\r", ".\r\n");
    EXPECT_NE(after.find("SCS 0\r\nACS 0\r\n"), std::string::npos) << after;
    EXPECT_NE(after.find("ACK 0\r\n"), std::string::npos) << after;
    // The first colon in such a reply would be the one before the CRC, so finding none shows that
    // the CRC line is gone.
    EXPECT_EQ(after.find(':'), std::string::npos) << after;

    // Without acks an action is applied silently; a CRC field is now refused.
    sim.clearRequests();
    line.write("*enable\r");
    // With acknowledgements off nothing comes back on the line, so the log is the one place that
    // tells when the request has been handled.
    const auto enable = sim.waitForCommand("enable", 2s);
    ASSERT_TRUE(enable);
    // The outcome is still "Answered": it says that the request was carried out, not that bytes
    // were sent.
    EXPECT_EQ(enable->outcome, Outcome::Answered);
    EXPECT_EQ(line.readAvailable(), "");
    EXPECT_TRUE(sim.state().chargerEnabled);
    line.write("*status:36106\r");
    // The wait returns the oldest match in the log. Had the log not been cleared above, an earlier
    // "*status" would be found here and not the one with the CRC field.
    const auto refused = sim.waitForCommand("status", 2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome, Outcome::UnexpectedCrc);
    // The start of the simulator does not count as a boot; the one reset does.
    EXPECT_EQ(sim.state().boots, 1U);
}

// Checks how a frame is split for the log, and that the times and the running index can be relied
// on to order the exchanges.
TEST(Simulator, LogsEachRequestWithItsPartsAndTimes)
{
    PowerBoardSimulator sim(referenceOptions());
    SlaveLine line(sim.devicePath());

    line.exchange("*timeout,120:37759\r", "\r\n");
    line.exchange("*status:36106\r", "\r\n");
    // The second reply may be read before its entry is complete, and the loop below expects each
    // entry to be done. The first is complete by then, as requests are handled one after another.
    ASSERT_TRUE(sim.waitForCommand("status", 2s));

    const auto log = sim.requests();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].index, 0U);
    // The raw frame keeps its start marker, CRC and "\r"; command and argument hold just their own
    // text, and the CRC is stored as a number.
    EXPECT_EQ(log[0].raw, "*timeout,120:37759\r");
    EXPECT_EQ(log[0].command, "timeout");
    EXPECT_TRUE(log[0].hasArgument);
    EXPECT_EQ(log[0].argument, "120");
    EXPECT_EQ(log[0].crc, std::optional<std::uint16_t>(37759));
    EXPECT_EQ(log[0].reply, "RSP_OK\r\n");
    EXPECT_EQ(log[1].command, "status");
    EXPECT_FALSE(log[1].hasArgument);
    // The times of a request must run from frame start to frame end to reply start to reply end.
    // Equal times are allowed, since two readings of a clock can fall on the same tick.
    for (const auto& r : log) {
        EXPECT_TRUE(r.done);
        EXPECT_LE(sim.startTime(), r.frameStart);
        EXPECT_LE(r.frameStart, r.frameEnd);
        EXPECT_LE(r.frameEnd, r.replyStart);
        EXPECT_LE(r.replyStart, r.replyEnd);
    }
    // Holds because the test sends the second request after it has read the first reply.
    EXPECT_LE(log[0].replyEnd, log[1].frameStart);

    sim.clearRequests();
    EXPECT_TRUE(sim.requests().empty());
    // The wait has to run out: a cleared entry must not be found again. It is kept short because
    // its whole length is spent on each run.
    EXPECT_FALSE(sim.waitForCommand("status", 20ms));
    line.exchange("*status:36106\r", "\r\n");
    const auto next = sim.waitForCommand("status", 2s);
    ASSERT_TRUE(next);
    // The index counts requests since the start of the simulator and is not reset by clearing: 0
    // and 1 were removed, so the next is 2. It is thus not a position in the log.
    EXPECT_EQ(next->index, 2U);
}

TEST(Simulator, StreamsThePlainStatusAtTheSetInterval)
{
    PowerBoardSimulator sim(referenceOptions());
    SlaveLine line(sim.devicePath());

    EXPECT_EQ(line.exchange("*stream,1:23084\r", "\r\n"), "RSP_OK\r\n");
    // The interval is one second; three seconds leave room for a slow machine.
    EXPECT_EQ(line.readUntil("\r\n", 3s), referenceStatusReply());
    // A streamed status may arrive just before the acknowledgement. The test therefore reads up to
    // "RSP_OK" itself and looks for it anywhere in the text, where an exact comparison would fail
    // now and then.
    EXPECT_NE(line.exchange("*stream,0:18957\r", "RSP_OK\r\n").find("RSP_OK\r\n"), std::string::npos);
    EXPECT_EQ(sim.requests().size(), 2U);  // streamed frames are not requests
}

TEST(Simulator, PlaysTheScriptedSessionStepByStep)
{
    // The log sink uses this mutex and the list through references. Both are declared before the
    // simulator, so they are destroyed after it and remain valid for as long as it can still log.
    std::mutex mutex;
    std::vector<std::string> steps;
    kexsim::SimulatorOptions options;
    options.logSink = [&](const std::string& line) {
        // The marker may stand anywhere in the line, so a prefix does no harm. It is 14 characters
        // long, which is why the name of the step begins at + 14.
        const auto at = line.find("session step: ");
        std::lock_guard<std::mutex> lock(mutex);
        if (at != std::string::npos)
            steps.push_back(line.substr(at + 14));
    };
    PowerBoardSimulator sim(std::move(options));

    sim.startSession(5ms);
    // The end of the session does not mean that the last step has been logged, hence the second
    // wait for "unplugged".
    ASSERT_TRUE(eventually([&] { return !sim.sessionRunning(); }));
    // The step lines reach the log sink after the step has been applied.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !steps.empty() && steps.back() == "unplugged";
    }));

    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(steps, (std::vector<std::string>{"plugged in", "authorised", "charging", "charging", "charging",
                                                   "suspended", "suspended", "unplugged"}));
    }
    const BoardState s = sim.state();
    EXPECT_EQ(s.pilotState, 0);
    EXPECT_EQ(s.chargerState, 0);
    EXPECT_EQ(s.plugCycles, 1U);
    // Three charging steps make one charge cycle. The counters and the session energy outlast the
    // unplugging, while pilot state, charger state and currents go back to zero.
    EXPECT_EQ(s.chargeCycles, 1U);
    // Three charging steps of 5 ms, 3 x 230.0 V x 32.0 A = 22080 W: 331.2 Ws.
    EXPECT_EQ(s.sessionEnergy_Ws, 331U);
    EXPECT_EQ(s.current_dA, (std::array<std::uint32_t, 3>{0, 0, 0}));
}

// The board counts every plug-in, however the vehicle comes (a change of
// the test, a control line), with metering on or off; a test that sets the
// count gets that count.
TEST(Simulator, CountsEveryPlugIn)
{
    // A change to the board and the plug count expected after it. The steps share one simulator,
    // so each count builds on the steps before it and their order cannot be changed freely.
    struct Step {
        const char* what;
        std::function<void(PowerBoardSimulator&)> act;
        std::uint64_t count;
    };
    // Makes a step that sets the pilot state. The value is captured by copy because the returned
    // function runs long after this call has ended.
    const auto pilot = [](std::int32_t value) {
        return [value](PowerBoardSimulator& sim) { sim.modify([value](BoardState& s) { s.pilotState = value; }); };
    };
    // What counts is the change from 0 to another state: 0 to 1 gives 1, 1 to 2 leaves it at 1,
    // and 0 straight to 2 gives 2. Going back to 0 changes nothing.
    const Step steps[] = {
        {"plugged in", pilot(1), 1},
        {"ready", pilot(2), 1},
        {"unplugged", pilot(0), 1},
        {"plugged in ready at once", pilot(2), 2},
        {"unplugged again", pilot(0), 2},
        {"metering on", [](PowerBoardSimulator& sim) { sim.setMetering(true); }, 2},
        {"plugged in while metering", pilot(1), 3},
        {"unplugged while metering", pilot(0), 3},
        {"count set with a plug-in", [](PowerBoardSimulator& sim) {
             sim.modify([](BoardState& s) {
                 s.pilotState = 1;
                 // Set in the same change as the plug-in, the count must come out as 40: neither
                 // 41, with the plug-in added, nor 4, with the value lost. The next plug-in then
                 // goes on to 41.
                 s.plugCycles = 40;
             });
         }, 40},
        {"unplugged by a control line", [](PowerBoardSimulator& sim) {
             EXPECT_EQ(ControlChannel(sim).execute("set pilotState 0"), "ok\n");
         }, 40},
        {"plugged in by a control line", [](PowerBoardSimulator& sim) {
             EXPECT_EQ(ControlChannel(sim).execute("set pilotState 1"), "ok\n");
         }, 41},
        {"count set by a control line", [](PowerBoardSimulator& sim) {
             EXPECT_EQ(ControlChannel(sim).execute("set plugCycles 7"), "ok\n");
         }, 7},
    };
    PowerBoardSimulator sim;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(sim);
        EXPECT_EQ(sim.state().plugCycles, step.count);
    }
}

// Goes through metering off, on and off again on one board. While it is on, power and energy are
// worked out from voltage and current; while it is off, they are left alone.
TEST(Simulator, MeteringMakesPowerAndEnergyFollowTheCurrent)
{
    PowerBoardSimulator sim(referenceOptions());
    SlaveLine line(sim.devicePath());
    // Cuts the text at its first colon, which is the one before the CRC. The numbers can then be
    // compared without a CRC that changes along with them.
    const auto reply = [&line](const char* request) {
        const std::string text = line.exchange(request, ".\r\n");
        return text.substr(0, text.find(":"));  // without CRC and footer
    };
    // Sets voltages and currents but not the power, so the power shows whether metering has worked
    // it out.
    const auto driving = [](BoardState& s) {
        s.pilotState = 2;
        s.voltage_dV = {2300, 2300, 2300};
        s.current_dA = {160, 160, 160};
    };

    // Off: every value stays exactly as set.
    sim.modify(driving);
    EXPECT_EQ(sim.state().power_W, 7403U);

    sim.setMetering(true);
    // 230.0 V x 16.0 A is 3680 W for each phase, printed as 3680000 in the P lines; PW is the sum
    // of the three, 11040.
    EXPECT_NE(reply("*status_ext:19922\r").find("P1 3680000\r\nP2 3680000\r\nP3 3680000\r\nPW 11040\r\n"),
              std::string::npos);
    // 3 x 230 V x 320 A: one watt-hour every 16 ms.
    sim.modify([](BoardState& s) { s.current_dA = {3200, 3200, 3200}; });
    const BoardState before = sim.state();
    // Waits for two whole watt-hours, about 33 ms at this power. With at least 2 added, the
    // addedWh - 1 below stays above zero.
    ASSERT_TRUE(eventually([&] { return sim.state().totalEnergy_Wh >= before.totalEnergy_Wh + 2; }));
    // The session energy and the total counter grow alike (the counter
    // carries its part below a watt-hour over).
    const BoardState after = sim.state();
    const std::uint64_t addedWs = after.sessionEnergy_Ws - before.sessionEnergy_Ws;
    const std::uint64_t addedWh = after.totalEnergy_Wh - before.totalEnergy_Wh;
    // The total counter shows whole watt-hours and may start and end anywhere within one, so the
    // two amounts can differ by almost one watt-hour either way. For 2 Wh added, the session must
    // have gained between 3600 and 10800 Ws.
    EXPECT_GT(addedWs, (addedWh - 1) * 3600);
    EXPECT_LT(addedWs, (addedWh + 1) * 3600);
    EXPECT_NE(reply("*charge:48569\r"), "12.345,0.500\r\n");

    // Unplugged: nothing flows, the session is booked.
    sim.modify([](BoardState& s) {
        s.current_dA = {0, 0, 0};
        s.pilotState = 0;
    });
    const BoardState unplugged = sim.state();
    EXPECT_EQ(unplugged.power_W, 0U);
    // Booked in whole watt-hours: the integer division drops the rest.
    EXPECT_EQ(unplugged.lastChargeEnergy_Wh, unplugged.sessionEnergy_Ws / 3600);
    // A second reading of the state must show the same total, as no energy is added once the
    // vehicle is gone.
    EXPECT_EQ(sim.state().totalEnergy_Wh, unplugged.totalEnergy_Wh);

    sim.setMetering(false);
    sim.modify([](BoardState& s) { s.current_dA = {160, 160, 160}; });
    // Switching metering off does not bring back old values. The power stays at the 0 that
    // metering left, although the new current would give 11040 W at these voltages.
    EXPECT_EQ(sim.state().power_W, 0U);
}

// A vehicle that charges whenever the board lets it: it draws at the
// limit while the charger is enabled, and a reboot (which disables the
// charger) stops it until the charger is enabled again.
TEST(Simulator, AVehicleThatFollowsTheChargerDrawsOnlyWhileItIsEnabled)
{
    // A short boot, since one of the steps has to wait for its end.
    PowerBoardSimulator sim(referenceOptions(10ms));
    SlaveLine line(sim.devicePath());
    // Makes a step out of a request. The step talks to the board over the line and therefore
    // ignores the simulator it is given.
    const auto send = [&line](const char* request) {
        return [&line, request](PowerBoardSimulator&) { EXPECT_EQ(line.exchange(request, "\r\n"), "RSP_OK\r\n"); };
    };
    struct Step {
        const char* what;
        std::function<void(PowerBoardSimulator&)> act;
        std::int32_t pilot;
        std::int32_t charger;
        std::uint32_t current_dA;
    };
    // The steps run on one board, each starting from the state the last one left. The three
    // numbers are pilot state, charger state and the current on each phase in tenths of an ampere.
    const Step steps[] = {
        {"plugged in, charger off",
         [](PowerBoardSimulator& s) {
             s.modify([](BoardState& b) {
                 b.pilotState = 0;
                 b.chargerEnabled = false;
                 b.vehicleFollowsCharger = true;
             });
             // A change of its own, so that the vehicle arrives when it already follows the
             // charger. It asks for pilot state 2 but must end up at 1, because the charger is
             // off.
             s.modify([](BoardState& b) { b.pilotState = 2; });
         },
         1, 0, 0},
        // 16.0 A: the reference board's limit and derating maximum.
        {"enabled", send("*enable:25156\r"), 2, 2, 160},
        {"a lower limit", send("*curr_lim,65:1697\r"), 2, 2, 65},
        {"rebooted", [](PowerBoardSimulator& s) { s.reboot(); }, 1, 0, 0},
        // Back at the reset limit, 16.0 A, not the 6.5 A sent before.
        {"enabled again", [&](PowerBoardSimulator& s) {
             // A request sent during the boot would get no reply. The step before has no such
             // wait, so its values are read right after the reboot was started. A failed ASSERT
             // leaves this lambda, not the test.
             ASSERT_TRUE(eventually([&] { return !s.booting(); }));
             send("*enable:25156\r")(s);
         }, 2, 2, 160},
        {"disabled", send("*disable:15963\r"), 1, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(sim);
        const BoardState now = sim.state();
        EXPECT_EQ(now.pilotState, step.pilot);
        EXPECT_EQ(now.chargerState, step.charger);
        EXPECT_EQ(now.current_dA, (std::array<std::uint32_t, 3>{step.current_dA, step.current_dA, step.current_dA}));
        // 2302 is the mean of the three phase voltages 230.1, 230.2 and 230.3 V. In tenths of
        // volts and amperes the product is divided by 100 and rounded down: 3 x 2302 x 160 / 100
        // gives 11049 W, and at 6.5 A it gives 4488 W.
        EXPECT_EQ(now.power_W, 3 * 2302 * step.current_dA / 100);
    }
}

struct LostLinkCase {
    const char* name;
    bool disabledAfterLostCom;  // the "oasaas" flag
    bool scaledByControlLine;   // else by the options
};

void PrintTo(const LostLinkCase& c, std::ostream* os) { *os << c.name; }

class LostLink : public testing::TestWithParam<LostLinkCase> {};

// A board that hears nothing for its communication time-out falls back to
// its lost-link settings: the charger as its flag says, the limit at its
// default. The next request it handles starts the count again.
TEST_P(LostLink, FallsBackOnceItHeardNothingForItsTimeOut)
{
    kexsim::SimulatorOptions options = referenceOptions();
    // The requests in this test go out without a CRC field, so CRC has to be off from the start.
    options.initialState.crcActive = false;
    options.initialState.comTimeoutActive = true;
    // The scale divides the time-out: 5 s at 50 become 100 ms, so the test does not have to sit
    // through the full five seconds.
    options.initialState.comTimeout_s = 5;
    options.initialState.disabledAfterLostCom = GetParam().disabledAfterLostCom;
    if (!GetParam().scaledByControlLine)
        options.comTimeoutScale = 50;  // 100 ms
    PowerBoardSimulator sim(std::move(options));
    if (GetParam().scaledByControlLine) {
        EXPECT_EQ(ControlChannel(sim).execute("timeoutscale 50"), "ok\n");
    }
    SlaveLine line(sim.devicePath());

    // The second round shows that the fallback is not a one-time event: a new request arms it
    // again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t before = sim.state().lostLinks;
        // The charger otherwise than the fallback has it, set without a
        // request; then the limit, whose request starts the count.
        sim.modify([](BoardState& s) { s.chargerEnabled = s.disabledAfterLostCom; });
        EXPECT_EQ(line.exchange("*curr_lim,100\r", "\r\n"), "RSP_OK\r\n");
        // Only a fallback after that request takes the limit back from 10 A.
        ASSERT_TRUE(eventually([&] { return sim.state().currentLimit_dA == 160u; }));
        const BoardState now = sim.state();
        EXPECT_EQ(now.chargerEnabled, !GetParam().disabledAfterLostCom);
        // Greater, and not exactly one more: on a slow machine a fallback can also happen between
        // reading the count and sending the request.
        EXPECT_GT(now.lostLinks, before);
    }
}

// Two cases cover both values of the flag and both ways of setting the scale, one of each in every
// case.
INSTANTIATE_TEST_SUITE_P(Simulator, LostLink,
                         testing::Values(LostLinkCase{"ChargerEnabled", false, false},
                                         LostLinkCase{"ChargerDisabled", true, true}),
                         [](const testing::TestParamInfo<LostLinkCase>& param) { return std::string(param.param.name); });

// Sends six requests into a log of three and checks which entries are left and which of them a
// search returns.
TEST(Simulator, KeepsOnlyTheNewestRequestsInItsLog)
{
    kexsim::SimulatorOptions options = referenceOptions();
    options.requestLogLimit = 3;
    PowerBoardSimulator sim(std::move(options));
    SlaveLine line(sim.devicePath());

    for (int i = 0; i < 5; ++i)
        line.exchange("*status:36106\r", "\r\n");
    line.exchange("*enable:25156\r", "\r\n");
    // Makes sure that the last request is complete before the log is read.
    ASSERT_TRUE(sim.waitForCommand("enable", 2s));

    std::vector<std::size_t> kept;
    for (const kexsim::LoggedRequest& r : sim.requests())
        kept.push_back(r.index);
    // The requests have the indices 0 to 5: five times status, then enable. The oldest three are
    // gone, and those left keep their numbers.
    EXPECT_EQ(kept, (std::vector<std::size_t>{3, 4, 5}));
    const auto last = sim.waitForRequest([](const kexsim::LoggedRequest& r) { return r.command == "status"; }, 2s);
    ASSERT_TRUE(last);
    // Both 3 and 4 are status requests, and the search returns the older one.
    EXPECT_EQ(last->index, 3U);
}

}  // namespace
