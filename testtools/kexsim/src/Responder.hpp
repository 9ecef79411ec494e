#pragma once

#include "RequestReader.hpp"
#include "Wire.hpp"

#include <kexsim/BoardState.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <array>
#include <chrono>
#include <string>

namespace kexsim {

// Fault switches and their settings. Not locked: the simulator's lock guards it.
class FaultSet {
public:
    void set(Fault fault, FaultMode mode) { modes_[slot(fault)] = mode; }
    FaultMode mode(Fault fault) const { return modes_[slot(fault)]; }
    void clear() { modes_.fill(FaultMode::Off); }

    // True when the fault applies now; a Once fault switches itself off.
    bool consume(Fault fault);

    FaultSettings settings;

private:
    static std::size_t slot(Fault fault) { return static_cast<std::size_t>(fault); }
    std::array<FaultMode, 9> modes_{};
};

// Bytes to write with the timing faults that apply to them.
struct Transmission {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    unsigned parts = 1;
    std::chrono::milliseconds gap{0};
};

struct Response {
    Outcome outcome = Outcome::Pending;
    std::string note;   // reason and applied faults, for the log
    Transmission tx;    // empty bytes: no answer
    bool reboot = false;  // acknowledge first, then boot
};

// How the board answers one received frame: the CRC policy of its mode, the
// command itself (Board), the ack mode and the faults. Changes `state` and
// `faults` only; the caller holds the lock and does the I/O.
Response respond(const RequestReader::Frame& frame, const wire::Request& request, bool booting,
                 BoardState& state, FaultSet& faults);

}  // namespace kexsim
