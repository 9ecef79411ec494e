#pragma once

#include "CoreContext.hpp"
#include "configuration/Morvend1.hpp"
#include "dbus/SignalEmitter.hpp"
#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/TimerTask.hpp"
#include "TempDirectory.hpp"
#include "fsm/ConnectorStatus.hpp"
#include "fsm/Event.hpp"
#include "fsm/FsmHandle.hpp"
#include "fsm/FsmMap.hpp"
#include "fsm/SessionStore.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One PropertiesChanged that a machine or the service monitor announced;
// every value of State2.Charging is a u, SystemReady (b) is kept as 0 or 1.
struct Emission {
    std::string path;
    std::string interface;
    std::map<std::string, std::uint32_t> changed;
    long tick;  // timer passes made before it
};

// One NewIssues or ClearedIssues of the issue tracker: (type, id) per record.
struct IssueEmission {
    std::string path;
    std::string interface;
    std::string name;
    std::uint32_t timestamp;
    std::vector<std::pair<std::uint32_t, std::string>> records;
};

// Records the announcements instead of sending them (any thread).
class RecordingEmitter : public morvend::dbus::SignalEmitter {
public:
    explicit RecordingEmitter(const std::atomic<long>* ticks = nullptr) : ticks_(ticks) {}

    void emitPropertiesChanged(const std::string& objectPath, const Glib::ustring& interfaceName,
                               const Changed& changed) override;
    void emitIssues(const std::string& objectPath, const Glib::ustring& interfaceName,
                    const framework::dbus::BaseIssues& signal) override;

    std::vector<Emission> all() const;
    // The emissions that hold Status, in order.
    std::vector<Emission> statuses() const;
    // The emissions without Status, in order.
    std::vector<Emission> others() const;
    void clear();
    std::vector<IssueEmission> issueSignals() const;

private:
    const std::atomic<long>* ticks_;
    mutable std::mutex mutex_;  // guards emissions_ and issueEmissions_
    std::vector<Emission> emissions_;
    std::vector<IssueEmission> issueEmissions_;
};

// A wall clock that stands still until a test moves it.
class FakeClock {
public:
    explicit FakeClock(std::int64_t seconds = 1700000000) : seconds_(seconds) {}
    void set(std::int64_t seconds) { seconds_ = seconds; }
    void advance(std::int64_t seconds) { seconds_ += seconds; }
    morvend::WallClock wallClock()
    {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load())); };
    }

private:
    std::atomic<std::int64_t> seconds_;
};

// Builds an event: at(1, 1).as(1).ps(2).cs(2).
struct Ev {
    morvend::fsm::Event event{framework::ConnectorId(1, 1)};

    Ev& as(std::uint32_t v) { return event.AvailabilityState.set(v), *this; }
    Ev& cs(std::uint32_t v) { return event.ChargerState.set(v), *this; }
    Ev& cas(std::uint32_t v) { return event.ChargingAuthStatus.set(v), *this; }
    Ev& cl(std::uint32_t v) { return event.CurrentLimit.set(v), *this; }
    Ev& fc(bool v) { return event.FreeCharging.set(v), *this; }
    Ev& ps(std::int32_t v) { return event.PilotState.set(v), *this; }
    // PilotState as the handlers take it from tessard (below 0: unknown).
    Ev& pilotFromTessard(std::int32_t v) { return event.setPilotState(v), *this; }
    Ev& lbe(bool v) { return event.LockedByError.set(v), *this; }
    // tessard's VehicleSession ("" as tessard's "no reading": unknown).
    Ev& vs(const std::string& v) { return event.setVehicleSession(v), *this; }
    // gatewarden's AuthorizedSession.
    Ev& authSession(const std::string& v) { return event.AuthorizedSession.set(v), *this; }
    Ev& tae() { return event.TimeToAuthorizeExpired = true, *this; }
    Ev& pv() { return event.PresentValues = true, *this; }
    Ev& waitOver() { return event.StoredSessionWaitOver = true, *this; }
    Ev& readsDone() { return event.FirstReadsDone = true, *this; }
    Ev& forgetTessard() { return event.forgetTessard(), *this; }
    Ev& forgetGatewarden() { return event.forgetGatewarden(), *this; }
    Ev& at(std::uint32_t board, std::uint32_t connector)
    {
        return event.connector = framework::ConnectorId(board, connector), *this;
    }
    operator morvend::fsm::Event() const { return event; }
};

// What a machine needs around it, without a bus: a stepped timer task, the
// configuration (never loaded), a topology, a recorder and a clock.
class MachineEnvironment {
public:
    explicit MachineEnvironment(framework::ConnectorTopology::PowerBoards boards = {{1, {1}}},
                                const std::string& configurationFile = "/nonexistent/morvend.conf");

    // One timer pass (10 ms).
    void pass(long count = 1);
    void passSeconds(long seconds) { pass(seconds * 100); }
    long ticks() const { return ticks_.load(); }

    framework::ConnectorTopology topology;
    morvend::configuration::Morvend1 configuration;
    framework::TimerTask timers;
    std::atomic<long> ticks_{0};
    RecordingEmitter emitter{&ticks_};
    FakeClock clock;
    morvend::CoreContext context;
};

// A connector of the daemon: its machine keeps its sessions (in a
// sessions.json of its own), so it follows what its peers are known to say.
// Started with nothing stored, both peers read (no vehicle, the connector
// awaiting the plug-in `firstCar`, no authorisation, no free charging) and
// the first reads done, at t0 on the wall clock, with `txStart` as
// TxStartPoint.
struct DaemonMachine {
    static constexpr std::int64_t t0 = 1700000000;  // s since the epoch
    // tessard's VehicleSession of the connector at the start.
    static constexpr const char* firstCar = "car-1";

    explicit DaemonMachine(std::vector<guint32> txStart = {5});
    void post(const Ev& event) { machine.postEvent(event); }
    // Plugged in, authorised, charging: a transaction since t0.
    void charge();
    std::uint32_t status() const { return machine.getStatus(); }
    std::uint32_t transaction() const { return machine.getTransactionStatus(); }
    // The Status values published, in order.
    std::vector<std::uint32_t> published() const;
    // The TransactionStatus values announced, in order.
    std::vector<std::uint32_t> transactions() const;

    testtools::TempDirectory dir;
    MachineEnvironment env;
    morvend::SessionStore store{dir.path("sessions.json")};
    std::unique_ptr<morvend::fsm::FsmMap> machines;
    morvend::fsm::FsmHandle machine{nullptr};
};

using S = morvend::fsm::ConnectorStatus;
inline std::uint32_t id(S status) { return static_cast<std::uint32_t>(status); }
