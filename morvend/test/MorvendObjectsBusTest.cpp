/*
 * Checks what a bus client sees of morvend: the object tree, the property values, the errors for
 * unknown names and the change signals. The fixture's tests go through a real bus connection and
 * compare the replies with the state of machines that are driven directly by events. The last two
 * tests use no bus: they call the interface objects' property handlers themselves, to reach errors
 * that GDBus would answer first and to switch the service monitor in and out.
 */
#include "DBusCall.hpp"
#include "LogRecorder.hpp"
#include "MainLoopPump.hpp"
#include "ServedMorvend.hpp"
#include "dbus/State2Box.hpp"
#include "dbus/State2Charging.hpp"
#include "state/ServiceMonitor.hpp"

#include <giomm/dbuserror.h>
#include <giomm/dbusintrospection.h>
#include <algorithm>
#include <set>

using framework::ConnectorId;

namespace {

const char* const charging = "com.kovanta.State2.Charging";
const char* const connector11 = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";
const char* const connector22 = "/com/kovanta/Morvend1/PowerBoards/2/Connectors/2";

// One introspected object; the children's paths are relative to it, which is why collect() joins
// them with a slash.
struct Node {
    std::vector<std::string> children;
    std::set<std::string> interfaces;  // without the org.freedesktop.DBus ones
};

std::string text(const testtools::CallResult& result)
{
    Glib::Variant<Glib::ustring> value;
    result.reply.get_child(value, 0);
    return value.get();
}

// The reply to a Get is a tuple holding a variant, (v), so the number is unwrapped twice: first
// the tuple's child, then the variant inside it. A property of another type makes the cast throw.
guint32 u32(const testtools::CallResult& result)
{
    Glib::Variant<Glib::VariantBase> boxed;
    result.reply.get_child(boxed, 0);
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(boxed.get()).get();
}

class MorvendObjects : public ServedMorvend {
protected:
    Node introspect(const std::string& path)
    {
        auto result = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
        EXPECT_TRUE(result.ok) << path << ": " << result.errorMessage;
        Node node;
        // The ASSERT macros cannot be used in a function that returns a value, so a failed call is
        // recorded above and an empty node returned; collect() then simply stops at this path.
        if (!result.ok)
            return node;
        auto info = Gio::DBus::NodeInfo::create_for_xml(text(result));
        // GLib ends these arrays with a null pointer and may leave the array itself null when
        // there are no entries, hence both checks.
        for (GDBusNodeInfo** child = info->gobj()->nodes; child && *child; ++child)
            node.children.push_back((*child)->path);
        for (GDBusInterfaceInfo** iface = info->gobj()->interfaces; iface && *iface; ++iface) {
            // rfind with position 0 tests only the start of the name. This drops the standard
            // interfaces that GDBus adds to registered objects, such as Properties and Peer.
            if (std::string((*iface)->name).rfind("org.freedesktop.DBus.", 0) != 0)
                node.interfaces.insert((*iface)->name);
        }
        return node;
    }

    // Every object below `path` that carries an interface of its own.
    void collect(const std::string& path, std::map<std::string, std::set<std::string>>& objects)
    {
        // Goes down the tree depth first. A node that exists only as part of a path, such as
        // PowerBoards, is walked through but not recorded, as it has no interface left after the
        // filter.
        Node node = introspect(path);
        if (!node.interfaces.empty())
            objects[path] = node.interfaces;
        for (const auto& child : node.children)
            collect(path + "/" + child, objects);
    }
};

}  // namespace

TEST_F(MorvendObjects, ServesEightObjectsForTwoBoardsOfTwoConnectors)
{
    auto children = introspect("/com/kovanta/Morvend1").children;
    // Introspection promises no order of the children, so they are sorted before the comparison.
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<std::string>{"ComBoard", "PowerBoards"}));
    std::map<std::string, std::set<std::string>> objects;
    collect("/com/kovanta/Morvend1", objects);
    const std::set<std::string> extension{"com.kovanta.State2.Issues.Extension"};
    const std::set<std::string> connector{charging, "com.kovanta.State2.Issues.Extension"};
    EXPECT_EQ(objects, (std::map<std::string, std::set<std::string>>{
                           {"/com/kovanta/Morvend1",
                            {"com.kovanta.Config1", "com.kovanta.State2.Box", "com.kovanta.State2.Issues.Box",
                             "com.kovanta.State2.Issues.Extension"}},
                           {"/com/kovanta/Morvend1/ComBoard", extension},
                           {"/com/kovanta/Morvend1/PowerBoards/1", extension},
                           {"/com/kovanta/Morvend1/PowerBoards/2", extension},
                           {connector11, connector},
                           {"/com/kovanta/Morvend1/PowerBoards/1/Connectors/2", connector},
                           {"/com/kovanta/Morvend1/PowerBoards/2/Connectors/1", connector},
                           {connector22, connector},
                       }));
}

