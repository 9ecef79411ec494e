/*
 * Carries out one request on a BoardState and says how to answer it, with no I/O of its own.
 * handleRequest() looks the word up in the command table, checks revision and argument presence,
 * then calls the entry's handler with the state and the request. Action handlers parse the
 * argument first and write to the state after the whole of it has passed, so a rejected request
 * leaves the board unchanged. Query handlers wrap the text built by the replies functions in a
 * frame answer. Sending the answer and carrying out a reboot are left to the caller.
 */
#include "Board.hpp"

#include "Replies.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace kexsim {

namespace {

using Kind = BoardAnswer::Kind;

// The initialisers of these three helpers are positional, so they depend on the member order of
// BoardAnswer: kind, shape, data, reboot, reason.
BoardAnswer ack() { return {Kind::Ack, {}, {}, false, {}}; }
BoardAnswer reject(std::string reason) { return {Kind::Reject, {}, {}, false, std::move(reason)}; }
BoardAnswer frame(wire::ReplyShape shape, std::string data) { return {Kind::Frame, shape, std::move(data), false, {}}; }

// Decimal digits only, no sign or blanks, within [min, max].
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t min, std::uint64_t max)
{
    // 20 digits are the length of the largest 64-bit value, 18446744073709551615. Leading zeros
    // count towards the length but are otherwise accepted, so "007" reads as 7.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently and a
        // huge argument could then land inside the range.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// Splits at every comma and keeps empty parts: "6,,2" gives three parts, the middle one empty, and
// an empty text gives one empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            return parts;
        text.remove_prefix(comma + 1);
    }
}

// A current that is either 0 or in [min, max].
std::optional<std::uint64_t> zeroOr(std::string_view text, std::uint64_t min, std::uint64_t max)
{
    auto value = number(text, 0, max);
    // With min 60, 0 passes and 1 to 59 are refused; the upper bound was already checked by
    // number().
    if (value && *value != 0 && *value < min)
        return std::nullopt;
    return value;
}

// Holds references only, so it is valid just for the handler call it is made for.
struct Request {
    BoardState& state;
    const wire::Request& wire;
};

// One entry per command word. `argument` says whether the word takes one.
struct Command {
    const char* word;
    bool argument;
    // Compared with revisionRank(); 0 admits every board, including one whose revision name is
    // unknown and so ranks 0.
    int minRevision;
    BoardAnswer (*handle)(Request&);
};

// Flag commands: "0" or "1".
template <bool BoardState::*Member>
BoardAnswer setFlag(Request& r)
{
    auto value = number(r.wire.argument, 0, 1);
    if (!value)
        return reject("flag must be 0 or 1");
    // For "crc" and "ack" the member is the set value, not the active one, so the acknowledgement
    // of that very command still follows the old mode until applyBoot().
    r.state.*Member = *value == 1;
    return ack();
}

// The bounds are checked in 64 bits and the value is then narrowed, so Max must fit into 32 bits.
template <std::uint32_t BoardState::*Member, std::uint64_t Min, std::uint64_t Max>
BoardAnswer setNumber(Request& r)
{
    auto value = number(r.wire.argument, Min, Max);
    if (!value)
        return reject("argument must be " + std::to_string(Min) + ".." + std::to_string(Max));
    r.state.*Member = static_cast<std::uint32_t>(*value);
    return ack();
}

BoardAnswer enable(Request& r) { r.state.chargerEnabled = true; return ack(); }
BoardAnswer disable(Request& r)
{
    r.state.chargerEnabled = false;
    // By default only a ready charger (1) goes back to idle; a charging one (2) keeps its state
    // unless disableIdlesCharger is set.
    if (r.state.disableIdlesCharger || (r.state.chargerShowsEnable && r.state.chargerState == 1))
        r.state.chargerState = 0;
    return ack();
}
BoardAnswer wakeEv(Request& r) { ++r.state.evWakeUps; return ack(); }
BoardAnswer resetOrientation(Request& r) { ++r.state.orientationResets; return ack(); }
BoardAnswer unlock(Request& r) { ++r.state.connectorUnlocks; return ack(); }
BoardAnswer cancelDelay(Request& r) { r.state.skipRandomisedDelay = 1; return ack(); }

