#include "modbussrv/TcpServer.hpp"

#include "modbussrv/Exception.hpp"
#include "modbussrv/Request.hpp"
#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"
#include "util/Network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace modbussrv {

namespace {

// The EVSE state register: served before the system is ready.
constexpr uint16_t evseStateAddress = 1002;

// The MBAP header of a Modbus TCP frame: transaction id, protocol id, the
// length of what follows it (unit id and PDU), unit id.
constexpr std::size_t mbapHeaderLength = 7;
// How long a client may pause inside one frame.
constexpr int byteTimeout_ms = 500;

// Reads `size` bytes from `socket` into `into`, or drops them when `into` is
// null. The first byte may take `firstWait_ms` (-1: no limit), each later one
// byteTimeout_ms. false with errno set when they do not come: ECONNRESET when
// the client closed the connection (or shutDown shut it down), ETIMEDOUT, or
// the error of poll or recv.
bool readBytes(int socket, uint8_t* into, std::size_t size, int firstWait_ms)
{
    uint8_t scrap[256];
    int wait_ms = firstWait_ms;
    for (std::size_t done = 0; done < size;) {
        const std::size_t wanted = into ? size - done : std::min(size - done, sizeof scrap);
        // What has arrived is taken at once; poll only when nothing has (a
        // request usually comes in one segment, announced by awaitRequest).
        const ssize_t got = ::recv(socket, into ? into + done : scrap, wanted, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd descriptor{socket, POLLIN, 0};
            const int ready = ::poll(&descriptor, 1, wait_ms);
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (ready < 0 && errno != EINTR)
                return false;
            continue;  // readable, hung up or interrupted: recv tells which
        }
        if (got == 0)
            errno = ECONNRESET;
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
        wait_ms = byteTimeout_ms;
    }
    return true;
}

// A setting the server reads at construction. A stored value no setter would
// have written (the database changed by other means) becomes a
// std::runtime_error, which the mode loop answers by waiting for a corrected
// setting instead of ending quellan.
template <typename Read>
auto storedSetting(const char* name, Read&& read) -> decltype(read())
{
    try {
        return read();
    } catch (const std::logic_error& e) {  // std::out_of_range "map::at", std::invalid_argument "stoi"
        throw std::runtime_error(std::string("Stored ") + name + " cannot be used: " + e.what());
    }
}

std::string configuredInterface(nmstate::QuellanState& state)
{
    return storedSetting("Modbus connection type", [&] { return state.getNetworkInterface(); });
}

uint16_t configuredPort(nmstate::QuellanState& state)
{
    const unsigned port = storedSetting("Modbus port", [&] { return state.getPort(); });
    if (port > 0xffffu)
        throw std::runtime_error("Invalid Modbus TCP port: " + std::to_string(port));
    return static_cast<uint16_t>(port);
}

std::string addressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return "?";
    return text;
}

}  // namespace

void TcpServer::ContextFree::operator()(modbus_t* context) const
{
    modbus_close(context);
    modbus_free(context);
}

TcpServer::TcpServer(nmstate::QuellanState& state, bool deactivated)
    : TcpServer(state, configuredInterface(state), configuredPort(state), deactivated)
{
}

TcpServer::TcpServer(nmstate::QuellanState& state, const std::string& interfaceName, uint16_t port,
                     bool deactivated, RegisterFactory createMap, ServerPauses pauses)
    : state_(state), deactivated_(deactivated), pauses_(pauses)
{
    WALLBOX_LOG(LOG_DEBUG, "Create TcpServer");
    state_.setRefreshTcpCallback([this] { shutDown(); });
    try {
        if (deactivated_) {
            WALLBOX_LOG(LOG_INFO, "No registers are created as HEMS is deactivated");
            clearIssues();
        } else {
            registers_ = createMap(state_);
        }
        setupServer(interfaceName, port);
    } catch (...) {
        // Nothing may reach a server that was never completed.
        state_.setRefreshTcpCallback({});
        throw;
    }
}

TcpServer::~TcpServer()
{
    // Waits for a shutDown in progress; afterwards refreshTcp no longer
    // reaches this server.
    state_.setRefreshTcpCallback({});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    closeClientSocket();
    closeListeningSocket();
    context_.reset();
    if (deactivated_)
        clearIssues();
    // registers_ goes last (declared before context_), in map order.
}

