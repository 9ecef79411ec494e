/*
 * Serves morvend's object tree on a private bus for tests, with state machines for two boards of
 * two connectors each. SetUp builds the environment, the machines and the server in that order,
 * since each uses the one before, and runs the server in a thread of its own. Tests then reach it
 * through call and get, over a separate client connection.
 */
#include "ServedMorvend.hpp"

#include "DBusCall.hpp"
#include "dbus/Names.hpp"

namespace {

// Stand-ins for the issue interfaces, which another component serves.
class IssuesStandIn : public framework::dbus::Interface {
public:
    // The ustring comes first so that + joins text; two plain char pointers can't be added.
    IssuesStandIn(const char* name, const char* property)
        : Interface(name, Glib::ustring("<property name='") + property + "' type='u' access='read'/>\n")
    {
    }
};

}  // namespace

void ServedMorvend::SetUp()
{
    env = std::make_unique<MachineEnvironment>(framework::ConnectorTopology::PowerBoards{{1, {1, 2}}, {2, {1, 2}}},
                                               directory.path("morvend.conf"));
    machines = std::make_unique<morvend::fsm::FsmMap>(env->context);
    context.topology = &env->topology;
    context.configuration = &env->configuration;
    context.timerTask = &env->timers;
    context.stateMachines = machines.get();

    morvend::dbus::IssueInterfaces issues;
    issues.box = std::make_unique<IssuesStandIn>(morvend::dbus::names::state2IssuesBox, "CombinedIssueCode");
    issues.extension = std::make_unique<IssuesStandIn>(morvend::dbus::names::state2IssuesExtension, "State");
    server = std::make_unique<framework::dbus::DBusServer>(morvend::dbus::morvendServerSettings(),
                                                         morvend::dbus::buildObjectTree(&context, std::move(issues)));
    loop = std::thread([this] { server->run(); });
    // The server's thread takes the name at its own pace; a call made earlier could find no owner.
    ASSERT_TRUE(bus.waitForOwner(morvend::dbus::names::busName));
    client = bus.connect();
}

void ServedMorvend::TearDown()
{
    // TearDown also runs after a SetUp that failed, so server and thread may be missing. The loop
    // must have ended before the server is destroyed, and the server before the machines and
    // environment that its context points to.
    if (server)
        server->stop();
    if (loop.joinable())
        loop.join();
    server.reset();
    machines.reset();
    env.reset();
}

testtools::CallResult ServedMorvend::call(const std::string& path, const std::string& interface,
                                          const std::string& method, const Glib::VariantContainerBase& parameters)
{
    return testtools::callMethod(client, morvend::dbus::names::busName, path, interface, method, parameters);
}

testtools::CallResult ServedMorvend::get(const std::string& path, const std::string& interface,
                                         const std::string& property)
{
    return testtools::getProperty(client, morvend::dbus::names::busName, path, interface, property);
}
