#pragma once

#include <exception>
#include <string>

namespace modbussrv {

// A failure that the Modbus server answers with a Modbus exception reply:
// the message goes to the journal, the code to the client. Registers and
// request processing throw one of the four kinds below; the server loop
// catches the base class and replies with getCode().
class Exception : public std::exception {
public:
    Exception(std::string message, int code) : message_(std::move(message)), code_(code) {}
    ~Exception() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    // The Modbus exception code (1..4 below).
    virtual int getCode() const noexcept { return code_; }

private:
    std::string message_;
    int code_;
};

// Code 1, illegal function: a function code the server does not serve, or a
// register that cannot be read (write-only) or written (input register).
class IllegalFunctionCodeException : public Exception {
public:
    explicit IllegalFunctionCodeException(std::string message) : Exception(std::move(message), 1) {}
};

// Code 2, illegal data address: no block of whole registers at the
// requested addresses, a block that is not writable, or a system that is
// not ready yet.
class IllegalDataAddressException : public Exception {
public:
    explicit IllegalDataAddressException(std::string message) : Exception(std::move(message), 2) {}
};

// Code 3, illegal data value: a malformed request (quantity, byte count,
// frame length) or a value that a register refuses.
class IllegalDataValueException : public Exception {
public:
    explicit IllegalDataValueException(std::string message) : Exception(std::move(message), 3) {}
};

// Code 4, server device failure: a peer that could not be read or did not
// take a written value, or any other failure while a request was handled.
class ServerFailureException : public Exception {
public:
    explicit ServerFailureException(std::string message) : Exception(std::move(message), 4) {}
};

}  // namespace modbussrv
