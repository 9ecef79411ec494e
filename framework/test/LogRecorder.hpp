#pragma once

#include "framework/Logger.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Records what the process logger writes while it exists (any thread).
class LogRecorder {
public:
    LogRecorder()
    {
        morvend::processLogger().setTap([this](int priority, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.emplace_back(priority, message);
        });
    }
    ~LogRecorder() { morvend::processLogger().setTap({}); }

    std::vector<std::pair<int, std::string>> records() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // Number of records with exactly this text (and priority, when given).
    size_t count(const std::string& message, int priority = -1) const
    {
        auto all = records();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
            return r.second == message && (priority < 0 || r.first == priority);
        }));
    }

    // Number of records that contain `text`.
    size_t countContaining(const std::string& text) const
    {
        auto all = records();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& r) { return r.second.find(text) != std::string::npos; }));
    }

private:
    mutable std::mutex mutex_;  // guards records_
    std::vector<std::pair<int, std::string>> records_;
};
