#pragma once

// What lumend takes from its environment besides STATE_DIRECTORY (see
// StatePaths): two settings for machines without journald, for packages
// and for tests. The daemon reads no command-line options.

#include <string>

namespace charging {

// When LUMEND_LOG is "stderr", routes every later log line of the process
// to standard error instead of the journal, one line per entry in the form
// "<priority>text" (the prefix journald understands on a service's standard
// error). Returns whether it did. Call once, before other threads exist.
bool logToStderrWhenAsked();

// LUMEND_ENTRY_DEFINITION_FILE when set and not empty, else
// "/etc/lumend/entrydefinition.json".
std::string entryDefinitionFile();

}  // namespace charging
