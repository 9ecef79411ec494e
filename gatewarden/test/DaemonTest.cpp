// The gatewarden program: command line, legacy import, start, automatic
// stop and OS signals, run as a child process on a private bus.
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/BootId.hpp"

#include "ChildProcess.hpp"
#include "DBusCall.hpp"
#include "DaemonProcess.hpp"
#include "HeldFile.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "gatewarden/src/Gatewarden.hpp"
#include "gatewarden/src/Options.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizationStore.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/test/support/FakeClocks.hpp"
#include "gatewarden/test/support/GatewardenOnBus.hpp"
#include "gatewarden/test/support/LoggerSettings.hpp"
#include "gatewarden/test/support/Peers.hpp"
#include "gatewarden/test/support/SignalRecorder.hpp"
#include "gatewarden/test/support/StdoutCapture.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden::test {
namespace {

using namespace std::chrono_literals;

// Checks the program by what it leaves behind: exit status, log text, D-Bus answers and the files
// in its state directory. The shared fixture holds a private bus and a temporary state directory,
// and its start() joins both into one daemon. Tests that need state files or fake peers put them
// in place first, because the daemon looks at them while it starts. Parameterised fixtures derive
// from it to repeat one scenario for several log levels, signals, call sequences or ways to end.
// The tests outside the fixture run the bare command line or build the application object in the
// test's own process.
constexpr const char* kDaemon = GATEWARDEN_EXECUTABLE;
// Both values also come back in the import test, as uint32 42 and false, so a change here must be
// carried over to the expectations there.
constexpr const char* kLegacyText = "[Gatewarden1]\nFreeCharging=false\nConnectionTimeOut=42\n";

// Lists one level only, directories included. The tests compare the result with a complete list,
// so an unexpected extra file fails them just as a missing one does.
std::vector<std::string> filesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives its entries in no particular order, so without the sort the
  // comparisons with a fixed list would depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of `text` that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline. Clamping to the text's size keeps `end + 1` from
    // wrapping round to 0, which would start the loop again from the beginning. For "a\nb" the
    // lines are [0,1) and [2,3), then start is 4 and the loop ends.
    end = end == std::string::npos ? text.size() : end;
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

// Compares the first occurrence of each text and is false when either is missing, so one check
// proves both presence and order. A later repetition of either text does not matter.
bool before(const std::string& text, const std::string& first, const std::string& second) {
  const auto a = text.find(first);
  const auto b = text.find(second);
  return a != std::string::npos && b != std::string::npos && a < b;
}

// GetConfiguration of one key, printed with its type.
std::string configValue(const testtools::PrivateBus& bus, const std::string& key) {
  // The reply is printed with type annotations, so an expected text such as <uint32 42> pins the
  // D-Bus type as well as the value. A failed call returns its error text instead, which then
  // shows up in the failed comparison.
  const auto result = testtools::callMethod(
      bus.connect(), "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1", "com.kovanta.Config1", "GetConfiguration",
      Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create({key})));
  return result.ok ? std::string(result.reply.print(true)) : result.errorMessage;
}

// A daemon is held in a local variable of the test body, so it is destroyed before the bus and the
// directory, which are members and live until the fixture goes.
class GatewardenDaemon : public ::testing::Test {
protected:
  // The program with `options` and its state directory; with
  // `waitForName`, it owns its name on return.
  std::unique_ptr<testtools::DaemonProcess> start(std::vector<std::string> options,
                                                  std::map<std::string, std::string> environment = {},
                                                  bool waitForName = false) {
    testtools::DaemonOptions daemon;
    daemon.busName = "com.kovanta.gatewarden";
    daemon.argv = std::move(options);
    // Tests pass only the option letters; the program's path goes in front of them as argv[0].
    daemon.argv.insert(daemon.argv.begin(), kDaemon);
    daemon.environment = std::move(environment);
    // Set after the caller's map has been moved in, so it wins over an entry of the same name and
    // the daemon works on this test's directory.
    daemon.environment["STATE_DIRECTORY"] = dir.path();
    auto process = std::make_unique<testtools::DaemonProcess>(bus, daemon);
    process->start({}, waitForName);
    return process;
  }

  testtools::PrivateBus bus;
  testtools::TempDirectory dir{"gatewarden-test"};
};

// The legacy file is bait: a program that went on past its command line would rename it or write a
// configuration beside it. The cases place -h alone, an option that is refused, and each of them
// behind options that are accepted elsewhere in these tests.
TEST(GatewardenCommandLine, PrintsTheUsageTextAndTouchesNoFile) {
  const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-z"}, {"-p", "-q"}, {"-x", "-h", "-d"}};
  for (const auto& options : cases) {
    SCOPED_TRACE(options.front() + (options.size() > 1 ? " " + options[1] : ""));
    testtools::TempDirectory dir{"gatewarden-test"};
    writeFile(std::filesystem::path(dir.path()) / "gatewarden.conf", kLegacyText);
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), options.begin(), options.end());
    // The bus address leads nowhere, so an attempt to connect could not succeed, and the empty
    // error output and exact usage text leave no room for a message about it.
    const auto result = testtools::runCommand(
        argv, 10s, {{"STATE_DIRECTORY", dir.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kUsageText);
    EXPECT_EQ(result.err, "");
    // Neither the .bk backup nor a gatewarden_config.json may appear, the two files a legacy
    // import leaves.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"gatewarden.conf"});
    EXPECT_EQ(readFile(std::filesystem::path(dir.path()) / "gatewarden.conf"), kLegacyText);
  }
}

