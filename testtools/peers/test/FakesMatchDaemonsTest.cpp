// Each fake peer against the real daemon it stands in for: both on the same
// private bus in turn (the daemon started as testtools/policy starts it),
// every object walked by Introspect as a client discovers it. The fake must
// serve nothing the daemon does not, with the same members, types and
// EmitsChangedSignal, and announce a property's changes exactly when the
// daemon does.

#include "Introspection.hpp"
#include "PrivateBus.hpp"
#include "ShippedDaemons.hpp"

#include <peers/FakeGatewarden.hpp>
#include <peers/FakeLumend.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeQuellan.hpp>
#include <peers/FakeTessard.hpp>
#include <peers/FakeVigild.hpp>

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

struct Daemon {
    std::string busName;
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

template <typename Fake>
std::function<std::shared_ptr<PeerService>(testtools::PrivateBus&)> fake()
{
    return [](testtools::PrivateBus& bus) { return std::make_shared<Fake>(bus.address()); };
}

const std::vector<Daemon>& daemons()
{
    static const std::vector<Daemon> all = {
        {testtools::FakeTessard::name, fake<testtools::FakeTessard>(), false, {}},
        {testtools::FakeMorvend::name,
         fake<testtools::FakeMorvend>(),
         true,
         {{testtools::FakeMorvend::issuesBoxInterface, "CombinedIssueCode"},
          {testtools::FakeMorvend::issuesBoxInterface, "ErrorsOverLifetimeCounter"},
          {testtools::FakeMorvend::issuesExtensionInterface, "State"}}},
        {testtools::FakeGatewarden::name,
         fake<testtools::FakeGatewarden>(),
         true,
         {{testtools::FakeGatewarden::managementInterface, "LearningMode"},
          {testtools::FakeGatewarden::managementInterface2, "LearningMode"}}},
        {testtools::FakeLumend::name, fake<testtools::FakeLumend>(), true, {}},
        {testtools::FakeQuellan::name, fake<testtools::FakeQuellan>(), true, {}},
        {testtools::FakeVigild::name, fake<testtools::FakeVigild>(), true, {}},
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
        const auto running = policytest::shippedDaemon(daemon.busName).start(bus);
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

}  // namespace
