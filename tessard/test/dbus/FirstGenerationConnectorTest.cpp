// com.kovanta.PowerBoardManager1.Connector: the connector's values under the
// first generation's names and types, and its errors.

#include "DBusErrorMatchers.hpp"
#include "Requests.hpp"
#include "RunningService.hpp"

#include "dbus/PowerBoardManager1Connector.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace tessardtest;

// Both generations serve board 1's connector 1. The tests below read it here under the first
// generation's path and interface, and through connectorPath and connectorInterface when the two
// answers are compared.
const std::string connector1 = manager1 + "/PowerBoards/1/Connectors/1";
const std::string interface1 = "com.kovanta.PowerBoardManager1.Connector";

class FirstGenerationConnectorTest : public ::testing::Test {
protected:
    // The running service is a local of the test body, so it is destroyed before this bus, which
    // it needs as long as it runs.
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
};

TEST_F(FirstGenerationConnectorTest, ServesTheConnectorValuesWithTheDeclaredTypes)
{
    // A row holds the GVariant type string and the value's text without type annotations. The two
    // are checked separately because that text alone can't tell types apart: an "i" and a "u" of 1
    // both print as "1".
    const struct {
        const char* name;
        const char* type;
        const char* printed;  // with the fake board's values
    } properties[] = {
        {"CurrentLimit", "i", "16000"},
        {"TotalCharge", "i", "2147483647"},  // 90,000,000,000 Ws saturates
        {"LastCharge", "i", "7000000"},
        {"ChargerState", "u", "1"},
        {"PilotState", "i", "1"},
        {"ActiveCurrentLimit", "i", "16000"},
        {"ActualVoltage", "ai", "[230100, 230200, 230300]"},
        {"ActualCurrent", "ai", "[16001, 16002, 16003]"},
        {"ActualRealPower", "ai", "[3680001, 3680002, 3680003]"},
        {"TotalPowerConsumption", "i", "11040000"},
        {"Frequency", "u", "50000"},
        {"AccumulatedEnergy", "i", "2147483647"},  // 5,000,000,000 Ws saturates
        {"ChargeTime", "t", "3600"},
        {"UsedNumberOfPhases", "u", "3"},
        {"PlugCycleCounter", "u", "0"},
        {"ChargingSessionCounter", "u", "0"},
    };
    RunningService service(bus);
    // Read before the board has data, this must fail; a 0 here would pass for a real counter
    // reading.
    const auto before = service.get(connector1, interface1, "TotalCharge");
    EXPECT_EQ(before.errorMessage, "Invalid data");
    // Default BoardValues; the texts in the table are these defaults as the first generation sends
    // them. Changing a default in BoardValues means changing its row here.
    service.board().setData({});
    for (const auto& p : properties) {
        SCOPED_TRACE(p.name);
        const auto result = service.get(connector1, interface1, p.name);
        // A failed read ends the whole test, since there is no value to unwrap; the rows after it
        // are then not checked.
        ASSERT_TRUE(result.ok) << result.errorMessage;
        EXPECT_EQ(propertyValue(result).get_type_string(), p.type);
        EXPECT_EQ(propertyValue(result).print(false).raw(), p.printed);
    }
}

TEST_F(FirstGenerationConnectorTest, EnergiesSaturateAtTheBoundsOfTheirType)
{
    // Held in 64 bits so that the neighbours of the 32-bit bounds can be computed without
    // overflow. largest + 1 is 2147483648 and must be sent as 2147483647; -largest - 2 is
    // -2147483649 and must be sent as -2147483648, the smallest value of an "i".
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int64_t ws;
        std::int64_t sent;
    } cases[] = {{0, 0},
                 {largest, largest},
                 {largest + 1, largest},
                 {std::numeric_limits<std::int64_t>::max(), largest},
                 {-largest - 2, -largest - 1}};
    RunningService service(bus);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ws);
        BoardValues values;
        // One value goes into the three counters, so a single inner loop can hold them to the same
        // expectation.
        values.totalCharge = values.lastCharge = values.accumulatedEnergy = Units::Energy(c.ws);
        // Replaces the previous case's values in the running service, so the next read must
        // reflect them without a restart.
        service.board().setData(values);
        for (const char* name : {"TotalCharge", "LastCharge", "AccumulatedEnergy"}) {
            SCOPED_TRACE(name);
            const auto result = service.get(connector1, interface1, name);
            ASSERT_TRUE(result.ok) << result.errorMessage;
            // With 2147483648 Ws on the board this reads "2147483647", while the second
            // generation's read below still gives "2147483648". The clamping belongs to the first
            // generation's answer and must not reach the stored value.
            EXPECT_EQ(propertyValue(result).print(false).raw(), std::to_string(c.sent));
            // The second generation serves the full counter.
            EXPECT_EQ(propertyValue(service.get(connectorPath, connectorInterface, name)).print(false).raw(),
                      std::to_string(c.ws));
        }
    }
}

