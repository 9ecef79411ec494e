/*
 * Derives the D-Bus names, type and access text of a property from the fields of its entry,
 * without changing the entry.
 */
#include "plaqued/src/BoardInfoEntry.hpp"

#include <cstdio>

namespace plaqued {

std::string BoardInfoEntry::dbusObjectPath() const
{
    // An empty objectPath must not leave a trailing "/", which D-Bus forbids; "a/b" gives
    // "/com/kovanta/Plaqued1/a/b".
    return objectPath.empty() ? std::string(rootObjectPath) : std::string(rootObjectPath) + "/" + objectPath;
}

std::string BoardInfoEntry::dbusInterfaceName() const
{
    return std::string(interfacePrefix) + "." + interface;
}

std::string BoardInfoEntry::publishedType() const
{
    if (type == "b" || type == "d" || type == "i" || type == "u")
        return type;
    return "s";
}

std::string BoardInfoEntry::accessString() const
{
    // Both flags are tested together first; otherwise an entry with both would be reported as
    // "write".
    if (isRead && isWrite)
        return "readwrite";
    if (isWrite)
        return "write";
    return "read";
}

std::string BoardInfoEntry::dump() const
{
    char hexOffset[16];
    // Eight hex digits and the terminating zero fit the buffer for any 32-bit offset; 16 is shown
    // as 0x00000010.
    std::snprintf(hexOffset, sizeof hexOffset, "%08x", static_cast<unsigned>(offset));
    auto flag = [](bool value) { return value ? std::string("1") : std::string("0"); };
    return "name:       " + name + "\n" +
           "interface:  " + interface + "\n" +
           "objectPath: " + objectPath + "\n" +
           "location:   " + location + "\n" +
           "offset:     0x" + hexOffset + "\n" +
           "length:     " + std::to_string(length) + "\n" +
           "type:       " + type + "\n" +
           "content:    " + content + "\n" +
           "isRead:     " + flag(isRead) + "\n" +
           "isWrite:    " + flag(isWrite) + "\n" +
           "isSignal:   " + flag(isSignal) + "\n";
}

}  // namespace plaqued
