#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// Failures of the KEX library. Each has a fixed text (or one built from its
// numbers); callers add context where they log them.
namespace Kex {

// A request frame was not written completely.
class SendingCommandFailure : public std::exception {
public:
    const char* what() const noexcept override;
};

// No response arrived within the read time-out, or the read failed.
class ReadingResponseFailure : public std::exception {
public:
    const char* what() const noexcept override;
};

// A name or value the board reported is not in the library's tables.
class StateUnknown : public std::exception {
public:
    const char* what() const noexcept override;
};

// An action command was not acknowledged with "RSP_OK".
class NoAckReceived : public std::exception {
public:
    const char* what() const noexcept override;
};

// A command argument outside its limits; nothing was sent.
// Message: "value (V) is out of range (MIN-MAX)".
class OutOfRange : public std::out_of_range {
public:
    OutOfRange(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum);
};

// A response frame lacks its CRC field while CRC checking is on.
class CrcNotFound : public std::exception {
public:
    const char* what() const noexcept override;
};

// The CRC of a response frame does not match its data.
// Message: "CRC incorrect: received R, but calculated C".
class CrcIncorrect : public std::exception {
public:
    CrcIncorrect(std::uint32_t received, std::uint32_t calculated);
    const char* what() const noexcept override;

private:
    std::string message_;
};

// A response frame could not be interpreted (missing key, bad number, ...).
class InterpretationFailure : public std::exception {
public:
    InterpretationFailure();
    const char* what() const noexcept override;

private:
    std::string message_;
};

}  // namespace Kex