// Calls the parser directly in the test process. The numbers are syslog priorities: 3 error, 4
// warning, 6 info, 7 debug. "-w -d" gives 7 and "-d -w" gives 4, so the position decides and not
// the more or less verbose letter; -p and -x leave the threshold alone.
TEST(GatewardenCommandLine, TheLastLevelLetterSetsTheThreshold) {
  const struct {
    std::vector<std::string> args;
    std::optional<int> threshold;  // none: WALLBOX_LOG_LEVEL's
  } cases[] = {
      {{}, std::nullopt}, {{"-w", "-d"}, 7}, {{"-d", "-w"}, 4}, {{"-i"}, 6}, {{"-e", "-p"}, 3}, {{"-p", "-x", "-i", "-e"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"gatewarden"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
      // These pointers lead into the strings of `args`, so `args` must be complete before this
      // loop and must not grow afterwards.
      argv.push_back(arg.data());
    }
    const auto options = parseOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->logThreshold, c.threshold);
  }
}

// One run of the daemon: what it is given, and whether INFO and DEBUG lines must then show. Errors
// are expected in every case and so have no field.
struct ThresholdCase {
  std::vector<std::string> levels;
  const char* environment;  // WALLBOX_LOG_LEVEL, or unset
  // The expectation works both ways: false means that the line must be absent, not that it is left
  // unchecked.
  bool info;
  bool debug;
};

// The case's level letters, for the test's name.
void PrintTo(const ThresholdCase& c, std::ostream* out) {
  *out << "levels";
  // The letters are written without separators, so {"-w", "-d"} with no environment reads
  // "levels-w-d environment unset".
  for (const auto& level : c.levels) {
    *out << level;
  }
  *out << " environment " << (c.environment ? c.environment : "unset");
}

class GatewardenLogLevel : public GatewardenDaemon, public ::testing::WithParamInterface<ThresholdCase> {};

// Runs the whole program, so it covers the way from the letters and the environment to the lines
// really printed, which the parser test does not reach.
TEST_P(GatewardenLogLevel, FollowsTheLastLevelLetter) {
  // A list file that cannot be read: an error to see at every level.
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_local_auth_list.json", "{");
  // With -x and the delay below the program ends by itself, so the test needs neither a signal nor
  // a D-Bus call to finish the run.
  std::vector<std::string> options{"-p", "-x"};
  options.insert(options.end(), GetParam().levels.begin(), GetParam().levels.end());
  // An empty value reads as an unset one (the private bus sets debug for
  // daemons whose test says nothing).
  std::map<std::string, std::string> environment{
      {"GATEWARDEN_AUTO_STOP_DELAY_MS", "1000"},
      {"WALLBOX_LOG_LEVEL", GetParam().environment != nullptr ? GetParam().environment : ""}};
  auto daemon = start(options, environment);
  // The output is read only after the exit. It is complete by then, which the checks for an absent
  // line depend on.
  EXPECT_EQ(daemon->waitForExit(15s), 0);
  const std::string out = daemon->output();
  EXPECT_NE(out.find("ERROR:  Invalid JSON: "), std::string::npos) << out;
  // Compares found with expected, so the same statement demands the line in some cases and forbids
  // it in others.
  EXPECT_EQ(out.find("INFO:   DBus name com.kovanta.gatewarden acquired") != std::string::npos, GetParam().info)
      << out;
  EXPECT_EQ(out.find("DEBUG:  ") != std::string::npos, GetParam().debug) << out;
}

// Without letters the environment decides: unset shows INFO but no DEBUG, "err" shows neither.
// With letters it no longer counts: "-i" against "debug" still hides DEBUG, and "-d -w" against
// "debug" hides INFO too.
INSTANTIATE_TEST_SUITE_P(Letters, GatewardenLogLevel,
                         ::testing::Values(ThresholdCase{{}, nullptr, true, false}, ThresholdCase{{}, "debug", true, true},
                                           ThresholdCase{{}, "err", false, false},
                                           ThresholdCase{{"-w", "-d"}, nullptr, true, true},
                                           ThresholdCase{{"-d", "-w"}, "debug", false, false},
                                           ThresholdCase{{"-i"}, "debug", true, false},
                                           ThresholdCase{{"-e"}, nullptr, false, false}));

// A missing state file is the normal case for a new device, so each of the three is reported as
// INFO together with the default that takes its place.
TEST_F(GatewardenDaemon, AFirstStartWithAnEmptyStateDirectoryIsNoError) {
  auto daemon = start({"-p", "-x"}, {{"GATEWARDEN_AUTO_STOP_DELAY_MS", "1000"}});
  ASSERT_EQ(daemon->waitForExit(15s), 0);
  const std::string out = daemon->output();
  const std::vector<std::string> expected = {
      "INFO:   No stored configuration yet, using the defaults: " + dir.path("gatewarden_config.json"),
      "INFO:   No local authorisation list file yet, starting with an empty one: " +
          dir.path("gatewarden_local_auth_list.json"),
      "INFO:   No remote authorisation cache file yet, starting with an empty one: " +
          dir.path("gatewarden_remote_auth_cache.json"),
  };
  for (const auto& line : expected) {
    // Exactly one line: a file that was looked for twice would show here as a repeated message.
    EXPECT_EQ(linesWith(out, line).size(), 1u) << line << "\n" << out;
  }
  // Without peers other errors may show; none concerns the state files.
  for (const auto& line : linesWith(out, dir.path())) {
    // The state files are recognised by the directory in their path, so this also catches an error
    // about a file that the list above does not name.
    EXPECT_EQ(line.find("ERROR:"), std::string::npos) << line;
  }
}

TEST_F(GatewardenDaemon, WithTessardOnTheBusOnlyTheMissingBackEndIsAnErrorOfItsStart) {
  // centrald, the back-end client, is not part of the tree: a device
  // without it logs this one error at every start (its README says so).
  FakeTessard tessard(bus.address(), 1, 1);
  // Started after the fake tessard, so that its absence cannot add a warning or an error of its
  // own to the output.
  auto daemon = start({"-p", "-x"}, {{"GATEWARDEN_AUTO_STOP_DELAY_MS", "1000"}});
  ASSERT_EQ(daemon->waitForExit(15s), 0) << daemon->output();
  const std::string out = daemon->output();
  EXPECT_EQ(linesWith(out, "WARNING:").size(), 0u) << out;
  const auto errors = linesWith(out, "ERROR:");
  // An assertion and not an expectation, because the next check reads errors[0], which must exist.
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_NE(errors[0].find("ERROR:  centrald is not on the bus: BackendConnectionStatus not read - the back end "
                           "counts as offline until it is"),
            std::string::npos)
      << errors[0];
}

TEST_F(GatewardenDaemon, ImportsALegacyConfigurationAndKeepsItsTextAsBackup) {
  writeFile(std::filesystem::path(dir.path()) / "gatewarden.conf", kLegacyText);
  // Waits for the bus name, so the calls that follow find the daemon with its import already done.
  auto daemon = start({"-p"}, {}, true);
  // The legacy text holds a bare 42; the answer shows that it was converted to the setting's own
  // type.
  EXPECT_EQ(configValue(bus, "ConnectionTimeOut"), "({'ConnectionTimeOut': <uint32 42>},)");
  EXPECT_EQ(configValue(bus, "FreeCharging"), "({'FreeCharging': <false>},)");
  EXPECT_EQ(daemon->stop(), 0);
  // The complete list shows that the original name is gone and that no list, cache or
  // authorisation file was written by a run that changed none of them.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"gatewarden.conf.bk", "gatewarden_config.json"}));
  EXPECT_EQ(readFile(std::filesystem::path(dir.path()) / "gatewarden.conf.bk"), kLegacyText);
  const std::string json = readFile(std::filesystem::path(dir.path()) / "gatewarden_config.json");
  // Values are stored as JSON strings whatever their D-Bus type, so the number 42 appears in
  // quotes.
  EXPECT_NE(json.find("\"ConnectionTimeOut\": \"42\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"FreeCharging\": \"false\""), std::string::npos) << json;
  // The legacy text does not mention this key. Its presence shows that the import saves the full
  // configuration with defaults, not just the imported settings.
  EXPECT_NE(json.find("\"LearningModeTimeout\": \"300\""), std::string::npos) << json;
  const std::string out = daemon->output();
  EXPECT_TRUE(before(out, "Gatewarden legacy config file detected: " + (std::filesystem::path(dir.path()) / "gatewarden.conf").string(),
                     "renamed to " + (std::filesystem::path(dir.path()) / "gatewarden.conf.bk").string()))
      << out;
}

TEST_F(GatewardenDaemon, KeepsALegacyFileItCannotMoveAndDoesNotImportIt) {
  {
    // Lets the real configuration class write the stored file, so its format is right by
    // construction. The object lives in its own scope and is gone before the daemon opens the same
    // file.
    configuration::GatewardenConfig stored((std::filesystem::path(dir.path()) / "gatewarden_config.json").string(), true, 0);
    // Differs from the 42 of the legacy text on purpose: the value read back later tells which of
    // the two files was used.
    stored.setConfiguration({{"ConnectionTimeOut", Glib::Variant<guint32>::create(77)}});
  }
  writeFile(std::filesystem::path(dir.path()) / "gatewarden.conf", kLegacyText);
  // A directory of that name cannot be replaced by the file.
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "gatewarden.conf.bk" / "x");
  auto daemon = start({"-p"}, {}, true);
  // 77 is the stored value; 42 here would mean that the legacy file was imported although it could
  // not be moved away.
  EXPECT_EQ(configValue(bus, "ConnectionTimeOut"), "({'ConnectionTimeOut': <uint32 77>},)");
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(readFile(std::filesystem::path(dir.path()) / "gatewarden.conf"), kLegacyText);
  EXPECT_NE(daemon->output().find("ERROR:  Failed to rename Gatewarden legacy config file"), std::string::npos);
}

