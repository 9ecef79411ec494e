/*
 * Keeps a running sum beside the ring, so an average needs no pass over the samples.
 */
#include "dlm/Averager.hpp"

#include "framework/Logger.hpp"

#include <algorithm>

namespace dlm {

Averager::Averager(uint32_t window) : window_(std::max<uint32_t>(window, 1))
{
    values_.reserve(window_);
}

void Averager::pushValue(std::size_t value)
{
    sum_ += value;
    if (values_.size() >= window_) {
        // With window 3 holding 1, 2, 3, pushing 7 makes the sum 13, then 12 without the 1, and
        // the average 4.
        sum_ -= values_[next_];
        values_[next_] = value;
        next_ = (next_ + 1) % window_;
    } else {
        values_.push_back(value);
    }
    WALLBOX_LOG(LOG_INFO, "Averager: last value %zu, sum %zu, current size %zu, average %zu", value, sum_, values_.size(),
         average());
}

std::size_t Averager::average() const
{
    return values_.empty() ? 0 : sum_ / values_.size();
}

void Averager::clear()
{
    values_.clear();
    next_ = 0;
    sum_ = 0;
}

}  // namespace dlm
