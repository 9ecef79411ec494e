#pragma once

// What lumend takes from its environment besides STATE_DIRECTORY (see
// StatePaths), LUMEND_LOG and WALLBOX_LOG_LEVEL (read by
// framework::startLogging in main): a setting for packages and tests. The
// daemon reads no command-line options.

#include <string>

namespace charging {

// LUMEND_ENTRY_DEFINITION_FILE when set and not empty, else
// "/etc/lumend/entrydefinition.json".
std::string entryDefinitionFile();

}  // namespace charging
