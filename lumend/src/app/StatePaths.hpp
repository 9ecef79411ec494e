#pragma once

// Where lumend keeps its files.

#include <string>

namespace charging {

struct StatePaths {
    std::string directory;     // the state directory, as given or formed
    std::string entriesFile;   // directory + "/entries.json"
    std::string profilesFile;  // directory + "/profiles.json"
};

// The state directory is `stateDirectory` (the value of STATE_DIRECTORY;
// null when unset) when it is set and not empty, used unchanged: a trailing
// "/" stays, so the files' paths then hold "//". Otherwise it is
// "/var/lib/evse/" followed by the file name of `programPath` (argv[0]; a
// path ending in "/" contributes nothing). Nothing is created.
StatePaths statePaths(const char* stateDirectory, const std::string& programPath);

}  // namespace charging
