/*
 * Checks the simulator from both sides: through its own methods and through a libmodbus client on
 * a real loopback connection. The tests compare encoded words with fixed values, read each model's
 * registers as a client would, and look at the request log after wrong unit ids and faults. Each
 * test starts its own meter and takes the port from it, so they do not depend on one another.
 */
#include "ModbusClient.hpp"

#include <meter/MeterSimulator.hpp>

#include <cmath>
#include <gtest/gtest.h>

using metersim::Encoding;
using metersim::Fault;
using metersim::MeterModel;
using metersim::MeterSimulator;
using metertest::ModbusClient;
using namespace std::chrono_literals;

TEST(MeterSimulator, EncodesCurrentsAsTheMetersDo)
{
    struct Case {
        double amperes;
        Encoding encoding;
        std::uint16_t first;
        std::uint16_t second;
    };
    // 16.5 is 1.03125 * 2^4: the exponent 127 + 4 = 131 and the fraction give 0x41840000. 100 A is
    // 100000 mA = 0x000186A0. As integers, negative currents and NaN become 0, and 1e9 A stops at
    // the highest 32-bit value.
    const Case cases[] = {
        {16.5, Encoding::Float32, 0x4184, 0x0000},
        {-10.0, Encoding::Float32, 0xC120, 0x0000},
        {NAN, Encoding::Float32, 0x7FC0, 0x0000},
        {1e9, Encoding::Float32, 0x4E6E, 0x6B28},
        {1e300, Encoding::Float32, 0x7F80, 0x0000},  // beyond float: infinity
        {100.0, Encoding::Uint32, 0x0001, 0x86A0},
        {100.0, Encoding::Uint32Swapped, 0x86A0, 0x0001},
        {0.0015, Encoding::Uint32, 0x0000, 0x0002},  // rounded to whole mA
        {-5.0, Encoding::Uint32, 0x0000, 0x0000},
        {NAN, Encoding::Uint32Swapped, 0x0000, 0x0000},
        {1e9, Encoding::Uint32, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.amperes) + " A as " + metersim::encodingName(c.encoding));
        const auto words = MeterSimulator::encode(c.amperes, c.encoding);
        EXPECT_EQ(words[0], c.first);
        EXPECT_EQ(words[1], c.second);
    }
}

TEST(MeterSimulator, ServesEachModelsCurrentsWhereItsClientReadsThem)
{
    std::vector<MeterModel> models = MeterModel::builtIn();
    // No built-in model has Uint32 in its main registers, so this one is added to take all three
    // encodings through the switch below.
    models.push_back({"plain uint32", 255, 20, Encoding::Uint32, {}});
    for (const MeterModel& model : models) {
        SCOPED_TRACE(model.name);
        MeterSimulator meter(model);
        // These values are exact in binary, so decoding the floats loses nothing. 100000 mA needs
        // more than 16 bits, so words in the wrong order would show.
        meter.setCurrents(16.5, 100.0, 0.25);
        ModbusClient client(meter.port(), model.unitId);
        ASSERT_EQ(client.connect(), std::nullopt);
        auto words = client.readInput(model.startAddress, 6);
        ASSERT_TRUE(words.has_value()) << client.error;
        const auto& w = *words;
        std::vector<std::uint32_t> mA;
        for (std::size_t phase = 0; phase < 3; ++phase) {
            const std::uint16_t a = w[2 * phase];
            const std::uint16_t b = w[2 * phase + 1];
            switch (model.encoding) {
            case Encoding::Float32:
                mA.push_back(metertest::floatAbcd_mA(a, b));
                break;
            case Encoding::Uint32:
                mA.push_back(metertest::highFirst(a, b));
                break;
            case Encoding::Uint32Swapped:
                mA.push_back(metertest::highFirst(b, a));
                break;
            }
        }
        EXPECT_EQ(mA, (std::vector<std::uint32_t>{16500, 100000, 250}));
        // The EM420's client reads its pairs, high word first.
        for (std::size_t phase = 0; phase < model.pairAddresses.size(); ++phase) {
            auto pair = client.readInput(model.pairAddresses[phase], 2);
            ASSERT_TRUE(pair.has_value()) << client.error;
            EXPECT_EQ(metertest::highFirst((*pair)[0], (*pair)[1]), mA[phase]);
        }
        // Beyond the layout and in the holding registers: illegal data address.
        EXPECT_FALSE(client.readInput(250, 10).has_value());
        EXPECT_FALSE(client.readHolding(model.startAddress, 6).has_value());
    }
}

