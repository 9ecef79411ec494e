/*
 * Runs the real TCP server on the loopback and talks to it as a Modbus client would. The fixture
 * builds the server on the test's thread, runs it on a second one and ends it through the refresh
 * callback of the mocked state. Replies show what the client sees, while the state's issues and
 * the captured journal show what the server does inside. Those two are shared with the server's
 * thread and may lag behind a reply, so many checks poll. The tests cover request rules, framing,
 * readiness, issues, listening, time-outs, both modes and shutdown.
 */
#include "modbussrv/TcpServer.hpp"

#include "JournalCapture.hpp"
#include "ServerTestSupport.hpp"
#include "TestMap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using modbussrv::ServerPauses;
using modbussrv::TcpServer;
using nmstate::Issue;
using servertest::Client;
using servertest::exceptionReply;
using servertest::freePort;
using servertest::pdu;
using testtools::eventually;
using servertest::writeMultiple;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::AtLeast;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;
using Bytes = std::vector<uint8_t>;
using Issues = std::set<Issue>;

// Short pauses keep tests that go through several connections quick.
const ServerPauses fastPauses{20ms, 20ms};
// Far longer than the 5 s a shutdown test allows, so run can return in time only if the shutdown
// cuts a pause short.
const ServerPauses longPauses{30s, 30s};

// Has the shape of a register factory; the state is not needed for the fixed test map.
ems::MappableRegVector testMap(nmstate::QuellanState&)
{
    return testmap::makeTestMap();
}

// Holds one server at a time, and the thread it runs on. A test calls start, or builds the server
// itself and then calls startRun; the destructor stops whatever is still running.
class TcpServerTest : public ::testing::Test {
protected:
    TcpServerTest()
    {
        // Runs on the server's thread, which is why the counter and the flag are atomic. The
        // counter lets a test see whether the question was asked at all.
        ON_CALL(state, isSystemReady()).WillByDefault([this] {
            ++readyQuestions;
            return systemReady.load();
        });
    }
    // Must end run before the members go: the server refers to the state, and the future of
    // std::async blocks in its destructor until run has returned.
    ~TcpServerTest() override { stop(); }

    void start(const std::string& interfaceName = "lo", TcpServer::RegisterFactory factory = testMap,
               ServerPauses pauses = fastPauses)
    {
        // Constructed on the calling thread, so an exception from the constructor reaches the test
        // and not the future.
        server = std::make_unique<TcpServer>(state, interfaceName, port, false, std::move(factory), pauses);
        startRun();
    }
    void startRun()
    {
        // The explicit policy matters: a deferred task would not start until someone called get,
        // and no client would be served.
        runDone = std::async(std::launch::async, [this] { server->run(); });
    }
    bool runReturnsWithin(std::chrono::milliseconds timeout)
    {
        return runDone.wait_for(testtools::scaled(timeout)) == std::future_status::ready;
    }
    // Ends run through the state's refresh callback, as the core does, and
    // destroys the server.
    void stop()
    {
        // Makes a second call harmless, so the destructor may follow a test that has already
        // stopped its server.
        if (!server)
            return;
        state.refreshTcp();
        // The future is not valid if run was never started or its result was already fetched; then
        // only the server is left to destroy.
        if (runDone.valid()) {
            if (!runReturnsWithin(10s)) {
                ADD_FAILURE() << "run did not return after shutDown";
                // Carrying on is not possible: the future's destructor would wait for the hung run
                // for ever.
                std::abort();
            }
            // Rethrows an exception that ended run, and leaves the future invalid for the next
            // round.
            runDone.get();
        }
        // Only after run has returned, because the other thread uses the object until then.
        server.reset();
    }

    // Counts exact matches since the journal was last cleared, so the numbers add up over the
    // connections of one test.
    std::size_t count(int priority, const std::string& message) const
    {
        const auto messages = journal.messages(priority);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    // The server has closed its `n`th connection and its listening socket: a
    // client connecting now is queued for the next pass, not the old one.
    bool connectionsClosed(std::size_t n) const
    {
        return eventually([&] { return count(LOG_INFO, "Connection closed") >= n; }, 10s);
    }
    bool issuesBecome(const Issues& expected) const
    {
        // Polls, because the server's thread may change the issues only after the client has its
        // reply.
        return eventually([&] { return state.activeIssues() == expected; }, 10s);
    }

    // Compares only the beginning, for messages whose end varies, such as a system error text.
    bool logged(int priority, const std::string& prefix) const
    {
        const auto messages = journal.messages(priority);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.compare(0, prefix.size(), prefix) == 0; });
    }

    // The order of the members matters: they are destroyed in reverse, so the journal outlives
    // everything that logs, and the proxies outlive the state that was built on them.
    testtools::JournalCapture journal;
    dbus::ProxyContainer proxies;
    NiceMock<servertest::MockState> state{proxies};
    std::atomic<bool> systemReady{true};
    std::atomic<int> readyQuestions{0};
    // Chosen once per test, so that servers built one after another in the same test listen on the
    // same port.
    uint16_t port = freePort();
    std::unique_ptr<TcpServer> server;
    std::future<void> runDone;
};

