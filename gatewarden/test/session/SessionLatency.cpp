// The latency of the session's main path through the real daemons: from a
// change of the simulated power board (a car plugged in or unplugged) to the
// PropertiesChanged of morvend's connector Status at a client, less morvend's
// MinimumStatusDuration (set to 1 s through its Config1), over a few hundred
// changes.
//
//   gatewarden_session_latency [changes (200)] [tessard's EVSE poll period in ms (20)]
//
// Runs tessard on the simulator (in this process), gatewarden (free charging
// off) and morvend (its timers at their real pace) on a private bus, as the
// session test does. Each change alternates between Available and Preparing;
// for each, three times are taken on one steady clock: from the change itself
// (which includes the wait for tessard's next poll), from the end of the
// board's first status reply that carried it (the daemons' own cost), and
// from morvend's ChargingSessionStatus signal of the same switch, which it
// sends at once (its delayed publication alone). Prints the median, the 99th
// percentile and the maximum of each. Then it plays three whole charging
// sessions of the board's script, each authorised remotely at gatewarden,
// while a client reads one property of tessard, gatewarden and morvend every
// 20 ms, and prints the median and the maximum wait of those reads: how long
// each main loop let a caller wait. Not run by ctest;
// build with -DCMAKE_BUILD_TYPE=Release (scripts/bench-session-latency).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <giomm/init.h>
#include <glibmm/init.h>

#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "MainLoopPump.hpp"
#include "WallboxStack.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using gatewarden::session::kCharging;
using gatewarden::session::kMorvendConnector;
using gatewarden::session::WallboxStack;

constexpr auto kMinimumStatusDuration = 1s;

// A u property of a PropertiesChanged of morvend's connector, if it holds it.
std::optional<std::uint32_t> valueIn(const Glib::VariantContainerBase& parameters, const char* name) {
  Glib::Variant<Glib::ustring> interface;
  parameters.get_child(interface, 0);
  if (interface.get() != kCharging) {
    return std::nullopt;
  }
  Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
  parameters.get_child(changed, 1);
  const auto values = changed.get();
  const auto value = values.find(name);
  if (value == values.end() || value->second.get_type_string() != "u") {
    return std::nullopt;
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value->second).get();
}

// The end of the first status reply that the board began after `change`.
std::optional<Clock::time_point> carryingReply(const kexsim::PowerBoardSimulator& board, Clock::time_point change) {
  for (const auto& request : board.requests()) {
    if (request.command == "status_ext" && request.outcome == kexsim::Outcome::Answered && request.done &&
        request.replyStart >= change) {
      return request.replyEnd;
    }
  }
  return std::nullopt;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Reads one property of each daemon every 20 ms, on a thread and a client
// connection of its own, and keeps how long each read waited for its answer:
// the time the daemon's main loop needed to get to it.
class LoopProbe {
 public:
  struct Target {
    const char* daemon;
    const char* busName;
    const char* path;
    const char* interface;
    const char* property;
  };

  LoopProbe(const testtools::PrivateBus& bus, std::vector<Target> targets)
      : client_(bus.connect()), targets_(std::move(targets)), waits_(targets_.size()) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopProbe() { stop(); }
  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // After stop(): per target its daemon and the waits in ms, and the failed reads.
  const std::vector<Target>& targets() const { return targets_; }
  const std::vector<std::vector<double>>& waits() const { return waits_; }
  int failures() const { return failures_; }

 private:
  void run() {
    auto next = Clock::now();
    while (!stopping_) {
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        const Target& target = targets_[i];
        const auto start = Clock::now();
        const auto result = testtools::getProperty(client_, target.busName, target.path, target.interface,
                                                   target.property);
        waits_[i].push_back(milliseconds(Clock::now() - start));
        failures_ += result.ok ? 0 : 1;
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  Glib::RefPtr<Gio::DBus::Connection> client_;
  std::vector<Target> targets_;
  std::vector<std::vector<double>> waits_;  // probe thread until stop()
  int failures_ = 0;                        // likewise
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Plays `sessions` of the board's scripted charging session (plugged in,
// authorised, charging, suspended, unplugged; `step` per step), each
// authorised remotely at gatewarden while the vehicle is plugged in, and
// measures the main loops meanwhile. Returns the number of sessions that
// did not end in time.
int probeLoops(WallboxStack& stack, int sessions, std::chrono::milliseconds step, LoopProbe& probe) {
  int unfinished = 0;
  for (int session = 0; session < sessions; ++session) {
    stack.board().startSession(step);
    std::this_thread::sleep_for(step / 2);  // plugged in: the first step has been played
    stack.callGatewarden(gatewarden::session::kGatewarden1, gatewarden::session::kManagement1,
                         "RemoteAuthorization",
                         Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create("TAG1")));
    if (!testtools::eventually([&] { return !stack.board().sessionRunning(); }, step * 20)) {
      ++unfinished;
      stack.board().stopSession();
    }
    stack.callGatewarden(gatewarden::session::kGatewarden1, gatewarden::session::kManagement1,
                         "RemoteDeauthorization");
  }
  probe.stop();
  return unfinished;
}

void print(const char* from, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double fraction) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()))];
  };
  std::printf("  from %-28s median %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", from, at(0.5), at(0.99), samples.back());
}

