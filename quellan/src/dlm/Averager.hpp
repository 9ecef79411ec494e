#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dlm {

// A moving average over the last `window` samples (whole amperes), kept in
// a ring. Not thread-safe: the load-management engine guards it.
class Averager {
public:
    // `window` below 1 counts as 1.
    explicit Averager(uint32_t window);

    // Adds a sample; once `window` samples are held it replaces the oldest.
    void pushValue(std::size_t value);
    // Sum of the samples held divided by their number (truncated); 0 when
    // none is held.
    std::size_t average() const;
    // Number of samples held (at most the window).
    std::size_t size() const { return values_.size(); }
    // Forgets every sample.
    void clear();

private:
    uint32_t window_;
    uint32_t next_ = 0;  // ring position the next sample overwrites once full
    std::size_t sum_ = 0;
    std::vector<std::size_t> values_;
};

}  // namespace dlm
