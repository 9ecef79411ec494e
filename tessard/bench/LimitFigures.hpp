#pragma once

// What the benchmarks of this folder read out of the simulated board's
// request log (the limits it held, how long a car could draw above its
// limit), the counts and ranges they print, and the printing itself: a line
// goes out, flushed, as soon as its case is done.

#include <kexsim/PowerBoardSimulator.hpp>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessardbench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The board has answered `command` (with `argument`, when one is given):
// an exchange that is done, its reply written (a copy of the log may show
// one whose reply is still being written, its reply times not set yet).
inline bool answered(const kexsim::LoggedRequest& r, const std::string& command, const std::string& argument = {})
{
    return r.done && r.outcome == kexsim::Outcome::Answered && r.command == command &&
           (argument.empty() || r.argument == argument);
}

// The limits (tenths of an ampere) the board held from request `from` on,
// up to `until`: each from its acknowledgement to the next one or `until`.
struct HeldLimits {
    std::size_t limits = 0;  // "curr_lim" the board acknowledged
    std::size_t stale = 0;   // of them, ones other than the latest
    double stale_s = 0;      // a limit other than `latest_dA` on the board
    double above_s = 0;      // a limit above both `held_dA` and `latest_dA`
    int highest_dA = 0;      // the highest limit acknowledged; 0: none
    std::string sequence;    // the limits in order, e.g. "120,70"
};

inline HeldLimits heldLimits(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, Clock::time_point until,
                             int held_dA, int latest_dA)
{
    struct Acknowledged {
        Clock::time_point at;
        int dA;
    };
    std::vector<Acknowledged> limits;
    for (const auto& r : log)
        if (r.index >= from && r.replyEnd <= until && answered(r, "curr_lim"))
            limits.push_back({r.replyEnd, std::atoi(r.argument.c_str())});
    HeldLimits held;
    held.limits = limits.size();
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const double span = seconds((i + 1 < limits.size() ? limits[i + 1].at : until) - limits[i].at);
        held.highest_dA = std::max(held.highest_dA, limits[i].dA);
        held.sequence += (i == 0 ? "" : ",") + std::to_string(limits[i].dA);
        if (limits[i].dA != latest_dA) {
            ++held.stale;
            held.stale_s += span;
        }
        if (limits[i].dA > std::max(held_dA, latest_dA))
            held.above_s += span;
    }
    return held;
}

// How long a car could draw above `wanted_dA` from request `from` on, up
// to `until`: while the board's charger was enabled ("enable"
// acknowledged, no "disable" since) and its limit above `wanted_dA`. Also
// when the first "enable" after `from` was acknowledged.
struct Draw {
    double above_s = 0;
    bool enabled = false;  // an "enable" came, at `enabledAt` first
    Clock::time_point enabledAt{};
};

// The board right after request `from`, as drawAbove() starts from it: its
// charger, its limit, and whether it takes the limits it acknowledges (a
// faulty board keeps the one it has).
struct BoardAfter {
    Clock::time_point at{};  // the reply end of request `from`
    bool enabled = false;
    int limit_dA = 0;
    bool takesLimits = true;
};

inline Draw drawAbove(const std::vector<kexsim::LoggedRequest>& log, std::size_t from, Clock::time_point until,
                      int wanted_dA, const BoardAfter& board)
{
    Draw draw;
    bool on = board.enabled;
    int limit_dA = board.limit_dA;
    Clock::time_point since = board.at;  // drawing above since, while on and above
    for (const auto& r : log) {
        if (r.index <= from || !r.done || r.outcome != kexsim::Outcome::Answered || r.replyEnd > until)
            continue;
        const bool drawing = on && limit_dA > wanted_dA;
        if (r.command == "curr_lim" && board.takesLimits)
            limit_dA = std::atoi(r.argument.c_str());
        else if (r.command == "enable" || r.command == "disable")
            on = r.command == "enable";
        else
            continue;
        if (r.command == "enable" && !draw.enabled) {
            draw.enabled = true;
            draw.enabledAt = r.replyEnd;
        }
        const bool drawsNow = on && limit_dA > wanted_dA;
        if (!drawing && drawsNow)
            since = r.replyEnd;
        if (drawing && !drawsNow)
            draw.above_s += seconds(r.replyEnd - since);
    }
    if (on && limit_dA > wanted_dA)
        draw.above_s += seconds(until - since);
    return draw;
}

// A board that started anew (off, at `limit_dA`) right after request
// `reset`.
inline Draw drawAbove(const std::vector<kexsim::LoggedRequest>& log, std::size_t reset, Clock::time_point until,
                      int wanted_dA, int limit_dA)
{
    return drawAbove(log, reset, until, wanted_dA, BoardAfter{{}, false, limit_dA, true});
}

