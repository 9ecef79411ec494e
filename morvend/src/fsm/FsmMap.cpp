/*
 * Builds one machine for each connector of the topology, restoring its stored session if there is
 * one, and hands out handles to them.
 */
#include "fsm/FsmMap.hpp"

#include "framework/ConnectorTopology.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/SessionStore.hpp"

namespace morvend::fsm {

FsmMap::FsmMap(const CoreContext& context)
{
    for (const auto& [board, connectors] : context.topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors) {
            const framework::ConnectorId id(board, connector);
            const auto stored = context.sessions ? context.sessions->find(id) : std::nullopt;
            // Held by pointer, so a machine's address, which handles and timer callbacks keep,
            // stays fixed.
            machines_.emplace(id, std::make_unique<Fsm>(context, stored));
        }
    }
}

FsmMap::~FsmMap() = default;

FsmHandle FsmMap::get(const framework::ConnectorId& connector) const
{
    return FsmHandle(machines_.at(connector).get());
}

}  // namespace morvend::fsm
