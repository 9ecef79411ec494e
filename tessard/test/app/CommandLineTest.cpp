// The command line of tessard: defaults, the forms of the options, and what
// the parser refuses.

#include "tessard/src/app/CommandLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tessard::CommandLine;

// Puts the program name in front of a case's options and runs the real parser on the resulting
// argv. Accepted lines are compared through printed, which flattens all the settings into one
// string, so a case also notices a change in a setting it did not name. Refused lines are matched
// by a part of the parser's text, and help by its beginning, its last character and two of its
// entries.
CommandLine parse(std::vector<std::string> options)
{
    options.insert(options.begin(), "tessard");
    std::vector<const char*> argv;
    // The pointers borrow from the strings in options, so they are taken only after the insertion,
    // which may move the strings, and by reference, since a copy would die with each pass.
    for (const auto& option : options)
        argv.push_back(option.c_str());
    return tessard::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The settings in one line: uart, then the link, the updates, bluetooth.
std::string printed(const tessard::Settings& s)
{
    // For example, "/dev/ttyS1 10 300 7 0" at the start of a row means kexInterval 10,
    // kexReadTimeout 300, retryInterval 7 and maxRetryNumber 0.
    return s.uart + " " + std::to_string(s.communication.kexInterval) + " " +
           std::to_string(s.communication.kexReadTimeout) + " " + std::to_string(s.communication.retryInterval) + " " +
           std::to_string(s.communication.maxRetryNumber) + " " + std::to_string(s.updates.evseUpdateInterval) + " " +
           std::to_string(s.updates.chargeUpdateInterval) + " " + std::to_string(s.updates.configUpdateInterval) + " " +
           std::to_string(s.updates.systemTimeUpdateInterval) + " " + (s.bluetooth ? "B" : "-");
}

}  // namespace

TEST(CommandLine, SetsWhatTheOptionsGiveInEveryFormAndKeepsTheDefaultsOtherwise)
{
    struct Case {
        std::vector<std::string> options;
        const char* settings;
    };
    // The retry count keeps the full unsigned 32-bit range, so 4294967295 stays as it is, while
    // the same number for the evse interval becomes 2147483647. A systime interval of 0 is
    // accepted and kept.
    const Case cases[] = {
        {{}, "/dev/ttymxc 500 2000 500 1 2000 2000 60000 86400000 -"},
        {{"--uart", "/dev/ttyS1", "-b", "10", "-t300", "--retry-delay=7", "-r", "0"},
         "/dev/ttyS1 10 300 7 0 2000 2000 60000 86400000 -"},
        {{"--Kex-interval", "1", "--Kex-timeout", "2", "--retrying", "4294967295"},
         "/dev/ttymxc 1 2 500 4294967295 2000 2000 60000 86400000 -"},
        {{"-e", "50", "--charge_interval", "60", "--config_interval", "30000", "--systime_interval", "0"},
         "/dev/ttymxc 500 2000 500 1 50 60 30000 0 -"},
        // An interval beyond the streams' signed range is the longest they take.
        {{"--evse_interval", "4294967295"}, "/dev/ttymxc 500 2000 500 1 2147483647 2000 60000 86400000 -"},
        {{"-B", "1"}, "/dev/ttymxc 500 2000 500 1 2000 2000 60000 86400000 B"},
        {{"--bluetooth", "true"}, "/dev/ttymxc 500 2000 500 1 2000 2000 60000 86400000 B"},
        {{"--bluetooth=0"}, "/dev/ttymxc 500 2000 500 1 2000 2000 60000 86400000 -"},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.options);
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(line.action, CommandLine::Action::Run) << line.text;
        EXPECT_EQ(printed(line.settings), c.settings);
    }
}

TEST(CommandLine, RefusesTheAmbiguousLetterCAndMalformedOrMissingValues)
{
    struct Case {
        std::vector<std::string> options;
        const char* reason;  // a part of the parser's text
    };
    // 4294967296 is one more than the largest retry count accepted above. A sign is refused even
    // where the number itself would fit, as in "+5".
    const Case cases[] = {
        {{"-c", "30000"}, "ambiguous"},
        {{"-B"}, "required argument"},
        {{"--bluetooth", "maybe"}, "invalid"},
        {{"-b", "-1"}, "invalid"},
        {{"-t", "+5"}, "invalid"},
        {{"--retrying", "4294967296"}, "invalid"},
        {{"--evse_interval", "2.5"}, "invalid"},
        {{"--uart"}, "required argument"},
        {{"--unknown"}, "unrecognised"},
        {{"-e", "1", "-e", "2"}, "more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front());
        const CommandLine line = parse(c.options);
        EXPECT_EQ(line.action, CommandLine::Action::Refuse);
        EXPECT_NE(line.text.find(c.reason), std::string::npos) << line.text;
    }
}

TEST(CommandLine, HelpListsTheGenericOptionsWithTheirDefaults)
{
    // Help wins although a valid option comes before it.
    const CommandLine line = parse({"--evse_interval", "5", "-h"});
    EXPECT_EQ(line.action, CommandLine::Action::Help);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this heading.
    EXPECT_EQ(line.text.rfind("Generic options:\n", 0), 0u) << line.text;
    // The help shows the letter c beside config_interval, although the parser refuses "-c" as
    // ambiguous.
    EXPECT_NE(line.text.find("-c [ --config_interval ] arg (=60000)"), std::string::npos) << line.text;
    EXPECT_NE(line.text.find("-B [ --bluetooth ] arg (=0)"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.back(), '\n');
}
