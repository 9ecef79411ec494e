// One charging session through the real tessard, morvend and gatewarden on a
// private bus, with the power-board simulator behind tessard: the vehicle
// plugs in, is authorised (remotely, or by free charging switched on while
// it waits), charges and leaves. A client connection of the test watches
// every PropertiesChanged of the three daemons in the order the bus routed
// them; the simulator's request log shows what tessard did to the board.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include "MainLoopPump.hpp"
#include "StackFixture.hpp"
#include "TessardBusNames.hpp"
#include "WallboxStack.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;

// One PropertiesChanged as the test's client received it; `values` holds
// the changed properties printed with their types (e.g. "uint32 1").
struct Change {
  std::size_t position = 0;  // in the order of arrival
  std::string path;
  std::string interface;
  std::map<std::string, std::string> values;
};

std::string describe(const std::vector<Change>& changes) {
  std::string text;
  for (const auto& change : changes) {
    text += "  #" + std::to_string(change.position) + " " + change.path + " " + change.interface + " {";
    for (const auto& [name, value] : change.values) {
      text += " " + name + ": " + value;
    }
    text += " }\n";
  }
  return text;
}

std::uint32_t u32(const std::string& printed) {
  return static_cast<std::uint32_t>(std::stoul(printed.substr(printed.find(' ') + 1)));
}

// Whole seconds of the precise wall clock, as morvend takes them (time()
// reads a coarser clock that may still show the last second).
std::uint32_t nowSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool isGatewarden(const Change& change) { return change.path.rfind("/com/kovanta/Gatewarden", 0) == 0; }
bool isMorvendCharging(const Change& change) {
  return change.path == kMorvendConnector && change.interface == kCharging;
}
bool holds(const Change& change, const std::string& key) { return change.values.count(key) != 0; }

class ChargingSession : public StackFixture<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    watch_ = std::make_unique<SignalRecorder>(stack_->bus.connect(), "org.freedesktop.DBus.Properties",
                                              "PropertiesChanged");
    // Everything has settled: no vehicle, the connector Available (and
    // published as such), no authorisation.
    ASSERT_EQ(stack_->gatewardenU(kBoard1Of1, kAuthState1, "ChargingAuthStatus"), 0u);
  }

  std::vector<Change> changes() {
    std::vector<Change> result;
    for (const auto& received : watch_->received()) {
      Change change{result.size(), received.path, {}, {}};
      Glib::Variant<Glib::ustring> interface;
      received.parameters.get_child(interface, 0);
      change.interface = interface.get();
      Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> values;
      received.parameters.get_child(values, 1);
      for (const auto& [name, value] : values.get()) {
        change.values[name] = value.print(true);
      }
      result.push_back(change);
    }
    return result;
  }

  // The changes so far from position `from` on that pass `filter`.
  template <typename Filter>
  std::vector<Change> since(std::size_t from, Filter filter) {
    std::vector<Change> found;
    for (const auto& change : changes()) {
      if (change.position >= from && filter(change)) {
        found.push_back(change);
      }
    }
    return found;
  }

  // The same once there are `count` of them; nothing after 10 s.
  template <typename Filter>
  std::optional<std::vector<Change>> await(std::size_t from, std::size_t count, Filter filter) {
    std::vector<Change> found;
    if (!testtools::pumpUntil(
            [&] {
              found = since(from, filter);
              return found.size() >= count;
            },
            10s)) {
      return std::nullopt;
    }
    return found;
  }

  // The next change of morvend's connector from `from` on that holds `key`.
  std::optional<Change> awaitMorvend(std::size_t from, const std::string& key) {
    const auto found = await(from, 1, [&](const Change& c) { return isMorvendCharging(c) && holds(c, key); });
    return found ? std::optional<Change>(found->front()) : std::nullopt;
  }

  std::size_t boardMark() { return stack_->boardMark(); }
  bool boardReceived(const std::string& command, std::size_t mark, std::chrono::milliseconds timeout = 10s) {
    return stack_->boardReceived(command, mark, timeout);
  }
  void vehicle(std::int32_t pilot, std::int32_t charger) { stack_->vehicle(pilot, charger); }

  std::string context() { return "signals:\n" + describe(changes()); }

  std::unique_ptr<SignalRecorder> watch_;
};

// The signals of one authorisation of board 1, each on both versions: the
// vehicle it is bound to when that changes ("" stays "": free charging's is
// for any vehicle), then the status, then the tag.
std::vector<std::map<std::string, std::string>> authorisation(const std::string& tag, std::uint32_t type,
                                                              const std::string& session) {
  std::vector<std::map<std::string, std::string>> signals;
  if (!session.empty()) {
    signals.insert(signals.end(), 2, {{"AuthorizedSession", "'" + session + "'"}});
  }
  signals.insert(signals.end(), 2, {{"ChargingAuthStatus", "uint32 1"}});
  signals.push_back({{"AuthorizedTag", "'" + tag + "'"}});
  signals.push_back({{"AuthorizedTag", "('" + tag + "', uint32 " + std::to_string(type) + ", @a{sv} {})"}});
  return signals;
}

