/*
 * Gives typed access to the Modbus and load-management settings in a key-value database. Setters
 * with a range check it before they store; those whose change affects the TCP connections go
 * through storeWithChangeDetection, which calls the refreshTcp callback when the stored text
 * changed. Callbacks sit in CallbackSlot objects, so they can be replaced while another thread
 * runs them. The station's state is worked out from values the proxy container has read of other
 * services, and mode 0 has ProfilesAtLumend remove the charging profiles. Built with NoStorage, an
 * object has neither database nor meter models, and methods that need them throw std::logic_error.
 */
#include "nmstate/QuellanState.hpp"

#include "dbus/ChargingProfile.hpp"
#include "dbus/Peers.hpp"
#include "dbus/ProxyContainer.hpp"
#include "nmstate/FindKeyFromValue.hpp"
#include "framework/Logger.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <giomm/dbusproxy.h>
#include <glibmm/error.h>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nmstate {

namespace {

std::mutex stateDirectoryMutex;  // guards stateDirectoryPath
std::filesystem::path stateDirectoryPath = "/var/lib/evse/quellan";

// The keys under which the settings are stored. Renaming one makes the value stored under the old
// name unreachable. The arrays are in phase order L1, L2, L3, which the getters and setters rely
// on.
const char* const keyMode = "Mode";
const char* const keyPort = "Port";
const char* const keyCommunicationTimeout = "CommunicationTimeout";
const char* const keySafeCurrent[3] = {"SafeCurrentL1", "SafeCurrentL2", "SafeCurrentL3"};
const char* const keyConnectionType = "ConnectionType";
const char* const keyExternalMeterPosition = "ExternalMeterPosition";
const char* const keyCurrentLimit[3] = {"CurrentLimitExternalMeterL1", "CurrentLimitExternalMeterL2",
                                        "CurrentLimitExternalMeterL3"};
const char* const keyDlmFreeBuffer = "DlmFreeBuffer";
const char* const keyExternalMeterModule = "ExternalMeterModule";
const char* const keyDlmRecalculationInterval = "DlmRecalculationInterval";
const char* const keyRegisterRefreshInterval = "RegisterRefreshInterval";
const char* const keyExternalMeterIP = "ExternalMeterIP";
const char* const keyExternalMeterPort = "ExternalMeterPort";

// Turns a list from a caller into the three phase values; a list of two or four values throws
// before anything is stored.
std::array<unsigned, 3> checkedTriple(const std::vector<unsigned>& values)
{
    if (values.size() != 3)
        throw std::out_of_range("Expected 3 values, got " + std::to_string(values.size()));
    return {values[0], values[1], values[2]};
}

// The slots the calling thread is inside of (a setter called from a
// callback must not wait for that very callback).
thread_local std::vector<const void*> activeSlots;

}  // namespace

std::filesystem::path stateDirectory()
{
    std::lock_guard<std::mutex> lock(stateDirectoryMutex);
    return stateDirectoryPath;
}

// Takes effect for objects constructed afterwards: an existing QuellanState has already built its
// file paths from the earlier directory.
void setStateDirectory(const std::filesystem::path& directory)
{
    std::lock_guard<std::mutex> lock(stateDirectoryMutex);
    stateDirectoryPath = directory;
}

// One replaceable callback. Calls run on a copy outside the lock; set()
// waits until no call of an earlier function runs on another thread (calls
// of the new one may run meanwhile: set() may be called under a lock that
// the new function takes).
class QuellanState::CallbackSlot {
public:
    void set(Callback callback)
    {
        // Declared before the lock so that the old function is destroyed without mutex_ held:
        // destroying what it captured may run code that uses this slot again.
        Callback previous;
        std::unique_lock<std::mutex> lock(mutex_);
        previous = std::exchange(function_, std::move(callback));
        // Each set() starts a new generation. With a call of generation 1 in progress, the next
        // set() makes the generation 2 and waits until the oldest entry of running_ is 2 or
        // higher, or the map is empty.
        const uint64_t generation = ++generation_;
        const bool insideThisSlot =
            std::find(activeSlots.begin(), activeSlots.end(), this) != activeSlots.end();
        // The map is ordered, so its first key is the oldest generation still running. A thread
        // inside a call of this slot skips the wait, as its own call could not end while it waits
        // here; the old function may then still be running when set() returns.
        if (!insideThisSlot)
            idle_.wait(lock, [this, generation] { return running_.empty() || running_.begin()->first >= generation; });
        lock.unlock();
        // `previous` (and what it captured) goes here, outside the lock.
    }

