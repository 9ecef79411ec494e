#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gatewarden/src/configuration/BaseConfiguration.hpp"
#include "framework/DelayedSave.hpp"
#include "gatewarden/src/util/Clock.hpp"

namespace gatewarden::configuration {

// The values that GetConfiguration reports live under the read-only keys
// LocalAuthListEntries, LocalAuthListStorage, AuthCacheStorage,
// WhitelistEntries and WhitelistStorage, instead of the stored ones.
struct LiveValues {
  std::uint32_t localAuthListEntries = 0;
  std::uint32_t localAuthListStorage = 0;
  std::uint32_t authCacheStorage = 0;
  std::uint32_t whitelistEntries = 0;
  std::uint32_t whitelistStorage = 0;
};

// Sets the availability values in `values`: LocalAuthListAvailable and
// AuthCacheAvailable true, WhitelistAvailable and ReservationAvailable false
// (added when absent). Returns whether anything was added or changed.
bool applyAvailabilityFixups(ValueMap& values);

// gatewarden's configuration, section "Gatewarden1": 33 typed items with
// defaults, kept in gatewarden_config.json. A change through
// setConfiguration is written before it is taken up; the import of the
// legacy INI file is written some time after (write-behind), at the latest
// when the object goes.
//
// Every public operation takes the object's mutex, except that files are
// written outside it from a copy. Thread-safe.
class GatewardenConfig {
public:
  static constexpr const char* kSection = "Gatewarden1";

  // `path`: the JSON file; empty disables saving. `saveOnExit`: the
  // destructor writes a pending change at once. `storeDelay_s`: how long a
  // change waits for saveIfDue, counted on `steady`, which must outlive the
  // object.
  GatewardenConfig(std::string path, bool saveOnExit, std::uint32_t storeDelay_s,
                   const MonotonicClock& steady = MonotonicClock::system());
  virtual ~GatewardenConfig();

  GatewardenConfig(const GatewardenConfig&) = delete;
  GatewardenConfig& operator=(const GatewardenConfig&) = delete;

  // Every item back to its default, except AuthCacheStorage,
  // LocalAuthListEntries, LocalAuthListStorage, WhitelistEntries,
  // WhitelistStorage and MaxEnergyOnInvalid. Records no change.
  void restoreDefaults();

  // Reads the JSON file, then applies the availability fix-ups. A missing
  // or unparsable file keeps the defaults; a missing key is skipped with a
  // warning (silently for read-only keys); an unconvertible or out-of-range
  // value stops the reading there. Leaves no change pending.
  bool load();
  // Imports the legacy INI file (section [Gatewarden1]) the same way; the
  // change is pending from before the read, also when it fails.
  bool importLegacy(const std::string& iniPath);
  // Writes every item, as strings, once a change has waited `delay_s`
  // seconds. A failed write stays pending for the next call.
  bool saveIfDue(std::uint32_t delay_s);

  // The file could not be written: nothing was changed.
  struct StoreFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Config1's SetConfiguration: the map with the availability fix-ups is
  // applied all or nothing (std::out_of_range for an unknown key or a value
  // out of range, std::bad_cast for a wrong D-Bus type; nothing written).
  // With a file, every value is written atomically before the new ones are
  // taken up, also when no value differs ("Saved configuration to
  // <path>"); StoreFailed when that fails (logged), and nothing changes.
  // Without a file the change is only recorded. Main-loop thread.
  void setConfiguration(const ValueMap& values);
  // Config1's GetConfiguration: the values of `keys`, the read-only counts
  // replaced by `live` as "u". An unknown key throws std::out_of_range.
  ValueMap getConfiguration(const std::vector<Glib::ustring>& keys, const LiveValues& live) const;

  // Typed access by key (bool, int, unsigned, std::string); throws like
  // BaseConfiguration. The setters record no change.
  template <typename T>
  T get(const std::string& key) const;
  void setBool(const std::string& key, bool value);
  void setUnsigned(const std::string& key, unsigned value);
  void setInt(const std::string& key, int value);
  void setString(const std::string& key, const std::string& value);

  unsigned getConnectionTimeOut() const { return get<unsigned>("ConnectionTimeOut"); }
  unsigned getAuthCacheLifeTime() const { return get<unsigned>("AuthCacheLifeTime"); }
  unsigned getAuthCachePolicy() const { return get<unsigned>("AuthCachePolicy"); }
  unsigned getLearningModeTimeout() const { return get<unsigned>("LearningModeTimeout"); }
  unsigned getWhitelistMaxLength() const { return get<unsigned>("WhitelistMaxLength"); }
  bool getFreeCharging() const { return get<bool>("FreeCharging"); }
  bool getAuthorizeRemoteTxRequests() const { return get<bool>("AuthorizeRemoteTxRequests"); }
  bool getLocalAuthListAvailable() const { return get<bool>("LocalAuthListAvailable"); }
  bool getLocalAuthListEnabled() const { return get<bool>("LocalAuthListEnabled"); }
  bool getAuthCacheAvailable() const { return get<bool>("AuthCacheAvailable"); }
  bool getAuthCacheEnabled() const { return get<bool>("AuthCacheEnabled"); }
  bool getOffPeakCharging() const { return get<bool>("OffPeakCharging"); }
  bool getOffPeakChargingWeekend() const { return get<bool>("OffPeakChargingWeekend"); }
  bool getWhitelistAvailable() const { return get<bool>("WhitelistAvailable"); }
  bool getWhitelistEnabled() const { return get<bool>("WhitelistEnabled"); }
  bool getReservationAvailable() const { return get<bool>("ReservationAvailable"); }
  bool getReservationEnabled() const { return get<bool>("ReservationEnabled"); }
  std::string getFreeChargingID() const { return get<std::string>("FreeChargingID"); }
  std::string getOffPeakPeriod1Start() const { return get<std::string>("OffPeakPeriod1Start"); }
  std::string getOffPeakPeriod1Stop() const { return get<std::string>("OffPeakPeriod1Stop"); }
  std::string getOffPeakPeriod2Start() const { return get<std::string>("OffPeakPeriod2Start"); }
  std::string getOffPeakPeriod2Stop() const { return get<std::string>("OffPeakPeriod2Stop"); }

  // LocalAuthListEnabled and, offline, LocalAuthorizeOffline, online
  // LocalPreAuthorize.
  bool isLocalAuthListUsable(bool offline) const;
  // AuthCacheEnabled and (online or LocalAuthorizeOffline).
  bool isAuthCacheUsable(bool offline) const;
  // ReservationAvailable and ReservationEnabled.
  bool isReservationUsable() const;

  std::vector<std::string> getItemNames() const;
  ValueMap getAllValues() const;
  bool isDirty() const;
  void clearDirty();
  std::string toJsonText() const;
  std::uint32_t storeDelay() const { return storeDelay_s_; }
  const std::string& path() const { return path_; }

private:
  // Fix-ups after a read; the mutex is held.
  bool fixUpLocked();
  // The delayed save's write: every item, from a copy.
  framework::DelayedSave::Outcome save();

  const std::string path_;
  const bool saveOnExit_;
  const std::uint32_t storeDelay_s_;
  // Guards configuration_; never held during file output.
  mutable std::mutex mutex_;
  BaseConfiguration configuration_;
  // Counts from the first change not yet saved; polled by saveIfDue.
  framework::DelayedSave delayedSave_;
};

}  // namespace gatewarden::configuration