std::vector<std::map<std::string, std::string>> valuesOf(const std::vector<Change>& changes) {
  std::vector<std::map<std::string, std::string>> values;
  for (const auto& change : changes) {
    values.push_back(change.values);
  }
  return values;
}

std::vector<std::string> pathsOf(const std::vector<Change>& changes) {
  std::vector<std::string> paths;
  for (const auto& change : changes) {
    paths.push_back(change.path);
  }
  return paths;
}

TEST_P(ChargingSession, PlugAuthoriseChargeAndUnplug) {
  const bool freeCharging = GetParam();
  const std::size_t start = changes().size();

  // Plugged in: a session without a transaction, waiting for authorisation.
  vehicle(1, 0);
  const auto plugged = awaitMorvend(start, "ChargingSessionStatus");
  ASSERT_TRUE(plugged) << context();
  EXPECT_EQ(plugged->values, (std::map<std::string, std::string>{{"ChargingSessionStatus", "uint32 1"}}));
  ASSERT_TRUE(awaitMorvend(plugged->position, "Status")) << context();
  EXPECT_EQ(stack_->morvend.status(1, 1), 2u);
  EXPECT_EQ(stack_->morvend.getU(kMorvendConnector, kCharging, "TransactionStatus"), 0u);

  // Authorised: gatewarden publishes it, bound to the vehicle there (free
  // charging's to none), and tessard enables the board.
  const std::string plugIn = stack_->vehicleSession();
  ASSERT_EQ(plugIn.size(), 32u) << plugIn;
  std::size_t mark = boardMark();
  std::size_t from = changes().size();
  if (freeCharging) {
    ASSERT_EQ(stack_->configureGatewarden({{"FreeCharging", Glib::Variant<bool>::create(true)}}), "");
  } else {
    ASSERT_EQ(stack_->authorise("TAG1"), "");
  }
  const auto expected = freeCharging ? authorisation("#FreeCharging", 5, "") : authorisation("TAG1", 0, plugIn);
  const auto authorised = await(from, expected.size(), isGatewarden);
  ASSERT_TRUE(authorised) << context();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < expected.size(); i += 2) {
    paths.insert(paths.end(), {kBoard1Of1, kBoard1Of2});
  }
  EXPECT_EQ(pathsOf(*authorised), paths);
  EXPECT_EQ(valuesOf(*authorised), expected);
  EXPECT_TRUE(boardReceived("enable", mark)) << stack_->tessard.output();
  // The board reports its charger ready, the car not drawing yet: it waits
  // for energy, still without a transaction.
  ASSERT_TRUE(await(from, 1, [](const Change& c) {
    return isMorvendCharging(c) && holds(c, "Status") && c.values.at("Status") == "uint32 4";
  })) << context();
  EXPECT_EQ(stack_->morvend.getU(kMorvendConnector, kCharging, "TransactionStatus"), 0u);

  // Charging: the transaction starts with the energy transfer.
  from = changes().size();
  const std::uint32_t beforeCharging = nowSeconds();
  vehicle(2, 2);
  const auto charging = awaitMorvend(from, "TransactionStatus");
  ASSERT_TRUE(charging) << context();
  const std::uint32_t afterCharging = nowSeconds();
  ASSERT_EQ(charging->values.size(), 2u) << context();
  EXPECT_EQ(charging->values.at("TransactionStatus"), "uint32 1");
  const std::uint32_t startTime = u32(charging->values.at("TransactionStartTime"));
  EXPECT_GE(startTime, beforeCharging);
  EXPECT_LE(startTime, afterCharging);
  ASSERT_TRUE(awaitMorvend(charging->position, "Status")) << context();
  EXPECT_EQ(stack_->morvend.status(1, 1), 3u);

  // Unplugged: session and transaction end in one signal, with the stop time.
  mark = boardMark();
  from = changes().size();
  const std::uint32_t beforeUnplug = nowSeconds();
  vehicle(0, 0);
  const auto ended = awaitMorvend(from, "ChargingSessionStatus");
  ASSERT_TRUE(ended) << context();
  const std::uint32_t afterUnplug = nowSeconds();
  ASSERT_EQ(ended->values.size(), 3u) << context();
  EXPECT_EQ(ended->values.at("ChargingSessionStatus"), "uint32 0");
  EXPECT_EQ(ended->values.at("TransactionStatus"), "uint32 0");
  const std::uint32_t stopTime = u32(ended->values.at("TransactionStopTime"));
  EXPECT_GE(stopTime, beforeUnplug);
  EXPECT_LE(stopTime, afterUnplug);
  EXPECT_GE(stopTime, startTime);
  ASSERT_TRUE(awaitMorvend(ended->position, "Status")) << context();
  EXPECT_EQ(stack_->morvend.status(1, 1), 1u);

  if (freeCharging) {
    // gatewarden has handled the end of the session once it answers a later
    // read on its loop: the board is still authorised, nothing was signalled,
    // and tessard, polling on, leaves the board enabled.
    EXPECT_EQ(stack_->gatewardenU(kBoard1Of1, kAuthState1, "ChargingAuthStatus"), 1u);
    ASSERT_TRUE(stack_->tessard.polled(3));
    EXPECT_EQ(pathsOf(since(from, isGatewarden)), std::vector<std::string>{}) << context();
    EXPECT_FALSE(boardReceived("disable", mark, 0ms)) << stack_->tessard.output();
    EXPECT_TRUE(stack_->board().state().chargerEnabled);
  } else {
    // The authorisation ends with the vehicle: the connector awaits another
    // one (tessard's next VehicleSession, in the signal of the departure),
    // whichever of that and morvend's end of the session gatewarden takes
    // first. It ends alone (tag and binding stay), and tessard disables the
    // board.
    const auto departed = since(from, [](const Change& c) {
      return c.path == tessardtest::connectorPath && c.interface == tessardtest::connectorInterface &&
             holds(c, "PilotState") && c.values.at("PilotState") == "0";
    });
    ASSERT_FALSE(departed.empty()) << context();
    ASSERT_TRUE(holds(departed.front(), "VehicleSession")) << context();
    EXPECT_NE(departed.front().values.at("VehicleSession"), "'" + plugIn + "'");
    const auto withdrawn = await(from, 2, isGatewarden);
    ASSERT_TRUE(withdrawn) << context();
    EXPECT_EQ(pathsOf(*withdrawn), (std::vector<std::string>{kBoard1Of1, kBoard1Of2}));
    EXPECT_EQ(valuesOf(*withdrawn), (std::vector<std::map<std::string, std::string>>{
                                        {{"ChargingAuthStatus", "uint32 0"}}, {{"ChargingAuthStatus", "uint32 0"}}}));
    EXPECT_GT(withdrawn->front().position, departed.front().position);
    EXPECT_TRUE(boardReceived("disable", mark)) << stack_->tessard.output();
    EXPECT_EQ(stack_->authorizedSession(), plugIn);
  }

  // morvend published each state once it had lasted: Preparing,
  // SuspendedEV, Charging, Available, and nothing in between.
  std::vector<std::string> statuses;
  for (const auto& change : since(plugged->position, isMorvendCharging)) {
    if (holds(change, "Status")) {
      statuses.push_back(change.values.at("Status"));
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"uint32 2", "uint32 4", "uint32 3", "uint32 1"})) << context();
}