void TcpServer::setupServer(const std::string& interfaceName, uint16_t port)
{
    std::string address;
    if (interfaceName == "lo") {
        address = "127.0.0.1";
    } else if (!interfaceName.empty()) {
        address = util::getFirstAddress(interfaceName);
        if (address.empty()) {
            const std::string message = "No IPv4 available to bind to IF '" + interfaceName + "'";
            WALLBOX_LOG(LOG_ERR, "%s", message.c_str());
            throw std::runtime_error(message);
        }
    }
    context_.reset(modbus_new_tcp(address.empty() ? nullptr : address.c_str(), port));
    if (!context_) {
        const int error = errno;
        const std::string message = std::string("Failed to create Modbus TCP context: ") + modbus_strerror(error);
        WALLBOX_LOG(LOG_ERR, "%s", message.c_str());
        throw std::runtime_error(message);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hasContext_ = true;
    }
    WALLBOX_LOG(LOG_INFO, "Created Modbus server on (%s, %s, %d)", interfaceName.c_str(), address.c_str(),
         static_cast<int>(port));
}

void TcpServer::run()
{
    WALLBOX_LOG(LOG_INFO, "Modbus TCP Server started");
    while (!stop_)
        servePass();
    closeClientSocket();
    closeListeningSocket();
    WALLBOX_LOG(LOG_INFO, "Modbus TCP Server stopped");
}

// Listen, accept one client, serve it until the connection ends.
void TcpServer::servePass()
{
    const int listening = modbus_tcp_listen(context_.get(), 1);
    if (listening == -1) {
        const int error = errno;
        WALLBOX_LOG(LOG_ERR, "Socket could not be created: %s", modbus_strerror(error));
        raise({nmstate::Issue::CB26});
        pause(pauses_.afterFailure);
        return;
    }
    if (!adoptListeningSocket(listening))
        return;
    WALLBOX_LOG(LOG_DEBUG, "Configure socket");
    util::configureSocket(listening);

    WALLBOX_LOG(LOG_DEBUG, "BEFORE accept()");
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int client = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (client == -1) {
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "Failed accepting incoming connection: %s", modbus_strerror(error));
        closeListeningSocket();
        pause(pauses_.afterFailure);
        return;
    }
    if (!adoptClientSocket(client)) {
        closeListeningSocket();
        return;
    }
    util::configureSocket(client);
    WALLBOX_LOG(LOG_INFO, "Connection established on socket %d with client %s port %u", client, addressText(peer).c_str(),
         static_cast<unsigned>(ntohs(peer.sin_port)));
    clearIssues();
    systemReady_ = false;
    idleLimitReadAt_.reset();

    serveConnection();

    // A connection still pending on the listening socket is dropped with it.
    closeClientSocket();
    closeListeningSocket();
    if (!stop_) {
        raise({nmstate::Issue::CB26});
        pause(pauses_.afterConnection);
    }
    WALLBOX_LOG(LOG_INFO, "Connection closed");
}

void TcpServer::serveConnection()
{
    while (!stop_) {
        WALLBOX_LOG(LOG_DEBUG, "BEFORE modbus_receive()");
        unsigned limit_s = 0;
        if (!awaitRequest(limit_s)) {
            raise({nmstate::Issue::CB26, nmstate::Issue::CB27});
            WALLBOX_LOG(LOG_WARNING, "Modbus TCP client silent for more than %u s: connection closed", limit_s);
            return;
        }
        const int length = receiveFrame();
        const int error = errno;
        WALLBOX_LOG(LOG_DEBUG, "AFTER modbus_receive()");
        if (length > 0) {
            handleRequest(length);
            continue;
        }
        raise({nmstate::Issue::CB26, nmstate::Issue::CB27});
        if (error == ENOTCONN || error == ECONNRESET)
            WALLBOX_LOG(LOG_INFO, "Modbus TCP client disconnected: %s", modbus_strerror(error));
        else
            WALLBOX_LOG(LOG_ERR, "Failed receiving from Modbus TCP client: %s", modbus_strerror(error));
        return;
    }
}

