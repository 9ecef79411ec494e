// Record builders and text forms of the status replies.

#include <kex/FrameInterpreter.hpp>
#include <kex/Limits.hpp>
#include <kex/StatusRecords.hpp>
#include <kex/logging/Logger.hpp>

#include "SetBits.hpp"
#include "TextForm.hpp"

namespace Kex {

using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::PowerBoardError;

namespace {

// The board's scales, applied in 32-bit arithmetic as the board defines them.
Units::Current tenthsOfAmpere(std::uint32_t reported) { return Units::Current(reported * 100u); }
// Tenths become thousandths: 2305 is stored as 230500, that is 230.5 V. The product wraps modulo
// 2^32, so a report of 42949673 or more no longer keeps its size.
Units::Voltage tenthsOfVolt(std::uint32_t reported) { return Units::Voltage(reported * 100u); }
Units::Power watts(std::uint32_t reported) { return Units::Power(reported * 1000u); }
// Hundredths become thousandths: 5000 is stored as 50000, that is 50 Hz.
Units::Frequency hundredthsOfHertz(std::uint32_t reported) { return Units::Frequency(reported * 10u); }

// A template because the plain and the extended record are separate types that share the names of
// the button members.
template <typename Status>
void setPushButtons(Status& status, unsigned int value)
{
    // The lookup yields the start and stop states as a pair; the reset flag does not come from it
    // but from the number being other than zero.
    const auto [start, stop] = FrameInterpreter::lookUpPushButtonState(value);
    status.startButtonPushed = start;
    status.stopButtonPushed = stop;
    status.resetButtonPushed = value != 0;
}

// What one region expects, in percent, together with the two log texts for the outcome.
struct RegionTolerances {
    double positive;
    double negative;
    // Both texts are string literals, so the pointers stay valid after the function returns. They
    // are handed to the logger in the place of its format string, so a percent sign in them would
    // have to be doubled.
    const char* within;
    const char* outside;
};

RegionTolerances expectedTolerances(InstallationRegionCode region)
{
    switch (region) {
    case InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE:
        return {minMaxPos_WIDE_RANGE_INPUT_VOLTAGE.value, minMaxNeg_WIDE_RANGE_INPUT_VOLTAGE.value,
                "Tolerance values are within range {WIDE_RANGE_INPUT_VOLTAGE}",
                "Tolerance values are out of range for WIDE_RANGE_INPUT_VOLTAGE region : should be 130"};
    case InstallationRegionCode::EU:
        return {minMaxPos_EU.value, minMaxNeg_EU.value, "Tolerance values are within range {EU}",
                "Tolerance values are out of range for EU region : should be 100"};
    // Any region other than the two above is judged by the UK values.
    default:
        return {minMaxPos_UK.value, minMaxNeg_UK.value, "Tolerance values are within range {UK}",
                "Tolerance values are out of range for UK region : should be 90"};
    }
}

// The board's judgement is lenient: one matching tolerance is enough.
void logToleranceCheck(const VoltageTolerances& tolerances, InstallationRegionCode region)
{
    const auto expected = expectedTolerances(region);
    // The doubles are compared exactly, so 9.9 does not pass for 10. The outcome goes to the log
    // alone; the tolerances in the record stay as reported.
    if (tolerances.positiveTolerance.value == expected.positive ||
        tolerances.negativeTolerance.value == expected.negative)
        logging::log(LOG_DEBUG, expected.within);
    else
        logging::log(LOG_ERR, expected.outside);
}

}  // namespace

std::vector<PowerBoardError> FrameInterpreter::decodeFaultcode(unsigned long long faultCode)
{
    std::vector<PowerBoardError> errors;
    // Bits are visited upward, so the list is sorted by enumeration value: a fault code of 5
    // (binary 101) gives the errors 0 and 2, and a fault code of 0 gives an empty list.
    forEachSetBit(faultCode, [&](int bit) { errors.push_back(PowerBoardError{bit}); });
    return errors;
}

EvseStatus FrameInterpreter::handleEvseStatusFrame(const std::string& frame)
{
    // The fields have no names, so the reads below must follow their order in the frame. Each
    // value is fetched in a statement of its own, which fixes that order; moving, adding or
    // dropping a read shifts every value after it.
    loadPositionalFrame(getEvseStatusFrameFooter(), frame);
    const bool threePhase = isThreePhase();

    EvseStatus status;
    // The first field is taken with the "current" reader, the later ones with the "next" reader.
    status.chargerState = currentPayloadValue(type<int>{});
    status.pilotState = nextPayloadValue<int>();
    status.faultCodes = decodeFaultcode(nextPayloadValue<unsigned long long>());
    status.deratingMaxAmpere = tenthsOfAmpere(nextPayloadValue<unsigned int>());
    status.voltageL1 = tenthsOfVolt(nextPayloadValue<unsigned int>());
    status.currentL1 = tenthsOfAmpere(nextPayloadValue<unsigned int>());
    // The frame has the L2 and L3 currents in three-phase operation alone. Reading them for a
    // single phase would take the power and the frequency for currents and shift the rest by two
    // fields.
    if (threePhase) {
        status.currentL2 = tenthsOfAmpere(nextPayloadValue<unsigned int>());
        status.currentL3 = tenthsOfAmpere(nextPayloadValue<unsigned int>());
    } else {
        status.currentL2 = Units::Current(0);
        status.currentL3 = Units::Current(0);
    }
    status.power = watts(nextPayloadValue<unsigned int>());
    status.frequency = hundredthsOfHertz(nextPayloadValue<unsigned int>());
    status.sessionEnergy = Units::Energy(nextPayloadValue<unsigned int>());
    status.sessionTime = Units::Time(nextPayloadValue<unsigned int>());
    setPushButtons(status, nextPayloadValue<unsigned int>());
    status.skipRandomisedDelayPushed = nextPayloadValue<unsigned int>();
    return status;
}

// Reads the keyed fields that both extended status handlers share. The frame must have been loaded
// before, and the caller adds the remaining fields to the returned record.
EvseStatusExtended FrameInterpreter::readStatusExtendedUpToTemperatures()
{
    EvseStatusExtended status;
    status.chargerState = getValue<int>("ES");
    status.pilotState = getValue<int>("PS");
    status.faultCodes = decodeFaultcode(getValue<unsigned long long>("FC"));
    status.deratingMaxAmpere = tenthsOfAmpere(getValue<unsigned int>("MA"));
    status.voltageL1 = tenthsOfVolt(getValue<unsigned int>("V1", "0"));
    status.voltageL2 = tenthsOfVolt(getValue<unsigned int>("V2", "0"));
    status.voltageL3 = tenthsOfVolt(getValue<unsigned int>("V3", "0"));
    status.currentL1 = tenthsOfAmpere(getValue<unsigned int>("C1", "0"));
    status.currentL2 = tenthsOfAmpere(getValue<unsigned int>("C2", "0"));
    status.currentL3 = tenthsOfAmpere(getValue<unsigned int>("C3", "0"));
    // The phase powers are stored as reported, without the factor 1000 that the total power under
    // PW gets.
    status.powerL1 = Units::Power(getValue<unsigned int>("P1", "0"));
    status.powerL2 = Units::Power(getValue<unsigned int>("P2", "0"));
    status.powerL3 = Units::Power(getValue<unsigned int>("P3", "0"));
    status.power = watts(getValue<unsigned int>("PW"));
    status.frequency = hundredthsOfHertz(getValue<unsigned int>("FQ"));
    status.sessionEnergy = Units::Energy(getValue<unsigned int>("EG"));
    status.sessionTime = Units::Time(getValue<unsigned int>("CT"));
    setPushButtons(status, getValue<unsigned int>("BS"));
    status.systemTime = Units::Time(getValue<unsigned int>("ST", "0"));
    // Hundredths of a degree, one entry for each number in the list: 2350 becomes 23.5. The
    // divisor is a floating-point number so that the fraction is kept.
    for (const int hundredths : getValueList<int>("TP", "0"))
        status.temperatures.emplace_back(hundredths / 100.0);
    return status;
}

EvseStatusExtended FrameInterpreter::handleEvseStatusExtendedFrame(const std::string& frame)
{
    // Loading comes first because the getValue calls work on the loaded frame, not on an argument.
    loadKeyedFrame(getEvseStatusExtendedFrameFooter(), frame);
    auto status = readStatusExtendedUpToTemperatures();
    status.skipRandomisedDelayPushed = getValue<unsigned int>("RDC", "0");
    return status;
}

// Differs from the handler above in that it also reads the number of phases and the voltage
// tolerances. The region serves to choose the expected tolerances for the log line and is not
// stored.
EvseStatusExtended FrameInterpreter::handleEvseStatusExtendedFrame(const std::string& frame,
                                                                    InstallationRegionCode region)
{
    loadKeyedFrame(getEvseStatusExtendedFrameFooter(), frame);
    auto status = readStatusExtendedUpToTemperatures();
    status.numberOfPhases = getValue<unsigned int>("NP", "0");
    status.skipRandomisedDelayPushed = getValue<unsigned int>("RDC", "0");
    // Tenths of a percent; a list of one number leaves the negative tolerance 0 %.
    const auto tenths = getValueList<unsigned int>("VT", "0");
    // A reported 100 becomes 10.0 %. Taking the first entry with at() means that an empty list
    // would throw std::out_of_range rather than read past the end.
    status.voltageTolerances.positiveTolerance = Units::Percent(tenths.at(0) / 10.0);
    // The size is checked before the second entry is touched, since the list may hold a single
    // number.
    status.voltageTolerances.negativeTolerance = Units::Percent(tenths.size() > 1 ? tenths[1] / 10.0 : 0.0);
    logToleranceCheck(status.voltageTolerances, region);
    return status;
}

// Every line, the last one included, ends with a line feed, unlike in the extended form. Fault
// codes appear as numbers in braces, such as {0,2}, or {} when there are none.
std::string toString(const EvseStatus& status)
{
    TextForm text;
    text.line("Charger State: ", status.chargerState);
    text.line("Pilot State: ", status.pilotState);
    text.line("Faultcodes: ", listOf(status.faultCodes));
    text.line("Derating max. Ampere: ", status.deratingMaxAmpere);
    text.line("Line voltage: ", status.voltageL1);
    text.line("L1 current: ", status.currentL1);
    text.line("L2 current: ", status.currentL2);
    text.line("L3 current: ", status.currentL3);
    text.line("Current power: ", status.power);
    text.line("Frequency: ", status.frequency);
    text.line("Current session energy: ", status.sessionEnergy);
    text.line("Current session time: ", status.sessionTime);
    text.line("Start button is pushed: ", status.startButtonPushed);
    text.line("Stop button is pushed: ", status.stopButtonPushed);
    text.line("Reset button is pushed: ", status.resetButtonPushed);
    text.line("Skip Randomised Delay is Pushed:", status.skipRandomisedDelayPushed);
    return text.str();
}

// Labels follow the keys of the frame where a value has one of its own; the button states and the
// tolerances, which share a key, are spread over several lines.
std::string toString(const EvseStatusExtended& status)
{
    TextForm text;
    text.line("ES: ", status.chargerState);
    text.line("PS: ", status.pilotState);
    text.line("FC: ", listOf(status.faultCodes));
    text.line("MA: ", status.deratingMaxAmpere);
    text.line("V1: ", status.voltageL1);
    text.line("V2: ", status.voltageL2);
    text.line("V3: ", status.voltageL3);
    text.line("C1: ", status.currentL1);
    text.line("C2: ", status.currentL2);
    text.line("C3: ", status.currentL3);
    text.line("P1: ", status.powerL1);
    text.line("P2: ", status.powerL2);
    text.line("P3: ", status.powerL3);
    text.line("PW: ", status.power);
    text.line("FQ: ", status.frequency);
    text.line("EG: ", status.sessionEnergy);
    text.line("CT: ", status.sessionTime);
    text.line("Start BS: ", status.startButtonPushed);
    text.line("Stop BS: ", status.stopButtonPushed);
    text.line("Reset BS: ", status.resetButtonPushed);
    text.line("ST: ", status.systemTime);
    text.line("TP: ", listOf(status.temperatures, ", "));
    text.line("NP: ", status.numberOfPhases);
    text.line("VT: +ve ", status.voltageTolerances.positiveTolerance);
    text.line("    -ve ", status.voltageTolerances.negativeTolerance);
    // Written with last() so that the text ends without a line feed.
    text.last("RDC: ", status.skipRandomisedDelayPushed);
    return text.str();
}

}  // namespace Kex
