/*
 * Keeps a partly received frame between calls, so one request may arrive over several reads and
 * one read may complete several requests.
 */
#include "RequestReader.hpp"

namespace kexsim {

std::vector<RequestReader::Frame> RequestReader::feed(std::string_view bytes, Clock::time_point now)
{
    std::vector<Frame> frames;
    for (char c : bytes) {
        if (c == '*') {
            if (inFrame_) {
                current_.end = now;
                current_.malformed = true;
                current_.why = "cut short by a new frame";
                frames.push_back(std::move(current_));
            }
            // current_ may just have been moved from, and a fresh Frame also clears the malformed
            // mark and its reason.
            current_ = Frame{};
            current_.bytes = "*";
            current_.start = now;
            inFrame_ = true;
            continue;
        }
        if (!inFrame_)
            continue;
        current_.bytes += c;
        current_.end = now;
        if (c == '\r') {
            frames.push_back(std::move(current_));
            inFrame_ = false;
        } else if (current_.bytes.size() >= maxFrameLength) {
            // A "\r" as the 256th byte still completes the frame, since it is tested first. After
            // a cut here, further bytes are dropped until the next "*".
            current_.malformed = true;
            current_.why = "longer than 256 bytes";
            frames.push_back(std::move(current_));
            inFrame_ = false;
        }
    }
    return frames;
}

void RequestReader::reset()
{
    inFrame_ = false;
    current_ = Frame{};
}

}  // namespace kexsim
