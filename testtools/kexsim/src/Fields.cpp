/*
 * Gives text access to the members of BoardState. A table holds one row per field, with its name
 * and two functions that read and write the member; names(), get() and set() work through that
 * table. The row functions pick the parse() and format() overload by the member's type, so a new
 * field of a known type needs just one more row. Text that does not fit is refused with
 * std::invalid_argument, and the field keeps its old value.
 */
#include "Fields.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace kexsim::fields {

namespace {

std::invalid_argument bad(const std::string& what) { return std::invalid_argument(what); }

// Keeps empty parts: "1,,2" gives three parts and an empty text gives one. The number parsers then
// refuse the empty ones, so stray commas do not pass unnoticed.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto comma = text.find(',', from);
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos)
            return parts;
        from = comma + 1;
    }
}

// Accepts decimal with a minus sign, or hex with a leading 0x. The character check comes first
// because strtoll() would also take leading blanks and a plus sign. A misplaced minus passes that
// check but stops the conversion early: for "1-2" end points at the "-", and the text is refused.
// For a 32-bit field 0xFFFFFFFF is 4294967295, above the maximum, and is not read as -1.
long long parseSigned(const std::string& text, long long min, long long max)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (text.empty() || (!hex && text.find_first_not_of("-0123456789") != std::string::npos))
        throw bad("not a number: " + text);
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        throw bad("out of range: " + text);
    return value;
}

// The minus sign is not allowed here, because strtoull() would accept "-1" and wrap it to the
// largest value. The errno check matters most for 64-bit fields: on overflow strtoull() returns
// the maximum, which the comparison with max alone would let through.
unsigned long long parseUnsigned(const std::string& text, unsigned long long max)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (text.empty() || (!hex && text.find_first_not_of("0123456789") != std::string::npos))
        throw bad("not an unsigned number: " + text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || value > max)
        throw bad("out of range: " + text);
    return value;
}

void parse(const std::string& text, std::string& out) { out = text; }
void parse(const std::string& text, std::int32_t& out)
{
    out = static_cast<std::int32_t>(parseSigned(text, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()));
}
void parse(const std::string& text, std::uint32_t& out)
{
    out = static_cast<std::uint32_t>(parseUnsigned(text, std::numeric_limits<std::uint32_t>::max()));
}
void parse(const std::string& text, std::uint64_t& out)
{
    out = parseUnsigned(text, std::numeric_limits<std::uint64_t>::max());
}
void parse(const std::string& text, bool& out)
{
    if (text == "1" || text == "on" || text == "true")
        out = true;
    else if (text == "0" || text == "off" || text == "false")
        out = false;
    else
        throw bad("not a flag: " + text);
}
// Writes the elements one by one, so a bad second number leaves the first already stored. The
// caller therefore has to pass a scratch value, as field() does.
void parse(const std::string& text, std::array<std::uint32_t, 3>& out)
{
    const auto parts = split(text);
    if (parts.size() != 3)
        throw bad("needs three numbers a,b,c: " + text);
    for (std::size_t i = 0; i < 3; ++i)
        parse(parts[i], out[i]);
}
void parse(const std::string& text, std::vector<std::int32_t>& out)
{
    std::vector<std::int32_t> values;
    // The "-" is the only way to write an empty list; an empty text becomes one empty part, which
    // the number parser refuses.
    if (text != "-") {
        for (const std::string& part : split(text)) {
            values.emplace_back();
            parse(part, values.back());
        }
    }
    out = std::move(values);
}

