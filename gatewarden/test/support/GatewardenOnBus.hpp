#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "DaemonProcess.hpp"
#include "Eventually.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"
#include "gatewarden/src/Gatewarden.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/test/support/Peers.hpp"
#include "gatewarden/test/support/SignalRecorder.hpp"
#include "gatewarden/test/support/Files.hpp"
#include "TempDirectory.hpp"

namespace gatewarden::test {

using testtools::eventually;

// The real Gatewarden object in this process, on a private bus with fake
// tessard (boards x connectors), centrald (online) and morvend, its files in
// a temporary directory. Its main loop runs on a thread of its own (a
// DaemonProcess); the test talks to it as a bus client (call, property) and
// may look at its logic directly. `configure` runs on the configuration before the daemon
// starts.
class GatewardenOnBus {
public:
  struct Setup {
    std::uint32_t boards = 2;
    std::uint32_t connectors = 2;
    std::uint32_t backendStatus = 0;
    std::string authorizeReplySignature = "ua{sv}";
    std::function<void(configuration::GatewardenConfig&)> configure;
    // Whether the fake tessard owns its name at the start (without it the
    // topology is one board with one connector); it may take it later
    // (tessard.join()).
    bool tessardOnBus = true;
    // The same for the fake morvend (morvend.join()).
    bool morvendOnBus = true;
    // When set, the running authorisations' file holds this text at the
    // start and is kept by the daemon.
    std::optional<std::string> storedAuthorizations;
    // The daemon's settings (the authorisations' file is set above).
    Gatewarden::Settings settings;
    // Whether the start waits for the name and the peers being followed,
    // and then for centrald's BackendConnectionStatus being read and (with
    // tessard on the bus) tessard's VehicleSession of every board taken: a
    // grant from then on is bound to the vehicle there at once.
    bool waitForName = true;
    bool waitForBackEndStatus = true;
    // Runs on the peers before the daemon starts (e.g. one that hangs).
    std::function<void(GatewardenOnBus&)> beforeStart;
  };

  // The default setup with `configure`.
  static Setup configured(std::function<void(configuration::GatewardenConfig&)> configure) {
    Setup setup;
    setup.configure = std::move(configure);
    return setup;
  }

  GatewardenOnBus() : GatewardenOnBus(Setup{}) {}
  explicit GatewardenOnBus(Setup setup)
      : tessard(bus.address(), setup.boards, setup.connectors, setup.tessardOnBus),
        centrald(bus.address(), setup.backendStatus, setup.authorizeReplySignature),
        morvend(bus.address(), setup.boards, setup.connectors, setup.morvendOnBus),
        topology(ConnectorTopology::createWithin(std::chrono::seconds(10))) {
    if (setup.configure) {
      setup.configure(config);
    }
    Gatewarden::Settings settings = setup.settings;
    if (setup.storedAuthorizations) {
      settings.authorizationFile = dir.path("gatewarden_authorization.json");
      writeFile(settings.authorizationFile, *setup.storedAuthorizations);
    }
    if (setup.beforeStart) {
      setup.beforeStart(*this);
    }
    gatewarden = std::make_unique<Gatewarden>(*topology, config, local, remote, settings);
    daemon.start({}, setup.waitForName);
    if (!setup.waitForName) {
      return;
    }
    // Its subscriptions are in effect before a fake emits.
    testtools::roundTrip();
    if (setup.waitForBackEndStatus &&
        !eventually([this] { return logic().backendConnectionStatus().has_value(); }, std::chrono::seconds(10))) {
      throw std::runtime_error("centrald's BackendConnectionStatus not read");
    }
    if (setup.tessardOnBus && !eventually([this] { return vehiclesTaken(); }, std::chrono::seconds(10))) {
      throw std::runtime_error("tessard's VehicleSession not taken");
    }
  }
  ~GatewardenOnBus() { stop(); }
  GatewardenOnBus(const GatewardenOnBus&) = delete;
  GatewardenOnBus& operator=(const GatewardenOnBus&) = delete;

  testtools::CallResult call(const std::string& path, const std::string& interface, const std::string& method,
                             const Glib::VariantContainerBase& parameters = {}) {
    return daemon.call(path, interface, method, parameters);
  }
  // A property's value (empty when the read failed).
  Glib::VariantBase property(const std::string& path, const std::string& interface, const std::string& name) {
    return daemon.property(path, interface, name);
  }
  authorization::AuthorizationLogic& logic() { return gatewarden->logic(); }
  std::uint32_t status(std::uint32_t board) { return logic().states().at(ConnectorId(board)).getChargingAuthStatus(); }

  void stop() {
    daemon.stop();
    gatewarden.reset();
    // Deliveries still queued on the default context hold the ended
    // subscriptions' callbacks until they are dispatched.
    testtools::pumpPending();
  }

  testtools::PrivateBus bus;
  testtools::TempDirectory dir{"gatewarden-test"};
  FakeTessard tessard;
  FakeCentrald centrald;
  FakeMorvend morvend;
  std::unique_ptr<ConnectorTopology> topology;
  configuration::GatewardenConfig config{dir.path("gatewarden_config.json"), true, 300};
  authlist::LocalAuth local{dir.path("gatewarden_local_auth_list.json"), true, 300};
  authlist::RemoteAuth remote{dir.path("gatewarden_remote_auth_cache.json"), true, 300};
  std::unique_ptr<Gatewarden> gatewarden;
  testtools::DaemonProcess daemon{bus, inProcess()};

 private:
  // Whether the logic has taken a VehicleSession of every board.
  bool vehiclesTaken() {
    for (const auto& entry : topology->getPowerBoards()) {
      if (logic().vehicleSessionOf(ConnectorId(entry.first)).empty()) {
        return false;
      }
    }
    return true;
  }

  testtools::DaemonOptions inProcess() {
    testtools::DaemonOptions options;
    options.busName = dbus::kBusName;
    options.run = [this] {
      gatewarden->run();
      return 0;
    };
    options.quit = [this] { gatewarden->stop(); };
    options.ready = [this](const testtools::DaemonProcess&) { return gatewarden->isFollowingPeers(); };
    return options;
  }
};

}  // namespace gatewarden::test
