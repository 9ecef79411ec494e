/*
 * Reads the first line of a boot id file, keeps it for the life of the process and compares stored
 * stamps with it.
 */
#include "framework/BootId.hpp"

#include "framework/Logger.hpp"

#include <cstdlib>
#include <fstream>

namespace framework {

std::string readBootId(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    // A non-blank was found above, so the search from the end cannot fail.
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

namespace {

std::string bootIdFile()
{
#ifdef WALLBOX_TEST_BUILD
    const char* configured = std::getenv(bootIdFileVariable);
    if (configured && *configured)
        return configured;
#endif
    return kernelBootIdFile;
}

}  // namespace

const std::string& currentBootId()
{
    // Initialised once even with several threads; an empty result is kept too, not read again.
    static const std::string id = [] {
        const std::string path = bootIdFile();
        std::string read = readBootId(path);
        if (read.empty())
            WALLBOX_LOG(3, "Cannot read the boot id from %s: no stored session state is resumed", path.c_str());
        return read;
    }();
    return id;
}

bool isCurrentBoot(const std::string& stamp)
{
    const std::string& current = currentBootId();
    // Without the empty check, an empty stamp would match an unreadable id.
    return !current.empty() && stamp == current;
}

}  // namespace framework
