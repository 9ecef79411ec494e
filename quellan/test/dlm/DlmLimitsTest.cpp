// The arithmetic of load management and of the meter's registers, as tables.
#include "dlm/Averager.hpp"
#include "dlm/DlmEngine.hpp"
#include "framework/Logger.hpp"
#include "smartmeter/TcpSmartMeter.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using dlm::DlmEngine;
using nmstate::EncodeType;
using smartmeter::TcpSmartMeter;

TEST(DlmLimits, TheTotalLimitIsTheSmallestPhaseLimitLessTheFreeBuffer)
{
    const struct {
        std::size_t l1, l2, l3, buffer, expected;
    } cases[] = {
        {16, 16, 16, 10, 14},  // 16 × 90 / 100, truncated
        {16, 16, 16, 0, 16},   {0, 20, 16, 0, 16},  // a zero L1 is passed over
        {10, 0, 16, 0, 10},    // a zero L2 likewise
        {16, 16, 0, 10, 0},    // a zero L3: no limit
        {0, 0, 0, 10, 0},      {20, 14, 32, 50, 7}, {9, 9, 9, 100, 0}, {10000, 10000, 10000, 1, 9900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.l1) + ", " + std::to_string(c.l2) + ", " + std::to_string(c.l3) + " with " +
                     std::to_string(c.buffer) + " %");
        EXPECT_EQ(DlmEngine::calculateTotalLimit(c.l1, c.l2, c.l3, c.buffer), c.expected);
    }
}

TEST(DlmLimits, TheChargerGetsWhatTheInstallationLeavesAndAtLeastOneAmpere)
{
    const struct {
        std::size_t limit, measured, charger, expected;
    } cases[] = {
        {14, 20, 8, 2},   // overshoot 6 < 8
        {14, 20, 6, 1},   // overshoot equals the charger's current
        {14, 30, 6, 1},   // more than the charger could give back
        {14, 10, 6, 10},  // under the limit: the rest goes to the charger
        {14, 14, 6, 6},   {14, 8, 6, 12}, {14, 0, 0, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", measured " + std::to_string(c.measured) +
                     ", charger " + std::to_string(c.charger));
        EXPECT_EQ(DlmEngine::calculateEvseLimit(c.limit, c.measured, c.charger), c.expected);
    }
}

// A charger whose current tessard did not give counts 0 A: in either meter
// position that never gives the charger more than its real current would.
TEST(DlmLimits, AChargerCurrentThatWasNotReadNeverRaisesTheLimit)
{
    // Some 100000 calculations: without their info records.
    auto& logger = framework::processLogger();
    const int threshold = logger.threshold();
    logger.setThreshold(LOG_WARNING);
    for (std::size_t position = 0; position <= 1; ++position)
        for (std::size_t limit = 0; limit <= 20; ++limit)
            for (std::size_t external = 0; external <= 40; ++external)
                for (std::size_t charger = 0; charger <= 32; ++charger) {
                    // Position 0: the meter's reading holds the charger's current.
                    if (position == 0 && charger > external)
                        continue;
                    const std::size_t known =
                        DlmEngine::calculateEvseLimit(limit, position == 1 ? external + charger : external, charger);
                    const std::size_t unknown = DlmEngine::calculateEvseLimit(limit, external, 0);
                    EXPECT_LE(unknown, known) << "position " << position << ", limit " << limit << " A, meter "
                                              << external << " A, charger " << charger << " A";
                }
    logger.setThreshold(threshold);
}

TEST(DlmAverager, AveragesTheLastWindowOfSamples)
{
    dlm::Averager averager(10);
    EXPECT_EQ(averager.average(), 0u);  // none held
    for (std::size_t sample = 1; sample <= 10; ++sample)
        averager.pushValue(sample);
    EXPECT_EQ(averager.average(), 5u);  // 55 / 10
    averager.pushValue(21);             // replaces the first sample (1)
    EXPECT_EQ(averager.size(), 10u);
    EXPECT_EQ(averager.average(), 7u);  // 75 / 10
    averager.clear();
    EXPECT_EQ(averager.average(), 0u);

    dlm::Averager single(0);  // at least one sample
    single.pushValue(4);
    single.pushValue(8);
    EXPECT_EQ(single.average(), 8u);
}

std::array<uint16_t, 2> floatWords(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFF)};
}

TEST(MeterRegisters, DecodeEachEncodingInItsWordOrder)
{
    const auto big = floatWords(1e9f);
    const auto tiny = floatWords(0.0004f);
    const struct {
        uint16_t w0, w1;
        EncodeType encoding;
        uint32_t expected_mA;
    } cases[] = {
        {0x4184, 0x0000, EncodeType::Float32A, 16500},       // 16.5 A
        {0xC120, 0x0000, EncodeType::Float32A, 0},           // −10 A (export) gives 0
        {big[0], big[1], EncodeType::Float32A, 4294967295u},  // too large saturates
        {tiny[0], tiny[1], EncodeType::Float32A, 0},         // 0.4 mA truncates
        {0x0001, 0x86A0, EncodeType::Uint32mA, 100000},      // high word first
        {0x86A0, 0x0001, EncodeType::Uint32SwappedmA, 100000},
        {0x86A0, 0x0001, EncodeType::Uint32mA, 2258632705u},  // the same words read the other way
        {0xFFFF, 0xFFFF, EncodeType::Uint32SwappedmA, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w0) + ", " + std::to_string(c.w1) + " as " +
                     std::to_string(static_cast<unsigned>(c.encoding)));
        EXPECT_EQ(TcpSmartMeter::decode_mA(c.w0, c.w1, c.encoding), c.expected_mA);
    }
}

TEST(MeterRegisters, NotANumberAndInfinityFailTheRead)
{
    for (const float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(value);
        const auto words = floatWords(value);
        EXPECT_THROW(TcpSmartMeter::decode_mA(words[0], words[1], EncodeType::Float32A), std::runtime_error);
    }
    EXPECT_THROW(TcpSmartMeter::decode_mA(0, 0, static_cast<EncodeType>(7)), std::runtime_error);
}

TEST(MeterRegisters, OnlyTheEastronMeterAnswersUnitOne)
{
    EXPECT_EQ(TcpSmartMeter::slaveIdOf("Eastron - SDM630"), 1);
    for (const char* model : {"Carlo Gavazzi - EM24", "TQ - EM420", "Siemens - 7KM2200/3220", "SDM630"})
        EXPECT_EQ(TcpSmartMeter::slaveIdOf(model), 255) << model;
}

}  // namespace
