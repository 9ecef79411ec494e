/*
 * Reads the OCPP user name from the first line of a file, telling a missing file from an
 * unreadable one only in the log.
 */
#include "sondhelm/src/diagnostics/OcppCredentials.hpp"

#include "framework/Logger.hpp"

#include <fstream>
#include <sys/stat.h>

namespace diagnostics {

std::string getOcppUser(const std::string& userFile)
{
    struct stat status {};
    if (::stat(userFile.c_str(), &status) != 0) {
        WALLBOX_LOG(3, "%s is not existing, username not defined!\n", userFile.c_str());
        return {};
    }
    std::ifstream in(userFile, std::ios::binary);
    std::string user;
    if (in)
        std::getline(in, user);
    return user;
}

}  // namespace diagnostics
