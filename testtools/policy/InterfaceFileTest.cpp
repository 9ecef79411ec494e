// The interface description a daemon ships in data/ against the running
// daemon: every interface it serves, on any object, is described there with
// the same members, types and EmitsChangedSignal, and nothing else is.
// The fakes of testtools/peers serve these files.

#include "ShippedDaemons.hpp"
#include "ShippedFiles.hpp"

#include <Introspection.hpp>

#include <giomm/dbusintrospection.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>

namespace {

using policytest::ShippedDaemon;

std::vector<ShippedDaemon> describedDaemons()
{
    std::vector<ShippedDaemon> described;
    for (const ShippedDaemon& daemon : policytest::shippedDaemons()) {
        if (!daemon.interfaceFile.empty())
            described.push_back(daemon);
    }
    return described;
}

// Interface name -> shape, of every interface of the document.
std::map<std::string, testtools::InterfaceShape> describedShapes(const std::string& file)
{
    const auto document = Gio::DBus::NodeInfo::create_for_xml(policytest::readFile(file));
    std::map<std::string, testtools::InterfaceShape> shapes;
    for (GDBusInterfaceInfo** info = document->gobj()->interfaces; info && *info; ++info)
        shapes[(*info)->name] = testtools::shapeOf(Glib::wrap(*info, true));
    return shapes;
}

class ShippedInterfaces : public ::testing::TestWithParam<ShippedDaemon> {};

TEST_P(ShippedInterfaces, DescribeExactlyWhatTheDaemonServes)
{
    const ShippedDaemon& daemon = GetParam();
    testtools::PrivateBus bus;
    testtools::ServiceShape served;
    {
        const auto started = daemon.start(bus);
        served = testtools::introspectService(bus.connect(), daemon.busName);
    }
    ASSERT_FALSE(served.empty());

    const auto described = describedShapes(daemon.interfaceFile);
    // The description in the place of every interface the daemon serves.
    testtools::ServiceShape asDescribed;
    std::set<std::string> servedNames;
    for (const auto& [path, interfaces] : served) {
        for (const auto& [name, shape] : interfaces) {
            servedNames.insert(name);
            if (described.count(name) != 0)
                asDescribed[path][name] = described.at(name);
        }
    }
    EXPECT_EQ(testtools::differences(served, asDescribed), "");
    for (const auto& [name, shape] : described)
        EXPECT_EQ(servedNames.count(name), 1u) << name << " is described but not served";
}

INSTANTIATE_TEST_SUITE_P(EveryDescribedDaemon, ShippedInterfaces, ::testing::ValuesIn(describedDaemons()),
                         [](const ::testing::TestParamInfo<ShippedDaemon>& daemon) { return daemon.param.name; });

}  // namespace