TEST_F(TcpServerTest, AnswersRequestsByTheModbusRules)
{
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());

    // The rows share one connection and one map and must stay in order: those starting with "..."
    // read back what the row before them wrote or failed to write. After the refused block write,
    // for example, 119 holds 11 while 120 and 121 still hold 5 and 6. A single write to the 32-bit
    // register at 110 fails as not writable, because quantity 1 covers only half of it.
    const struct {
        const char* what;
        Bytes request;
        Bytes reply;
        const char* log = nullptr;  // priority 4 unless `priority` says otherwise
        int priority = LOG_WARNING;
    } cases[] = {
        {"read coils is not served", pdu(1, {100, 1}), exceptionReply(1, 1), "Request: Function code not supported"},
        {"write coil is not served", pdu(5, {101, 0xFF00}), exceptionReply(5, 1)},
        {"quantity 0", pdu(3, {100, 0}), exceptionReply(3, 3), "Request: Quantity is out-of-range"},
        {"quantity 126", pdu(3, {100, 126}), exceptionReply(3, 3)},
        {"quantity 125 passes the check", pdu(3, {0, 125}), exceptionReply(3, 2),
         "Contigunous registers not foud at 0 with width 125"},
        {"code 16 of 124 registers", writeMultiple(101, 124, {1}), exceptionReply(16, 3)},
        {"byte count not twice the quantity", writeMultiple(101, 1, {1, 2}), exceptionReply(16, 3)},
        {"end address beyond 65535", pdu(3, {65535, 2}), exceptionReply(3, 2), "Request: End address out-of-range"},
        {"nothing at 65535", pdu(3, {65535, 1}), exceptionReply(3, 2),
         "Contigunous registers not foud at 65535 with width 1"},
        {"the register below", pdu(3, {65534, 1}), {3, 2, 0, 9}},
        {"16 + 16 + 32 bits with code 3", pdu(3, {100, 4}), {3, 8, 0x12, 0x34, 0, 7, 0, 1, 0, 2}},
        {"the same with code 4", pdu(4, {100, 4}), {4, 8, 0x12, 0x34, 0, 7, 0, 1, 0, 2}},
        {"a fifth word without register", pdu(3, {100, 5}), exceptionReply(3, 2),
         "Contigunous registers not foud at 100 with width 5"},
        {"first half of a 32-bit register", pdu(3, {102, 1}), exceptionReply(3, 2),
         "Contigunous registers not foud at 102 with width 1"},
        {"second half of a 32-bit register", pdu(4, {103, 1}), exceptionReply(4, 2),
         "Contigunous registers not foud at 103 with width 1"},
        {"code 6 to an input register", pdu(6, {100, 5}), exceptionReply(6, 2),
         "Not Writable area: adress=100 quantity=1"},
        {"code 6 where no register starts", pdu(6, {104, 5}), exceptionReply(6, 2),
         "Not Writable area: adress=104 quantity=1"},
        {"code 6 to a 32-bit register", pdu(6, {110, 5}), exceptionReply(6, 2),
         "Not Writable area: adress=110 quantity=1"},
        {"a holding then an input register", writeMultiple(200, 2, {3, 4}), exceptionReply(16, 2),
         "Not Writable area: adress=200 quantity=2"},
        {"... wrote nothing", pdu(3, {200, 2}), {3, 4, 0, 1, 0, 2}},
        {"code 6 is echoed", pdu(6, {101, 42}), pdu(6, {101, 42})},
        {"... after the write", pdu(4, {101, 1}), {4, 2, 0, 42}},
        {"a refused value", pdu(6, {120, testmap::refusedValue}), exceptionReply(6, 3), "Picky: value refused"},
        {"a peer failure", pdu(6, {120, testmap::peerFailureValue}), exceptionReply(6, 4),
         "Picky: peer did not answer"},
        {"... kept the value", pdu(3, {120, 1}), {3, 2, 0, 5}},
        {"a refusal inside a block", writeMultiple(119, 3, {11, testmap::refusedValue, 13}), exceptionReply(16, 3)},
        {"... kept the registers before it", pdu(3, {119, 3}), {3, 6, 0, 11, 0, 5, 0, 6}},
        {"code 16 to a 32-bit register", writeMultiple(110, 2, {0x1234, 0x5678}), pdu(16, {110, 2})},
        {"... high word first", pdu(3, {110, 2}), {3, 4, 0x12, 0x34, 0x56, 0x78}},
        {"std::out_of_range in a read", pdu(3, {130, 1}), exceptionReply(3, 2), "OutOfRange: value does not fit"},
        {"another std::exception in a read", pdu(3, {131, 1}), exceptionReply(3, 4),
         "Request failed: Broken: unexpected failure", LOG_ERR},
        {"an empty register", pdu(3, {140, 1}), exceptionReply(3, 4), "Register Empty holds no value"},
        {"the connection goes on", pdu(4, {101, 1}), {4, 2, 0, 42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.exchange(c.request), c.reply);
        if (c.log) {
            EXPECT_TRUE(journal.contains(c.priority, c.log));
        }
    }
    // None of the refusals, not even the unexpected exception, may end run.
    EXPECT_TRUE(runDone.wait_for(0s) == std::future_status::timeout);
}