// A power board that answers every request only after 1.5 s: while an
// authorisation change is being brought to the board, tessard and gatewarden
// go on answering property reads at once. Shown by the order of events on
// one steady clock: both reads have their answers before the board has
// begun its reply to "enable".
TEST(SlowBoard, PropertyReadsAreAnsweredBeforeTheBoardRepliesToTheAuthorisation) {
  WallboxStack::Options options;
  // Reads wait up to 3 s for the board, so the slow replies are no lost link.
  options.tessardOptions = tessardtest::TessardProcess::fastOptions();
  const auto timeout = std::find(options.tessardOptions.begin(), options.tessardOptions.end(), "-t");
  ASSERT_NE(timeout, options.tessardOptions.end());
  *(timeout + 1) = "3000";
  std::unique_ptr<WallboxStack> stack;
  try {
    stack = std::make_unique<WallboxStack>(options);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(stack->morvend.waitForOutput("{'Status': <uint32 1>}", 10s)) << stack->morvend.output();
  // A car waits, read and counted: the authorisation is for it.
  stack->vehicle(1, 0);
  ASSERT_TRUE(stack->tessard.polled(3));

  kexsim::FaultSettings slow = stack->board().faultSettings();
  slow.lateReplyDelay = 1500ms;
  stack->board().setFaultSettings(slow);
  stack->board().setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Always);
  const std::size_t before = stack->board().requests().size();

  const auto call = stack->callGatewarden(
      kGatewarden1, kManagement1, "RemoteAuthorization",
      Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("TAG1")));
  ASSERT_TRUE(call.ok) << call.errorMessage;
  // tessard has sent "enable"; the board takes its time over the reply.
  const auto enableSent = [&] {
    const auto log = stack->board().requests();
    return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())), log.end(),
                       [](const kexsim::LoggedRequest& r) { return r.command == "enable"; });
  };
  ASSERT_TRUE(testtools::eventually(enableSent, 20s)) << stack->tessard.output();

  const auto pilot = stack->tessard.get("/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1",
                                        "com.kovanta.PowerBoardManager2.Connector", "PilotState");
  const auto authorised = stack->gatewardenU(kBoard1Of1, kAuthState1, "ChargingAuthStatus");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(pilot.ok) << pilot.errorMessage;
  EXPECT_EQ(authorised, 1u);

  const auto enable = stack->board().waitForRequest(
      [&](const kexsim::LoggedRequest& r) { return r.index >= before && r.command == "enable"; }, 20s);
  ASSERT_TRUE(enable.has_value());
  ASSERT_FALSE(enable->reply.empty());
  EXPECT_LT(answered, enable->replyStart) << "answered before the board's reply arrived";

  stack->board().clearFaults();
}

INSTANTIATE_TEST_SUITE_P(FreeCharging, ChargingSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "SwitchedOnWhilePreparing" : "Off";
                         });

}  // namespace
}  // namespace gatewarden::session
