/*
 * Runs command lines through a ControlChannel on a live simulator and compares the whole answer,
 * for commands that work and for ones that fail.
 */
#include <meter/ControlChannel.hpp>

#include <gtest/gtest.h>

using metersim::ControlChannel;
using metersim::MeterModel;
using metersim::MeterSimulator;

TEST(MeterControlChannel, RunsCommandLinesAndAnswersEachWithOkOrError)
{
    MeterSimulator meter(MeterModel::byName("SDM630"));
    ControlChannel control(meter);
    struct Case {
        const char* line;
        const char* answer;
    };
    // The order matters, as all lines act on one meter: each "registers" shows what the line
    // before it wrote. 16.5 A is the float 0x41840000, so registers 6 and 7 read 0x4184 and
    // 0x0000.
    const Case cases[] = {
        {"currents 16.5 -10 nan", "ok\n"},
        {"registers 6 6", "0x4184\n0x0000\n0xC120\n0x0000\n0x7FC0\n0x0000\nok\n"},
        {"set 6 0x0001 2", "ok\n"},
        {"registers 6 2", "0x0001\n0x0002\nok\n"},
        {"currents 1e9 inf 0", "ok\n"},
        {"registers 6 4", "0x4E6E\n0x6B28\n0x7F80\n0x0000\nok\n"},
        {"fault refuse", "ok\n"},
        {"fault off", "ok\n"},
        {"delay 5", "ok\n"},
        {"", "ok\n"},
        {"currents 1 2", "error: unknown command 'currents' with 2 arguments ('help' lists them)\n"},
        {"currents 1 2 x", "error: stod\n"},
        {"fault melt", "error: unknown fault 'melt' (none, stall, close, refuse)\n"},
        {"set 300 1", "error: meter registers 300+1 are outside 0..255\n"},
        {"delay -1", "error: not a number in 0..600000: -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(control.execute(c.line), c.answer);
    }
    // The delay is still 5 here, because the later "delay -1" was refused and changed nothing.
    const std::string state = control.execute("state");
    EXPECT_NE(state.find("model Eastron - SDM630\n"), std::string::npos) << state;
    EXPECT_NE(state.find("unit 1\n"), std::string::npos);
    EXPECT_NE(state.find("port " + std::to_string(meter.port()) + "\n"), std::string::npos);
    EXPECT_NE(state.find("delay 5\n"), std::string::npos);
    // Checked before "quit" is sent, to show that none of the lines above, failed ones included,
    // asks for the end.
    EXPECT_FALSE(control.quitRequested());
    EXPECT_EQ(control.execute("quit"), "ok\n");
    EXPECT_TRUE(control.quitRequested());
}