// A frame ends where its MBAP header says, whatever its function code: an
// unserved code with data, trailing bytes or a frame too long for any Modbus
// request are answered, and the request after them is read whole.
TEST_F(TcpServerTest, EveryFrameEndsWhereItsHeaderSaysAndTheNextOneIsServed)
{
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());

    // Six bytes of function code, address, quantity and byte count, 248 of data and 7 of header
    // make 261, one more than the largest Modbus TCP frame of 260.
    Bytes write124 = writeMultiple(101, 124, {}, 248);  // as a client would send it: 261 bytes
    write124.resize(write124.size() + 248, 0);
    // Quantity 123 and byte count 246 agree with each other, but 400 data bytes follow. The frame
    // is 413 bytes long, and all of them have to be consumed.
    Bytes write200 = writeMultiple(101, 123, {}, 246);  // the header announces more than it
    write200.resize(write200.size() + 400, 0);
    const struct {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"device identification (code 43) is not served", {0x2B, 0x0E, 0x01, 0x00}, exceptionReply(0x2B, 1)},
        {"diagnostics (code 8) is not served", {0x08, 0x00, 0x00, 0x12, 0x34}, exceptionReply(0x08, 1)},
        {"a read with trailing bytes", pdu(3, {101, 1}, {0, 0}), exceptionReply(3, 3)},
        {"a write of 124 registers", write124, exceptionReply(16, 3)},
        {"a frame longer than any request", write200, exceptionReply(16, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.exchangeFrame(c.request), c.reply);
        // Bytes left over from the frame before would be taken for the next header and spoil this
        // reply. The value 7 also shows that the refused writes, whose data were zeros, did not
        // reach register 101.
        EXPECT_EQ(client.exchangeFrame(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
    }
    EXPECT_EQ(count(LOG_INFO, "Connection closed"), 0u);
}

// A slow link hands a frame over in pieces: the server waits for the rest
// of it (up to the byte time-out) and answers it whole.
TEST_F(TcpServerTest, AFrameThatArrivesInPiecesIsServedWhole)
{
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    const struct {
        const char* what;
        // The whole frame has 12 bytes, 7 of header and 5 of PDU. The last case therefore sends
        // twelve pieces and takes at least 220 ms.
        std::vector<std::size_t> cuts;
    } cases[] = {
        {"the header in two parts", {3}},
        {"the header, then the PDU", {7}},
        {"every byte alone", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.exchangeFrame(pdu(3, {101, 1}), c.cuts), (Bytes{3, 2, 0, 7}));
    }
    EXPECT_EQ(count(LOG_INFO, "Connection closed"), 0u);
}

TEST_F(TcpServerTest, ServesTheLibraryCallsOfAModbusClient)
{
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    uint16_t words[4] = {};
    // The library returns the number of registers read, so 4 means the whole block arrived.
    ASSERT_EQ(modbus_read_input_registers(client.get(), 100, 4, words), 4);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 4), (std::vector<uint16_t>{0x1234, 7, 1, 2}));
    ASSERT_EQ(modbus_write_register(client.get(), 120, 66), 1);
    const uint16_t pair[2] = {0x0102, 0x0304};
    ASSERT_EQ(modbus_write_registers(client.get(), 110, 2, pair), 2);
    ASSERT_EQ(modbus_read_registers(client.get(), 110, 2, words), 2);
    EXPECT_EQ(words[0], 0x0102);
    EXPECT_EQ(words[1], 0x0304);
    ASSERT_EQ(modbus_read_registers(client.get(), 120, 1, words), 1);
    EXPECT_EQ(words[0], 66);
    // A refusal reaches the library as its exception.
    EXPECT_EQ(modbus_write_register(client.get(), 120, testmap::refusedValue), -1);
    // libmodbus reports an exception reply through errno; EMBXILVAL is its value for code 3,
    // illegal data value.
    EXPECT_EQ(errno, EMBXILVAL);
}

