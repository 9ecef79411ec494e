// The smart-meter client against the meter simulator on 127.0.0.1: every
// model's registers and unit, values that cannot be currents, a silent,
// refusing or closing meter, the life monitor of a failure series, and a
// socket that is closed once.
#include "QuellanPeers.hpp"
#include "smartmeter/TcpSmartMeter.hpp"

#include <meter/MeterSimulator.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

// Every close() of the recording thread while recording is on.
std::atomic<bool> recordingCloses{false};
std::thread::id recordingThread;
std::mutex closedMutex;  // guards closedDescriptors
std::vector<int> closedDescriptors;

}  // namespace

// Stands in for the C library's close() in this test program (the libraries
// it loads included), to see how often each descriptor is closed.
extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static const auto next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
    if (recordingCloses.load() && std::this_thread::get_id() == recordingThread) {
        std::lock_guard<std::mutex> lock(closedMutex);
        closedDescriptors.push_back(fd);
    }
    return next(fd);
}

namespace {

using namespace quellantest;
using metersim::Fault;
using metersim::MeterModel;
using metersim::MeterSimulator;
using smartmeter::TcpSmartMeter;
using Currents = TcpSmartMeter::Currents_mA;

class TcpSmartMeterTest : public QuellanPeers {
protected:
    // The simulator of `model` with the client pointed at it.
    std::unique_ptr<MeterSimulator> startMeter(const std::string& model)
    {
        auto meter = std::make_unique<MeterSimulator>(MeterModel::byName(model));
        state->setExternalMeterModule(meter->model().name);
        pointMeterAt(meter->port());
        return meter;
    }
    // A client whose monitors count themselves and use a short second.
    std::unique_ptr<TcpSmartMeter> client()
    {
        return std::make_unique<TcpSmartMeter>(*state, [this](nmstate::QuellanState& s) {
            ++monitorsMade;
            return std::make_unique<util::LifeMonitor>(s, fastMonitor);
        });
    }

    std::atomic<int> monitorsMade{0};
};

TEST_F(TcpSmartMeterTest, ReadsTheCurrentsOfEveryModelAtItsRegistersAndUnit)
{
    const struct {
        const char* model;
        uint8_t unit;
        uint16_t start;
        std::vector<uint16_t> pairs;
    } cases[] = {
        {"Carlo Gavazzi - EM24", 255, 12, {}},
        {"TQ - EM420", 255, 12, {60, 100, 140}},
        {"Eastron - SDM630", 1, 6, {}},
        {"Siemens - 7KM2200/3220", 255, 13, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto meter = startMeter(c.model);
        meter->setCurrents(16.5, 8.0, 100.0);
        auto smartMeter = client();
        EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{16500, 8000, 100000}));
        EXPECT_TRUE(smartMeter->isConnected());
        const auto requests = meter->requests();
        ASSERT_EQ(requests.size(), 1 + c.pairs.size());
        EXPECT_EQ(requests[0].unitId, c.unit);
        EXPECT_EQ(requests[0].function, 4);  // input registers
        EXPECT_EQ(requests[0].address, c.start);
        EXPECT_EQ(requests[0].count, 6);
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(requests[1 + i].address, c.pairs[i]);
            EXPECT_EQ(requests[1 + i].count, 2);
        }
    }
}

TEST_F(TcpSmartMeterTest, AReadingThatIsNoNumberFailsAndAHugeOneSaturates)
{
    auto meter = startMeter("SDM630");
    auto smartMeter = client();
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        meter->setCurrents(8.0, bad, 8.0);
        EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
        EXPECT_FALSE(smartMeter->isConnected()) << "no life sign from a reading that is no current";
    }
    meter->setCurrents(1e9, -3.5, 8.0);
    EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{4294967295u, 0, 8000}));
    EXPECT_TRUE(smartMeter->isConnected());
    EXPECT_EQ(monitorsMade.load(), 1);
}

TEST_F(TcpSmartMeterTest, AMeterThatFailsIsReadAgainOnceItAnswers)
{
    const struct {
        Fault fault;
        const char* text;
    } cases[] = {
        {Fault::Stall, "Modbus error: "},  // after the 1 s response time-out
        {Fault::Close, "Modbus error: "},
        {Fault::Refuse, "connect() failed: Connection refused"},
    };
    auto meter = startMeter("EM24");
    meter->setCurrents(10.0, 11.0, 12.0);
    auto smartMeter = client();
    ASSERT_EQ(smartMeter->getCurrentmA(), (Currents{10000, 11000, 12000}));
    for (const auto& c : cases) {
        SCOPED_TRACE(metersim::faultName(c.fault));
        meter->setFault(c.fault);
        try {
            smartMeter->getCurrentmA();
            ADD_FAILURE() << "a failing meter gave currents";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_FALSE(smartMeter->isConnected());
        meter->setFault(Fault::None);
        EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{10000, 11000, 12000}));
        EXPECT_TRUE(smartMeter->isConnected());
    }
    EXPECT_TRUE(logged(LOG_WARNING, "Reset modbus connection due to error: "));
}

