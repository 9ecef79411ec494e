#pragma once

#include "dbus/Interface.hpp"

#include <cstdint>

// Argument checks and execution rules that the board commands of both API
// generations share (PowerBoardManager2, PowerBoardManager2.PowerBoard,
// PowerBoardManager1.Control).
namespace dbus::commands {

// The reply of a method without out arguments.
Glib::VariantContainerBase emptyReply();

// Argument `index` of `parameters`; std::out_of_range when there is none.
Glib::VariantBase argument(const Glib::VariantContainerBase& parameters, std::size_t index);

// Argument `index` of `parameters` as u; std::bad_cast for another type,
// std::out_of_range when there is no such argument.
std::uint32_t uintArgument(const Glib::VariantContainerBase& parameters, std::size_t index);

// Argument 0 as an availability state: 0 (unavailable) or 1 (available);
// std::invalid_argument "Either 'unavailable' or 'available' is supported as
// availability state" for any other value.
std::uint32_t availabilityState(const Glib::VariantContainerBase& parameters);

// Where Reboot(u kind) runs: kinds 2 (deauthorise, stop the session) and 3
// (wait for the end of the session) on a thread of their own, the others on
// the call worker.
Interface::Execution rebootExecution(const Glib::VariantContainerBase& parameters);

}  // namespace dbus::commands