    // Calls the stored function; false when there is none.
    bool call()
    {
        Callback copy;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!function_)
                return false;
            // The copy and the count are taken under one lock, so a set() either sees this call in
            // running_ or has already replaced the function that is copied here.
            copy = function_;
            generation = generation_;
            ++running_[generation];
        }
        // Calls nest on a thread, one callback may trigger another slot, so the last entry is the
        // one that Done takes off again.
        activeSlots.push_back(this);
        // Ends the call in its destructor, so that a callback that throws is also counted out;
        // otherwise a later set() would wait forever.
        struct Done {
            CallbackSlot& slot;
            uint64_t generation;
            ~Done()
            {
                activeSlots.pop_back();
                std::lock_guard<std::mutex> lock(slot.mutex_);
                // An entry must go once its count is 0: set() looks only at the keys, and an idle
                // old generation left in the map would block it.
                if (--slot.running_[generation] == 0)
                    slot.running_.erase(generation);
                slot.idle_.notify_all();
            }
        } done{*this, generation};
        copy();
        return true;
    }

private:
    std::mutex mutex_;  // guards function_, generation_ and running_
    std::condition_variable idle_;
    Callback function_;
    uint64_t generation_ = 0;              // counts the set() calls
    std::map<uint64_t, int> running_;      // generation -> calls in progress
};

// The database must exist before insertDefaults runs in the body. The record of load management's
// limit is read back here too, while ProfilesAtLumend is constructed.
QuellanState::QuellanState(dbus::ProxyContainer& proxies, const std::filesystem::path& directory)
    : proxies_(proxies),
      database_(std::make_unique<ConfigDataBase>(directory / "modbus_nmstate.db")),
      meterModels_(std::make_unique<MeterModels>(directory / "external_meters.json")),
      profilesAtLumend_(std::make_unique<ProfilesAtLumend>(proxies, directory / "load_management_limit")),
      refreshTcpCallback_(std::make_unique<CallbackSlot>()),
      recalculateDlmCallback_(std::make_unique<CallbackSlot>()),
      refreshDlmCallback_(std::make_unique<CallbackSlot>())
{
    WALLBOX_LOG(LOG_DEBUG, "Create QuellanState");
    insertDefaults();
}

QuellanState::QuellanState(dbus::ProxyContainer& proxies) : QuellanState(proxies, stateDirectory()) {}

// Without storage there are no defaults to insert, and the empty path makes ProfilesAtLumend keep
// its record in memory only. Callbacks, peer queries and profile removal work as usual.
QuellanState::QuellanState(dbus::ProxyContainer& proxies, NoStorage)
    : proxies_(proxies),
      profilesAtLumend_(std::make_unique<ProfilesAtLumend>(proxies, std::filesystem::path())),
      refreshTcpCallback_(std::make_unique<CallbackSlot>()),
      recalculateDlmCallback_(std::make_unique<CallbackSlot>()),
      refreshDlmCallback_(std::make_unique<CallbackSlot>())
{
}

// Defined here because the unique_ptr members need the complete CallbackSlot to delete it, and
// that class is defined only in this file.
QuellanState::~QuellanState() = default;

ConfigDataBase& QuellanState::database()
{
    if (!database_)
        throw std::logic_error("QuellanState without settings database");
    return *database_;
}

const MeterModels& QuellanState::meterModels() const
{
    if (!meterModels_)
        throw std::logic_error("QuellanState without meter models");
    return *meterModels_;
}

