#pragma once

// A tessard D-Bus service on a private bus, running on its own thread, with
// fake boards behind it; and a recorder of signals seen by a separate client.

#include "TessardBusNames.hpp"
#include "FakeCore.hpp"
#include "dbus/DBusServices.hpp"

#include <DBusCall.hpp>
#include <JournalCapture.hpp>
#include <PrivateBus.hpp>
#include <functional>
#include <giomm/dbusconnection.h>
#include <glibmm/main.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessardtest {

// Creates the service for `connectorsPerBoard` (one fake board per entry),
// runs it on a thread and waits until it owns its name (when `waitForName`).
// The destructor stops and destroys it.
class RunningService {
public:
    explicit RunningService(testtools::PrivateBus& bus, std::vector<unsigned> connectorsPerBoard = {1},
                            bool waitForName = true);
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // Starts run() on a thread (the constructor does this unless told not to).
    void start();
    // Waits for run() to return; its outcome, or nothing after `timeout`.
    std::optional<dbus::DBusServices::Outcome> waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Destroys the service now (stopping it first when it runs).
    void destroy();

    FakePowerBoard& board(std::size_t index = 0) { return *boards_.at(index); }
    dbus::DBusServices& services() { return *services_; }
    testtools::CallResult get(const std::string& path, const std::string& interface, const std::string& property);
    testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                               const Glib::VariantContainerBase& parameters = {});

private:
    std::vector<std::unique_ptr<FakePowerBoard>> boards_;
    FakeRouter router_;
    dbus::DBusServices* services_ = nullptr;
    Glib::RefPtr<Gio::DBus::Connection> client_;
    std::thread runner_;
    std::mutex mutex_;  // guards outcome_
    std::optional<dbus::DBusServices::Outcome> outcome_;
};

// One signal as a client saw it.
struct ReceivedSignal {
    std::string path;
    std::string interface;
    std::string member;
    Glib::VariantContainerBase parameters;
};

// Subscribes on a connection of its own to the signals of `sender`, with a
// main context of its own (the service's loop owns the default one).
class SignalRecorder {
public:
    // Empty sender, interface, member or path: any.
    SignalRecorder(testtools::PrivateBus& bus, const std::string& sender, const std::string& interface = {},
                   const std::string& member = {}, const std::string& path = {});
    ~SignalRecorder();
    // Waits until at least `count` signals arrived; all received so far.
    std::vector<ReceivedSignal> waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until `predicate` holds for the signals received so far; false
    // after `timeout`.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedSignal>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lets signals still on their way arrive (a round trip through the bus
    // after the sender's emission), then returns all received.
    std::vector<ReceivedSignal> settle();
    // The signals received so far, after dispatching those that have come.
    std::vector<ReceivedSignal> received();
    void clear() { signals_.clear(); }

private:
    Glib::RefPtr<Glib::MainContext> context_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint subscription_ = 0;
    std::vector<ReceivedSignal> signals_;
};

}  // namespace tessardtest
