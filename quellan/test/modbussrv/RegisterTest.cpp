/*
 * Exercises the register map and single registers directly, without a server or a socket. Reads
 * and writes go through the map, which looks for whole registers that exactly fill the requested
 * block and hands each its share of the words. Refusals come back as Modbus exceptions whose code
 * and text are both compared, and often as a journal warning too. The fixture builds a new map for
 * every test, so written values do not carry over.
 */
#include "ems/MappableRegVector.hpp"
#include "ems/Register.hpp"
#include "modbussrv/Exception.hpp"

#include "JournalCapture.hpp"
#include "TestMap.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint16_t>;

// Expects `call` to throw the Modbus exception of `code` with `text`.
template <typename Call>
void expectModbusException(Call&& call, int code, const std::string& text)
{
    // Only the Modbus exception is caught: any other type escapes and fails the test by itself,
    // and a missing exception is recorded without ending the test.
    try {
        call();
        ADD_FAILURE() << "no exception, expected code " << code;
    } catch (const modbussrv::Exception& e) {
        EXPECT_EQ(e.getCode(), code);
        EXPECT_EQ(std::string(e.what()), text);
    }
}

class RegisterMapTest : public ::testing::Test {
protected:
    Words read(uint16_t address, uint16_t quantity)
    {
        // The filler makes a word that the map did not write stand out in the comparison.
        Words words(quantity, 0xdead);
        map.readAll(words.data(), address, quantity);
        return words;
    }

    testtools::JournalCapture journal;
    // Declared after the journal, so the capture is already active while the map's registers are
    // created.
    ems::MappableRegVector map = testmap::makeTestMap();
};

TEST_F(RegisterMapTest, ThirtyTwoBitValuesTravelHighWordFirst)
{
    // The register at 102 holds 65538, which is 0x00010002: the word at the lower address carries
    // the upper 16 bits.
    EXPECT_EQ(read(102, 2), (Words{0x0001, 0x0002}));
    const Words written{0xABCD, 0x1234};
    map.writeAll(written.data(), 110, 2);
    EXPECT_EQ(read(110, 2), written);

    ems::HoldingRegister32 reg("Plain32", 500);
    reg.inputFrom(written.data());
    EXPECT_EQ(reg.read(), 0xABCD1234u);
}

TEST_F(RegisterMapTest, ABlockOfWholeAdjacentRegistersIsReadInAddressOrder)
{
    // Three registers fill the four words: 16 bits at 100, 16 bits at 101 and 32 bits at 102 and
    // 103.
    EXPECT_EQ(read(100, 4), (Words{0x1234, 7, 0x0001, 0x0002}));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Read 16bit value 4660 at address 100"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Read 32bit value 65538 at address 102"));
}

TEST_F(RegisterMapTest, ABlockThatIsNotMadeOfWholeRegistersFailsWithCode2)
{
    const struct {
        uint16_t address;
        uint16_t quantity;
    } cases[] = {
        {100, 5},    // nothing starts at 104
        {102, 1},    // first half of a 32-bit register
        {103, 1},    // second half
        {101, 2},    // cuts the 32-bit register at 102
        {65535, 1},  // nothing there
        {100, 0},    // no register at all
    };
    for (const auto& c : cases) {
        const std::string text = "Contigunous registers not foud at " + std::to_string(c.address) + " with width " +
                                 std::to_string(c.quantity);
        SCOPED_TRACE(text);
        // One word more than asked for, so that the case with quantity 0 still passes a real
        // buffer.
        Words words(c.quantity + 1u);
        expectModbusException([&] { map.readAll(words.data(), c.address, c.quantity); }, 2, text);
        EXPECT_TRUE(journal.contains(LOG_WARNING, text));
        // The writability question about the same block answers false instead of throwing.
        EXPECT_FALSE(map.isWritable(c.address, c.quantity));
    }
}

TEST_F(RegisterMapTest, AnEmptyMapHasNoBlockAnywhere)
{
    ems::MappableRegVector empty;
    Words words(1);
    expectModbusException([&] { empty.readAll(words.data(), 1000, 1); }, 2,
                          "Contigunous registers not foud at 1000 with width 1");
    expectModbusException([&] { empty.writeAll(words.data(), 2000, 1); }, 2,
                          "Contigunous registers not foud at 2000 with width 1");
    // Asking an empty map is allowed and gives false, while reading or writing it throws.
    EXPECT_FALSE(empty.isWritable(2000, 1));
}

