#pragma once

#include "plaqued/src/BoardInfoEntry.hpp"

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace plaqued {

// The entry list of plaqued: a JSON array of entries, each naming a D-Bus
// property and the file its value is kept in. parseData reads the list and
// every value once at start; updateValueInPathFile writes a new value back.
// Everything runs on the main thread (at start, then from the main loop).
class ConfigFileParser {
public:
    // A write that is refused or fails; what() says why. The entry keeps
    // its old content.
    class WriteError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // `out` receives the board-information block (standard output in the
    // daemon); it must outlive the parser.
    explicit ConfigFileParser(std::ostream& out);

    // Reads the entry list at `path` (comments allowed, text after the root
    // value ignored), reads every entry's value from its backing file and
    // prints the board-information block. False, with the reason logged at
    // priority 3, when the file cannot be parsed as JSON, an entry is not an
    // object or has a key of a kind that cannot be converted, or a name is
    // not valid on D-Bus (object path, interface or property name); the
    // entries are then left empty and nothing is printed. A root that is not
    // an array gives no entries.
    bool parseData(const std::string& path);

    // The entries in list order; an entry's position is its index.
    const std::vector<BoardInfoEntry>& entries() const { return entries_; }

    // The value of one list element, read from its backing file now:
    // "par" the first line without its line feed, "fuses" the bytes at
    // offset and length (decimal for up to 4 bytes, else lowercase hex)
    // through translate; empty for any other location, a missing file or a
    // file that ends before the bytes to be read.
    static std::string getValueInPathFile(const Json::Value& element);

    // Writes `value` and a line feed to the backing file of entry `index`
    // and makes it the entry's content. The file is replaced atomically (a
    // temporary file with the old file's mode, renamed over it); a file that
    // is not a regular file (a device or kernel attribute) is written in
    // place with one open. Throws WriteError when the entry's value lives in
    // fuses, the value holds a line feed, or the write fails.
    void updateValueInPathFile(std::size_t index, const std::string& value);

    // Text to number with automatic base ("0x" hex, leading "0" octal, else
    // decimal). Empty text gives 0; text without digits or out of the 64-bit
    // range is logged at priority 3 and gives 0.
    static std::int64_t convert(const std::string& text);

    // The published text of a raw fuses value: the element's "translate"
    // member under the raw text, else under "*", else the raw text itself.
    static std::string translate(const Json::Value& element, const std::string& raw);

private:
    std::ostream& out_;
    std::vector<BoardInfoEntry> entries_;
};

}  // namespace plaqued
