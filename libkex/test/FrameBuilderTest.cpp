/*
 * Checks the CRC on its own, against a known value and a bitwise reference, and then the request
 * frames that carry it. A frame is a star, the payload, an optional colon with the CRC, and a
 * carriage return. The builder is used in a fixed order: setCrcUsage, buildFrame, then getFrame or
 * lookUpCrc, because the CRC setting takes effect while a frame is built.
 */
#include <kex/Crc16.hpp>
#include <kex/Exceptions.hpp>
#include <kex/FrameBuilder.hpp>

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// Expected CRCs computed independently of this library (binascii.crc_hqx).
struct FrameCase {
    std::string payload;
    bool useCrc;
    std::string frame;
};

// The CRC is written as a plain decimal number, so an empty payload with CRC 0 ends in ":0".
// Without CRC the colon is left out as well.
const FrameCase frameCases[] = {
    {"", true, "*:0\r"},
    {"", false, "*\r"},
    {"status", false, "*status\r"},
    {"status", true, "*status:36106\r"},
    {"status_ext", true, "*status_ext:19922\r"},
    {"wake_ev", true, "*wake_ev:3928\r"},  // CRC below 10000: four digits, not padded
    {"curr_lim,160", true, "*curr_lim,160:10070\r"},
    {"?", true, "*?:51132\r"},
    {"A", true, "*A:22757\r"},
    {"123456789", true, "*123456789:12739\r"},
    // Payloads are copied unchanged, separators and end markers included.
    {"a:b\rc", false, "*a:b\rc\r"},
};

TEST(Crc16, MatchesTheXmodemCheckValue)
{
    EXPECT_EQ(Kex::crc16("123456789"), 12739);
    EXPECT_EQ(Kex::crc16(""), 0);
}

TEST(Crc16, AgreesWithABitwiseReferenceOnRandomPayloads)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        // The length equals the round, so the payloads run from empty up to 199 bytes.
        std::string data(static_cast<size_t>(round), '\0');
        for (char& c : data)
            c = static_cast<char>(byte(random));
        // Polynomial 0x1021, start value 0, no final XOR and no bit reflection are the XMODEM
        // parameters.
        boost::crc_basic<16> reference(0x1021, 0, 0, false, false);
        reference.process_bytes(data.data(), data.size());
        ASSERT_EQ(Kex::crc16(data), reference.checksum()) << "length " << round;
    }
}

TEST(FrameBuilder, BuildsRequestFramesByteForByte)
{
    for (const auto& c : frameCases) {
        SCOPED_TRACE("payload \"" + c.payload + "\" crc " + std::to_string(c.useCrc));
        Kex::FrameBuilder builder;
        builder.setCrcUsage(c.useCrc);
        builder.buildFrame(c.payload);
        EXPECT_EQ(builder.getFrame(), c.frame);
    }
}

TEST(FrameBuilder, ReturnsEmptyFrameBeforeFirstBuild)
{
    Kex::FrameBuilder builder;
    EXPECT_EQ(builder.getFrame(), "");
}

TEST(FrameBuilder, CachesTheCrcOfEachPayload)
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(true);
    builder.buildFrame("status");
    const auto first = builder.getFrame();
    EXPECT_EQ(builder.lookUpCrc(), 36106u);

    builder.buildFrame("status");
    EXPECT_EQ(builder.getFrame(), first);

    // The lookup follows the payload built last, not the first one that was cached.
    builder.buildFrame("getcfg_ext");
    EXPECT_EQ(builder.lookUpCrc(), 52897u);
}

TEST(FrameBuilder, NeitherReadsNorFillsTheCacheWithoutCrc)
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(false);
    builder.buildFrame("status");
    EXPECT_EQ(builder.getFrame(), "*status\r");
    // A lookup does not calculate a missing CRC on demand; it throws.
    EXPECT_THROW(builder.lookUpCrc(), Kex::CrcNotFound);
}

TEST(FrameBuilder, KeepsTheBuiltFrameWhenCrcUsageChanges)
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(true);
    builder.buildFrame("wake_ev");
    builder.setCrcUsage(false);
    EXPECT_EQ(builder.getFrame(), "*wake_ev:3928\r");
    // The changed setting reaches the frame with this new build, even for a payload whose CRC was
    // needed before.
    builder.buildFrame("wake_ev");
    EXPECT_EQ(builder.getFrame(), "*wake_ev\r");
}

TEST(FrameBuilder, ReportsNoCrcFoundWithItsText)
{
    Kex::FrameBuilder builder;
    builder.setCrcUsage(false);
    builder.buildFrame("never checksummed");
    try {
        builder.lookUpCrc();
        FAIL() << "no exception";
    } catch (const Kex::CrcNotFound& e) {
        EXPECT_STREQ(e.what(), "no CRC found");
    }
}

}  // namespace