// Free charging (on by default) authorises each board of the topology; a
// peer's signal reaches the program once, through the peer's reader.
TEST_F(GatewardenDaemon, AuthorisesEveryBoardOfTheTopologyAndTakesEachSignalOnce) {
  // Two boards, each with two connectors. The peers must be on the bus before the daemon starts,
  // since their state is what it authorises by and reports.
  FakeTessard tessard(bus.address(), 2, 2);
  FakeCentrald centrald(bus.address(), 0);
  auto daemon = start({"-p", "-d"});
  // This line marks that the start has got far enough: the authorisations are taken from the
  // output right after it, with no further wait.
  ASSERT_TRUE(daemon->waitForOutput("Back end online (BackendConnectionStatus 0)", 10s)) << daemon->output();
  std::vector<std::string> authorised;
  for (const auto& line : linesWith(daemon->output(), "ChargingAuthStatus 1")) {
    // Cuts off the log's level prefix. The text "PB " must be in the line, as substr throws when
    // find returned npos.
    authorised.push_back(line.substr(line.find("PB ")));
  }
  // One entry for each board, in order. The vector comparison also fails on a repeated
  // authorisation, for example one for each connector.
  EXPECT_EQ(authorised, (std::vector<std::string>{"PB 1: ChargingAuthStatus 1", "PB 2: ChargingAuthStatus 1"}));
  centrald.setConnectionStatus(1);
  centrald.setConnectionStatus(0);
  // The first of the two online lines is from the start, the second from the change back to 0.
  // Waiting for the second also means that the offline line logged before it is already in the
  // output.
  ASSERT_TRUE(eventually([&] { return countOf(daemon->output(), "Back end online (BackendConnectionStatus 0)") == 2; }))
      << daemon->output();
  // Status 1 was sent once, so a signal delivered through two subscriptions would be counted as 2
  // here.
  EXPECT_EQ(countOf(daemon->output(), "Back end offline (BackendConnectionStatus 1)"), 1) << daemon->output();
  EXPECT_EQ(daemon->stop(), 0);
}

