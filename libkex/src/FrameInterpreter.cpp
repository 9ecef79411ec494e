/*
 * Takes one reply of the board apart and hands out its values in typed form. Both loaders cut the
 * footer, split off the CRC and check it; loadPositionalFrame() then sets a cursor on the first
 * number, while loadKeyedFrame() fills a map of key and value texts. The readers work on this
 * shared state, so a load must have succeeded before values are read, and the next load replaces
 * the payload. Conversion errors surface as InterpretationFailure, whereas a missing or differing
 * CRC has exceptions of its own.
 */
#include <kex/FrameInterpreter.hpp>

#include <kex/CommandSet.hpp>
#include <kex/Crc16.hpp>
#include <kex/Exceptions.hpp>
#include <kex/logging/Logger.hpp>

#include <cctype>
#include <climits>
#include <limits>
#include <stdexcept>

namespace Kex {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs a conversion; any failure on the way becomes Kex::InterpretationFailure.
template <typename Convert>
auto convertOrFail(Convert convert) -> decltype(convert())
{
    try {
        return convert();
    } catch (const InterpretationFailure&) {
        // Rethrown as it is, so the original exception object reaches the caller instead of a new
        // one.
        throw;
    } catch (const std::exception&) {
        throw InterpretationFailure();
    }
}

// std::stoul and std::stoull accept a "-" and wrap the number around; a board
// value with a sign is refused instead when it is read as unsigned.
void refuseSign(const std::string& text)
{
    for (const char c : text) {
        // The standard conversions skip leading white space too, so " -5" has to be recognised as
        // negative. Only the first other character counts; the rest is left to the conversion.
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (c == '-')
            throw std::invalid_argument("negative value read as unsigned");
        return;
    }
}

// Returns at least one part, since text without a separator comes back whole. Empty parts are
// kept: "1,,2" gives "1", "" and "2", so positions in a list do not shift.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

}  // namespace

// Read while a frame is being loaded, so a change affects the next load and not the values already
// taken apart.
void FrameInterpreter::setCrcCheck(bool check) { crcCheck_ = check; }

// This reply ends at its first line break. The footers below start with a point, which tells the
// end of the reply from the "\r\n" between its lines.
std::string FrameInterpreter::getEvseStatusFrameFooter() { return "\r\n"; }
std::string FrameInterpreter::getEvseStatusExtendedFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getVersionInfoFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getChargeInfoFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getStatisticsFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getConfigStatusFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getConfigStatusExtendedFrameFooter() { return ".\r\n"; }
std::string FrameInterpreter::getBasicInfoFrameFooter() { return ".\r\n"; }

void FrameInterpreter::loadFrame(const std::string& footer, const std::string& frame)
{
    // Checked before any member is changed, so a refused frame leaves the previous one loaded. A
    // frame of exactly maxFrameLength bytes is accepted.
    if (frame.size() > maxFrameLength) {
        logging::log(LOG_NOTICE, "Response of %lu bytes refused: longer than %lu bytes",
                     static_cast<unsigned long>(frame.size()), static_cast<unsigned long>(maxFrameLength));
        throw InterpretationFailure();
    }
    footer_ = footer;
    payload_ = frame;
    receivedCrc_ = 0;
}

void FrameInterpreter::loadPositionalFrame(const std::string& footer, const std::string& frame)
{
    loadFrame(footer, frame);
    // The order matters: the CRC covers the payload without footer and CRC field, so both must be
    // gone before the check, and no value is searched for until the check has passed.
    disassembleFrame();
    checkCrcIsCorrect();
    extractPayloadValues();
}

void FrameInterpreter::loadKeyedFrame(const std::string& footer, const std::string& frame)
{
    loadFrame(footer, frame);
    parseFrame();
}

void FrameInterpreter::parseFrame()
{
    disassembleFrame();
    checkCrcIsCorrect();
    parsePayload();
}

void FrameInterpreter::disassembleFrame()
{
    removeFooter();
    seperateCrcAndPayload();
}

void FrameInterpreter::removeFooter()
{
    // Cuts at the first footer and drops everything behind it. A frame without the footer is not
    // refused here but kept whole.
    const auto end = payload_.find(footer_);
    if (end != std::string::npos)
        payload_.erase(end);
}

void FrameInterpreter::seperateCrcAndPayload()
{
    receivedCrc_ = 0;
    const auto separator = payload_.find(':');
    if (crcCheck_) {
        // With the check on, exactly one colon with text behind it is required: "12 5:4660" gives
        // payload "12 5" and CRC 4660, while "12 5", "12 5:" and "1:2:3" throw CrcNotFound.
        const bool oneSeparator = separator != std::string::npos && payload_.find(':', separator + 1) == std::string::npos;
        if (!oneSeparator || separator + 1 == payload_.size())
            throw CrcNotFound();
        // Read as a signed int and compared as unsigned: "-1" stands for 4294967295.
        const int crc = convertOrFail([&] { return std::stoi(payload_.substr(separator + 1)); });
        receivedCrc_ = static_cast<std::uint32_t>(crc);
    }
    // Done with the check off as well, so that a CRC sent anyway is not taken for a further value.
    if (separator != std::string::npos)
        payload_.erase(separator);
}

