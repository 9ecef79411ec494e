/*
 * Checks how frames from a charging board become status records, and how those records print. Two
 * formats are covered: a plain one whose numbers are told apart by position, and an extended one
 * made of key and value lines. Each frame goes through the interpreter, and the result is compared
 * as whole text, field by field, or by the exception it raises. The interpreter keeps its CRC
 * setting between calls, so tests that need the check switch it on themselves. Log entries are
 * captured because defaults and tolerance verdicts show up there.
 */
#include "support/Frames.hpp"
#include <JournalCapture.hpp>

#include <kex/Exceptions.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/StatusRecords.hpp>

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using Kex::FrameInterpreter;
using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::PowerBoardError;

// Split in two literals because a hex escape takes every hex digit that follows: "\xB0C" would be
// read as one escape, not as the byte B0 and the letter C.
const std::string degreesCelsius = "\xC2\xB0"
                                   "C";

class StatusRecords : public ::testing::Test {
protected:
    testtools::JournalCapture journal;
    FrameInterpreter interpreter;

    // Off by default here, so the frames below can be written without a checksum.
    StatusRecords() { interpreter.setCrcCheck(false); }
};

// ---- plain status: positional, 12 numbers single-phase, 14 three-phase ----

const std::string singlePhaseText = "Charger State: 2\n"
                                    "Pilot State: 1\n"
                                    "Faultcodes: {0,2}\n"
                                    "Derating max. Ampere: 16000 mA\n"
                                    "Line voltage: 230100 mV\n"
                                    "L1 current: 15500 mA\n"
                                    "L2 current: 0 mA\n"
                                    "L3 current: 0 mA\n"
                                    "Current power: 3500000 mW\n"
                                    "Frequency: 50000 mHz\n"
                                    "Current session energy: 3600 Ws\n"
                                    "Current session time: 1200 s\n"
                                    "Start button is pushed: true\n"
                                    "Stop button is pushed: false\n"
                                    "Reset button is pushed: true\n"
                                    "Skip Randomised Delay is Pushed:0\n";

// Belongs to the 14-number frame below. The frame's units are coarser than the record's: 320
// prints as 32000 mA, 2299 as 229900 mV, 10700 as 10700000 mW and 4999 as 49990 mHz.
const std::string threePhaseText = "Charger State: -1\n"
                                   "Pilot State: -1\n"
                                   "Faultcodes: {}\n"
                                   "Derating max. Ampere: 32000 mA\n"
                                   "Line voltage: 229900 mV\n"
                                   "L1 current: 15500 mA\n"
                                   "L2 current: 15400 mA\n"
                                   "L3 current: 15300 mA\n"
                                   "Current power: 10700000 mW\n"
                                   "Frequency: 49990 mHz\n"
                                   "Current session energy: 7200 Ws\n"
                                   "Current session time: 60 s\n"
                                   "Start button is pushed: true\n"
                                   "Stop button is pushed: true\n"
                                   "Reset button is pushed: true\n"
                                   "Skip Randomised Delay is Pushed:1\n";

TEST_F(StatusRecords, ReadsSingleAndThreePhaseStatusFrames)
{
    struct Case {
        const char* name;
        std::string frame;
        bool crc;
        std::string expected;
    };
    // The count of numbers picks the layout. With 12, a single current follows the voltage and L2
    // and L3 print as 0 mA; with 14, three currents follow. The third number is a bit mask: 5 has
    // bits 0 and 2 set and prints as {0,2}.
    const Case cases[] = {
        {"12 numbers", "2,1,5,160,2301,155,3500,5000,3600,1200,1,0\r\n", false, singlePhaseText},
        {"12 numbers with CRC", kextest::withCrc("2,1,5,160,2301,155,3500,5000,3600,1200,1,0", "\r\n"), true,
         singlePhaseText},
        {"14 numbers, negative states", "-1,-1,0,320,2299,155,154,153,10700,4999,7200,60,3,1\r\n", false,
         threePhaseText},
        {"numbers beyond the layout are ignored", "-1,-1,0,320,2299,155,154,153,10700,4999,7200,60,3,1,99\r\n",
         false, threePhaseText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, since the value from the previous case would otherwise stay in
        // force.
        interpreter.setCrcCheck(c.crc);
        const auto status = interpreter.handleEvseStatusFrame(c.frame);
        EXPECT_EQ(Kex::toString(status), c.expected);
    }
}

TEST_F(StatusRecords, RefusesStatusFramesThatEndTooEarly)
{
    // A short frame is not padded: 11 numbers lack the last one of the short layout, 13 are
    // already too many for it and are read as the long one. The fault code is an unsigned mask, so
    // a minus sign is refused although the two states before it may be negative.
    const std::string frames[] = {
        "2,1,5,160,2301,155,3500,5000,3600,1200,1\r\n",       // 11 numbers
        "2,1,5,160,2301,155,154,3500,5000,3600,1200,1,0\r\n",  // 13: three-phase, fails at the 14th
        "\r\n",
        "2,1,-5,160,2301,155,3500,5000,3600,1200,1,0\r\n",  // a negative fault code
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame);
        EXPECT_THROW(interpreter.handleEvseStatusFrame(frame), Kex::InterpretationFailure);
    }
}

