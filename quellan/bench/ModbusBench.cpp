// Throughput and latency of quellan's Modbus TCP server with its register
// map, beside a raw libmodbus server that holds the same addresses in a
// plain mapping: requests per second and the 50th and 99th percentile of
// the time from sending a request to its complete reply.
//
//   quellan_modbus_benchmark [requests per case (2000)] [--no-log]
//
// Both servers run in this process on 127.0.0.1; quellan's registers read
// fake tessard, morvend, lumend and gatewarden on a private bus, whose
// caches the default main context (on a thread of its own) keeps current,
// as in the daemon. Each server takes one connection at a time, so the
// "four clients" of a case share one connection with up to four requests
// in flight (Modbus TCP transaction ids tell the replies apart); "one
// client" keeps one request in flight. quellan logs to the journal as
// deployed, at the threshold of WALLBOX_LOG_LEVEL (info when unset; debug
// writes every record); --no-log drops its log records, to show their
// share. Prints
// figures (per case the median of three rounds); asserts nothing. Not run
// by ctest: scripts/bench-modbus.

#include "QuellanPeers.hpp"
#include "ServerTestSupport.hpp"

#include "modbussrv/TcpServer.hpp"
#include "nmstate/QuellanState.hpp"

#include <peers/FakeGatewarden.hpp>

#include "framework/Logger.hpp"

#include <giomm/init.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int noLog(int, const char*, const char*, const char*, const char*, va_list)
{
    return 0;
}

// One kind of request: function code, address, quantity and, for writes,
// the values.
struct Case {
    const char* name;
    uint8_t function;
    uint16_t address;
    uint16_t quantity;
    std::vector<uint16_t> values;
};

std::vector<uint8_t> requestAdu(uint16_t transaction, const Case& c)
{
    std::vector<uint8_t> pdu{c.function};
    const auto put = [&pdu](uint16_t word) {
        pdu.push_back(static_cast<uint8_t>(word >> 8));
        pdu.push_back(static_cast<uint8_t>(word & 0xFF));
    };
    put(c.address);
    if (c.function == 6) {
        put(c.values.at(0));
    } else {
        put(c.quantity);
        if (c.function == 16) {
            pdu.push_back(static_cast<uint8_t>(2 * c.values.size()));
            for (uint16_t value : c.values)
                put(value);
        }
    }
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    const uint8_t header[] = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction & 0xFF), 0, 0,
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0xFF};
    std::vector<uint8_t> adu(sizeof header + pdu.size());
    std::copy(std::begin(header), std::end(header), adu.begin());
    std::copy(pdu.begin(), pdu.end(), adu.begin() + sizeof header);
    return adu;
}

bool readFully(int fd, uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeFully(int fd, const std::vector<uint8_t>& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

int connectTo(uint16_t port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

struct Figures {
    double requestsPerSecond = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    unsigned exceptions = 0;
};

// `count` requests of `c` over the connection `fd` with up to `inFlight`
// outstanding.
Figures measure(int fd, const Case& c, unsigned count, unsigned inFlight)
{
    std::map<uint16_t, Clock::time_point> sentAt;
    std::vector<double> latencies_ms;
    latencies_ms.reserve(count);
    Figures figures;
    uint16_t transaction = 0;
    unsigned sent = 0;
    const auto sendOne = [&] {
        ++transaction;
        sentAt[transaction] = Clock::now();
        if (!writeFully(fd, requestAdu(transaction, c)))
            throw std::runtime_error("send failed");
        ++sent;
    };
    const auto start = Clock::now();
    while (sent < std::min(inFlight, count))
        sendOne();
    while (latencies_ms.size() < count) {
        uint8_t header[7];
        if (!readFully(fd, header, sizeof header))
            throw std::runtime_error("the server closed the connection");
        const uint16_t id = static_cast<uint16_t>(header[0] << 8 | header[1]);
        const std::size_t length = static_cast<std::size_t>(header[4] << 8 | header[5]);
        std::vector<uint8_t> pdu(length - 1);
        if (length < 2 || !readFully(fd, pdu.data(), pdu.size()))
            throw std::runtime_error("short reply");
        const auto now = Clock::now();
        const auto request = sentAt.find(id);
        if (request == sentAt.end())
            throw std::runtime_error("reply to an unknown transaction");
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - request->second).count());
        sentAt.erase(request);
        figures.exceptions += (pdu.at(0) & 0x80) != 0;
        if (sent < count)
            sendOne();
    }
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    figures.requestsPerSecond = count / elapsed_s;
    figures.p50_ms = latencies_ms[latencies_ms.size() / 2];
    figures.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    return figures;
}

// A connection that the server serves: one whose probe read is answered.
// (A server that serves one connection at a time may have taken this one
// into the listen queue of a connection just ended, and then drops it.)
int servedConnection(uint16_t port)
{
    const Case probe{"probe", 4, 1102, 1, {}};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const int fd = connectTo(port);
        try {
            measure(fd, probe, 1, 1);
            return fd;
        } catch (const std::runtime_error&) {
            ::close(fd);
        }
    }
    throw std::runtime_error("no served connection on port " + std::to_string(port));
}

