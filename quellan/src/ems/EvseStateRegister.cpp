/*
 * Answers from the shared QuellanState object and does not itself read a peer's property through a
 * proxy container.
 */
#include "ems/EvseStateRegister.hpp"

#include "nmstate/QuellanState.hpp"

namespace ems {

EvseStateRegister::EvseStateRegister(nmstate::QuellanState& state) : InputRegister16("EvseState", 1002), state_(state)
{
}

uint16_t EvseStateRegister::read()
{
    return static_cast<uint16_t>(state_.getEvseState() & 0xFFFFu);
}

}  // namespace ems
