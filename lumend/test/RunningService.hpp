#pragma once

// lumend's D-Bus service in the test's own process, its main loop on a
// thread of its own (the test's main thread stays free for clients and
// child processes).

#include "lumend/src/dbus/DBusService.hpp"

#include <Eventually.hpp>
#include <MainLoopPump.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace lumend::test {

using namespace std::chrono_literals;
using dbus::DBusService;
using Outcome = dbus::DBusService::Outcome;

using testtools::eventually;

// The service of `boards` power boards with its main loop on a thread of
// its own; ended and destroyed with the object.
class RunningService {
public:
    RunningService(const dbus::ServiceDependencies& dependencies, unsigned boards)
        : service(DBusService::create(dependencies, boards))
    {
        loop_ = std::thread([this] {
            outcome_ = service->run();
            ended_ = true;
        });
    }
    ~RunningService() { finish(); }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // Waits up to `timeout` for the loop to end by itself.
    bool waitForEnd(std::chrono::milliseconds timeout = 5s) const
    {
        return eventually([this] { return ended_.load(); }, timeout);
    }

    // Stops the loop (when it still runs), destroys the service and says
    // why the loop ended.
    Outcome finish()
    {
        if (loop_.joinable()) {
            DBusService::stop();
            loop_.join();
            DBusService::destroy(service);
            // Deliveries still queued on the default context go now.
            testtools::pumpPending();
        }
        return outcome_;
    }

    DBusService* service;

private:
    std::thread loop_;
    std::atomic<bool> ended_{false};
    std::atomic<Outcome> outcome_{Outcome::Stopped};
};

}  // namespace lumend::test
