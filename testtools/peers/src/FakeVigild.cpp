#include <peers/FakeVigild.hpp>

namespace testtools {

namespace {

// vigild's description; testtools_peers_daemons_test holds it against the
// running vigild, which ships no description of its own.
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

FakeVigild::FakeVigild(const std::string& address, FakeVigildOptions options) : IssuePublisher(address, name)
{
    addObject(issuesPath, {issuesXml});
    if (options.joinBus)
        join();
}

FakeVigild::~FakeVigild()
{
    leave();
}

}  // namespace testtools