std::string format(const std::string& value) { return value; }
std::string format(bool value) { return value ? "1" : "0"; }
// Serves the integer fields. Strings, flags, triples and lists match the non-template overloads
// exactly, and those are preferred.
template <typename T>
std::string format(T value)
{
    return std::to_string(value);
}
std::string format(const std::array<std::uint32_t, 3>& value)
{
    return std::to_string(value[0]) + ',' + std::to_string(value[1]) + ',' + std::to_string(value[2]);
}
std::string format(const std::vector<std::int32_t>& value)
{
    // Written in the form parse() reads, so a printed list can be set again.
    if (value.empty())
        return "-";
    std::string text;
    for (std::int32_t v : value)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

struct Field {
    const char* name;
    std::function<std::string(const BoardState&)> get;
    std::function<void(BoardState&, const std::string&)> set;
};

// Builds the row for one member. The text is parsed into a fresh value that is assigned only after
// success, so an exception leaves the state unchanged. An overload of parse() or format() for
// another standard or built-in type has to be declared above this template, because lookup at
// instantiation would not find it in this namespace.
template <typename T>
Field field(const char* name, T BoardState::*member)
{
    return {name, [member](const BoardState& s) { return format(s.*member); },
            [member](BoardState& s, const std::string& text) {
                T value{};
                parse(text, value);
                s.*member = value;
            }};
}

// Takes the name and the member from one token, so they cannot drift apart: KEXSIM_FIELD(power_W)
// gives "power_W" and &BoardState::power_W.
#define KEXSIM_FIELD(member) field(#member, &BoardState::member)

// Built on first use and kept until the program ends, so references to its rows stay valid. The
// order of the rows is the order in which names() lists the fields.
const std::vector<Field>& table()
{
    static const std::vector<Field> fields{
        KEXSIM_FIELD(softwareVersion), KEXSIM_FIELD(systemType), KEXSIM_FIELD(serialNumber),
        KEXSIM_FIELD(maxCurrent_A), KEXSIM_FIELD(revision), KEXSIM_FIELD(chargerState),
        KEXSIM_FIELD(pilotState), KEXSIM_FIELD(faultCodes), KEXSIM_FIELD(deratingMaxCurrent_dA),
        KEXSIM_FIELD(numberOfPhases), KEXSIM_FIELD(voltage_dV), KEXSIM_FIELD(current_dA),
        KEXSIM_FIELD(phasePower_mW), KEXSIM_FIELD(power_W), KEXSIM_FIELD(frequency_cHz),
        KEXSIM_FIELD(sessionEnergy_Ws), KEXSIM_FIELD(sessionTime_s), KEXSIM_FIELD(pushButtons),
        KEXSIM_FIELD(skipRandomisedDelay), KEXSIM_FIELD(systemTime_s), KEXSIM_FIELD(clockKept),
        KEXSIM_FIELD(temperatures_cC),
        KEXSIM_FIELD(voltageTolerancesActive), KEXSIM_FIELD(positiveTolerance_dPct),
        KEXSIM_FIELD(negativeTolerance_dPct), KEXSIM_FIELD(totalEnergy_Wh),
        KEXSIM_FIELD(lastChargeEnergy_Wh), KEXSIM_FIELD(plugCycles), KEXSIM_FIELD(chargeCycles),
        KEXSIM_FIELD(comTimeout_s), KEXSIM_FIELD(comTimeoutActive), KEXSIM_FIELD(statusInterval_s),
        KEXSIM_FIELD(crcActive), KEXSIM_FIELD(crcSet), KEXSIM_FIELD(ackActive), KEXSIM_FIELD(ackSet),
        KEXSIM_FIELD(pushButtonEnabled), KEXSIM_FIELD(disabledAfterLostCom),
        KEXSIM_FIELD(disabledAfterVehicleDisconnect), KEXSIM_FIELD(currentLimit_dA), KEXSIM_FIELD(currentLimitTaken),
        KEXSIM_FIELD(defaultCurrentLimit_A), KEXSIM_FIELD(activeDefaultCurrentLimit_A),
        KEXSIM_FIELD(dipSwitchCurrent_A), KEXSIM_FIELD(dimFactor_pct), KEXSIM_FIELD(comBoardStatus),
        KEXSIM_FIELD(softDipMaxCurrent_A), KEXSIM_FIELD(softDipAsymCurrent_A),
        KEXSIM_FIELD(softDipGridType), KEXSIM_FIELD(randomisedDelayRange_s),
        KEXSIM_FIELD(chargerEnabled), KEXSIM_FIELD(disableIdlesCharger), KEXSIM_FIELD(chargerShowsEnable),
        KEXSIM_FIELD(vehicleFollowsCharger),
        KEXSIM_FIELD(evWakeUps), KEXSIM_FIELD(orientationResets), KEXSIM_FIELD(connectorUnlocks),
        KEXSIM_FIELD(boots), KEXSIM_FIELD(lostLinks),
    };
    return fields;
}

#undef KEXSIM_FIELD

const Field& find(const std::string& name)
{
    for (const Field& f : table()) {
        if (name == f.name)
            return f;
    }
    throw bad("unknown field: " + name);
}

}  // namespace

std::vector<std::string> names()
{
    std::vector<std::string> result;
    for (const Field& f : table())
        result.emplace_back(f.name);
    return result;
}

std::string get(const BoardState& state, const std::string& name) { return find(name).get(state); }

void set(BoardState& state, const std::string& name, const std::string& value)
{
    find(name).set(state, value);
}

}  // namespace kexsim::fields
