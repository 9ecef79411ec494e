/*
 * Looks up a daemon's policy or unit in colon-separated path lists compiled in as macros, and
 * reads files whole.
 */
#include "ShippedFiles.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace policytest {

namespace {

// The path in the colon-separated `files` that ends with "/<name>".
std::string find(const char* files, const std::string& name)
{
    const std::string end = "/" + name;
    std::istringstream paths(files);
    for (std::string path; std::getline(paths, path, ':');) {
        // The leading slash in the suffix makes the whole file name match: "/lumend.service" does
        // not fit "units/oldlumend.service".
        if (path.size() > end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0)
            return path;
    }
    throw std::runtime_error("no daemon ships " + name);
}

}  // namespace

std::string policyFile(const std::string& busName)
{
    return find(WALLBOX_BUS_POLICY_FILES, busName + ".conf");
}

std::string unitFile(const std::string& name)
{
    return find(WALLBOX_UNIT_FILES, name + ".service");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, not an exception.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace policytest
