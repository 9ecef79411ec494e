// The quellan program in HEMS mode on a private bus with the fake peers,
// and pymodbus (Debian's /usr/bin/python3) as the energy-management system:
// every input register read, every holding register written, each checked
// against what the fakes publish and receive.
#include "EmsPeers.hpp"

#include "ChildProcess.hpp"
#include "DBusCall.hpp"

#include <chrono>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Settings = std::map<Glib::ustring, Glib::VariantBase>;
using Words = std::vector<long>;

Glib::VariantBase u32(guint32 value)
{
    return Glib::Variant<guint32>::create(value);
}

// "read A w..." / "error A c" / "write A ok" lines, by the first two words.
std::map<std::string, Words> parseReport(const std::string& output)
{
    std::map<std::string, Words> report;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, address, value;
        fields >> kind >> address;
        Words& words = report[kind + " " + address];
        while (fields >> value)
            words.push_back(value == "ok" ? 0 : std::stol(value));
    }
    return report;
}

class HemsInterop : public emstest::EmsPeers {
protected:
    void startQuellan()
    {
        // The server of mode 1 follows the change of mode after 100 ms
        // instead of 2 s.
        quellan = bus.startDaemon({QUELLAN_EXECUTABLE}, {{"STATE_DIRECTORY", daemonDir.path()},
                                                         {"QUELLAN_LOG", "stderr"},
                                                         {"QUELLAN_PASS_PAUSE_MS", "100"}});
        ASSERT_TRUE(bus.waitForOwner("com.kovanta.quellan", 20s)) << quellan->output();
    }

    testtools::CallResult configure(const std::string& method, const Glib::VariantContainerBase& parameters)
    {
        return testtools::callMethod(bus.connect(), "com.kovanta.quellan", "/com/kovanta/Hems1/ModBus",
                                     "com.kovanta.Config1", method, parameters);
    }
    testtools::CallResult setConfiguration(const Settings& settings)
    {
        return configure("SetConfiguration",
                         Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(settings)));
    }

    testtools::TempDirectory daemonDir{"quellan-hems"};
    std::unique_ptr<testtools::ChildProcess> quellan;
};

TEST_F(HemsInterop, APymodbusClientReadsAndWritesTheWholeMap)
{
    tessard.setActualCurrent(1, 1, {16000, 15500, 0});
    tessard.setActualRealPower(1, 1, {3599, -1500, 0});
    tessard.setTotalPowerConsumption(1, 1, -1000);
    tessard.setTotalCharge(1, 1, 7200);
    tessard.setLastCharge(1, 1, 7199);
    tessard.setChargerState(1, 1, 2);
    tessard.setPilotState(1, 1, 2);
    tessard.setCombinedStaticCurrentLimit(32000);
    morvend.setStatus(1, 1, 3);
    morvend.startTransaction(1, 1, 1700000000);
    morvend.setCombinedIssueCode(70000);
    gatewarden.setAuthorizedTag(1, "ABCDEF");

    const uint16_t modbusPort = servertest::freePort();
    startQuellan();
    // The port and every interface (AUTO) first, then the mode: the server
    // never binds the default port 502.
    auto result = setConfiguration({{"ModBusPort", u32(modbusPort)}, {"ModBusConnection", u32(2)}});
    ASSERT_TRUE(result.ok) << result.errorMessage;
    result = setConfiguration({{"ModBusMode", u32(1)}});
    ASSERT_TRUE(result.ok) << result.errorMessage;

    const auto hems = testtools::runCommand({"/usr/bin/python3", MODBUS_INTEROP_SCRIPT, std::to_string(modbusPort)},
                                              std::chrono::seconds(60));
    ASSERT_EQ(hems.status, 0) << hems.err << "\n" << quellan->output();
    const auto report = parseReport(hems.out);
    const auto expectRead = [&](uint16_t address, const Words& expected) {
        const auto found = report.find("read " + std::to_string(address));
        ASSERT_NE(found, report.end()) << address << "\n" << hems.out;
        EXPECT_EQ(found->second, expected) << address;
    };

    expectRead(1000, {3, 1, 1});  // Charging, transaction running, ready without errors
    expectRead(1004, {3});        // cable plugged, vehicle charging
    expectRead(1006, {4464});     // low 16 bits of 70000
    expectRead(1008, {16000});
    expectRead(1010, {15500});
    expectRead(1012, {0});
    expectRead(1020, {0xFFFF, 0xFFFF});  // -1 W
    expectRead(1024, {0, 3});
    expectRead(1028, {0xFFFF, 0xFFFF});
    expectRead(1032, {0, 0});
    expectRead(1036, {0, 2});
    for (uint16_t address : {1100, 1104, 1106, 1108})
        expectRead(address, {32});
    expectRead(1102, {6});
    expectRead(1502, {1});
    expectRead(1504, {0x0003, 0x6088});  // 22:13:20
    expectRead(1512, {0, 0});
    expectRead(1600, {0x4142, 0x4344, 0x4546, 0, 0, 0, 0, 0, 0, 0});
    expectRead(1620, {0});
    ASSERT_EQ(report.count("read 1508"), 1u);
    const Words chargingTime = report.at("read 1508");
    EXPECT_GT(chargingTime.at(0) * 65536 + chargingTime.at(1), 0);

    for (uint16_t address : {2000, 2002, 5000, 5004, 5006, 6000})
        EXPECT_EQ(report.count("write " + std::to_string(address)), 1u) << address << "\n" << hems.out;
    expectRead(2000, {10});
    expectRead(2002, {120});
    expectRead(5000, {0, 11000});
    expectRead(6000, {1});
    EXPECT_EQ(report.at("error 5004"), Words{1});
    EXPECT_EQ(report.at("error 5006"), Words{1});

    // What the peers received: both limits (the current limit, written
    // last, installed), the authorisation, the settings.
    const auto added = lumend.addedProfiles(0);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].periods.at(0).limit, 11000000);
    EXPECT_EQ(added[1].periods.at(0).limit, 16000);
    ASSERT_EQ(lumend.installedProfiles(0).size(), 1u);
    EXPECT_EQ(lumend.installedProfiles(0)[0].rateUnit, 1u);
    EXPECT_EQ(gatewarden.remoteAuthorizations(), std::vector<std::string>{"#hems"});
    const auto settings = configure(
        "GetConfiguration", Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(
                                {"ModBusSafeCurrent", "ModBusCommunicationTimeOut"})));
    ASSERT_TRUE(settings.ok) << settings.errorMessage;
    EXPECT_EQ(settings.reply.print(), "({'ModBusCommunicationTimeOut': <uint32 120>, "
                                      "'ModBusSafeCurrent': <[uint32 10, 10, 10]>},)");

    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

}  // namespace