TEST_F(TcpServerTest, AnEmptyMapAnswersEveryRequestWithCode2)
{
    // The server is active and the system is ready, only the factory's map is empty, so even the
    // EVSE state at 1002 has no register to answer it.
    start("lo", [](nmstate::QuellanState&) { return ems::MappableRegVector(); });
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.exchange(pdu(3, {1000, 1})), exceptionReply(3, 2));
    EXPECT_EQ(client.exchange(pdu(4, {1002, 1})), exceptionReply(4, 2));
    EXPECT_EQ(client.exchange(pdu(6, {2000, 1})), exceptionReply(6, 2));
}

TEST_F(TcpServerTest, BeforeTheSystemIsReadyOnlyTheEvseStateIsServed)
{
    // Set before the client's first request, because a yes would hold for the rest of the
    // connection.
    systemReady = false;
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());

    EXPECT_EQ(client.exchange(pdu(3, {100, 1})), exceptionReply(3, 2));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "System is not yet ready."));
    // Checked without polling: the issue has to be raised before the exception reply goes out,
    // whereas clearing it after a good reply may take a moment.
    EXPECT_EQ(state.activeIssues(), Issues{Issue::CB28});
    EXPECT_EQ(client.exchange(pdu(6, {101, 3})), exceptionReply(6, 2));
    EXPECT_EQ(client.exchange(pdu(4, {1002, 1})), (Bytes{4, 2, 0, 1}));
    EXPECT_TRUE(issuesBecome({}));
    // The same function code that read 1002 is refused at another address, so the exemption
    // belongs to the address.
    EXPECT_EQ(client.exchange(pdu(4, {101, 1})), exceptionReply(4, 2));

    systemReady = true;
    EXPECT_EQ(client.exchange(pdu(3, {100, 1})), (Bytes{3, 2, 0x12, 0x34}));
    // Taken after the first yes; an unchanged count two lines on proves that the answer was
    // remembered and not merely the same.
    const int asked = readyQuestions;
    systemReady = false;  // not asked again on this connection
    EXPECT_EQ(client.exchange(pdu(3, {100, 1})), (Bytes{3, 2, 0x12, 0x34}));
    EXPECT_EQ(readyQuestions, asked);

    // A new connection asks again.
    client.close();
    ASSERT_TRUE(connectionsClosed(1));
    Client next("127.0.0.1", port);
    ASSERT_TRUE(next.connect());
    EXPECT_EQ(next.exchange(pdu(3, {100, 1})), exceptionReply(3, 2));
    // The remembered yes ended with its connection, and the new one has asked exactly once so far.
    EXPECT_EQ(readyQuestions, asked + 1);
}

TEST_F(TcpServerTest, IssuesFollowTheConnectionAndItsRequests)
{
    // gmock tries the newest matching expectation first. This catch-all comes before the specific
    // ones, so it only takes the other emissions, which would otherwise count as unexpected calls.
    EXPECT_CALL(state, emitNewIssues(_, _)).Times(AnyNumber());
    EXPECT_CALL(state, emitNewIssues(_, ElementsAre("CB28"))).Times(AtLeast(1));
    EXPECT_CALL(state, emitNewIssues(_, ElementsAre("CB26", "CB27"))).Times(AtLeast(1));
    // Raised before the server starts, so that there is something for the accept to clear.
    state.addIssues({Issue::CB26, Issue::CB27, Issue::CB28});
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(issuesBecome({}));  // cleared on accept

    EXPECT_EQ(client.exchange(pdu(1, {100, 1})), exceptionReply(1, 1));
    EXPECT_EQ(state.activeIssues(), Issues{Issue::CB28});
    EXPECT_EQ(client.exchange(pdu(3, {131, 1})), exceptionReply(3, 4));  // not a Modbus exception
    // Any failed request raises CB28, whether the map threw a Modbus exception or something else.
    EXPECT_EQ(state.activeIssues(), Issues{Issue::CB28});
    EXPECT_EQ(client.exchange(pdu(3, {100, 1})), (Bytes{3, 2, 0x12, 0x34}));
    EXPECT_TRUE(issuesBecome({}));  // right after the reply

    // A client that leaves leaves CB26 and CB27 until the next accept.
    client.close();
    EXPECT_TRUE(issuesBecome({Issue::CB26, Issue::CB27}));
    EXPECT_TRUE(connectionsClosed(1));
    EXPECT_TRUE(logged(LOG_INFO, "Modbus TCP client disconnected: "));
    // Past its pause the server listens again: nothing has cleared them.
    ASSERT_TRUE(eventually([&] { return count(LOG_DEBUG, "BEFORE accept()") >= 2; }, 10s));
    EXPECT_EQ(state.activeIssues(), (Issues{Issue::CB26, Issue::CB27}));

    Client next("127.0.0.1", port);
    ASSERT_TRUE(next.connect());
    EXPECT_TRUE(issuesBecome({}));
}