int run(int changes, int pollMs) {
  WallboxStack::Options options;
  options.tessardOptions = {"-b",        "2",   "-t", "1000", "-e", std::to_string(pollMs), "--charge_interval",
                            "1000",      "--config_interval", "60000", "--systime_interval", "0"};
  options.morvendEnvironment = {{"MORVEND_TIME_SCALE", "1"}};
  WallboxStack stack(options);
  const auto set = stack.morvend.call(
      MorvendProcess::root, "com.kovanta.Config1", "SetConfiguration",
      Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
          {{"MinimumStatusDuration", Glib::Variant<guint32>::create(1)}})));
  if (!set.ok) {
    throw std::runtime_error("morvend refused MinimumStatusDuration 1: " + set.errorMessage);
  }

  auto context = Glib::MainContext::create();
  auto client = stack.bus.connect();
  std::optional<std::uint32_t> status;
  Clock::time_point arrival;
  std::optional<std::uint32_t> session;
  Clock::time_point sessionArrival;
  g_main_context_push_thread_default(context->gobj());
  const guint subscription = client->signal_subscribe(
      [&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
          const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
        const auto now = Clock::now();
        if (const auto value = valueIn(parameters, "Status")) {
          status = value;
          arrival = now;
        }
        if (const auto value = valueIn(parameters, "ChargingSessionStatus")) {
          session = value;
          sessionArrival = now;
        }
      },
      *stack.bus.nameOwner(MorvendProcess::busName), "org.freedesktop.DBus.Properties", "PropertiesChanged",
      kMorvendConnector);
  g_main_context_pop_thread_default(context->gobj());
  testtools::roundTrip(client);

  std::vector<double> fromChange;
  std::vector<double> fromReply;
  std::vector<double> fromSwitch;
  int missed = 0;
  // The first rounds are not counted: first transitions take paths
  // (allocations, first emissions) that later ones do not.
  const int warmUp = 4;
  for (int round = -warmUp; round < changes; ++round) {
    const bool plugIn = (round + warmUp) % 2 == 0;
    const std::uint32_t expected = plugIn ? 2 : 1;  // Preparing, Available
    const std::uint32_t expectedSession = plugIn ? 1 : 0;
    stack.board().clearRequests();
    const auto change = Clock::now();
    stack.board().modify([&](kexsim::BoardState& board) { board.pilotState = plugIn ? 1 : 0; });
    const bool seen =
        testtools::pumpUntil([&] { return status == expected && session == expectedSession; }, 10s, context);
    const auto reply = seen ? carryingReply(stack.board(), change) : std::nullopt;
    if (round < 0) {
      continue;
    }
    if (!reply) {
      ++missed;
      continue;
    }
    fromChange.push_back(milliseconds(arrival - change - kMinimumStatusDuration));
    fromReply.push_back(milliseconds(arrival - *reply - kMinimumStatusDuration));
    fromSwitch.push_back(milliseconds(arrival - sessionArrival - kMinimumStatusDuration));
  }
  client->signal_unsubscribe(subscription);
  testtools::pumpPending(context);

  // The main loops through a few whole sessions with their authorisations.
  constexpr int kSessions = 3;
  constexpr auto kStep = 1s;
  LoopProbe probe(stack.bus, {{"tessard", "com.kovanta.tessard",
                               "/com/kovanta/PowerBoardManager2/PowerBoards/1/Connectors/1",
                               "com.kovanta.PowerBoardManager2.Connector", "PilotState"},
                              {"gatewarden", "com.kovanta.gatewarden", gatewarden::session::kBoard1Of1,
                               gatewarden::session::kAuthState1, "ChargingAuthStatus"},
                              {"morvend", MorvendProcess::busName, kMorvendConnector, kCharging, "Status"}});
  const int unfinished = probeLoops(stack, kSessions, kStep, probe);
  const auto statuses = stack.stop();

  if (fromReply.empty()) {
    std::printf("no samples (%d changes missed)\n", missed);
    return 1;
  }
  std::printf("simulator status change -> morvend's Status PropertiesChanged at a client, less the\n"
              "MinimumStatusDuration of 1 s; tessard polls every %d ms; %zu samples (missed %d)\n",
              pollMs, fromReply.size(), missed);
  print("the change", fromChange);
  print("the board's status reply", fromReply);
  print("morvend's switch of state", fromSwitch);

  std::printf("main-loop latency: a property read of each daemon every 20 ms through %d charging sessions\n"
              "(scripted by the board, %lld ms per step, each authorised remotely at gatewarden); %d failed "
              "reads, %d sessions unfinished\n",
              kSessions, static_cast<long long>(std::chrono::milliseconds(kStep).count()), probe.failures(),
              unfinished);
  for (std::size_t i = 0; i < probe.targets().size(); ++i) {
    std::vector<double> waits = probe.waits()[i];
    if (waits.empty()) {
      continue;
    }
    std::sort(waits.begin(), waits.end());
    std::printf("  %-11s median %8.3f ms  max %8.3f ms  (%zu reads)\n", probe.targets()[i].daemon,
                waits[waits.size() / 2], waits.back(), waits.size());
  }
  return statuses == std::vector<int>{0, 0, 0} ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pollMs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (changes <= 0 || pollMs <= 0) {
    std::fprintf(stderr, "usage: %s [changes] [EVSE poll period in ms]\n", argv[0]);
    return 2;
  }
  Glib::init();
  Gio::init();
  try {
    return run(changes, pollMs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gatewarden_session_latency: %s\n", e.what());
    return 1;
  }
}
