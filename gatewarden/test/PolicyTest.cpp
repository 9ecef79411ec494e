// The shipped bus policy and service unit of gatewarden: the daemon runs as
// root on a private bus that includes the policy and grants nothing else;
// clients call it as an unprivileged user, as a member of the daemon group
// and as root.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "PrivateBus.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden::test {
namespace {

using namespace std::chrono_literals;

// gdbus prints the D-Bus error name inside a longer message on stderr, so the tests search for
// this text instead of comparing the whole output.
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// One method call in the form gdbus takes it. Each entry of args is one command line argument in
// GVariant text, so a string value carries its own quotes inside the C++ literal, as in "'CARD1'".
struct Call {
  std::string path;
  std::string method;  // interface.member
  std::vector<std::string> args;
};

const Call kSetConfiguration{"/com/kovanta/Gatewarden1", "com.kovanta.Config1.SetConfiguration",
                             {"{'ConnectionTimeOut': <uint32 30>}"}};

// Every state-changing member of both Management versions and Config1.
std::vector<Call> stateChangingCalls() {
  std::vector<Call> calls{kSetConfiguration,
                          {"/com/kovanta/Gatewarden2", "com.kovanta.Config1.SetConfiguration",
                           {"{'ConnectionTimeOut': <uint32 30>}"}},
                          {"/com/kovanta/Gatewarden1", "org.freedesktop.DBus.Properties.Set",
                           {"com.kovanta.Authorization1.Management", "LearningMode", "<true>"}}};
  for (const int version : {1, 2}) {
    const std::string v = std::to_string(version);
    const char* path = version == 1 ? "/com/kovanta/Gatewarden1" : "/com/kovanta/Gatewarden2";
    const std::string management = "com.kovanta.Authorization" + v + ".Management.";
    std::vector<std::string> authorization{"'CARD1'"};
    // Only version 2 takes a second argument here: version 1 sends 'CARD1', version 2 sends
    // 'CARD1' and 3. With the wrong number of arguments the call would fail even for a permitted
    // user.
    if (version == 2) {
      authorization.push_back("3");
    }
    calls.push_back({path, management + "RemoteAuthorization", authorization});
    calls.push_back({path, management + "RemoteDeauthorization", {}});
    calls.push_back({path, management + "UpdateCache", {"'CARD1'", "0", "{}"}});
    calls.push_back({path, management + "UpdateLocalAuthList", {"2", "1", "[('CARD1', [(0, {})])]"}});
  }
  // Three fixed calls plus four for each version give eleven. A new state-changing member belongs
  // in this list, since both the refusal and the permission checks run over it.
  return calls;
}

// Reads and calls that everybody may make.
const std::vector<Call> kReads = {
    {"/com/kovanta/Gatewarden2", "com.kovanta.Authorization2.Management.GetLocalAuthListVersion", {}},
    {"/com/kovanta/Gatewarden1", "com.kovanta.Config1.GetConfiguration", {"['FreeCharging']"}},
    {"/com/kovanta/Gatewarden1/PowerBoards/1", "org.freedesktop.DBus.Properties.Get",
     {"com.kovanta.Authorization1.State", "ChargingAuthStatus"}},
    {"/com/kovanta/Gatewarden2/PowerBoards/1", "org.freedesktop.DBus.Properties.GetAll",
     {"com.kovanta.Authorization2.State"}},
    {"/com/kovanta/Gatewarden1", "org.freedesktop.DBus.Introspectable.Introspect", {}},
    {"/com/kovanta/Gatewarden1", "org.freedesktop.DBus.Peer.Ping", {}},
};

// The gatewarden daemon as root on a bus with only `policyFile`.
class PolicyBus {
public:
  // Returns without checking that the daemon has taken its name; the tests wait for the owner
  // before the first call. The daemon gets a state directory inside the temporary directory, so a
  // run leaves the state of an installed daemon alone.
  explicit PolicyBus(const std::string& policyFile) : bus(options(policyFile)) {
    daemon = bus.startDaemon({GATEWARDEN_EXECUTABLE, "-p"}, {{"STATE_DIRECTORY", dir.path()}});
  }

  // gdbus call as `user` ("root", or setpriv options for another user).
  testtools::CommandResult call(const std::vector<std::string>& asUser, const Call& call) const {
    // The user prefix comes first because setpriv runs the rest of its command line as the new
    // user. With kRoot the prefix is empty and argv begins with gdbus itself.
    std::vector<std::string> argv = asUser;
    const std::vector<std::string> gdbus{"gdbus",         "call", "--address", bus.address(), "--dest",
                                         "com.kovanta.gatewarden", "--object-path", call.path, "--method",
                                         call.method};
    argv.insert(argv.end(), gdbus.begin(), gdbus.end());
    // The method arguments go last, as gdbus reads the words left after its options as the
    // parameters of the call.
    argv.insert(argv.end(), call.args.begin(), call.args.end());
    return testtools::runCommand(argv);
  }