TEST_F(TcpServerTest, TheAcceptLogNamesTheClientsAddressAndPort)
{
    start();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // The client's own end of the connection has the port that the kernel picked, which is the one
    // the server sees as its peer.
    ASSERT_EQ(getsockname(modbus_get_socket(client.get()), reinterpret_cast<sockaddr*>(&local), &size), 0);
    const std::string expected = "with client 127.0.0.1 port " + std::to_string(ntohs(local.sin_port));
    // The kernel completes the connection before the server's accept returns, so the message may
    // come later than the client's success.
    EXPECT_TRUE(eventually([&] {
        const auto messages = journal.messages(LOG_INFO);
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            // The number of the socket stands between the two parts and is not predictable, so the
            // start and the address are matched separately.
            return m.rfind("Connection established on socket ", 0) == 0 && m.find(expected) != std::string::npos;
        });
    }, 10s));
}

TEST_F(TcpServerTest, AnOccupiedPortRaisesCB26UntilTheServerCanListen)
{
    // Listens on the port without SO_REUSEADDR or SO_REUSEPORT, so Linux refuses a second bind to
    // the same address whatever options the server's socket has.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    start();
    // The issue stays up while the server keeps trying; the test frees the port only after seeing
    // both the issue and the error message.
    EXPECT_TRUE(eventually([&] { return state.activeIssues() == Issues{Issue::CB26}; }, 10s));
    EXPECT_TRUE(eventually([&] { return logged(LOG_ERR, "Socket could not be created: "); }, 10s));
    ::close(blocker);

    Client client("127.0.0.1", port);
    // Succeeds only once a later attempt to listen has worked, so the client keeps retrying
    // meanwhile.
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
    EXPECT_TRUE(issuesBecome({}));
}

TEST_F(TcpServerTest, AnEmptyInterfaceNameServesEveryLocalAddress)
{
    start("");
    // Both the interface name and the address are empty in the message, since no lookup narrows
    // the server to one address.
    EXPECT_TRUE(journal.contains(LOG_INFO, "Created Modbus server on (, , " + std::to_string(port) + ")"));
    Client client("127.0.0.2", port);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
}

TEST_F(TcpServerTest, LoServesOnlyTheLoopbackAddress)
{
    start("lo");
    // The successful exchange shows that the server is up, so the refusal below cannot be blamed
    // on a slow start.
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
    // Listening, but on 127.0.0.1 only.
    Client other("127.0.0.2", port);
    // A single attempt, because the retrying connect would only wait out its whole deadline.
    EXPECT_FALSE(other.tryConnectOnce());
}

TEST_F(TcpServerTest, ASecondClientIsServedOnlyAfterTheFirstLeft)
{
    start();
    Client first("127.0.0.1", port);
    ASSERT_TRUE(first.connect());
    EXPECT_EQ(first.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));

    Client second("127.0.0.1", port);
    // 300 ms is enough to see that no reply comes, without waiting the usual 5 s.
    modbus_set_response_timeout(second.get(), 0, 300000);
    ASSERT_TRUE(second.tryConnectOnce());  // queued on the listening socket
    // The connection exists in the kernel's queue and takes the request, but the server does not
    // read it while the first client is connected.
    EXPECT_TRUE(second.exchange(pdu(3, {101, 1})).empty());
    EXPECT_EQ(first.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));

    // The queued connection goes with the listening socket; a new one is served.
    first.close();
    // Drops the queued connection, so that the connect below opens a new one with the normal
    // response time-out.
    second.close();
    ASSERT_TRUE(connectionsClosed(1));
    modbus_set_response_timeout(second.get(), 5, 0);
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(second.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
}

