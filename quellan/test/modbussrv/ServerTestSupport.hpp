#pragma once

// What the Modbus server tests share: the state object as a gmock, a free
// port and a libmodbus client on the loopback.

#include "Eventually.hpp"
#include "dbus/ProxyContainer.hpp"
#include "nmstate/IssuesHandler.hpp"
#include "nmstate/QuellanState.hpp"

#include <gmock/gmock.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

// The state object without storage: the issue list is the real one (so the
// tests read it back), everything the server asks of it is mocked.
class MockState : public nmstate::QuellanState {
public:
    explicit MockState(dbus::ProxyContainer& proxies) : QuellanState(proxies, NoStorage{}) {}

    MOCK_METHOD(bool, isSystemReady, (), (override));
    MOCK_METHOD(std::string, getNetworkInterface, (), (override));
    MOCK_METHOD(unsigned, getPort, (), (override));
    // Read by the life monitor that the real map's LifeBit register builds.
    MOCK_METHOD(unsigned, getCommunicationTimeout, (), (override));
    MOCK_METHOD(void, emitNewIssues, (uint32_t, const std::vector<std::string>&), (override));
    MOCK_METHOD(void, emitClearedIssues, (uint32_t, const std::vector<std::string>&), (override));

    std::set<nmstate::Issue> activeIssues() const
    {
        std::set<nmstate::Issue> issues;
        for (const auto& [time, issue] : getActiveIssues())
            issues.insert(issue);
        return issues;
    }
};

// A port on 127.0.0.1 that the kernel just handed out and nobody holds.
inline uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// A libmodbus TCP client. connect() retries until the deadline, because the
// server listens anew after every connection.
class Client {
public:
    Client(const std::string& address, uint16_t port) : context_(modbus_new_tcp(address.c_str(), port))
    {
        if (!context_)
            throw std::runtime_error("modbus_new_tcp failed");
        modbus_set_response_timeout(context_.get(), 5, 0);
    }

    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return testtools::eventually([this] { return modbus_connect(context_.get()) == 0; }, timeout);
    }
    bool tryConnectOnce() { return modbus_connect(context_.get()) == 0; }
    // Whether EvseState (1002) says, within the deadline, that quellan has
    // read that morvend is ready: a HEMS waits for it before its requests
    // of the rest of the map.
    bool waitForSystemReady(std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return testtools::eventually(
            [this] {
                uint16_t evseState = 0;
                return modbus_read_input_registers(context_.get(), 1002, 1, &evseState) == 1 && evseState != 0;
            },
            timeout);
    }
    void close() { modbus_close(context_.get()); }
    modbus_t* get() { return context_.get(); }

    // Sends `pdu` (function code and data) with unit id 0xFF and returns the
    // reply's PDU (function code and data); empty when no reply came.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& pdu)
    {
        std::vector<uint8_t> raw{0xFF};
        raw.insert(raw.end(), pdu.begin(), pdu.end());
        if (modbus_send_raw_request(context_.get(), raw.data(), static_cast<int>(raw.size())) < 0)
            return {};
        uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        const int length = modbus_receive_confirmation(context_.get(), reply);
        const int header = modbus_get_header_length(context_.get());
        if (length <= header)
            return {};
        return std::vector<uint8_t>(reply + header, reply + length);
    }

    // Sends `pdu` on the connection's socket as it stands, in a frame whose
    // MBAP header announces it (transaction 1, unit id 0xFF), also when the
    // library would refuse to build it, and returns the reply's PDU; empty
    // when no whole reply came within 5 s. With `cuts` (offsets into the
    // frame, ascending), the frame goes out in pieces 20 ms apart, as a slow
    // link delivers it.
    std::vector<uint8_t> exchangeFrame(const std::vector<uint8_t>& pdu, const std::vector<std::size_t>& cuts = {})
    {
        const std::size_t length = pdu.size() + 1;
        std::vector<uint8_t> frame{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0xFF};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        const int socket = modbus_get_socket(context_.get());
        std::size_t sent = 0;
        for (std::size_t cut : cuts) {
            if (::send(socket, frame.data() + sent, cut - sent, MSG_NOSIGNAL) != static_cast<ssize_t>(cut - sent))
                return {};
            sent = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size() - sent))
            return {};
        std::vector<uint8_t> reply;
        const auto deadline = std::chrono::steady_clock::now() + testtools::scaled(std::chrono::seconds(5));
        while (reply.size() < 7 || reply.size() < 6u + ((reply[4] << 8) | reply[5])) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) != 1)
                return {};
            uint8_t buffer[MODBUS_TCP_MAX_ADU_LENGTH];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return {};
            reply.insert(reply.end(), buffer, buffer + got);
        }
        return std::vector<uint8_t>(reply.begin() + 7, reply.begin() + 6 + ((reply[4] << 8) | reply[5]));
    }

private:
    struct Free {
        void operator()(modbus_t* context) const
        {
            modbus_close(context);
            modbus_free(context);
        }
    };
    std::unique_ptr<modbus_t, Free> context_;
};

// PDU builders: function code, then 16-bit fields high byte first.
inline std::vector<uint8_t> pdu(uint8_t function, std::initializer_list<uint16_t> fields,
                                std::initializer_list<uint8_t> bytes = {})
{
    std::vector<uint8_t> result{function};
    for (uint16_t field : fields) {
        result.push_back(static_cast<uint8_t>(field >> 8));
        result.push_back(static_cast<uint8_t>(field & 0xff));
    }
    result.insert(result.end(), bytes.begin(), bytes.end());
    return result;
}

// Function code 16 with its byte count (2 x values unless given) and values.
inline std::vector<uint8_t> writeMultiple(uint16_t address, uint16_t quantity, std::initializer_list<uint16_t> values,
                                          int byteCount = -1)
{
    std::vector<uint8_t> result = pdu(16, {address, quantity});
    result.push_back(static_cast<uint8_t>(byteCount >= 0 ? byteCount : 2 * static_cast<int>(values.size())));
    for (uint16_t value : values) {
        result.push_back(static_cast<uint8_t>(value >> 8));
        result.push_back(static_cast<uint8_t>(value & 0xff));
    }
    return result;
}

// The PDU of an exception reply to `function`.
inline std::vector<uint8_t> exceptionReply(uint8_t function, uint8_t code)
{
    return {static_cast<uint8_t>(function | 0x80), code};
}

}  // namespace servertest
