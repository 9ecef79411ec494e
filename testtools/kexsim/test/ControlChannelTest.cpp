// The control language of kexsim, run in-process against a simulator.

#include "SlaveLine.hpp"

#include <kexsim/ControlChannel.hpp>
#include <kexsim/PowerBoardSimulator.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kexsim::Fault;
using kexsim::FaultMode;

namespace {

class ControlChannelTest : public testing::Test {
protected:
    kexsim::PowerBoardSimulator sim_;
    kexsim::ControlChannel control_{sim_};
};

TEST_F(ControlChannelTest, SetsAndGetsStateFieldsOfEveryKind)
{
    struct Case {
        std::string line;
        std::string field;
        std::string shown;
    };
    const Case cases[] = {
        {"set chargerState -1", "chargerState", "-1"},
        {"set faultCodes 0x8000000000000001", "faultCodes", "9223372036854775809"},
        {"set crcActive off", "crcActive", "0"},
        {"set voltage_dV 2300,2310,2320", "voltage_dV", "2300,2310,2320"},
        {"set temperatures_cC 2534,-512", "temperatures_cC", "2534,-512"},
        {"set temperatures_cC -", "temperatures_cC", "-"},
        {"set softwareVersion 1.0 beta", "softwareVersion", "1.0 beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(control_.execute(c.line), "ok\n");
        EXPECT_EQ(control_.execute("get " + c.field), c.field + " " + c.shown + "\nok\n");
    }
    EXPECT_EQ(sim_.state().chargerState, -1);
    EXPECT_TRUE(sim_.state().temperatures_cC.empty());
}

TEST_F(ControlChannelTest, RefusesBadLinesWithoutChangingAnything)
{
    const char* lines[] = {
        "set chargerState 2x", "set numberOfPhases -1", "set voltage_dV 1,2", "set crcActive maybe",
        "set noSuchField 1", "get noSuchField", "fault noSuchFault on", "fault late sometimes",
        "fault silence on 5", "fault split on 0", "session start soon", "reboot now", "meter maybe", "timeoutscale soon", "frobnicate",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(control_.execute(line).rfind("error: ", 0), 0U);
    }
    EXPECT_EQ(sim_.state().chargerState, 0);
    EXPECT_EQ(sim_.state().numberOfPhases, 3U);
    EXPECT_EQ(sim_.fault(Fault::Silence), FaultMode::Off);
    EXPECT_EQ(sim_.state().boots, 0U);
}

TEST_F(ControlChannelTest, SwitchesFaultsAndTheirSettings)
{
    EXPECT_EQ(control_.execute("fault late once 250"), "ok\n");
    EXPECT_EQ(control_.execute("fault split on 5 7"), "ok\n");
    EXPECT_EQ(control_.execute("fault oversize on 400"), "ok\n");
    EXPECT_EQ(control_.execute("fault silence on"), "ok\n");
    EXPECT_EQ(sim_.fault(Fault::LateReply), FaultMode::Once);
    EXPECT_EQ(sim_.fault(Fault::SplitReply), FaultMode::Always);
    EXPECT_EQ(sim_.fault(Fault::Silence), FaultMode::Always);
    const auto settings = sim_.faultSettings();
    EXPECT_EQ(settings.lateReplyDelay, 250ms);
    EXPECT_EQ(settings.splitParts, 5U);
    EXPECT_EQ(settings.splitGap, 7ms);
    EXPECT_EQ(settings.oversizeLength, 400U);
    EXPECT_NE(control_.execute("faults").find("late once\n"), std::string::npos);
    EXPECT_EQ(control_.execute("fault only disable"), "ok\n");
    EXPECT_EQ(sim_.faultSettings().onlyCommand, "disable");
    EXPECT_NE(control_.execute("faults").find("only disable\n"), std::string::npos);
    EXPECT_EQ(control_.execute("fault only -"), "ok\n");
    EXPECT_EQ(sim_.faultSettings().onlyCommand, "");

    EXPECT_EQ(control_.execute("fault silence off"), "ok\n");
    EXPECT_EQ(sim_.fault(Fault::Silence), FaultMode::Off);
    EXPECT_EQ(control_.execute("fault clear"), "ok\n");
    EXPECT_EQ(sim_.fault(Fault::SplitReply), FaultMode::Off);
}

TEST_F(ControlChannelTest, PrintsTheRequestLogAndSendsRawBytes)
{
    SlaveLine line(sim_.devicePath());
    line.exchange("*enable:25156\r", "\r\n");
    ASSERT_TRUE(sim_.waitForCommand("enable", 2s));

    const std::string log = control_.execute("log");
    EXPECT_EQ(log.rfind("#0 ", 0), 0U) << log;
    EXPECT_NE(log.find(" answered |*enable:25156\\r| -> |RSP_OK\\r\\n| "), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 3), "ok\n");
    EXPECT_EQ(control_.execute("log clear"), "ok\n");
    EXPECT_EQ(control_.execute("log"), "ok\n");

    EXPECT_EQ(control_.execute("send  \\x02hi\\r\\n"), "ok\n");
    EXPECT_EQ(line.readUntil("\r\n"), "\x02hi\r\n");
}

TEST_F(ControlChannelTest, SwitchesMetering)
{
    EXPECT_EQ(control_.execute("meter"), "meter off\nok\n");
    EXPECT_EQ(control_.execute("set current_dA 160,160,160"), "ok\n");
    EXPECT_EQ(control_.execute("get power_W"), "power_W 0\nok\n");
    EXPECT_EQ(control_.execute("meter on"), "ok\n");
    EXPECT_TRUE(sim_.metering());
    EXPECT_EQ(control_.execute("get power_W"), "power_W 11040\nok\n");
    EXPECT_EQ(control_.execute("meter off"), "ok\n");
    EXPECT_EQ(control_.execute("meter"), "meter off\nok\n");
}

TEST_F(ControlChannelTest, QuitIsReported)
{
    EXPECT_FALSE(control_.quitRequested());
    EXPECT_EQ(control_.execute(""), "ok\n");
    EXPECT_NE(control_.execute("help").find("fault NAME"), std::string::npos);
    EXPECT_EQ(control_.execute("quit"), "ok\n");
    EXPECT_TRUE(control_.quitRequested());
}

}  // namespace