// The program with a back end that refuses: a refused tag withdraws the
// authorisation of every board and keeps the tag that ran, on both versions,
// and answers no error. The withdrawal is in the file once answered: a crash
// right after it resumes nothing.
TEST_F(GatewardenDaemon, ARefusedTagWithdrawsEveryBoardAndKeepsTheTagThatRan) {
  FakeTessard tessard(bus.address(), 2, 1);
  FakeCentrald centrald(bus.address(), 0);
  auto daemon = start({"-p"}, {}, true);
  ASSERT_TRUE(daemon->waitForOutput("Back end online (BackendConnectionStatus 0)", 10s)) << daemon->output();
  const auto client = bus.connect();
  // Goes through version 1 of the interface; the effects are then read on both versions.
  const auto manage = [&](const char* method, const Glib::VariantContainerBase& parameters) {
    return testtools::callMethod(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1",
                                 "com.kovanta.Authorization1.Management", method, parameters);
  };
  const auto tagArgument = [](const char* idTag) {
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag));
  };
  // Both versions of a board's state, as a client reads them.
  const auto board = [&](unsigned n) {
    std::string state;
    // Gives four values separated by spaces: status and tag of version 1, then status and tag of
    // version 2. A read that fails puts its error text in its place, so a comparison shows which
    // one went wrong.
    for (const unsigned version : {1u, 2u}) {
      const std::string v = std::to_string(version);
      const std::string path = "/com/kovanta/Gatewarden" + v + "/PowerBoards/" + std::to_string(n);
      const std::string interface = "com.kovanta.Authorization" + v + ".State";
      for (const char* property : {"ChargingAuthStatus", "AuthorizedTag"}) {
        const auto read = testtools::getProperty(client, "com.kovanta.gatewarden", path, interface, property);
        state += (state.empty() ? "" : " ") + (read.ok ? std::string(read.reply.print(true)) : read.errorMessage);
      }
    }
    return state;
  };
  const std::string file = dir.path("gatewarden_authorization.json");
  // How many authorisations the file holds; none when it is not such a file.
  const auto stored = [&]() -> std::optional<std::size_t> {
    // An empty optional stands for text that does not parse, 0 for a valid file without
    // authorisations. The check after the refusal needs that difference, as a damaged file must
    // not pass for a withdrawal.
    const auto read = authorization::authorizationsFromJsonText(readFile(file));
    return read ? std::optional<std::size_t>(read->authorizations.size()) : std::nullopt;
  };
  // Free charging is on by default and would authorise the boards by itself, so it is switched off
  // before a tag is tried.
  ASSERT_TRUE(testtools::callMethod(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1",
                                    "com.kovanta.Config1", "SetConfiguration",
                                    Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(
                                        {{"FreeCharging", Glib::Variant<bool>::create(false)},
                                         {"AuthorizeRemoteTxRequests", Glib::Variant<bool>::create(true)},
                                         {"ConnectionTimeOut", Glib::Variant<guint32>::create(0)}})))
                  .ok);
  // The fake's answer has to be set before the call that makes the daemon ask for it; 0 is the
  // answer that accepts.
  centrald.replyWith(0);
  ASSERT_TRUE(manage("RemoteAuthorization", tagArgument("TAG-A")).ok);
  // Version 1 gives the tag as plain text, version 2 as a tuple of the tag, a number and a
  // dictionary.
  ASSERT_EQ(board(1), "(<uint32 1>,) (<'TAG-A'>,) (<uint32 1>,) (<('TAG-A', uint32 0, @a{sv} {})>,)");
  // One remote authorisation covers both boards, and the file holds one entry for each, hence 2.
  ASSERT_EQ(stored(), std::optional<std::size_t>(2)) << readFile(file);

  centrald.replyWith(3);  // Invalid: not a tag the back end knows
  const auto refused = manage("RemoteAuthorization", tagArgument("REF-X"));
  // A refusal is not a D-Bus error: the call succeeds with an empty reply, and the caller learns
  // the outcome from the boards' state.
  ASSERT_TRUE(refused.ok) << refused.errorMessage;
  EXPECT_EQ(refused.reply.get_type_string(), "()");
  for (const unsigned n : {1u, 2u}) {
    // Only the status drops to 0. The tag remains TAG-A, the one that ran, and the refused REF-X
    // appears nowhere.
    EXPECT_EQ(board(n), "(<uint32 0>,) (<'TAG-A'>,) (<uint32 0>,) (<('TAG-A', uint32 0, @a{sv} {})>,)") << n;
  }
  // Read without waiting, so the test fails if the file is written only after the answer.
  EXPECT_EQ(stored(), std::optional<std::size_t>(0)) << readFile(file);
  // Tags are masked in the log down to their last four characters: REF-X becomes ****EF-X.
  const std::string withdrawn =
      "INFO:   Remote authorization of tag ****EF-X refused - the authorization of every board is withdrawn";
  EXPECT_TRUE(eventually([&] { return countOf(daemon->output(), withdrawn) == 1; })) << daemon->output();

  // Killed without a chance to save anything while stopping, so the next start sees just what was
  // on disk when the call was answered.
  daemon->end(testtools::DaemonProcess::Ending::Killed);
  daemon->start();
  // TAG-A is gone and the tag is back to #freecharging, so nothing was resumed. The status is 0
  // all the same, because the setting that turned free charging off survived the kill.
  EXPECT_EQ(board(1), "(<uint32 0>,) (<'#freecharging'>,) (<uint32 0>,) (<('#freecharging', uint32 7, @a{sv} {})>,)");
}

// The two order checks share the middle line and so prove a chain: name acquired, shutdown
// triggered, stopped.
TEST_F(GatewardenDaemon, StopsByItselfAfterTheAutoStopDelay) {
  auto daemon = start({"-p", "-x"}, {{"GATEWARDEN_AUTO_STOP_DELAY_MS", "1000"}});
  ASSERT_EQ(daemon->waitForExit(15s), 0);
  const std::string out = daemon->output();
  EXPECT_TRUE(before(out, "DBus name com.kovanta.gatewarden acquired", "Automatic shutdown triggered, stopping..."))
      << out;
  EXPECT_TRUE(before(out, "Automatic shutdown triggered, stopping...", "Gatewarden stopped")) << out;
}

