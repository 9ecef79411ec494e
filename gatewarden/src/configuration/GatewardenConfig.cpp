/*
 * Defines the section's items and defaults and puts locking, availability rules and file saving
 * around one BaseConfiguration. A change through setConfiguration is tried on a scratch section,
 * stored, and only then applied to the live values. An import only marks a change as pending, and
 * the delayed save later writes it by calling save. The mutex guards the live section and is not
 * recursive, so code that holds it must use configuration_ directly and not this class's own
 * locking methods.
 */
#include "gatewarden/src/configuration/GatewardenConfig.hpp"

#include <limits>

#include "framework/Logger.hpp"

namespace gatewarden::configuration {
namespace {

using Bool = ConfigurationItemWithDefault<bool>;
using Unsigned = ConfigurationItemWithDefault<unsigned>;
using String = ConfigurationItemWithDefault<std::string>;
constexpr bool kReadOnly = true;

// The items of section Gatewarden1 in registration (and file) order.
void registerItems(BaseConfiguration& c) {
  // A new item needs a line here and nothing else to be loaded, saved and reset, because those
  // operations all walk the registered list. Renaming a key makes the value stored under the old
  // name be ignored on load.
  c.addItem(Bool{"AllowOfflineTxForUnknownId", false});
  c.addItem(Bool{"AuthCacheAvailable", true, kReadOnly});
  c.addItem(Bool{"AuthCacheEnabled", false});
  c.addItem(Unsigned{"AuthCacheLifeTime", 0});
  c.addItem(Unsigned{"AuthCacheStorage", 0, kReadOnly});
  c.addItem(Unsigned{"AuthCachePolicy", 3});
  c.addItem(Bool{"AuthorizeRemoteTxRequests", false});
  c.addItem(Unsigned{"ConnectionTimeOut", 60});
  c.addItem(Bool{"FreeCharging", true});
  c.addItem(String{"FreeChargingID", "#FreeCharging"});
  c.addItem(Bool{"OffPeakCharging", false});
  c.addItem(Bool{"OffPeakChargingWeekend", false});
  c.addItem(String{"OffPeakPeriod1Start", "08:00"});
  c.addItem(String{"OffPeakPeriod1Stop", "11:00"});
  c.addItem(String{"OffPeakPeriod2Start", "16:00"});
  c.addItem(String{"OffPeakPeriod2Stop", "22:00"});
  c.addItem(Unsigned{"LearningModeTimeout", 300});
  c.addItem(Bool{"LocalAuthListAvailable", true, kReadOnly});
  c.addItem(Bool{"LocalAuthListEnabled", false});
  c.addItem(Unsigned{"LocalAuthListEntries", 0, kReadOnly});
  c.addItem(Unsigned{"LocalAuthListMaxLength", 256});
  c.addItem(Unsigned{"LocalAuthListStorage", 0, kReadOnly});
  c.addItem(Bool{"LocalAuthorizeOffline", true});
  c.addItem(Bool{"LocalPreAuthorize", true});
  // The only item with type Int and with a range: -1 is refused, 0 and the largest int are
  // accepted.
  c.addItem(ConfigurationItemWithRange<int>{"MaxEnergyOnInvalid", 0, 0, std::numeric_limits<int>::max()});
  c.addItem(Bool{"ReservationAvailable", true, kReadOnly});
  c.addItem(Bool{"ReservationEnabled", false});
  c.addItem(Bool{"StopTransactionOnInvalid", true});
  c.addItem(Bool{"WhitelistAvailable", false, kReadOnly});
  c.addItem(Bool{"WhitelistEnabled", false});
  c.addItem(Unsigned{"WhitelistEntries", 0, kReadOnly});
  c.addItem(Unsigned{"WhitelistMaxLength", 256});
  c.addItem(Unsigned{"WhitelistStorage", 0, kReadOnly});
}

// Each call builds a section with its own values, so it can be filled or written to a file without
// the mutex. It is returned by move, since copying is disabled.
BaseConfiguration freshSection() {
  BaseConfiguration section(GatewardenConfig::kSection);
  registerItems(section);
  return section;
}

// Sets `values[key]` to `wanted`; returns whether that changed the map.
bool fixUp(ValueMap& values, const char* key, bool wanted) {
  const auto it = values.find(key);
  // The type is tested before the cast, which would throw on any other type. An entry of the wrong
  // type is thus overwritten with the wanted bool rather than refused.
  if (it != values.end() && it->second.is_of_type(Glib::VariantType("b")) &&
      Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(it->second).get() == wanted) {
    return false;
  }
  values[key] = Glib::Variant<bool>::create(wanted);
  return true;
}

}  // namespace

bool applyAvailabilityFixups(ValueMap& values) {
  bool changed = fixUp(values, "LocalAuthListAvailable", true);
  // fixUp stands left of the || so that it runs every time; the other way round, the first change
  // would skip the remaining keys. On plain defaults only ReservationAvailable differs (true
  // becomes false), and the result is true.
  changed = fixUp(values, "AuthCacheAvailable", true) || changed;
  changed = fixUp(values, "WhitelistAvailable", false) || changed;
  changed = fixUp(values, "ReservationAvailable", false) || changed;
  return changed;
}

GatewardenConfig::GatewardenConfig(std::string path, bool saveOnExit, std::uint32_t storeDelay_s,
                                   const MonotonicClock& steady)
    : path_(std::move(path)),
      saveOnExit_(saveOnExit),
      storeDelay_s_(storeDelay_s),
      configuration_(freshSection()),
      delayedSave_([this] { return save(); }, std::chrono::seconds(storeDelay_s),
                   framework::DelayedSave::CountFrom::FirstChange, [&steady] { return steady.now(); }) {
  restoreDefaults();
}

GatewardenConfig::~GatewardenConfig() {
  if (saveOnExit_) {
    // Has to happen in the destructor body, while the members that save reads still exist.
    delayedSave_.flush();
  }
}

void GatewardenConfig::restoreDefaults() {
  ValueMap defaults = freshSection().getAllValues();
  for (const char* kept : {"AuthCacheStorage", "LocalAuthListEntries", "LocalAuthListStorage", "WhitelistEntries",
                           "WhitelistStorage", "MaxEnergyOnInvalid"}) {
    // setConfiguration touches only the entries in the map, so an erased key keeps its current
    // value: a ConnectionTimeOut of 90 returns to 60, while a MaxEnergyOnInvalid of 5000 stays.
    defaults.erase(kept);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.setConfiguration(defaults);
}

// Having nothing to correct counts as success. Works on configuration_ directly, as getAllValues
// of this class would lock the held mutex again.
bool GatewardenConfig::fixUpLocked() {
  ValueMap values = configuration_.getAllValues();
  if (!applyAvailabilityFixups(values)) {
    return true;
  }
  return configuration_.trySetConfiguration(values);
}

bool GatewardenConfig::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropped before the read, so an earlier pending change is forgotten even if loading fails.
  delayedSave_.clear();
  return configuration_.loadJson(path_) && fixUpLocked();
}

bool GatewardenConfig::importLegacy(const std::string& iniPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayedSave_.markDirty();
  // The fix-ups run only after a complete read; a failed one returns false straight away.
  return configuration_.loadIni(iniPath) && fixUpLocked();
}

bool GatewardenConfig::saveIfDue(std::uint32_t delay_s) {
  // Takes no lock here, because the save callback locks mutex_ itself through getAllValues. The
  // wait is the caller's delay_s, not the stored storeDelay_s_.
  return delayedSave_.saveIfDue(std::chrono::seconds(delay_s));
}

framework::DelayedSave::Outcome GatewardenConfig::save() {
  if (path_.empty()) {
    return framework::DelayedSave::Outcome::NothingToWrite;
  }
  BaseConfiguration copy = freshSection();
  // getAllValues holds the mutex only while it builds the map, so other threads can use the
  // configuration during the file write. A copy that refuses the values is not written.
  if (copy.trySetConfiguration(getAllValues()) && copy.storeJson(path_)) {
    WALLBOX_LOG(6, "Saved configuration to %s", path_.c_str());
    return framework::DelayedSave::Outcome::Written;
  }
  return framework::DelayedSave::Outcome::Failed;
}

void GatewardenConfig::setConfiguration(const ValueMap& values) {
  ValueMap fixed = values;
  applyAvailabilityFixups(fixed);
  // The values as they are to be: checked (throws like
  // BaseConfiguration::setConfiguration) and, with a file, written before
  // they are taken up.
  BaseConfiguration next = freshSection();
  // Current values first, then the request on top, so the file gets all items and not just the
  // changed ones. With ConnectionTimeOut at 60 and a request for 90, the file says 90 while the
  // live value is still 60; an exception up to this point or from the store leaves it at 60.
  next.setConfiguration(getAllValues());
  next.setConfiguration(fixed);
  if (!path_.empty()) {
    if (!next.storeJson(path_)) {
      throw StoreFailed("Cannot store the configuration in " + path_);
    }
    WALLBOX_LOG(6, "Saved configuration to %s", path_.c_str());
  }
  // Locked only now: getAllValues above takes the same mutex, and file output must not hold it.
  std::lock_guard<std::mutex> lock(mutex_);
  // The same map has just passed the same checks in next, so it is not refused here after the file
  // was written.
  configuration_.setConfiguration(fixed);
  if (path_.empty()) {
    delayedSave_.markDirty();
  } else {
    // Only SetConfiguration changes the values while the daemon runs: the
    // file holds them all now.
    delayedSave_.clear();
  }
}

ValueMap GatewardenConfig::getConfiguration(const std::vector<Glib::ustring>& keys, const LiveValues& live) const {
  ValueMap values;
  {
    // The inner scope releases the mutex before the live values, which belong to the caller, are
    // merged in.
    std::lock_guard<std::mutex> lock(mutex_);
    values = configuration_.getConfiguration(keys);
  }
  const std::pair<const char*, std::uint32_t> liveValues[] = {
      {"LocalAuthListEntries", live.localAuthListEntries}, {"LocalAuthListStorage", live.localAuthListStorage},
      {"AuthCacheStorage", live.authCacheStorage},         {"WhitelistEntries", live.whitelistEntries},
      {"WhitelistStorage", live.whitelistStorage},
  };
  for (const auto& [key, value] : liveValues) {
    const auto it = values.find(key);
    // Replaces only what was asked for: a request for FreeCharging alone gets no live counts
    // added.
    if (it != values.end()) {
      it->second = Glib::Variant<guint32>::create(value);
    }
  }
  return values;
}

template <typename T>
T GatewardenConfig::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_.get<T>(key);
}

