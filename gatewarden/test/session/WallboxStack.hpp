#pragma once

// The three daemons of a charging session on one private bus: tessard on the
// power-board simulator (which runs in this process), gatewarden and morvend,
// each the real program as a child of the test.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <giomm/dbusconnection.h>

#include "DBusCall.hpp"
#include "GatewardenProcess.hpp"
#include "MorvendProcess.hpp"
#include "PrivateBus.hpp"
#include "TempDirectory.hpp"
#include "TessardProcess.hpp"

namespace gatewarden::session {

inline constexpr const char* kGatewardenName = "com.kovanta.gatewarden";
inline constexpr const char* kGatewarden1 = "/com/kovanta/Gatewarden1";
inline constexpr const char* kGatewarden2 = "/com/kovanta/Gatewarden2";
inline constexpr const char* kBoard1Of1 = "/com/kovanta/Gatewarden1/PowerBoards/1";
inline constexpr const char* kBoard1Of2 = "/com/kovanta/Gatewarden2/PowerBoards/1";
inline constexpr const char* kAuthState1 = "com.kovanta.Authorization1.State";
inline constexpr const char* kAuthState2 = "com.kovanta.Authorization2.State";
inline constexpr const char* kManagement1 = "com.kovanta.Authorization1.Management";
inline constexpr const char* kConfig = "com.kovanta.Config1";
inline constexpr const char* kMorvendConnector = "/com/kovanta/Morvend1/PowerBoards/1/Connectors/1";
inline constexpr const char* kCharging = "com.kovanta.State2.Charging";

class WallboxStack {
 public:
  struct Options {
    // gatewarden's FreeCharging when it starts (its default is true).
    bool freeCharging = false;
    std::vector<std::string> tessardOptions = tessardtest::TessardProcess::fastOptions();
    // Added to (or replacing) morvend's test environment, e.g. MORVEND_TIME_SCALE.
    std::map<std::string, std::string> morvendEnvironment;
  };

  // Starts tessard, then gatewarden, then morvend, each waited for until it
  // owns its name and follows its peers; std::runtime_error with the
  // daemon's output when one does not come up.
  explicit WallboxStack(const Options& options);
  WallboxStack();
  // Stops whatever still runs, in the reverse order of the start.
  ~WallboxStack();
  WallboxStack(const WallboxStack&) = delete;
  WallboxStack& operator=(const WallboxStack&) = delete;

  kexsim::PowerBoardSimulator& board() { return tessard.simulator(); }
  // The vehicle as the simulated board shows it: PilotState and charger state.
  void vehicle(std::int32_t pilot, std::int32_t charger);
  // The position after the last request the board has seen.
  std::size_t boardMark();
  // Whether the board has answered `command` since `mark`, waiting up to
  // `timeout` for it.
  bool boardReceived(const std::string& command, std::size_t mark,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Starts gatewarden again after it has ended (GatewardenProcess::end),
  // with its state directory as it is; returns once it follows its peers
  // and its subscriptions are in effect at the bus.
  void restartGatewarden();
  // For a gatewarden started without waiting (GatewardenProcess::startAgain
  // with false): waits until it follows its peers, as restartGatewarden()
  // returns; false when that does not happen within `timeout`.
  bool awaitGatewarden(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A call to gatewarden as a client of its own, waiting up to `timeout_ms`
  // for the answer (any thread).
  testtools::CallResult callGatewarden(const std::string& path, const std::string& interface,
                                       const std::string& method, const Glib::VariantContainerBase& parameters = {},
                                       int timeout_ms = 5000);
  // A u property of gatewarden; nothing when the read fails.
  std::optional<std::uint32_t> gatewardenU(const std::string& path, const std::string& interface,
                                           const std::string& property);
  // RemoteAuthorization of version 1 with `tag`; "" when answered, else the
  // error. A tap that waits for a slow back end or a hung gatewarden needs a
  // longer `timeout_ms` (on a thread of its own).
  std::string authorise(const std::string& tag, int timeout_ms = 5000);
  // SetConfiguration of gatewarden; "" when answered, else the error.
  std::string configureGatewarden(const std::map<Glib::ustring, Glib::VariantBase>& values);
  // Board 1's ChargingAuthStatus (nothing when unreadable) and
  // AuthorizedTag of version 2, printed with its types.
  std::optional<std::uint32_t> authStatus() { return gatewardenU(kBoard1Of1, kAuthState1, "ChargingAuthStatus"); }
  std::string authorizedTag();
  // Board 1's AuthorizedSession (the vehicle its authorisation is bound to)
  // and tessard's VehicleSession of connector 1 (the vehicle there now);
  // what the read fails with when it fails.
  std::string authorizedSession();
  std::string vehicleSession();
  std::string gatewardenOutput() const { return gatewarden.output(); }

  // SIGTERM to morvend, gatewarden and tessard in this order; their exit
  // statuses in the same order.
  std::vector<int> stop();

  // The device's boot as the daemons read it (WALLBOX_BOOT_ID_FILE): a new
  // one, as after a power cut, for the daemons started from now on.
  void newBoot();

  testtools::TempDirectory boot{"wallbox-boot"};  // before the daemons: they read it
  testtools::PrivateBus bus;  // first: the daemons and clients use it
  tessardtest::TessardProcess tessard;
  MorvendProcess morvend;
  GatewardenProcess gatewarden;

 private:
  // Answered after the bus has handled the match rules gatewarden sent before.
  void pingGatewarden();

  Glib::RefPtr<Gio::DBus::Connection> client_;
};

}  // namespace gatewarden::session
