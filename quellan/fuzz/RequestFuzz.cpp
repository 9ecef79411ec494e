// libFuzzer target of Modbus request processing.
//
// Input: one frame as the server's receive would hand it over (MBAP header,
// function code, data), at most the 260 bytes of its query buffer. The
// frame goes through the request checks and, when it passes, is processed
// against the test map, as the server loop does it: a Modbus exception is
// answered with its code, any other std::exception with code 4. Replies go
// into a socket pair and are drained. The map is kept across inputs, so
// writes of one input are read by the next.
//
// A crash, a sanitizer report or an exception that is no std::exception is
// a finding.

#include "TestMap.hpp"
#include "framework/Logger.hpp"
#include "modbussrv/Exception.hpp"
#include "modbussrv/Request.hpp"

#include <modbus/modbus.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// Formats like the journal would, then drops the record.
__attribute__((format(printf, 5, 0))) int discardEntry(int, const char*, const char*, const char*,
                                                       const char* format, va_list args)
{
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return 0;
}

struct Harness {
    Harness()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets) != 0)
            std::abort();
        context = modbus_new_tcp("127.0.0.1", 1502);
        if (!context)
            std::abort();
        modbus_set_socket(context, sockets[0]);
    }
    ~Harness()
    {
        modbus_set_socket(context, -1);
        modbus_free(context);
        ::close(sockets[0]);
        ::close(sockets[1]);
    }

    void drain() const
    {
        std::array<char, 512> buffer;
        while (::read(sockets[1], buffer.data(), buffer.size()) > 0) {
        }
    }

    int sockets[2] = {-1, -1};
    modbus_t* context = nullptr;
    ems::MappableRegVector map = testmap::makeTestMap();
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every record, debug ones included, is made and formatted.
    framework::processLogger().setThreshold(LOG_DEBUG);
    framework::processLogger().setJournalSink(&discardEntry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
    if (size > query.size())
        return 0;
    if (size > 0)
        std::memcpy(query.data(), data, size);
    try {
        modbussrv::Request request(harness.context, query.data(), static_cast<int>(size));
        request.process(harness.map);
    } catch (const modbussrv::Exception& e) {
        modbus_reply_exception(harness.context, query.data(), static_cast<unsigned>(e.getCode()));
    } catch (const std::exception&) {
        modbus_reply_exception(harness.context, query.data(), MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    harness.drain();
    return 0;
}