TEST(MeterSimulator, AnswersOnlyItsModelsUnitId)
{
    MeterSimulator meter(MeterModel::byName("SDM630"));
    // The time-out is short because no answer is expected and the test waits for all of it.
    ModbusClient wrong(meter.port(), 255, 200ms);
    ASSERT_EQ(wrong.connect(), std::nullopt);
    EXPECT_FALSE(wrong.readInput(6, 6).has_value());
    ModbusClient right(meter.port(), 1);
    ASSERT_EQ(right.connect(), std::nullopt);
    EXPECT_TRUE(right.readInput(6, 6).has_value());

    // The request to the wrong unit is logged although it got no answer. The second is already
    // marked as answered, since the server does that before it sends.
    const auto requests = meter.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].unitId, 255);
    EXPECT_FALSE(requests[0].answered);
    EXPECT_EQ(requests[1].unitId, 1);
    EXPECT_EQ(requests[1].function, 4);
    EXPECT_EQ(requests[1].address, 6);
    EXPECT_EQ(requests[1].count, 6);
    EXPECT_TRUE(requests[1].answered);
    EXPECT_EQ(meter.connectionCount(), 2u);
}

TEST(MeterSimulator, StallsClosesRefusesAndDelaysOnDemand)
{
    MeterSimulator meter(MeterModel::byName("EM24"));
    meter.setCurrents(8, 8, 8);
    ModbusClient client(meter.port(), 255);
    ASSERT_EQ(client.connect(), std::nullopt);

    meter.setFault(Fault::Stall);
    client.setTimeout(300ms);
    EXPECT_FALSE(client.readInput(12, 6).has_value());  // time-out
    EXPECT_EQ(meter.requests().size(), 1u);
    // From here on answers are expected, so the time-out is a generous limit again.
    client.setTimeout(testtools::scaled(5s));
    meter.setFault(Fault::None);
    EXPECT_TRUE(client.readInput(12, 6).has_value()) << client.error;  // same connection

    meter.setFault(Fault::Close);
    EXPECT_FALSE(client.readInput(12, 6).has_value());
    meter.setFault(Fault::None);
    // The server closed the first client's connection, so the test goes on with a new one.
    ModbusClient second(meter.port(), 255);
    ASSERT_EQ(second.connect(), std::nullopt);
    EXPECT_TRUE(second.readInput(12, 6).has_value()) << second.error;

    meter.setFault(Fault::Refuse);
    ModbusClient refused(meter.port(), 255);
    EXPECT_NE(refused.connect(), std::nullopt);
    EXPECT_FALSE(second.readInput(12, 6).has_value());  // open connections are closed too
    // Listens again on the same port and returns only when that is done, so the next client can
    // connect at once with meter.port().
    meter.setFault(Fault::None);
    const auto replyDelay = 300ms;
    ModbusClient back(meter.port(), 255, testtools::scaled(testtools::outlasting(replyDelay)));
    ASSERT_EQ(back.connect(), std::nullopt);

    meter.setReplyDelay(replyDelay);
    // Taken before the request goes out. The server's delay starts later, when the request has
    // arrived, so the time measured cannot be shorter than the delay.
    const auto start = std::chrono::steady_clock::now();
    auto late = back.readInput(12, 6);
    EXPECT_TRUE(late.has_value()) << back.error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, replyDelay);
    // 8 A is 8000 mA, and the EM24 has the low word first.
    EXPECT_EQ(meter.registers(12, 2), (std::vector<std::uint16_t>{8000, 0}));
}

TEST(MeterSimulator, ServesRawRegistersUntilTheNextCurrents)
{
    MeterSimulator meter(MeterModel::byName("SDM630"));
    meter.setRegisters(6, {0xC120, 0x0000});
    EXPECT_EQ(meter.registers(6, 2), (std::vector<std::uint16_t>{0xC120, 0x0000}));
    // 1 A is the float 0x3F800000, which replaces the raw words at 6 and 7. Below, 255 + 2 = 257
    // goes past the 256 registers.
    meter.setCurrents(1, 2, 3);
    EXPECT_EQ(meter.registers(6, 2), (std::vector<std::uint16_t>{0x3F80, 0x0000}));
    EXPECT_THROW(meter.setRegisters(255, {1, 2}), std::out_of_range);
    EXPECT_THROW(MeterSimulator(MeterModel::byName("SDM630"), {"10.0.0.1", 0, false}), std::invalid_argument);
}