TEST_F(MorvendObjects, ReadsEachConnectorFromItsMachine)
{
    auto status = get(connector22, charging, "Status");
    ASSERT_TRUE(status.ok) << status.errorMessage;
    EXPECT_EQ(u32(status), 0u);

    // The times are served as 32-bit seconds. This start lies 100 s beyond what they can hold, so
    // 4294967396 is expected to come back as 100 in TransactionStartTime below.
    env->clock.set((std::int64_t(1) << 32) + 100);
    // Ev starts out with connector 1/1, so at(2, 2) has to be given to address this machine. The
    // first event makes the connector available and authorised, the second has the vehicle draw at
    // a charger that is on.
    machines->get(framework::ConnectorId(2, 2)).postEvent(Ev().at(2, 2).as(1).fc(true).cas(1));
    machines->get(framework::ConnectorId(2, 2)).postEvent(Ev().at(2, 2).ps(2).cs(2));
    EXPECT_EQ(u32(get(connector22, charging, "Status")), 3u);  // before Status is announced
    // The neighbour got no event and must still show the initial 0: the path selects the machine.
    EXPECT_EQ(u32(get(connector11, charging, "Status")), 0u);

    auto all = call(connector22, "org.freedesktop.DBus.Properties", "GetAll",
                    Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(charging)));
    ASSERT_TRUE(all.ok) << all.errorMessage;
    // print(true) writes the types too, so this compares names, types, values and their order at
    // once.
    EXPECT_EQ(all.reply.print(true),
              "({'Status': <uint32 3>, 'ChargingSessionStatus': <uint32 1>, 'TransactionStatus': <uint32 1>, "
              "'TransactionStartTime': <uint32 100>, 'TransactionStopTime': <uint32 0>},)");
}

// GDBus refuses them from the registered interface information before any
// handler of ours runs: objects, interfaces, methods and properties that
// morvend does not serve.
TEST_F(MorvendObjects, LeavesWhatItDoesNotServeToGDBus)
{
    const std::string invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
    const std::string unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
    const std::string extension = "com.kovanta.State2.Issues.Extension";
    const std::string connector13 = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/3";
    // The messages are GLib's own wording, curly quotes included, so a GLib that phrases them
    // differently fails this test without a change in morvend.
    struct Case {
        std::string path, interface, member;
        bool property;  // a Get of `member`, else a call of it
        std::string error, message;
    } cases[] = {
        {"/com/kovanta/Morvend1/PowerBoards/1", charging, "Status", true, invalidArgs,
         "No such interface “com.kovanta.State2.Charging”"},
        {"/com/kovanta/Morvend1", charging, "Status", true, invalidArgs,
         "No such interface “com.kovanta.State2.Charging”"},
        {connector11, charging, "Voltage", true, invalidArgs, "No such property “Voltage”"},
        {connector11, "com.kovanta.State2.Box", "SystemReady", true, invalidArgs,
         "No such interface “com.kovanta.State2.Box”"},
        {connector13, charging, "Status", true, unknownMethod,
         "Object does not exist at path “" + connector13 + "”"},
        {"/com/kovanta/Nothing", extension, "GetListing", false, unknownMethod,
         "Object does not exist at path “/com/kovanta/Nothing”"},
        {"/com/kovanta/Morvend1", extension, "Reset", false, unknownMethod, "No such method “Reset”"},
        {connector11, "com.kovanta.State2.Issues.Box", "GetListing", false, unknownMethod,
         "No such interface “com.kovanta.State2.Issues.Box” on object at path " + std::string(connector11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.interface + " " + c.member);
        // The way of asking decides the error. Get is itself a known method, so a wrong interface
        // or property is an invalid argument to it, while a direct call to the same missing
        // interface is an unknown method. A missing object is an unknown method either way.
        auto result = c.property ? get(c.path, c.interface, c.member) : call(c.path, c.interface, c.member);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorName, c.error);
        EXPECT_EQ(result.errorMessage, c.message);
    }
}

// Without a monitor the property is still readable and says false; a client gets no error.
TEST_F(MorvendObjects, SystemReadyIsFalseWithoutAServiceMonitor)
{
    auto ready = get("/com/kovanta/Morvend1", "com.kovanta.State2.Box", "SystemReady");
    ASSERT_TRUE(ready.ok) << ready.errorMessage;
    EXPECT_EQ(ready.reply.print(true), "(<false>,)");
}