TEST_F(StatusRecords, DecodesThePushButtonValue)
{
    struct Case {
        unsigned int value;
        bool start, stop, reset;
    };
    // Start is on for 1 and 3, stop for 2 and 3, and reset for any value here but 0. Reset thus
    // has no bit of its own: 3 reports all three as pushed.
    const Case cases[] = {{0, false, false, false}, {1, true, false, true}, {2, false, true, true}, {3, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto status = interpreter.handleEvseStatusFrame("0,0,0,0,0,0,0,0,0,0," + std::to_string(c.value) + ",0\r\n");
        EXPECT_EQ(status.startButtonPushed, c.start);
        EXPECT_EQ(status.stopButtonPushed, c.stop);
        EXPECT_EQ(status.resetButtonPushed, c.reset);
    }
    // A number that reads well but names no known state raises a different exception than a frame
    // that cannot be read.
    EXPECT_THROW(interpreter.handleEvseStatusFrame("0,0,0,0,0,0,0,0,0,0,4,0\r\n"), Kex::StateUnknown);
}

TEST(FaultCodes, ListTheSetBitsOfAll64InAscendingOrder)
{
    using Errors = std::vector<PowerBoardError>;
    EXPECT_EQ(FrameInterpreter::decodeFaultcode(0), Errors{});
    EXPECT_EQ(FrameInterpreter::decodeFaultcode(5), (Errors{PowerBoardError{0}, PowerBoardError{2}}));
    EXPECT_EQ(FrameInterpreter::decodeFaultcode(6), (Errors{PowerBoardError{1}, PowerBoardError{2}}));
    // Bit 63 alone is 2 to the power of 63, one more than a signed 64-bit integer can hold, so the
    // mask has to stay unsigned throughout.
    EXPECT_EQ(FrameInterpreter::decodeFaultcode(9223372036854775808ull), Errors{PowerBoardError{63}});
    const auto all = FrameInterpreter::decodeFaultcode(~0ull);
    ASSERT_EQ(all.size(), 64u);
    for (int bit = 0; bit < 64; ++bit)
        EXPECT_EQ(all[static_cast<size_t>(bit)], PowerBoardError{bit});
}

// ---- extended status: keyed ----

const std::string fullExtendedFrame = "ES 2\r\nPS 1\r\nFC 9223372036854775814\r\nMA 160\r\n"
                                      "V1 2301\r\nV2 2302\r\nV3 2303\r\nC1 155\r\nC2 154\r\nC3 153\r\n"
                                      "P1 7400\r\nP2 3600\r\nP3 3700\r\nPW 7400\r\nFQ 5000\r\nEG 3600\r\n"
                                      "CT 1200\r\nBS 2\r\nST 1700000000\r\nTP 2534,-512\r\nNP 3\r\n"
                                      "RDC 1\r\nVT 100,90\r\n";

// Expected print of the frame above. FC is 2 to the power of 63 plus 6, hence bits 1, 2 and 63. TP
// is in hundredths of a degree and VT in tenths of a percent, so 2534 gives 25.34 and 90 gives 9.
// VT is printed before RDC although the frame sends it after, and the last line has no line feed.
const std::string fullExtendedText = "ES: 2\n"
                                     "PS: 1\n"
                                     "FC: {1,2,63}\n"
                                     "MA: 16000 mA\n"
                                     "V1: 230100 mV\n"
                                     "V2: 230200 mV\n"
                                     "V3: 230300 mV\n"
                                     "C1: 15500 mA\n"
                                     "C2: 15400 mA\n"
                                     "C3: 15300 mA\n"
                                     "P1: 7400 mW\n"
                                     "P2: 3600 mW\n"
                                     "P3: 3700 mW\n"
                                     "PW: 7400000 mW\n"
                                     "FQ: 50000 mHz\n"
                                     "EG: 3600 Ws\n"
                                     "CT: 1200 s\n"
                                     "Start BS: false\n"
                                     "Stop BS: true\n"
                                     "Reset BS: true\n"
                                     "ST: 1700000000 s\n"
                                     "TP: {25.34 \xC2\xB0"
                                     "C, -5.12 \xC2\xB0"
                                     "C}\n"
                                     "NP: 3\n"
                                     "VT: +ve 10 %\n"
                                     "    -ve 9 %\n"
                                     "RDC: 1";

TEST_F(StatusRecords, ReadsAFullExtendedStatusWithItsScales)
{
    interpreter.setCrcCheck(true);
    const auto status = interpreter.handleEvseStatusExtendedFrame(kextest::withCrc(fullExtendedFrame, ".\r\n"),
                                                                  InstallationRegionCode::EU);
    EXPECT_EQ(Kex::toString(status), fullExtendedText);
    // Whole watts for the total, milliwatts per phase; tenths of amperes and volts.
    EXPECT_EQ(status.power.value, 7400000);
    EXPECT_EQ(status.powerL1.value, 7400);
    EXPECT_EQ(status.deratingMaxAmpere.value, 16000);
    EXPECT_EQ(status.voltageL1.value, 230100);
    EXPECT_EQ(status.frequency.value, 50000u);
    ASSERT_EQ(status.temperatures.size(), 2u);
    // 25.34 and -5.12 have no exact binary form, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(status.temperatures[0].value, 25.34);
    EXPECT_DOUBLE_EQ(status.temperatures[1].value, -5.12);
    EXPECT_EQ(status.temperatures[0].unit, degreesCelsius);
    EXPECT_EQ(status.voltageTolerances.positiveTolerance.unit, "%");
    EXPECT_FALSE(status.voltageTolerances.active);
}

TEST_F(StatusRecords, IgnoresPhasesAndTolerancesWithoutARegion)
{
    // The frame carries NP 3 and VT 100,90, but this overload leaves both at zero; RDC does not
    // depend on a region and is still read.
    const auto status = interpreter.handleEvseStatusExtendedFrame(fullExtendedFrame + ".\r\n");
    EXPECT_EQ(status.numberOfPhases, 0u);
    EXPECT_EQ(status.voltageTolerances.positiveTolerance.value, 0.0);
    EXPECT_EQ(status.voltageTolerances.negativeTolerance.value, 0.0);
    EXPECT_EQ(status.skipRandomisedDelayPushed, 1u);
}

TEST_F(StatusRecords, FillsMissingOptionalKeysWithTheirDefaults)
{
    // Holds just the nine keys that must be present and the closing dot line; every other key is
    // left to its default.
    const std::string minimal = "ES 1\r\nPS 0\r\nFC 0\r\nMA 60\r\nPW 0\r\nFQ 5000\r\nEG 0\r\nCT 0\r\nBS 0\r\n.\r\n";
    for (const bool withRegion : {false, true}) {
        SCOPED_TRACE(withRegion);
        const auto status = withRegion
                                ? interpreter.handleEvseStatusExtendedFrame(minimal, InstallationRegionCode::UK)
                                : interpreter.handleEvseStatusExtendedFrame(minimal);
        for (const auto& voltage : {status.voltageL1, status.voltageL2, status.voltageL3}) {
            EXPECT_EQ(voltage.value, 0);
            EXPECT_EQ(voltage.unit, "mV");
        }
        for (const auto& current : {status.currentL1, status.currentL2, status.currentL3})
            EXPECT_EQ(current.value, 0);
        for (const auto& power : {status.powerL1, status.powerL2, status.powerL3})
            EXPECT_EQ(power.value, 0);
        EXPECT_EQ(status.systemTime.value, 0u);
        EXPECT_EQ(status.skipRandomisedDelayPushed, 0u);
        EXPECT_EQ(status.numberOfPhases, 0u);
        // "TP" defaults to "0": one temperature of 0 degrees, not an empty list.
        ASSERT_EQ(status.temperatures.size(), 1u);
        EXPECT_EQ(status.temperatures[0].value, 0.0);
    }
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Interpretation failure of data point TP - will use default value \"0\""));
}