// Runs at each construction with storage, so settings survive a restart only as long as
// insertValue leaves an existing key alone. The defaults have to satisfy the setters' rules as
// well: the meter model must be a name in the built-in table, or getExternalMeterSpec throws.
void QuellanState::insertDefaults()
{
    auto& db = database();
    db.insertValue(keyMode, 0u);
    db.insertValue(keyPort, 502u);
    db.insertValue(keyCommunicationTimeout, 60u);
    for (const char* key : keySafeCurrent)
        db.insertValue(key, 6u);
    db.insertValue(keyConnectionType, "LAN");
    db.insertValue(keyExternalMeterPosition, 0u);
    for (const char* key : keyCurrentLimit)
        db.insertValue(key, 16u);
    db.insertValue(keyDlmFreeBuffer, 10u);
    db.insertValue(keyExternalMeterModule, "Eastron - SDM630");
    db.insertValue(keyDlmRecalculationInterval, 30u);
    db.insertValue(keyRegisterRefreshInterval, 10u);
    db.insertValue(keyExternalMeterIP, "1.2.3.4");
    db.insertValue(keyExternalMeterPort, 502u);
}

// Compares texts: with "502" stored, setting port 502 again writes the value but triggers no
// refresh. The value is stored before refreshTcp, so a callback that reads the settings finds the
// new one. The callback runs on the caller's thread, and the setter returns only after it.
void QuellanState::storeWithChangeDetection(const std::string& key, const std::string& value)
{
    auto& db = database();
    const std::string previous = db.getValue(key);
    db.setValue(key, value);
    if (previous != value)
        refreshTcp();
}

// ---- Issues

void QuellanState::emitClearedIssues(uint32_t timestamp, const std::vector<std::string>& identifiers)
{
    // The signal's parameters are one tuple of type (uas): the time stamp and the list of
    // identifiers. Changing the order or a type changes what receivers have to unpack.
    std::vector<Glib::ustring> names(identifiers.begin(), identifiers.end());
    proxies_.emitSignal(dbus::peers::quellanObject, dbus::peers::issuesInterface, "ClearedIssues",
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<guint32>::create(timestamp),
                             Glib::Variant<std::vector<Glib::ustring>>::create(names)}));
}

void QuellanState::emitNewIssues(uint32_t timestamp, const std::vector<std::string>& identifiers)
{
    std::vector<Glib::ustring> names(identifiers.begin(), identifiers.end());
    proxies_.emitSignal(dbus::peers::quellanObject, dbus::peers::issuesInterface, "NewIssues",
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<guint32>::create(timestamp),
                             Glib::Variant<std::vector<Glib::ustring>>::create(names)}));
}

// ---- Mode

ModbusMode QuellanState::getMode()
{
    return findKeyFromValue(modeMap(), static_cast<unsigned>(database().getIntValue(keyMode)));
}

// Goes through getMode, so the result is a number of modeMap and not simply whatever is stored.
unsigned QuellanState::getModeType()
{
    return modeMap().at(getMode());
}

void QuellanState::setModeType(unsigned mode)
{
    setMode(findKeyFromValue(modeMap(), mode));
}

// Mode 0 removes the profiles even if it was already set, after the refreshTcp callback has
// returned. The removal waits for lumend up to the call time-out, so this must not run on the GLib
// main-loop thread.
void QuellanState::setMode(ModbusMode mode)
{
    WALLBOX_LOG(LOG_INFO, "Set modbus mode");
    const unsigned number = modeMap().at(mode);
    storeWithChangeDetection(keyMode, std::to_string(number));
    if (number == 0)
        removeModbusProfile();
}

// ---- Port and time-out

unsigned QuellanState::getPort()
{
    return static_cast<unsigned>(database().getIntValue(keyPort));
}

void QuellanState::setPort(unsigned port)
{
    if (port > 65535) {
        WALLBOX_LOG(LOG_WARNING, "Invalid port: %u", port);
        throw std::out_of_range("Invalid port: " + std::to_string(port));
    }
    storeWithChangeDetection(keyPort, std::to_string(port));
}

unsigned QuellanState::getCommunicationTimeout()
{
    return static_cast<unsigned>(database().getIntValue(keyCommunicationTimeout));
}

// Accepts up to 3600 s. Stored without change detection: a new time-out does not call refreshTcp.
void QuellanState::setCommuicationTimeout(unsigned timeout_s)
{
    WALLBOX_LOG(LOG_INFO, "QuellanState::setCommuicationTimeout(%u)", timeout_s);
    if (timeout_s > 3600) {
        WALLBOX_LOG(LOG_WARNING, "Invalid timeoutSec: %u", timeout_s);
        throw std::out_of_range("Invalid timeout value: " + std::to_string(timeout_s));
    }
    database().setValue(keyCommunicationTimeout, timeout_s);
}

