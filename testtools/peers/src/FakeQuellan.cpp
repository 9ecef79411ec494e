#include <peers/FakeQuellan.hpp>

#include "framework/dbus/Config1.hpp"

namespace testtools {

namespace {

// quellan's Config1 is the framework's (State2.Issues is the publishers'
// common one); testtools_peers_daemons_test holds both against the running
// quellan, which ships no description of its own.
std::string config1Xml()
{
    return "<interface name='com.kovanta.Config1'>" + framework::dbus::config1::introspection() + "</interface>";
}

}  // namespace

FakeQuellan::FakeQuellan(const std::string& address, FakeQuellanOptions options) : IssuePublisher(address, name)
{
    addObject(issuesPath, {config1Xml(), issuesInterfaceXml});
    if (options.joinBus)
        join();
}

FakeQuellan::~FakeQuellan()
{
    leave();
}

}  // namespace testtools
