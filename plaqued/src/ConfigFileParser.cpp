/*
 * Loads the JSON list of board properties, reads each property's value from its backing file and
 * writes changed values back. parseData() turns each list element into an entry, checks its D-Bus
 * names, reads its value and, once the whole list is good, replaces the stored entries and prints
 * them. updateValueInPathFile() then addresses those entries by index, so it needs a successful
 * parseData() first. The write helpers report failure as an error text, with an empty text meaning
 * success.
 */
#include "plaqued/src/ConfigFileParser.hpp"

#include "framework/configuration/AtomicFile.hpp"

#include "framework/Logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <iomanip>
#include <iterator>
#include <json/json.h>
#include <limits>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace plaqued {
namespace {

// A file that cannot be opened gives an empty string here, which the caller then hands to the JSON
// parser like any other text.
std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The offset of a "fuses" value: convert's number, which must fit the
// 32-bit field; anything else is logged and read as 0.
std::uint32_t offsetOf(const Json::Value& element)
{
    if (!element.isMember("offset"))
        return 0;
    const std::string text = element["offset"].asString();
    const std::int64_t value = ConfigFileParser::convert(text);
    // The check is done in 64 bits before the cast, which would otherwise wrap: 4294967296 would
    // become 0 and -1 would become 4294967295.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        WALLBOX_LOG(3, "Out-Of-Range: could not convert value: %s", text.c_str());
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

BoardInfoEntry buildEntry(const Json::Value& element)
{
    // Missing members get the defaults given here, while a member of a kind that cannot be
    // converted, such as a text for "length", makes JsonCpp throw. The content stays empty until
    // the caller reads the value.
    BoardInfoEntry entry;
    entry.name = element.get("name", "").asString();
    entry.interface = element.get("interface", "").asString();
    entry.objectPath = element.get("objectpath", "").asString();
    entry.path = element.get("path", "").asString();
    entry.location = element.get("location", "").asString();
    entry.offset = offsetOf(element);
    entry.length = element.get("length", 0u).asUInt();
    entry.type = element.get("type", "").asString();
    entry.isRead = element.get("read", false).asBool();
    entry.isWrite = element.get("write", false).asBool();
    entry.isSignal = element.get("signal", false).asBool();
    return entry;
}

// Why the entry cannot be published on D-Bus; empty when it can. The names
// go into the introspection text, so only names valid on D-Bus pass.
std::string invalidName(const BoardInfoEntry& entry)
{
    // The composed names are checked, not the raw fields: an objectPath with a leading "/" is
    // refused for its double slash, and an empty interface for the trailing dot it leaves.
    if (!g_variant_is_object_path(entry.dbusObjectPath().c_str()))
        return "object path " + entry.dbusObjectPath() + " is not valid on D-Bus";
    if (!g_dbus_is_interface_name(entry.dbusInterfaceName().c_str()))
        return "interface " + entry.dbusInterfaceName() + " is not valid on D-Bus";
    if (!g_dbus_is_member_name(entry.name.c_str()))
        return "property name '" + entry.name + "' is not valid on D-Bus";
    return {};
}

std::string readFirstLine(const std::string& path)
{
    // A missing file and an empty first line both give an empty text. The line feed is removed,
    // but a carriage return before it would stay.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (in)
        std::getline(in, line);
    WALLBOX_LOG(7, "value:%s", line.c_str());
    return line;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would give a
    // negative index. Byte 0x0a becomes "0a", so each byte takes exactly two digits.
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// Reads up to `count` bytes; fewer only at the end of the file.
std::string readBytes(std::istream& in, std::uint32_t count)
{
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count && in) {
        // Reading in pieces lets the text grow with what the file really holds, so a huge length
        // in the list does not reserve that much memory up front. A short read sets the stream's
        // fail state and ends the loop after its bytes are appended.
        const std::size_t wanted = std::min<std::size_t>(sizeof buffer, count - bytes.size());
        in.read(buffer, static_cast<std::streamsize>(wanted));
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

// The raw text of a "fuses" value, or nothing when the file is missing or
// ends before the bytes to be read. The file is only ever positioned at
// multiples of 4 (fuse and OTP files are read in words).
bool readFuses(const std::string& path, std::uint32_t offset, std::uint32_t length, std::string& raw)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Offset 6 seeks to 4 and then reads and discards 2 bytes, so the next read starts at byte 6.
    in.seekg(static_cast<std::streamoff>(offset & ~std::uint32_t{3}));
    if (readBytes(in, offset % 4).size() != offset % 4)
        return false;
    // More than 4 bytes become hex digits in file order; up to 4 bytes become a decimal number
    // below. Translation tables must use keys of the matching form.
    if (length > 4) {
        const std::string bytes = readBytes(in, length);
        if (bytes.size() != length)
            return false;
        raw = toHex(bytes);
        return true;
    }
    // Asks for a whole word even when the value is shorter; near the end of the file fewer bytes
    // are enough as long as they cover the length.
    const std::string bytes = readBytes(in, 4);
    if (bytes.size() < length)
        return false;
    std::uint32_t word = 0;
    // The first byte is the least significant. With length 2, the bytes 34 12 ff ff (hex) give the
    // word 0xffff1234, and the mask 0xffff leaves 0x1234, returned as "4660".
    for (std::size_t i = 0; i < bytes.size(); ++i)
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    // Length 4 needs its own case because shifting a 32-bit value by 32 is undefined. Length 1
    // gives the mask 255.
    const std::uint32_t mask = length >= 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * length)) - 1;
    raw = std::to_string(word & mask);
    return true;
}

std::string readValue(const BoardInfoEntry& entry, const Json::Value& element)
{
    // Text from a "par" file is returned as it stands; the translation table applies only to
    // fuses.
    if (entry.location == "par")
        return readFirstLine(entry.path);
    if (entry.location != "fuses")
        return {};
    std::string raw;
    if (!readFuses(entry.path, entry.offset, entry.length, raw)) {
        WALLBOX_LOG(4, "Entry %s: %s is missing or ends before the bytes to be read", entry.name.c_str(),
                     entry.path.c_str());
        // Returns before the translation, so a "*" row cannot turn a failed read into a plausible
        // value. The entry itself is kept, with empty content.
        return {};
    }
    return ConfigFileParser::translate(element, raw);
}

// Writes `content` into a file that is not a regular file (a device, a
// kernel attribute) with one open; no temporary file can replace those.
std::string writeInPlace(const std::string& path, const std::string& content)
{
    // Without O_CREAT the open fails if the path has vanished since the caller's check, instead of
    // leaving a regular file there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    std::string error;
    // A write may take only part of the data: if 4 of 10 bytes are accepted, the next round sends
    // the remaining 6. An interrupted call is repeated, and empty content writes nothing.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some errors show up only on close, so it is checked too, but an earlier write error is kept
    // as the cause.
    if (::close(fd) != 0 && error.empty())
        error = std::strerror(errno);
    return error;
}

std::string writeBoardFile(std::string path, const std::string& content)
{
    // A symbolic link names the file it points to: replace that file, not
    // the link.
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored)) {
        const auto target = std::filesystem::canonical(path, ignored);
        if (!ignored)
            path = target.string();
    }
    struct stat status {};
    // A path that stat() cannot reach is treated as a new file and gets mode 0644.
    if (::stat(path.c_str(), &status) != 0)
        return framework::configuration::writeFileAtomically(path, content, 0644);
    if (!S_ISREG(status.st_mode))
        return writeInPlace(path, content);
    // The replacement takes over the old file's permission bits; the mask removes the file type
    // bits from the mode.
    return framework::configuration::writeFileAtomically(path, content, status.st_mode & 07777);
}

}  // namespace

