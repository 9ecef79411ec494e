// tessard stopped (SIGTERM) or killed (SIGKILL) while the board and its
// peers run on, and started again with the same state directory: what it
// was told before the end still holds afterwards.

#include "TessardProcess.hpp"

#include <Eventually.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testtools::DaemonProcess;
using tessardtest::TessardProcess;

namespace {

using Settings = std::map<Glib::ustring, Glib::VariantBase>;

const std::string restartConfig1 = "com.kovanta.Config1";

struct Ending {
    const char* name;
    DaemonProcess::Ending how;
};
const Ending restartEndings[] = {{"SIGTERM", DaemonProcess::Ending::Terminated}, {"SIGKILL", DaemonProcess::Ending::Killed}};

class TessardRestart : public testing::TestWithParam<Ending> {
protected:
    // The requests the board answered from `first` on whose word is `word`.
    std::vector<std::string> sentSince(std::size_t first, const std::string& word) const
    {
        const auto answered = tessard.answered();
        std::vector<std::string> result;
        for (std::size_t i = first; i < answered.size(); ++i)
            if (answered[i].substr(0, answered[i].find(',')) == word)
                result.push_back(answered[i]);
        return result;
    }

    std::string configuration(const std::string& key) const
    {
        auto result = tessard.call(tessardtest::manager2, restartConfig1, "GetConfiguration",
                                         Glib::VariantContainerBase::create_tuple(
                                             Glib::Variant<std::vector<Glib::ustring>>::create({key})));
        return result.ok ? std::string(result.reply.get_child(0).print()) : "error: " + result.errorMessage;
    }

    testtools::PrivateBus bus;
    TessardProcess tessard{bus};
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

std::string endingName(const testing::TestParamInfo<Ending>& info)
{
    return info.param.name;
}

}  // namespace

// An operator limit is on disk when SetConfiguration returns: the restart
// brings it to the board again, and the DIP-switch current (32 A) that a
// lost entry would put in its place never reaches the board.
TEST_P(TessardRestart, AnOperatorLimitSetOverConfig1SurvivesTheEndThatFollowsTheReply)
{
    // The writer's own delay as on a device (30 s), so that only a write
    // before the reply can have saved the limit.
    tessard.options().environment["TESSARD_TIME_SCALE"] = "1";
    tessard.start();
    const auto set = tessard.call(tessardtest::manager2, restartConfig1, "SetConfiguration",
                                  Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(
                                      {{"OperatorCurrentLimit", Glib::Variant<gint32>::create(10000)}})));
    ASSERT_TRUE(set.ok) << set.errorMessage;
    ASSERT_TRUE(testtools::eventually([&] { return tessard.simulator().state().softDipMaxCurrent_A == 10; }));
    tessard.end(GetParam().how);

    // A board that lost it meanwhile gets it from the file.
    tessard.simulator().modify([](kexsim::BoardState& board) { board.softDipMaxCurrent_A = 0; });
    const std::size_t before = tessard.answered().size();
    tessard.start();
    EXPECT_EQ(configuration("OperatorCurrentLimit"), "{'OperatorCurrentLimit': <10000>}");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.simulator().state().softDipMaxCurrent_A == 10; }));
    ASSERT_TRUE(tessard.caughtUp());
    for (const std::string& softdip : sentSince(before, "softdip"))
        EXPECT_EQ(softdip.rfind("softdip,10,", 0), 0u) << softdip;
    EXPECT_EQ(tessard.simulator().state().softDipMaxCurrent_A, 10u);
}

INSTANTIATE_TEST_SUITE_P(Endings, TessardRestart, testing::ValuesIn(restartEndings), endingName);
