#pragma once

#include <kex/ChargePlatform.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace PowerBoardManager {

// Tells which of the board's fault codes are warnings and which are errors,
// from the list of warning codes per EVSE system type in the XML file
// "listOfWarnings.conf":
//
//   <HM><warnings><code>12</code><code>40</code></warnings></HM>
//   <HP><warnings>...</warnings></HP>
//
// The top-level element is the system type's two-letter code; every child of
// its "warnings" element holds one fault code in decimal (the child names are
// not looked at). The file is read once, by the constructor; a file that is
// missing, unreadable or malformed gives no warning codes, so every fault
// code counts as an error. A missing file is logged once, by the
// constructor, at warning.
//
// Immutable after construction: any thread may call splitFaultCodes. Shared
// between the PowerBoard and its EVSE notification (std::shared_ptr).
class ErrorParser {
public:
    static constexpr const char* defaultDirectory = "/usr/share/tessard/";
    static constexpr const char* fileName = "listOfWarnings.conf";

    // Reads `directory` + "listOfWarnings.conf" (a "/" is put between them
    // when `directory` does not end in one) and logs at warning when there is
    // no such file. Never throws for the file.
    ErrorParser(Kovanta_ChargePlatform::EvseSystemType systemType, const std::string& directory = defaultDirectory);

    // The warning codes that `path` lists for `systemType`; empty on any
    // failure (file, XML, a system type without a name, no element for it, a
    // child whose text does not begin with a number). A child's text is read
    // like std::stoi: leading blanks skipped, the first non-digit ends it.
    static std::set<std::int32_t> readWarningCodes(const std::string& path,
                                                   Kovanta_ChargePlatform::EvseSystemType systemType);

    // Appends each fault code to `warnings` when it is a warning code, else
    // to `errors`, both in the order of `faultCodes`.
    void splitFaultCodes(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& faultCodes,
                         std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors,
                         std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings) const;

    const std::string& path() const { return path_; }
    const std::set<std::int32_t>& warningCodes() const { return warningCodes_; }

private:
    std::string path_;
    std::set<std::int32_t> warningCodes_;
};

}  // namespace PowerBoardManager
