#pragma once

namespace tessard {

// What tessard takes from its environment besides STATE_DIRECTORY (which
// the configuration files use): two settings for machines without journald
// and for tests.

// When TESSARD_LOG is "stderr", routes every later log line of the process
// to standard error instead of the journal, one line per entry in the form
// "<priority>text" (the prefix that journald understands on a service's
// standard error). Returns whether it did. Call once, before other threads
// exist.
bool logToStderrWhenAsked();

// TESSARD_TIME_SCALE: a whole number from 1 to 1000 by which tessard's own
// periods are divided (the board set-up's retry delay, the configuration
// files' save delay, the re-check of a reset waiting for the end of a
// session, the Bluetooth scan); the command line's periods stay as given.
// 1 when it is unset; a value that is not such a number is logged and
// counts as 1.
unsigned timeScaleFromEnvironment();

}  // namespace tessard