  // Members are destroyed in reverse order: the daemon goes first, then the bus it is connected
  // to, then the directory that holds its state. Keep this order when adding members.
  testtools::TempDirectory dir{"gatewarden-test"};
  testtools::PrivateBus bus;
  std::unique_ptr<testtools::ChildProcess> daemon;

private:
  // Static because the constructor calls it to initialise bus, before the object is complete.
  static testtools::PrivateBusOptions options(const std::string& policyFile) {
    testtools::PrivateBusOptions options;
    options.testGrant = false;
    options.policyFiles = {policyFile};
    return options;
  }
};

// No prefix means that calls run as the user of the test process. That is root only because the
// tests skip themselves for any other uid.
const std::vector<std::string> kRoot{};
// The supplementary groups must be cleared as well: groups kept from the root process could match
// a group rule of the policy and hide a missing refusal.
const std::vector<std::string> kNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs the refused calls first, then the open reads, then the same changes as root, all against
// one daemon. The last round shows that the calls themselves are valid, so the refusals in the
// first round come from the policy and not from bad arguments.
TEST(GatewardenPolicy, OthersMayReadButChangeNothingWhileRootMayCallEverything) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
  }
  PolicyBus policy(GATEWARDEN_POLICY_FILE);
  ASSERT_TRUE(policy.bus.waitForOwner("com.kovanta.gatewarden")) << policy.daemon->output();
  for (const Call& call : stateChangingCalls()) {
    SCOPED_TRACE(call.method);
    const auto result = policy.call(kNobody, call);
    EXPECT_NE(result.status, 0);
    // A non-zero status alone would also result from a mistyped path or argument; the error name
    // ties the failure to the bus policy.
    EXPECT_NE(result.err.find(kAccessDenied), std::string::npos) << result.err;
  }
  for (const Call& call : kReads) {
    SCOPED_TRACE(call.method);
    const auto result = policy.call(kNobody, call);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  for (const Call& call : stateChangingCalls()) {
    SCOPED_TRACE(call.method);
    const auto result = policy.call(kRoot, call);
    // This error proves that the call passed the bus and reached the daemon, whereas the
    // unprivileged user gets AccessDenied for the same call.
    if (call.method == "org.freedesktop.DBus.Properties.Set") {
      // refused by the daemon, not by the bus
      EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.PropertyReadOnly"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
  EXPECT_EQ(policy.daemon->stop(), 0);
}

TEST(GatewardenPolicy, TheDaemonGroupMayChangeTheState) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "the daemon must own its name as root and clients must switch users";
  }
  // The shipped policy with the daemon group replaced by a group this
  // machine has ("users", gid 100).
  testtools::TempDirectory dir{"gatewarden-test"};
  std::string text = readFile(GATEWARDEN_POLICY_FILE);
  const std::string group = std::string("group=\"") + WALLBOX_DAEMON_GROUP + "\"";
  // Without a match, find returns npos and the replace below would throw std::out_of_range;
  // stopping here also shows that the policy no longer names the group in this form.
  ASSERT_NE(text.find(group), std::string::npos);
  text.replace(text.find(group), group.size(), "group=\"users\"");
  writeFile(std::filesystem::path(dir.path()) / "policy.conf", text);

  // Reads the edited copy from the outer directory, which is declared earlier and so outlives the
  // bus. PolicyBus has a separate directory of its own for the daemon state.
  PolicyBus policy((std::filesystem::path(dir.path()) / "policy.conf").string());
  ASSERT_TRUE(policy.bus.waitForOwner("com.kovanta.gatewarden")) << policy.daemon->output();
  // Same uid and gid as kNobody; the supplementary group 100 is the only difference, so a call
  // that succeeds here but is refused there owes it to the group rule.
  const std::vector<std::string> member{"setpriv", "--reuid=65534", "--regid=65534", "--groups=100"};
  for (const Call& call : stateChangingCalls()) {
    // The daemon refuses this call as read-only even for root, so it could never end with status
    // 0.
    if (call.method == "org.freedesktop.DBus.Properties.Set") {
      continue;
    }
    SCOPED_TRACE(call.method);
    const auto result = policy.call(member, call);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  EXPECT_EQ(policy.daemon->stop(), 0);
}

TEST(GatewardenUnit, StartsTheDaemonAsADBusServiceWithItsStateDirectory) {
  const std::string unit = readFile(GATEWARDEN_UNIT_FILE);
  // The newline at the end of each entry makes the value match to its end: "RestartSec=5\n" is not
  // found in a unit that says RestartSec=50.
  for (const std::string line : {"Type=dbus\n", "BusName=com.kovanta.gatewarden\n", "StateDirectory=evse/gatewarden\n",
                                 "Restart=on-failure\n", "RestartSec=5\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  const auto exec = unit.find("ExecStart=/");
  ASSERT_NE(exec, std::string::npos) << unit;
  // Cuts out the rest of the line. The part from its last slash must be exactly /gatewarden, so an
  // argument after the program name would fail the check too.
  const std::string command = unit.substr(exec, unit.find('\n', exec) - exec);
  EXPECT_EQ(command.substr(command.rfind('/')), "/gatewarden") << command;
}

}  // namespace
}  // namespace gatewarden::test