// The inline getters in the header call get from other source files, which can link only the types
// listed here.
template bool GatewardenConfig::get(const std::string&) const;
template int GatewardenConfig::get(const std::string&) const;
template unsigned GatewardenConfig::get(const std::string&) const;
template std::string GatewardenConfig::get(const std::string&) const;

// The setters send a one-entry map through the usual checks, so an unknown key or a key of another
// type throws. They run no availability fix-ups and write no file.
void GatewardenConfig::setBool(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.setConfiguration({{key, Glib::Variant<bool>::create(value)}});
}

void GatewardenConfig::setUnsigned(const std::string& key, unsigned value) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.setConfiguration({{key, Glib::Variant<guint32>::create(value)}});
}

void GatewardenConfig::setInt(const std::string& key, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.setConfiguration({{key, Glib::Variant<gint32>::create(value)}});
}

void GatewardenConfig::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.setConfiguration({{key, Glib::Variant<Glib::ustring>::create(value)}});
}

// Both flags are read under one lock and so belong to the same state. With the list enabled,
// LocalPreAuthorize true and LocalAuthorizeOffline false, the answer is true online and false
// offline.
bool GatewardenConfig::isLocalAuthListUsable(bool offline) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!configuration_.get<bool>("LocalAuthListEnabled")) {
    return false;
  }
  return configuration_.get<bool>(offline ? "LocalAuthorizeOffline" : "LocalPreAuthorize");
}

bool GatewardenConfig::isAuthCacheUsable(bool offline) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Online, the enabled flag alone decides; LocalPreAuthorize is not consulted here, unlike for
  // the local list.
  return configuration_.get<bool>("AuthCacheEnabled") &&
         (!offline || configuration_.get<bool>("LocalAuthorizeOffline"));
}

bool GatewardenConfig::isReservationUsable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_.get<bool>("ReservationAvailable") && configuration_.get<bool>("ReservationEnabled");
}

std::vector<std::string> GatewardenConfig::getItemNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_.getItemNames();
}

// Builds a new map under the lock, so the caller can go through it without holding the mutex.
ValueMap GatewardenConfig::getAllValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_.getAllValues();
}

bool GatewardenConfig::isDirty() const { return delayedSave_.isPending(); }

// Forgets the pending save only; the values in memory stay as they are.
void GatewardenConfig::clearDirty() { delayedSave_.clear(); }

std::string GatewardenConfig::toJsonText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_.toJsonText();
}

}  // namespace gatewarden::configuration
