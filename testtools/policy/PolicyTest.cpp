// The shipped bus policy of every daemon, with the daemon itself: it runs
// as root on a private bus that includes its policy (and those of the
// stand-in peers beside it) and grants nothing else; gdbus clients call it
// as an unprivileged user, as a member of the daemon group and as root.

#include "ShippedDaemons.hpp"
#include "ShippedFiles.hpp"

#include <ChildProcess.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

namespace policytest {

// gtest names a case by it.
void PrintTo(const ShippedDaemon& daemon, std::ostream* out)
{
    *out << daemon.name;
}

}  // namespace policytest

namespace {

using policytest::Call;
using policytest::policyFile;
using policytest::readFile;
using policytest::ShippedDaemon;

const char* const accessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Who a client runs as: prefixes of its command line.
struct Client {
    const char* who;
    std::vector<std::string> prefix;
};
// The test's own user (root on CI).
const Client root{"root", {}};
// uid 65534 without groups: an unprivileged local user.
const Client nobody{"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}};
// uid 65534 in the group "users" (gid 100), which stands in for the daemon
// group in a copy of the policy.
const Client groupMember{"group member", {"setpriv", "--reuid=65534", "--regid=65534", "--groups=100"}};

// The bus with `policy` and the peers' shipped policies, without the
// blanket grant of the tests.
testtools::PrivateBusOptions busWith(const std::string& policy, const ShippedDaemon& daemon)
{
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {policy};
    for (const std::string& peer : daemon.peers)
        options.policyFiles.push_back(policyFile(peer));
    return options;
}

testtools::CommandResult call(const testtools::PrivateBus& bus, const Client& client, const std::string& destination,
                              const Call& call)
{
    std::vector<std::string> argv = client.prefix;
    for (const std::string& word : {std::string("gdbus"), std::string("call"), std::string("--address"),
                                    bus.address(), std::string("--dest"), destination, std::string("--object-path"),
                                    call.path, std::string("--method"), call.method})
        argv.push_back(word);
    argv.insert(argv.end(), call.args.begin(), call.args.end());
    return testtools::runCommand(argv, std::chrono::seconds(30));
}

// Each call gets the answer its member gives a client that may call it.
void expectAnswered(const testtools::PrivateBus& bus, const Client& client, const ShippedDaemon& daemon,
                    const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        SCOPED_TRACE(std::string(client.who) + ": " + c.path + " " + c.method);
        const auto result = call(bus, client, daemon.busName, c);
        if (c.answer.empty())
            EXPECT_EQ(result.status, 0) << result.err;
        else
            EXPECT_NE(result.err.find(c.answer), std::string::npos) << result.err;
    }
}

// Each call is refused by the bus, before it reaches the daemon.
void expectRefused(const testtools::PrivateBus& bus, const Client& client, const ShippedDaemon& daemon,
                   const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        SCOPED_TRACE(std::string(client.who) + ": " + c.path + " " + c.method);
        const auto result = call(bus, client, daemon.busName, c);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(accessDenied), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Rejected send message"), std::string::npos) << result.err;
    }
}

class ShippedPolicy : public ::testing::TestWithParam<ShippedDaemon> {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
    }
};

TEST_P(ShippedPolicy, LetsEverybodyReadAndOnlyRootChangeTheState)
{
    const ShippedDaemon& daemon = GetParam();
    testtools::PrivateBus bus(busWith(policyFile(daemon.busName), daemon));
    const auto started = daemon.start(bus);  // as root, which the policy lets own the name

    expectAnswered(bus, nobody, daemon, daemon.everybody);
    expectRefused(bus, nobody, daemon, daemon.rootAndGroup);
    started->expectUnchanged();

    expectAnswered(bus, root, daemon, daemon.everybody);
    expectAnswered(bus, root, daemon, daemon.rootAndGroup);
    started->expectChanged();
    EXPECT_EQ(started->process.stop(), daemon.stopped) << started->process.output();
    started->expectStored();
}

TEST_P(ShippedPolicy, LetsTheDaemonGroupChangeTheStateAndOnlyRootOwnTheName)
{
    const ShippedDaemon& daemon = GetParam();
    // The shipped policy with the daemon group replaced by a group this
    // machine has.
    std::string text = readFile(policyFile(daemon.busName));
    const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
    ASSERT_NE(text.find(group), std::string::npos);
    text.replace(text.find(group), group.size(), "group=\"users\"");
    testtools::TempDirectory dir("policy-group");
    testtools::PrivateBus bus(busWith(dir.write(daemon.busName + ".conf", text), daemon));
    const auto started = daemon.start(bus);

    expectAnswered(bus, groupMember, daemon, daemon.everybody);
    expectAnswered(bus, groupMember, daemon, daemon.rootAndGroup);
    started->expectChanged();

    const Call requestName{"/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName", {daemon.busName, "uint32 0"}, ""};
    for (const Client* client : {&nobody, &groupMember}) {
        SCOPED_TRACE(client->who);
        const auto result = call(bus, *client, "org.freedesktop.DBus", requestName);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(accessDenied), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("not allowed to own"), std::string::npos) << result.err;
    }
    EXPECT_EQ(started->process.stop(), daemon.stopped) << started->process.output();
    started->expectStored();
}

INSTANTIATE_TEST_SUITE_P(EveryDaemon, ShippedPolicy, ::testing::ValuesIn(policytest::shippedDaemons()),
                         [](const ::testing::TestParamInfo<ShippedDaemon>& daemon) { return daemon.param.name; });

}  // namespace