TEST_F(TcpSmartMeterTest, ASeriesOfFailuresKeepsOneMonitorWhoseTimeOutAppliesTheSafeCurrent)
{
    state->setCommuicationTimeout(3);  // 300 ms here, times the build's margin
    auto meter = startMeter("SDM630");
    meter->setCurrents(8.0, 8.0, 8.0);
    meter->setFault(Fault::Refuse);
    auto smartMeter = client();
    EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
    EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
    EXPECT_EQ(monitorsMade.load(), 1) << "the second failure keeps the first monitor and its timer";
    EXPECT_TRUE(logged(LOG_WARNING, "Start monitoring the smart meter's life"));

    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).size() == 1; }));
    EXPECT_EQ(lumend.installedProfiles(0)[0].id, 2u);
    EXPECT_EQ(lumend.installedProfiles(0)[0].periods.at(0).limit, 6000);

    meter->setFault(Fault::None);
    EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{8000, 8000, 8000}));
    EXPECT_TRUE(smartMeter->isConnected());
    EXPECT_TRUE(lumend.installedProfiles(0).empty()) << "the good read removed the safe current";

    meter->setFault(Fault::Refuse);
    EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
    EXPECT_EQ(monitorsMade.load(), 2) << "a new series, a new monitor";
}

// quellan restarted (or left another mode) while a safe current was applied:
// it stays until the meter has answered, however long the meter is silent,
// and goes with the first good read.
TEST_F(TcpSmartMeterTest, ASafeCurrentFromBeforeTheClientStaysUntilTheMeterAnswers)
{
    state->setCommuicationTimeout(600);  // the monitor's own time-out does not come here
    auto meter = startMeter("SDM630");
    meter->setCurrents(8.0, 8.0, 8.0);
    for (const bool answersAtOnce : {false, true}) {
        SCOPED_TRACE(answersAtOnce ? "the meter answers at once" : "the meter is silent first");
        const auto left = addTheSafeCurrentAtLumend(bus);
        ASSERT_TRUE(left.ok) << left.errorMessage;
        lumend.clearCalls();
        auto smartMeter = client();
        if (!answersAtOnce) {
            meter->setFault(Fault::Refuse);
            EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
            EXPECT_THROW(smartMeter->getCurrentmA(), std::runtime_error);
            EXPECT_TRUE(removals().empty());
            EXPECT_EQ(lumend.installedProfiles(0).size(), 1u);
            meter->setFault(Fault::None);
        }
        EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{8000, 8000, 8000}));
        EXPECT_TRUE(lumend.installedProfiles(0).empty());
        EXPECT_TRUE(smartMeter->isConnected());
        EXPECT_EQ(smartMeter->getCurrentmA(), (Currents{8000, 8000, 8000}));
        EXPECT_EQ(removals().size(), 1u) << "once, with the first good read";
    }
}

TEST_F(TcpSmartMeterTest, AMonitorThatCouldNotBeMadeLeavesTheMeterConnectedAtItsNextGoodRead)
{
    auto meter = startMeter("EM24");
    meter->setCurrents(10.0, 11.0, 12.0);
    meter->setFault(Fault::Refuse);
    TcpSmartMeter smartMeter(*state, [](nmstate::QuellanState&) -> std::unique_ptr<util::LifeMonitor> {
        throw std::runtime_error("database is locked");  // the time-out could not be read
    });
    try {
        smartMeter.getCurrentmA();
        ADD_FAILURE() << "a refusing meter gave currents";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("connect() failed: ", 0), 0u) << "the meter's error, not the monitor's";
    }
    EXPECT_FALSE(smartMeter.isConnected());
    EXPECT_TRUE(logged(LOG_ERR, "database is locked"));
    meter->setFault(Fault::None);
    EXPECT_EQ(smartMeter.getCurrentmA(), (Currents{10000, 11000, 12000}));
    EXPECT_TRUE(smartMeter.isConnected()) << "load management would skip every recalculation";
}

TEST_F(TcpSmartMeterTest, ASocketThatCannotBeBoundIsAFatalErrorAndStartsTheMonitor)
{
    auto meter = startMeter("SDM630");
    state->setConnectionType(nmstate::ConnectionType::Wlan);  // "wlan0sta": not on this machine
    auto smartMeter = client();
    try {
        smartMeter->getCurrentmA();
        ADD_FAILURE() << "no error";
    } catch (const smartmeter::TcpSmartMeterFatalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("setsockopt(SO_BINDTODEVICE) failed: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(smartMeter->isConnected());
    EXPECT_EQ(meter->connectionCount(), 0u);
    EXPECT_TRUE(logged(LOG_DEBUG, "Creating TcpSmartMeter connection on (127.0.0.1:"));
    EXPECT_TRUE(logged(LOG_DEBUG, " via wlan0sta)"));
}

TEST_F(TcpSmartMeterTest, EachMeterSocketIsClosedOnce)
{
    auto meter = startMeter("EM24");
    auto smartMeter = client();
    ASSERT_NO_THROW(smartMeter->getCurrentmA());
    recordingThread = std::this_thread::get_id();
    recordingCloses = true;
    smartMeter->connect();  // replaces the connection
    smartMeter.reset();     // closes the second
    recordingCloses = false;
    std::lock_guard<std::mutex> lock(closedMutex);
    // One close per connection (the second socket may reuse the first one's
    // number: a second close of that number would hit it).
    EXPECT_EQ(closedDescriptors.size(), 2u);
}

}  // namespace
