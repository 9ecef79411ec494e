// The shipped bus policy and service unit of lumend: the service runs as
// root in this process on a private bus that includes the policy and grants
// nothing else; clients call it with gdbus as an unprivileged user, as a
// member of the daemon group and as root.

#include "MockChargingManager.hpp"
#include "RunningService.hpp"

#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/Names.hpp"

#include <ChildProcess.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace lumend::test {
namespace {

using ::testing::NiceMock;

// Looked for in the error output of gdbus, to tell a refusal by the bus from a call that failed
// for another reason.
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// One gdbus invocation without its user: the object, the member and the arguments as GVariant
// text, one string per argument.
struct Call {
    std::string path;
    std::string method;  // interface.member
    std::vector<std::string> args;
};

// Defined before the call tables, which copy it while they are initialised; objects in one file
// are initialised in order of definition.
const std::string container = dbus::powerBoardsObjectPath;
// A single profile with id 1, stack level 1, purpose 2, kind 0 and unit 1, holding one period that
// starts at 0 with limit 6000. The empty dictionaries need the @a{sv} prefix, because an empty
// container gives the parser no element type.
const std::string profile = "[(uint32 1, uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, 6000, "
                            "@a{sv} {})], @a{sv} {}), @a{sv} {})]";

// Every member that changes charging limits or configuration.
const std::vector<Call> stateChangingCalls = {
    {container, "com.kovanta.ChargingManagement1.AddChargingProfiles", {profile}},
    {container + "/1", "com.kovanta.ChargingManagement1.AddChargingProfiles", {profile}},
    {container, "com.kovanta.ChargingManagement1.RemoveChargingProfiles", {"[{'stackLevel': <uint32 1>}]"}},
    {container + "/1", "com.kovanta.ChargingManagement1.RemoveChargingProfiles", {"@aa{sv} []"}},
    {container, "com.kovanta.ChargingManagement1.Extension.RemoveChargingProfilesOverall", {"@aa{sv} []"}},
    {dbus::rootObjectPath, "com.kovanta.Config1.SetConfiguration", {"@a{sv} {}"}},
};

// Reads that everybody may make.
const std::vector<Call> reads = {
    {dbus::rootObjectPath, "com.kovanta.Config1.GetConfiguration", {"@as []"}},
    {container, "com.kovanta.ChargingManagement1.GetCompositeSchedule", {"uint32 60", "@a{sv} {}"}},
    {container + "/1", "com.kovanta.ChargingManagement1.GetCompositeSchedule", {"uint32 60", "{'unit': <uint32 0>}"}},
    {container, "org.freedesktop.DBus.Introspectable.Introspect", {}},
    {dbus::rootObjectPath, "org.freedesktop.DBus.Peer.Ping", {}},
    {container, "org.freedesktop.DBus.Properties.GetAll", {"com.kovanta.ChargingManagement1"}},
};

// User prefixes put in front of the gdbus command line. An empty one leaves the caller's own user,
// which is root since the tests skip otherwise.
const std::vector<std::string> asRoot{};
// Supplementary groups are cleared too, so that no group inherited from root can match a group
// rule in the policy.
const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// A file that can't be opened gives an empty string, which then fails the searches made by the
// tests.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service of one board as root in this process, on a bus with only
// `policyFile`.
class PolicyBus {
public:
    explicit PolicyBus(const std::string& policyFile) : bus(options(policyFile)) {}

    // gdbus call as a user (setpriv options, empty for root).
    testtools::CommandResult call(const std::vector<std::string>& asUser, const Call& call) const
    {
        // The user prefix must come first, since setpriv runs whatever follows its options:
        // "setpriv --reuid=65534 ... gdbus call ... --method X args".
        std::vector<std::string> argv = asUser;
        const std::vector<std::string> gdbus{"gdbus", "call",          "--address", bus.address(), "--dest",
                                             dbus::busName, "--object-path", call.path,  "--method",   call.method};
        argv.insert(argv.end(), gdbus.begin(), gdbus.end());
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        return testtools::runCommand(argv);
    }

