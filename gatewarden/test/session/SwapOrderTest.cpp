// A car comes in place of another at a charger that is still on, in the
// orders a new driver's tap meets the other events: given while tessard is
// away, at its return, during the new car's wait, while gatewarden hangs,
// while the back end decides, with the earlier driver's card, after a disk
// fault left tessard's record behind, after tessard's record was lost and
// the board started anew with its count back, with gatewarden restarted
// while the new car waits, and under free charging; at tessard's name, queued at a
// hung gatewarden after tessard published the new car, and after morvend
// restarted during the swap; and a car that leaves while tessard and
// gatewarden are away, with a new one plugged in after tessard's start while
// gatewarden's word is not known yet; and, with all three running, a board
// without a clock that starts anew unseen while the cars change places
// within one of tessard's readings. The real tessard on the board
// simulator, gatewarden and morvend on a private bus.
//
// Each row checks what one car, one session asks for, on the bus and at the
// board: the earlier car's transaction ends (its TransactionStatus 0), and
// the new car charges only in a transaction of its own (a later
// TransactionStartTime) on an authorisation bound to its VehicleSession, of
// a tag presented for it, or free charging's; meanwhile it waits for a tap.
// morvend never announces Charging outside that new transaction, and the
// board gets no "enable" between the swap and the tap that authorised the
// new car. A tap that cannot be told from the earlier driver's authorisation
// may be withdrawn: the driver taps again.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "MainLoopPump.hpp"
#include "MorvendProcess.hpp"
#include "StackFixture.hpp"
#include "WallboxStack.hpp"
#include "gatewarden/test/support/Peers.hpp"
#include "kexsim/BoardState.hpp"

namespace gatewarden::session {
namespace {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

// The driver of the session before the earlier one (StaleRecord).
constexpr const char* kDriverEarliest = "CARD-0003";
constexpr const char* kFreeChargingInfo = "('#FreeCharging', uint32 5, @a{sv} {})";
constexpr int kLongCall_ms = 40000;

// When the new driver taps.
enum class Tap {
  WhileTessardIsAway,
  AtTessardsReturn,  // as soon as whoever ended is back
  DuringTheWait,     // once the earlier transaction and authorisation have ended
  WhileGatewardenHangs,
  AfterGatewardenRestarted,  // killed and started again while the new car waits
  None,                      // free charging
  // Queued at gatewarden, hung since before tessard's return, after tessard
  // published the new car's identity; gatewarden resumed then.
  AtAResumedGatewarden,
  AtTessardsName,  // as soon as tessard owns its name again
  // morvend killed while tessard is away, both back while gatewarden hangs;
  // the tap once the earlier transaction and authorisation have ended.
  AfterMorvendRestartedWhileGatewardenHangs,
};

// Who is away while the cars change places, and how they ended.
enum class Away {
  TessardKilled,
  TessardStopped,
  AllThreeKilled,  // tessard, gatewarden and morvend
  AllThreeStopped,
  // tessard and gatewarden killed; gatewarden comes back only after
  // tessard's own wait for it is over, with the earlier authorisation stored.
  TessardThenGatewardenAfterItsWait,
  // tessard and gatewarden killed; gatewarden comes back once tessard has
  // read the new car, long before tessard's own wait for it is over.
  TessardAndGatewarden,
  Nobody,  // all three run throughout
};

// How the board carries out tessard's disable: at once (it reports the
// charger idle), or late (it reports the car charging on for a few polls).
enum class Board { IdleAtDisable, IdleLater };

enum class Setting {
  Plain,
  SameTag,         // the new driver taps with the earlier driver's card
  BackEndDecides,  // AuthorizeRemoteTxRequests; the back end holds its answer to the new driver's tap
  StaleRecord,     // a disk fault left tessard's record at the session before the earlier one
  FreeCharging,
  // While tessard is away the board starts anew (its clock and its charger
  // back at their reset state) and its count starts again: the new car is
  // counted at the earlier car's number.
  BoardStartedAnew,
  // As BoardStartedAnew, and tessard's record of the charge is lost
  // meanwhile (removed): nothing tells the start of the reboot, and the
  // count is back at the number the record held.
  RecordLostAndBoardStartedAnew,
  // tessard sees the swap and switches the charger off, but the board drops
  // the "disable"; tessard is killed before it is sent again.
  SwitchOffLost,
  // Nothing changes while tessard is away: the earlier car leaves while
  // tessard sets the board up again, and the new car plugs in two
  // exchanges (about 1 s at tessard's own pace) later.
  SwapDuringTheStart,
  // The earlier car leaves while tessard is away and the charger stays on
  // (the board reports its charger state 0 without a car, enabled or not);
  // the new car plugs in once tessard has started.
  NewCarAfterTheStart,
  // tessard runs, at the row's pace, on a board without a clock. Between
  // two of its readings the board starts anew (its charger back off, at its
  // reset limit) and the earlier car leaves for the new one: the next
  // reading finds the charger idle under a vehicle, the count one more.
  ResetAndSwapWithinAReading,
  // tessard runs, at the row's pace. The board starts anew under the
  // charging car and is deaf 8 s, longer than the silence tessard leaves
  // out of its reset bridge (6 s); within it the earlier car left for the
  // new one, which neither the pilot nor the count shows: the count stays,
  // or (CountZeroed) starts again from 0.
  SilentSwap,
  SilentSwapCountZeroed,
};

// Whether the rule tells the tap is the new car's (it must charge it), or
// not (it may be withdrawn, and the driver taps again).
enum class Kept { Must, MayBeWithdrawn };

struct Row {
  const char* name;
  Tap tap;
  Away away;
  Setting setting;
  Pacing pacing;
  Board board;
  Kept kept;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

bool killed(Away away) {
  return away == Away::TessardKilled || away == Away::AllThreeKilled ||
         away == Away::TessardThenGatewardenAfterItsWait || away == Away::TessardAndGatewarden;
}
bool allThree(Away away) { return away == Away::AllThreeKilled || away == Away::AllThreeStopped; }

using Values = std::map<std::string, Glib::VariantBase>;

// The values a recorded PropertiesChanged of `path` changed; none for
// another object.
std::optional<Values> changedOn(const SignalRecorder::Received& signal, const std::string& path) {
  if (signal.path != path) {
    return std::nullopt;
  }
  Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> changed;
  signal.parameters.get_child(changed, 1);
  Values values;
  for (const auto& [name, value] : changed.get()) {
    values[name] = value;
  }
  return values;
}

std::uint32_t u32(const Glib::VariantBase& value) {
  return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
}

class SwapOrders : public TessardTenthFixture<::testing::TestWithParam<Row>> {
 protected:
  void SetUp() override {
    TessardTenthFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const Row& row = GetParam();
    if (row.board == Board::IdleAtDisable) {
      stack().board().modify([](kexsim::BoardState& s) { s.disableIdlesCharger = true; });
    }
    if (row.setting == Setting::ResetAndSwapWithinAReading) {
      // A board that never had a clock, and tessard at the row's pace.
      stack().tessard.end(Ending::Terminated);
      stack().board().modify([](kexsim::BoardState& s) {
        s.clockKept = false;
        s.systemTime_s = 0;
      });
      stack().tessard.start(tessardOptions(row.pacing));
    }
    if (row.setting == Setting::FreeCharging) {
      ASSERT_EQ(stack().configureGatewarden({{"FreeCharging", Glib::Variant<bool>::create(true)}}), "");
    }
    if (row.setting == Setting::BackEndDecides) {
      centrald_ = std::make_unique<test::FakeCentrald>(stack().bus.address(), 0);
      centrald_->replyWith(0);
      ASSERT_EQ(stack().configureGatewarden({{"AuthorizeRemoteTxRequests", Glib::Variant<bool>::create(true)}}), "");
      ASSERT_TRUE(stack().gatewarden.waitForOutput("Back end online (BackendConnectionStatus 0)", 10s))
          << stack().gatewardenOutput();
    }
    signals_ = std::make_unique<SignalRecorder>(stack().bus.connect(), "org.freedesktop.DBus.Properties",
                                                "PropertiesChanged");
  }