// The stream is held by reference and must outlive the parser.
ConfigFileParser::ConfigFileParser(std::ostream& out) : out_(out) {}

// Returns false on the first bad element and leaves the entries of an earlier call untouched,
// because the new list is built in a local vector and moved in only at the end. An unreadable
// backing file does not count as a failure.
bool ConfigFileParser::parseData(const std::string& path)
{
    const std::string text = readWholeFile(path);
    Json::CharReaderBuilder builder;  // comments allowed, text after the root value ignored
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        WALLBOX_LOG(3, "Error in parsing");
        return false;
    }
    std::vector<BoardInfoEntry> entries;
    // A root that is null or another non-array value still succeeds, with an empty list; only the
    // latter is logged.
    if (!root.isArray() && !root.isNull())
        WALLBOX_LOG(4, "The entry list is not a JSON array: no entries");
    for (Json::ArrayIndex index = 0; root.isArray() && index < root.size(); ++index) {
        const Json::Value& element = root[index];
        if (!element.isObject()) {
            WALLBOX_LOG(3, "Entry %u of the list is not a JSON object", index + 1);
            return false;
        }
        try {
            WALLBOX_LOG(6, "-------------------------------------");
            WALLBOX_LOG(6, "Current Entry: %s", element.get("name", "").asString().c_str());
            WALLBOX_LOG(7, "Current Entry JSON:\n%s", element.toStyledString().c_str());
            BoardInfoEntry entry = buildEntry(element);
            // One invalid name rejects the whole list, and the check comes before the backing file
            // is opened.
            if (const std::string reason = invalidName(entry); !reason.empty()) {
                WALLBOX_LOG(3, "Entry %u (%s): %s", index + 1, entry.name.c_str(), reason.c_str());
                return false;
            }
            entry.content = readValue(entry, element);
            WALLBOX_LOG(7, "Config Entry:\n%s", entry.dump().c_str());
            entries.push_back(std::move(entry));
        } catch (const Json::Exception& e) {
            WALLBOX_LOG(3, "Entry %u of the list has a value of the wrong kind: %s", index + 1, e.what());
            return false;
        }
    }
    entries_ = std::move(entries);
    out_ << "#### Begin board information ####\n";
    // setw() holds for one output only, so it is repeated for each name. Names shorter than 24
    // characters are padded on the right, and longer ones are not cut.
    for (const BoardInfoEntry& entry : entries_)
        out_ << std::left << std::setw(24) << entry.name << ": " << entry.content << "\n";
    out_ << "#### End board information ####\n";
    out_.flush();
    return true;
}

