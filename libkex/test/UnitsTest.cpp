/*
 * Pins down how the unit types turn numbers into stored values, compare and print. Construction is
 * checked first, for unit text, truncation and saturation; comparison and stream output follow.
 * The tests share no state, so they can run in any order.
 */
#include <kex/Units.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

template <typename Unit>
std::string text(const Unit& u)
{
    // Goes through the type's own operator<<, so the tests check exactly what a stream receives.
    std::ostringstream out;
    out << u;
    return out.str();
}

TEST(Units, ConstructorsSetTheUnitText)
{
    EXPECT_EQ(Units::Current(16000).unit, "mA");
    EXPECT_EQ(Units::Time(5).unit, "s");
    EXPECT_EQ(Units::Percent(10.0).unit, "%");
    EXPECT_EQ(Units::Energy(1.0).unit, "Ws");
    EXPECT_EQ(Units::Power(1).unit, "mW");
    EXPECT_EQ(Units::Voltage(1).unit, "mV");
    // The literal is split because a hex escape takes every hex digit after it, and "C" is one.
    EXPECT_EQ(Units::Temperature(1.0).unit, "\xC2\xB0"
                                            "C");
    EXPECT_EQ(Units::Frequency(1u).unit, "mHz");
}

TEST(Units, DefaultValuesHoldZeroAndNoUnit)
{
    EXPECT_EQ(Units::Current().value, 0);
    EXPECT_EQ(Units::Current().unit, "");
    EXPECT_EQ(Units::Percent().value, 0.0);
    EXPECT_EQ(Units::Percent().unit, "");
}

TEST(Units, DoublesAreTruncatedTowardZero)
{
    // Rounding would give 7000 here, and flooring would give -7000 on the next line.
    EXPECT_EQ(Units::Current(6999.9).value, 6999);
    EXPECT_EQ(Units::Current(-6999.9).value, -6999);
    EXPECT_EQ(Units::Time(-3.0).value, 0u);
    EXPECT_EQ(Units::Time(2.9).value, 2u);
    EXPECT_EQ(Units::Energy(-1.5).value, -1);
    EXPECT_EQ(Units::Percent(0.5).value, 0.5);
}

TEST(Units, NumbersOutsideTheRangeSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(Units::Current(1e12).value, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(Units::Current(-1e12).value, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Units::Current(std::nan("")).value, 0);
    EXPECT_EQ(Units::Time(1e30).value, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Units::Time(-5).value, 0u);
    // 4294967295 is 2^32 - 1; a wrapping conversion to 32 signed bits would give -1, not the
    // maximum.
    EXPECT_EQ(Units::Current(4294967295u).value, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(Units::Frequency(-1).value, 0u);
}

TEST(Units, CompareByNumberOnly)
{
    // Default construction leaves the unit empty, so equality below shows that the unit is
    // ignored.
    Units::Current withoutUnit;
    withoutUnit.value = 16000;
    EXPECT_EQ(withoutUnit, Units::Current(16000));
    EXPECT_LT(Units::Current(-1), Units::Current(0));
    EXPECT_GE(Units::Time(5), Units::Time(5));
    EXPECT_NE(Units::Percent(1.0), Units::Percent(1.5));
}

TEST(Units, TextFormIsNumberBlankUnit)
{
    EXPECT_EQ(text(Units::Current(16000)), "16000 mA");
    EXPECT_EQ(text(Units::Percent(13.0)), "13 %");
    EXPECT_EQ(text(Units::Temperature(25.34)), "25.34 \xC2\xB0"
                                               "C");
    EXPECT_EQ(text(Units::Time(300)), "300 s");
}

}  // namespace
