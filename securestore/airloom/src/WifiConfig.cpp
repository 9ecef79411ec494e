/*
 * Loads wifi.conf into one JSON object and converts members on request, with LoadError for the
 * file as a whole and ValueError for a single member.
 */
#include "WifiConfig.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <json/reader.h>

namespace airloom {

WifiConfig WifiConfig::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw LoadError("cannot open " + path + ": " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        // One journal line: the parser reports its findings on several.
        for (char& c : errors) {
            if (c == '\n')
                c = ' ';
        }
        while (!errors.empty() && errors.back() == ' ')
            errors.pop_back();
        throw LoadError(errors);
    }
    // An array such as [1, 2] parses too, but has no members to look up by name.
    if (!root.isObject())
        throw LoadError(path + " holds no JSON object");
    return WifiConfig(std::move(root));
}

bool WifiConfig::enabled() const
{
    const Json::Value& value = root_["enabled"];
    // Lookup yields null for a missing member and for a written null alike; isMember() tells {}
    // (true) from {"enabled": null} (false).
    if (value.isNull())
        return root_.isMember("enabled") ? false : true;
    if (value.isBool() || value.isNumeric())
        return value.asBool();
    throw ValueError("\"enabled\" is not a boolean");
}

std::string WifiConfig::text(const char* key) const
{
    // A missing member is null, which asString() turns into ""; 1234 becomes "1234".
    const Json::Value& value = root_[key];
    if (value.isNull() || value.isString() || value.isBool() || value.isNumeric())
        return value.asString();
    throw ValueError(std::string("\"") + key + "\" is not a text");
}

}  // namespace airloom