// Reads the file anew from the JSON element and neither uses nor changes the stored entries.
// Unlike in parseData(), JSON conversion errors pass on to the caller, and the names are not
// checked.
std::string ConfigFileParser::getValueInPathFile(const Json::Value& element)
{
    return readValue(buildEntry(element), element);
}

// Refusals come before anything is written, and each failure is reported as a WriteError.
void ConfigFileParser::updateValueInPathFile(std::size_t index, const std::string& value)
{
    if (index >= entries_.size())
        throw WriteError("no entry " + std::to_string(index));
    BoardInfoEntry& entry = entries_[index];
    if (entry.location == "fuses")
        throw WriteError("property " + entry.name + " is kept in fuses and cannot be written");
    // Reading takes only the first line back, so anything after a line feed would be lost at the
    // next start. The value "42" is stored as "42" plus a line feed and read again as "42".
    if (value.find('\n') != std::string::npos)
        throw WriteError("a value of property " + entry.name + " must not contain a line feed");
    const std::string error = writeBoardFile(entry.path, value + "\n");
    if (!error.empty()) {
        WALLBOX_LOG(3, "setProperty: Unable to write %s: %s", entry.path.c_str(), error.c_str());
        throw WriteError("property " + entry.name + " could not be written: " + error);
    }
    // Set only after the write succeeded, so a failed write leaves the previous value in the
    // entry.
    entry.content = value;
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal and
// gives 8. Empty text gives 0 silently; text without a leading number and numbers beyond 64 bits
// give 0 with a log message.
std::int64_t ConfigFileParser::convert(const std::string& text)
{
    if (text.empty())
        return 0;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str()) {
        WALLBOX_LOG(3, "Invalid-Argument: could not convert value: %s", text.c_str());
        return 0;
    }
    if (errno == ERANGE) {
        WALLBOX_LOG(3, "Out-Of-Range: could not convert value: %s", text.c_str());
        return 0;
    }
    return value;
}

// Looks for the exact raw text first, then for "*", and otherwise returns the raw text. With rows
// "1": "A" and "*": "other", raw "1" gives "A" and raw "2" gives "other". A row whose value is not
// a string is passed over as if it were absent.
std::string ConfigFileParser::translate(const Json::Value& element, const std::string& raw)
{
    if (!element.isObject() || !element.isMember("translate"))
        return raw;
    const Json::Value& table = element["translate"];
    if (!table.isObject())
        return raw;
    if (table.isMember(raw) && table[raw].isString())
        return table[raw].asString();
    if (table.isMember("*") && table["*"].isString())
        return table["*"].asString();
    return raw;
}

}  // namespace plaqued
