#include "Wire.hpp"

#include <cstdio>

namespace kexsim::wire {

std::uint16_t crc16(std::string_view data)
{
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1U) != 0;
            const bool top = (crc & 0x8000U) != 0;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (in != top)
                crc ^= 0x1021U;
        }
    }
    return crc;
}

std::string printable(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (unsigned char c : data) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

namespace {

std::optional<std::uint16_t> parseCrcField(std::string_view field)
{
    if (field.empty() || field.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFU)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Request parseRequest(std::string_view frame)
{
    Request request;
    std::string_view body = frame;
    if (!body.empty() && body.front() == '*')
        body.remove_prefix(1);
    if (!body.empty() && body.back() == '\r')
        body.remove_suffix(1);

    std::string_view payload = body;
    if (const auto colon = body.find(':'); colon != std::string_view::npos) {
        payload = body.substr(0, colon);
        request.hasCrcField = true;
        request.crc = parseCrcField(body.substr(colon + 1));
        request.crcMatches = request.crc && *request.crc == crc16(payload);
    }
    if (const auto comma = payload.find(','); comma != std::string_view::npos) {
        request.command = std::string(payload.substr(0, comma));
        request.argument = std::string(payload.substr(comma + 1));
        request.hasArgument = true;
    } else {
        request.command = std::string(payload);
    }
    return request;
}

namespace {

std::string frameAround(ReplyShape shape, const std::string& data, bool withCrc, const FrameFaults& faults)
{
    const bool crcField = withCrc || faults.wrongCrc || faults.doubleColon;
    std::string field;
    if (crcField) {
        std::uint16_t crc = crc16(data);
        if (faults.wrongCrc)
            crc = static_cast<std::uint16_t>(crc + 1);
        field = ":" + std::to_string(crc);
        if (faults.doubleColon)
            field += field;
    }
    if (shape == ReplyShape::Status)
        return data + field + "\r\n";
    return data + (crcField ? field + "\r\n" : std::string()) + ".\r\n";
}

std::string filler(ReplyShape shape, std::size_t length, char fill)
{
    constexpr std::size_t lineOverhead = 7;  // "XPAD " and "\r\n"
    if (shape == ReplyShape::Keyed && length > lineOverhead)
        return "XPAD " + std::string(length - lineOverhead, fill) + "\r\n";
    return std::string(length, fill == 'x' ? ' ' : fill);
}

}  // namespace

std::string replyFrame(ReplyShape shape, const std::string& data, bool withCrc, FrameFaults faults)
{
    std::string frame = frameAround(shape, data, withCrc, faults);
    if (frame.size() >= faults.padTo)
        return frame;
    // The CRC digits change with the filler: try lengths around the estimate
    // and a few filler characters (none of them part of a number) for an exact fit.
    const std::size_t estimate = faults.padTo - frame.size();
    for (char fill : {'x', '_', '#', '~'}) {
        for (std::size_t delta = 0; delta <= 6; ++delta) {
            for (std::size_t length : {estimate + delta, estimate - delta}) {
                if (length == 0 || length > faults.padTo)
                    continue;
                std::string candidate = frameAround(shape, filler(shape, length, fill) + data, withCrc, faults);
                if (candidate.size() == faults.padTo)
                    return candidate;
            }
        }
    }
    return frameAround(shape, filler(shape, estimate, 'x') + data, withCrc, faults);
}

std::string padLine(const std::string& line, std::size_t length)
{
    if (line.size() >= length)
        return line;
    return std::string(length - line.size(), ' ') + line;
}

}  // namespace kexsim::wire