// A libmodbus server with a plain mapping of the same addresses: input
// registers 1000..1620, holding registers 2000..6000; one connection at a
// time, like quellan's.
class RawServer {
public:
    explicit RawServer(uint16_t port)
        : context_(modbus_new_tcp("127.0.0.1", port)),
          mapping_(modbus_mapping_new_start_address(0, 0, 0, 0, 2000, 4001, 1000, 621))
    {
        if (!context_ || !mapping_)
            throw std::runtime_error("cannot make the raw server");
        listening_ = modbus_tcp_listen(context_, 1);
        if (listening_ < 0)
            throw std::runtime_error("the raw server cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        stop_ = true;
        ::shutdown(listening_, SHUT_RDWR);
        const int client = client_.load();
        if (client >= 0)
            ::shutdown(client, SHUT_RDWR);
        thread_.join();
        ::close(listening_);
        modbus_mapping_free(mapping_);
        modbus_free(context_);
    }

private:
    void serve()
    {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            const int client = ::accept(listening_, nullptr, nullptr);
            if (client < 0)
                continue;
            client_ = client;
            modbus_set_socket(context_, client);
            int length;
            while (!stop_ && (length = modbus_receive(context_, query)) > 0)
                modbus_reply(context_, query, length, mapping_);
            client_ = -1;
            ::close(client);
        }
    }

    modbus_t* context_;
    modbus_mapping_t* mapping_;
    int listening_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The fake peers, the state object and quellan's server with its map.
class QuellanSide {
public:
    explicit QuellanSide(uint16_t port)
        : tessard_(bus_.address()),
          morvend_(bus_.address()),
          lumend_(bus_.address()),
          gatewarden_(bus_.address()),
          dir_("quellan-bench")
    {
        tessard_.setActualCurrent(1, 1, {16000, 16000, 16000});
        gatewarden_.setAuthorizedTag(1, "04A1B2C3D4E5F6");
        morvend_.setStatus(1, 1, 3);
        state_ = std::make_unique<nmstate::QuellanState>(proxies_, dir_.path());
        mainContext_ = std::make_unique<quellantest::DefaultContextThread>();
        peersRead_ = std::make_unique<quellantest::FollowedPeers>(proxies_);
        // The registers answer from what was read: wait for it.
        const auto read = [this] {
            return proxies_.value("com.kovanta.gatewarden", "/com/kovanta/Gatewarden1/PowerBoards/1",
                                  "com.kovanta.Authorization1.State", "AuthorizedTag") &&
                   proxies_.value("com.kovanta.morvend", "/com/kovanta/Morvend1", "com.kovanta.State2.Box",
                                  "SystemReady");
        };
        if (!testtools::eventually(read, std::chrono::seconds(10)))
            throw std::runtime_error("the fake peers were not read");
        server_ = std::make_unique<modbussrv::TcpServer>(*state_, "lo", port, false);
        thread_ = std::thread([this] { server_->run(); });
    }
    ~QuellanSide()
    {
        state_->refreshTcp();
        thread_.join();
        server_.reset();
        peersRead_.reset();
        mainContext_.reset();
    }

private:
    testtools::PrivateBus bus_;
    testtools::FakeTessard tessard_;
    testtools::FakeMorvend morvend_;
    testtools::FakeLumend lumend_;
    testtools::FakeGatewarden gatewarden_;
    testtools::TempDirectory dir_;
    dbus::ProxyContainer proxies_;
    std::unique_ptr<nmstate::QuellanState> state_;
    std::unique_ptr<quellantest::DefaultContextThread> mainContext_;
    std::unique_ptr<quellantest::FollowedPeers> peersRead_;
    std::unique_ptr<modbussrv::TcpServer> server_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    unsigned count = 2000;
    bool log = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--no-log")
            log = false;
        else
            count = static_cast<unsigned>(std::stoul(argument));
    }
    framework::startLogging(framework::JournalFields::callSite());
    if (!log)
        framework::processLogger().setJournalSink(&noLog);
    Gio::init();

