#pragma once

// wifi.conf, written by the web API service.

#include <json/value.h>
#include <stdexcept>
#include <string>

namespace airloom {

// One JSON object; members are read when asked for, so a bad value is only
// an error for the mode that reads it. "passphrase" is never read from the
// file: the pass phrase comes from the token.
class WifiConfig {
public:
    // The file is missing, unreadable, not JSON or not a JSON object.
    class LoadError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // A member has a type that cannot be converted (an array or object, a
    // string for "enabled").
    class ValueError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Reads and parses `path`; LoadError with the reason (the parser's
    // message for bad JSON).
    static WifiConfig load(const std::string& path);

    // "enabled": missing true; booleans; numbers non-zero; null false.
    bool enabled() const;

    // A text member: missing "", strings as they are, numbers and booleans
    // as text.
    std::string text(const char* key) const;

private:
    explicit WifiConfig(Json::Value root) : root_(std::move(root)) {}

    Json::Value root_;
};

}  // namespace airloom
