// The shipped bus policy and service unit of quellan: the daemon runs as
// root (mode 0: no meter, no socket) on a private bus that includes the
// policy and grants nothing else; clients call it as an unprivileged user,
// as a member of the daemon group and as root.
#include "ChildProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The two policy tests each start the daemon on a bus of their own under one policy file and judge
// it by the exit status and output of gdbus calls made under different user ids. They wait until
// the daemon's name is owned before the first call, so a failed call is not just a daemon still
// starting. The third test needs no bus: it reads the unit file as text.
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* object = "/com/kovanta/Hems1/ModBus";

struct Call {
    std::string method;  // interface.member
    std::vector<std::string> args;
};

// The argument is GVariant text: the angle brackets box the value as a variant, and without the
// uint32 prefix a plain 20 would be parsed as int32.
const Call setConfiguration{"com.kovanta.Config1.SetConfiguration", {"{'DlmFreeBuffer': <uint32 20>}"}};

// What everybody may call.
const std::vector<Call> reads = {
    {"com.kovanta.Config1.GetConfiguration", {"['ModBusMode']"}},
    {"com.kovanta.State2.Issues.GetListing", {}},
    {"org.freedesktop.DBus.Introspectable.Introspect", {}},
    {"org.freedesktop.DBus.Peer.Ping", {}},
};

// A file that cannot be opened gives an empty string, which shows up only when the caller's search
// in the text fails.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// quellan as root on a bus with only `policyFile`.
class PolicyBus {
public:
    explicit PolicyBus(const std::string& policyFile) : bus(options(policyFile))
    {
        daemon = bus.startDaemon({QUELLAN_EXECUTABLE}, {{"STATE_DIRECTORY", dir.path()}, {"QUELLAN_LOG", "stderr"}});
    }

    // gdbus call as the user that `asUser` (setpriv options, or none: root) makes.
    testtools::CommandResult call(const std::vector<std::string>& asUser, const Call& call) const
    {
        // The user switch goes first because setpriv runs the rest of its arguments as the
        // command; with an empty prefix gdbus runs directly under the test's own user.
        std::vector<std::string> argv = asUser;
        const std::vector<std::string> gdbus{"gdbus", "call", "--address", bus.address(), "--dest",
                                             "com.kovanta.quellan", "--object-path", object, "--method",
                                             call.method};
        argv.insert(argv.end(), gdbus.begin(), gdbus.end());
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        return testtools::runCommand(argv);
    }

    // Members are destroyed in reverse order, so the daemon goes before the bus it is connected to
    // and before its state directory.
    testtools::TempDirectory dir{"quellan-policy"};
    testtools::PrivateBus bus;
    std::unique_ptr<testtools::ChildProcess> daemon;

private:
    static testtools::PrivateBusOptions options(const std::string& policyFile)
    {
        testtools::PrivateBusOptions options;
        options.testGrant = false;
        options.policyFiles = {policyFile};
        return options;
    }
};

const std::vector<std::string> root{};
// Clearing the supplementary groups keeps this caller from matching a group rule through a
// membership inherited from root.
const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

TEST(QuellanPolicy, OthersMayReadButNotConfigureWhileRootMayCallEverything)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
    PolicyBus policy(QUELLAN_POLICY_FILE);
    ASSERT_TRUE(policy.bus.waitForOwner("com.kovanta.quellan")) << policy.daemon->output();

    const auto refused = policy.call(nobody, setConfiguration);
    EXPECT_NE(refused.status, 0);
    // A non-zero status could also come from setpriv or gdbus failing; the error name shows that
    // access was denied.
    EXPECT_NE(refused.err.find(accessDenied), std::string::npos) << refused.err;
    for (const Call& call : reads) {
        SCOPED_TRACE(call.method);
        const auto result = policy.call(nobody, call);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    const auto byRoot = policy.call(root, setConfiguration);
    EXPECT_EQ(byRoot.status, 0) << byRoot.err;
    const auto stored = policy.call(nobody, {"com.kovanta.Config1.GetConfiguration", {"['DlmFreeBuffer']"}});
    EXPECT_NE(stored.out.find("uint32 20"), std::string::npos) << stored.out;
    EXPECT_EQ(policy.daemon->stop(), 0) << policy.daemon->output();
}

TEST(QuellanPolicy, TheDaemonGroupMayConfigure)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
    // The shipped policy with the daemon group replaced by a group this
    // machine has ("users", gid 100).
    testtools::TempDirectory dir("quellan-policy-group");
    std::string text = readFile(QUELLAN_POLICY_FILE);
    const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
    // Must stop the test here, as replace throws when given npos as its position.
    ASSERT_NE(text.find(group), std::string::npos);
    text.replace(text.find(group), group.size(), "group=\"users\"");
    PolicyBus policy(dir.write("policy.conf", text));
    ASSERT_TRUE(policy.bus.waitForOwner("com.kovanta.quellan")) << policy.daemon->output();
    // Same user and primary group as nobody; only supplementary group 100 differs, so success
    // comes from the group rule.
    const std::vector<std::string> member{"setpriv", "--reuid=65534", "--regid=65534", "--groups=100"};
    const auto result = policy.call(member, setConfiguration);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(policy.daemon->stop(), 0);
}

TEST(QuellanUnit, StartsTheDaemonAsADBusServiceWithItsStateDirectory)
{
    const std::string unit = readFile(QUELLAN_UNIT_FILE);
    // The trailing newline makes each value match to its end: RestartSec=50 would not pass for
    // RestartSec=5.
    for (const char* line : {"Type=dbus\n", "BusName=com.kovanta.quellan\n", "StateDirectory=evse/quellan\n",
                             "Restart=on-failure\n", "RestartSec=5\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    // For a line ExecStart=/usr/bin/quellan the text after the last slash leaves /quellan;
    // arguments after the program name would fail the comparison.
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    EXPECT_EQ(command.substr(command.rfind('/')), "/quellan") << command;
}

}  // namespace
