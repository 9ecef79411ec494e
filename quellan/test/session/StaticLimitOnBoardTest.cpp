// quellan in HEMS mode with the real tessard on the power-board simulator:
// the static current limit that tessard combines from the board's DIP
// switches and its operator limit reaches the maximum-current registers and
// the safe-current check within quellan's refresh of it, although tessard
// announces no change of it; and the registers answer from what quellan
// read while tessard is stopped.
#include "HemsQuellan.hpp"
#include "ServerTestSupport.hpp"
#include "TessardProcess.hpp"

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "Eventually.hpp"

#include <peers/FakeMorvend.hpp>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using quellansession::Settings;
using quellansession::settings;
using quellansession::u32;

const std::string boards = "/com/kovanta/PowerBoardManager2/PowerBoards";

// A Modbus reply: the word read, or the exception code.
struct Word {
    std::optional<uint16_t> value;
    int exception = 0;
};

class StaticLimitOnBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessard.start();
        ASSERT_EQ(quellansession::startInHemsMode(bus, dir, port, hems, quellan), "");
    }
    void TearDown() override
    {
        hems.close();
        if (quellan) {
            EXPECT_EQ(quellan->stop(), 0) << quellan->output();
        }
    }

    testtools::CallResult configure(const Settings& values) { return quellansession::configure(bus, values); }

    // What tessard answers for CombinedStaticCurrentLimit, mA (-1: no answer).
    int32_t limitAtTessard()
    {
        const auto value = tessard.property(boards, "com.kovanta.PowerBoardManager2.PowerBoard",
                                         "CombinedStaticCurrentLimit");
        return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get() : -1;
    }

    static int exceptionOf(int error)
    {
        return error > MODBUS_ENOBASE && error < MODBUS_ENOBASE + 16 ? error - MODBUS_ENOBASE : -1;
    }
    Word readInput(uint16_t address) { return readInput(hems, address); }
    static Word readInput(servertest::Client& client, uint16_t address)
    {
        uint16_t value = 0;
        if (modbus_read_input_registers(client.get(), address, 1, &value) != 1)
            return {std::nullopt, exceptionOf(errno)};
        return {value, 0};
    }
    // Function code 6: 0 for the normal echo, else the exception code.
    int write(uint16_t address, uint16_t value)
    {
        return modbus_write_register(hems.get(), address, value) == 1 ? 0 : exceptionOf(errno);
    }

    testtools::PrivateBus bus;
    tessardtest::TessardProcess tessard{bus};
    testtools::FakeMorvend morvend{bus.address()};  // the system is ready
    testtools::TempDirectory dir{"quellan-board"};
    uint16_t port = servertest::freePort();
    servertest::Client hems{"127.0.0.1", port};
    std::unique_ptr<testtools::ChildProcess> quellan;
};

TEST_F(StaticLimitOnBoard, TheMaximumCurrentsAndTheSafeCurrentCheckFollowTessardsLimit)
{
    const int32_t first_mA = limitAtTessard();
    ASSERT_GT(first_mA, 16000);
    EXPECT_TRUE(testtools::eventually([&] { return readInput(1100).value == first_mA / 1000; }))
        << quellan->output();

    const struct {
        const char* what;
        std::function<void()> change;
        uint16_t limit_A;
    } cases[] = {
        {"the board's DIP switches at 16 A",
         [&] {
             auto board = tessard.simulator().state();
             board.dipSwitchCurrent_A = 16;
             tessard.simulator().setState(board);
         },
         16},
        {"the operator limit at 10 A over tessard's Config1",
         [&] {
             const auto result =
                 tessard.call(boards, "com.kovanta.Config1", "SetConfiguration",
                              settings({{"OperatorCurrentLimit", Glib::Variant<gint32>::create(10000)}}));
             ASSERT_TRUE(result.ok) << result.errorMessage;
         },
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Once tessard has the new limit, quellan reads it at its next
        // refresh (every 2 s).
        ASSERT_TRUE(testtools::eventually([&] { return limitAtTessard() == c.limit_A * 1000; }, 10s))
            << limitAtTessard() << "\n" << tessard.output();
        ASSERT_TRUE(testtools::eventually([&] { return readInput(1100).value == c.limit_A; }, 10s))
            << quellan->output();
        for (const uint16_t address : {1100, 1104, 1106, 1108}) {
            SCOPED_TRACE(address);
            EXPECT_EQ(readInput(address).value, c.limit_A);
        }
        EXPECT_EQ(write(2000, static_cast<uint16_t>(c.limit_A + 1)), 3);
        EXPECT_EQ(write(2000, c.limit_A), 0);
    }
    EXPECT_NE(quellan->output().find("Too large input that exceeds the dynamic limit 10A"), std::string::npos);
}

// tessard stopped (SIGSTOP) while it owns its name, and a new pass of the
// mode loop with a new server and new registers: the registers answer at
// once from what quellan read of tessard (its static limit among them,
// which quellan asks again every few seconds), not after a time-out; once
// tessard continues, its changes come as before.
TEST_F(StaticLimitOnBoard, RegistersAnswerFromWhatTessardSaidWhileTessardHangs)
{
    ASSERT_TRUE(testtools::eventually([&] { return readInput(1004).value == uint16_t{1}; }))  // no vehicle
        << quellan->output();
    const int32_t limit_mA = limitAtTessard();
    ASSERT_TRUE(testtools::eventually([&] { return readInput(1100).value == limit_mA / 1000; })) << quellan->output();
    testtools::Hung stopped(tessard);
    // Past a refresh and its read's time-out: the read waits in tessard's
    // queue.
    ASSERT_TRUE(testtools::eventually(
        [&] {
            return quellan->output().find("Reading com.kovanta.tessard (") != std::string::npos &&
                   quellan->output().find("failed: no answer within 5000 ms") != std::string::npos;
        },
        20s))
        << quellan->output();

    const uint16_t second = servertest::freePort();
    ASSERT_TRUE(configure({{"ModBusPort", u32(second)}}).ok);
    hems.close();
    servertest::Client again{"127.0.0.1", second};
    ASSERT_TRUE(again.connect(15s)) << quellan->output();
    EXPECT_EQ(readInput(again, 1004).value, uint16_t{1}) << quellan->output();
    EXPECT_EQ(readInput(again, 1008).value, uint16_t{0}) << quellan->output();
    EXPECT_EQ(readInput(again, 1100).value, limit_mA / 1000) << quellan->output();

    stopped.resume();
    auto board = tessard.simulator().state();
    board.current_dA = {160, 0, 0};
    tessard.simulator().setState(board);
    EXPECT_TRUE(testtools::eventually([&] { return readInput(again, 1008).value == uint16_t{16000}; }, 10s))
        << quellan->output();
    again.close();
}

}  // namespace