TEST_F(StatusRecords, RefusesAnExtendedStatusWithoutAMandatoryKey)
{
    for (const std::string key : {"ES", "PS", "FC", "MA", "PW", "FQ", "EG", "CT", "BS"}) {
        SCOPED_TRACE(key);
        std::string frame = fullExtendedFrame;
        const auto start = frame.find(key + " ");
        ASSERT_NE(start, std::string::npos);
        // Cuts the whole line: from the key up to its line end, plus 2 for the carriage return and
        // line feed themselves.
        frame.erase(start, frame.find("\r\n", start) + 2 - start);
        EXPECT_THROW(interpreter.handleEvseStatusExtendedFrame(frame + ".\r\n"), Kex::InterpretationFailure);
    }
}

TEST_F(StatusRecords, RefusesAnExtendedStatusWithAValueThatDoesNotConvert)
{
    // V1, TP and RDC may be absent, but once present they must convert: a bad value is refused,
    // not replaced by the default. BS 4 is a good number without a matching state, hence the other
    // exception below.
    for (const std::string bad : {"MA abc", "V1 abc", "ES x", "TP 25,x", "RDC -1", "BS 4"}) {
        SCOPED_TRACE(bad);
        const auto key = bad.substr(0, bad.find(' '));
        std::string frame = fullExtendedFrame;
        const auto start = frame.find(key + " ");
        frame.replace(start, frame.find("\r\n", start) - start, bad);
        if (key == "BS")
            EXPECT_THROW(interpreter.handleEvseStatusExtendedFrame(frame + ".\r\n"), Kex::StateUnknown);
        else
            EXPECT_THROW(interpreter.handleEvseStatusExtendedFrame(frame + ".\r\n"), Kex::InterpretationFailure);
    }
}

