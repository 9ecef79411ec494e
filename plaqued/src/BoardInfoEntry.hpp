#pragma once

#include <cstdint>
#include <string>

namespace plaqued {

// One property of the entry list: where it is published on D-Bus and where
// its value is kept. Filled once at start; only `content` changes later,
// when a new value has been written to the backing file.
struct BoardInfoEntry {
    std::string name;        // property name
    std::string interface;   // last part of the interface name
    std::string objectPath;  // below the root object, without a leading '/'; empty: the root object
    std::string path;        // backing file
    std::string location;    // "par" (text, first line), "fuses" (raw bytes) or anything else (no value)
    std::uint32_t offset = 0;  // byte offset of a "fuses" value
    std::uint32_t length = 0;  // number of bytes of a "fuses" value
    std::string type;        // D-Bus type code as the list gives it
    std::string content;     // value read at start, later the last value written
    bool isRead = false;
    bool isWrite = false;
    bool isSignal = false;   // kept and shown in dump(); no other effect

    // The D-Bus object path: the root path, plus "/" + objectPath when that
    // is not empty.
    std::string dbusObjectPath() const;
    // The D-Bus interface name: "com.kovanta.Info1." + interface.
    std::string dbusInterfaceName() const;
    // The D-Bus type the property is published with: "b", "d", "i" and "u"
    // as given, every other type (also an empty one) as a string, "s".
    std::string publishedType() const;
    // "readwrite", "write" or "read" (also when neither flag is set).
    std::string accessString() const;

    // Eleven lines "label value\n" for the debug log; `path` is not shown.
    std::string dump() const;
};

// Constants of the published tree.
inline constexpr const char* rootObjectPath = "/com/kovanta/Plaqued1";
inline constexpr const char* interfacePrefix = "com.kovanta.Info1";

}  // namespace plaqued
