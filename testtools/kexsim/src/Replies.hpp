#pragma once

#include <kexsim/BoardState.hpp>

#include <string>

// The data part of each query reply (without CRC field and footer), built
// from the board state in the board's wire units.
namespace kexsim::replies {

std::string status(const BoardState& state);           // "status": comma-separated numbers
std::string statusExtended(const BoardState& state);   // "status_ext": key lines
std::string config(const BoardState& state);           // "getcfg"
std::string configExtended(const BoardState& state);   // "getcfg_ext"
std::string version(const BoardState& state);          // "?"
std::string basicInfo(const BoardState& state);        // "getbasicinfo"
std::string charge(const BoardState& state);           // "charge": total and last energy
std::string statistics(const BoardState& state);       // "statistics": energies and cycle counts

}  // namespace kexsim::replies
