// quellan in HEMS mode with the real gatewarden, the real tessard on the
// power-board simulator and a stand-in of the back end: the HEMS writes
// ChargeControl (5006) 1, 2, 1, ... each right after the answer to the one
// before, while
// gatewarden answers late (its grant waits for the back end) or hangs
// (stopped) past quellan's call time-out of 1 s. gatewarden carries the
// writes out in the order the HEMS made them and ends with the last write's
// state: a deauthorisation that comes while a grant waits for the back end
// replaces that grant at once (it is never applied), and a gatewarden that
// hangs gets the first write only, and once it goes on the last, not those
// between.
#include "HemsQuellan.hpp"
#include "ServerTestSupport.hpp"

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "Eventually.hpp"
#include "FakeService.hpp"
#include "GatewardenProcess.hpp"
#include "MainLoopPump.hpp"
#include "TessardProcess.hpp"

#include <peers/FakeMorvend.hpp>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quellansession::settings;
using quellansession::u32;

const char* const gatewardenBoard = "/com/kovanta/Gatewarden1/PowerBoards/1";
const char* const authState = "com.kovanta.Authorization1.State";

// centrald as gatewarden asks it: BackendConnectionStatus 0 (online), and
// every AuthorizeTag accepted `delay` after it came.
class SlowBackEnd {
public:
    SlowBackEnd(const std::string& address, std::chrono::milliseconds delay)
        : service_(address, "com.kovanta.centrald"), delay_(delay)
    {
        service_.serve("/com/kovanta/Ocpp1",
                       "<node><interface name='com.kovanta.Ocpp1'><method name='AuthorizeTag'>"
                       "<arg name='idTag' type='s' direction='in'/><arg type='u' direction='out'/>"
                       "<arg type='a{sv}' direction='out'/></method>"
                       "<property name='BackendConnectionStatus' type='u' access='read'/></interface></node>");
        service_.setProperty("/com/kovanta/Ocpp1", "com.kovanta.Ocpp1", "BackendConnectionStatus", u32(0), false);
        service_.onMethodDeferred(
            "/com/kovanta/Ocpp1", "com.kovanta.Ocpp1", "AuthorizeTag",
            [this](const testtools::FakeService::Call&, std::shared_ptr<testtools::FakeService::PendingReply> reply) {
                service_.runAfter(delay_, [reply] {
                    reply->returnValue(Glib::VariantContainerBase::create_tuple(
                        {u32(0), Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create({})}));
                });
            });
        service_.ownName();
    }

private:
    testtools::FakeService service_;
    const std::chrono::milliseconds delay_;
};

struct Row {
    const char* name;
    std::chrono::milliseconds backEndDelay;  // how late gatewarden answers an authorisation
    bool hung;                               // gatewarden stands still while the HEMS writes
    std::vector<uint16_t> writes;
    std::vector<guint32> announced;  // board 1's ChargingAuthStatus as gatewarden changes it
};

class ChargeControlAtGatewarden : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        backEnd = std::make_unique<SlowBackEnd>(bus.address(), GetParam().backEndDelay);
        tessard.start();
        gatewarden.start(false);
        // Every remote authorisation is checked at the back end.
        ASSERT_TRUE(testtools::callMethod(bus.connect(), GatewardenProcess::busName, "/com/kovanta/Gatewarden1",
                                          "com.kovanta.Config1", "SetConfiguration",
                                          settings({{"AuthorizeRemoteTxRequests", Glib::Variant<bool>::create(true)}}))
                        .ok);
        ASSERT_EQ(quellansession::startInHemsMode(bus, dir, port, hems, quellan), "");
        // Every change of board 1's ChargingAuthStatus, as gatewarden
        // announces it, on the test's main context.
        watcher = bus.connect();
        subscription = watcher->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
                   const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
                if (path != gatewardenBoard)
                    return;
                Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
                parameters.get_child(changed, 1);
                const auto values = changed.get();
                const auto status = values.find("ChargingAuthStatus");
                if (status != values.end())
                    statuses.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status->second).get());
            },
            GatewardenProcess::busName, "org.freedesktop.DBus.Properties", "PropertiesChanged", gatewardenBoard);
        testtools::roundTrip(watcher);
    }

    void TearDown() override
    {
        if (watcher)
            watcher->signal_unsubscribe(subscription);
        hems.close();
        if (quellan) {
            EXPECT_EQ(quellan->stop(), 0) << quellan->output();
        }
    }

    std::optional<guint32> authStatus() const
    {
        const auto value = gatewarden.property(gatewardenBoard, authState, "ChargingAuthStatus");
        if (!value)
            return std::nullopt;
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
    }

    testtools::PrivateBus bus;
    std::unique_ptr<SlowBackEnd> backEnd;
    tessardtest::TessardProcess tessard{bus};
    testtools::FakeMorvend morvend{bus.address()};  // the system is ready
    GatewardenProcess gatewarden{bus};
    testtools::TempDirectory dir{"quellan-charge-control"};
    uint16_t port = servertest::freePort();
    servertest::Client hems{"127.0.0.1", port};
    std::unique_ptr<testtools::ChildProcess> quellan;
    Glib::RefPtr<Gio::DBus::Connection> watcher;
    guint subscription = 0;
    std::vector<guint32> statuses;  // board 1's ChargingAuthStatus as announced
};

TEST_P(ChargeControlAtGatewarden, GatewardenEndsWithTheLastWritesState)
{
    const Row& row = GetParam();
    std::optional<testtools::Hung> hung;
    if (row.hung)
        hung.emplace(gatewarden);
    // Each write is answered once its call is: with exception 4 when
    // gatewarden has not answered within quellan's call time-out.
    for (const uint16_t code : row.writes) {
        if (modbus_write_register(hems.get(), 5006, code) != 1) {
            ASSERT_EQ(errno, EMBXSFAIL) << modbus_strerror(errno);
        }
    }
    if (hung)
        hung->resume();
    // The HEMS writes the last state again until it is done: then gatewarden
    // has carried out every write before it, and announced what they changed.
    ASSERT_TRUE(testtools::eventually(
        [&] { return modbus_write_register(hems.get(), 5006, row.writes.back()) == 1; }, 30s))
        << gatewarden.output() << quellan->output();
    testtools::roundTrip(watcher);
    testtools::pumpPending();

    // No state between: no write overtaken, no grant applied after the
    // deauthorisation that replaced it.
    EXPECT_EQ(statuses, row.announced) << gatewarden.output();
    EXPECT_EQ(authStatus(), std::optional<guint32>(row.writes.back() == 1 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Gatewarden, ChargeControlAtGatewarden,
    // The first grant waits for the back end when the 2 comes, and is
    // replaced: only the last grant is applied.
    ::testing::Values(Row{"AnsweringLate", 3000ms, false, {1, 2, 1}, {1}},
                      // The write gatewarden had (1), then the last (1).
                      Row{"Hung", 0ms, true, {1, 2, 1, 2, 1}, {1}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
