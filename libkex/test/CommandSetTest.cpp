/*
 * Pins the lookup tables between the words of the protocol and the numbers of the enums, for
 * commands, revisions, system types and push button states. Revisions and system types are looked
 * up in both directions, and the tests demand that one direction undoes the other. An unknown
 * command number, revision or system type must raise StateUnknown instead of giving a neighbouring
 * or default value.
 */
#include <kex/CommandSet.hpp>
#include <kex/Exceptions.hpp>

#include <gtest/gtest.h>

namespace {

using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::KexRevision;

TEST(CommandSet, SendsEveryCommandAsItsWord)
{
    // The index of a word is its CommandType number: "enable" is 0 and "cancelrnddelay" is 30. A
    // word inserted in the middle shifts the numbers after it.
    const char* const words[] = {
        "enable",     "disable",    "pb_ctrl",      "oasaas",   "adud",       "crc",         "wake_ev",
        "rst_ct_dir", "varm_boot",  "timeout",      "curr_lim", "curr_lim_def", "stream",    "charge",
        "getcfg",     "status",     "?",            "tocfg",    "getcfg_ext", "status_ext",  "comstatus",
        "dimfactor",  "systime",    "getbasicinfo", "ack",      "statistics", "softdip",     "unlock",
        "voltageTolerance", "setrnddelayrange", "cancelrnddelay",
    };
    ASSERT_EQ(Kex::commandNames.size(), std::size(words));
    for (int value = 0; value < static_cast<int>(std::size(words)); ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Kex::commandName(static_cast<Kex::CommandType>(value)), words[value]);
    }
    EXPECT_THROW(Kex::commandName(static_cast<Kex::CommandType>(31)), Kex::StateUnknown);
}

TEST(CommandSet, NumbersRevisionsOutOfTheOrderOfTheirNames)
{
    EXPECT_EQ(Kex::kexRevisionFromName("02E"), KexRevision{1});
    EXPECT_EQ(Kex::kexRevisionFromName("02D"), KexRevision{2});
    EXPECT_EQ(Kex::kexRevisionFromName("0AC"), KexRevision{7});
    EXPECT_EQ(Kex::kexRevisionFromName("Unknown"), KexRevision{0});
}

TEST(CommandSet, NameTablesAreExactInverses)
{
    ASSERT_EQ(Kex::nameToKexRevision.size(), 10u);
    ASSERT_EQ(Kex::kexRevisionToName.size(), 10u);
    // With equal sizes, this round trip also rules out two names sharing a value, because the way
    // back could return just one of them.
    for (const auto& [name, value] : Kex::nameToKexRevision)
        EXPECT_EQ(Kex::kexRevisionName(value), name);

    ASSERT_EQ(Kex::nameToEvseSystemType.size(), 9u);
    ASSERT_EQ(Kex::evseSystemTypeToName.size(), 9u);
    for (int value = 0; value <= 8; ++value) {
        const auto& name = Kex::evseSystemTypeName(EvseSystemType{value});
        EXPECT_EQ(Kex::evseSystemTypeFromName(name), EvseSystemType{value});
        if (value == 0) {
            EXPECT_EQ(name, "Unknown");
        } else {
            ASSERT_EQ(name.size(), 2u);
            EXPECT_TRUE(isupper(name[0]) && isupper(name[1])) << name;
        }
    }
}

TEST(CommandSet, LookupsOfUnknownNamesOrValuesFail)
{
    // The lookup is case-sensitive: "02E" is known, "02e" is not.
    EXPECT_THROW(Kex::kexRevisionFromName("02e"), Kex::StateUnknown);
    EXPECT_THROW(Kex::kexRevisionName(KexRevision{10}), Kex::StateUnknown);
    EXPECT_THROW(Kex::evseSystemTypeFromName("unknown"), Kex::StateUnknown);
    EXPECT_THROW(Kex::evseSystemTypeName(EvseSystemType{9}), Kex::StateUnknown);
}

TEST(CommandSet, PushButtonTableHoldsExactlyTheFourValues)
{
    ASSERT_EQ(Kex::pushButtonStates.size(), 4u);
    // Bit 0 of the number is the first flag and bit 1 the second, so 1 gives (true, false) and 2
    // gives (false, true).
    EXPECT_EQ(Kex::pushButtonStates.at(0), std::make_pair(false, false));
    EXPECT_EQ(Kex::pushButtonStates.at(1), std::make_pair(true, false));
    EXPECT_EQ(Kex::pushButtonStates.at(2), std::make_pair(false, true));
    EXPECT_EQ(Kex::pushButtonStates.at(3), std::make_pair(true, true));
    EXPECT_EQ(Kex::pushButtonStates.count(4), 0u);
}

}  // namespace
