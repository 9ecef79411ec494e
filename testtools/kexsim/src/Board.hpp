#pragma once

#include "Wire.hpp"

#include <kexsim/BoardState.hpp>

#include <string>

namespace kexsim {

// What the board does with one accepted request: the command logic of the
// power board, without I/O, CRC checks or faults.
struct BoardAnswer {
    enum class Kind {
        Frame,   // a query: reply frame of `shape` around `data`
        Ack,     // an action that was applied: "RSP_OK" when acks are on
        Reject,  // unknown word, bad argument, or beyond the revision: "RSP_ERR" when acks are on
    };
    Kind kind = Kind::Reject;
    wire::ReplyShape shape = wire::ReplyShape::Keyed;
    std::string data;
    bool reboot = false;  // "varm_boot": acknowledge first, then boot
    std::string reason;   // why a request was rejected, for the log
};

// Applies the command to `state` and says how to answer.
BoardAnswer handleRequest(BoardState& state, const wire::Request& request);

}  // namespace kexsim