// ---- Safe current

std::array<unsigned, 3> QuellanState::getSafeCurrentA()
{
    auto& db = database();
    std::array<unsigned, 3> result{};
    for (size_t i = 0; i < 3; ++i)
        result[i] = static_cast<unsigned>(db.getIntValue(keySafeCurrent[i]));
    return result;
}

unsigned QuellanState::getMinSafeCurrentA()
{
    const auto [l1, l2, l3] = getSafeCurrentA();
    unsigned current = l2 == 0 ? l3 : std::min(l2, l3);
    if (l1 != 0)
        current = std::min(current, l1);
    return current;
}

// The upper bound is not fixed but read from tessard at the time of the call. With a limit of 32
// A, 32 on each phase is accepted and 33 on any of them is refused, with nothing stored.
void QuellanState::setSafeCurrentA(unsigned l1_A, unsigned l2_A, unsigned l3_A)
{
    WALLBOX_LOG(LOG_DEBUG, "QuellanState::setSafeCurrentA(%u, %u, %u)", l1_A, l2_A, l3_A);
    unsigned limit_A = 0;
    try {
        limit_A = getCombinedStaticCurrentLimitA();
    } catch (const std::runtime_error& e) {
        WALLBOX_LOG(LOG_WARNING, "getCombinedStaticCurrentLimitA failed: %s", e.what());
        // An unreadable limit refuses the setting instead of storing it unchecked. It is rethrown
        // as std::out_of_range, so callers see the same type as for a value that is too large.
        throw std::out_of_range(std::string("SafeCurrent range could not be checked: ") + e.what());
    }
    WALLBOX_LOG(LOG_INFO, "CombinedStaticCurrentLimit: %uA", limit_A);
    if (std::max({l1_A, l2_A, l3_A}) > limit_A)
        throw std::out_of_range("Too large input that exceeds the dynamic limit " + std::to_string(limit_A) + "A");
    // All three phases go to the database in one call, after the check has passed for each of
    // them.
    database().setValues({{keySafeCurrent[0], std::to_string(l1_A)},
                          {keySafeCurrent[1], std::to_string(l2_A)},
                          {keySafeCurrent[2], std::to_string(l3_A)}});
}

void QuellanState::setSafeCurrentA(const std::vector<unsigned>& currents_A)
{
    const auto values = checkedTriple(currents_A);
    setSafeCurrentA(values[0], values[1], values[2]);
}

// ---- Connection type

ConnectionType QuellanState::getConnectionType()
{
    const std::string name = getConnectionTypeName();
    for (const auto& [type, typeName] : connectionTypeMap())
        if (typeName == name)
            return type;
    // Reached when the stored text is none of the names in connectionTypeMap, which
    // setConnectionType itself cannot cause.
    throw std::runtime_error("DB contains unknown connection type: " + name);
}

std::string QuellanState::getConnectionTypeName()
{
    return database().getValue(keyConnectionType);
}

// Looks up by the stored name, not the enum, so the keys of networkInterfaceMap must match the
// names in connectionTypeMap.
std::string QuellanState::getNetworkInterface()
{
    return networkInterfaceMap().at(getConnectionTypeName());
}

void QuellanState::setConnectionType(ConnectionType type)
{
    storeWithChangeDetection(keyConnectionType, connectionTypeMap().at(type));
}

// ---- Meter position and limits

unsigned QuellanState::getExternalMeterPosition()
{
    const int position = database().getIntValue(keyExternalMeterPosition);
    // Checked on reading as well, because getExternalMeterPositionType casts the result to the
    // enum. The comparison is made on the signed value, so a stored -1 is reported as -1.
    if (position < 0 || position > 1)
        throw std::out_of_range("Invalid ExternalMeterPosition: " + std::to_string(position));
    return static_cast<unsigned>(position);
}

unsigned QuellanState::getExternalMeterPositionType()
{
    return positionMap().at(static_cast<ExternalMeterPosition>(getExternalMeterPosition()));
}

void QuellanState::setExternalMeterPosition(ExternalMeterPosition position)
{
    database().setValue(keyExternalMeterPosition, positionMap().at(position));
}

