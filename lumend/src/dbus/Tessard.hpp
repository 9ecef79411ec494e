#pragma once

// dbus::Tessard: lumend's client of the power-board manager tessard
// (com.kovanta.tessard, objects below /com/kovanta/PowerBoardManager2).
//
// It reads the few properties lumend needs and sends or withdraws the
// charging limitation of a power board (board 0: the container object, the
// station as a whole). Every read opens a proxy of its own, which loads the
// interface's properties from tessard; the two methods are called directly
// on the shared system-bus connection. All operations are synchronous on the
// calling thread and may run on several threads at once.
//
// Failures: a read that fails or finds no value gives none (the topology
// and the voltage: their defaults); a limitation call that fails or is refused returns false and is
// logged at priority 3, a repeated failure of the same call for the same
// board at most once per failureLogInterval. While the update of a board
// keeps failing, its retries are announced at debug priority only.
//
// tessard's name is followed: each owner after the one it had when the
// client was made (a restarted tessard, or the first one when it was not
// on the bus then) changes ownerGeneration(), so the evaluation sends every
// limitation again; while the name has no owner knownAbsent() is true
// ("tessard is not on the bus: ..."). Create and destroy the client on the
// main-loop thread (the follower reports there).

#include "framework/dbus/NameOwnerFollower.hpp"
#include "lumend/src/manager/PowerBoardManagerClient.hpp"

#include <giomm/dbusproxy.h>
#include <glibmm/variant.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace dbus {

struct TessardSettings {
    // Time-out of the limitation calls; -1: the D-Bus library's default.
    int callTimeout_ms = -1;
    // A repeated failure of one call is logged at most once per interval.
    std::chrono::seconds failureLogInterval{60};
    // The clock of that interval (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] {
        return std::chrono::steady_clock::now();
    };
    // Follow tessard's name (off in tests that have no main loop).
    bool followOwner = true;
};

class Tessard final : public charging::PowerBoardManagerClient {
public:
    static constexpr const char* busName = "com.kovanta.tessard";
    static constexpr const char* rootPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* managerInfoInterface = "com.kovanta.Info1.Manager.PowerBoard";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
    static constexpr const char* powerBoardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";

    // The most power boards lumend serves; a larger count read from tessard
    // is cut to it.
    static constexpr unsigned maxPowerBoards = 16;
    // The voltage used when tessard publishes none, in volts.
    static constexpr std::int32_t defaultVoltage_V = 230;

    // Starts following tessard's name (when the settings say so); a bus
    // that cannot be reached is logged and the client works without it.
    explicit Tessard(TessardSettings settings = {});
    ~Tessard() override;

    Tessard(const Tessard&) = delete;
    Tessard& operator=(const Tessard&) = delete;

    // NumberOfPowerBoards (u) of the root object, at most maxPowerBoards;
    // none when tessard does not answer (it may not have started yet) or
    // publishes no value of that type.
    std::optional<unsigned> readNumberOfPowerBoards();
    // readNumberOfPowerBoards(), 1 when there is none.
    unsigned getNumberOfPowerBoards() override;
    // ActualVoltage (ai, mV per phase) of board 1, connector 1: the first
    // phase with at least 1 V, in volts (mV / 1000); none when tessard does
    // not answer or publishes no such phase.
    std::optional<std::int32_t> readActualVoltage();
    // readActualVoltage(), 230 when there is none.
    std::int32_t getActualVoltage() override;
    // NumberPhases (u) of connector 1 of `board` (0 reads board 1); none
    // when absent, of another type or failing.
    std::optional<std::uint32_t> getNumberPhases(unsigned board) override;
    // DeratingMaxAmpere (i, mA) of connector 1 of `board` (0 reads board 1);
    // none when absent, of another type or failing.
    std::optional<std::int32_t> getDeratingMaxAmpere(unsigned board) override;
    // UpdateChargingLimitations({"powerLimit" (unit Power) or "currentLimit"
    // (any other unit): <i limit>, "numberPhases": <u>}) on `board`'s object.
    bool updateChargingLimitations(unsigned board, charging::ChargingRateUnit unit, std::int32_t limit,
                                   std::uint32_t numberPhases) override;
    // RemoveChargingLimitations() on `board`'s object.
    bool removeChargingLimitations(unsigned board) override;
    std::uint64_t ownerGeneration() const override { return generation_->load(); }
    bool knownAbsent() const override { return absent_->load(); }

    // The object of (power board, connector): root path for a board below
    // 0, root + "/PowerBoards" for 0, then "/<n>" and "/Connectors/<m>" when
    // m is not 0.
    static std::string objectPath(int powerBoard, unsigned connector);

private:
    Glib::RefPtr<Gio::DBus::Proxy> getProxy(int powerBoard, unsigned connector, const std::string& interface) const;
    // The property as a fresh proxy loaded it; empty when absent.
    Glib::VariantBase readProperty(int powerBoard, unsigned connector, const std::string& interface,
                                   const std::string& property, const char* logName) const;
    void callMethod(unsigned board, const std::string& method, const Glib::VariantContainerBase& parameters) const;
    bool deliver(unsigned board, const char* what, const std::function<void()>& call);
    bool isFailing(const char* what, unsigned board);

    // The failures of one call (what, board).
    struct Failures {
        std::chrono::steady_clock::time_point lastLogged;
        bool failing = false;  // the last call failed
    };

    const TessardSettings settings_;
    const std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    // The follower reported that tessard's name has no owner.
    const std::shared_ptr<std::atomic<bool>> absent_;
    std::unique_ptr<framework::dbus::NameOwnerFollower> follower_;

    std::mutex failureMutex_;  // guards failures_
    std::map<std::pair<std::string, unsigned>, Failures> failures_;
};

}  // namespace dbus
