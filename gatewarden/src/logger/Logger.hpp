#pragma once

// gatewarden's one logging function.
//
// By default every call becomes one record in the systemd journal. After
// setLogToStdout(true) (option letter p) each call is one time-stamped line on
// standard output instead. Messages whose priority is above the threshold
// (syslog numbers: 3 error, 4 warning, 6 info, 7 debug) are dropped in both
// modes. Callable from every thread.
//
// It writes through the daemon framework's process logger
// (morvend::processLogger(), set up with gatewarden's settings before main),
// so the framework's own messages follow the same threshold and mode; tests
// may watch the records with that logger's tap.

namespace gatewarden {

// Logs one printf-style message at the given syslog priority.
void gatewardenLogger(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Drops every later message whose priority is above `priority`; 7 at start.
void setLogThreshold(int priority);
int logThreshold();

// true: time-stamped lines on standard output; false (start): the journal.
void setLogToStdout(bool toStdout);
bool logToStdout();

}  // namespace gatewarden