void FrameInterpreter::checkCrcIsCorrect() const
{
    if (!crcCheck_)
        return;
    // crc16() yields at most 65535, so a larger received number, including a wrapped negative one,
    // cannot match.
    const std::uint32_t calculated = crc16(payload_);
    if (calculated != receivedCrc_)
        throw CrcIncorrect(receivedCrc_, calculated);
}

// Reads lines of key, blanks and value. "TO 30\r\nSI 5" stores TO as "30", continues at position 7
// and stores SI as "5". A value runs to the line end and may contain blanks itself.
void FrameInterpreter::parsePayload()
{
    keyValues_.clear();
    std::size_t position = 0;
    for (;;) {
        const auto blank = payload_.find(' ', position);
        if (blank == std::string::npos)
            return;
        auto valueStart = payload_.find_first_not_of(' ', blank);
        if (valueStart == std::string::npos)
            valueStart = payload_.size();  // only blanks up to the end: an empty value
        const auto lineEnd = payload_.find("\r\n", valueStart);
        const auto valueLength = lineEnd == std::string::npos ? std::string::npos : lineEnd - valueStart;
        // emplace() does not overwrite, so the first of two equal keys wins.
        keyValues_.emplace(payload_.substr(position, blank - position), payload_.substr(valueStart, valueLength));
        if (lineEnd == std::string::npos)
            return;
        position = lineEnd + 2;
    }
}

// Finds the next number at or after `from`; length 0 means there is none. In "7 -3.5", a search
// from 1 meets the digit at 3, takes in the sign at 2 and returns start 2, length 4. The sign is
// only looked for within the searched part, which also keeps the index from going below zero.
FrameInterpreter::NumberMatch FrameInterpreter::findNumber(const std::string& text, std::size_t from)
{
    const auto size = text.size();
    for (auto i = from; i < size; ++i) {
        // A number may start with its point, as in ".5".
        const bool startsWithPoint = text[i] == '.' && i + 1 < size && isDigit(text[i + 1]);
        if (!isDigit(text[i]) && !startsWithPoint)
            continue;
        auto end = i;
        while (end < size && isDigit(text[end]))
            ++end;
        // The point belongs to the number only if a digit follows; "5." yields "5".
        if (end + 1 < size && text[end] == '.' && isDigit(text[end + 1])) {
            ++end;
            while (end < size && isDigit(text[end]))
                ++end;
        }
        // A "-" right before the number is its sign.
        const auto start = i > from && text[i - 1] == '-' ? i - 1 : i;
        return {start, end - start};
    }
    return {size, 0};
}

void FrameInterpreter::extractPayloadValues()
{
    // Leaves the cursor on the first number, so that one is read without advancing first. A
    // payload without numbers is refused.
    cursor_ = findNumber(payload_, 0);
    if (cursor_.length == 0)
        throw InterpretationFailure();
}

void FrameInterpreter::advanceCursor()
{
    // Once the numbers have run out the cursor stays empty, and reading it fails in cursorText()
    // rather than giving a zero.
    if (cursor_.length != 0)
        cursor_ = findNumber(payload_, cursor_.start + cursor_.length);
}

std::string FrameInterpreter::cursorText() const
{
    if (cursor_.length == 0)
        throw InterpretationFailure();
    return payload_.substr(cursor_.start, cursor_.length);
}

// The unused type<> argument selects the overload, as functions cannot be overloaded by return
// type alone.
float FrameInterpreter::currentPayloadValue(type<float>) const
{
    return convertOrFail([&] { return std::stof(cursorText()); });
}

long double FrameInterpreter::currentPayloadValue(type<long double>) const
{
    return convertOrFail([&] { return std::stold(cursorText()); });
}

// Reads the whole part of a decimal number: std::stoi stops at the point, so "12.7" gives 12.
int FrameInterpreter::currentPayloadValue(type<int>) const
{
    return convertOrFail([&] { return convertValue(cursorText(), type<int>{}); });
}

// The cursor text includes the sign, so "-3" is refused here instead of being read as 3.
unsigned int FrameInterpreter::currentPayloadValue(type<unsigned int>) const
{
    return convertOrFail([&] { return convertValue(cursorText(), type<unsigned int>{}); });
}

unsigned long long FrameInterpreter::currentPayloadValue(type<unsigned long long>) const
{
    return convertOrFail([&] { return convertValue(cursorText(), type<unsigned long long>{}); });
}

// Counts the numbers from the cursor to the end on a copy, so the cursor itself does not move. The
// answer therefore depends on how many values have been read before the call.
bool FrameInterpreter::isThreePhase() const
{
    int count = 0;
    for (auto match = cursor_; match.length != 0; match = findNumber(payload_, match.start + match.length))
        ++count;
    return count > singlePhaseValueCount_;
}