// The state is not touched here: booting at this point would already switch the acknowledgement
// mode before this command is answered.
BoardAnswer warmBoot(Request&)
{
    BoardAnswer answer = ack();
    answer.reboot = true;
    return answer;
}

BoardAnswer currentLimit(Request& r)
{
    // The argument is in tenths of an ampere while the maximum is in whole amperes: a 32 A board
    // takes 0 and 60 to 320.
    auto value = zeroOr(r.wire.argument, 60, std::uint64_t{r.state.maxCurrent_A} * 10);
    if (!value)
        return reject("current limit must be 0 or 60.." + std::to_string(r.state.maxCurrent_A * 10) + " (0.1 A)");
    if (r.state.currentLimitTaken)
        r.state.currentLimit_dA = static_cast<std::uint32_t>(*value);
    return ack();
}

BoardAnswer defaultCurrentLimit(Request& r)
{
    // Whole amperes here, and 0 is refused, unlike in currentLimit(). The value reaches the limit
    // in force only through applyBoot().
    auto value = number(r.wire.argument, 6, r.state.maxCurrent_A);
    if (!value)
        return reject("default current limit must be 6.." + std::to_string(r.state.maxCurrent_A) + " A");
    r.state.defaultCurrentLimit_A = static_cast<std::uint32_t>(*value);
    return ack();
}

BoardAnswer systemTime(Request& r)
{
    auto value = number(r.wire.argument, 0, std::numeric_limits<std::uint32_t>::max());
    if (!value)
        return reject("system time must be an unsigned 32-bit number of seconds");
    // The range check comes first, so a board without a clock still rejects a bad time.
    if (r.state.clockKept)
        r.state.systemTime_s = *value;
    return ack();
}

// The controller writes the bit value as a signed 32-bit number; the board
// keeps its 32 bits.
BoardAnswer comStatus(Request& r)
{
    std::string_view text = r.wire.argument;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    // The sign is already removed, so the negative side allows a magnitude up to 2147483648. A
    // lone "-" leaves an empty text, which number() refuses.
    auto value = number(text, 0, negative ? 0x80000000ULL : 0xFFFFFFFFULL);
    if (!value)
        return reject("com-board status must be a 32-bit number");
    // Two's complement: "-1" becomes 0x100000000 - 1 = 4294967295. The mask matters for "-0",
    // which would otherwise give a 33-bit value instead of 0.
    const std::uint64_t bits = negative ? (0x100000000ULL - *value) & 0xFFFFFFFFULL : *value;
    r.state.comBoardStatus = bits;
    return ack();
}

// A number in [min, max], or 0 where `zero` allows it.
struct Range {
    std::uint64_t min;
    std::uint64_t max;
    bool zero = false;
};

// All or nothing: a wrong count of parts or one bad part gives no value, so callers never store
// half of a setting.
std::optional<std::array<std::uint32_t, 3>> threeNumbers(std::string_view text, const std::array<Range, 3>& ranges)
{
    const auto parts = fields(text);
    if (parts.size() != 3)
        return std::nullopt;
    std::array<std::uint32_t, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Range& range = ranges[i];
        const auto value = range.zero ? zeroOr(parts[i], range.min, range.max) : number(parts[i], range.min, range.max);
        if (!value)
            return std::nullopt;
        values[i] = static_cast<std::uint32_t>(*value);
    }
    return values;
}

BoardAnswer softDip(Request& r)
{
    // "0,0,2" and "6,16,1" pass; "5,16,1" fails because 1 to 5 lie between the permitted zero and
    // the minimum.
    const auto values = threeNumbers(r.wire.argument, {Range{6, 80, true}, Range{16, 80, true}, Range{0, 2}});
    if (!values)
        return reject("soft DIP switches must be 0|6..80, 0|16..80, 0..2");
    r.state.softDipMaxCurrent_A = (*values)[0];
    r.state.softDipAsymCurrent_A = (*values)[1];
    r.state.softDipGridType = (*values)[2];
    return ack();
}

BoardAnswer voltageTolerance(Request& r)
{
    const auto values = threeNumbers(r.wire.argument, {Range{0, 1}, Range{0, 2000}, Range{0, 2000}});
    if (!values)
        return reject("voltage tolerances must be 0..1, 0..2000, 0..2000 (0.1 %)");
    r.state.voltageTolerancesActive = (*values)[0] == 1;
    r.state.positiveTolerance_dPct = (*values)[1];
    r.state.negativeTolerance_dPct = (*values)[2];
    return ack();
}