void QuellanState::setExternalMeterPositionType(unsigned position)
{
    setExternalMeterPosition(findKeyFromValue(positionMap(), position));
}

std::array<unsigned, 3> QuellanState::getCurrentLimitExternalMeterA()
{
    auto& db = database();
    std::array<unsigned, 3> result{};
    for (size_t i = 0; i < 3; ++i)
        result[i] = static_cast<unsigned>(db.getIntValue(keyCurrentLimit[i]));
    return result;
}

// The bound is a fixed 10000 A per phase, inclusive; unlike setSafeCurrentA this asks no peer and
// also works while tessard has not been read.
void QuellanState::setCurrentLimitExternalMeterA(unsigned l1_A, unsigned l2_A, unsigned l3_A)
{
    WALLBOX_LOG(LOG_DEBUG, "QuellanState::setCurrentLimitExternalMeterA(%u, %u, %u)", l1_A, l2_A, l3_A);
    if (std::max({l1_A, l2_A, l3_A}) > 10000)
        throw std::out_of_range("Too large CurrentLimitExternalMeterA: (" + std::to_string(l1_A) + ", " +
                                std::to_string(l2_A) + ", " + std::to_string(l3_A) + ") A");
    database().setValues({{keyCurrentLimit[0], std::to_string(l1_A)},
                          {keyCurrentLimit[1], std::to_string(l2_A)},
                          {keyCurrentLimit[2], std::to_string(l3_A)}});
}

void QuellanState::setCurrentLimitExternalMeterA(const std::vector<unsigned>& currents_A)
{
    const auto values = checkedTriple(currents_A);
    setCurrentLimitExternalMeterA(values[0], values[1], values[2]);
}

unsigned QuellanState::getDlmFreeBuffer()
{
    return static_cast<unsigned>(database().getIntValue(keyDlmFreeBuffer));
}

// Percent, 0 and 100 included.
void QuellanState::setDlmFreeBuffer(unsigned percent)
{
    if (percent > 100)
        throw std::out_of_range("Invalid DlmFreeBuffer: " + std::to_string(percent) + " %");
    database().setValue(keyDlmFreeBuffer, percent);
}

// ---- Meter model and address

std::string QuellanState::getExternalMeterModule()
{
    return database().getValue(keyExternalMeterModule);
}

// Only names of the model table are stored, so that getExternalMeterSpec can find the entry later.
// An unknown name throws std::runtime_error, where the range checks of other setters throw
// std::out_of_range.
void QuellanState::setExternalMeterModule(const std::string& name)
{
    if (!meterModels().contains(name))
        throw std::runtime_error("Unknown model cannot be set: " + name);
    storeWithChangeDetection(keyExternalMeterModule, name);
}

// Returns a copy, looked up anew on each call; throws std::out_of_range if the stored name is not
// in the table.
MeterSpec QuellanState::getExternalMeterSpec()
{
    return meterModels().getSpec(getExternalMeterModule());
}

std::vector<std::string> QuellanState::getAvailableExternalMeterModules()
{
    std::vector<std::string> names;
    for (const auto& model : meterModels().getModels())
        names.push_back(model.name);
    return names;
}

unsigned QuellanState::getDlmRecalculationInterval()
{
    return static_cast<unsigned>(database().getIntValue(keyDlmRecalculationInterval));
}

// Seconds, from 1 to 20000; 0 is refused.
void QuellanState::setDlmRecalculationInterval(unsigned interval_s)
{
    if (interval_s < 1 || interval_s > 20000)
        throw std::out_of_range("Invalid DlmRecalculationInterval: " + std::to_string(interval_s));
    database().setValue(keyDlmRecalculationInterval, interval_s);
}

unsigned QuellanState::getRegisterRefreshInterval()
{
    return static_cast<unsigned>(database().getIntValue(keyRegisterRefreshInterval));
}

// Seconds, from 1 to 10; the default of 10 is already the largest value allowed.
void QuellanState::setRegisterRefreshInterval(unsigned interval_s)
{
    if (interval_s < 1 || interval_s > 10)
        throw std::out_of_range("Invalid RegisterRefreshInterval: " + std::to_string(interval_s));
    database().setValue(keyRegisterRefreshInterval, interval_s);
}

