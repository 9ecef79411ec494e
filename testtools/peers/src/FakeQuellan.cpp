#include <peers/FakeQuellan.hpp>

namespace testtools {

namespace {

// quellan's descriptions; testtools_peers_daemons_test holds them against
// the running quellan, which ships no description of its own.
const char* const config1Xml = R"(<interface name='com.kovanta.Config1'>
  <method name='SetConfiguration'>
    <arg type='a{sv}' name='configuration' direction='in'/>
  </method>
  <method name='GetConfiguration'>
    <arg type='as' name='keys' direction='in'/>
    <arg type='a{sv}' name='configuration' direction='out'/>
  </method>
</interface>)";

const char* const issuesXml = R"(<interface name='com.kovanta.State2.Issues'>
  <method name='GetListing'>
    <arg type='a(us)' name='activeIssues' direction='out'/>
  </method>
  <signal name='ClearedIssues'>
    <arg type='u' name='timestamp'/>
    <arg type='as' name='issues'/>
  </signal>
  <signal name='NewIssues'>
    <arg type='u' name='timestamp'/>
    <arg type='as' name='issues'/>
  </signal>
</interface>)";

}  // namespace

FakeQuellan::FakeQuellan(const std::string& address, FakeQuellanOptions options) : IssuePublisher(address, name)
{
    addObject(issuesPath, {config1Xml, issuesXml});
    if (options.joinBus)
        join();
}

FakeQuellan::~FakeQuellan()
{
    leave();
}

}  // namespace testtools
