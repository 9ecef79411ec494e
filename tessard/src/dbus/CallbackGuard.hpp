#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace dbus {

// Guards callbacks that the D-Bus side hands to the core. The core calls
// them on its own threads and has no way to take some of them back (the
// changed-keys list only grows), so each callback is wrapped: the wrapper
// runs the callback only while the guard is open. close() waits until every
// wrapped call already running has returned; afterwards the wrappers do
// nothing, so the object that made them may go away although the core still
// holds (and calls) them.
//
// A wrapped callback must not close its own guard (it would wait for itself).
class CallbackGuard {
public:
    CallbackGuard() : state_(std::make_shared<State>()) {}
    ~CallbackGuard() { close(); }
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;

    // Returns a copyable callable with the arguments of `callback` that runs
    // it while the guard is open. Results are dropped.
    template <typename Callback>
    auto wrap(Callback callback) const
    {
        return [state = state_, callback = std::move(callback)](auto&&... args) {
            std::shared_lock<std::shared_mutex> lock(state->mutex);
            if (state->open)
                callback(std::forward<decltype(args)>(args)...);
        };
    }

    // Closes the guard once; waits for running calls. Any thread.
    void close()
    {
        std::unique_lock<std::shared_mutex> lock(state_->mutex);
        state_->open = false;
    }

private:
    struct State {
        std::shared_mutex mutex;  // held shared by every running call, exclusively by close()
        bool open = true;         // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace dbus
