#pragma once

#include "CoreContext.hpp"
#include "framework/ConnectorId.hpp"
#include "fsm/FsmHandle.hpp"

#include <map>
#include <memory>

namespace morvend::fsm {

class Fsm;

// One machine per connector of the topology, built once and never changed:
// the lookup needs no lock, the machines are reached through handles.
//
// Destroy it only while no timer callback can run (the timer task's thread
// has ended, or it is stepped by a test): the status and authorisation
// timers point at the machines.
class FsmMap {
public:
    // A machine for every (board, connector) of context.topology, in its
    // order, each with its stored session from context.sessions (when
    // set); the context must outlive the map.
    explicit FsmMap(const CoreContext& context);
    ~FsmMap();
    FsmMap(const FsmMap&) = delete;
    FsmMap& operator=(const FsmMap&) = delete;

    // The connector's machine; std::out_of_range "map::at" when the topology
    // has no such connector.
    FsmHandle get(const framework::ConnectorId& connector) const;

    size_t size() const { return machines_.size(); }

private:
    std::map<framework::ConnectorId, std::unique_ptr<Fsm>> machines_;
};

}  // namespace morvend::fsm
