#pragma once

#include <string>

namespace diagnostics {

// Runs the uploader program once, directly (no shell), with the argument
// vector [program, target, user, password, start, stop], start and stop
// converted by toUploaderTime. Its standard output is logged line by line
// ("uploader: %s", priority 7, any occurrence of the password masked) up to
// the first empty line; the rest is read and dropped so the program never
// blocks on a full pipe. Standard input, standard error and the
// environment are inherited. Waits for the program to end (no time limit).
//
// Returns the program's exit status, or the number of the signal that
// ended it; -1 when the program file does not exist, -50 when it cannot
// be started or waited for (both also written to standard error). The
// password is never logged. Runs on the calling thread (the upload worker).
int runUploader(const std::string& program, const std::string& target, const std::string& user,
                const std::string& password, const std::string& startTime, const std::string& stopTime);

// "2024-03-05T07:08:09.123Z" -> "2024-03-05 07:08:09": date, "T", time,
// optional fraction (dropped); text after the seconds is ignored, no time
// zone applied. Empty or unparsable text gives "not-a-date-time".
std::string toUploaderTime(const std::string& text);

// 1 -> "1st", 2 -> "2nd", 3 -> "3rd", 4 -> "4th", 11 -> "11th", 21 -> "21st", 111 -> "111th".
std::string toOrdinal(unsigned long long number);

}  // namespace diagnostics