std::string FrameInterpreter::getValueString(const std::string& key) const
{
    const auto found = keyValues_.find(key);
    if (found == keyValues_.end()) {
        logging::log(LOG_NOTICE, "Parameter \"%s\" not included in message", key.c_str());
        throw InterpretationFailure();
    }
    if (!isAscii(found->second)) {
        logging::log(LOG_NOTICE, "Non-ASCII characters detected in \"%s\"", key.c_str());
        throw InterpretationFailure();
    }
    return found->second;
}

// Covers a missing key and a non-ASCII value. Either one leaves two journal entries, one from the
// inner call and one from here.
std::string FrameInterpreter::getValueString(const std::string& key, const std::string& defaultValue) const
{
    try {
        return getValueString(key);
    } catch (const InterpretationFailure&) {
        logging::log(LOG_NOTICE, "Interpretation failure of data point %s - will use default value \"%s\"",
                     key.c_str(), defaultValue.c_str());
        return defaultValue;
    }
}

template <typename T>
T FrameInterpreter::getValue(const std::string& key) const
{
    return convertOrFail([&] { return convertValue(getValueString(key), type<T>{}); });
}

// The default replaces only a value that getValueString() refuses. A value that is present but
// cannot be converted, such as "x" for a number, still throws InterpretationFailure. The default
// is converted like a received text, so it must be valid for T.
template <typename T>
T FrameInterpreter::getValue(const std::string& key, const std::string& defaultValue) const
{
    return convertOrFail([&] { return convertValue(getValueString(key, defaultValue), type<T>{}); });
}

// One part that cannot be converted fails the whole list; an entry is never skipped.
template <typename T>
std::vector<T> FrameInterpreter::getValueList(const std::string& key, const std::string& defaultValue) const
{
    std::vector<T> values;
    for (const auto& part : split(getValueString(key, defaultValue), ','))
        values.push_back(convertOrFail([&] { return convertValue(part, type<T>{}); }));
    return values;
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here. A new type needs its own line.
template unsigned int FrameInterpreter::getValue<unsigned int>(const std::string&) const;
template bool FrameInterpreter::getValue<bool>(const std::string&) const;
template int FrameInterpreter::getValue<int>(const std::string&) const;
template unsigned long long FrameInterpreter::getValue<unsigned long long>(const std::string&) const;
template std::string FrameInterpreter::getValue<std::string>(const std::string&) const;
template unsigned int FrameInterpreter::getValue<unsigned int>(const std::string&, const std::string&) const;
template bool FrameInterpreter::getValue<bool>(const std::string&, const std::string&) const;
template int FrameInterpreter::getValue<int>(const std::string&, const std::string&) const;
template unsigned long long FrameInterpreter::getValue<unsigned long long>(const std::string&,
                                                                           const std::string&) const;
template std::string FrameInterpreter::getValue<std::string>(const std::string&, const std::string&) const;
template std::vector<unsigned int> FrameInterpreter::getValueList<unsigned int>(const std::string&,
                                                                                const std::string&) const;
template std::vector<int> FrameInterpreter::getValueList<int>(const std::string&, const std::string&) const;

std::string FrameInterpreter::convertValue(const std::string& text, type<std::string>) { return text; }

long long FrameInterpreter::convertValue(const std::string& text, type<long long>) { return std::stoll(text, nullptr, 10); }

int FrameInterpreter::convertValue(const std::string& text, type<int>) { return std::stoi(text, nullptr, 10); }

unsigned int FrameInterpreter::convertValue(const std::string& text, type<unsigned int>)
{
    refuseSign(text);
    // unsigned long has 64 bits on 64-bit Linux, where 4294967296 would pass std::stoul and become
    // 0 in the cast; hence the comparison below.
    const unsigned long value = std::stoul(text, nullptr, 10);
    if (value > UINT_MAX)
        throw std::out_of_range("value above the unsigned 32-bit range");
    return static_cast<unsigned int>(value);
}

bool FrameInterpreter::convertValue(const std::string& text, type<bool>)
{
    refuseSign(text);
    // Any number other than 0 is true, so "2" counts as set. Words such as "true" are not numbers
    // and fail.
    return std::stoul(text, nullptr, 10) != 0;
}

unsigned long long FrameInterpreter::convertValue(const std::string& text, type<unsigned long long>)
{
    refuseSign(text);
    return std::stoull(text, nullptr, 10);
}

bool FrameInterpreter::isAscii(const std::string& text)
{
    // The cast is needed where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison.
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

Kovanta_ChargePlatform::KexRevision FrameInterpreter::lookUpKexRevision(const std::string& name)
{
    return kexRevisionFromName(name);
}

// A value outside the table throws StateUnknown, not InterpretationFailure, so callers have to
// expect both.
std::pair<bool, bool> FrameInterpreter::lookUpPushButtonState(unsigned int value)
{
    const auto found = pushButtonStates.find(value);
    if (found == pushButtonStates.end())
        throw StateUnknown();
    return found->second;
}

}  // namespace Kex
