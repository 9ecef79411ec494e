/*
 * Forms the state file paths by string concatenation alone, without touching the disk.
 */
#include "lumend/src/app/StatePaths.hpp"

#include <filesystem>

namespace charging {

StatePaths statePaths(const char* stateDirectory, const std::string& programPath)
{
    StatePaths paths;
    // With no directory given, a programPath of "/usr/bin/lumend" gives "/var/lib/evse/lumend".
    if (stateDirectory && *stateDirectory)
        paths.directory = stateDirectory;
    else
        paths.directory = "/var/lib/evse/" + std::filesystem::path(programPath).filename().string();
    paths.entriesFile = paths.directory + "/entries.json";
    paths.profilesFile = paths.directory + "/profiles.json";
    return paths;
}

}  // namespace charging
