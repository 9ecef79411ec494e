/*
 * Builds each record by composing a reply text and handing it to a new frame interpreter, so no
 * state passes from one builder to the next. The evse, config and version builders pair a table of
 * default keys with the caller's changes, while the others join their arguments into a fixed
 * layout. Every text ends with a line that holds a single dot.
 */
#include "Records.hpp"

#include <kex/FrameInterpreter.hpp>

#include <utility>
#include <vector>

namespace tessardtest {

namespace {

using Keyed = std::vector<std::pair<std::string, std::string>>;

// Walks the defaults, so the lines keep the table's order and a changed key that the table lacks
// is ignored. With versionDefaults, {"MA", "16"} and {"BR", "-"} give "SW 1.0.0", "ST HM", "S#
// SN0001", "MA 16" and the closing dot.
std::string keyedFrame(const Keyed& defaults, const Changes& changes)
{
    std::string text;
    for (const auto& [key, value] : defaults) {
        const auto change = changes.find(key);
        const std::string& used = change == changes.end() ? value : change->second;
        if (used != "-")
            text += key + " " + used + "\r\n";
    }
    return text + ".\r\n";
}

// The texts built here carry no checksum, so the check must be off before a frame is handled.
Kex::FrameInterpreter interpreter()
{
    Kex::FrameInterpreter result;
    result.setCrcCheck(false);
    return result;
}

const Keyed evseDefaults = {
    {"ES", "1"},   {"PS", "1"},    {"FC", "0"},    {"MA", "320"},  {"V1", "2300"}, {"V2", "2300"},
    {"V3", "2300"}, {"C1", "0"},    {"C2", "0"},    {"C3", "0"},    {"P1", "0"},    {"P2", "0"},
    {"P3", "0"},   {"PW", "0"},    {"FQ", "5000"}, {"EG", "0"},    {"CT", "0"},    {"BS", "0"},
    {"ST", "0"},   {"TP", "2500"}, {"NP", "3"},    {"RDC", "0"},   {"VT", "100,100"},
};

const Keyed configDefaults = {
    {"TO", "300"}, {"SI", "0"},   {"SCS", "1"},  {"ACS", "1"},  {"PB", "0"},      {"DC", "0"},
    {"DD", "0"},   {"CL", "320"}, {"SDCL", "32"}, {"ADCL", "32"}, {"DMC", "32"},   {"DF", "100"},
    {"TA", "1"},   {"CBS", "0"},  {"ACK", "1"},  {"SD", "32,0,2"}, {"RDR", "0"},
};

const Keyed versionDefaults = {
    {"SW", "1.0.0"}, {"ST", "HM"}, {"S#", "SN0001"}, {"MA", "32"}, {"BR", "0AD"},
};

}  // namespace

Kex::EvseStatusExtended evseStatus(const Changes& changes)
{
    return interpreter().handleEvseStatusExtendedFrame(keyedFrame(evseDefaults, changes));
}

Kex::EvseStatusExtended evseStatus(const Changes& changes, Kovanta_ChargePlatform::InstallationRegionCode region)
{
    return interpreter().handleEvseStatusExtendedFrame(keyedFrame(evseDefaults, changes), region);
}

Kex::ConfigStatusExtended configStatus(const Changes& changes)
{
    return interpreter().handleConfigStatusExtendedFrame(keyedFrame(configDefaults, changes));
}

Kex::VersionInfo versionInfo(const Changes& changes)
{
    return interpreter().handleVersionInfoFrame(keyedFrame(versionDefaults, changes));
}

Kex::BasicInfo basicInfo(const std::string& revision, bool crc)
{
    // basicInfo("0AD", true) becomes the lines "BR 0AD", "CS 1" and the dot.
    return interpreter().handleBasicInfoFrame("BR " + revision + "\r\nCS " + (crc ? "1" : "0") + "\r\n.\r\n");
}

Kex::ChargeInfo chargeInfo(const std::string& totalKWh, const std::string& lastKWh)
{
    return interpreter().handleChargeInfoFrame(totalKWh + "," + lastKWh + "\r\n.\r\n");
}

Kex::Statistics statistics(const std::string& totalKWh, const std::string& lastKWh, unsigned plugCycles,
                           unsigned chargeCycles)
{
    // Values go by position, not by key: ("12.5", "3", 7, 9) gives the line "12.5,3,7,9".
    return interpreter().handleStatisticsFrame(totalKWh + "," + lastKWh + "," + std::to_string(plugCycles) + "," +
                                               std::to_string(chargeCycles) + "\r\n.\r\n");
}

}  // namespace tessardtest
