#pragma once

// The log of a file write that may keep failing (a full or broken disk): the
// first failure is an error (priority 3), the retries that fail after it
// only debug records (7), and the first write that works again is logged
// (priority 6). So a failing disk costs one error line, not one per retry.

#include "framework/Logger.hpp"

#include <atomic>
#include <string>

namespace framework {

class FailingWriteLog {
public:
    // `what` names the data in the lines: "Failed to save <what> to <path>: <error>".
    explicit FailingWriteLog(std::string what) : what_(std::move(what)) {}

    // Any thread.
    void failed(const std::string& path, const std::string& error)
    {
        if (!failing_.exchange(true))
            WALLBOX_LOG(3, "Failed to save %s to %s: %s (tried again later)", what_.c_str(), path.c_str(),
                        error.c_str());
        else
            WALLBOX_LOG(7, "Failed to save %s to %s again: %s", what_.c_str(), path.c_str(), error.c_str());
    }
    void written(const std::string& path)
    {
        if (failing_.exchange(false))
            WALLBOX_LOG(6, "Saved %s to %s again", what_.c_str(), path.c_str());
    }

private:
    const std::string what_;
    std::atomic<bool> failing_{false};
};

}  // namespace framework