std::string QuellanState::getExternalMeterIP()
{
    return database().getValue(keyExternalMeterIP);
}

void QuellanState::setExternalMeterIP(const std::string& address)
{
    in_addr parsed{};
    // inet_pton returns 1 only for a complete dotted IPv4 address, so host names, IPv6 addresses
    // and an empty text are refused. The parsed form is dropped; the text is stored as given.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        throw std::out_of_range("Invalid ip4 address: " + address);
    storeWithChangeDetection(keyExternalMeterIP, address);
}

unsigned QuellanState::getExternalMeterPort()
{
    return static_cast<unsigned>(database().getIntValue(keyExternalMeterPort));
}

void QuellanState::setExternalMeterPort(unsigned port)
{
    if (port > 65535)
        throw std::out_of_range("InvalidExternalMeterPort: " + std::to_string(port));
    storeWithChangeDetection(keyExternalMeterPort, std::to_string(port));
}

// ---- Callbacks

void QuellanState::invoke(CallbackSlot& slot, const char* name)
{
    WALLBOX_LOG(LOG_INFO, "QuellanState::%s()", name);
    // A missing callback is only logged: the text of std::bad_function_call is borrowed for the
    // message and nothing is thrown. An exception from the callback itself passes on to the
    // caller, for instance a setter.
    if (!slot.call())
        WALLBOX_LOG(LOG_WARNING, "%sCallback is not present. May be not an issue: %s", name,
             std::bad_function_call().what());
}

void QuellanState::setRefreshTcpCallback(Callback callback)
{
    refreshTcpCallback_->set(std::move(callback));
}

void QuellanState::refreshTcp()
{
    // Counted before the call and also when no callback is set, so the counter tells of requests,
    // not of callbacks run.
    ++refreshTcpRequests_;
    invoke(*refreshTcpCallback_, "refreshTcp");
}

void QuellanState::setRecalculateDlmCallback(Callback callback)
{
    recalculateDlmCallback_->set(std::move(callback));
}

void QuellanState::recalculateDlm()
{
    invoke(*recalculateDlmCallback_, "recalculateDlm");
}

void QuellanState::setRefreshDlmCallback(Callback callback)
{
    refreshDlmCallback_->set(std::move(callback));
}

void QuellanState::refreshDlm()
{
    invoke(*refreshDlmCallback_, "refreshDlm");
}

// Returns after the first refreshTcp or after the given seconds, without telling which. It takes
// the place of the callback set before and leaves none behind, so the owner of the earlier one has
// to set it again.
void QuellanState::blockUntilRefreshTcpCall(unsigned seconds)
{
    bool called = false;  // guarded by waitMutex_
    // Held while the callback is installed: a refreshTcp that comes at once blocks in the callback
    // until wait_until releases the lock, so its wake-up is not lost.
    std::unique_lock<std::mutex> lock(waitMutex_);
    setRefreshTcpCallback([this, &called] {
        std::lock_guard<std::mutex> wakeLock(waitMutex_);
        called = true;
        waitCondition_.notify_one();
    });
    // One fixed deadline, so a spurious wake-up does not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    waitCondition_.wait_until(lock, deadline, [&called] { return called; });
    // Released first: a refreshTcp that is just entering the callback needs
    // the lock, and the reset below waits for it to return.
    lock.unlock();
    // The callback refers to the local variable called. Resetting the slot waits for calls still
    // running on other threads, so none of them touches that variable after this method has
    // returned.
    setRefreshTcpCallback({});
}

// ---- Peers

void QuellanState::removeModbusProfile()
{
    WALLBOX_LOG(LOG_INFO, "Remove modbus profile");
    // The result is not needed here: a removal that lumend does not take stays pending in
    // ProfilesAtLumend, which sends it again.
    profilesAtLumend_->remove(ProfilesAtLumend::Removal::Everything);
}

// Applies to the removal of charging profiles only; the values read through the proxy container
// are not affected.
void QuellanState::setPeerCallTimeout(int timeout_ms)
{
    profilesAtLumend_->setCallTimeout(std::chrono::milliseconds(timeout_ms));
}

