#pragma once

namespace tessard {

// What tessard takes from its environment besides STATE_DIRECTORY (which
// the configuration files use): the log settings and a time scale for
// tests.

// Starts the logging: tessard's own records with the location fields of
// libkex's journal function, as libkex's records; the threshold of
// WALLBOX_LOG_LEVEL for tessard's records (libkex's are all written). When
// TESSARD_LOG is "stderr", both go to standard error instead of the
// journal, one line per record in the form "<priority>text" (the prefix
// that journald understands on a service's standard error). Returns
// whether they do. Call once, before other threads exist.
bool startLogging();

// TESSARD_TIME_SCALE: a whole number from 1 to 1000 by which tessard's own
// periods are divided (the board set-up's retry delay, the configuration
// files' save delay, the re-check of a reset waiting for the end of a
// session, the Bluetooth scan, the wait for gatewarden's authorisation); the
// command line's periods stay as given. 1 when it is unset; a value that is
// not such a number is logged and counts as 1. Read only by a build with
// tests (WALLBOX_TEST_BUILD): the shipped build always returns 1.
unsigned timeScaleFromEnvironment();

// TESSARD_BOARD_TIME_SCALE, read as TESSARD_TIME_SCALE (1 to 1000, tests
// only): how many times shorter tessard counts the communication time-out it
// gives the board (300 s), for a board simulator that counts as quickly. A
// scale of its own, since the rest of the tests' boards count real seconds.
unsigned boardTimeScaleFromEnvironment();

}  // namespace tessard
