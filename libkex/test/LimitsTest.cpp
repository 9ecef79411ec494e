/*
 * Checks the range test that guards limits and the process-wide current maxima. The range cases go
 * through a helper that turns the outcome into text, so one comparison covers both acceptance and
 * the exact wording of a refusal. The maxima are shared by the whole process, so those cases run
 * in a fixture that resets them before and after each test. Single-threaded cases set one report
 * at a time and read back the derived limit; the last one does this from several threads at once.
 */
#include <kex/Limits.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Restores the process-wide maxima so every test starts from the values at load.
class CurrentMaximaTest : public ::testing::Test {
protected:
    void SetUp() override { Kex::restoreCurrentMaxima(); }
    void TearDown() override { Kex::restoreCurrentMaxima(); }
};

// Turns the outcome of the check into text: the exception's message on refusal, "in range"
// otherwise. Other exception types pass through and fail the test.
template <typename Unit>
std::string rangeMessage(const Unit& value, const Unit& minimum, const Unit& maximum)
{
    try {
        Kex::ensureRange(value, minimum, maximum);
    } catch (const Kex::OutOfRange& e) {
        return e.what();
    }
    return "in range";
}

TEST(EnsureRange, ReportsValueAndBoundsInItsMessage)
{
    EXPECT_EQ(rangeMessage(Units::Current(5000), Kex::minCurrentLimit, Units::Current(32000)),
              "value (5000) is out of range (6000-32000)");
    // A negative current is reported bit for bit as unsigned.
    EXPECT_EQ(rangeMessage(Units::Current(-1), Kex::minCurrentLimit, Units::Current(32000)),
              "value (4294967295) is out of range (6000-32000)");
    // A percentage is truncated for the message.
    EXPECT_EQ(rangeMessage(Units::Percent(0.5), Kex::minDimmingFactor, Kex::maxDimmingFactor),
              "value (0) is out of range (1-100)");
    EXPECT_EQ(rangeMessage(Units::Time(4), Kex::minCommunicationTimeout, Kex::maxCommunicationTimeout),
              "value (4) is out of range (5-300)");
}

TEST(EnsureRange, AcceptsBothBounds)
{
    EXPECT_EQ(rangeMessage(Units::Current(6000), Kex::minCurrentLimit, Units::Current(32000)), "in range");
    EXPECT_EQ(rangeMessage(Units::Current(32000), Kex::minCurrentLimit, Units::Current(32000)), "in range");
    EXPECT_EQ(rangeMessage(Units::Percent(100.0), Kex::minDimmingFactor, Kex::maxDimmingFactor), "in range");
    EXPECT_EQ(rangeMessage(Units::Time(0), Kex::minStreamedStatusInterval, Kex::maxStreamedStatusInterval),
              "in range");
}

TEST(EnsureRange, RefusesANotANumberPercentage)
{
    // NaN compares false with both bounds, so a check that only asks whether the value is below
    // the minimum or above the maximum would let it through.
    EXPECT_THROW(Kex::ensureRange(Units::Percent(std::nan("")), Kex::minDimmingFactor, Kex::maxDimmingFactor),
                 Kex::OutOfRange);
}

TEST(EnsureRange, IsAnOutOfRangeOfTheStandardLibrary)
{
    EXPECT_THROW(Kex::ensureRange(Units::Current(1), Kex::minCurrentLimit, Units::Current(32000)),
                 std::out_of_range);
}

TEST_F(CurrentMaximaTest, StartAt32AmperesEach)
{
    const auto maxima = Kex::currentMaxima();
    EXPECT_EQ(maxima.maxCurrentLimit.value, 32000);
    EXPECT_EQ(maxima.maxDipSwitchCurrentLimit.value, 32000);
    EXPECT_EQ(maxima.maxSupportedCurrentLimit.value, 32000);
    EXPECT_EQ(Kex::maxCurrentLimit().unit, "mA");
}

TEST_F(CurrentMaximaTest, MaxCurrentLimitFollowsTheSmallerReport)
{
    // The other report still stands at 32000 from the reset, so 20000 is the smaller and becomes
    // the limit; the 16000 that follows then undercuts it.
    Kex::setMaxDipSwitchCurrentLimit(Units::Current(20000));
    EXPECT_EQ(Kex::maxCurrentLimit().value, 20000);
    Kex::setMaxSupportedCurrentLimit(Units::Current(16000));
    EXPECT_EQ(Kex::maxCurrentLimit().value, 16000);
    Kex::setMaxDipSwitchCurrentLimit(Units::Current(16000));
    Kex::recomputeMaxCurrentLimit();
    EXPECT_EQ(Kex::maxCurrentLimit().value, 16000);
    EXPECT_EQ(Kex::maxDipSwitchCurrentLimit().value, 16000);
    EXPECT_EQ(Kex::maxSupportedCurrentLimit().value, 16000);
}

// Two boards' handlers report their maxima while other threads read: every
// snapshot must show maxCurrentLimit as the smaller of the two reports.
TEST_F(CurrentMaximaTest, StayConsistentWhileThreadsUpdateAndRead)
{
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The two writers cycle with different periods, 27 values up to 32000 here and 31 values
        // up to 36000 in the other, so the pairs keep changing and either report can be the
        // smaller one.
        for (int i = 0; i < 20000; ++i)
            Kex::setMaxDipSwitchCurrentLimit(Units::Current(6000 + (i % 27) * 1000));
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i)
            Kex::setMaxSupportedCurrentLimit(Units::Current(6000 + (i % 31) * 1000));
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                const auto m = Kex::currentMaxima();
                if (m.maxCurrentLimit.value !=
                    std::min(m.maxDipSwitchCurrentLimit.value, m.maxSupportedCurrentLimit.value))
                    ++inconsistent;
            }
        });
    }
    // The writers end by themselves, the readers only once stop is set, so the order matters:
    // joining a reader before that would wait forever.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(inconsistent, 0);
    const auto m = Kex::currentMaxima();
    EXPECT_EQ(m.maxCurrentLimit.value, std::min(m.maxDipSwitchCurrentLimit.value, m.maxSupportedCurrentLimit.value));
}

}  // namespace
