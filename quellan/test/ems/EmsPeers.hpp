#pragma once

// The energy-management registers against the fake peers: the fixture of
// quellan's peer tests (private bus, fake tessard, morvend and lumend, the
// default main context on a thread of its own, a state object with a
// filled proxy container) plus a fake gatewarden, and the Modbus server
// with the real register map on 127.0.0.1 with a libmodbus client.
//
// Registers are also read directly on the test thread (as the server
// thread would); the values of container proxies follow the fakes'
// PropertiesChanged through the main-context thread, hence the waits.

#include "QuellanPeers.hpp"
#include "ServerTestSupport.hpp"
#include "SilentPeer.hpp"

#include "modbussrv/Exception.hpp"
#include "modbussrv/TcpServer.hpp"

#include <peers/FakeGatewarden.hpp>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emstest {

using namespace std::chrono_literals;

// What a register's read gave: its value, or the Modbus exception's code
// and text.
struct Outcome {
    std::optional<uint32_t> value;
    int code = 0;
    std::string text;

    bool isValue(uint32_t expected) const { return value && *value == expected; }
    bool isFailure(int expectedCode, const std::string& textPart) const
    {
        return !value && code == expectedCode && text.find(textPart) != std::string::npos;
    }
};

template <typename Reg>
Outcome outcomeOf(Reg& reg)
{
    try {
        return {static_cast<uint32_t>(reg.read()), 0, {}};
    } catch (const modbussrv::Exception& e) {
        return {std::nullopt, e.getCode(), e.what()};
    }
}

// A Modbus reply: the words read, or the exception code (0: none).
struct Reply {
    int exception = 0;
    std::vector<uint16_t> words;
};

inline bool operator==(const Reply& a, const Reply& b)
{
    return a.exception == b.exception && a.words == b.words;
}

inline std::ostream& operator<<(std::ostream& out, const Reply& reply)
{
    if (reply.exception)
        return out << "exception " << reply.exception;
    out << "words";
    for (uint16_t word : reply.words)
        out << " " << word;
    return out;
}

inline Reply words(std::vector<uint16_t> values)
{
    return {0, std::move(values)};
}
inline Reply exception(int code)
{
    return {code, {}};
}

using quellantest::SilentPeer;

class EmsPeers : public quellantest::QuellanPeers {
protected:
    ~EmsPeers() override { stopServer(); }

    // Whether `reg` reads `expected` within the deadline.
    template <typename Reg>
    bool readsEventually(Reg& reg, uint32_t expected, std::chrono::milliseconds timeout = 5s)
    {
        return testtools::eventually([&] { return outcomeOf(reg).isValue(expected); }, timeout);
    }
    // Whether `reg` fails with `code` and a text containing `textPart`
    // within the deadline.
    template <typename Reg>
    bool failsEventually(Reg& reg, int code, const std::string& textPart, std::chrono::milliseconds timeout = 5s)
    {
        return testtools::eventually([&] { return outcomeOf(reg).isFailure(code, textPart); }, timeout);
    }

    // The server with the real map on 127.0.0.1 and a free port, running on
    // a thread of its own, and a connected client.
    void startServer()
    {
        port = servertest::freePort();
        server = std::make_unique<modbussrv::TcpServer>(*state, "lo", port, false);
        runDone = std::async(std::launch::async, [this] { server->run(); });
        client = std::make_unique<servertest::Client>("127.0.0.1", port);
        ASSERT_TRUE(client->connect());
    }
    void stopServer()
    {
        if (!server)
            return;
        client.reset();
        state->refreshTcp();
        runDone.wait();
        server.reset();
    }

    // Function code 4 (3 with `holding`).
    Reply read(uint16_t address, int quantity, bool holding = false)
    {
        std::vector<uint16_t> values(static_cast<std::size_t>(quantity));
        const int count = holding ? modbus_read_registers(client->get(), address, quantity, values.data())
                                  : modbus_read_input_registers(client->get(), address, quantity, values.data());
        if (count < 0)
            return exception(errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 16 ? errno - MODBUS_ENOBASE : -1);
        return words(values);
    }
    // Function code 6; the exception code, 0 for the normal echo.
    int write(uint16_t address, uint16_t value)
    {
        if (modbus_write_register(client->get(), address, value) >= 0)
            return 0;
        return errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 16 ? errno - MODBUS_ENOBASE : -1;
    }
    // Function code 16.
    int write(uint16_t address, const std::vector<uint16_t>& values)
    {
        if (modbus_write_registers(client->get(), address, static_cast<int>(values.size()), values.data()) >= 0)
            return 0;
        return errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 16 ? errno - MODBUS_ENOBASE : -1;
    }

    // Whether `read` answers `expected` within the deadline.
    bool answersEventually(uint16_t address, int quantity, const Reply& expected,
                           std::chrono::milliseconds timeout = 5s)
    {
        return testtools::eventually([&] { return read(address, quantity) == expected; }, timeout);
    }

    // How many records of `priority` contain `part`.
    std::size_t countLogged(int priority, const std::string& part) const
    {
        std::size_t count = 0;
        for (const auto& message : journal.messages(priority))
            if (message.find(part) != std::string::npos)
                ++count;
        return count;
    }

    testtools::FakeGatewarden gatewarden{bus.address()};
    uint16_t port = 0;
    std::unique_ptr<modbussrv::TcpServer> server;
    std::future<void> runDone;
    std::unique_ptr<servertest::Client> client;
};

}  // namespace emstest