BoardAnswer queryStatus(Request& r) { return frame(wire::ReplyShape::Status, replies::status(r.state)); }
BoardAnswer queryStatusExt(Request& r) { return frame(wire::ReplyShape::Keyed, replies::statusExtended(r.state)); }
BoardAnswer queryConfig(Request& r) { return frame(wire::ReplyShape::Keyed, replies::config(r.state)); }
BoardAnswer queryConfigExt(Request& r) { return frame(wire::ReplyShape::Keyed, replies::configExtended(r.state)); }
BoardAnswer queryVersion(Request& r) { return frame(wire::ReplyShape::Keyed, replies::version(r.state)); }
BoardAnswer queryBasicInfo(Request& r) { return frame(wire::ReplyShape::Keyed, replies::basicInfo(r.state)); }
BoardAnswer queryCharge(Request& r) { return frame(wire::ReplyShape::Numbers, replies::charge(r.state)); }
BoardAnswer queryStatistics(Request& r) { return frame(wire::ReplyShape::Numbers, replies::statistics(r.state)); }

// The command set of the board: word, takes an argument, first revision, handler.
const std::array<Command, 31> commands{{
    {"enable", false, 0, &enable},
    {"disable", false, 0, &disable},
    {"pb_ctrl", true, 0, &setFlag<&BoardState::pushButtonEnabled>},
    {"oasaas", true, 0, &setFlag<&BoardState::disabledAfterLostCom>},
    {"adud", true, 0, &setFlag<&BoardState::disabledAfterVehicleDisconnect>},
    {"crc", true, 0, &setFlag<&BoardState::crcSet>},
    {"wake_ev", false, 0, &wakeEv},
    {"rst_ct_dir", false, 0, &resetOrientation},
    {"varm_boot", false, 0, &warmBoot},
    {"timeout", true, 0, &setNumber<&BoardState::comTimeout_s, 5, 300>},
    {"curr_lim", true, 0, &currentLimit},
    {"curr_lim_def", true, 0, &defaultCurrentLimit},
    {"stream", true, 0, &setNumber<&BoardState::statusInterval_s, 0, 60>},
    {"charge", false, 0, &queryCharge},
    {"getcfg", false, 0, &queryConfig},
    {"status", false, 0, &queryStatus},
    {"?", false, 0, &queryVersion},
    {"tocfg", true, 0, &setFlag<&BoardState::comTimeoutActive>},
    {"getcfg_ext", false, 0, &queryConfigExt},
    {"status_ext", false, 0, &queryStatusExt},
    {"comstatus", true, 0, &comStatus},
    {"dimfactor", true, 0, &setNumber<&BoardState::dimFactor_pct, 1, 100>},
    {"systime", true, 0, &systemTime},
    {"getbasicinfo", false, 0, &queryBasicInfo},
    {"ack", true, 0, &setFlag<&BoardState::ackSet>},
    {"statistics", false, revision0AB, &queryStatistics},
    {"softdip", true, revision0AB, &softDip},
    {"unlock", false, 0, &unlock},
    {"voltageTolerance", true, revision0AD, &voltageTolerance},
    {"setrnddelayrange", true, 0, &setNumber<&BoardState::randomisedDelayRange_s, 0, 1800>},
    {"cancelrnddelay", false, 0, &cancelDelay},
}};

}  // namespace

BoardAnswer handleRequest(BoardState& state, const wire::Request& request)
{
    // The words are unique, so the first match decides. The size of the table must equal its
    // number of entries: a larger size would leave entries with a null word, which this comparison
    // must not meet.
    for (const Command& command : commands) {
        if (request.command != command.word)
            continue;
        // Checked before the argument, so a command too new for the board is rejected for its
        // revision whatever its argument looks like.
        if (revisionRank(state.revision) < command.minRevision)
            return reject("not known to revision " + state.revision);
        // Only the presence is compared. An argument that is present but empty gets through and is
        // refused by the parsing in the handler.
        if (request.hasArgument != command.argument)
            return reject(command.argument ? "argument missing" : "unexpected argument");
        Request r{state, request};
        return command.handle(r);
    }
    return reject("unknown command");
}

}  // namespace kexsim
