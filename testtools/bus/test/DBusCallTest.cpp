// A call's parameters from GVariant text: what parses, with and without a
// type, and every text that is no such tuple refused with an exception, not
// a crash.

#include "DBusCall.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(ParsedTuple, ParsesATupleOfTheTypeAskedAndRefusesEveryOtherText)
{
    const struct {
        const char* text;
        const char* type;    // nullptr: the text's own
        const char* parsed;  // printed with its types; nullptr: refused
    } cases[] = {
        {"(uint32 1, 'a')", nullptr, "(uint32 1, 'a')"},
        {"()", nullptr, "()"},
        {"({},)", "(a{sv})", "(@a{sv} {},)"},
        {"({'URI': <'x'>},)", "(a{sv})", "({'URI': <'x'>},)"},
        {"(1, -2)", "(ui)", "(uint32 1, -2)"},
        {"(uint32 1,", nullptr, nullptr},       // mistyped
        {"uint32 1", nullptr, nullptr},         // no tuple
        {"({},)", nullptr, nullptr},            // a type the text leaves open
        {"({'URI': 1},)", "(a{sv})", nullptr},  // another type than asked
        {"('x',)", "(i)", nullptr},
        {"1", "u", nullptr},                    // no tuple type
        {"(1,)", "(u", nullptr},                // no type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + (c.type ? c.type : "its own type"));
        if (c.parsed == nullptr)
            EXPECT_THROW(testtools::parsedTuple(c.text, c.type), std::invalid_argument);
        else
            EXPECT_EQ(testtools::parsedTuple(c.text, c.type).print(true), c.parsed);
    }
}

}  // namespace
