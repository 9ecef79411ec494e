#pragma once

#include <kexsim/BoardState.hpp>

#include <string>
#include <vector>

// Board state fields by name, for the control channel. Names are those of
// the BoardState members.
namespace kexsim::fields {

std::vector<std::string> names();

// Throws std::invalid_argument for an unknown name.
std::string get(const BoardState& state, const std::string& name);

// Throws std::invalid_argument for an unknown name or a value that does not
// fit the field: numbers in decimal (or 0x hex), flags 0/1/on/off/true/false,
// phase triples "a,b,c", lists "a,b,..." or "-" for an empty list.
void set(BoardState& state, const std::string& name, const std::string& value);

}  // namespace kexsim::fields
