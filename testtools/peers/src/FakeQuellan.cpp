#include <peers/FakeQuellan.hpp>

namespace testtools {

namespace {

// quellan's Config1 (State2.Issues is the publishers' common one);
// testtools_peers_daemons_test holds them against the running quellan,
// which ships no description of its own.
const char* const config1Xml = R"(<interface name='com.kovanta.Config1'>
  <method name='SetConfiguration'>
    <arg type='a{sv}' name='configuration' direction='in'/>
  </method>
  <method name='GetConfiguration'>
    <arg type='as' name='keys' direction='in'/>
    <arg type='a{sv}' name='configuration' direction='out'/>
  </method>
</interface>)";

}  // namespace

FakeQuellan::FakeQuellan(const std::string& address, FakeQuellanOptions options) : IssuePublisher(address, name)
{
    addObject(issuesPath, {config1Xml, issuesInterfaceXml});
    if (options.joinBus)
        join();
}

FakeQuellan::~FakeQuellan()
{
    leave();
}

}  // namespace testtools