  const Row& row() { return GetParam(); }
  bool free() { return row().setting == Setting::FreeCharging; }

  // The earlier car charges, and tessard's record holds its plug-in; the
  // start time of its transaction. With a stale record: a session before
  // it was recorded, then the disk failed, and the earlier car came, was
  // authorised and charges unrecorded.
  std::uint32_t chargeTheEarlierCar() {
    if (free()) {
      stack().vehicle(1, 0);
      EXPECT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 10s)) << stack().tessard.output();
      stack().vehicle(2, 2);
      EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
      EXPECT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
      return morvend("TransactionStartTime");
    }
    if (row().setting != Setting::StaleRecord) {
      const std::uint32_t started = charge(kDriverBefore);
      EXPECT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
      return started;
    }
    charge(kDriverEarliest);
    EXPECT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
    std::filesystem::rename(stack().tessard.runtime.path(), aside());
    stack().vehicle(0, 0);
    EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 0u; }, 20s))
        << stack().morvend.output();
    EXPECT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 20s)) << stack().gatewardenOutput();
    return charge(kDriverBefore);
  }

  std::string aside() { return stack().tessard.runtime.path() + ".aside"; }

  // tessard ends (with gatewarden and morvend, as the row says); the car
  // leaves and another plugs in at the charger that is still on: it draws
  // at once.
  void swap() {
    const Ending ending = killed(row().away) ? Ending::Killed : Ending::Terminated;
    if (allThree(row().away) || row().away == Away::TessardThenGatewardenAfterItsWait ||
        row().away == Away::TessardAndGatewarden) {
      stack().gatewarden.end(ending);
    }
    if (allThree(row().away)) {
      stack().morvend.end(ending);
    }
    if (row().setting == Setting::SwitchOffLost) {
      // The swap while tessard runs: it takes the new car's identity and
      // sends "disable", which the board drops; then it is killed.
      kexsim::FaultSettings dropDisables = stack().board().faultSettings();
      dropDisables.onlyCommand = "disable";
      stack().board().setFaultSettings(dropDisables);
      stack().board().setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
      swapMark_ = stack().boardMark();
      const std::uint64_t plugCycles = stack().board().state().plugCycles;
      stack().vehicle(0, 0);
      stack().vehicle(2, 2);
      ASSERT_TRUE(stack().board().waitForRequest(
          [&](const kexsim::LoggedRequest& r) {
            return r.index >= swapMark_ && r.command == "disable" && r.outcome == kexsim::Outcome::Silenced;
          },
          20s))
          << stack().tessard.output();
      stack().tessard.end(ending);
      stack().board().clearFaults();
      ASSERT_TRUE(chargerEnabled()) << "the switch-off was lost";
      ASSERT_EQ(stack().board().state().plugCycles, plugCycles + 1);
      return;
    }
    if (row().setting == Setting::SilentSwap || row().setting == Setting::SilentSwapCountZeroed) {
      swapMark_ = stack().boardMark();
      stack().board().setBootTime(8000ms);
      stack().board().reboot();
      if (row().setting == Setting::SilentSwapCountZeroed) {
        stack().board().modify([](kexsim::BoardState& s) { s.plugCycles = 0; });
      }
      ASSERT_TRUE(testtools::eventually([&] { return !stack().board().booting(); }, 20s));
      stack().board().setBootTime(50ms);
      return;
    }
    if (row().setting == Setting::ResetAndSwapWithinAReading) {
      swapMark_ = stack().boardMark();
      const std::uint64_t plugCycles = stack().board().state().plugCycles;
      stack().board().modify([](kexsim::BoardState& s) {
        kexsim::applyBoot(s);
        s.pilotState = 1;
        ++s.plugCycles;
      });
      ASSERT_EQ(stack().board().state().plugCycles, plugCycles + 1);
      return;
    }
    stack().tessard.end(ending);
    if (row().setting == Setting::StaleRecord) {
      std::filesystem::rename(aside(), stack().tessard.runtime.path());
      ASSERT_TRUE(recorded(stack(), 1)) << "the record is stale: "
                                        << stack().tessard.runtime.read("vehicleSession.json");
    }
    swapMark_ = stack().boardMark();
    if (row().setting == Setting::SwapDuringTheStart) {
      return;  // bringBack() swaps the cars
    }
    if (row().setting == Setting::NewCarAfterTheStart) {
      leftMark_ = swapMark_;
      stack().vehicle(0, 0);
      ASSERT_TRUE(chargerEnabled());
      ASSERT_EQ(stack().board().state().chargerState, 0);
      return;  // bringBack() plugs the new car in
    }
    std::uint64_t plugCycles = stack().board().state().plugCycles;
    if (row().setting == Setting::RecordLostAndBoardStartedAnew) {
      std::filesystem::remove(stack().tessard.runtime.path("vehicleSession.json"));
    }
    if (row().setting == Setting::BoardStartedAnew || row().setting == Setting::RecordLostAndBoardStartedAnew) {
      stack().board().reboot();
      ASSERT_TRUE(testtools::eventually([&] { return !stack().board().booting(); }, 10s));
      stack().board().modify([&](kexsim::BoardState& s) { s.plugCycles = plugCycles - 1; });
      --plugCycles;
    }
    stack().vehicle(0, 0);
    stack().vehicle(2, 2);
    ASSERT_EQ(stack().board().state().plugCycles, plugCycles + 1);
  }

  // Whether tessard, started again, has read the board's EVSE status.
  bool awaitTheStartsFirstReading() {
    return stack()
        .board()
        .waitForRequest(
            [&](const kexsim::LoggedRequest& r) {
              return r.index >= swapMark_ && r.command == "status_ext" && r.outcome == kexsim::Outcome::Answered;
            },
            20s)
        .has_value();
  }

  // The cars change places while tessard sets the board up again: once it
  // has read the board (the earlier car there), the car leaves, and the new
  // one plugs in after two more exchanges. The board positions of both.
  void swapDuringTheStart() {
    ASSERT_TRUE(awaitTheStartsFirstReading()) << stack().tessard.output();
    const std::uint64_t plugCycles = stack().board().state().plugCycles;
    leftMark_ = stack().boardMark();
    stack().vehicle(0, 0);
    ASSERT_TRUE(stack().board().waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index >= leftMark_ + 1 && r.done; }, 20s));
    pluggedMark_ = stack().boardMark();
    stack().vehicle(2, 2);
    ASSERT_EQ(stack().board().state().plugCycles, plugCycles + 1);
  }

  // tessard has started and read the connector empty, with gatewarden
  // away: the new car plugs in, and draws whenever the charger lets it; its
  // count is read.
  void newCarAfterTheStart() {
    ASSERT_TRUE(awaitTheStartsFirstReading()) << stack().tessard.output();
    const std::uint64_t plugCycles = stack().board().state().plugCycles;
    pluggedMark_ = stack().boardMark();
    stack().board().modify([](kexsim::BoardState& s) { s.vehicleFollowsCharger = true; });
    stack().vehicle(2, 2);
    ASSERT_EQ(stack().board().state().plugCycles, plugCycles + 1);
    ASSERT_TRUE(stack().board().waitForRequest(
        [&](const kexsim::LoggedRequest& r) {
          return r.index >= pluggedMark_ && r.command == "statistics" && r.outcome == kexsim::Outcome::Answered;
        },
        20s))
        << stack().tessard.output();
    ASSERT_TRUE(stack().tessard.polled(2));
    EXPECT_FALSE(chargerEnabled()) << "nothing authorises the new car\n" << stack().tessard.output();
    EXPECT_EQ(stack().board().state().chargerState, 0) << "the new car draws";
  }

  // The bound of the charger's switch, from the board's log: once tessard
  // has made a reading that shows the earlier car gone (an EVSE status
  // between the car's leaving and the new car's plug-in, or the first count
  // after the plug-in), the charger's "disable" is at most one exchange
  // behind it: the exchange in flight when tessard learnt it.
  void expectOffWithinOneExchangeOfTheReading() {
    std::optional<std::size_t> reading;
    std::optional<std::size_t> disable;
    const auto log = stack().board().requests();
    for (const auto& r : log) {
      if (r.outcome != kexsim::Outcome::Answered) {
        continue;
      }
      const bool showsEmpty = r.command == "status_ext" && r.index >= leftMark_ && r.index < pluggedMark_;
      const bool counts = r.command == "statistics" && r.index >= pluggedMark_;
      if (!reading && (showsEmpty || counts)) {
        reading = r.index;
      }
      if (!disable && r.command == "disable" && r.index >= leftMark_) {
        disable = r.index;
      }
    }
    ASSERT_TRUE(reading) << stack().tessard.output();
    ASSERT_TRUE(disable) << stack().tessard.output();
    EXPECT_LE(*disable, *reading + 2) << "the disable came " << *disable - *reading
                                      << " requests after the reading that showed the earlier car gone\n"
                                      << stack().tessard.output();
  }

  // Whoever ended starts again; tessard, at the row's pace, switches the
  // charger off at once (the car there is another one, whatever the tag).
  // A late board idles the charger a few polls later, or (without
  // `idleLateBoard`) only at boardIdles(): until then only tessard's
  // VehicleSession tells morvend that the car drawing is another one.
  void bringBack(bool idleLateBoard = true) {
    const bool together = allThree(row().away);
    const bool gatewardenLate = row().away == Away::TessardThenGatewardenAfterItsWait;
    if (gatewardenLate) {
      stack().tessard.options().environment["TESSARD_TIME_SCALE"] = "100";  // waits 600 ms for gatewarden
    }
    const bool startSwap = row().setting == Setting::SwapDuringTheStart;
    const bool newCarLater = row().setting == Setting::NewCarAfterTheStart;
    if (newCarLater) {
      // Its own wait for gatewarden (60 s) outlasts the new car's plug-in.
      stack().tessard.options().environment["TESSARD_TIME_SCALE"] = "1";
    }
    if (row().away != Away::Nobody) {
      stack().tessard.start(tessardOptions(row().pacing), !together && !startSwap);
    }
    if (startSwap) {
      ASSERT_NO_FATAL_FAILURE(swapDuringTheStart());
    }
    if (newCarLater) {
      ASSERT_NO_FATAL_FAILURE(newCarAfterTheStart());
      expectOffWithinOneExchangeOfTheReading();
      stack().restartGatewarden();
    }
    if (together) {
      stack().gatewarden.startAgain(false);
      stack().morvend.start();
      ASSERT_TRUE(stack().awaitGatewarden(30s)) << stack().gatewardenOutput();
    }
    EXPECT_TRUE(stack().boardReceived("disable", swapMark_, 20s)) << stack().tessard.output();
    if (startSwap) {
      expectOffWithinOneExchangeOfTheReading();
    }
    if (row().setting == Setting::SwitchOffLost) {
      // Off as soon as the board has been read, before the set-up's
      // settings and its clock: it was on for the earlier car's identity.
      const auto disable = stack().board().waitForRequest(
          [&](const kexsim::LoggedRequest& r) { return r.index >= swapMark_ && r.command == "disable" && r.done; },
          0ms);
      const auto clock = stack().board().waitForRequest(
          [&](const kexsim::LoggedRequest& r) { return r.index >= swapMark_ && r.command == "systime"; }, 20s);
      ASSERT_TRUE(disable && clock) << stack().tessard.output();
      EXPECT_LT(disable->index, clock->index) << stack().tessard.output();
    }
    if (gatewardenLate) {
      ASSERT_TRUE(stack().tessard.logged(
          4, "gatewarden's authorisation of power board 1 not read within 600 ms: not authorised until it is", 20s))
          << stack().tessard.output();
      stack().restartGatewarden();
    }
    if (idleLateBoard) {
      boardIdles();
    }
  }
  void boardIdles() {
    if (row().board == Board::IdleLater) {
      ASSERT_TRUE(stack().tessard.polled(2));
      stack().vehicle(2, 0);
    }
  }

  // The next value of tessard's VehicleSession after `before`.
  std::string theVehicleThereNow(const std::string& before) {
    std::string now;
    EXPECT_TRUE(testtools::eventually(
        [&] {
          now = stack().vehicleSession();
          return now.size() == 32 && now != before;
        },
        20s))
        << now << "\n"
        << stack().tessard.output();
    return now;
  }

  // Whether morvend has announced the end of a transaction since the swap,
  // among the signals `all` recorded.
  bool earlierTransactionEnded(const std::vector<SignalRecorder::Received>& all) {
    const std::vector<SignalRecorder::Received> sinceTheSwap(all.begin() + static_cast<std::ptrdiff_t>(from_),
                                                             all.end());
    const auto statuses = changedValues<guint32>(sinceTheSwap, kMorvendConnector, "TransactionStatus");
    return std::find(statuses.begin(), statuses.end(), 0u) != statuses.end();
  }
  bool awaitTheEarlierTransactionsEnd() {
    return signals_->waitUntil([&](const auto& all) { return earlierTransactionEnded(all); }, 20s);
  }

  // The new car waits: the earlier transaction (started at `earlier`) and
  // authorisation have ended, and nothing charges it.
  void expectTheNewCarWaits(std::uint32_t earlier) {
    EXPECT_TRUE(awaitTheEarlierTransactionsEnd()) << stack().morvend.output();
    EXPECT_TRUE(stack().morvend.waitUntil([&] { return morvend("TransactionStatus") == 0u; }, 20s))
        << stack().morvend.output();
    // A tessard killed before its switch-off reached the board leaves the
    // charger on: read at its start before its disable goes out, the new car
    // draws, and a car that draws has a transaction of its own, ended with
    // the draw. Never the earlier one again.
    const std::uint32_t lastStart = morvend("TransactionStartTime");
    if (killed(row().away)) {
      EXPECT_GE(lastStart, earlier) << stack().morvend.output();
    } else {
      EXPECT_EQ(lastStart, earlier) << stack().morvend.output();
    }
    EXPECT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 20s)) << stack().gatewardenOutput();
    ASSERT_TRUE(stack().tessard.polled(3));
    EXPECT_FALSE(chargerEnabled()) << stack().tessard.output();
  }

  // A tap for the new car; the board's position before it.
  std::size_t tap(const char* tag) {
    const std::size_t mark = stack().boardMark();
    EXPECT_EQ(stack().authorise(tag), "");
    return mark;
  }
  std::future<std::string> tapLater(const char* tag) {
    return std::async(std::launch::async, [this, tag] { return stack().authorise(tag, kLongCall_ms); });
  }
  // The tap, while the back end holds its answer: asked of it, and waiting.
  std::future<std::string> tapWhileTheBackEndDecides(const char* tag) {
    centrald_->hold();
    const std::size_t asked = centrald_->authorizeCalls();
    std::future<std::string> answer = tapLater(tag);
    EXPECT_TRUE(testtools::eventually([&] { return centrald_->authorizeCalls() > asked; }, 10s))
        << stack().gatewardenOutput();
    return answer;
  }

  // Once gatewarden has taken both the tap and the new vehicle: whether the
  // tap is in force for it (else it was withdrawn with the earlier car's).
  bool tapTakenForTheNewCar(const std::string& now) {
    std::optional<std::uint32_t> status;
    std::string session;
    EXPECT_TRUE(testtools::eventually(
        [&] {
          status = stack().authStatus();
          session = stack().authorizedSession();
          return status == 0u || (status == 1u && session == now);
        },
        20s))
        << session << "\n"
        << stack().gatewardenOutput();
    return status == 1u && session == now;
  }

  // The new car charges on the authorisation given after `granted`, bound
  // to it, in a transaction of its own; the board was enabled only after
  // that authorisation.
  void expectTheNewCarCharges(std::size_t granted, const char* tag, const std::string& now, std::uint32_t earlier) {
    if (free()) {
      EXPECT_TRUE(testtools::eventually([&] { return chargerEnabled(); }, 20s)) << stack().tessard.output();
    } else {
      EXPECT_TRUE(stack().boardReceived("enable", granted, 20s)) << stack().tessard.output();
    }
    stack().vehicle(2, 2);
    // Until morvend has read tessard since its return, it stays where it
    // was (the earlier car's Charging, in the earlier transaction): the new
    // car charges once one read shows Charging in a transaction begun after
    // the earlier one. No read shows Charging without a transaction.
    std::optional<ChargingRead> read;
    std::size_t chargingWithoutTransaction = 0;
    const bool charging = stack().morvend.waitUntil(
        [&] {
          read = morvendCharging();
          const bool inCharging = read && read->status == kStatusCharging;
          chargingWithoutTransaction += inCharging && read->transaction != 1 ? 1 : 0;
          return inCharging && read->transaction == 1 && read->started > earlier;
        },
        20s);
    EXPECT_TRUE(charging) << "the last read: "
                          << (read ? "Status " + std::to_string(read->status) + ", TransactionStatus " +
                                         std::to_string(read->transaction) + ", TransactionStartTime " +
                                         std::to_string(read->started)
                                   : std::string("failed"))
                          << " (the earlier transaction began at " << earlier << ")\n"
                          << stack().morvend.output() << "\ntessard:\n"
                          << stack().tessard.output();
    EXPECT_EQ(chargingWithoutTransaction, 0u)
        << "reads of morvend that showed Charging without a transaction\n" << stack().morvend.output();
    EXPECT_EQ(stack().authStatus(), 1u) << stack().gatewardenOutput();
    EXPECT_EQ(stack().authorizedSession(), free() ? "" : now);
    EXPECT_EQ(stack().authorizedTag(),
              free() ? kFreeChargingInfo : "('" + std::string(tag) + "', uint32 0, @a{sv} {})");
    if (!free()) {
      for (const auto& request : stack().board().requests()) {
        EXPECT_FALSE(request.index >= swapMark_ && request.index < granted && request.command == "enable")
            << "the board was enabled before the new car's authorisation (request " << request.index << ")\n"
            << stack().tessard.output();
      }
    }
  }

  // morvend's signals since the swap, in order: the first transaction to
  // end is the earlier one (the start time it had, `earlier`), no
  // transaction begins before that end, each one after it begins later
  // than the earlier one, and the connector is Charging only while such a
  // new transaction runs.
  void expectChargingOnlyInANewTransaction(std::uint32_t earlier) {
    bool ended = false;
    bool running = true;             // the earlier transaction ran at the swap
    std::uint32_t current = earlier;  // the start of the last transaction signalled
    std::string seen;
    const auto all = signals_->received();
    for (std::size_t i = from_; i < all.size(); ++i) {
      const auto values = changedOn(all[i], kMorvendConnector);
      if (!values) {
        continue;
      }
      for (const auto& [name, value] : *values) {
        seen += " " + name + "=" + value.print(false);
      }
      seen += ";";
      if (values->count("TransactionStatus")) {
        running = u32(values->at("TransactionStatus")) != 0;
        if (!running) {
          EXPECT_TRUE(ended || current == earlier) << "another transaction ended first:" << seen;
          ASSERT_TRUE(values->count("TransactionStopTime")) << seen;
          EXPECT_GE(u32(values->at("TransactionStopTime")), earlier) << seen;
          ended = true;
        } else {
          EXPECT_TRUE(ended) << "a transaction went on or began before the earlier one ended:" << seen;
          ASSERT_TRUE(values->count("TransactionStartTime")) << seen;
          current = u32(values->at("TransactionStartTime"));
          EXPECT_GT(current, earlier) << seen;
        }
      }
      if (values->count("Status") && u32(values->at("Status")) == kStatusCharging) {
        EXPECT_TRUE(running && current > earlier) << "Charging outside a transaction of the new car:" << seen;
      }
    }
    EXPECT_TRUE(ended) << "the earlier transaction did not end:" << seen;
  }

  // A tap sent to gatewarden without waiting for its answer; the bus has
  // routed it (also to a gatewarden that hangs) once this returns, after
  // everything that reached gatewarden before it.
  struct QueuedTap {
    Glib::RefPtr<Gio::DBus::Connection> client;
    std::shared_ptr<std::optional<std::string>> answer;  // "" or the error, once answered
  };
  QueuedTap queueTap(const char* tag) {
    QueuedTap queued{stack().bus.connect(), std::make_shared<std::optional<std::string>>()};
    const auto client = queued.client;
    const auto answer = queued.answer;
    client->call(
        kGatewarden1, kManagement1, "RemoteAuthorization",
        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag)),
        [client, answer](const Glib::RefPtr<Gio::AsyncResult>& result) {
          try {
            client->call_finish(result);
            *answer = "";
          } catch (const Glib::Error& error) {
            *answer = error.what().raw();
          }
        },
        kGatewardenName, testtools::scaledCallTimeout(kLongCall_ms));
    testtools::roundTrip(client);
    return queued;
  }
  std::string answerOf(const QueuedTap& queued) {
    EXPECT_TRUE(testtools::pumpUntil([&] { return queued.answer->has_value(); },
                                     std::chrono::milliseconds(kLongCall_ms)));
    return queued.answer->value_or("no answer");
  }

  // Status, TransactionStatus and TransactionStartTime of morvend's
  // connector in one GetAll: morvend answers it in one pass of its main
  // loop, so no event cycle of tessard's or gatewarden's values comes
  // between them. None when the read fails or lacks one of them.
  struct ChargingRead {
    std::uint32_t status;
    std::uint32_t transaction;
    std::uint32_t started;
  };
  std::optional<ChargingRead> morvendCharging() {
    const auto all =
        stack().morvend.call(kMorvendConnector, "org.freedesktop.DBus.Properties", "GetAll",
                             Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(kCharging)));
    if (!all.ok) {
      return std::nullopt;
    }
    Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> values;
    all.reply.get_child(values, 0);
    const auto properties = values.get();
    const auto value = [&](const char* name) -> std::optional<std::uint32_t> {
      const auto found = properties.find(name);
      if (found == properties.end() || !found->second.is_of_type(Glib::Variant<guint32>::variant_type())) {
        return std::nullopt;
      }
      return u32(found->second);
    };
    const auto status = value("Status");
    const auto transaction = value("TransactionStatus");
    const auto started = value("TransactionStartTime");
    if (!status || !transaction || !started) {
      return std::nullopt;
    }
    return ChargingRead{*status, *transaction, *started};
  }

  // A u property of morvend's connector, none when its read fails (a value
  // morvend does not know).
  std::optional<std::uint32_t> morvendRead(const char* property) {
    const Glib::VariantBase value = stack().morvend.property(kMorvendConnector, kCharging, property);
    if (!value.gobj() || !value.is_of_type(Glib::Variant<guint32>::variant_type())) {
      return std::nullopt;
    }
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
  }

  // Until morvend reads the earlier transaction (started at `earlier`) as
  // ended: every read of it made while tessard's VehicleSession is another
  // car's than `before` finds it not running (not known, or ended).
  void expectTheEarlierTransactionNeverRunsBesideTheNewCar(const std::string& before, std::uint32_t earlier) {
    std::size_t readsBesideTheNewCar = 0;
    std::size_t runningBesideTheNewCar = 0;
    const bool ended = testtools::eventually(
        [&] {
          // tessard's identity never comes back: read first, it holds at
          // morvend's read too.
          const std::string vehicle = stack().vehicleSession();
          const bool anotherCar = vehicle.size() == 32 && vehicle != before;
          const auto status = morvendRead("TransactionStatus");
          const auto started = morvendRead("TransactionStartTime");
          if (anotherCar) {
            ++readsBesideTheNewCar;
            runningBesideTheNewCar += status == 1u && started == earlier ? 1 : 0;
          }
          return anotherCar && status == 0u;
        },
        20s);
    EXPECT_TRUE(ended) << stack().morvend.output();
    EXPECT_GT(readsBesideTheNewCar, 0u);
    EXPECT_EQ(runningBesideTheNewCar, 0u)
        << "reads of morvend that served the earlier transaction as running while the new car was there\n"
        << stack().morvend.output();
  }

  std::unique_ptr<test::FakeCentrald> centrald_;  // the back end, for BackEndDecides
  std::unique_ptr<SignalRecorder> signals_;       // every PropertiesChanged on the bus
  std::size_t from_ = 0;                          // the first of signals_ after the swap
  std::size_t swapMark_ = 0;                      // the board's first request after the swap
  // SwapDuringTheStart, NewCarAfterTheStart: the board's first request after
  // the earlier car left, and after the new car plugged in.
  std::size_t leftMark_ = 0;
  std::size_t pluggedMark_ = 0;
};