TEST_F(TcpServerTest, ShutDownEndsRunWhileItWaitsForAClient)
{
    start("lo", testMap, longPauses);
    // Makes sure that the shutdown meets a server that is already listening, and not one still on
    // its way there.
    EXPECT_TRUE(eventually([&] { return journal.contains(LOG_DEBUG, "BEFORE accept()"); }, 10s));
    state.refreshTcp();
    EXPECT_TRUE(runReturnsWithin(5s));  // the 30 s pause after the failed accept ends too
    // The shutdown makes the waiting accept fail, so the server takes its ordinary path for a
    // failed accept before it stops.
    EXPECT_TRUE(logged(LOG_WARNING, "Failed accepting incoming connection: "));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Modbus TCP Server stopped"));
}

TEST_F(TcpServerTest, ShutDownEndsRunWhileItServesAClient)
{
    start("lo", testMap, longPauses);
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
    // Waiting for the next request.
    ASSERT_TRUE(eventually([&] { return count(LOG_DEBUG, "BEFORE modbus_receive()") >= 2; }, 10s));
    state.refreshTcp();
    EXPECT_TRUE(runReturnsWithin(5s));  // without the pause after a connection
    // A connection ended by the shutdown leaves the same issues as one that the client closed.
    EXPECT_EQ(state.activeIssues(), (Issues{Issue::CB26, Issue::CB27}));
    EXPECT_TRUE(client.exchange(pdu(3, {101, 1})).empty());
}

TEST_F(TcpServerTest, ARefreshDuringConstructionMakesRunReturnAtOnce)
{
    start("lo",
          [](nmstate::QuellanState& s) {
              // The factory runs inside the constructor, when the callback is already registered
              // but there is no Modbus context yet. The shutdown finds nothing to close and must
              // still be remembered for run.
              s.refreshTcp();
              return testmap::makeTestMap();
          },
          longPauses);
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Modbus context does not exist. Nothing to shutdown."));
    EXPECT_TRUE(runReturnsWithin(5s));
    Client client("127.0.0.1", port);
    // run returned without ever listening, so the connection is refused.
    EXPECT_FALSE(client.tryConnectOnce());
}

TEST_F(TcpServerTest, AfterDestructionARefreshNoLongerReachesTheServer)
{
    start();
    stop();
    // Stopping has itself logged the shutdown message, which would otherwise defeat the last
    // check.
    journal.clear();
    state.refreshTcp();
    EXPECT_TRUE(logged(LOG_WARNING, "refreshTcpCallback is not present."));
    EXPECT_FALSE(journal.contains(LOG_INFO, "TcpServer::shutDown()"));
}

// When a constructor throws, C++ does not run the destructor of that object, so a callback
// registered by then would be left pointing at a server that no longer exists.
TEST_F(TcpServerTest, AnInterfaceWithoutIPv4FailsTheConstructionAndLeavesNoCallback)
{
    try {
        TcpServer failed(state, "nosuchif0", port, false, testMap, fastPauses);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No IPv4 available to bind to IF 'nosuchif0'");
    }
    EXPECT_TRUE(journal.contains(LOG_ERR, "No IPv4 available to bind to IF 'nosuchif0'"));
    // Tries the state after the failure; the warning shows that it holds no callback.
    state.refreshTcp();
    EXPECT_TRUE(logged(LOG_WARNING, "refreshTcpCallback is not present."));
}

