/*
 * Returns a string literal, so the text outlives the exception object.
 */
#include "tessard/src/datastore/InvalidData.hpp"

namespace PowerBoardManager {

const char* InvalidData::what() const noexcept
{
    return "Invalid data";
}

}  // namespace PowerBoardManager