TEST_P(SwapOrders, TheEarlierTransactionEndsAndTheNewCarChargesOnlyOnItsOwn) {
  const Row& r = row();
  const std::uint32_t earlier = chargeTheEarlierCar();
  ASSERT_FALSE(HasFailure());
  const std::string before = stack().vehicleSession();
  ASSERT_EQ(before.size(), 32u) << before;
  // A new transaction starts in a later second than the one before.
  ASSERT_TRUE(testtools::eventually([&] { return wallClock_s() > earlier; }, 5s));
  // morvend publishes a status once it has lasted, after its property
  // shows it: the earlier car's Charging comes before the swap's signals.
  ASSERT_TRUE(signals_->waitUntil(
      [](const auto& all) {
        const auto published = changedValues<guint32>(all, kMorvendConnector, "Status");
        return !published.empty() && published.back() == kStatusCharging;
      },
      10s))
      << stack().morvend.output();
  from_ = signals_->received().size();
  ASSERT_NO_FATAL_FAILURE(swap());

  const char* tag = r.setting == Setting::SameTag ? kDriverBefore : kDriverAfter;
  std::size_t granted = swapMark_;
  std::future<std::string> slowTap;
  switch (r.tap) {
    case Tap::WhileTessardIsAway:
      if (r.setting == Setting::BackEndDecides) {
        // tessard comes back while the back end decides on the tap: the
        // earlier transaction ends meanwhile, and the car does not charge.
        slowTap = tapWhileTheBackEndDecides(tag);
        ASSERT_NO_FATAL_FAILURE(bringBack(false));
        EXPECT_TRUE(awaitTheEarlierTransactionsEnd()) << stack().morvend.output();
        ASSERT_NO_FATAL_FAILURE(boardIdles());
        ASSERT_TRUE(stack().tessard.polled(3));
        EXPECT_FALSE(chargerEnabled()) << stack().tessard.output();
        centrald_->release();
        EXPECT_EQ(slowTap.get(), "");
      } else {
        granted = tap(tag);
        ASSERT_NO_FATAL_FAILURE(bringBack());
      }
      break;
    case Tap::AtTessardsReturn:
      ASSERT_NO_FATAL_FAILURE(bringBack());
      granted = tap(tag);
      break;
    case Tap::DuringTheWait:
      ASSERT_NO_FATAL_FAILURE(bringBack());
      ASSERT_NO_FATAL_FAILURE(expectTheNewCarWaits(earlier));
      if (r.setting == Setting::BackEndDecides) {
        granted = stack().boardMark();
        slowTap = tapWhileTheBackEndDecides(tag);
        ASSERT_TRUE(stack().tessard.polled(3));
        EXPECT_FALSE(chargerEnabled()) << stack().tessard.output();
        centrald_->release();
        EXPECT_EQ(slowTap.get(), "");
      } else {
        granted = tap(tag);
      }
      break;
    case Tap::WhileGatewardenHangs: {
      // gatewarden does not answer from before tessard's return until after
      // the tap, longer than tessard's reads of it wait: tessard keeps the
      // charger off and morvend ends the earlier transaction meanwhile.
      Hung hung(stack().gatewarden);
      ASSERT_NO_FATAL_FAILURE(bringBack(false));
      EXPECT_TRUE(stack().tessard.logged(4, "Reading gatewarden (", 10s)) << stack().tessard.output();
      granted = stack().boardMark();
      slowTap = tapLater(tag);
      EXPECT_TRUE(awaitTheEarlierTransactionsEnd()) << stack().morvend.output();
      ASSERT_NO_FATAL_FAILURE(boardIdles());
      ASSERT_TRUE(stack().tessard.polled(3));
      EXPECT_FALSE(chargerEnabled()) << stack().tessard.output();
      hung.resume();
      EXPECT_EQ(slowTap.get(), "");
      break;
    }
    case Tap::AfterGatewardenRestarted:
      ASSERT_NO_FATAL_FAILURE(bringBack());
      ASSERT_NO_FATAL_FAILURE(expectTheNewCarWaits(earlier));
      stack().gatewarden.end(Ending::Killed);
      stack().restartGatewarden();
      EXPECT_EQ(stack().authStatus(), 0u) << stack().gatewardenOutput();
      granted = tap(tag);
      break;
    case Tap::None:
      ASSERT_NO_FATAL_FAILURE(bringBack());
      break;
    case Tap::AtAResumedGatewarden: {
      Hung hung(stack().gatewarden);
      ASSERT_NO_FATAL_FAILURE(bringBack(false));
      theVehicleThereNow(before);
      granted = stack().boardMark();
      const QueuedTap queued = queueTap(tag);
      ASSERT_NO_FATAL_FAILURE(boardIdles());
      hung.resume();
      EXPECT_EQ(answerOf(queued), "");
      break;
    }
    case Tap::AtTessardsName:
      stack().tessard.start(tessardOptions(row().pacing));
      granted = tap(tag);
      EXPECT_TRUE(stack().boardReceived("disable", swapMark_, 20s)) << stack().tessard.output();
      ASSERT_NO_FATAL_FAILURE(boardIdles());
      break;
    case Tap::AfterMorvendRestartedWhileGatewardenHangs: {
      // morvend's record holds the earlier transaction as running: nothing
      // ended it while tessard was away.
      stack().morvend.end(Ending::Killed);
      {
        // At its own pace: its stored session waits for gatewarden's
        // values as long as on a device (10 s), longer than tessard's return.
        Hung hung(stack().gatewarden);
        stack().morvend.start({{"MORVEND_TIME_SCALE", "1"}});
        ASSERT_NO_FATAL_FAILURE(bringBack(false));
        expectTheEarlierTransactionNeverRunsBesideTheNewCar(before, earlier);
      }
      ASSERT_NO_FATAL_FAILURE(boardIdles());
      ASSERT_NO_FATAL_FAILURE(expectTheNewCarWaits(earlier));
      granted = tap(tag);
      break;
    }
  }
  const std::string now = theVehicleThereNow(before);
  if (r.tap != Tap::None) {
    const bool kept = tapTakenForTheNewCar(now);
    RecordProperty("tap", kept ? "taken for the new car" : "withdrawn with the earlier car's authorisation");
    if (!kept) {
      EXPECT_EQ(r.kept, Kept::MayBeWithdrawn) << "the tap for the new car was withdrawn";
      // The new car waits for a tap of its own, and its driver taps again.
      ASSERT_NO_FATAL_FAILURE(expectTheNewCarWaits(earlier));
      granted = tap(tag);
      EXPECT_TRUE(tapTakenForTheNewCar(now));
    }
  }
  expectTheNewCarCharges(granted, tag, now, earlier);
  expectChargingOnlyInANewTransaction(earlier);
}