    // The order of these members matters: dependencies is initialised from dir and manager, so
    // both must be declared before it.
    testtools::PrivateBus bus;
    testtools::TempDirectory dir{"lumend-policy"};
    std::shared_ptr<NiceMock<MockChargingManager>> manager = std::make_shared<NiceMock<MockChargingManager>>();
    dbus::ServiceDependencies dependencies{
        std::make_shared<charging::Configuration>(LUMEND_ENTRY_DEFINITION_FILE, dir.path("entries.json")), manager,
        nullptr};

private:
    static testtools::PrivateBusOptions options(const std::string& policyFile)
    {
        testtools::PrivateBusOptions options;
        // With the test grant off, the outcome of a call depends on the policy file under test.
        options.testGrant = false;
        options.policyFiles = {policyFile};
        return options;
    }
};

// A composite schedule the mock answers with.
void answerSchedules(MockChargingManager& manager)
{
    // Sets a default answer without requiring a call; the schedule echoes the requested start and
    // unit, with a last argument of 0.
    ON_CALL(manager, getCompositeSchedule)
        .WillByDefault([](charging::EpochSeconds now, std::uint32_t, std::uint32_t unit, unsigned) {
            return charging::CompositeSchedule(now, unit, 0);
        });
}

// Runs the changing calls as an unprivileged user, then the reads as that user, then the same
// changing calls as root.
TEST(LumendPolicy, OthersMayReadButChangeNoLimitWhileRootMayCallEverything)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "the service must own its name as root and clients must switch users";
    PolicyBus policy(LUMEND_POLICY_FILE);
    answerSchedules(*policy.manager);
    // Declared after policy, so it is destroyed first, while the bus and the dependencies it uses
    // still exist.
    RunningService running(policy.dependencies, 1);
    // Calls made before the name is owned would fail for lack of a service, not because of the
    // policy.
    ASSERT_TRUE(policy.bus.waitForOwner(dbus::busName));
    for (const Call& call : stateChangingCalls) {
        SCOPED_TRACE(call.path + " " + call.method);
        const auto result = policy.call(asNobody, call);
        // A non-zero status alone could come from a malformed argument, so the error name is
        // checked as well.
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(accessDenied), std::string::npos) << result.err;
    }
    for (const Call& call : reads) {
        SCOPED_TRACE(call.path + " " + call.method);
        const auto result = policy.call(asNobody, call);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // Success with identical arguments shows that the refusals above were due to the user and not
    // to the calls themselves.
    for (const Call& call : stateChangingCalls) {
        SCOPED_TRACE(call.path + " " + call.method);
        const auto result = policy.call(asRoot, call);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(running.finish(), Outcome::Stopped);
}

TEST(LumendPolicy, TheDaemonGroupMayChangeTheLimits)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "the service must own its name as root and clients must switch users";
    // The shipped policy with the daemon group replaced by a group this
    // machine has ("users", gid 100).
    testtools::TempDirectory dir("lumend-policy-group");
    std::string text = readFile(LUMEND_POLICY_FILE);
    const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
    // Stops here if the group is absent: replace at npos would throw.
    ASSERT_NE(text.find(group), std::string::npos);
    text.replace(text.find(group), group.size(), "group=\"users\"");

    // The edited copy lives in dir, which is declared earlier and so outlasts the bus that reads
    // it.
    PolicyBus policy(dir.write("policy.conf", text));
    RunningService running(policy.dependencies, 1);
    ASSERT_TRUE(policy.bus.waitForOwner(dbus::busName));
    // Same user and primary group as asNobody; only supplementary group 100 differs, so success
    // here must come from the group rule.
    const std::vector<std::string> member{"setpriv", "--reuid=65534", "--regid=65534", "--groups=100"};
    for (const Call& call : stateChangingCalls) {
        SCOPED_TRACE(call.path + " " + call.method);
        const auto result = policy.call(member, call);
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

TEST(LumendUnit, StartsTheDaemonAsADBusServiceWithItsStateDirectory)
{
    const std::string unit = readFile(LUMEND_UNIT_FILE);
    // The newline in each string pins the end of the value: "RestartSec=5\n" does not match a line
    // "RestartSec=50".
    for (const std::string line : {"Type=dbus\n", "BusName=com.kovanta.lumend\n", "StateDirectory=evse/lumend\n",
                                    "Restart=on-failure\n", "RestartSec=5\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // The slash is part of the search, so a command without an absolute path is not found.
    const auto exec = unit.find("ExecStart=/");
    ASSERT_NE(exec, std::string::npos) << unit;
    // Cuts out the line up to its newline. From "ExecStart=/usr/bin/lumend" the part after the
    // last slash, slash included, is "/lumend"; trailing arguments would make the comparison fail.
    const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
    EXPECT_EQ(command.substr(command.rfind('/')), "/lumend") << command;
}

}  // namespace
}  // namespace lumend::test
