// What tessard sends during its start and first polls on the simulated
// board is what its introspection data announces, so the fake tessard of
// testtools/peers, which follows the same data (data/com.kovanta.tessard.xml),
// sends the same.

#include "TessardProcess.hpp"

#include <Introspection.hpp>
#include <MainLoopPump.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Property = std::pair<std::string, std::string>;  // interface, name

// Subscribes to PropertiesChanged on a private bus, starts tessard, provokes a change of the pilot
// state and collects the interface and name of each changed property it hears. Each collected name
// is then looked up in the introspection data read from the running service. The check runs one
// way: a property that is announced there but was not sent does not fail the test.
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
            // Only the dictionary of changed values is recorded; names in the signal's third
            // argument, the invalidated properties, are not.
            for (const auto& [name, value] : changed.get())
                sent.emplace_back(interface.get(), name);
        },
        "", "org.freedesktop.DBus.Properties", "PropertiesChanged");
    testtools::roundTrip(client);

    tessardtest::TessardProcess tessard(bus);
    tessard.start();
    const testtools::ServiceShape shape = testtools::introspectService(client, tessardtest::busName);
    tessard.simulator().modify([](kexsim::BoardState& board) { board.pilotState = 1; });
    ASSERT_TRUE(tessard.caughtUp());
    testtools::roundTrip(client);
    // Without at least one recorded signal the loop at the end would check nothing and pass.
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
        // Asserted first, because at() throws for a key that the map lacks.
        ASSERT_EQ(promised.count(property), 1u);
        EXPECT_EQ(promised.at(property), "true");
    }
}

}  // namespace
