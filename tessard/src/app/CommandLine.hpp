#pragma once

#include "tessard/src/communication/CommunicationConfig.hpp"
#include "tessard/src/streams/UpdateStreamingConfig.hpp"

#include <string>

namespace tessard {

// What the command line sets; the initializers are tessard's defaults.
struct Settings {
    std::string uart = "/dev/ttymxc";  // serial device of the power board
    PowerBoardManager::CommunicationConfig communication;  // 500, 2000, 500, 1
    PowerBoardManager::UpdateStreamingConfig updates;      // 2000, 2000, 60000, 86400000 ms
    bool bluetooth = false;  // watch BlueZ for a connected device (com-board flag 1)
};

// The outcome of reading the command line.
struct CommandLine {
    enum class Action {
        Run,     // start the daemon with `settings`
        Help,    // print `text` (the option descriptions) to standard output, exit with 1
        Refuse,  // print `text` (why) to standard error, exit with 2
    };
    Action action = Action::Run;
    Settings settings;
    std::string text;
};

// Reads the options of tessard (one group "Generic options"; long names after
// two dashes, letters after one, a value as the next word or attached):
//
//   -h --help                 print the options
//      --uart PATH            "/dev/ttymxc"
//   -b --Kex-interval MS      500       least gap between two KEX exchanges
//   -t --Kex-timeout MS       2000      read time-out of a KEX exchange
//   -d --retry-delay MS       500       base of the retry back-off
//   -r --retrying N           1         retries of a failed exchange
//   -e --evse_interval MS     2000      EVSE status poll period
//      --charge_interval MS   2000      charge information poll period
//      --config_interval MS   60000     configuration status poll period
//      --systime_interval MS  86400000  system time period
//   -B --bluetooth BOOL       0         a value is required (1/0, true/false, ...)
//
// The three intervals declare the letter c as well, which makes the letter
// ambiguous: "-c" is refused and the intervals are set by their long names.
// Numbers are unsigned 32-bit decimals; a sign, a fraction or a number that
// does not fit is refused (the parser would wrap "-1" to 4294967295).
// Intervals above the largest signed 32-bit number are taken as that number.
// Never throws.
CommandLine parseCommandLine(int argc, const char* const argv[]);

// Logs every setting at debug priority, as start-up does before it creates
// anything (the configuration-status interval is not logged).
void logSettings(const Settings& settings);

}  // namespace tessard