bool QuellanState::isSystemReady()
{
    const char* property = "SystemReady";
    WALLBOX_LOG(LOG_DEBUG, "Reading property: %s", property);
    // What was read of morvend (none while not read: not ready).
    const auto value =
        proxies_.value(dbus::peers::morvend, dbus::peers::morvendRoot, dbus::peers::morvendBoxInterface, property);
    if (!value) {
        WALLBOX_LOG(LOG_WARNING, "Property cache not found: %s", property);
        return false;
    }
    // The type is checked first because cast_dynamic throws std::bad_cast on a mismatch, while a
    // wrong type is to count as not ready.
    if (!value->is_of_type(Glib::VariantType("b"))) {
        WALLBOX_LOG(LOG_WARNING, "DBus error by reading property %s: %s", property, "not a boolean");
        return false;
    }
    return Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(*value).get();
}

dbus::ProxyContainer& QuellanState::getProxyContainer()
{
    return proxies_;
}

bool QuellanState::existEvseErrors()
{
    // morvend's listing as the proxy container read it (none while not read:
    // morvend cannot be asked, which counts as errors).
    const auto listing = proxies_.value(dbus::peers::morvend, dbus::peers::morvendRoot,
                                        dbus::peers::morvendIssuesExtensionInterface,
                                        dbus::ProxyContainer::issueListing);
    if (!listing) {
        WALLBOX_LOG(LOG_DEBUG, "Property cache not found: %s", dbus::ProxyContainer::issueListing);
        return true;
    }
    // Fixes the layout that the loop depends on: in each record child 1 is an unsigned number and
    // child 2 a string, so the casts below cannot fail. An empty listing passes and gives false.
    if (!listing->is_of_type(Glib::VariantType("a(uussa{sv})"))) {
        WALLBOX_LOG(LOG_ERR, "GetListing returned wrong type");
        return true;
    }
    const auto records = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(*listing);
    for (gsize i = 0; i < records.get_n_children(); ++i) {
        Glib::VariantContainerBase record;
        records.get_child(record, i);
        const auto type = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(record.get_child(1)).get();
        const auto identifier = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(record.get_child(2)).get();
        // Both conditions must hold: type 2 with "PB1" counts, type 1 with "PB1" or type 2 with
        // "CB26" does not. An identifier shorter than two characters simply compares unequal.
        if (type == 2 && identifier.raw().compare(0, 2, "PB") == 0)
            return true;
    }
    return false;
}

// Returns 0 until the system is ready, then 1 without and 2 with errors. As existEvseErrors takes
// an unread listing for an error, the state after boot is 2 until that listing has been read.
unsigned QuellanState::getEvseState()
{
    // A finished boot is remembered: SystemReady is then not read again, and losing the property
    // later does not bring the state back to 0. The errors are evaluated anew on each call.
    if (!bootFinished_.load())
        bootFinished_.store(isSystemReady());
    const bool booted = bootFinished_.load();
    WALLBOX_LOG(LOG_DEBUG, "bootFinished %s", booted ? "True" : "False");
    if (!booted)
        return 0;
    const bool errors = existEvseErrors();
    WALLBOX_LOG(LOG_DEBUG, "EVSE Errors %s", errors ? "exist" : "do not exist");
    return errors ? 2 : 1;
}

unsigned QuellanState::getCombinedStaticCurrentLimitA()
{
    const char* property = "CombinedStaticCurrentLimit";
    // What the proxy container read of tessard (asked again every few
    // seconds: tessard announces no change of it).
    const auto value = proxies_.value(dbus::peers::tessard, dbus::peers::tessardPowerBoards,
                                      dbus::peers::tessardPowerBoardInterface, property);
    if (!value)
        throw std::runtime_error(std::string("Property cache not found: ") + property);
    if (!value->is_of_type(Glib::VariantType("i")))
        throw std::runtime_error(std::string("Property ") + property + " is not of type i");
    const int32_t limit_mA = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(*value).get();
    // Refused before the cast to unsigned, which would turn a negative limit into a huge one and
    // let setSafeCurrentA accept nearly anything.
    if (limit_mA < 0)
        throw std::runtime_error(std::string("Negative ") + property + ": " + std::to_string(limit_mA));
    // Whole amperes, rounded down so that the result never exceeds the real limit: 32999 mA gives
    // 32 A, and 999 mA gives 0.
    return static_cast<unsigned>(limit_mA / 1000);
}

}  // namespace nmstate