// A few rows per order, the kinds of absence and the late board spread over
// them; tessard's own pace in a few.
INSTANTIATE_TEST_SUITE_P(
    OneCarOneSession, SwapOrders,
    ::testing::Values(
        Row{"TapWhileTessardIsAway", Tap::WhileTessardIsAway, Away::TessardKilled, Setting::Plain, Pacing::Fast,
            Board::IdleAtDisable, Kept::MayBeWithdrawn},
        Row{"TapWhileTessardIsAway_AtItsOwnPace", Tap::WhileTessardIsAway, Away::TessardKilled, Setting::Plain,
            Pacing::Own, Board::IdleAtDisable, Kept::MayBeWithdrawn},
        Row{"SameTagWhileTessardIsAway", Tap::WhileTessardIsAway, Away::TessardStopped, Setting::SameTag,
            Pacing::Fast, Board::IdleLater, Kept::MayBeWithdrawn},
        Row{"TapAtTessardsReturn", Tap::AtTessardsReturn, Away::TessardKilled, Setting::Plain, Pacing::Fast,
            Board::IdleAtDisable, Kept::Must},
        Row{"TapAtTheReturnOfAllThree_BoardLate", Tap::AtTessardsReturn, Away::AllThreeKilled, Setting::Plain,
            Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"TapDuringTheWait_TessardKilled", Tap::DuringTheWait, Away::TessardKilled, Setting::Plain, Pacing::Fast,
            Board::IdleAtDisable, Kept::Must},
        Row{"TapDuringTheWait_TessardKilled_BoardLate", Tap::DuringTheWait, Away::TessardKilled, Setting::Plain,
            Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"TapDuringTheWait_TessardStopped_AtItsOwnPace_BoardLate", Tap::DuringTheWait, Away::TessardStopped,
            Setting::Plain, Pacing::Own, Board::IdleLater, Kept::Must},
        Row{"TapDuringTheWait_AllThreeKilled_BoardLate", Tap::DuringTheWait, Away::AllThreeKilled, Setting::Plain,
            Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"TapDuringTheWait_AllThreeStopped", Tap::DuringTheWait, Away::AllThreeStopped, Setting::Plain,
            Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"SameTagDuringTheWait", Tap::DuringTheWait, Away::TessardKilled, Setting::SameTag, Pacing::Fast,
            Board::IdleAtDisable, Kept::Must},
        Row{"TapWhileGatewardenHangs_BoardLate", Tap::WhileGatewardenHangs, Away::TessardKilled, Setting::Plain,
            Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"TapWhileTheBackEndDecidesAndTessardComesBack_BoardLate", Tap::WhileTessardIsAway, Away::TessardKilled,
            Setting::BackEndDecides, Pacing::Fast, Board::IdleLater, Kept::MayBeWithdrawn},
        Row{"TapWhileTheBackEndDecidesDuringTheWait", Tap::DuringTheWait, Away::TessardKilled,
            Setting::BackEndDecides, Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"StaleRecordAfterADiskFault", Tap::DuringTheWait, Away::TessardKilled, Setting::StaleRecord,
            Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"GatewardenBackAfterTessardsWait_BoardLate", Tap::DuringTheWait,
            Away::TessardThenGatewardenAfterItsWait, Setting::Plain, Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"GatewardenRestartedWhileTheNewCarWaits", Tap::AfterGatewardenRestarted, Away::TessardKilled,
            Setting::Plain, Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"FreeCharging", Tap::None, Away::TessardKilled, Setting::FreeCharging, Pacing::Fast,
            Board::IdleAtDisable, Kept::Must},
        Row{"FreeCharging_AtItsOwnPace", Tap::None, Away::TessardStopped, Setting::FreeCharging, Pacing::Own,
            Board::IdleAtDisable, Kept::Must},
        Row{"TapAtAResumedGatewardenAfterTessardsNewIdentity_BoardLate", Tap::AtAResumedGatewarden,
            Away::TessardKilled, Setting::Plain, Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"TapAtTessardsName", Tap::AtTessardsName, Away::TessardKilled, Setting::Plain, Pacing::Fast,
            Board::IdleAtDisable, Kept::Must},
        Row{"TapAtTessardsName_AtItsOwnPace", Tap::AtTessardsName, Away::TessardStopped, Setting::Plain, Pacing::Own,
            Board::IdleAtDisable, Kept::Must},
        Row{"MorvendRestartedDuringTheSwapWhileGatewardenHangs", Tap::AfterMorvendRestartedWhileGatewardenHangs,
            Away::TessardKilled, Setting::Plain, Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"RecordLostAndBoardStartedAnewWithTheCountBack", Tap::DuringTheWait, Away::TessardKilled,
            Setting::RecordLostAndBoardStartedAnew, Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"RecordLostAndBoardStartedAnewWithTheCountBack_TapWhileTessardIsAway", Tap::WhileTessardIsAway,
            Away::TessardKilled, Setting::RecordLostAndBoardStartedAnew, Pacing::Fast, Board::IdleLater,
            Kept::MayBeWithdrawn},
        Row{"BoardStartedAnewWithTheCountBack", Tap::DuringTheWait, Away::TessardKilled, Setting::BoardStartedAnew,
            Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"BoardStartedAnewWithTheCountBack_AtItsOwnPace", Tap::DuringTheWait, Away::TessardStopped,
            Setting::BoardStartedAnew, Pacing::Own, Board::IdleAtDisable, Kept::Must},
        Row{"TessardKilledBeforeItsSwitchOffReachedTheBoard", Tap::DuringTheWait, Away::TessardKilled,
            Setting::SwitchOffLost, Pacing::Fast, Board::IdleLater, Kept::Must},
        Row{"SwapDuringTessardsStart_AtItsOwnPace", Tap::DuringTheWait, Away::TessardStopped,
            Setting::SwapDuringTheStart, Pacing::Own, Board::IdleAtDisable, Kept::Must},
        Row{"SwapDuringTessardsStart_AllThreeKilled_AtItsOwnPace", Tap::DuringTheWait, Away::AllThreeKilled,
            Setting::SwapDuringTheStart, Pacing::Own, Board::IdleLater, Kept::Must},
        Row{"CarLeftWithTheChargerOnWhileGatewardenIsAway_NewCarAfterTheStart", Tap::DuringTheWait,
            Away::TessardAndGatewarden, Setting::NewCarAfterTheStart, Pacing::Fast, Board::IdleAtDisable,
            Kept::Must},
        Row{"CarLeftWithTheChargerOnWhileGatewardenIsAway_NewCarAfterTheStart_AtItsOwnPace", Tap::DuringTheWait,
            Away::TessardAndGatewarden, Setting::NewCarAfterTheStart, Pacing::Own, Board::IdleLater, Kept::Must},
        Row{"BoardStartedAnewUnseenAsTheCarsChangedPlaces", Tap::DuringTheWait, Away::Nobody,
            Setting::ResetAndSwapWithinAReading, Pacing::Fast, Board::IdleAtDisable, Kept::Must},
        Row{"BoardStartedAnewUnseenAsTheCarsChangedPlaces_AtItsOwnPace", Tap::DuringTheWait, Away::Nobody,
            Setting::ResetAndSwapWithinAReading, Pacing::Own, Board::IdleAtDisable, Kept::Must},
        Row{"BoardSilentLongerThanTheBoundAsTheCarsChangedPlaces_AtItsOwnPace", Tap::DuringTheWait, Away::Nobody,
            Setting::SilentSwap, Pacing::Own, Board::IdleAtDisable, Kept::Must},
        Row{"BoardSilentLongerThanTheBoundAsTheCarsChangedPlacesCountZeroed", Tap::DuringTheWait, Away::Nobody,
            Setting::SilentSwapCountZeroed, Pacing::Fast, Board::IdleAtDisable, Kept::Must}),
    [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

class DiskFault : public TessardTenthFixture<::testing::Test> {};

// The disk fails (the state directory goes away) during a session; the car
// leaves and another comes, its driver taps and it charges, and the record
// of the new plug-in cannot be written. Once the disk works again, tessard
// writes the record at once (not after a back-off grown during the fault),
// so a restart soon after keeps the charge of the car there: never
// switched off, in its own transaction, on its driver's authorisation.
TEST_F(DiskFault, ARestartSoonAfterItKeepsTheChargeOfTheCarThere) {
  charge(kDriverBefore);
  ASSERT_TRUE(recorded(stack(), 1)) << stack().tessard.runtime.read("vehicleSession.json");
  ASSERT_FALSE(HasFailure());
  const std::string states = stack().tessard.runtime.path();
  const std::string aside = states + ".aside";
  std::filesystem::rename(states, aside);

  stack().vehicle(0, 0);
  ASSERT_TRUE(stack().morvend.waitUntil([&] { return morvend("ChargingSessionStatus") == 0u; }, 20s))
      << stack().morvend.output();
  ASSERT_TRUE(testtools::eventually([&] { return stack().authStatus() == 0u; }, 20s)) << stack().gatewardenOutput();
  const std::uint32_t ownTransaction = charge(kDriverAfter);
  ASSERT_FALSE(HasFailure());
  const std::string session = stack().vehicleSession();
  ASSERT_EQ(stack().authorizedSession(), session);

  std::filesystem::rename(aside, states);
  ASSERT_TRUE(recorded(stack(), 2)) << stack().tessard.runtime.read("vehicleSession.json");
  const std::size_t mark = stack().boardMark();
  stack().tessard.end(Ending::Killed);
  stack().tessard.start();
  ASSERT_TRUE(stack().tessard.logged(6, "Authorisation 1 known: the charger follows it from now on", 20s))
      << stack().tessard.output();
  ASSERT_TRUE(stack().tessard.polled(5));
  EXPECT_TRUE(chargerEnabled());
  EXPECT_FALSE(stack().boardReceived("disable", mark, 0ms)) << stack().tessard.output();
  EXPECT_EQ(stack().vehicleSession(), session);
  EXPECT_EQ(stack().authorizedSession(), session);
  EXPECT_TRUE(morvendReaches(kStatusCharging)) << stack().morvend.output();
  EXPECT_EQ(morvend("TransactionStatus"), 1u);
  EXPECT_EQ(morvend("TransactionStartTime"), ownTransaction);
}

}  // namespace
}  // namespace gatewarden::session