// A client that connects and then says nothing would hold the one
// connection slot for ever.
TEST_F(TcpServerTest, AClientSilentForLongerThanTheCommunicationTimeOutLosesItsConnection)
{
    std::atomic<int> reads{0};
    ON_CALL(state, getCommunicationTimeout()).WillByDefault([&reads] {
        ++reads;
        return 2u;
    });
    // The third value is the length of one time-out second, so a time-out of 2 becomes 2 x 250 ms.
    // The log message still speaks of 2 s.
    start("lo", testMap, ServerPauses{20ms, 20ms, 250ms});  // 500 ms of silence
    Client silent("127.0.0.1", port);
    ASSERT_TRUE(silent.connect());
    ASSERT_TRUE(connectionsClosed(1));
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Modbus TCP client silent for more than 2 s: connection closed"));
    EXPECT_EQ(state.activeIssues(), (Issues{Issue::CB26, Issue::CB27}));
    // The client has not noticed anything until now: its request gets no reply, because the server
    // has closed the connection.
    EXPECT_TRUE(silent.exchange(pdu(3, {101, 1})).empty());

    Client next("127.0.0.1", port);
    ASSERT_TRUE(next.connect());
    EXPECT_EQ(next.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
    // The limit is on silence, not on the connection: one that keeps asking
    // stays for several limits.
    // The limit comes from the settings database at most once a second, not
    // once per request.
    const int readsBefore = reads.load();
    const auto from = std::chrono::steady_clock::now();
    // 1500 ms is three times the limit of 500 ms, long enough to lose the connection if requests
    // did not restart the count.
    const auto until = from + 1500ms;
    int requests = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(next.exchange(pdu(3, {101, 1})), (Bytes{3, 2, 0, 7}));
        ++requests;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from);
    // The elapsed time is cut to whole seconds: after 1.5 s the bound is 1 + 1 = 2 reads, however
    // many requests were made. The extra one allows for a read right at the start.
    EXPECT_LE(reads.load() - readsBefore, seconds.count() + 1) << requests << " requests";
    // The one closed connection is that of the silent client.
    EXPECT_EQ(count(LOG_INFO, "Connection closed"), 1u);
}

// Mode 0: Modbus is switched off, and a client sees it at once. The server
// listens as in mode 1 but holds no registers: every request that passes the
// checks is answered with code 2 and raises CB28. Its start and its end
// clear the issues.
TEST_F(TcpServerTest, ADeactivatedServerAnswersEveryRequestWithCode2AndRaisesCB28)
{
    state.addIssues({Issue::CB26, Issue::CB28});
    bool mapBuilt = false;
    server = std::make_unique<TcpServer>(
        state, "lo", port, true,
        [&](nmstate::QuellanState&) {
            mapBuilt = true;
            return testmap::makeTestMap();
        },
        fastPauses);
    // The factory must not even be called in this mode, as building the registers is what it is
    // meant to avoid.
    EXPECT_FALSE(mapBuilt);
    // Already empty before run starts, so it is the constructor that clears the issues.
    EXPECT_EQ(state.activeIssues(), Issues{});
    EXPECT_TRUE(journal.contains(LOG_INFO, "No registers are created as HEMS is deactivated"));

    startRun();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.connect());
    const struct {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"a read", pdu(3, {101, 1}), exceptionReply(3, 2)},
        {"the EVSE state", pdu(4, {1002, 1}), exceptionReply(4, 2)},
        {"a write", pdu(6, {101, 5}), exceptionReply(6, 2)},
        {"a block write", writeMultiple(110, 2, {1, 2}), exceptionReply(16, 2)},
        {"an unserved function code, refused first", pdu(1, {101, 1}), exceptionReply(1, 1)},
    };
    // An unserved function code still gets code 1, because the frame checks come before the search
    // for a register.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.exchange(c.request), c.reply);
        EXPECT_EQ(state.activeIssues(), Issues{Issue::CB28});
    }

    stop();
    // An active server that is stopped during a connection leaves CB26 and CB27; a deactivated one
    // leaves nothing.
    EXPECT_EQ(state.activeIssues(), Issues{});
}

TEST_F(TcpServerTest, TheModeLoopFormTakesInterfaceAndPortFromTheStateInBothModes)
{
    // The same register read tells the modes apart: with the real map it gives 6, and without
    // registers it gives code 2.
    const struct {
        bool deactivated;
        Bytes minCurrent;  // MinCurrent: a register of the real map that asks no peer
    } cases[] = {{false, {4, 2, 0, 6}}, {true, exceptionReply(4, 2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deactivated ? "mode 0" : "mode 1");
        // Set before the server's thread exists, as gmock requires. WillOnce also means that the
        // constructor may ask for the interface and the port only once each.
        EXPECT_CALL(state, getNetworkInterface()).WillOnce(Return("lo"));
        EXPECT_CALL(state, getPort()).WillOnce(Return(port));
        EXPECT_CALL(state, getCommunicationTimeout()).WillRepeatedly(Return(60));
        // Removes the messages of the round before, so the creation message found below belongs to
        // this server.
        journal.clear();
        server = std::make_unique<TcpServer>(state, c.deactivated);
        EXPECT_TRUE(
            journal.contains(LOG_INFO, "Created Modbus server on (lo, 127.0.0.1, " + std::to_string(port) + ")"));
        startRun();
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connect());
        EXPECT_EQ(client.exchange(pdu(4, {1102, 1})), c.minCurrent);
        client.close();
        // The server's thread has to be gone before the mock's expectations are verified and
        // cleared, since it may still be calling the mock.
        stop();
        ::testing::Mock::VerifyAndClearExpectations(&state);
    }
}

