#include "fsm/FsmMap.hpp"

#include "framework/ConnectorTopology.hpp"
#include "fsm/Fsm.hpp"

namespace morvend::fsm {

FsmMap::FsmMap(const CoreContext& context)
{
    for (const auto& [board, connectors] : context.topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors)
            machines_.emplace(framework::ConnectorId(board, connector), std::make_unique<Fsm>(context));
    }
}

FsmMap::~FsmMap() = default;

FsmHandle FsmMap::get(const framework::ConnectorId& connector) const
{
    return FsmHandle(machines_.at(connector).get());
}

}  // namespace morvend::fsm