    const std::vector<Case> cases = {
        {"read 1008 (CurrentL1, own proxy)", 4, 1008, 1, {}},
        {"read 1600 x10 (UserId, container)", 4, 1600, 10, {}},
        {"read 1102 (MinCurrent, constant)", 4, 1102, 1, {}},
        {"read 1000 x3 (states; GetListing call)", 4, 1000, 3, {}},
        {"read 1006 (ErrorCode, Get call per read)", 4, 1006, 1, {}},
        {"write 6000 = 1 (LifeBit)", 6, 6000, 1, {1}},
        {"write 2002 = 60 (CommunicationTimeout)", 6, 2002, 1, {60}},
    };

    const uint16_t quellanPort = servertest::freePort();
    const uint16_t rawPort = servertest::freePort();
    QuellanSide quellan(quellanPort);
    RawServer raw(rawPort);
    // One connection each, as a HEMS keeps it.
    const int quellanFd = servedConnection(quellanPort);
    const int rawFd = servedConnection(rawPort);
    // Warm-up: the first reads make the proxies.
    for (const auto& c : cases)
        measure(quellanFd, c, 20, 1);

    std::printf("%u requests per case on 127.0.0.1; quellan %s (threshold %d)\n", count,
                log ? "logging" : "without log records", framework::processLogger().threshold());
    std::printf("%-42s %8s %10s %9s %9s %10s %9s %9s %7s\n", "case", "clients", "quellan/s", "p50 ms", "p99 ms",
                "raw/s", "p50 ms", "p99 ms", "ratio");
    // Three rounds per case, the two servers alternating; the round with the
    // median rate stands for each (the machine may be busy with other work).
    const auto median = [](std::vector<Figures> rounds) {
        std::sort(rounds.begin(), rounds.end(),
                  [](const Figures& a, const Figures& b) { return a.requestsPerSecond < b.requestsPerSecond; });
        return rounds[rounds.size() / 2];
    };
    for (const auto& c : cases)
        for (const unsigned clients : {1u, 4u}) {
            const unsigned n = std::string(c.name).find("ErrorCode") != std::string::npos ? count / 4 : count;
            std::vector<Figures> quellanRounds, rawRounds;
            for (int round = 0; round < 3; ++round) {
                quellanRounds.push_back(measure(quellanFd, c, n, clients));
                rawRounds.push_back(measure(rawFd, c, n, clients));
            }
            const Figures q = median(quellanRounds);
            const Figures r = median(rawRounds);
            std::printf("%-42s %8u %10.0f %9.3f %9.3f %10.0f %9.3f %9.3f %6.0f%%%s\n", c.name, clients,
                        q.requestsPerSecond, q.p50_ms, q.p99_ms, r.requestsPerSecond, r.p50_ms, r.p99_ms,
                        100.0 * q.requestsPerSecond / r.requestsPerSecond,
                        q.exceptions ? "  (exception replies!)" : "");
        }
    ::close(quellanFd);
    ::close(rawFd);
    return 0;
}
