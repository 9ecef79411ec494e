#pragma once

#include "ems/MappableRegVector.hpp"
#include "nmstate/IssuesHandler.hpp"
#include "util/RunnableInterface.hpp"

#include <modbus/modbus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nmstate {
class QuellanState;
}

namespace modbussrv {

// The server's pauses: after a failed listen or accept, and after a client
// connection ended, before it listens again. A shutDown ends a pause at once.
struct ServerPauses {
    std::chrono::milliseconds afterFailure{2000};
    std::chrono::milliseconds afterConnection{1000};
    // Length of one second of CommunicationTimeout, the longest a connected
    // client may stay silent (tests shorten it).
    std::chrono::milliseconds second{1000};
};

// The Modbus TCP server of the energy manager (HEMS mode): listens on the
// configured interface and port, serves one client at a time until that
// connection ends, then listens again; every request is read as far as its
// MBAP header announces, checked and carried out against the register map
// (Request). Modbus TCP has no authentication;
// nothing a client sends ends the server.
//
// A client that sends no request for longer than CommunicationTimeout s
// (read before each wait; 0: no limit) loses its connection, as one whose
// receive failed: the one connection slot is free again for the HEMS, which
// counts as dead after that time anyway (its life monitor applied the safe
// current).
//
// Deactivated (mode 0, Modbus switched off) the server listens all the same
// but holds no registers: every request that passes the checks of Request
// is answered with code 2 and raises CB28, so an integrator sees at once
// that Modbus is off. Its construction and its end clear the issues.
//
// Issues of the state object (raised by the server, cleared through
// clearIssues when a client is accepted and after every request answered
// without exception):
//   CB26  the listening socket cannot be made; a receive fails; a client
//         connection ended
//   CB27  a receive fails (the client left, the connection broke, or the
//         client stayed silent too long)
//   CB28  a request was answered with a Modbus exception
// Until the state object reports the system ready (asked once per request
// until it says yes, then not again on that connection), only requests that
// start at 1002 (the EVSE state) are served; others get code 2 "System is
// not yet ready.".
//
// Threads: the owner constructs the server, calls run on one thread and
// destroys it after run returned. shutDown may be called from any thread
// (the state object's refresh-TCP callback calls it on the D-Bus thread): it
// only sets the stop flag and shuts the sockets down; the run thread closes
// them. Exceptions of a request never leave run: a Modbus exception is
// answered with its code, any other failure with code 4 (and logged at
// priority 3).
class TcpServer : public util::RunnableInterface {
public:
    // Builds the register map the server serves; called once by the
    // constructor, not at all for a deactivated server.
    using RegisterFactory = std::function<ems::MappableRegVector(nmstate::QuellanState&)>;

    // The form the mode loop uses: interface from the connection type
    // (state.getNetworkInterface()), port from state.getPort(), the
    // energy-management register map (createRegisters); `deactivated` (mode
    // 0, off): the same interface and port, no registers. A stored
    // connection type or port it cannot use throws std::runtime_error
    // ("Stored Modbus connection type cannot be used: ...", "Stored Modbus
    // port cannot be used: ...", "Invalid Modbus TCP port: N"), as an
    // unusable network does.
    TcpServer(nmstate::QuellanState& state, bool deactivated);

    // `interfaceName`: "" binds every local address, "lo" 127.0.0.1, any other
    // name its first IPv4 address. Installs shutDown as the state's refresh-TCP
    // callback first (a refresh during construction makes run return at once).
    // std::runtime_error, with the callback removed again, when the server
    // cannot be bound: "No IPv4 available to bind to IF '<name>'" or "Failed
    // to create Modbus TCP context: <reason>". `state` must outlive the server.
    TcpServer(nmstate::QuellanState& state, const std::string& interfaceName, uint16_t port, bool deactivated,
              RegisterFactory createMap = &TcpServer::createRegisters, ServerPauses pauses = ServerPauses());

    // Removes the refresh-TCP callback (waiting for a shutDown in progress),
    // closes what is still open and destroys the registers in map order. A
    // deactivated server clears the issues: what it raised said only that
    // Modbus was off.
    ~TcpServer() override;

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Serves until shutDown; returns at once when shutDown came first. One
    // run per server.
    void run() override;

    // Ends run from any thread: sets the stop flag, wakes a pause and shuts
    // the listening and client sockets down, which ends a waiting accept or
    // receive. Does not close them.
    void shutDown();

    // The energy-management register map of HEMS mode.
    static ems::MappableRegVector createRegisters(nmstate::QuellanState& state);

private:
    struct ContextFree {
        void operator()(modbus_t* context) const;
    };

    void setupServer(const std::string& interfaceName, uint16_t port);
    void servePass();
    void serveConnection();
    // Reads one request frame into query_; its length, or -1 with errno.
    int receiveFrame();
    // Waits until the client sends (or leaves) at most the idle limit;
    // false when it stayed silent for all of it.
    bool awaitRequest(unsigned& limit_s);
    // CommunicationTimeout in s; 0: no limit.
    unsigned idleLimit_s();
    void handleRequest(int length);
    void replyException(int code);

    // Hands a new socket to shutDown's reach; false (and the socket closed)
    // when the stop flag is already set.
    bool adoptListeningSocket(int socket);
    bool adoptClientSocket(int socket);
    void closeListeningSocket();
    void closeClientSocket();
    // Waits `duration` unless stopped; false when stopped.
    bool pause(std::chrono::milliseconds duration);

    void raise(std::initializer_list<nmstate::Issue> issues);
    void clearIssues();

    nmstate::QuellanState& state_;
    const bool deactivated_;
    const ServerPauses pauses_;
    ems::MappableRegVector registers_;
    std::unique_ptr<modbus_t, ContextFree> context_;  // made by the constructor, used by run
    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query_{};
    bool systemReady_ = false;  // of the present connection
    // The idle limit as last read (idleLimit_s) and when; server thread only.
    unsigned idleLimit_s_ = 0;
    std::optional<std::chrono::steady_clock::time_point> idleLimitReadAt_;

    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards listeningSocket_, clientSocket_, hasContext_; stop_ is set under it
    std::condition_variable wake_;  // ends a pause on stop
    int listeningSocket_ = -1;
    int clientSocket_ = -1;
    bool hasContext_ = false;
};

}  // namespace modbussrv
