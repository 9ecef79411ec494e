#pragma once

// A libmodbus TCP client of the tests, as the energy manager's meter client
// uses the library: one connection, a unit id, a response time-out.

#include "Deadline.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <modbus/modbus.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace metertest {

class ModbusClient {
public:
    // The default time-out is a deadline for an answer that comes (with the
    // build's margin); a test that waits for none gives a short one.
    ModbusClient(std::uint16_t port, int unitId,
                 std::chrono::milliseconds timeout = testtools::scaled(std::chrono::seconds(5)))
        : context_(modbus_new_tcp("127.0.0.1", port))
    {
        if (!context_)
            throw std::runtime_error("modbus_new_tcp failed");
        modbus_set_slave(context_.get(), unitId);
        setTimeout(timeout);
    }

    // The response time-out of the requests from now on.
    void setTimeout(std::chrono::milliseconds timeout)
    {
        const auto ms = timeout.count();
        modbus_set_response_timeout(context_.get(), static_cast<std::uint32_t>(ms / 1000),
                                    static_cast<std::uint32_t>((ms % 1000) * 1000));
    }

    // modbus_connect; the errno text on failure.
    std::optional<std::string> connect()
    {
        if (modbus_connect(context_.get()) == 0)
            return std::nullopt;
        return std::string(modbus_strerror(errno));
    }

    // Input registers (function 4); nothing on any error, whose text is kept.
    std::optional<std::vector<std::uint16_t>> readInput(int address, int count)
    {
        std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
        if (modbus_read_input_registers(context_.get(), address, count, words.data()) != count) {
            error = modbus_strerror(errno);
            return std::nullopt;
        }
        return words;
    }

    std::optional<std::vector<std::uint16_t>> readHolding(int address, int count)
    {
        std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
        if (modbus_read_registers(context_.get(), address, count, words.data()) != count) {
            error = modbus_strerror(errno);
            return std::nullopt;
        }
        return words;
    }

    std::string error;

private:
    struct Deleter {
        void operator()(modbus_t* context) const
        {
            modbus_close(context);
            modbus_free(context);
        }
    };
    std::unique_ptr<modbus_t, Deleter> context_;
};

// The decodings of the energy manager's meter client, in mA.
inline std::uint32_t floatAbcd_mA(std::uint16_t high, std::uint16_t low)
{
    const std::uint16_t words[2] = {high, low};
    const float amperes = modbus_get_float_abcd(words);
    return amperes <= 0.0f ? 0u : static_cast<std::uint32_t>(amperes * 1000.0f);
}
inline std::uint32_t highFirst(std::uint16_t first, std::uint16_t second)
{
    return static_cast<std::uint32_t>(first) << 16 | second;
}

}  // namespace metertest
