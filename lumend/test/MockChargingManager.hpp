/*
 * Lets tests run the D-Bus side without a real profile manager: calls arrive at gmock methods,
 * whose answers a test sets with ON_CALL or EXPECT_CALL.
 */
#pragma once

// A gmock stand-in for the profile manager behind the ChargingManagement1
// interfaces.

#include "lumend/src/manager/ChargingManager1.hpp"

#include <gmock/gmock.h>

#include <vector>

namespace lumend::test {

class MockChargingManager : public charging::ChargingManager1 {
public:
    virtual ~MockChargingManager() = default;

    // The override qualifier makes compilation fail if this signature drifts from the interface.
    MOCK_METHOD(void, addChargingProfile, (const std::vector<charging::ChargingProfile>& profiles, unsigned board),
                (override));
    MOCK_METHOD(void, removeChargingProfiles, (const std::vector<charging::ProfileQuery>& queries, unsigned board),
                (override));
    MOCK_METHOD(charging::CompositeSchedule, getCompositeSchedule,
                (charging::EpochSeconds now, std::uint32_t duration, std::uint32_t unit, unsigned board),
                (override));
};

}  // namespace lumend::test
