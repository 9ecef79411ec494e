#include "lumend/src/app/Environment.hpp"

#include "lumend/src/configuration/Configuration.hpp"

#include <kex/logging/Logger.hpp>

#include <cstdlib>
#include <cstring>

namespace charging {

bool logToStderrWhenAsked()
{
    const char* target = std::getenv("LUMEND_LOG");
    if (!target || std::strcmp(target, "stderr") != 0)
        return false;
    logging::setJournalPrintFunction(&logging::printToStandardError);
    return true;
}

std::string entryDefinitionFile()
{
    const char* path = std::getenv("LUMEND_ENTRY_DEFINITION_FILE");
    return path && *path ? path : Configuration::definitionFilePath;
}

}  // namespace charging
