#pragma once

// A peer that owns its name and answers nothing for a while, as a daemon
// whose main loop hangs: the thread of a testtools::FakeService held until
// the test lets it go.

#include <FakeService.hpp>

#include <chrono>
#include <future>

namespace lumend::test {

// Holds `peer`'s thread from construction until release() or the end of
// the scope (a test that fails early still lets it go). Calls and property
// reads that reach it meanwhile are answered afterwards.
class HeldPeer {
public:
    explicit HeldPeer(testtools::FakeService& peer)
    {
        peer.runAfter(std::chrono::milliseconds(0), [held = release_.get_future().share()] { held.wait(); });
    }
    ~HeldPeer() { release(); }
    HeldPeer(const HeldPeer&) = delete;
    HeldPeer& operator=(const HeldPeer&) = delete;

    void release()
    {
        if (!released_)
            release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace lumend::test
