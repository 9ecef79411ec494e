#pragma once

#include <kexsim/PowerBoardSimulator.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kexsim {

// Cuts the byte stream from the controller into request frames "*" .. "\r",
// as the board's receive buffer does: bytes outside a frame are line noise
// and dropped; a frame cut short by a new "*" or growing past 256 bytes
// without its "\r" is given back as malformed.
class RequestReader {
public:
    static constexpr std::size_t maxFrameLength = 256;

    struct Frame {
        std::string bytes;
        Clock::time_point start;  // read that brought the "*"
        Clock::time_point end;    // read that brought the last byte
        bool malformed = false;
        std::string why;          // reason when malformed
    };

    // Feeds bytes read at `now`; returns the frames they completed, in order.
    std::vector<Frame> feed(std::string_view bytes, Clock::time_point now);

    // Forgets a partly received frame (the board rebooted).
    void reset();

private:
    bool inFrame_ = false;
    Frame current_;
};

}  // namespace kexsim