// Builds the application in the test process, where lateInitialize can be called directly instead
// of making the daemon lose and regain its name.
TEST(GatewardenApplication, FollowsItsPeersOncePerProcessWhateverTheNameAcquisitions) {
  testtools::PrivateBus bus;
  // Must be on the bus before the topology is created from it in the next statement.
  FakeTessard tessard(bus.address(), 2, 2);
  const auto topology = ConnectorTopology::create(dbus::proxySettings());
  configuration::GatewardenConfig config("", false, 0);
  authlist::LocalAuth local("", false, 0);
  authlist::RemoteAuth remote("", false, 0);
  auto gatewarden = std::make_unique<Gatewarden>(*topology, config, local, remote);
  LoggerSettings logger(7);
  // The second call stands for a second acquisition of the name. It must only log that the peers
  // are followed already, not start a second timer or subscribe again.
  const std::string out = captureStdout([&] {
    gatewarden->lateInitialize();
    gatewarden->lateInitialize();
  });
  EXPECT_TRUE(gatewarden->isFollowingPeers());
  // The application goes before the queued main loop work is run, so whatever it left pending is
  // dispatched while the bus and the objects it refers to still exist.
  gatewarden.reset();
  testtools::pumpPending();
  // Each text must occur once although lateInitialize ran twice; the value 2 for the timer or for
  // board 2 would mean that the second call repeated the start.
  EXPECT_EQ(countOf(out, "Periodic timer with value '1000' ms started"), 1) << out;
  EXPECT_EQ(countOf(out, "DBus name acquired again - peers are followed already"), 1) << out;
  EXPECT_EQ(countOf(out, "PB 2: ChargingAuthStatus 1"), 1) << out;
}

// Time is faked and moved in steps, 800, 1000 and 1300, against a cache lifetime of 100 and a save
// delay of 300. The first run may purge but not save, the second does both.
TEST(GatewardenApplication, HousekeepingPurgesTheCacheByAgeAndSavesOnceTheDelayHasPassed) {
  testtools::PrivateBus bus;
  testtools::TempDirectory dir{"gatewarden-test"};
  FakeClocks clock{800};
  const auto topology = createUniformTopology(1, 1);
  const std::string configPath = dir.path("gatewarden_config.json");
  const std::string listPath = dir.path("gatewarden_local_auth_list.json");
  const std::string cachePath = dir.path("gatewarden_remote_auth_cache.json");
  configuration::GatewardenConfig config(configPath, false, 300, clock);
  // The same fake serves as both clocks, so a step moves the age of entries and the save delay
  // together.
  authlist::LocalAuth local(listPath, false, 300, clock, clock);
  authlist::RemoteAuth remote(cachePath, false, 300, clock, clock);
  const auto accepted = [](const char* tag) { return authlist::AuthEntry{tag, 0, {}, {}, {}, {}}; };
  remote.update(accepted("STALE"), 3, 50);  // cached at 800, changed since 800
  clock.set(1000);
  // The lifetime of 100 sets the purge's cut-off: entries cached before now - 100 go.
  config.setConfiguration({{"AuthCacheLifeTime", Glib::Variant<guint32>::create(100)},
                           {"ConnectionTimeOut", Glib::Variant<guint32>::create(31)}});
  local.update(3, false, {accepted("LISTED")});
  // Cached at 1000, so this entry outlives the first run's cut-off of 900 but not the second run's
  // 1200.
  remote.update(accepted("OLD"), 3, 50);

  Gatewarden::Settings settings;
  // Real time and far shorter than in the program, so many passes happen while the fake clock
  // stands still; what they do depends on the clock's value alone.
  settings.housekeepingPeriod = 10ms;
  settings.wallClock = &clock;
  // The clock is stepped while no gatewarden runs: a pass of the
  // housekeeping that read the time before a step and its delay after it
  // would save the cache before the purge of the new time.
  const auto running = [&] {
    // Only the application is made anew for each run. The configuration, list and cache outlive
    // it, so unsaved changes and their times carry over from the first run to the second.
    auto gatewarden = std::make_unique<Gatewarden>(*topology, config, local, remote, settings);
    gatewarden->lateInitialize();
    return gatewarden;
  };
  // Takes the application over and destroys it, then empties the main loop, so no pass of the old
  // run is left when the clock is stepped.
  const auto stop = [](std::unique_ptr<Gatewarden> gatewarden) {
    gatewarden.reset();
    testtools::pumpPending();
  };
  auto gatewarden = running();
  // At 1000 the cut-off is 900: STALE goes, OLD stays, no change of the
  // list or the cache is 300 s old. SetConfiguration was written at once.
  ASSERT_TRUE(eventually([&] { return remote.getEntry("STALE").idTag.empty(); }));
  EXPECT_EQ(remote.getEntry("OLD").idTag, "OLD");
  // The cache has been changed since 800, which is 200 at this point, and the list since 1000,
  // which is 0. Both are below 300, so neither file may exist yet.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"gatewarden_config.json"});
  EXPECT_NE(readFile(configPath).find("\"ConnectionTimeOut\": \"31\""), std::string::npos);
  stop(std::move(gatewarden));

  // The cut-off moves to 1200 and the list's change of 1000 is exactly 300 old, so the delay
  // counts as passed when it is reached, not only when it is exceeded.
  clock.set(1300);
  gatewarden = running();
  // Waits until nothing is left to save; the files and the cache are looked at only after that.
  ASSERT_TRUE(eventually([&] { return !config.isDirty() && !local.isDirty() && !remote.isDirty(); }));
  EXPECT_EQ(remote.getSize(), 0u);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"gatewarden_config.json", "gatewarden_local_auth_list.json",
                                                            "gatewarden_remote_auth_cache.json"}));
  EXPECT_NE(readFile(listPath).find("\"LISTED\""), std::string::npos);
  // The saved cache no longer holds OLD, so the purge came before the save. The other order would
  // have written an entry that had already expired.
  EXPECT_EQ(readFile(cachePath).find("\"OLD\""), std::string::npos);
  stop(std::move(gatewarden));
}

