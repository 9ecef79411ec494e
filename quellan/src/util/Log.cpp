/*
 * Turns the path of a source into the CODE_FILE text of a journal record; permanentCodeFileField
 * copies what codeFileField built into memory that outlives all static destructors.
 */
#include "util/Log.hpp"

#include <cstring>

namespace util {

std::string codeFileField(const char* sourcePath)
{
    const std::string path = sourcePath ? sourcePath : "";
    std::string::size_type start = std::string::npos;
    // The match furthest to the right wins, whichever folder it is:
    // "/home/src/user/quellan/src/util/DelayLoop.cpp" gives "src/util/DelayLoop".
    for (const char* folder : {"/src/", "/test/", "/fuzz/"}) {
        const auto at = path.rfind(folder);
        if (at != std::string::npos && (start == std::string::npos || at > start))
            start = at;
    }
    std::string relative;
    if (start != std::string::npos)
        relative = path.substr(start + 1);
    else if (path.compare(0, 4, "src/") == 0)
        relative = path;
    else {
        const auto slash = path.rfind('/');
        relative = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    const auto dot = relative.rfind('.');
    const auto lastSlash = relative.rfind('/');
    // A dot before the last slash belongs to a folder name and must not cut the path there.
    if (dot != std::string::npos && (lastSlash == std::string::npos || dot > lastSlash))
        relative.erase(dot);
    return "CODE_FILE=" + relative;
}

const char* permanentCodeFileField(const char* sourcePath)
{
    const std::string field = codeFileField(sourcePath);
    // One more byte for the terminating null, which the memcpy takes along.
    char* text = new char[field.size() + 1];
    std::memcpy(text, field.c_str(), field.size() + 1);
    return text;
}

}  // namespace util
