// The measurement (1008..1036) and current-capability (1100..1108)
// registers against fake tessard: units, signs, saturation and the arrays
// they index.
#include "EmsPeers.hpp"

#include "ems/EnergyMeterRegister.hpp"
#include "ems/MaxCurrentRegister.hpp"
#include "ems/MinCurrentRegister.hpp"
#include "ems/PhaseCurrentRegister.hpp"
#include "ems/PhasePowerRegister.hpp"
#include "ems/TotalChargeActivePowerRegister.hpp"

#include <functional>

namespace {

using emstest::outcomeOf;

// Checks how raw tessard values become register words, with registers built directly on the proxy
// container and no Modbus server between. A test sets a property at the fake and polls the
// register, because the change reaches the container over the bus some time later. The static
// limit is not announced, so its test first waits for the container to hold the new value and then
// reads each register once. Failures are compared by exception code and message.
class MeasurementRegisters : public emstest::EmsPeers {
protected:
    // Writes the property as an int32 array of whatever length is given, which lets a test publish
    // fewer elements than there are phases.
    void setArray(const std::string& property, const std::vector<int32_t>& values)
    {
        tessard.setConnectorProperties(1, 1, {{property, Glib::Variant<std::vector<gint32>>::create(values)}});
    }
};

TEST_F(MeasurementRegisters, PhaseCurrentsAreMilliamperesSaturatedToSixteenBits)
{
    ems::CurrentL1Register l1(proxies);
    ems::CurrentL2Register l2(proxies);
    ems::CurrentL3Register l3(proxies);
    const struct {
        std::vector<int32_t> actual_mA;
        uint16_t l1, l2, l3;
    } cases[] = {
        {{16000, 15500, 0}, 16000, 15500, 0},
        {{70000, 65535, 65536}, 65535, 65535, 65535},  // no wrap to 4464
        {{-5, 1, 2}, 0, 1, 2},
    };
    // Values pass through unscaled and are clamped at both ends: 65535 is the last that fits,
    // 65536 would wrap to 0, and -5 reads as 0 rather than 65531.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.l1);
        tessard.setActualCurrent(1, 1, c.actual_mA);
        EXPECT_TRUE(readsEventually(l1, c.l1));
        EXPECT_TRUE(readsEventually(l2, c.l2));
        EXPECT_TRUE(readsEventually(l3, c.l3));
    }
}

TEST_F(MeasurementRegisters, PowersAreSignedWattsInTwosComplement)
{
    ems::PowerL1Register l1(proxies);
    ems::PowerL2Register l2(proxies);
    ems::PowerL3Register l3(proxies);
    ems::TotalChargeActivePowerRegister total(proxies);
    // Milliwatts are divided by 1000 and truncated toward zero: 3599 gives 3, and -1500 gives -1,
    // where rounding down would give -2.
    tessard.setActualRealPower(1, 1, {3599, -1500, 11000000});
    EXPECT_TRUE(readsEventually(l1, 3));
    EXPECT_TRUE(readsEventually(l2, 0xFFFFFFFFu));  // -1 W
    EXPECT_TRUE(readsEventually(l3, 11000));

    const struct {
        int32_t power_mW;
        uint32_t register_W;
    } totals[] = {{11000, 11}, {-1000, 0xFFFFFFFFu}, {3599, 3}, {-2500000, static_cast<uint32_t>(-2500)}};
    for (const auto& c : totals) {
        SCOPED_TRACE(c.power_mW);
        tessard.setTotalPowerConsumption(1, 1, c.power_mW);
        EXPECT_TRUE(readsEventually(total, c.register_W));
    }
}

TEST_F(MeasurementRegisters, EnergyMeterCountsWholeWattHours)
{
    ems::EnergyMeterRegister reg(proxies);
    // A watt-hour is 3600 Ws and the remainder is dropped: 7199 gives 1, 7200 gives 2. The last
    // charge does not fit 32 bits, so the division has to be done in 64 bits before the result,
    // 10000000, is narrowed.
    const struct {
        int64_t charge_Ws;
        uint32_t energy_Wh;
    } cases[] = {{7199, 1}, {7200, 2}, {0, 0}, {36000000000LL, 10000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charge_Ws);
        tessard.setTotalCharge(1, 1, c.charge_Ws);
        EXPECT_TRUE(readsEventually(reg, c.energy_Wh));
    }
}

TEST_F(MeasurementRegisters, ShortArraysFailTheReadInsteadOfReadingBeyondThem)
{
    ems::CurrentL3Register current(proxies);
    ems::PowerL2Register power(proxies);
    setArray("ActualCurrent", {6000, 6000});
    setArray("ActualRealPower", {1000});
    // The last number in the message is the zero-based index wanted: L3 needs element 2 of an
    // array that ends at element 1.
    EXPECT_TRUE(failsEventually(current, 4, "ActualCurrent holds 2 elements, not element 2"));
    EXPECT_TRUE(failsEventually(power, 4, "ActualRealPower holds 1 elements, not element 1"));
}

// tessard announces no change of its static limit (DIP switch, operator
// limit): the container reads it again at its refresh, and the registers
// show the new limit from then on.
TEST_F(MeasurementRegisters, CapabilitiesAreTheStaticLimitInWholeAmperes)
{
    ems::MaxCurrentRegister max(proxies);
    ems::MaxCurrentEvseRegister evse(proxies);
    ems::MaxCurrentCableRegister cable(proxies);
    ems::MaxCurrentEvRegister ev(proxies);
    ems::MinCurrentRegister min;
    // Milliamperes are cut to whole amperes, so 6500 gives 6 and 999 gives 0. Negative limits read
    // as 0, and 2147483647 / 1000 = 2147483 saturates at 65535.
    const struct {
        int32_t limit_mA;
        uint16_t limit_A;
    } cases[] = {{32000, 32}, {6500, 6}, {999, 0}, {16000, 16}, {-1000, 0}, {2147483647, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit_mA);
        changeStaticLimitUnannounced(c.limit_mA);
        // Waits on the container's value, not on a register. Without it the single reads below
        // could still answer the limit of the case before.
        ASSERT_TRUE(QuellanPeers::readsEventually(dbus::peers::tessard, dbus::peers::tessardPowerBoards,
                                    dbus::peers::tessardPowerBoardInterface, "CombinedStaticCurrentLimit",
                                    Glib::Variant<gint32>::create(c.limit_mA)));
        EXPECT_TRUE(outcomeOf(max).isValue(c.limit_A));
        EXPECT_TRUE(outcomeOf(evse).isValue(c.limit_A));
        EXPECT_TRUE(outcomeOf(cable).isValue(c.limit_A));
        EXPECT_TRUE(outcomeOf(ev).isValue(c.limit_A));
        // The minimum is built without the container and stays 6, even where the maximum reads 0.
        EXPECT_TRUE(outcomeOf(min).isValue(6));
    }
}

TEST_F(MeasurementRegisters, WithoutTessardTheMaximaFailWhileMinCurrentStillReads)
{
    ems::MaxCurrentRegister max(proxies);
    ems::MinCurrentRegister min;
    // The value must have been read once, or the failure below could merely mean that it had not
    // arrived yet.
    ASSERT_TRUE(readsEventually(max, 32));
    tessard.leave();
    EXPECT_TRUE(failsEventually(max, 4, "Property cache not found: CombinedStaticCurrentLimit"));
    EXPECT_TRUE(outcomeOf(min).isValue(6));
}

}  // namespace
