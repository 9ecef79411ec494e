#pragma once

#include <cstdint>

namespace morvend::fsm {

// ChargingSessionStatus of one connector (0 no session, 1 session) with a
// flag that records a change until publication takes it.
class SessionStatus {
public:
    // `value` (a stored one), not marked as a change.
    explicit SessionStatus(std::uint32_t value = 0) : value_(value != 0 ? 1 : 0) {}

    // Value 1; marks a change unless it already was 1.
    void setActive() { set(1); }
    // Value 0; marks a change unless it already was 0.
    void setInactive() { set(0); }
    // `v` (0 or 1); marks a change unless it already was `v`.
    void set(std::uint32_t v)
    {
        if (value_ != v) {
            value_ = v;
            changed_ = true;
        }
    }
    std::uint32_t value() const { return value_; }
    // The change flag, cleared.
    bool takeChanged()
    {
        bool changed = changed_;
        changed_ = false;
        return changed;
    }

private:
    std::uint32_t value_ = 0;
    bool changed_ = false;
};

}  // namespace morvend::fsm