// The parameter is the number of the signal to send.
class GatewardenOsSignal : public GatewardenDaemon, public ::testing::WithParamInterface<int> {};

TEST_P(GatewardenOsSignal, StopsCleanlyAndSavesPendingChanges) {
  auto daemon = start({"-p"}, {}, true);
  // Uses the version 2 object path with the same Config1 interface that other tests reach under
  // version 1, so settings are served on both.
  const auto set = testtools::callMethod(
      bus.connect(), "com.kovanta.gatewarden", "/com/kovanta/Gatewarden2", "com.kovanta.Config1", "SetConfiguration",
      Glib::VariantContainerBase::create_tuple(
          Glib::Variant<Dictionary>::create({{"ConnectionTimeOut", Glib::Variant<guint32>::create(31)}})));
  ASSERT_TRUE(set.ok) << set.errorMessage;
  daemon->process().signal(GetParam());
  // A status of 0 shows that the program handled the signal and ended in its own way; a process
  // ended by the signal itself would not exit normally.
  EXPECT_EQ(daemon->waitForExit(10s), 0);
  const std::string out = daemon->output();
  // The number is part of the log line, for example 15 for SIGTERM, so the check also proves that
  // the right signal was seen.
  EXPECT_TRUE(before(out, "INFO:   Received OS signal #: " + std::to_string(GetParam()), "INFO:   Gatewarden stopped"))
      << out;
  const std::string json = readFile(std::filesystem::path(dir.path()) / "gatewarden_config.json");
  EXPECT_NE(json.find("\"ConnectionTimeOut\": \"31\""), std::string::npos) << json;
}

// Held in its read of the running authorisations, the last file read at
// start: it does not own its name, so nobody is told "not authorised"
// before the stored authorisation is there (and checked against tessard,
// where its vehicle charges on, and morvend, where its transaction runs).
TEST_F(GatewardenDaemon, OwnsItsNameOnlyOnceTheStoredAuthorisationsAreRead) {
  // With free charging off, a board that is authorised later can only owe it to the stored
  // authorisation.
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_config.json",
            "{\"Gatewarden1\": {\"FreeCharging\": \"false\"}}\n");
  FakeTessard tessard(bus.address(), 1, 1);
  tessard.charging(1, 1, false);
  FakeMorvend morvend(bus.address(), 1, 1);
  morvend.setChargingSessionStatus(1, 1, 1);
  morvend.setRunningTransaction(1, 1, 1700000100);
  // Must be in place before the daemon starts, since the daemon is to block when it opens this
  // path.
  testtools::HeldFile held(dir.path("gatewarden_authorization.json"));
  auto daemon = start({"-p"});
  // Makes sure that the daemon has reached the file. Without this the missing owner below would
  // prove nothing, as the daemon might not have got that far.
  ASSERT_TRUE(held.opened());
  EXPECT_FALSE(bus.nameOwner("com.kovanta.gatewarden").has_value());
  // The text carries the id of the current boot; the next test shows that an authorisation is not
  // resumed when the boot cannot be told.
  held.release(authorization::toJsonText({{1, "CARD-0001", 2, true, 1700000000}}, framework::currentBootId()));
  ASSERT_TRUE(bus.waitForOwner("com.kovanta.gatewarden", 20s)) << daemon->output();
  const auto client = bus.connect();
  const auto tag = testtools::getProperty(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden2/PowerBoards/1",
                                          "com.kovanta.Authorization2.State", "AuthorizedTag");
  // The tag and the number 2 are those of the released text, so they came from the file and not
  // from a default.
  EXPECT_EQ(tag.reply.print(true), "(<('CARD-0001', uint32 2, @a{sv} {})>,)") << daemon->output();
  const auto status = testtools::getProperty(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1/PowerBoards/1",
                                             "com.kovanta.Authorization1.State", "ChargingAuthStatus");
  EXPECT_EQ(status.reply.print(true), "(<uint32 1>,)");
  EXPECT_EQ(daemon->stop(), 0);
}

// A boot id that cannot be read tells no boot: nothing stored is resumed,
// and the journal says why, once.
TEST_F(GatewardenDaemon, ResumesNothingWhileTheBootCannotBeTold) {
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_config.json",
            "{\"Gatewarden1\": {\"FreeCharging\": \"false\"}}\n");
  // Carries a valid entry and the true boot id, so what stands in the way of resuming is the
  // daemon's own unreadable boot id.
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_authorization.json",
            authorization::toJsonText({{1, "CARD-0001", 2, true, 1700000000}}, framework::currentBootId()));
  FakeTessard tessard(bus.address(), 1, 1);
  tessard.charging(1, 1, false);
  // The path lies in the temporary directory and no such file is created there. Waiting for the
  // name also means that the stored authorisations have been decided, so the output can be read at
  // once.
  auto daemon = start({"-p"}, {{"WALLBOX_BOOT_ID_FILE", dir.path("no-boot-id")}}, true);
  const std::string out = daemon->output();
  const std::string line = "PB 1: authorization of tag ****0001 not resumed: the boot of the device cannot be told";
  EXPECT_EQ(linesWith(out, line).size(), 1u) << out;
  // The shorter text matches every message about a stored tag on this board. One match in total
  // means that no second line, such as one reporting a resumption, stands beside the expected one.
  EXPECT_EQ(linesWith(out, "PB 1: authorization of tag").size(), 1u) << out;
  EXPECT_EQ(configValue(bus, "FreeCharging"), "({'FreeCharging': <false>},)");
  const auto status = testtools::getProperty(bus.connect(), "com.kovanta.gatewarden",
                                             "/com/kovanta/Gatewarden1/PowerBoards/1",
                                             "com.kovanta.Authorization1.State", "ChargingAuthStatus");
  EXPECT_EQ(status.reply.print(true), "(<uint32 0>,)");
  EXPECT_EQ(daemon->stop(), 0);
}

