// The composite schedule in-process: its D-Bus form, the board's maximum,
// the window over a profile's periods and the winning purpose.

#include "ManagerTestSupport.hpp"
#include "lumend/src/manager/CompositeSchedule.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lumendtest;

const std::string now = std::to_string(T0);

class CompositeScheduleTest : public ::testing::Test, public ManagerFixture {
protected:
    CompositeScheduleTest() { makeManager(2)->setEvaluationRequest([] {}); }

    std::string composite(std::uint32_t duration, std::uint32_t unit, unsigned board = 1)
    {
        Glib::VariantContainerBase result;
        manager->getCompositeSchedule(T0, duration, unit, board, result);
        EXPECT_EQ(result.get_type_string(), "(uua(uia{sv})a{sv})");
        return result.print();
    }

    void add(unsigned board, const std::string& element) { manager->addChargingProfile(profiles({element}), board); }
};

TEST(CompositeSchedule, CarriesTheBoardMaximumWhenItHasNoPeriod)
{
    charging::CompositeSchedule schedule(T0, 1, 16000);
    EXPECT_EQ(schedule.toVariant().print().raw(),
              "(" + now + ", 1, [(0, 16000, {'numberPhases': <uint32 3>})], {})");
    schedule.addPeriod(60, 6000, 1);
    schedule.setInfo("duration", Glib::Variant<guint32>::create(600));
    EXPECT_EQ(schedule.toVariant().print().raw(),
              "(" + now + ", 1, [(60, 6000, {'numberPhases': <uint32 1>})], {'duration': <uint32 600>})");
}

TEST_F(CompositeScheduleTest, WithoutAProfileAnswersTheDeratingCurrentOrItsPower)
{
    EXPECT_EQ(composite(600, 1), "(" + now + ", 1, [(0, 16000, {'numberPhases': <uint32 3>})], {})");
    EXPECT_EQ(tessard->takeAll(), (Lines{"read derating PB1", "read phases PB1"}));
    // 230 V x 3 phases x 16000 mA
    EXPECT_EQ(composite(600, 0), "(" + now + ", 0, [(0, 11040000, {'numberPhases': <uint32 3>})], {})");
}

struct WindowCase {
    const char* name;
    std::string profile;
    std::uint32_t duration;
    std::uint32_t unit;
    std::string periods;  // the a(uia{sv}) text
    std::string infos;
};

TEST_F(CompositeScheduleTest, ListsThePeriodsOfTheWindowFromNow)
{
    auto phases = [](int n) { return "{'numberPhases': <uint32 " + std::to_string(n) + ">}"; };
    const std::string started150sAgo = "{'startSchedule': <uint32 " + std::to_string(T0 - 150) + ">}";
    const WindowCase cases[] = {
        {"a schedule that started 150 s ago, periods at 0 and 100",
         profileText(1, 0, TxDefault, Current, {{0, 6000}, {100, 8000}}, started150sAgo), 600, 1,
         "[(0, 8000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a schedule starting in 100 s",
         profileText(1, 0, TxDefault, Current, {{0, 6000}},
                     "{'startSchedule': <uint32 " + std::to_string(T0 + 100) + ">}"),
         600, 1, "[(100, 6000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a profile of 600 s gets a closing period at the board maximum",
         profileText(1, 0, TxDefault, Current, {{0, 6000}}, "{'duration': <uint32 600>}"), 3600, 1,
         "[(0, 6000, " + phases(3) + "), (600, 16000, " + phases(3) + ")]", "{'duration': <uint32 3600>}"},
        {"periods after the requested window are left out",
         profileText(1, 0, TxDefault, Current, {{0, 6000}, {300, 8000}, {600, 10000}, {900, 12000}}), 600, 1,
         "[(0, 6000, " + phases(3) + "), (300, 8000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a power profile asked in current",
         profileText(1, 0, TxDefault, Power, {{0, 11000000}}, "{'minChargingRate': <6.0>}"), 600, 1,
         "[(0, 15942, " + phases(3) + ")]", "{'duration': <uint32 600>, 'minChargingRate': <6.0>}"},
        {"a current profile asked in power",
         profileText(1, 0, TxDefault, Current, {{0, 16000, phases(1)}}), 600, 0,
         "[(0, 3680000, " + phases(1) + ")]", "{'duration': <uint32 600>}"},
        {"a period whose power exceeds 32 bits is clamped",
         profileText(1, 0, TxDefault, Current, {{0, 2000000000}}), 600, 0,
         "[(0, 2147483647, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager(2);
        add(1, c.profile);
        EXPECT_EQ(composite(c.duration, c.unit),
                  "(" + now + ", " + std::to_string(c.unit) + ", " + c.periods + ", " + c.infos + ")");
        std::filesystem::remove(profilesPath());
    }
}

TEST_F(CompositeScheduleTest, AnswersTheScheduleOfTheLastPurposeThatHasOne)
{
    manager->transactionStarted(1);
    add(1, profileText(1, 9, TxDefault, Current, {{0, 10000}}));
    add(1, profileText(2, 1, TxProfile, Current, {{0, 12000}}));
    add(1, profileText(3, 0, ExternalConstraints, Current, {}));  // no period: no schedule
    EXPECT_EQ(composite(600, 1), "(" + now + ", 1, [(0, 12000, {'numberPhases': <uint32 3>})], "
                                 "{'duration': <uint32 600>})");

    // The station's own list, with board 1's maxima.
    add(0, profileText(4, 0, ExternalConstraints, Current, {{0, 6000}}));
    tessard->takeAll();
    EXPECT_EQ(composite(60, 1, 0), "(" + now + ", 1, [(0, 6000, {'numberPhases': <uint32 3>})], "
                                   "{'duration': <uint32 60>})");
    EXPECT_EQ(tessard->takeAll(), (Lines{"read derating PB0", "read phases PB0"}));
    EXPECT_THROW(composite(60, 1, 3), std::out_of_range);
}

}  // namespace
