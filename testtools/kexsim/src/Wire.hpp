#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The KEX wire format as the power board writes and reads it.
namespace kexsim::wire {

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
std::uint16_t crc16(std::string_view data);

// The text with CR, LF, backslash and every byte outside printable ASCII
// written as \r, \n, \\ and \xNN, for logs.
std::string printable(std::string_view data);

// A request frame "*" payload [":" crc] "\r" taken apart.
struct Request {
    std::string command;
    std::string argument;
    bool hasArgument = false;
    bool hasCrcField = false;
    std::optional<std::uint16_t> crc;  // empty when the field is not 1..5 digits up to 65535
    bool crcMatches = false;           // field present, well formed and equal to crc16(payload)
};

// `frame` holds "*" to "\r" inclusive. The payload ends at the first ":".
Request parseRequest(std::string_view frame);

enum class ReplyShape {
    Keyed,     // "KEY VALUE\r\n" lines, [":" crc "\r\n"], ".\r\n"
    Numbers,   // one line of comma-separated numbers, [":" crc "\r\n"], ".\r\n"
    Status,    // comma-separated numbers, [":" crc], "\r\n" (the plain status)
};

struct FrameFaults {
    bool wrongCrc = false;     // CRC field present, value crc+1
    bool doubleColon = false;  // CRC field written twice
    std::size_t padTo = 0;     // filler in front of the data until the frame has this length
};

// A reply frame around `data` (the lines or numbers, without any line end
// for Status, ending in "\r\n" for the other shapes).
std::string replyFrame(ReplyShape shape, const std::string& data, bool withCrc, FrameFaults faults = {});

// A frame whose data starts with filler (a "XPAD xxx" line for keyed
// frames, blanks otherwise) is still well formed, its CRC covering the filler.

// Pads a line (an acknowledgement) with leading blanks to `length` bytes.
std::string padLine(const std::string& line, std::size_t length);

}  // namespace kexsim::wire
