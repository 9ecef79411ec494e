/*
 * Supplies the texts of the library's exceptions. Fixed texts are returned as literals; those with
 * numbers are put together in the constructor, so what() only hands out a finished string and can
 * stay noexcept.
 */
#include <kex/Exceptions.hpp>

namespace Kex {

namespace {

std::string outOfRangeMessage(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum)
{
    return "value (" + std::to_string(value) + ") is out of range (" + std::to_string(minimum) + "-" +
           std::to_string(maximum) + ")";
}

}  // namespace

const char* SendingCommandFailure::what() const noexcept { return "sending command failed"; }

const char* ReadingResponseFailure::what() const noexcept { return "reading response failed"; }

const char* StateUnknown::what() const noexcept { return "state is unknown"; }

const char* NoAckReceived::what() const noexcept { return "no ack received"; }

// The limits are only quoted, not checked: the thrower has already compared. Value 70 with limits
// 6 and 32 reads "value (70) is out of range (6-32)".
OutOfRange::OutOfRange(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum)
    : std::out_of_range(outOfRangeMessage(value, minimum, maximum))
{
}

const char* CrcNotFound::what() const noexcept { return "no CRC found"; }

CrcIncorrect::CrcIncorrect(std::uint32_t received, std::uint32_t calculated)
    : message_("CRC incorrect: received " + std::to_string(received) + ", but calculated " +
               std::to_string(calculated))
{
}

// The pointer is valid only while this exception object lives.
const char* CrcIncorrect::what() const noexcept { return message_.c_str(); }

InterpretationFailure::InterpretationFailure() : message_("failure when interpreting message from Power Board") {}

const char* InterpretationFailure::what() const noexcept { return message_.c_str(); }

}  // namespace Kex
