#pragma once

// A peer that owns its name and answers nothing for a while, as a daemon
// whose main loop hangs: the thread of a testtools::FakeService held until
// the test lets it go.

#include "Deadline.hpp"
#include "FakeService.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace testtools {

// Holds `service`'s thread from construction (the constructor returns once
// it stands still, or after 10 s with the build's margin when the thread is
// busy with something that does not end) until release() or the end of the
// scope, so a test
// that fails early still lets it go. Calls and property reads that
// reach it meanwhile are answered afterwards.
class HeldService {
public:
    explicit HeldService(FakeService& service) : service_(service)
    {
        // Shared with the work, which may come to it after the bound below.
        auto holding = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        service_.runAfter(std::chrono::milliseconds(0), [holding, released = release_.get_future().share()] {
            holding->set_value();
            released.wait();
        });
        held.wait_for(scaled(std::chrono::seconds(10)));
    }
    ~HeldService() { release(); }
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;

    // Has the held service own its bus name (FakeService::ownName asks on
    // the caller's thread, not through the held one), as a daemon that takes
    // its name and then hangs; a peer that follows the name asks it in vain
    // from the first moment. std::runtime_error when another connection owns
    // the name.
    void ownName() { service_.ownName(); }

    void release()
    {
        if (!released_)
            release_.set_value();
        released_ = true;
    }

private:
    FakeService& service_;
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace testtools