// The board's next request with the command word `command` meets `fault`
// (once); the other fault settings stay as they are.
inline void faultOnce(kexsim::PowerBoardSimulator& simulator, const std::string& command, kexsim::Fault fault)
{
    kexsim::FaultSettings only = simulator.faultSettings();
    only.onlyCommand = command;
    simulator.setFaultSettings(only);
    simulator.setFault(fault, kexsim::FaultMode::Once);
}

// How many times the board answered `command` (with `argument`, when one
// is given) from request `from` on.
inline std::size_t answeredCount(const std::vector<kexsim::LoggedRequest>& log, std::size_t from,
                                 const std::string& command, const std::string& argument = {})
{
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
        return r.index >= from && answered(r, command, argument);
    }));
}

// The board's first answer to `command` (with `argument`, when one is
// given) from request `from` on; none when it has not answered one.
inline std::optional<kexsim::LoggedRequest> firstAnswered(const std::vector<kexsim::LoggedRequest>& log,
                                                          std::size_t from, const std::string& command,
                                                          const std::string& argument = {})
{
    const auto found = std::find_if(log.begin(), log.end(), [&](const kexsim::LoggedRequest& r) {
        return r.index >= from && answered(r, command, argument);
    });
    return found == log.end() ? std::nullopt : std::optional<kexsim::LoggedRequest>(*found);
}

// The "enable"s the board answered from request `from` on, and how many of
// them had a limit ("curr_lim", answered or not) as the request right
// before (or before the limit's read-back, "getcfg_ext", right before) and
// the one right after.
struct Enables {
    std::size_t all = 0;
    std::size_t betweenLimits = 0;
};

inline Enables enablesBetweenLimits(const std::vector<kexsim::LoggedRequest>& log, std::size_t from)
{
    Enables enables;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].index < from || !answered(log[i], "enable"))
            continue;
        ++enables.all;
        // The limit's read-back goes between the limit and the "enable".
        const std::size_t last = i > 0 && log[i - 1].command == "getcfg_ext" ? i - 1 : i;
        const bool before = last > 0 && log[last - 1].command == "curr_lim";
        const bool after = i + 1 < log.size() && log[i + 1].command == "curr_lim";
        enables.betweenLimits += before && after ? 1 : 0;
    }
    return enables;
}

// The lowest and highest of the values added, and how many there were.
struct Range {
    double low = 0;
    double high = 0;
    int count = 0;

    void add(double value)
    {
        low = count == 0 ? value : std::min(low, value);
        high = count == 0 ? value : std::max(high, value);
        ++count;
    }
    // "1.50-1.51" (with `decimals`), "1.50" when both read the same, "-"
    // without any.
    std::string text(int decimals = 2) const;
};

// What the hangs of one kind measured, over the rounds.
struct HangFigures {
    Range limits;  // "curr_lim" per round
    Range stale;   // seconds with a limit other than the latest, in the rounds that had one
    Range above;   // seconds above both the held and the latest, in the rounds that had that
    Range latest;  // from tessard going on to the board's latest
    int highest = 0;
    std::string sequences;  // each round's limits, in dA

    // One round: the board's limits since tessard stopped, and the seconds
    // from tessard going on to the latest.
    void add(const HeldLimits& held, double latest_s)
    {
        limits.add(static_cast<double>(held.limits));
        if (held.stale_s > 0)
            stale.add(held.stale_s);
        if (held.above_s > 0)
            above.add(held.above_s);
        latest.add(latest_s);
        highest = std::max(highest, held.highest_dA);
        sequences += (sequences.empty() ? "" : " ") + held.sequence;
    }
};

// printf into a string.
[[gnu::format(printf, 1, 2)]] inline std::string formatted(const char* format, ...)
{
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// The requests from `from` on as the board saw them, for a line that shows
// what a run did: "word[,argument]" with the time of its reply's end in
// seconds after `zero` (negative: before it), and the outcome when the
// board did not answer it ("status_ext@1.52 enable@2.03(Rebooted) ...").
inline std::string requestsText(const std::vector<kexsim::LoggedRequest>& log, std::size_t from,
                                Clock::time_point zero)
{
    std::string text;
    for (const auto& r : log) {
        if (r.index < from)
            continue;
        text += (text.empty() ? "" : " ") + r.command + (r.hasArgument ? "," + r.argument : "");
        if (!r.done)
            text += "(pending)";
        else if (r.outcome == kexsim::Outcome::Answered)
            text += formatted("@%.2f", seconds(r.replyEnd - zero));
        else
            text += formatted("@%.2f(%s)", seconds(r.frameEnd - zero), kexsim::toString(r.outcome));
    }
    return text;
}

inline std::string Range::text(int decimals) const
{
    if (count == 0)
        return "-";
    const std::string lowest = formatted("%.*f", decimals, low);
    const std::string highest = formatted("%.*f", decimals, high);
    return lowest == highest ? lowest : lowest + "-" + highest;
}

// Prints one line of figures at once (flushed), so that a long run shows
// each case as it is done.
[[gnu::format(printf, 1, 2)]] inline void report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

}  // namespace tessardbench
