/*
 * Turns one line of text into one operation on the simulator and returns the answer as text.
 * execute() splits the line and hands the words to run(), which picks the command by its first
 * word; fault commands go on to setFault(). A command that works ends its answer with "ok", while
 * a std::exception thrown on the way becomes an "error:" line. Bad input is therefore reported by
 * throwing, and arguments are checked before the simulator is touched. Apart from the quit flag,
 * what a command changes is held by the simulator.
 */
#include <kexsim/ControlChannel.hpp>

#include "Fields.hpp"
#include "Wire.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kexsim {

namespace {

// Each entry has to end in a newline, because run() appends the closing "ok" directly to this
// text.
constexpr const char* helpText =
    "help                          this text\n"
    "state                         all state fields, one 'name value' per line\n"
    "get NAME                      one state field\n"
    "set NAME VALUE                change a state field (numbers, 0x hex, 0/1, a,b,c, '-' = empty list)\n"
    "fault NAME on|once|off [ARGS] faults: silence noack wrongcrc doublecolon late split oversize reboot\n"
    "                              rebootafter\n"
    "                              late on|once MS; split on|once PARTS [GAP_MS]; oversize on|once LENGTH\n"
    "fault only WORD|-             the faults fit only requests of command WORD ('-': every request)\n"
    "fault clear                   switch every fault off\n"
    "faults                        fault modes and settings\n"
    "reboot                        reboot the board now (no reply, deaf for the boot time)\n"
    "boottime MS                   deaf time after a reboot\n"
    "timeoutscale N                the communication time-out lasts N times shorter\n"
    "send TEXT                     write TEXT onto the line (\\r \\n \\\\ \\xNN escapes)\n"
    "session start [STEP_MS]|stop  play the scripted charging session\n"
    "meter on|off                  power and energy follow the currents and the time (off: as set)\n"
    "meter                         whether metering is on\n"
    "log                           the request log\n"
    "log clear                     empty the request log\n"
    "quit                          stop the simulator\n";

// faultNamed() searches this list and printFaults() prints it in this order, so a fault missing
// here can be neither switched by name nor listed.
const std::array<Fault, 9> allFaults{Fault::Silence,        Fault::NoAck,      Fault::WrongCrc,
                                     Fault::DoubleColon,    Fault::LateReply,  Fault::SplitReply,
                                     Fault::OversizedReply, Fault::Reboot,     Fault::RebootAfterReply};

// Splits at blanks, tabs and carriage returns, so empty words do not occur. Once maxWords - 1
// words are taken, the remainder becomes the last word with its inner blanks kept and its trailing
// ones dropped: "send a  b " with a maximum of 2 gives "send" and "a  b". A maximum of 0 sets no
// limit.
std::vector<std::string> words(const std::string& line, std::size_t maxWords)
{
    std::vector<std::string> result;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(" \t\r", pos);
        if (pos == std::string::npos)
            break;
        if (result.size() + 1 == maxWords) {
            // The last word takes the rest of the line (send TEXT, set NAME VALUE).
            auto end = line.find_last_not_of(" \t\r");
            result.push_back(line.substr(pos, end + 1 - pos));
            break;
        }
        // At the last word end is npos; substr() then clips to the end of the line, and pos = npos
        // ends the loop.
        const auto end = line.find_first_of(" \t\r", pos);
        result.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return result;
}

// Takes plain decimal digits only, so signs, blanks and hex are refused. Nine digits give at most
// 999999999, which fits 32 bits: stoul() cannot overflow and the casts to unsigned in the callers
// lose nothing.
unsigned long number(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        throw std::invalid_argument("not a number: " + text);
    return std::stoul(text);
}

// Resolves the escapes of the send command, so that control bytes can be given within one text
// line. \x needs two hex digits: \x41 gives "A". Any other escaped character stands for itself,
// which covers the double backslash, and a malformed \x yields a plain "x".
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// Compares with toString(), the same names that printFaults() shows, so a printed name can be
// typed back.
Fault faultNamed(const std::string& name)
{
    for (Fault f : allFaults) {
        if (name == toString(f))
            return f;
    }
    throw std::invalid_argument("unknown fault: " + name);
}

const char* modeName(FaultMode mode)
{
    switch (mode) {
    case FaultMode::Once: return "once";
    case FaultMode::Always: return "on";
    case FaultMode::Off: break;
    }
    return "off";
}

// Keeps the fraction, so the three decimals in the log resolve microseconds.
double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

ControlChannel::ControlChannel(PowerBoardSimulator& simulator) : simulator_(simulator) {}

// Splits the line twice: the first pass only finds the command word, which decides how many words
// the second pass may make. An empty line gives no words and ends as a plain "ok".
std::string ControlChannel::execute(const std::string& line)
{
    try {
        const auto command = words(line, 2);
        // send keeps its text and set its value in one piece, blanks included. The longest of the
        // other commands, split with both arguments, has five words, so 16 leaves room for surplus
        // words to be seen and refused.
        const std::size_t limit = command.empty() ? 0 : command[0] == "send" ? 2 : command[0] == "set" ? 3 : 16;
        return run(words(line, limit));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

std::string ControlChannel::run(const std::vector<std::string>& w)
{
    const std::string command = w.empty() ? std::string() : w[0];
    // The count includes the command word itself: need(2) means exactly one argument.
    const auto need = [&w](std::size_t count) {
        if (w.size() != count)
            throw std::invalid_argument("wrong number of arguments, see help");
    };
    if (command.empty())
        return "ok\n";
    if (command == "help")
        return std::string(helpText) + "ok\n";
    if (command == "state") {
        // One snapshot serves all the fields, so the printed values belong to the same moment.
        const BoardState state = simulator_.state();
        std::string out;
        for (const std::string& name : fields::names())
            out += name + ' ' + fields::get(state, name) + '\n';
        return out + "ok\n";
    }
    if (command == "get") {
        need(2);
        return w[1] + ' ' + fields::get(simulator_.state(), w[1]) + "\nok\n";
    }
    if (command == "set") {
        need(3);
        // The trial on a copy reports a bad name or value early. The real change then sets just
        // this field in the live state; storing the copy instead would undo whatever the serving
        // thread changed in between.
        BoardState state = simulator_.state();
        fields::set(state, w[1], w[2]);  // throws before anything changes
        simulator_.modify([&](BoardState& s) { fields::set(s, w[1], w[2]); });
        return "ok\n";
    }
    if (command == "fault")
        return setFault(w);
    if (command == "faults")
        return printFaults() + "ok\n";
    if (command == "reboot") {
        need(1);
        simulator_.reboot();
        return "ok\n";
    }
    if (command == "boottime") {
        need(2);
        simulator_.setBootTime(std::chrono::milliseconds(number(w[1])));
        return "ok\n";
    }
    if (command == "timeoutscale") {
        need(2);
        simulator_.setComTimeoutScale(static_cast<unsigned>(number(w[1])));
        return "ok\n";
    }
    if (command == "send") {
        need(2);
        // writeRaw() only queues the bytes, so "ok" can be returned before they are on the line.
        simulator_.writeRaw(unescape(w[1]));
        return "ok\n";
    }
    if (command == "session") {
        if (w.size() >= 2 && w[1] == "start" && w.size() <= 3) {
            simulator_.startSession(std::chrono::milliseconds(w.size() == 3 ? number(w[2]) : 2000));
            return "ok\n";
        }
        if (w.size() == 2 && w[1] == "stop") {
            simulator_.stopSession();
            return "ok\n";
        }
        throw std::invalid_argument("session start [STEP_MS] | session stop");
    }
    if (command == "meter") {
        if (w.size() == 1)
            return std::string("meter ") + (simulator_.metering() ? "on" : "off") + "\nok\n";
        if (w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            simulator_.setMetering(w[1] == "on");
            return "ok\n";
        }
        throw std::invalid_argument("meter on|off");
    }
    if (command == "log") {
        // Has to come before need(1), which would refuse the second word.
        if (w.size() == 2 && w[1] == "clear") {
            simulator_.clearRequests();
            return "ok\n";
        }
        need(1);
        return printLog() + "ok\n";
    }
    if (command == "quit") {
        // Nothing is stopped here: the request to quit is only recorded, and the command gets its
        // normal answer.
        quit_ = true;
        return "ok\n";
    }
    throw std::invalid_argument("unknown command: " + command + " (try help)");
}

// Handles "clear" and "only" first, since the general form below would look them up as fault
// names. For the rest, the name, mode and arguments are all parsed before the simulator is
// changed, so a refused command leaves both settings and modes as they were.
std::string ControlChannel::setFault(const std::vector<std::string>& w)
{
    if (w.size() == 2 && w[1] == "clear") {
        simulator_.clearFaults();
        return "ok\n";
    }
    if (w.size() == 3 && w[1] == "only") {
        FaultSettings settings = simulator_.faultSettings();
        // The "-" is stored as an empty string, which printFaults() turns back into "-".
        settings.onlyCommand = w[2] == "-" ? std::string() : w[2];
        simulator_.setFaultSettings(settings);
        return "ok\n";
    }
    if (w.size() < 3)
        throw std::invalid_argument("fault NAME on|once|off [ARGS]");
    const Fault fault = faultNamed(w[1]);
    FaultMode mode;
    if (w[2] == "on")
        mode = FaultMode::Always;
    else if (w[2] == "once")
        mode = FaultMode::Once;
    else if (w[2] == "off")
        mode = FaultMode::Off;
    else
        throw std::invalid_argument("fault mode must be on, once or off");

    // Starts from the current settings, so an argument left out keeps its last value: "split once
    // 4" changes the number of parts and leaves the gap alone.
    FaultSettings settings = simulator_.faultSettings();
    const std::size_t args = w.size() - 3;
    if (fault == Fault::LateReply && args == 1)
        settings.lateReplyDelay = std::chrono::milliseconds(number(w[3]));
    else if (fault == Fault::SplitReply && (args == 1 || args == 2)) {
        settings.splitParts = static_cast<unsigned>(number(w[3]));
        // Refused here so that the user hears of it; setFaultSettings() would silently raise 0 to
        // 1.
        if (settings.splitParts == 0)
            throw std::invalid_argument("a reply has at least one part");
        if (args == 2)
            settings.splitGap = std::chrono::milliseconds(number(w[4]));
    } else if (fault == Fault::OversizedReply && args == 1)
        settings.oversizeLength = number(w[3]);
    else if (args != 0)
        throw std::invalid_argument("unexpected arguments for fault " + w[1]);
    // The settings go in before the mode. The two calls lock separately, and in the other order a
    // request arriving between them could meet the fault with its old settings.
    simulator_.setFaultSettings(settings);
    simulator_.setFault(fault, mode);
    return "ok\n";
}

std::string ControlChannel::printFaults() const
{
    std::ostringstream out;
    for (Fault f : allFaults)
        out << toString(f) << ' ' << modeName(simulator_.fault(f)) << '\n';
    const FaultSettings s = simulator_.faultSettings();
    out << "late_ms " << s.lateReplyDelay.count() << "\nsplit_parts " << s.splitParts << "\nsplit_gap_ms "
        << s.splitGap.count() << "\noversize_length " << s.oversizeLength << "\nonly "
        << (s.onlyCommand.empty() ? "-" : s.onlyCommand) << '\n';
    return out.str();
}

std::string ControlChannel::printLog() const
{
    // One line per request: index, receive time in ms since start, outcome,
    // request bytes, reply bytes, time of the reply's end.
    const auto start = simulator_.startTime();
    std::string out;
    // requests() returns a copy, so the serving thread may go on logging while the lines are
    // built.
    for (const LoggedRequest& r : simulator_.requests()) {
        char head[96];
        std::snprintf(head, sizeof head, "#%zu %.3f %s ", r.index, milliseconds(r.frameEnd - start),
                      toString(r.outcome));
        // The request bytes are appended as a string and not through snprintf(), so their length
        // is not bound by the size of head.
        out += head + ("|" + wire::printable(r.raw) + "|");
        if (!r.reply.empty()) {
            char tail[48];
            // While the reply is still being sent its end is unknown, and 0.000 is printed in its
            // place.
            std::snprintf(tail, sizeof tail, " %.3f", r.done ? milliseconds(r.replyEnd - start) : 0.0);
            out += " -> |" + wire::printable(r.reply) + "|" + tail;
        }
        out += '\n';
    }
    return out;
}

}  // namespace kexsim
