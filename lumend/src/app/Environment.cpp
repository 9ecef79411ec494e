/*
 * Resolves the entry definition path afresh on each call; an empty variable counts as unset.
 */
#include "lumend/src/app/Environment.hpp"

#include "lumend/src/configuration/Configuration.hpp"

#include <cstdlib>

namespace charging {

std::string entryDefinitionFile()
{
    const char* path = std::getenv("LUMEND_ENTRY_DEFINITION_FILE");
    return path && *path ? path : Configuration::definitionFilePath;
}

}  // namespace charging
