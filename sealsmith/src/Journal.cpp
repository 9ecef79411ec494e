#include "Journal.hpp"

#include <kex/logging/Logger.hpp>

namespace sealsmith {

void journal(int priority, const char* function, const std::string& message, const char* file, int line)
{
    const std::string fileField = std::string("CODE_FILE=") + file;
    const std::string lineField = "CODE_LINE=" + std::to_string(line);
    logging::journalPrintFunction()(priority, fileField.c_str(), lineField.c_str(), function, "%s", message.c_str());
}

}  // namespace sealsmith
