/*
 * Turns text commands into calls on a MeterSimulator and its results back into text. execute()
 * splits a line into words and run() picks the command by name and argument count, with small
 * parsers checking the values. Parsers and simulator report bad input by throwing, and execute()
 * alone turns that into the error line. The meter is held by reference and must outlive the
 * channel; the channel's own state is just the quit flag.
 */
#include <meter/ControlChannel.hpp>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace metersim {

namespace {

// Written by hand beside the dispatch in run(), so a new command needs an entry in both. The final
// newline is required, because execute() appends "ok" directly.
const char* const helpText =
    "help                        this list\n"
    "state                       model, port, currents, fault, delay, counters\n"
    "currents L1 L2 L3           phase currents in A (decimals, nan, inf, 1e9, negative)\n"
    "fault none|stall|close|refuse\n"
    "delay MS                    delay before each answer\n"
    "registers ADDRESS COUNT     input registers as served (hex words)\n"
    "set ADDRESS WORD...         raw input registers (decimal or 0x hex) until the next 'currents'\n"
    "log | log clear             the requests received / forget them\n"
    "quit                        stop\n";

// Splits at any run of white space, so words are never empty and a blank line gives an empty
// vector.
std::vector<std::string> split(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

double current(const std::string& text)
{
    std::size_t used = 0;
    const double value = std::stod(text, &used);  // also "nan", "inf", "-inf", "1e9"
    // std::stod() stops at the first character it cannot use: for "12A" used is 2 but the size is
    // 3, so the text is refused rather than read as 12.
    if (used != text.size())
        throw std::invalid_argument("not a current in A: " + text);
    return value;
}

unsigned long number(const std::string& text, unsigned long maximum)
{
    std::size_t used = 0;
    // Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8.
    const unsigned long value = std::stoul(text, &used, 0);
    // std::stoul() accepts a minus sign and wraps the value around, so the sign is checked in the
    // text itself.
    if (used != text.size() || text[0] == '-' || value > maximum)
        throw std::invalid_argument("not a number in 0.." + std::to_string(maximum) + ": " + text);
    return value;
}

Fault faultOf(const std::string& name)
{
    // Compares with faultName(), so the words accepted here are the ones state() prints.
    for (Fault fault : {Fault::None, Fault::Stall, Fault::Close, Fault::Refuse}) {
        if (name == faultName(fault))
            return fault;
    }
    // An extra word for "none".
    if (name == "off")
        return Fault::None;
    throw std::invalid_argument("unknown fault '" + name + "' (none, stall, close, refuse)");
}

std::string hex(std::uint16_t word)
{
    // Four hex digits hold any 16-bit word, so the text takes 6 characters and a zero: 10 becomes
    // "0x000A".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", word);
    return text;
}

}  // namespace

ControlChannel::ControlChannel(MeterSimulator& meter) : meter_(meter) {}

std::string ControlChannel::execute(const std::string& line)
{
    const std::vector<std::string> words = split(line);
    // A blank line is no error; returning here also guarantees run() a first word.
    if (words.empty())
        return "ok\n";
    try {
        // If run() throws, its partial text is lost and the answer is the error line alone.
        return run(words) + "ok\n";
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

std::string ControlChannel::run(const std::vector<std::string>& words)
{
    const std::string& command = words[0];
    const std::size_t arguments = words.size() - 1;
    if (command == "help" && arguments == 0)
        return helpText;
    if (command == "state" && arguments == 0)
        return state();
    if (command == "currents" && arguments == 3) {
        // All three values are parsed before the call, so one bad value leaves the currents as
        // they were.
        meter_.setCurrents(current(words[1]), current(words[2]), current(words[3]));
        return {};
    }
    if (command == "fault" && arguments == 1) {
        meter_.setFault(faultOf(words[1]));
        return {};
    }
    if (command == "delay" && arguments == 1) {
        // At most 600000 ms, which is 10 minutes.
        meter_.setReplyDelay(std::chrono::milliseconds(number(words[1], 600000)));
        return {};
    }
    if (command == "registers" && arguments == 2) {
        std::string text;
        // The limit of 65535 keeps the cast from cutting off bits; whether the range lies in the
        // layout is left to the simulator.
        for (std::uint16_t word : meter_.registers(static_cast<std::uint16_t>(number(words[1], 65535)),
                                                   number(words[2], 65535)))
            text += hex(word) + "\n";
        return text;
    }
    if (command == "set" && arguments >= 2) {
        std::vector<std::uint16_t> values;
        // Values start at words[2], behind the address. They are collected first, so a bad word
        // changes no register.
        for (std::size_t i = 2; i < words.size(); ++i)
            values.push_back(static_cast<std::uint16_t>(number(words[i], 65535)));
        meter_.setRegisters(static_cast<std::uint16_t>(number(words[1], 65535)), values);
        return {};
    }
    if (command == "log" && arguments == 0)
        return log();
    if (command == "log" && arguments == 1 && words[1] == "clear") {
        meter_.clearRequests();
        return {};
    }
    if (command == "quit" && arguments == 0) {
        // Only sets the flag; the caller must ask quitRequested() after execute() and stop by
        // itself.
        quit_ = true;
        return {};
    }
    // Known commands with a wrong number of arguments end here too: "currents 1 2" is reported as
    // unknown with 2 arguments.
    throw std::invalid_argument("unknown command '" + command + "' with " + std::to_string(arguments) +
                                " arguments ('help' lists them)");
}

// Each value is fetched by its own call, so with requests arriving meanwhile the counters need not
// belong to the same moment.
std::string ControlChannel::state() const
{
    const MeterModel& model = meter_.model();
    const auto currents = meter_.currents();
    std::ostringstream out;
    out << "model " << model.name << "\n"
        << "host " << meter_.host() << "\n"
        << "port " << meter_.port() << "\n"
        << "unit " << static_cast<unsigned>(model.unitId) << "\n"
        << "start " << model.startAddress << "\n"
        << "encoding " << encodingName(model.encoding) << "\n"
        << "currents " << currents[0] << " " << currents[1] << " " << currents[2] << "\n"
        << "fault " << faultName(meter_.fault()) << "\n"
        << "delay " << meter_.replyDelay().count() << "\n"
        << "connections " << meter_.connectionCount() << "\n"
        << "requests " << meter_.requests().size() << "\n";
    return out.str();
}

std::string ControlChannel::log() const
{
    std::string text;
    // Counts from 0 in each listing, so numbering restarts after "log clear".
    std::size_t index = 0;
    // requests() returns a copy, so the server can go on recording while the text is built.
    for (const MeterRequest& request : meter_.requests()) {
        text += "#" + std::to_string(index++) + " unit " + std::to_string(request.unitId) + " function " +
                std::to_string(request.function) + " address " + std::to_string(request.address) + " count " +
                std::to_string(request.count) + (request.answered ? " answered" : " unanswered") + "\n";
    }
    return text;
}

}  // namespace metersim