TEST_F(StatusRecords, ChecksTheCrcOfAnExtendedStatus)
{
    interpreter.setCrcCheck(true);
    // A wrong checksum and an absent one raise different exceptions, so a caller can tell them
    // apart.
    EXPECT_THROW(interpreter.handleEvseStatusExtendedFrame(fullExtendedFrame + ":1.\r\n"), Kex::CrcIncorrect);
    EXPECT_THROW(interpreter.handleEvseStatusExtendedFrame(fullExtendedFrame + ".\r\n"), Kex::CrcNotFound);
}

TEST_F(StatusRecords, JudgesTheReportedTolerancesByRegion)
{
    struct Case {
        InstallationRegionCode region;
        std::string vt;  // empty: no "VT" key
        int priority;
        std::string message;
        double positive, negative;
    };
    // In these cases EU passes as soon as one of the two values is 100, and fails with 90,90.
    // Region 7 is judged and logged as UK. A lone "100" leaves the negative side at 0, and without
    // VT both are 0, which fails for EU.
    const Case cases[] = {
        {InstallationRegionCode::EU, "100,100", LOG_DEBUG, "Tolerance values are within range {EU}", 10.0, 10.0},
        {InstallationRegionCode::EU, "100,90", LOG_DEBUG, "Tolerance values are within range {EU}", 10.0, 9.0},
        {InstallationRegionCode::EU, "90,100", LOG_DEBUG, "Tolerance values are within range {EU}", 9.0, 10.0},
        {InstallationRegionCode::EU, "90,90", LOG_ERR,
         "Tolerance values are out of range for EU region : should be 100", 9.0, 9.0},
        {InstallationRegionCode::UK, "90,90", LOG_DEBUG, "Tolerance values are within range {UK}", 9.0, 9.0},
        {InstallationRegionCode::UK, "100,100", LOG_ERR,
         "Tolerance values are out of range for UK region : should be 90", 10.0, 10.0},
        {InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE, "130,180", LOG_DEBUG,
         "Tolerance values are within range {WIDE_RANGE_INPUT_VOLTAGE}", 13.0, 18.0},
        {InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE, "100,100", LOG_ERR,
         "Tolerance values are out of range for WIDE_RANGE_INPUT_VOLTAGE region : should be 130", 10.0, 10.0},
        {InstallationRegionCode{7}, "90,90", LOG_DEBUG, "Tolerance values are within range {UK}", 9.0, 9.0},
        {InstallationRegionCode::EU, "100", LOG_DEBUG, "Tolerance values are within range {EU}", 10.0, 0.0},
        {InstallationRegionCode::EU, "", LOG_ERR, "Tolerance values are out of range for EU region : should be 100",
         0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " VT " + c.vt);
        std::string frame = fullExtendedFrame;
        // VT is the last line of the frame, so cutting from there to the end removes nothing else.
        frame.erase(frame.find("VT "));
        if (!c.vt.empty())
            frame += "VT " + c.vt + "\r\n";
        // Several cases expect the same message, so one left over from the case before would hide
        // a missing entry.
        journal.clear();
        const auto status = interpreter.handleEvseStatusExtendedFrame(frame + ".\r\n", c.region);
        EXPECT_TRUE(journal.contains(c.priority, c.message));
        // The values are stored whether or not they pass; a failed check is logged and raises no
        // exception.
        EXPECT_EQ(status.voltageTolerances.positiveTolerance.value, c.positive);
        EXPECT_EQ(status.voltageTolerances.negativeTolerance.value, c.negative);
    }
}

TEST(StatusRecordDefaults, HoldTheDocumentedValues)
{
    // The two states start differently: 0 for the charger, -1 for the pilot. The derating unit is
    // empty here, whereas the zero voltages of a parsed frame already carry mV.
    const Kex::EvseStatus plain;
    EXPECT_EQ(plain.chargerState, 0);
    EXPECT_EQ(plain.pilotState, -1);
    EXPECT_TRUE(plain.faultCodes.empty());
    EXPECT_EQ(plain.deratingMaxAmpere.unit, "");
    const Kex::EvseStatusExtended extended;
    EXPECT_EQ(extended.pilotState, -1);
    EXPECT_TRUE(extended.temperatures.empty());
    EXPECT_FALSE(extended.voltageTolerances.active);
}

}  // namespace
