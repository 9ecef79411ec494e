#pragma once

#include <chrono>
#include <functional>

namespace framework {
class ConnectorTopology;
class TimerTask;
}  // namespace framework

namespace morvend {
class SessionStore;
namespace configuration {
class Morvend1;
}
namespace dbus {
class SignalEmitter;
}
namespace issues {
class IssueCatalog;
}

// The wall clock of the transaction times; tests set the time themselves.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What every connector state machine and the issue tracker reach of the
// daemon. The daemon owns the components; every pointer outlives the
// machines.
struct CoreContext {
    const framework::ConnectorTopology* topology = nullptr;
    configuration::Morvend1* configuration = nullptr;
    // Runs the status, authorisation and save timers.
    framework::TimerTask* timerTask = nullptr;
    issues::IssueCatalog* issueCatalog = nullptr;
    // Where the machines announce PropertiesChanged of State2.Charging
    // (the bus in the daemon, a recorder in tests).
    dbus::SignalEmitter* emitter = nullptr;
    // Where the machines keep their sessions and transactions across
    // restarts (null: nowhere, every machine starts without one).
    SessionStore* sessions = nullptr;
    // Empty: std::chrono::system_clock::now.
    WallClock wallClock;

    std::chrono::system_clock::time_point now() const
    {
        return wallClock ? wallClock() : std::chrono::system_clock::now();
    }
};

}  // namespace morvend
