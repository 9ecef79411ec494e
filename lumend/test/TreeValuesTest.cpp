// Converting the texts of lumend's JSON files: the whole text, apart from
// white space around it, must be one value of the wanted kind.

#include "lumend/src/util/TreeValues.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using charging::tree::TextConversion;

// One row of a conversion table. An empty value means the text must be refused, so a single
// comparison of optionals checks both refusal and result.
template <typename T>
struct ConversionCase {
    const char* text;
    std::optional<T> value;
};

TEST(TreeValues, ConvertsSignedIntegersStrictly)
{
    // Both ends of the range and one step past each. The minimum is written as a subtraction
    // because 2147483648 does not fit an int before the minus applies. The row of 23 nines
    // overflows 64 bits too.
    const ConversionCase<std::int32_t> cases[] = {
        {"12", 12},          {" -12\t", -12},     {"+7", 7},           {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},         {"2147483648", {}},  {"-2147483649", {}},
        {"12.0", {}},        {"1e3", {}},         {"0x10", {}},        {"", {}},
        {" ", {}},           {"-", {}},           {"+-5", {}},         {"--5", {}},
        {"- 5", {}},         {"5 5", {}},         {"twelve", {}},      {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextConversion<std::int32_t>::from(c.text), c.value);
    }
}

TEST(TreeValues, ConvertsUnsignedIntegersWithoutAMinusSign)
{
    // "-0" is refused although zero is in range: the minus sign itself rules a text out, while a
    // plus sign is accepted.
    const ConversionCase<std::uint32_t> cases[] = {
        {"0", 0u}, {" 4294967295 ", 4294967295u}, {"+3", 3u}, {"4294967296", {}},
        {"-1", {}}, {"-0", {}},                   {"3.", {}}, {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextConversion<std::uint32_t>::from(c.text), c.value);
    }
}

TEST(TreeValues, ConvertsDoublesBooleansAndWords)
{
    EXPECT_EQ(TextConversion<double>::from(" 6.5 "), 6.5);
    EXPECT_EQ(TextConversion<double>::from("-1e3"), -1000.0);
    // Seventeen digits that round to the same double as 0.1, so exact equality holds.
    EXPECT_EQ(TextConversion<double>::from("0.10000000000000001"), 0.1);
    // strtod would accept "nan", "inf" and the hexadecimal "0x1p3" (8.0); the conversion must not.
    for (const char* bad : {"", "nan", "inf", "0x1p3", "6,5", "6.5.1", "1 2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(TextConversion<double>::from(bad));
    }

    const ConversionCase<bool> booleans[] = {
        {"true", true}, {"false", false}, {" 1 ", true}, {"0", false},
        {"yes", {}},    {"True", {}},     {"2", {}},     {"", {}},
    };
    for (const auto& c : booleans) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextConversion<bool>::from(c.text), c.value);
    }

    // Blank text gives no value rather than an empty string.
    const ConversionCase<std::string> words[] = {
        {"word", std::string("word")}, {" \tword\n", std::string("word")}, {"two words", {}}, {"", {}}, {"  ", {}},
    };
    for (const auto& c : words) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextConversion<std::string>::from(c.text), c.value);
    }
}

}  // namespace
