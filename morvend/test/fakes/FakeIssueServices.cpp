/*
 * Builds two issue-publishing peers, quellan and vigild, that differ in how their objects are
 * declared and found. Both serve their object through issues_, which also answers GetListing, and
 * pass their own node XML in place of its default. The vigild one can also hide its object from an
 * introspection walk.
 */
#include "FakeIssueServices.hpp"

namespace {

const char* const quellanConfigXml = R"(  <interface name='com.kovanta.Config1'>
    <method name='GetConfiguration'>
      <arg type='as' name='keys' direction='in'/>
      <arg type='a{sv}' name='configuration' direction='out'/>
    </method>
  </interface>
)";

// Each signal declares its types as one argument here, where IssuesPublisher::interfaceXml()
// splits them into a timestamp and a list.
const char* const vigildIssuesXml = R"(<node>
  <interface name='com.kovanta.State2.Issues'>
    <method name='GetListing'>
      <arg type='a(us)' name='activeIssues' direction='out'/>
    </method>
    <signal name='ClearedIssues'>
      <arg type='uas' name='Issues'/>
    </signal>
    <signal name='NewIssues'>
      <arg type='uas' name='Issues'/>
    </signal>
  </interface>
</node>)";

const char* const introspectableXml = R"(<node>
  <interface name='org.freedesktop.DBus.Introspectable'>
    <method name='Introspect'>
      <arg type='s' name='xml_data' direction='out'/>
    </method>
  </interface>
</node>)";

}  // namespace

FakeQuellan::FakeQuellan(const std::string& address, const std::string& busName)
    : FakeIssuePeer(address, busName)
{
    issues_.serve(issuesPath, std::string("<node>\n") + quellanConfigXml + IssuesPublisher::interfaceXml() + "</node>");
}

FakeVigild::FakeVigild(const std::string& address, bool listsChildren)
    : FakeIssuePeer(address, "com.kovanta.vigild")
{
    issues_.serve(issuesPath, vigildIssuesXml);
    if (listsChildren)
        return;
    // These are all the ancestors of issuesPath. Each answers with a node that names no children,
    // so a walk from "/" finds nothing to descend into, and a client must know issuesPath
    // beforehand to reach the issues.
    for (const char* path : {"/", "/com", "/com/kovanta"}) {
        service_.serve(path, introspectableXml);
        service_.onMethod(path, "org.freedesktop.DBus.Introspectable", "Introspect",
                          [](const testtools::FakeService::Call&) {
                              return Glib::VariantContainerBase::create_tuple(
                                  Glib::Variant<Glib::ustring>::create("<node>\n</node>\n"));
                          });
    }
}
