#include "modbussrv/TcpServer.hpp"

#include "modbussrv/Exception.hpp"
#include "modbussrv/Request.hpp"
#include "nmstate/QuellanState.hpp"
#include "util/Log.hpp"
#include "util/Network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace modbussrv {

namespace {

// The EVSE state register: served before the system is ready.
constexpr uint16_t evseStateAddress = 1002;

uint16_t configuredPort(nmstate::QuellanState& state)
{
    const unsigned port = state.getPort();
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
    : TcpServer(state, state.getNetworkInterface(), configuredPort(state), deactivated)
{
}

TcpServer::TcpServer(nmstate::QuellanState& state, const std::string& interfaceName, uint16_t port,
                     bool deactivated, RegisterFactory createMap, ServerPauses pauses)
    : state_(state), deactivated_(deactivated), pauses_(pauses)
{
    QLOG(LOG_DEBUG, "Create TcpServer");
    state_.setRefreshTcpCallback([this] { shutDown(); });
    try {
        if (deactivated_) {
            QLOG(LOG_INFO, "No registers are created as HEMS is deactivated");
            clearIssues();
            return;
        }
        registers_ = createMap(state_);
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
            QLOG(LOG_ERR, "%s", message.c_str());
            throw std::runtime_error(message);
        }
    }
    context_.reset(modbus_new_tcp(address.empty() ? nullptr : address.c_str(), port));
    if (!context_) {
        const int error = errno;
        const std::string message = std::string("Failed to create Modbus TCP context: ") + modbus_strerror(error);
        QLOG(LOG_ERR, "%s", message.c_str());
        throw std::runtime_error(message);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hasContext_ = true;
    }
    QLOG(LOG_INFO, "Created Modbus server on (%s, %s, %d)", interfaceName.c_str(), address.c_str(),
         static_cast<int>(port));
}

void TcpServer::run()
{
    QLOG(LOG_INFO, "Modbus TCP Server started");
    if (deactivated_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_.load(); });
    } else {
        while (!stop_)
            servePass();
    }
    closeClientSocket();
    closeListeningSocket();
    QLOG(LOG_INFO, "Modbus TCP Server stopped");
}

// Listen, accept one client, serve it until the connection ends.
void TcpServer::servePass()
{
    const int listening = modbus_tcp_listen(context_.get(), 1);
    if (listening == -1) {
        const int error = errno;
        QLOG(LOG_ERR, "Socket could not be created: %s", modbus_strerror(error));
        raise({nmstate::Issue::CB26});
        pause(pauses_.afterFailure);
        return;
    }
    if (!adoptListeningSocket(listening))
        return;
    QLOG(LOG_DEBUG, "Configure socket");
    util::configureSocket(listening);

    QLOG(LOG_DEBUG, "BEFORE accept()");
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int client = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (client == -1) {
        const int error = errno;
        QLOG(LOG_WARNING, "Failed accepting incoming connection: %s", modbus_strerror(error));
        closeListeningSocket();
        pause(pauses_.afterFailure);
        return;
    }
    if (!adoptClientSocket(client)) {
        closeListeningSocket();
        return;
    }
    util::configureSocket(client);
    QLOG(LOG_INFO, "Connection established on socket %d with client %s port %u", client, addressText(peer).c_str(),
         static_cast<unsigned>(ntohs(peer.sin_port)));
    clearIssues();
    systemReady_ = false;

    serveConnection();

    // A connection still pending on the listening socket is dropped with it.
    closeClientSocket();
    closeListeningSocket();
    if (!stop_) {
        raise({nmstate::Issue::CB26});
        pause(pauses_.afterConnection);
    }
    QLOG(LOG_INFO, "Connection closed");
}

void TcpServer::serveConnection()
{
    while (!stop_) {
        QLOG(LOG_DEBUG, "BEFORE modbus_receive()");
        const int length = modbus_receive(context_.get(), query_.data());
        const int error = errno;
        QLOG(LOG_DEBUG, "AFTER modbus_receive()");
        if (length > 0) {
            handleRequest(length);
            continue;
        }
        if (length == 0) {
            QLOG(LOG_WARNING, "Query contains no message for Wallbox. Should never happen because we use TCP.");
            continue;
        }
        raise({nmstate::Issue::CB26, nmstate::Issue::CB27});
        if (error == ENOTCONN || error == ECONNRESET)
            QLOG(LOG_INFO, "Modbus TCP client disconnected: %s", modbus_strerror(error));
        else
            QLOG(LOG_ERR, "Failed receiving from Modbus TCP client: %s", modbus_strerror(error));
        return;
    }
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
        QLOG(LOG_WARNING, "%s", e.what());
        replyException(e.getCode());
        return;
    } catch (const std::exception& e) {
        QLOG(LOG_ERR, "Request failed: %s", e.what());
        replyException(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    } catch (...) {
        QLOG(LOG_ERR, "Request failed with an unknown exception");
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
        QLOG(LOG_WARNING, "Failed to send the exception reply: %s", modbus_strerror(error));
    }
}

void TcpServer::shutDown()
{
    QLOG(LOG_INFO, "TcpServer::shutDown()");
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    if (deactivated_)
        return;
    if (!hasContext_) {
        QLOG(LOG_WARNING, "Modbus context does not exist. Nothing to shutdown.");
        return;
    }
    if (clientSocket_ >= 0 && ::shutdown(clientSocket_, SHUT_RDWR) != 0) {
        const int error = errno;
        QLOG(LOG_WARNING, "shutdown(%d, SHUT_RDWR) of the client failed: %s", clientSocket_, std::strerror(error));
    }
    if (listeningSocket_ >= 0) {
        QLOG(LOG_INFO, "Apply SHUT_RDWR to socket %d", listeningSocket_);
        if (::shutdown(listeningSocket_, SHUT_RDWR) != 0) {
            const int error = errno;
            QLOG(LOG_ERR, "shutdown(%d, SHUT_RDWD) failed: %s", listeningSocket_, std::strerror(error));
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
        QLOG(LOG_ERR, "Failed to raise issues: %s", e.what());
    }
}

void TcpServer::clearIssues()
{
    try {
        state_.clearIssues();
    } catch (const std::exception& e) {
        QLOG(LOG_ERR, "Failed to clear issues: %s", e.what());
    }
}

}  // namespace modbussrv
