/*
 * Turns a BoardState into the text of the query replies, in two layouts: comma-separated values on
 * one line, or lines of a key, a space and a value that KeyLines collects. Numbers go out as plain
 * integers in the units the state holds, except the energy totals, which pass through
 * kilowattHours. The functions only read the state, so they can be called in any order. The status
 * text comes back without a line end, while the other replies end in "\r\n".
 */
#include "Replies.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace kexsim::replies {

namespace {

// Each add picks a text form for its value and hands it to addText, which appends one finished
// line, so the order of the calls is the order in the reply.
class KeyLines {
public:
    // Takes the numbers; bool and std::string values match the non-template overloads exactly and
    // go there instead. A string literal as value would land here and fail to compile.
    template <typename T>
    KeyLines& add(const char* key, T value)
    {
        return addText(key, std::to_string(value));
    }
    KeyLines& add(const char* key, bool value) { return addText(key, value ? "1" : "0"); }
    KeyLines& add(const char* key, const std::string& value) { return addText(key, value); }
    KeyLines& addText(const char* key, const std::string& value)
    {
        text_ += key;
        text_ += ' ';
        text_ += value;
        text_ += "\r\n";
        return *this;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

template <typename T>
std::string joined(const std::vector<T>& values)
{
    std::string text;
    for (const T& value : values) {
        // std::to_string never gives empty text, so empty means first element: 2150 and 2300
        // become "2150,2300".
        if (!text.empty())
            text += ',';
        text += std::to_string(value);
    }
    return text;
}

// Watt-hours as kilowatt-hours with three decimals: 12345 Wh is "12.345".
std::string kilowattHours(std::uint64_t wattHours)
{
    // The largest 64-bit value needs 17 digits, the point, three decimals and the terminator, 22
    // bytes in all.
    char text[32];
    // The remainder is padded to three digits: 12045 Wh must read "12.045", not "12.45".
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(wattHours / 1000),
                  static_cast<unsigned long long>(wattHours % 1000));
    return text;
}

// Any count other than 1, 0 included, is reported as three phases.
bool threePhase(const BoardState& state) { return state.numberOfPhases != 1; }

}  // namespace

std::string status(const BoardState& s)
{
    using std::to_string;
    // Receivers tell the values apart by position alone: 12 fields with one phase, 14 with three.
    // Voltage is given for the first phase only in both cases.
    std::vector<std::string> fields{to_string(s.chargerState), to_string(s.pilotState),
                                    to_string(s.faultCodes),   to_string(s.deratingMaxCurrent_dA),
                                    to_string(s.voltage_dV[0]), to_string(s.current_dA[0])};
    if (threePhase(s)) {
        fields.push_back(to_string(s.current_dA[1]));
        fields.push_back(to_string(s.current_dA[2]));
    }
    // The list needs one common element type, and the braces reject a signed field at compile time
    // instead of wrapping a negative value.
    for (std::uint64_t value : {std::uint64_t{s.power_W}, std::uint64_t{s.frequency_cHz}, s.sessionEnergy_Ws,
                                s.sessionTime_s, std::uint64_t{s.pushButtons}, std::uint64_t{s.skipRandomisedDelay}})
        fields.push_back(to_string(value));
    std::string text;
    for (const std::string& field : fields)
        text += (text.empty() ? "" : ",") + field;
    return text;
}

std::string statusExtended(const BoardState& s)
{
    const bool three = threePhase(s);
    KeyLines lines;
    lines.add("ES", s.chargerState).add("PS", s.pilotState).add("FC", s.faultCodes);
    lines.add("MA", s.deratingMaxCurrent_dA);
    const char* voltageKeys[] = {"V1", "V2", "V3"};
    const char* currentKeys[] = {"C1", "C2", "C3"};
    const char* powerKeys[] = {"P1", "P2", "P3"};
    // With one phase the keys ending in 2 and 3 are left out, not sent as zero.
    const std::size_t phases = three ? 3 : 1;
    for (std::size_t i = 0; i < phases; ++i)
        lines.add(voltageKeys[i], s.voltage_dV[i]);
    for (std::size_t i = 0; i < phases; ++i)
        lines.add(currentKeys[i], s.current_dA[i]);
    for (std::size_t i = 0; i < phases; ++i)
        lines.add(powerKeys[i], s.phasePower_mW[i]);
    lines.add("PW", s.power_W).add("FQ", s.frequency_cHz).add("EG", s.sessionEnergy_Ws);
    lines.add("CT", s.sessionTime_s).add("BS", s.pushButtons).add("ST", s.systemTime_s);
    // Without temperatures the whole line is missing, so no key goes out with an empty value.
    if (!s.temperatures_cC.empty())
        lines.addText("TP", joined(s.temperatures_cC));
    // Revisions are compared by rank, not as text; lower ranks get neither of these two keys.
    if (revisionRank(s.revision) >= revision0AD) {
        lines.add("NP", s.numberOfPhases);
        lines.addText("VT", std::to_string(s.positiveTolerance_dPct) + ',' +
                                std::to_string(s.negativeTolerance_dPct));
    }
    lines.add("RDC", s.skipRandomisedDelay);
    return lines.text();
}

std::string config(const BoardState& s)
{
    KeyLines lines;
    // "CS" carries the active CRC mode here; configExtended sends that same field as "ACS", next
    // to the set one as "SCS".
    lines.add("TO", s.comTimeout_s).add("SI", s.statusInterval_s).add("CS", s.crcActive);
    lines.add("PB", s.pushButtonEnabled).add("DC", s.disabledAfterLostCom);
    lines.add("DD", s.disabledAfterVehicleDisconnect).add("RDR", s.randomisedDelayRange_s);
    return lines.text();
}

std::string configExtended(const BoardState& s)
{
    KeyLines lines;
    lines.add("TO", s.comTimeout_s).add("SI", s.statusInterval_s).add("SCS", s.crcSet);
    lines.add("ACS", s.crcActive).add("PB", s.pushButtonEnabled).add("DC", s.disabledAfterLostCom);
    lines.add("DD", s.disabledAfterVehicleDisconnect).add("CL", s.currentLimit_dA);
    lines.add("SDCL", s.defaultCurrentLimit_A).add("ADCL", s.activeDefaultCurrentLimit_A);
    lines.add("DMC", s.dipSwitchCurrent_A).add("DF", s.dimFactor_pct).add("TA", s.comTimeoutActive);
    lines.add("CBS", s.comBoardStatus).add("ACK", s.ackActive);
    // Three values share one line, as in "SD 16,10,1", and the line keeps its place before "RDR".
    if (revisionRank(s.revision) >= revision0AB) {
        lines.addText("SD", std::to_string(s.softDipMaxCurrent_A) + ',' +
                                std::to_string(s.softDipAsymCurrent_A) + ',' +
                                std::to_string(s.softDipGridType));
    }
    lines.add("RDR", s.randomisedDelayRange_s);
    return lines.text();
}

std::string version(const BoardState& s)
{
    KeyLines lines;
    // Keys have meaning only within their reply: "ST" is the system type here but the system time
    // in statusExtended, and "MA" is in A here but in dA there.
    lines.add("SW", s.softwareVersion).add("ST", s.systemType).add("S#", s.serialNumber);
    lines.add("MA", s.maxCurrent_A).add("BR", s.revision);
    return lines.text();
}

std::string basicInfo(const BoardState& s)
{
    KeyLines lines;
    lines.add("BR", s.revision).add("CS", s.crcActive);
    return lines.text();
}

std::string charge(const BoardState& s)
{
    // 12345 Wh in total and 1500 Wh last give "12.345,1.500" and the line end.
    return kilowattHours(s.totalEnergy_Wh) + ',' + kilowattHours(s.lastChargeEnergy_Wh) + "\r\n";
}

std::string statistics(const BoardState& s)
{
    return kilowattHours(s.totalEnergy_Wh) + ',' + kilowattHours(s.lastChargeEnergy_Wh) + ',' +
           std::to_string(s.plugCycles) + ',' + std::to_string(s.chargeCycles) + "\r\n";
}

}  // namespace kexsim::replies