TEST_F(FirstGenerationConnectorTest, UsedNumberOfPhasesIsNumberPhases)
{
    RunningService service(bus);
    // Zero is included: it must be served as a count like the others, not refused as missing data.
    for (std::uint32_t phases : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(phases);
        BoardValues values;
        values.numberOfPhases = phases;
        service.board().setData(values);
        const auto first = service.get(connector1, interface1, "UsedNumberOfPhases");
        const auto second = service.get(connectorPath, connectorInterface, "NumberPhases");
        // Both reads must have succeeded before either value is unwrapped.
        ASSERT_TRUE(first.ok && second.ok);
        // With type annotations the text carries the type too: 2 phases print as "uint32 2" on
        // both sides, so an equal text means the same type and the same number.
        EXPECT_EQ(propertyValue(first).print(true), propertyValue(second).print(true));
        EXPECT_EQ(propertyValue(first).print(false).raw(), std::to_string(phases));
    }
}

TEST_F(FirstGenerationConnectorTest, ChangesAreSignalledOnlyOnTheSecondGeneration)
{
    RunningService service(bus);
    service.board().setData({});
    // The recorder listens to the unique name that owns busName, so the service must already be
    // running. It is in place before the notification goes out, or the signal could be missed.
    SignalRecorder recorder(bus, *bus.nameOwner(busName), "org.freedesktop.DBus.Properties");
    service.board().notifyChangedKeys({"CurrentLimit", "NumberPhases", "TotalCharge"});
    // Waiting for the first signal is not enough: settle() gives a second one, from the first
    // generation's object, time to show up. Three changed keys must yield exactly one signal, on
    // the second generation's path.
    recorder.waitFor(1);
    const auto signals = recorder.settle();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].path, connectorPath);
}

TEST(FirstGenerationConnector, RefusesOtherObjectsPropertiesAndMethods)
{
    // The interface object is called directly, with no bus in between. The dependencies hold
    // pointers to these fakes, so they are declared first and outlive the connector.
    FakePowerBoard fake;
    FakeRouter router;
    dbus::PowerBoardManager1Connector connector(makeDependencies({&fake}, {1}, router));
    Glib::VariantBase out;
    // With one board of one connector, the paths fail for different reasons: the first stops at
    // the board, the second names a connector beyond the last, the third a board beyond the last.
    // CurrentLimit is a valid property, so only the path can be at fault.
    for (const std::string& path : {manager1 + "/PowerBoards/1", manager1 + "/PowerBoards/1/Connectors/2",
                                    manager1 + "/PowerBoards/2/Connectors/1"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsDBusError([&] { connector.onGetProperty(out, "", path, "CurrentLimit"); },
                                    Gio::DBus::Error::UNKNOWN_OBJECT, "object " + path + " unknown"));
    }
    // NumberPhases is the second generation's name for what is served here as UsedNumberOfPhases;
    // the names must not leak from one generation into the other. The path is valid, so the error
    // has to be about the property.
    for (const char* name : {"NumberPhases", "AvailabilityState", "DeratingMaxAmpere"}) {
        EXPECT_TRUE(throwsDBusError([&] { connector.onGetProperty(out, "", connector1, name); },
                                    Gio::DBus::Error::UNKNOWN_PROPERTY, std::string("property ") + name + " unknown"));
    }
    EXPECT_TRUE(throwsDBusError([&] { connector.onMethodCall("", connector1, "Unlock", {}); },
                                Gio::DBus::Error::UNKNOWN_METHOD, "method Unlock unknown"));
}

}  // namespace
