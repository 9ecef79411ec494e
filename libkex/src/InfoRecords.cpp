// Record builders and text forms of the configuration, identity and
// energy-counter replies.

#include <kex/CommandSet.hpp>
#include <kex/Exceptions.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/logging/Logger.hpp>

#include "SetBits.hpp"
#include "TextForm.hpp"

#include <cmath>

namespace Kex {

using Kovanta_ChargePlatform::ComBoardStatus;

namespace {

Units::Time seconds(std::uint32_t reported) { return Units::Time(reported); }
// Applied in 32-bit arithmetic, as the board defines its scales.
Units::Current tenthsOfAmpere(std::uint32_t reported) { return Units::Current(reported * 100u); }
// Currents are kept in thousandths of an ampere: 16 becomes 16000, the same as 160 passed to
// tenthsOfAmpere().
Units::Current amperes(std::uint32_t reported) { return Units::Current(reported * 1000u); }
// The soft DIP switch amperes arrive signed; widened so a large one saturates
// instead of overflowing.
Units::Current signedAmperes(int reported) { return Units::Current(static_cast<long long>(reported) * 1000); }

// Numbers not listed get a text too, so formatting a record never fails on its grid type.
const char* gridTypeName(std::uint32_t gridType)
{
    switch (gridType) {
    case 0:
        return "(IT)";
    case 1:
        return "(TT/TN)";
    case 2:
        return "(PhysicalDips)";
    default:
        return "(Unknown)";
    }
}

}  // namespace

// Each set bit is converted straight to the enumeration, so a bit without a named enumerator ends
// up in the set as well. A status of 0 gives an empty set.
std::set<ComBoardStatus> FrameInterpreter::decodeComBoardStatus(unsigned long long status)
{
    std::set<ComBoardStatus> flags;
    forEachSetBit(status, [&](int bit) { flags.insert(ComBoardStatus{bit}); });
    return flags;
}

// Every key has a default, so a reply lacking some of them still gives a record. A key with an
// unreadable number fails the whole reply.
ConfigStatus FrameInterpreter::handleConfigStatusFrame(const std::string& frame)
{
    loadKeyedFrame(getConfigStatusFrameFooter(), frame);
    ConfigStatus status;
    status.comTimeout = seconds(getValue<unsigned int>("TO", "0"));
    status.statusInterval = seconds(getValue<unsigned int>("SI", "0"));
    status.crcIsEnabled = getValue<bool>("CS", "0");
    status.pushButtonIsEnabled = getValue<bool>("PB", "0");
    // DC and DD report that the charger gets disabled, the record whether it stays enabled, hence
    // the negation. "DC 1" gives false, and so does a missing key through its default "1".
    status.chargerIsEnabledAfterLostCom = !getValue<bool>("DC", "1");
    status.chargerIsEnabledAfterVehDisconnect = !getValue<bool>("DD", "1");
    status.randomisedDelayRange = seconds(getValue<unsigned int>("RDR", "0"));
    return status;
}

// Unlike the shorter reply, this one must contain TO, SI, PB, DC, DD, CL and DMC; if one is
// missing, InterpretationFailure is thrown and no record is returned. The other keys fall back to
// defaults.
ConfigStatusExtended FrameInterpreter::handleConfigStatusExtendedFrame(const std::string& frame)
{
    loadKeyedFrame(getConfigStatusExtendedFrameFooter(), frame);
    ConfigStatusExtended status;
    status.comTimeout = seconds(getValue<unsigned int>("TO"));
    status.statusInterval = seconds(getValue<unsigned int>("SI"));
    status.crcIsSet = getValue<bool>("SCS", "0");
    status.crcIsEnabled = getValue<bool>("ACS", "0");
    status.pushButtonIsEnabled = getValue<bool>("PB");
    status.chargerIsEnabledAfterLostCom = !getValue<bool>("DC");
    status.chargerIsEnabledAfterVehDisconnect = !getValue<bool>("DD");
    // CL counts tenths of an ampere, while the other limits count whole amperes: "CL 160" and "DMC
    // 16" both give 16000.
    status.currentLimit = tenthsOfAmpere(getValue<unsigned int>("CL"));
    status.defaultCurrentLimitSet = amperes(getValue<unsigned int>("SDCL", "0"));
    status.defaultCurrentLimitActive = amperes(getValue<unsigned int>("ADCL", "0"));
    status.dipSwitch = amperes(getValue<unsigned int>("DMC"));
    status.dimFactor = Units::Percent(static_cast<double>(getValue<unsigned int>("DF", "0")));
    status.comTimeoutActive = getValue<bool>("TA", "0");
    // Read with 64 bits because the value is a set of flags, not a quantity.
    status.comBoardStatus = decodeComBoardStatus(getValue<unsigned long long>("CBS", "0"));
    // Without this key acknowledgments count as active, the opposite default to the other flags
    // read directly here.
    status.ackIsActive = getValue<bool>("ACK", "1");
    // Maximum, asymmetric maximum, grid type; a missing number keeps its default.
    const auto dip = getValueList<int>("SD", "0,0,2");
    // The list has at least one element, so dip[0] exists. "SD 16,10" gives 16000 and 10000 and
    // leaves the grid type as the record initialises it; without SD the default text sets it to 2.
    status.softDipSwitches.maxAllowedCurrentLimit = signedAmperes(dip[0]);
    status.softDipSwitches.maxAllowedAsymCurrentLimit = signedAmperes(dip.size() > 1 ? dip[1] : 0);
    if (dip.size() > 2)
        status.softDipSwitches.gridType = static_cast<std::uint32_t>(dip[2]);
    status.randomisedDelayRange = seconds(getValue<unsigned int>("RDR", "0"));
    logging::log(LOG_INFO, "handleConfigStatusExtendedFrame done");
    return status;
}

// MA is the only key that must be present.
VersionInfo FrameInterpreter::handleVersionInfoFrame(const std::string& frame)
{
    loadKeyedFrame(getVersionInfoFrameFooter(), frame);
    VersionInfo info;
    info.softwareVersion = getValue<std::string>("SW", "");
    // The default "Unknown" is itself a name in the table, so a missing ST or BR gives the Unknown
    // enumerator. A name the table lacks throws StateUnknown, which passes through to the caller
    // because the lookup runs outside convertOrFail().
    info.systemType = evseSystemTypeFromName(getValue<std::string>("ST", "Unknown"));
    info.serialNumber = getValue<std::string>("S#", "");
    info.maxAmpere = amperes(getValue<unsigned int>("MA"));
    info.kexRevision = lookUpKexRevision(getValue<std::string>("BR", "Unknown"));
    return info;
}

// Follows the same rule for BR as the version reply: missing means Unknown, unlisted throws
// StateUnknown.
BasicInfo FrameInterpreter::handleBasicInfoFrame(const std::string& frame)
{
    loadKeyedFrame(getBasicInfoFrameFooter(), frame);
    BasicInfo info;
    info.kexRevision = lookUpKexRevision(getValue<std::string>("BR", "Unknown"));
    info.crcIsEnabled = getValue<bool>("CS", "0");
    return info;
}

// Kilowatt-hours as reported, in watt-seconds (product in double precision,
// truncated). An energy beyond the 64-bit range is refused, not wrapped.
Units::Energy FrameInterpreter::nextKilowattHours(bool first)
{
    // Loading has already put the cursor on the first number, so only later values may advance it;
    // advancing for the first one would skip it.
    const long double kWh = first ? currentPayloadValue(type<long double>{}) : nextPayloadValue<long double>();
    // One kilowatt-hour is 3600000 watt-seconds, so 1.5 becomes 5400000.
    const double ws = static_cast<double>(kWh) * 3600000.0;
    // The bound lies just below 2^63, about 9.22e18, so the truncated value fits a signed 64-bit
    // integer. Very large readings can become infinite in the cast to double, which the first test
    // catches.
    if (!std::isfinite(ws) || std::fabs(ws) >= 9.2e18)
        throw InterpretationFailure();
    return Units::Energy(ws);
}

// Values are told apart by position alone. "12.5 0.5" gives a total of 45000000 and a last charge
// of 1800000 watt-seconds; numbers after the second are not read.
ChargeInfo FrameInterpreter::handleChargeInfoFrame(const std::string& frame)
{
    loadPositionalFrame(getChargeInfoFrameFooter(), frame);
    ChargeInfo info;
    info.totalCharge = nextKilowattHours(true);
    info.lastCharge = nextKilowattHours(false);
    return info;
}

Statistics FrameInterpreter::handleStatisticsFrame(const std::string& frame)
{
    loadPositionalFrame(getStatisticsFrameFooter(), frame);
    Statistics statistics;
    // Each read moves the shared cursor, so these four statements must keep the order of the
    // numbers in the reply.
    statistics.totalCharge = nextKilowattHours(true);
    statistics.lastCharge = nextKilowattHours(false);
    // The counters are read as unsigned, so a negative number is refused rather than wrapped
    // around.
    statistics.plugCycles = nextPayloadValue<unsigned long long>();
    statistics.chargeCycles = nextPayloadValue<unsigned long long>();
    return statistics;
}

// The labels repeat the board's keys, but DC and DD show the record's enabled flags: a reply with
// "DC 1" is printed with the flag false.
std::string toString(const ConfigStatus& status)
{
    TextForm text;
    text.line("TO: ", status.comTimeout);
    text.line("SI: ", status.statusInterval);
    text.line("CS: ", status.crcIsEnabled);
    text.line("PB: ", status.pushButtonIsEnabled);
    text.line("DC: ", status.chargerIsEnabledAfterLostCom);
    text.line("DD: ", status.chargerIsEnabledAfterVehDisconnect);
    text.last("RDR: ", status.randomisedDelayRange);
    return text.str();
}

std::string toString(const ConfigStatusExtended& status)
{
    TextForm text;
    text.line("TO: ", status.comTimeout);
    text.line("SI: ", status.statusInterval);
    text.line("SCS: ", status.crcIsSet);
    text.line("ACS: ", status.crcIsEnabled);
    text.line("PB: ", status.pushButtonIsEnabled);
    text.line("DC: ", status.chargerIsEnabledAfterLostCom);
    text.line("DD: ", status.chargerIsEnabledAfterVehDisconnect);
    text.line("CL: ", status.currentLimit);
    text.line("SDCL: ", status.defaultCurrentLimitSet);
    text.line("ADCL: ", status.defaultCurrentLimitActive);
    text.line("DMC: ", status.dipSwitch);
    text.line("DF: ", status.dimFactor);
    text.line("TA: ", status.comTimeoutActive);
    text.line("CBS: ", listOf(status.comBoardStatus));
    text.line("ACK: ", status.ackIsActive);
    text.raw(toString(status.softDipSwitches) + "\n");
    text.last("RDR: ", status.randomisedDelayRange);
    return text.str();
}

// Puts the three values between braces and ends with a newline of its own, which callers that
// embed the text have to allow for.
std::string toString(const SoftDipSwitches& switches)
{
    TextForm text;
    text.raw("SD: { ");
    text.last("", switches.maxAllowedCurrentLimit);
    text.last(", ", switches.maxAllowedAsymCurrentLimit);
    text.last(", ", switches.gridType);
    text.raw(std::string(gridTypeName(switches.gridType)) + " }\n");
    return text.str();
}

std::string toString(const ChargeInfo& info)
{
    TextForm text;
    text.line("TC: ", info.totalCharge);
    text.line("LC: ", info.lastCharge);
    text.line("PC: ", info.plugCycles);
    text.last("CC: ", info.chargeCycles);
    return text.str();
}

// The two name lookups throw StateUnknown for an enumerator without a table entry, so a new system
// type or revision must be added to its table before it can be printed.
std::string toString(const VersionInfo& info)
{
    TextForm text;
    text.line("PB SW version: ", info.softwareVersion);
    text.line("EVSE system type: ", evseSystemTypeName(info.systemType));
    text.line("EVSE serial number: ", info.serialNumber);
    text.line("EVSE max ampere supported: ", info.maxAmpere);
    text.last("PB KEX revision: ", kexRevisionName(info.kexRevision));
    return text.str();
}

}  // namespace Kex
