// The shipped bus policy and unit of sondhelm: the daemon runs as root on a
// private bus with only the policy; an unprivileged user may introspect and
// read, root and the policy's group may also start uploads and read the
// state.
#include "SondhelmProcess.hpp"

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

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Call {
    std::string method;  // interface.member
    std::vector<std::string> args;
};

const std::vector<Call> reads = {
    {"org.freedesktop.DBus.Introspectable.Introspect", {}},
    {"org.freedesktop.DBus.Peer.Ping", {}},
    {"org.freedesktop.DBus.Properties.GetAll", {"com.kovanta.diagnostics.DiagnosticsApi"}},
};
const std::vector<Call> guarded = {
    {"com.kovanta.diagnostics.DiagnosticsApi.GetDiagnosticState", {}},
    {"com.kovanta.diagnostics.DiagnosticsApi.TriggerDiagnosticDataUpload",
     {"{'URI': <'http://127.0.0.1:9/d/'>, 'fileName': <'x.tgz'>}"}},
};

class SondhelmPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
    }

    void start(const std::string& policyFile)
    {
        testtools::PrivateBusOptions options;
        options.testGrant = false;
        options.policyFiles = {policyFile};
        bus = std::make_unique<testtools::PrivateBus>(options);
        sondhelm = std::make_unique<sondhelm_test::SondhelmProcess>(*bus);
        sondhelm->uploader.exitCodes("0");
        sondhelm->start();
    }

    testtools::CommandResult call(const std::vector<std::string>& asUser, const Call& c) const
    {
        std::vector<std::string> argv = asUser;
        for (const std::string& arg :
             {std::string("gdbus"), std::string("call"), std::string("--address"), bus->address(),
              std::string("--dest"), std::string(sondhelm_test::busName), std::string("--object-path"),
              std::string(sondhelm_test::objectPath), std::string("--method"), c.method})
            argv.push_back(arg);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        return testtools::runCommand(argv);
    }

    std::unique_ptr<testtools::PrivateBus> bus;
    std::unique_ptr<sondhelm_test::SondhelmProcess> sondhelm;
};

TEST_F(SondhelmPolicy, LetsEverybodyIntrospectButOnlyRootUploadOrReadTheState)
{
    start(SONDHELM_POLICY_FILE);
    for (const Call& c : reads) {
        SCOPED_TRACE(c.method);
        const auto result = call(asNobody, c);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    for (const Call& c : guarded) {
        SCOPED_TRACE(c.method);
        const auto result = call(asNobody, c);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(accessDenied), std::string::npos) << result.err;
    }
    EXPECT_EQ(sondhelm->uploader.runs(), 0);
    for (const Call& c : guarded) {
        SCOPED_TRACE(c.method);
        const auto result = call(asRoot, c);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_TRUE(sondhelm->waitForSignals(2)) << sondhelm->output();
    EXPECT_EQ(sondhelm->uploader.runs(), 1);
}

TEST_F(SondhelmPolicy, LetsTheDaemonGroupUploadAndReadTheState)
{
    testtools::TempDirectory dir("sondhelm-policy");
    std::string text = readFile(SONDHELM_POLICY_FILE);
    const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
    ASSERT_NE(text.find(group), std::string::npos);
    text.replace(text.find(group), group.size(), "group=\"users\"");
    start(dir.write("policy.conf", text));
    for (const Call& c : guarded) {
        SCOPED_TRACE(c.method);
        const auto result = call(asGroupMember, c);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_TRUE(sondhelm->waitForSignals(2)) << sondhelm->output();
}

TEST(SondhelmUnit, StartsSondhelmAsADBusServiceThatIsRestartedOnFailureAndStoppedAlone)
{
    const std::string unit = readFile(SONDHELM_UNIT_FILE);
    for (const std::string line :
         {"Type=dbus\n", "BusName=com.kovanta.diagnostics\n", "Restart=on-failure\n", "KillMode=mixed\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    EXPECT_EQ(command.substr(command.rfind('/')), "/sondhelm") << command;
}

}  // namespace