// Without a limit on the wait for the next request, one client that
// connects and then says nothing would hold the only connection slot for
// ever (TCP keep-alive drops dead peers only, not silent ones).
bool TcpServer::awaitRequest(unsigned& limit_s)
{
    limit_s = idleLimit_s();
    if (limit_s == 0)
        return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + pauses_.second * limit_s;
    const int socket = modbus_get_socket(context_.get());
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd descriptor{socket, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        // Data, a hang-up or an error: receiveFrame reads which.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

// Read from the settings database when a connection starts and then at
// most once a second: a HEMS that polls many times a second costs no query
// per request, and a changed time-out applies within a second.
unsigned TcpServer::idleLimit_s()
{
    const auto now = std::chrono::steady_clock::now();
    if (idleLimitReadAt_ && now - *idleLimitReadAt_ < std::chrono::seconds(1))
        return idleLimit_s_;
    idleLimitReadAt_ = now;
    try {
        idleLimit_s_ = state_.getCommunicationTimeout();
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "CommunicationTimeout cannot be read, a silent client keeps its connection: %s", e.what());
        idleLimit_s_ = 0;
    }
    return idleLimit_s_;
}

// Modbus TCP delimits a request by the length in its MBAP header, not by its
// function code: reading by the header keeps the connection in step after a
// function code the server does not serve (device identification, say),
// after trailing bytes and after a frame longer than the query buffer (its
// excess is dropped; Request refuses the frame by its length).
int TcpServer::receiveFrame()
{
    const int socket = modbus_get_socket(context_.get());
    if (!readBytes(socket, query_.data(), mbapHeaderLength, -1))
        return -1;
    const std::size_t announced = (static_cast<std::size_t>(query_[4]) << 8) | query_[5];
    const std::size_t rest = announced > 1 ? announced - 1 : 0;  // the unit id is in the header
    const std::size_t kept = std::min(rest, query_.size() - mbapHeaderLength);
    if (!readBytes(socket, query_.data() + mbapHeaderLength, kept, byteTimeout_ms))
        return -1;
    if (rest > kept) {
        WALLBOX_LOG(LOG_WARNING, "Request of %zu bytes is longer than any Modbus request", mbapHeaderLength + rest);
        if (!readBytes(socket, nullptr, rest - kept, byteTimeout_ms))
            return -1;
    }
    if (kept == 0)
        query_[mbapHeaderLength] = 0;  // no function code: not the one of an earlier request
    return static_cast<int>(mbapHeaderLength + kept);
}

void TcpServer::handleRequest(int length)
{
    try {
        Request request(context_.get(), query_.data(), length);
        if (!systemReady_) {
            systemReady_ = state_.isSystemReady();
            if (!systemReady_ && request.getStartAddress() != evseStateAddress)
                throw IllegalDataAddressException("System is not yet ready.");
        }
        request.process(registers_);
    } catch (const Exception& e) {
        WALLBOX_LOG(LOG_WARNING, "%s", e.what());
        replyException(e.getCode());
        return;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Request failed: %s", e.what());
        replyException(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Request failed with an unknown exception");
        replyException(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }
    clearIssues();
}

void TcpServer::replyException(int code)
{
    raise({nmstate::Issue::CB28});
    if (modbus_reply_exception(context_.get(), query_.data(), static_cast<unsigned>(code)) < 0) {
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "Failed to send the exception reply: %s", modbus_strerror(error));
    }
}

void TcpServer::shutDown()
{
    WALLBOX_LOG(LOG_INFO, "TcpServer::shutDown()");
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    if (!hasContext_) {
        WALLBOX_LOG(LOG_WARNING, "Modbus context does not exist. Nothing to shutdown.");
        return;
    }
    if (clientSocket_ >= 0 && ::shutdown(clientSocket_, SHUT_RDWR) != 0) {
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "shutdown(%d, SHUT_RDWR) of the client failed: %s", clientSocket_, std::strerror(error));
    }
    if (listeningSocket_ >= 0) {
        WALLBOX_LOG(LOG_INFO, "Apply SHUT_RDWR to socket %d", listeningSocket_);
        if (::shutdown(listeningSocket_, SHUT_RDWR) != 0) {
            const int error = errno;
            WALLBOX_LOG(LOG_ERR, "shutdown(%d, SHUT_RDWD) failed: %s", listeningSocket_, std::strerror(error));
        }
    }
}

bool TcpServer::adoptListeningSocket(int socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
        ::close(socket);
        return false;
    }
    listeningSocket_ = socket;
    return true;
}

bool TcpServer::adoptClientSocket(int socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
        ::close(socket);
        return false;
    }
    clientSocket_ = socket;
    modbus_set_socket(context_.get(), socket);
    return true;
}

void TcpServer::closeListeningSocket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (listeningSocket_ >= 0)
        ::close(listeningSocket_);
    listeningSocket_ = -1;
}

void TcpServer::closeClientSocket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientSocket_ >= 0)
        ::close(clientSocket_);
    clientSocket_ = -1;
    if (context_)
        modbus_set_socket(context_.get(), -1);
}

bool TcpServer::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void TcpServer::raise(std::initializer_list<nmstate::Issue> issues)
{
    try {
        state_.addIssues(issues);
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to raise issues: %s", e.what());
    }
}

void TcpServer::clearIssues()
{
    try {
        state_.clearIssues();
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to clear issues: %s", e.what());
    }
}

}  // namespace modbussrv
