// The shipped bus policy and unit of plaqued: the daemon runs as root on a
// private bus with only the policy; clients read as an unprivileged user,
// and write as root or as a member of the policy's group.
#include "ChildProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"

#include "PolicyClients.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace {

using testtools::accessDenied;
using testtools::asGroupMember;
using testtools::asNobody;
using testtools::asRoot;

// A file that can't be opened gives an empty string, so the mistake shows up in the caller's
// search for expected text.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One gdbus call. The arguments are in GVariant text form, as gdbus parses them.
struct Call {
    std::string method;  // interface.member
    std::vector<std::string> args;
};

const std::vector<Call> reads = {
    {"org.freedesktop.DBus.Introspectable.Introspect", {}},
    {"org.freedesktop.DBus.Peer.Ping", {}},
    {"org.freedesktop.DBus.Properties.Get", {"com.kovanta.Info1.Board", "Value"}},
    {"org.freedesktop.DBus.Properties.GetAll", {"com.kovanta.Info1.Board"}},
};
// The angle brackets make the last argument a variant holding a string, which is the type
// Properties.Set expects.
const Call write{"org.freedesktop.DBus.Properties.Set", {"com.kovanta.Info1.Board", "Value", "<'new'>"}};

class PlaquedPolicy : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no test gets as far as starting a bus
    // without root.
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
        dir.write("value", "old\n");
        list = dir.write("list.json", "[{\"name\": \"Value\", \"interface\": \"Board\", \"path\": \"" +
                                          dir.path("value") +
                                          "\", \"location\": \"par\", \"type\": \"s\", \"read\": true,"
                                          " \"write\": true}]");
    }

    void start(const std::string& policyFile)
    {
        testtools::PrivateBusOptions options;
        // Switches off the harness's own grant, so that what a client may do follows from the
        // policy file under test.
        options.testGrant = false;
        options.policyFiles = {policyFile};
        bus = std::make_unique<testtools::PrivateBus>(options);
        daemon = bus->startDaemon({PLAQUED_EXECUTABLE, "-c", list});
        ASSERT_TRUE(bus->waitForOwner("com.kovanta.plaqued")) << daemon->output();
    }

    // asUser is the start of a command line that runs the rest as that user; gdbus and its options
    // follow, then the method and last its arguments. The address is passed explicitly so that the
    // call goes to the private bus.
    testtools::CommandResult call(const std::vector<std::string>& asUser, const Call& c) const
    {
        std::vector<std::string> argv = asUser;
        for (const std::string& arg : {std::string("gdbus"), std::string("call"), std::string("--address"),
                                       bus->address(), std::string("--dest"), std::string("com.kovanta.plaqued"),
                                       std::string("--object-path"), std::string("/com/kovanta/Plaqued1"),
                                       std::string("--method"), c.method})
            argv.push_back(arg);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        return testtools::runCommand(argv);
    }

    testtools::TempDirectory dir{"plaqued-policy"};
    std::string list;
    // The bus is declared before the daemon and therefore outlives it when the fixture is
    // destroyed.
    std::unique_ptr<testtools::PrivateBus> bus;
    std::unique_ptr<testtools::ChildProcess> daemon;
};

TEST_F(PlaquedPolicy, LetsEverybodyReadAndOnlyRootWrite)
{
    start(PLAQUED_POLICY_FILE);
    for (const Call& c : reads) {
        SCOPED_TRACE(c.method);
        const auto result = call(asNobody, c);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // The refused write comes first, while the file still holds its old value. The error text is
    // checked as well, because a status other than 0 could also come from a wrong call.
    const auto denied = call(asNobody, write);
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.err.find(accessDenied), std::string::npos) << denied.err;
    EXPECT_EQ(dir.read("value"), "old\n");

    const auto allowed = call(asRoot, write);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(dir.read("value"), "new\n");
}

// Runs the policy with its group exchanged for "users", the group asGroupMember stands for, so the
// group rule is exercised without the daemon group being used.
TEST_F(PlaquedPolicy, LetsTheDaemonGroupWrite)
{
    std::string text = readFile(PLAQUED_POLICY_FILE);
    const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
    // Without this check a policy that lacks the group would make replace throw instead of failing
    // with a clear assertion.
    ASSERT_NE(text.find(group), std::string::npos);
    text.replace(text.find(group), group.size(), "group=\"users\"");
    start(dir.write("policy.conf", text));
    const auto result = call(asGroupMember, write);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dir.read("value"), "new\n");
}

TEST(PlaquedUnit, StartsPlaquedAsADBusServiceOnlyWhenItsEntryListExists)
{
    const std::string unit = readFile(PLAQUED_UNIT_FILE);
    for (const std::string line : {"Type=dbus\n", "BusName=com.kovanta.plaqued\n", "Restart=on-failure\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    // The match starts at the slash before "plaqued". Skipping the 12 characters of "/plaqued -c "
    // leaves the path with its leading slash: "ExecStart=/x/plaqued -c /y/list.json" gives
    // "/y/list.json".
    const auto option = command.find("/plaqued -c /");
    ASSERT_NE(option, std::string::npos) << command;
    // The list is device data: without it the unit is skipped, not started
    // to end at once.
    const std::string list = command.substr(option + std::string("/plaqued -c ").size());
    // The line feeds on both sides make this match a whole line, so a longer path or a
    // commented-out condition doesn't count.
    const std::string condition = "\nConditionPathExists=" + list + "\n";
    const auto at = unit.find(condition);
    ASSERT_NE(at, std::string::npos) << condition << unit;
    // systemd reads conditions from [Unit] and ignores them in [Service], so the position matters
    // as much as the text.
    EXPECT_LT(at, unit.find("\n[Service]")) << "a condition of the [Unit] section";
}

}  // namespace