// Stopped while its stored authorisations wait for tessard (before it asks
// for its name): it ends at once and cleanly, and what it stored is decided
// at the next start.
TEST_F(GatewardenDaemon, StopsCleanlyWhileItsStoredAuthorisationsWaitForTessard) {
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_config.json",
            "{\"Gatewarden1\": {\"FreeCharging\": \"false\"}}\n");
  // Kept in a variable because the file is compared with it character for character at the end.
  const std::string stored =
      authorization::toJsonText({{1, "CARD-0001", 2, true, 1700000000}}, framework::currentBootId());
  writeFile(std::filesystem::path(dir.path()) / "gatewarden_authorization.json", stored);
  // Does not wait for the name, which the daemon does not ask for as long as tessard is missing.
  auto daemon = start({"-p"});
  ASSERT_TRUE(daemon->waitForOutput("tessard is not on the bus: the stored authorizations wait for it", 10s))
      << daemon->output();
  EXPECT_FALSE(bus.nameOwner("com.kovanta.gatewarden").has_value());
  daemon->process().signal(SIGTERM);
  EXPECT_EQ(daemon->waitForExit(10s), 0);
  EXPECT_TRUE(before(daemon->output(), "INFO:   Received OS signal #: 15", "INFO:   Gatewarden stopped"))
      << daemon->output();
  // Unchanged text means that the stop neither dropped the undecided authorisation nor saved an
  // empty state over it.
  EXPECT_EQ(readFile(std::filesystem::path(dir.path()) / "gatewarden_authorization.json"), stored);
}

// ChargeControl of the HEMS as quellan calls it: 1 RemoteAuthorization of
// "#hems", 2 RemoteDeauthorization.
struct HungCase {
  // Becomes the end of the test's name; the digits repeat the order of the codes.
  const char* name;
  std::vector<int> codes;            // called while gatewarden is stopped, in this order
  std::vector<std::string> answers;  // "" done, or "replaced"
  std::vector<std::string> published;  // board 1's ChargingAuthStatus from then on, the last one a fence's
};

class GatewardenHung : public GatewardenDaemon, public ::testing::WithParamInterface<HungCase> {
protected:
  // A call that is answered later: once it is, "" when done, "replaced"
  // when a later call replaced it, else the error's text.
  using Answer = std::shared_ptr<std::optional<std::string>>;
  Answer chargeControl(int code) {
    // Shared between the caller and the callback, so the callback still has a valid place to write
    // to if it runs after the test has given up waiting.
    const Answer answer = std::make_shared<std::optional<std::string>>();
    // RemoteAuthorization takes the tag as its argument, RemoteDeauthorization takes none.
    const auto parameters = code == 1 ? Glib::VariantContainerBase::create_tuple(
                                            Glib::Variant<Glib::ustring>::create("#hems"))
                                      : Glib::VariantContainerBase();
    // Asynchronous because the daemon may be stopped: a blocking call would wait for an answer
    // that cannot come until the test itself lets the daemon go on. The callback holds a reference
    // to the connection, which it needs to finish the call.
    client->call(
        "/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management",
        code == 1 ? "RemoteAuthorization" : "RemoteDeauthorization", parameters,
        [client = client, answer](const Glib::RefPtr<Gio::AsyncResult>& result) {
          try {
            client->call_finish(result);
            *answer = "";
          } catch (const Glib::Error& error) {
            // The replaced calls are recognised by a part of the error's message, so a change of
            // that wording in the program has to be made here too. Other errors keep their full
            // text and show up in the comparison.
            const std::string text = error.what().raw();
            *answer = text.find("Replaced by a later Remote") != std::string::npos ? "replaced" : text;
          }
        },
        "com.kovanta.gatewarden", testtools::scaledCallTimeout(30000));
    return answer;
  }
  static std::string answerOf(const Answer& answer) {
    // The callback runs from the main loop, so the wait has to pump it; merely sleeping would
    // never fill the answer in. A timeout is recorded as a failure and the text "no answer" is
    // returned, so the optional is not read while empty.
    EXPECT_TRUE(testtools::pumpUntil([&] { return answer->has_value(); }, 30s));
    return answer->value_or("no answer");
  }

  // One connection for all the calls of a test: D-Bus keeps the order of messages from one sender,
  // and the cases depend on that order.
  Glib::RefPtr<Gio::DBus::Connection> client = bus.connect();
};