TEST_F(RegisterMapTest, OnlyABlockOfHoldingRegistersIsWritable)
{
    EXPECT_TRUE(map.isWritable(101, 1));
    EXPECT_TRUE(map.isWritable(110, 2));
    // Addresses 119 to 121 are three holding registers in a row; one input register among them
    // would make the whole block unwritable.
    EXPECT_TRUE(map.isWritable(119, 3));
    EXPECT_FALSE(map.isWritable(100, 1));  // input register
    EXPECT_FALSE(map.isWritable(100, 2));  // input then holding
    EXPECT_FALSE(map.isWritable(200, 2));  // holding then input
}

TEST_F(RegisterMapTest, AnInputRegisterRefusesEveryWrite)
{
    const Words value{1};
    // Called directly, the map lets the register itself refuse with code 1. A client sees code 2
    // instead, because a request asks isWritable first.
    expectModbusException([&] { map.writeAll(value.data(), 100, 1); }, 1, "Input-register is read-only!");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Input-register is read-only!"));
    EXPECT_EQ(read(100, 1), (Words{0x1234}));
}

TEST_F(RegisterMapTest, ARefusalInsideABlockKeepsTheRegistersBeforeItAndSkipsTheOnesAfter)
{
    const Words values{11, testmap::refusedValue, 13};
    expectModbusException([&] { map.writeAll(values.data(), 119, 3); }, 3, "Picky: value refused");
    // A block write is not undone: 119 already took 11 when 120 refused, so 120 keeps 5 and 121,
    // which was not reached, keeps 6.
    EXPECT_EQ(read(119, 3), (Words{11, 5, 6}));
}

TEST_F(RegisterMapTest, AnOutOfRangeInAReadReachesTheCallerAsCode2WithItsText)
{
    Words words(1);
    expectModbusException([&] { map.readAll(words.data(), 130, 1); }, 2, "OutOfRange: value does not fit");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "OutOfRange: value does not fit"));
    // Other failures pass unchanged.
    EXPECT_THROW(map.readAll(words.data(), 131, 1), std::runtime_error);
    // A Modbus exception thrown by the register keeps its own code; only std::out_of_range is
    // turned into code 2.
    expectModbusException([&] { map.readAll(words.data(), 140, 1); }, 4, "Register Empty holds no value");
}

TEST_F(RegisterMapTest, RegistersAnnounceThemselvesAndKnowWhereTheyAre)
{
    ems::InputRegister32 reg("Energy", 1036);
    EXPECT_TRUE(journal.contains(LOG_INFO, "32 bit Energy register created at 1036"));
    EXPECT_EQ(reg.getName(), "Energy");
    // The qualified name selects the member of Register<uint32_t> itself, without virtual
    // dispatch.
    EXPECT_EQ(reg.ems::Register<uint32_t>::getAddress(), 1036);
    EXPECT_EQ(reg.ems::Register<uint32_t>::getWidth(), 2);
    EXPECT_TRUE(reg.isAt(1036, 2));
    // The address alone is not enough: a 32-bit register matches only with its full width of two
    // words.
    EXPECT_FALSE(reg.isAt(1036, 1));
    EXPECT_FALSE(reg.isWritable());
    EXPECT_TRUE(ems::HoldingRegister16("Limit", 5004).isWritable());
}

TEST_F(RegisterMapTest, AMapRefusesRegistersThatOverlapOrLeaveTheAddressSpace)
{
    // 103 is the second word of the register at 102. A 32-bit register at 109 would reach into
    // 110, and one at 65535 would need address 65536. A null pointer is refused in the same way.
    EXPECT_THROW(map.add(std::make_unique<ems::HoldingRegister16>("Clash", 103)), std::invalid_argument);
    EXPECT_THROW(map.add(std::make_unique<ems::HoldingRegister32>("Clash", 109)), std::invalid_argument);
    EXPECT_THROW(map.add(std::make_unique<ems::HoldingRegister32>("End", 65535)), std::invalid_argument);
    EXPECT_THROW(map.add(std::unique_ptr<ems::HoldingRegister16>()), std::invalid_argument);
    const std::size_t before = map.size();
    // 104 and 105 are free, so this 32-bit register touches its neighbour at 102 and 103 without
    // overlapping it.
    map.add(std::make_unique<ems::HoldingRegister32>("Fits", 104));
    EXPECT_EQ(map.size(), before + 1);
}

}  // namespace