TEST_F(MorvendObjects, AnnouncesStatusAndSessionOnTheBus)
{
    auto signals = Glib::MainContext::create();
    // GDBus delivers a signal in the context that was the thread's default when it was subscribed
    // to. The push therefore has to come before the subscription, and pumpUntil must run this same
    // context.
    g_main_context_push_thread_default(signals->gobj());
    auto listener = bus.connect();
    std::vector<std::string> received;
    const guint id = listener->signal_subscribe(
        [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
            const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
            received.push_back(parameters.print(true));
        },
        "com.kovanta.morvend", "org.freedesktop.DBus.Properties", "PropertiesChanged", connector22);
    // The bus handles one connection's messages in order, so once this call is answered the match
    // rule is in place and no later signal can be missed.
    testtools::roundTrip(listener);

    morvend::dbus::BusSignalEmitter emitter;
    // Swapped in after the machines were built: they find the emitter through the context.
    env->context.emitter = &emitter;
    machines->get(framework::ConnectorId(2, 2)).postEvent(Ev().at(2, 2).as(1));
    machines->get(framework::ConnectorId(2, 2)).postEvent(Ev().at(2, 2).ps(1));
    // 200 timer passes made at once, without real waiting. The connector was Available (1) only
    // until the next event, before a pass was made, so just Preparing (2) is announced as Status.
    env->passSeconds(2);
    EXPECT_TRUE(testtools::pumpUntil([&] { return received.size() >= 2; }, std::chrono::seconds(5), signals));
    // Also fixes the order: the session's change goes out ahead of the Status, in a signal of its
    // own.
    EXPECT_EQ(received, (std::vector<std::string>{
                            "('com.kovanta.State2.Charging', {'ChargingSessionStatus': <uint32 1>}, @as [])",
                            "('com.kovanta.State2.Charging', {'Status': <uint32 2>}, @as [])",
                        }));
    listener->signal_unsubscribe(id);
    testtools::pumpPending(signals);  // frees the subscription's slot
    // Popped last, after the pending work has run, since a context must be popped by the thread
    // that pushed it and in reverse order.
    g_main_context_pop_thread_default(signals->gobj());
}

// The failures that the bus never lets through, called directly.
TEST(State2Interfaces, AnswerUnknownObjectForAConnectorWithoutMachine)
{
    LogRecorder log;
    MachineEnvironment env;  // one board, one connector
    morvend::fsm::FsmMap machines(env.context);
    morvend::DaemonContext context;
    context.stateMachines = &machines;
    morvend::dbus::State2Charging chargingObject(&context);
    struct Case {
        // The first path is well formed but names a connector that the topology lacks, so the
        // lookup in the map throws, with libstdc++'s text. The second is no connector path and
        // fails earlier, while it is parsed. Both must reach the caller as the same error, and
        // only the log tells them apart.
        const char *path, *logged;
    } cases[] = {
        {"/com/kovanta/Morvend1/PowerBoards/2/Connectors/1", "Failed to fetch property data: `map::at`"},
        {"/com/kovanta/Morvend1",
         "Failed to fetch property data: `Invalid input: /com/kovanta/Morvend1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            chargingObject.onGetProperty(":1.1", c.path, "TransactionStatus");
            // Reached only if the handler returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const Gio::DBus::Error& e) {
            EXPECT_EQ(e.code(), Gio::DBus::Error::UNKNOWN_OBJECT);
            EXPECT_EQ(e.what(), "Object " + std::string(c.path) + " unknown");
        }
        EXPECT_EQ(log.count(c.logged, 3), 1u);
    }
    // Here the connector has a machine, so it is the property name that is refused.
    EXPECT_THROW(chargingObject.onGetProperty(":1.1", "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1", "Voltage"),
                 Gio::DBus::Error);
}

TEST(State2Interfaces, ReadSystemReadyFromTheMonitor)
{
    morvend::state::ServiceMonitor monitor(nullptr);
    morvend::DaemonContext context;
    // The box keeps a pointer to the context and looks for the monitor at the time of a read, so
    // setting serviceMonitor later takes effect.
    morvend::dbus::State2Box box(&context);
    auto read = [&] {
        return Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(box.onGetProperty(":1.1", "/", "SystemReady")).get();
    };
    EXPECT_FALSE(read());
    context.serviceMonitor = &monitor;
    // A monitor is there now, but none of its units has been reported active.
    EXPECT_FALSE(read());
    for (const auto& unit : monitor.getUnits()) {
        const Glib::ustring path = "/unit/" + unit.getName();
        // State changes arrive by object path, not by unit name, so the path has to be assigned
        // before the change is reported. The paths are made up and only need to differ between
        // units.
        monitor.setUnitObjectPath(unit.getName(), path);
        monitor.onUnitStateChanged(path, morvend::state::UnitState::Active);
    }
    EXPECT_TRUE(read());
    try {
        box.onGetProperty(":1.1", "/", "Ready");
        ADD_FAILURE() << "no error";
    } catch (const Gio::DBus::Error& e) {
        EXPECT_EQ(e.code(), Gio::DBus::Error::UNKNOWN_PROPERTY);
        EXPECT_EQ(e.what(), "Property Ready unknown");
    }
}
