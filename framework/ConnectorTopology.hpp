#pragma once

#include "framework/dbus/Proxy.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace framework {

// Which power boards exist and which connectors each one has, as tessard
// reports them once at start. Built once and read-only afterwards: readers on
// any thread need no lock.
class ConnectorTopology {
public:
    // (power-board number, connector numbers), boards in order.
    using PowerBoard = std::pair<std::uint32_t, std::vector<std::uint32_t>>;
    using PowerBoards = std::vector<PowerBoard>;

    // Boards and connectors are few; a peer's count above this is capped.
    static constexpr std::uint32_t maxCount = 16;

    explicit ConnectorTopology(PowerBoards powerBoards) : powerBoards_(std::move(powerBoards)) {}

    // Reads NumberOfPowerBoards of com.kovanta.Info1.Manager.PowerBoard on
    // /com/kovanta/PowerBoardManager2 and, for every board n,
    // NumberOfConnectors of com.kovanta.Info1.Board.PowerBoard on
    // /com/kovanta/PowerBoardManager2/PowerBoards/<n> from
    // com.kovanta.tessard; 1 for a read that fails (so an absent tessard
    // gives one board with one connector). Board n gets the connectors
    // 1..M(n). A count above 16 is capped at 16 with a priority-3 log.
    // Each count is one asynchronous Get, waited for on a main context of
    // its own for at most the bus library's time-out (25 s); nothing else of
    // the calling thread runs meanwhile. `settings` take no part in the read
    // (kept for callers). Logs each default at priority 3 as "Failed to get
    // Result for OBJ: `<path>` IF: `<interface>` (Using default for property
    // `<name>`): <why>". Never fails.
    static std::unique_ptr<ConnectorTopology> create(const dbus::ProxySettings& settings = {});
    // The same read, all of it within `bound`, for a daemon that must not
    // wait long for a tessard that owns its name but does not answer (a hung
    // main loop): each count's Get waits at most what is left of `bound`.
    // Once one has not been answered in time, the rest are not asked: they
    // take the default 1 at once (logged as above, "not answered within
    // <bound> ms"). A step of the start before the main loop runs: it waits
    // on the calling thread. `connection` defaults to the process's
    // system-bus connection. Never fails.
    static std::unique_ptr<ConnectorTopology> createWithin(std::chrono::milliseconds bound,
                                                           Glib::RefPtr<Gio::DBus::Connection> connection = {});

    const PowerBoards& getPowerBoards() const { return powerBoards_; }

    // The connectors of a board; std::out_of_range "No connector
    // configuration for PB <n>" for a board the topology lacks.
    const std::vector<std::uint32_t>& getConnectors(std::uint32_t powerBoard) const;
    size_t getNumberOfConnectors(std::uint32_t powerBoard) const { return getConnectors(powerBoard).size(); }

private:
    PowerBoards powerBoards_;
};

}  // namespace framework
