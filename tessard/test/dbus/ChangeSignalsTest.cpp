// What the introspection data says about PropertiesChanged against what
// tessard sends: a client that trusts EmitsChangedSignal must neither wait
// for a signal that never comes nor miss one.

#include "RunningService.hpp"

#include <Introspection.hpp>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <utility>

namespace {

using Property = std::pair<std::string, std::string>;  // interface, name

TEST(ChangeSignals, IntrospectionMarksExactlyThePropertiesWhoseChangesAreSent)
{
    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    tessardtest::RunningService service(bus);
    service.board().setData({});
    const testtools::ServiceShape shape = testtools::introspectService(bus.connect(), tessardtest::busName);
    ASSERT_FALSE(shape.empty());

    // Every property of every object, with what its annotation promises; an
    // interface promises the same on every object.
    std::map<Property, std::string> promised;
    std::set<std::string> names;
    for (const auto& [path, interfaces] : shape) {
        for (const auto& [interface, described] : interfaces) {
            for (const auto& [name, emits] : described.emitsChangedSignal) {
                SCOPED_TRACE(path + " " + interface + "." + name);
                const auto [entry, added] = promised.emplace(Property{interface, name}, emits);
                EXPECT_EQ(entry->second, emits);
                names.insert(name);
            }
        }
    }

    // The core reports every property name as changed at once: what goes
    // out is all that tessard ever announces.
    tessardtest::SignalRecorder recorder(bus, *bus.nameOwner(tessardtest::busName), "org.freedesktop.DBus.Properties",
                                         "PropertiesChanged");
    service.board().notifyChangedKeys(std::vector<std::string>(names.begin(), names.end()));
    recorder.waitFor(1);
    std::set<Property> sent;
    for (const tessardtest::ReceivedSignal& signal : recorder.settle()) {
        Glib::Variant<Glib::ustring> interface;
        signal.parameters.get_child(interface, 0);
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
        signal.parameters.get_child(changed, 1);
        for (const auto& [name, value] : changed.get())
            sent.insert({interface.get(), name});
    }
    ASSERT_FALSE(sent.empty());
    for (const auto& [property, emits] : promised) {
        SCOPED_TRACE(property.first + "." + property.second);
        EXPECT_TRUE(emits == "true" || emits == "false") << emits;
        EXPECT_EQ(sent.count(property) == 1, emits == "true");
    }
    EXPECT_EQ(promised.count({tessardtest::connectorInterface, "PlugCycleCounter"}), 1u);
    EXPECT_EQ(promised.at({"com.kovanta.PowerBoardManager2.PowerBoard", "CombinedStaticCurrentLimit"}), "false");
}

}  // namespace
