// Each fake peer against the real daemon it stands in for: both on the same
// private bus in turn, every object walked by Introspect as a client
// discovers it. The fake must serve nothing the daemon does not, with the
// same members, types and EmitsChangedSignal, and announce a property's
// changes exactly when the daemon does.

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "FakeSystemd.hpp"
#include "Introspection.hpp"
#include "LumendProcess.hpp"
#include "MainLoopPump.hpp"
#include "MorvendProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "TessardProcess.hpp"

#include <peers/FakeGatewarden.hpp>
#include <peers/FakeLumend.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <set>

namespace {

using namespace std::chrono_literals;
using testtools::PeerService;
using testtools::ServiceShape;

using Property = std::pair<std::string, std::string>;  // interface, name

// What a real daemon needs around it, and the daemon itself, kept alive
// together until the holder goes.
using Running = std::shared_ptr<void>;

struct Daemon {
    std::string busName;
    std::function<Running(testtools::PrivateBus&)> startReal;
    std::function<std::shared_ptr<PeerService>(testtools::PrivateBus&)> startFake;
    // Whether the fake serves every object of the daemon (FakeTessard
    // leaves out the first generation and "/com/kovanta/charging").
    bool wholeTree;
    // Properties whose daemon sends no PropertiesChanged although its
    // introspection data does not say so; the fake keeps quiet about them.
    std::set<Property> silentThoughUndeclared;
};

// gtest names a case by it.
void PrintTo(const Daemon& daemon, std::ostream* out)
{
    *out << daemon.busName;
}

Running realTessard(testtools::PrivateBus& bus)
{
    auto tessard = std::make_shared<tessardtest::TessardProcess>(bus);
    tessard->start();
    return tessard;
}

// The daemons below read the topology from tessard (one board, one
// connector), and morvend follows its services through systemd.
struct Surroundings {
    explicit Surroundings(testtools::PrivateBus& bus) : tessard(bus.address()), systemd(bus.address())
    {
        for (const std::string& unit : testtools::FakeSystemd::watchedUnits())
            systemd.addUnit(unit, "active");
        systemd.ownName();
    }
    testtools::FakeTessard tessard;
    testtools::FakeSystemd systemd;
};

Running realMorvend(testtools::PrivateBus& bus)
{
    struct Held {
        explicit Held(testtools::PrivateBus& bus) : around(bus), morvend(bus) { morvend.start(); }
        Surroundings around;
        MorvendProcess morvend;
    };
    return std::make_shared<Held>(bus);
}

Running realGatewarden(testtools::PrivateBus& bus)
{
    struct Held {
        explicit Held(testtools::PrivateBus& bus) : around(bus)
        {
            daemon = bus.startDaemon({GATEWARDEN_EXECUTABLE, "-p"}, {{"STATE_DIRECTORY", state.path()}});
            if (!bus.waitForOwner(testtools::FakeGatewarden::name, 20s))
                throw std::runtime_error("gatewarden did not start:\n" + daemon->output());
        }
        Surroundings around;
        testtools::TempDirectory state{"gatewarden-state"};
        std::unique_ptr<testtools::ChildProcess> daemon;
    };
    return std::make_shared<Held>(bus);
}

Running realLumend(testtools::PrivateBus& bus)
{
    struct Held {
        explicit Held(testtools::PrivateBus& bus) : around(bus), lumend(bus, state) { lumend.start(); }
        Surroundings around;
        testtools::TempDirectory state{"lumend-state"};
        lumend::test::LumendProcess lumend;
    };
    return std::make_shared<Held>(bus);
}

template <typename Fake>
std::function<std::shared_ptr<PeerService>(testtools::PrivateBus&)> fake()
{
    return [](testtools::PrivateBus& bus) { return std::make_shared<Fake>(bus.address()); };
}

const std::vector<Daemon>& daemons()
{
    static const std::vector<Daemon> all = {
        {testtools::FakeTessard::name, realTessard, fake<testtools::FakeTessard>(), false, {}},
        {testtools::FakeMorvend::name,
         realMorvend,
         fake<testtools::FakeMorvend>(),
         true,
         {{testtools::FakeMorvend::issuesBoxInterface, "CombinedIssueCode"},
          {testtools::FakeMorvend::issuesBoxInterface, "ErrorsOverLifetimeCounter"},
          {testtools::FakeMorvend::issuesExtensionInterface, "State"}}},
        {testtools::FakeGatewarden::name,
         realGatewarden,
         fake<testtools::FakeGatewarden>(),
         true,
         {{testtools::FakeGatewarden::managementInterface, "LearningMode"},
          {testtools::FakeGatewarden::managementInterface2, "LearningMode"}}},
        {testtools::FakeLumend::name, realLumend, fake<testtools::FakeLumend>(), true, {}},
    };
    return all;
}

class FakesMatchDaemons : public ::testing::TestWithParam<Daemon> {
protected:
    testtools::PrivateBus bus;
    Glib::RefPtr<Gio::DBus::Connection> client = bus.connect();
};

TEST_P(FakesMatchDaemons, ServeWhatTheDaemonServesAndAnnounceWhatItAnnounces)
{
    const Daemon& daemon = GetParam();
    ServiceShape real;
    {
        Running running = daemon.startReal(bus);
        real = testtools::introspectService(client, daemon.busName);
    }
    ASSERT_TRUE(bus.waitForNoOwner(daemon.busName, 20s));
    ASSERT_FALSE(real.empty());

    std::shared_ptr<PeerService> stand = daemon.startFake(bus);
    const ServiceShape imitation = testtools::introspectService(client, daemon.busName);
    ASSERT_FALSE(imitation.empty());
    // What the fake serves is the daemon's; only where said, it leaves
    // objects out.
    EXPECT_EQ(testtools::differences(real, imitation, daemon.wholeTree), "");

    for (const auto& [path, interfaces] : imitation) {
        for (const auto& [interface, shape] : interfaces) {
            for (const auto& [name, emits] : shape.emitsChangedSignal) {
                SCOPED_TRACE(path + " " + interface + "." + name);
                const bool silent = daemon.silentThoughUndeclared.count({interface, name}) != 0;
                EXPECT_EQ(stand->announces(interface, name), emits == "true" && !silent);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFake, FakesMatchDaemons, ::testing::ValuesIn(daemons()),
                         [](const ::testing::TestParamInfo<Daemon>& daemon) {
                             return daemon.param.busName.substr(daemon.param.busName.rfind('.') + 1);
                         });

// What tessard sends during its start and first polls on the simulated
// board is what its introspection data announces, so FakeTessard, which
// follows that data, sends the same.
TEST(TessardAnnouncements, FollowItsIntrospectionData)
{
    testtools::PrivateBus bus;
    auto client = bus.connect();
    std::vector<Property> sent;
    const guint subscription = client->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            Glib::Variant<Glib::ustring> interface;
            parameters.get_child(interface, 0);
            Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
            parameters.get_child(changed, 1);
            for (const auto& [name, value] : changed.get())
                sent.emplace_back(interface.get(), name);
        },
        "", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    testtools::roundTrip(client);

    tessardtest::TessardProcess tessard(bus);
    tessard.start();
    const ServiceShape shape = testtools::introspectService(client, testtools::FakeTessard::name);
    tessard.simulator().modify([](kexsim::BoardState& board) { board.pilotState = 1; });
    ASSERT_TRUE(tessard.caughtUp());
    testtools::roundTrip(client);
    ASSERT_TRUE(testtools::pumpUntil([&] { return !sent.empty(); }));
    testtools::pumpPending();
    client->signal_unsubscribe(subscription);

    std::map<Property, std::string> promised;
    for (const auto& [path, interfaces] : shape) {
        for (const auto& [interface, described] : interfaces) {
            for (const auto& [name, emits] : described.emitsChangedSignal)
                promised[{interface, name}] = emits;
        }
    }
    for (const Property& property : sent) {
        SCOPED_TRACE(property.first + "." + property.second);
        ASSERT_EQ(promised.count(property), 1u);
        EXPECT_EQ(promised.at(property), "true");
    }
}

}  // namespace