// Settings written into the database by other means: the mode loop treats a
// std::runtime_error of the constructor as a network to wait for (until a
// corrected setting calls refreshTcp); any other exception ends quellan.
TEST_F(TcpServerTest, AStoredSettingItCannotUseIsARuntimeErrorInBothModes)
{
    // The getters are functions, so that a case can make them throw. std::out_of_range and
    // std::invalid_argument derive from std::logic_error and would not be caught as a runtime
    // error, so the constructor has to convert them. 70000 is a number but exceeds the 16-bit port
    // range.
    const struct {
        const char* what;
        std::function<std::string()> interfaceName;
        std::function<unsigned()> port;
        const char* message;
    } cases[] = {
        {"unknown connection type", [] () -> std::string { throw std::out_of_range("map::at"); },
         [this] { return port; }, "Stored Modbus connection type cannot be used: map::at"},
        {"port without digits", [] { return std::string("lo"); },
         [] () -> unsigned { throw std::invalid_argument("stoi"); }, "Stored Modbus port cannot be used: stoi"},
        {"port beyond 65535", [] { return std::string("lo"); }, [] { return 70000u; },
         "Invalid Modbus TCP port: 70000"},
    };
    for (const auto& c : cases) {
        // A later ON_CALL takes precedence over an earlier one, so each case replaces the getters
        // of the case before.
        ON_CALL(state, getNetworkInterface()).WillByDefault(c.interfaceName);
        ON_CALL(state, getPort()).WillByDefault(c.port);
        // A deactivated server listens too, so it needs a usable address and port just as much.
        for (const bool deactivated : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (deactivated ? ", mode 0" : ", mode 1"));
            try {
                TcpServer failed(state, deactivated);
                ADD_FAILURE() << "constructed";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            } catch (const std::exception& e) {
                // Reports the text of the wrong type instead of letting it end the test, so the
                // remaining cases still run.
                ADD_FAILURE() << "not a std::runtime_error: " << e.what();
            }
        }
    }
}

// shutDown from another thread at random moments: before run, while it
// listens, accepts, serves or pauses; a second refresh races the destructor.
TEST_F(TcpServerTest, HundredsOfShutdownsAtRandomMomentsRunClean)
{
    // A fixed seed repeats the same delays in every run; how the threads interleave still depends
    // on the scheduler.
    std::mt19937 random(20240611);
    // Up to 3 ms against pauses of 1 ms, so the shutdown falls into different phases of the
    // server.
    std::uniform_int_distribution<int> delay_us(0, 3000);
    const ServerPauses shortPauses{1ms, 1ms};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        server = std::make_unique<TcpServer>(state, "lo", port, false, testMap, shortPauses);
        // Two rounds in three have a client, 200 of the 300; the others shut down a server that
        // nobody contacts.
        const bool withClient = round % 3 != 0;
        std::atomic<bool> clientStop{false};
        std::thread client;
        if (withClient)
            client = std::thread([&] {
                Client c("127.0.0.1", port);
                // Limits an unanswered request to 1 s, so that joining the client at the end of
                // the round does not take long.
                modbus_set_response_timeout(c.get(), 1, 0);
                // The server may be shut down before it ever listens, in which case only
                // clientStop ends this loop.
                while (!clientStop && !c.tryConnectOnce())
                    std::this_thread::sleep_for(100us);
                // Ends by itself when the server closes the connection, since the exchange then
                // returns nothing.
                while (!clientStop && !c.exchange(pdu(3, {100, 4})).empty()) {
                }
            });
        startRun();
        // Both delays are drawn here, so the generator is used by one thread only.
        const int first = delay_us(random);
        const int second = delay_us(random);
        // run can return only after the first refresh, so the second one, 0 to 3 ms later, may
        // come while run is ending, during the destructor or after it.
        std::thread refresher([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(first));
            state.refreshTcp();
            std::this_thread::sleep_for(std::chrono::microseconds(second));
            state.refreshTcp();
        });
        if (!runReturnsWithin(10s)) {
            ADD_FAILURE() << "run did not return";
            std::abort();
        }
        runDone.get();
        // Destroyed before the refresher is joined, on purpose: joining first would take away the
        // race between the second refresh and the destructor.
        server.reset();
        refresher.join();
        // Both threads hold references to variables of this round, so they have to be joined
        // before the round ends.
        clientStop = true;
        if (client.joinable())
            client.join();
        // Keeps the messages of 300 rounds from piling up.
        journal.clear();
    }
}

}  // namespace
