#include "gatewarden/src/StartUp.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <giomm/init.h>

#include "framework/UnixSignals.hpp"
#include "framework/dbus/PeerReader.hpp"

#include "gatewarden/src/Gatewarden.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden {
namespace {

constexpr unsigned kDefaultAutoStopDelayMs = 10000;
constexpr std::uint32_t kStoreDelay_s = 300;
// The legacy import writes its result when the temporary configuration goes.
constexpr std::uint32_t kImportStoreDelay_s = 10;
// Pauses of the start-up sequence.
constexpr unsigned kStartPauseMs = 100;
// How long the start waits for tessard's topology: a tessard that owns its
// name but hangs leaves one board with one connector, and the name is asked
// for soon all the same.
constexpr std::chrono::milliseconds kTopologyBound{5000};

std::string inStateDirectory(const char* name) { return getStateDirectory() + name; }

// The timings of the peers' reads that WALLBOX_PEER_READS gives in a build
// with tests; gatewarden's own otherwise.
void takeReadTimings(Gatewarden::Settings& settings) {
  using std::chrono::milliseconds;
  framework::dbus::PeerReaderSettings own;
  own.timeout = milliseconds(settings.peerReadTimeout_ms);
  own.retry = {milliseconds(settings.peerReadRetry_ms), milliseconds(settings.peerReadRetryLongest_ms)};
  const framework::dbus::PeerReaderSettings reads = framework::dbus::peerReadsFromEnvironment(own);
  const auto clamped = [](milliseconds value) {
    return static_cast<int>(std::clamp<milliseconds::rep>(value.count(), 1, 24LL * 3600 * 1000));
  };
  settings.peerReadTimeout_ms = clamped(reads.timeout);
  settings.peerReadRetry_ms = clamped(reads.retry.first);
  settings.peerReadRetryLongest_ms = clamped(reads.retry.longest);
}

}  // namespace

std::string getStateDirectory() {
  const char* directory = std::getenv("STATE_DIRECTORY");
  return directory != nullptr ? directory : "/var/lib/evse/gatewarden";
}

std::string getLegacyConfigPath() { return inStateDirectory("/gatewarden.conf"); }
std::string getConfigPath() { return inStateDirectory("/gatewarden_config.json"); }
std::string getLocalAuthListPath() { return inStateDirectory("/gatewarden_local_auth_list.json"); }
std::string getRemoteAuthCachePath() { return inStateDirectory("/gatewarden_remote_auth_cache.json"); }
std::string getAuthorizationPath() { return inStateDirectory("/gatewarden_authorization.json"); }

bool importLegacyConfiguration() {
  const std::string legacy = getLegacyConfigPath();
  if (!fileExists(legacy)) {
    return false;
  }
  WALLBOX_LOG(6, "Gatewarden legacy config file detected: %s", legacy.c_str());
  const std::string backup = legacy + ".bk";
  if (std::rename(legacy.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    WALLBOX_LOG(3, "Failed to rename Gatewarden legacy config file %s to %s", legacy.c_str(), backup.c_str());
    WALLBOX_LOG(3, "Gatewarden legacy config file %s not imported: %s", legacy.c_str(), std::strerror(error));
    return false;
  }
  WALLBOX_LOG(3, "Gatewarden legacy config file %s renamed to %s", legacy.c_str(), backup.c_str());
  configuration::GatewardenConfig imported(getConfigPath(), true, kImportStoreDelay_s);
  if (!imported.importLegacy(backup)) {
    WALLBOX_LOG(3, "Failed to load Gatewarden legacy config file %s", backup.c_str());
  }
  return true;
}

unsigned autoStopDelayMs() {
  const char* text = std::getenv("GATEWARDEN_AUTO_STOP_DELAY_MS");
  if (text == nullptr || *text == '\0') {
    return kDefaultAutoStopDelayMs;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 86400000ul) {
    WALLBOX_LOG(4, "Ignoring GATEWARDEN_AUTO_STOP_DELAY_MS '%s'", text);
    return kDefaultAutoStopDelayMs;
  }
  return static_cast<unsigned>(value);
}

int runGatewarden(const Options& options) {
  Gio::init();
  // Before anything slow: a SIGTERM during start-up ends the daemon as soon
  // as its main loop runs, through the same clean path.
  Gatewarden* instance = nullptr;
  framework::UnixSignals signals([&instance](int signalNumber) {
    if (instance != nullptr) {
      instance->onSignal(signalNumber);
    }
  });
  sleepMs(kStartPauseMs);
  importLegacyConfiguration();
  const std::unique_ptr<ConnectorTopology> topology = ConnectorTopology::createWithin(kTopologyBound);
  sleepMs(kStartPauseMs);

  configuration::GatewardenConfig configuration(getConfigPath(), true, kStoreDelay_s);
  configuration.load();
  authlist::LocalAuth localAuth(getLocalAuthListPath(), true, kStoreDelay_s);
  localAuth.load();
  authlist::RemoteAuth remoteAuth(getRemoteAuthCachePath(), true, kStoreDelay_s);
  remoteAuth.load(configuration.getAuthCachePolicy(), authlist::RemoteAuth::kMaxEntries);
  {
    Gatewarden::Settings settings;
    settings.authorizationFile = getAuthorizationPath();
    takeReadTimings(settings);
    Gatewarden gatewarden(*topology, configuration, localAuth, remoteAuth, settings);
    instance = &gatewarden;
    if (options.autoStop) {
      // Housekeeping runs until the stop, rounded up.
      const auto periodMs = static_cast<unsigned>(settings.housekeepingPeriod.count());
      gatewarden.setAutoStop(std::max(1u, (autoStopDelayMs() + periodMs - 1) / periodMs));
    }
    gatewarden.run();
    WALLBOX_LOG(6, "Gatewarden stopped");
    instance = nullptr;
  }
  // What the ended subscriptions left queued on the main context holds
  // their callbacks; dispatching it (they are gone) lets GLib free them.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The cache, the list and the configuration save what is pending as they go.
  return 0;
}

}  // namespace gatewarden
