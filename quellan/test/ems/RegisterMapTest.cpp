// The complete register map through the Modbus server and a libmodbus
// client: every register at its address and width, the blocks that read
// together, and the requests the map refuses.
#include "EmsPeers.hpp"

namespace {

using emstest::exception;
using emstest::Reply;
using emstest::words;

// Holds the register map as a table of address, width and access, and checks the running server
// against it. Two tests walk the table, one reading each entry and one writing to those that are
// read-only. The others use request lists of their own for blocks, gaps and write-only registers.
// Replies are compared as words or as Modbus exception codes: 1 for a read of a write-only
// register, 2 for a range or write that the map does not offer.
struct MapEntry {
    uint16_t address;
    // Counted in 16-bit words; a width of 2 is one 32-bit value that also occupies address + 1.
    int width;
    enum Access { Read, ReadWrite, WriteOnly } access;
};

// The map as a HEMS sees it.
const MapEntry mapEntries[] = {
    {1000, 1, MapEntry::Read},      {1001, 1, MapEntry::Read},      {1002, 1, MapEntry::Read},
    {1004, 1, MapEntry::Read},      {1006, 1, MapEntry::Read},      {1008, 1, MapEntry::Read},
    {1010, 1, MapEntry::Read},      {1012, 1, MapEntry::Read},      {1020, 2, MapEntry::Read},
    {1024, 2, MapEntry::Read},      {1028, 2, MapEntry::Read},      {1032, 2, MapEntry::Read},
    {1036, 2, MapEntry::Read},      {1100, 1, MapEntry::Read},      {1102, 1, MapEntry::Read},
    {1104, 1, MapEntry::Read},      {1106, 1, MapEntry::Read},      {1108, 1, MapEntry::Read},
    {1502, 1, MapEntry::Read},      {1504, 2, MapEntry::Read},      {1508, 2, MapEntry::Read},
    {1512, 2, MapEntry::Read},      {1600, 2, MapEntry::Read},      {1602, 2, MapEntry::Read},
    {1604, 2, MapEntry::Read},      {1606, 2, MapEntry::Read},      {1608, 2, MapEntry::Read},
    {1620, 1, MapEntry::Read},      {2000, 1, MapEntry::ReadWrite}, {2002, 1, MapEntry::ReadWrite},
    {5000, 2, MapEntry::ReadWrite}, {5004, 1, MapEntry::WriteOnly}, {5006, 1, MapEntry::WriteOnly},
    {6000, 1, MapEntry::ReadWrite},
};

class RegisterMap : public emstest::EmsPeers {
protected:
    void SetUp() override { startServer(); }
};

TEST_F(RegisterMap, EveryRegisterAnswersAtItsAddressWithItsWidth)
{
    // Guards the table itself: an entry dropped by mistake would otherwise just go unchecked.
    // Adding a register means changing this number too.
    EXPECT_EQ(std::size(mapEntries), 34u);
    for (const auto& entry : mapEntries) {
        SCOPED_TRACE(entry.address);
        // The server answers both read functions alike, for input and for holding registers,
        // whatever the entry's access.
        for (const bool holding : {true, false}) {
            const Reply reply = read(entry.address, entry.width, holding);
            if (entry.access == MapEntry::WriteOnly)
                EXPECT_EQ(reply, exception(1));
            else
                EXPECT_EQ(reply.exception, 0);
        }
        // A 32-bit register is read whole or not at all.
        if (entry.width == 2) {
            // Asks for the high word alone, then for the low word alone; for 1020 that is 1020 and
            // 1021.
            EXPECT_EQ(read(entry.address, 1), exception(2));
            EXPECT_EQ(read(entry.address + 1, 1), exception(2));
        }
    }
}

TEST_F(RegisterMap, OnlyAdjoiningRegistersReadAsOneBlock)
{
    // A block is served only if it has no gap and ends on a register's end. 1000/4 runs into the
    // unmapped 1003, 1600/3 cuts the 32-bit register at 1602 in half, 1600/11 goes one word past
    // 1609, and 1020/4 meets the gap at 1022.
    const struct {
        uint16_t address;
        int quantity;
        bool served;
    } cases[] = {{1000, 3, true},  {1000, 4, false}, {1001, 2, true},  {1600, 10, true}, {1600, 3, false},
                 {1602, 8, true},  {1600, 11, false}, {1020, 2, true}, {1020, 4, false}, {1008, 2, false},
                 {1100, 2, false}, {1024, 4, false}, {1003, 1, false}, {2000, 3, false}, {1999, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + "/" + std::to_string(c.quantity));
        const Reply reply = read(c.address, c.quantity);
        if (c.served)
            EXPECT_EQ(reply.words.size(), static_cast<std::size_t>(c.quantity));
        else
            EXPECT_EQ(reply, exception(2));
    }
}

TEST_F(RegisterMap, WriteOnlyRegistersRefuseReadsAloneOrStartingABlock)
{
    // The register at the start decides: 5004/2 covers the unmapped 5005 and still gets exception
    // 1, whereas a gap after a readable register gives 2.
    for (const auto& [address, quantity] : {std::pair{5004, 1}, {5004, 2}, {5004, 3}, {5006, 1}, {5006, 2}}) {
        SCOPED_TRACE(std::to_string(address) + "/" + std::to_string(quantity));
        EXPECT_EQ(read(static_cast<uint16_t>(address), quantity, true), exception(1));
        EXPECT_EQ(read(static_cast<uint16_t>(address), quantity, false), exception(1));
    }
    // Inside a block that starts elsewhere there is no block.
    EXPECT_EQ(read(5003, 2, true), exception(2));
}

TEST_F(RegisterMap, InputRegistersAndHalfRegistersRefuseWrites)
{
    for (const auto& entry : mapEntries) {
        if (entry.access != MapEntry::Read)
            continue;
        SCOPED_TRACE(entry.address);
        EXPECT_EQ(write(entry.address, 1), 2);
        // Writes the full width, so that a two-word register is not refused merely for a half
        // write.
        EXPECT_EQ(write(entry.address, std::vector<uint16_t>(static_cast<std::size_t>(entry.width), 1)), 2);
    }
    // A 32-bit holding register takes only a whole two-word write.
    EXPECT_EQ(write(5000, 1), 2);
    // The low word on its own is refused as well, so a HEMS cannot change half of a power limit.
    EXPECT_EQ(write(5001, 1), 2);
    // ChargePower is the writable register tried here, and the refused halves must not have
    // reached lumend.
    EXPECT_TRUE(lumend.profileCalls().empty());
}

TEST_F(RegisterMap, BlocksCarryTheStateAndTheTagInAddressOrder)
{
    morvend.setStatus(1, 1, 3);
    morvend.startTransaction(1, 1, 1700000000);
    gatewarden.setAuthorizedTag(1, "ABCDEF");
    EXPECT_TRUE(answersEventually(1000, 3, words({3, 1, 1})));
    // The tag is packed two characters to a word, first character in the high byte: "AB" is
    // 0x4142. Six characters fill three words, and the other seven are zero.
    EXPECT_TRUE(answersEventually(1600, 10, words({0x4142, 0x4344, 0x4546, 0, 0, 0, 0, 0, 0, 0})));
    // The start time is given as the decimal digits of hours, minutes and seconds: 1700000000 is
    // 80000 s after midnight UTC, 22:13:20, hence 221320 or 0x00036088.
    EXPECT_EQ(read(1504, 2), words({0x0003, 0x6088}));  // 221320
    EXPECT_EQ(read(1620, 1), words({0}));
    EXPECT_EQ(read(1102, 1), words({6}));
}

}  // namespace
