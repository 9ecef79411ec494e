/*
 * Drives Request without a server: a frame built in memory is checked by the constructor, then
 * process applies it to the map and sends the reply through a libmodbus context. That context
 * writes into one end of a socket pair, and the test reads the other end. Failures leave as Modbus
 * exceptions, which handle turns into their code, so a test can tell a refused frame from an
 * answered one and see that a refusal itself sends nothing.
 */
#include "modbussrv/Request.hpp"

#include "modbussrv/Exception.hpp"

#include "JournalCapture.hpp"
#include "ServerTestSupport.hpp"
#include "TestMap.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

namespace {

using servertest::pdu;
using servertest::writeMultiple;
using Bytes = std::vector<uint8_t>;

// Requests built from frames in memory; replies go into a socket pair.
class RequestTest : public ::testing::Test {
protected:
    RequestTest()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            throw std::runtime_error("socketpair failed");
        // The address and port are not used, as the context is never connected; it only carries
        // the socket given to it on the next line.
        context = modbus_new_tcp("127.0.0.1", 1502);
        modbus_set_socket(context, sockets[0]);
    }
    ~RequestTest() override
    {
        // The fixture owns both descriptors, so the context lets go of its socket before it is
        // freed.
        modbus_set_socket(context, -1);
        modbus_free(context);
        ::close(sockets[0]);
        ::close(sockets[1]);
    }

    // MBAP header (transaction 1, protocol 0, length, unit 0xFF) + PDU.
    static Bytes frame(const Bytes& body)
    {
        // The length field counts the unit id as well as the PDU: a read request with a PDU of 5
        // bytes announces 6.
        const std::size_t length = body.size() + 1;
        Bytes result{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff), 0xFF};
        result.insert(result.end(), body.begin(), body.end());
        return result;
    }

    // Checks and processes the frame; the Modbus exception code, 0 for none.
    int handle(const Bytes& query)
    {
        // Both steps are inside the try, so the returned code may come from the frame checks or
        // from the map.
        try {
            modbussrv::Request request(context, query.data(), static_cast<int>(query.size()));
            request.process(map);
            return 0;
        } catch (const modbussrv::Exception& e) {
            return e.getCode();
        }
    }

    // What the request sent, waiting up to `timeout_ms`.
    Bytes sent(int timeout_ms = 1000)
    {
        pollfd descriptor{sockets[1], POLLIN, 0};
        // An empty result stands for silence, which is how a test shows that no reply was sent.
        if (poll(&descriptor, 1, timeout_ms) != 1)
            return {};
        uint8_t buffer[512];
        const ssize_t length = ::read(sockets[1], buffer, sizeof buffer);
        return length > 0 ? Bytes(buffer, buffer + length) : Bytes{};
    }

    uint16_t value(uint16_t address)
    {
        uint16_t word = 0;
        map.readAll(&word, address, 1);
        return word;
    }

    testtools::JournalCapture journal;
    int sockets[2] = {-1, -1};
    modbus_t* context = nullptr;
    ems::MappableRegVector map = testmap::makeTestMap();
};

TEST_F(RequestTest, FramesThatDoNotFitTheirFunctionCodeAreRefusedBeforeAnyFieldIsRead)
{
    // With no values the builder ends in a byte count of 0. It is replaced by 248, twice 124, and
    // as many zero bytes follow, so the frame agrees with itself and only the quantity is too
    // large. The second frame does the same with 123 registers and 246 bytes, the largest write
    // allowed.
    Bytes fullWrite = writeMultiple(101, 124, {});
    fullWrite.back() = 248;
    fullWrite.resize(fullWrite.size() + 248, 0);
    Bytes writeOf123 = writeMultiple(0, 123, {});
    writeOf123.back() = 246;
    writeOf123.resize(writeOf123.size() + 246, 0);

    // Two rows show the order of the checks: a lone function code 1 is also too short, yet gets
    // code 1 and not 3, while 123 registers pass the frame checks and fail with code 2 only at the
    // map.
    const struct {
        const char* what;
        Bytes query;
        int code;
    } cases[] = {
        {"header only", frame({}), 3},
        {"cut inside the header", Bytes{0, 1, 0, 0}, 3},
        {"code 3 without its quantity", frame(pdu(3, {101})), 3},
        {"code 3 with trailing bytes", frame(pdu(3, {101, 1}, {0})), 3},
        {"code 6 without its value", frame(pdu(6, {101})), 3},
        {"code 16 cut before its byte count", frame(pdu(16, {101, 1})), 3},
        {"code 16 with less data than its byte count", frame(pdu(16, {101, 1}, {2, 0})), 3},
        {"code 16 with more data than its byte count", frame(pdu(16, {101, 1}, {2, 0, 8, 0, 9})), 3},
        {"code 16 of 124 registers", frame(fullWrite), 3},
        {"code 16 of 123 registers passes the checks (nothing at 0)", frame(writeOf123), 2},
        {"an unserved function code comes first", frame({1}), 1},
        {"well formed", frame(pdu(16, {101, 1}, {2, 0, 8})), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handle(c.query), c.code);
    }
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Request: Frame length does not fit the function code"));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Request: Quantity is out-of-range"));
    // Only the well-formed write reached the register.
    EXPECT_EQ(value(101), 8);
}

TEST_F(RequestTest, AWriteIsAnsweredWithItsEchoOnlyAfterTheRegisterTookTheValue)
{
    const Bytes write = frame(pdu(6, {120, 77}));
    ASSERT_EQ(handle(write), 0);
    EXPECT_EQ(value(120), 77);
    // The reply to code 6 repeats the request byte for byte, header included.
    EXPECT_EQ(sent(), write);

    // A refusal sends nothing here: the server answers the exception.
    EXPECT_EQ(handle(frame(pdu(6, {120, testmap::refusedValue}))), 3);
    EXPECT_EQ(handle(frame(pdu(6, {120, testmap::peerFailureValue}))), 4);
    // Covers both refused writes at once, since anything either had sent would still be waiting in
    // the socket.
    EXPECT_TRUE(sent(100).empty());
    EXPECT_EQ(value(120), 77);
}

TEST_F(RequestTest, ARequestKnowsItsFieldsAndReadsAnswerTheBlock)
{
    const Bytes read = frame(pdu(4, {100, 4}));
    modbussrv::Request request(context, read.data(), static_cast<int>(read.size()));
    // The fields are available as soon as the request is constructed, before process runs.
    EXPECT_EQ(request.getFunctionCode(), 4);
    EXPECT_EQ(request.getStartAddress(), 100);
    EXPECT_EQ(request.getQuantity(), 4);
    request.process(map);
    // The announced length of 11 is the unit id, the function code, the byte count and 8 data
    // bytes for four registers.
    EXPECT_EQ(sent(), (Bytes{0, 1, 0, 0, 0, 11, 0xFF, 4, 8, 0x12, 0x34, 0, 7, 0, 1, 0, 2}));
}

}  // namespace