// ChargeControl written while gatewarden hangs (stopped): once it goes on,
// it takes in every call the bus held for it before it changes a board,
// carries out the latest and answers the earlier ones as replaced. The
// board goes to the latest wish at once: the car that charges is never
// switched off and on for stale calls.
TEST_P(GatewardenHung, GoesToTheLatestOfTheChangesCalledMeanwhile) {
  const HungCase& c = GetParam();
  FakeTessard tessard(bus.address(), 1, 1);
  tessard.charging(1, 1, true);
  auto daemon = start({"-p"}, {}, true);
  ASSERT_TRUE(testtools::callMethod(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1",
                                    "com.kovanta.Config1", "SetConfiguration",
                                    Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(
                                        {{"FreeCharging", Glib::Variant<bool>::create(false)}})))
                  .ok);
  // The starting state for every case: board 1 is authorised before the daemon is stopped, so only
  // a final deauthorisation changes its status.
  ASSERT_EQ(answerOf(chargeControl(1)), "");
  // The car's session under it has begun, bound to the car there.
  const std::string file = dir.path("gatewarden_authorization.json");
  // Waits until the file shows the session as begun and tied to the fake's vehicle. Otherwise the
  // calls could meet an authorisation that no car has taken up yet.
  ASSERT_TRUE(eventually([&] {
    const auto stored = authorization::authorizationsFromJsonText(readFile(file));
    return stored && stored->authorizations.size() == 1 && stored->authorizations[0].sessionBegun &&
           stored->authorizations[0].session == tessard.vehicleSession(1, 1);
  })) << readFile(file) << daemon->output();

  // Created only now, so the status 1 published by the first authorisation is not among the
  // records.
  SignalRecorder signals(bus.address(), dbus::kBusName);
  std::vector<Answer> answers;
  {
    // The daemon is stopped for the length of this scope and goes on when it ends, after all the
    // calls have been sent.
    testtools::Hung hung(*daemon);
    for (const int code : c.codes) {
      answers.push_back(chargeControl(code));
    }
    testtools::roundTrip(client);  // all of them wait at the bus for gatewarden
  }
  std::vector<std::string> answered;
  for (const Answer& answer : answers) {
    answered.push_back(answerOf(answer));
  }
  EXPECT_EQ(answered, c.answers) << daemon->output();
  // A change after them: what was published before it has been recorded
  // once it is.
  ASSERT_EQ(answerOf(chargeControl(c.codes.back() == 1 ? 2 : 1)), "");
  std::vector<std::string> published;
  EXPECT_TRUE(eventually([&] {
    published = signals.statusesOf(1);
    // Waits for at least the expected number; the equality below then also fails on extra changes
    // in between.
    return published.size() >= c.published.size();
  })) << ::testing::PrintToString(signals.records());
  EXPECT_EQ(published, c.published) << daemon->output();
  EXPECT_EQ(daemon->stop(), 0);
}

// In Write2121 the latest wish is the state the board already has, so nothing is published before
// the fence's 0. In Write1212 the board goes to 0 and the fence brings back 1. There the first
// deauthorisation counts as done, as the latest call asks for the same, while an earlier
// authorisation is answered as replaced even if the latest is one too.
INSTANTIATE_TEST_SUITE_P(
    ChargeControl, GatewardenHung,
    ::testing::Values(HungCase{"Write2121", {2, 1, 2, 1}, {"replaced", "replaced", "replaced", ""}, {"0"}},
                      HungCase{"Write1212", {1, 2, 1, 2}, {"replaced", "", "replaced", ""}, {"0", "1"}}),
    [](const ::testing::TestParamInfo<HungCase>& c) { return std::string(c.param.name); });

// A setting and a list update that were answered survive a stop of the unit
// or a crash (a power cut) right after the answer.
class GatewardenEnding : public GatewardenDaemon,
                         public ::testing::WithParamInterface<testtools::DaemonProcess::Ending> {};

TEST_P(GatewardenEnding, KeepsTheChangesItAnswered) {
  auto daemon = start({"-p"}, {}, true);
  const auto client = bus.connect();
  const auto call = [&](const char* path, const char* interface, const char* method,
                        const Glib::VariantContainerBase& parameters) {
    return testtools::callMethod(client, "com.kovanta.gatewarden", path, interface, method, parameters);
  };
  const auto set = call("/com/kovanta/Gatewarden1", "com.kovanta.Config1", "SetConfiguration",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Dictionary>::create(
                            {{"FreeCharging", Glib::Variant<bool>::create(false)}})));
  ASSERT_TRUE(set.ok) << set.errorMessage;
  using Element = std::tuple<Glib::ustring, std::vector<std::tuple<guint32, Dictionary>>>;
  // Sends version 7 with the single entry CARD1; both the version and the number of entries are
  // read back after the restart.
  const auto update = call(
      "/com/kovanta/Gatewarden2", "com.kovanta.Authorization2.Management", "UpdateLocalAuthList",
      Glib::VariantContainerBase::create_tuple({Glib::Variant<gint32>::create(7), Glib::Variant<guint32>::create(1),
                                                Glib::Variant<std::vector<Element>>::create(
                                                    {Element("CARD1", {std::make_tuple(0u, Dictionary{})})})}));
  ASSERT_TRUE(update.ok) << update.errorMessage;
  // The call itself can succeed whatever the update's outcome, which is in the reply, so that is
  // checked as well before the daemon is ended.
  ASSERT_EQ(update.reply.print(true), "(uint32 0,)");

  // Follows the answer directly, with no wait for a later save. The same object is started again
  // and so finds the same state directory.
  daemon->end(GetParam());
  daemon->start();
  EXPECT_EQ(configValue(bus, "FreeCharging"), "({'FreeCharging': <false>},)");
  const auto version = call("/com/kovanta/Gatewarden2", "com.kovanta.Authorization2.Management",
                            "GetLocalAuthListVersion", {});
  EXPECT_EQ(version.reply.print(true), "(7,)");
  // The number of list entries is read through GetConfiguration like a setting; 1 means that CARD1
  // itself was kept and not just the version.
  EXPECT_EQ(configValue(bus, "LocalAuthListEntries"), "({'LocalAuthListEntries': <uint32 1>},)");
  const auto status = testtools::getProperty(client, "com.kovanta.gatewarden", "/com/kovanta/Gatewarden1/PowerBoards/1",
                                             "com.kovanta.Authorization1.State", "ChargingAuthStatus");
  // Free charging would make this 1, so 0 shows that the saved setting is in effect on the board
  // and not only reported.
  EXPECT_EQ(status.reply.print(true), "(<uint32 0>,)");
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, GatewardenEnding,
                         ::testing::Values(testtools::DaemonProcess::Ending::Terminated,
                                           testtools::DaemonProcess::Ending::Killed),
                         [](const ::testing::TestParamInfo<testtools::DaemonProcess::Ending>& ending) {
                           // Gives the cases readable names; without this function they would be
                           // numbered 0 and 1.
                           return ending.param == testtools::DaemonProcess::Ending::Killed ? "SIGKILL" : "SIGTERM";
                         });

INSTANTIATE_TEST_SUITE_P(TermAndInt, GatewardenOsSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return signal.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
}  // namespace gatewarden::test
