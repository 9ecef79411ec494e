#pragma once

#include "nmstate/ConfigDataBase.hpp"
#include "nmstate/IssuesHandler.hpp"
#include "nmstate/MeterModels.hpp"
#include "nmstate/ProfilesAtLumend.hpp"
#include "nmstate/Types.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dbus {
class ProxyContainer;
}

namespace nmstate {

// The process-wide state directory: "/var/lib/evse/quellan" until start-up
// sets STATE_DIRECTORY's value (before the state object is created).
std::filesystem::path stateDirectory();
void setStateDirectory(const std::filesystem::path& directory);

// The one state object of the energy manager. Created once (by the D-Bus
// server), it lives as long as the daemon and every component of quellan
// holds a reference to it. Every operation is virtual so that tests can mock
// it (see the protected constructor).
//
// Settings: seventeen rows of modbus_nmstate.db, not cached (every getter
// reads the database, every setter writes it). Setters validate before they
// write; a refused value throws std::out_of_range (value out of range) or
// std::runtime_error (a name outside the accepted set) and writes nothing.
// The three-value setters write their three rows in one transaction. A
// setter whose setting needs a restart of the running component calls
// refreshTcp once when the stored text changed.
//
// Issues (IssuesHandler), the three callbacks and the peer reads: see below.
// Every operation may be called from any thread.
class QuellanState : public IssuesHandler {
public:
    using Callback = std::function<void()>;

    // Opens (creates) stateDirectory/"modbus_nmstate.db" (its exception ends
    // the construction), writes stateDirectory/"external_meters.json" and
    // inserts the defaults of missing settings. `proxies` must outlive the
    // state object.
    QuellanState(dbus::ProxyContainer& proxies, const std::filesystem::path& stateDirectory);
    // As above in the process-wide stateDirectory().
    explicit QuellanState(dbus::ProxyContainer& proxies);
    ~QuellanState() override;

    // ---- Issues (IssuesHandler): emitted as NewIssues / ClearedIssues (u, as)
    // of com.kovanta.State2.Issues on /com/kovanta/Hems1/ModBus.
    void emitClearedIssues(uint32_t timestamp, const std::vector<std::string>& identifiers) override;
    void emitNewIssues(uint32_t timestamp, const std::vector<std::string>& identifiers) override;

    // ---- Settings (key, default, valid values)
    // Mode: 0 off, 1 HEMS, 2 DLM (default 0). setMode(Off) also removes
    // quellan's charging profiles (removeModbusProfile), every time.
    virtual ModbusMode getMode();
    virtual unsigned getModeType();
    // std::runtime_error "Decoding error in findKeyFromValue()" for a number
    // that is no mode.
    virtual void setModeType(unsigned mode);
    virtual void setMode(ModbusMode mode);

    // Port of the Modbus server, 0..65535 (502); refreshTcp on change.
    virtual unsigned getPort();
    virtual void setPort(unsigned port);

    // CommunicationTimeout: seconds without a life sign before the safe
    // current applies, 0..3600 (60).
    virtual unsigned getCommunicationTimeout();
    virtual void setCommuicationTimeout(unsigned timeout_s);

    // SafeCurrentL1..L3 in A (6 each), each at most tessard's combined static
    // current limit (std::out_of_range "SafeCurrent range could not be
    // checked: " + reason when that cannot be read).
    virtual std::array<unsigned, 3> getSafeCurrentA();
    // One current for all phases: b = L3 if L2 is 0, else min(L2, L3); then
    // min(L1, b) unless L1 is 0.
    virtual unsigned getMinSafeCurrentA();
    virtual void setSafeCurrentA(unsigned l1_A, unsigned l2_A, unsigned l3_A);
    // Exactly three elements, else std::out_of_range "Expected 3 values, got N".
    virtual void setSafeCurrentA(const std::vector<unsigned>& currents_A);

    // ConnectionType "LAN" | "WLAN" | "AUTO" ("LAN"); refreshTcp on change.
    virtual ConnectionType getConnectionType();
    virtual std::string getConnectionTypeName();
    // "eth0", "wlan0sta" or "" (AUTO: every interface).
    virtual std::string getNetworkInterface();
    virtual void setConnectionType(ConnectionType type);

    // 0 before morvend reported the system ready once, then 2 while
    // existEvseErrors, else 1. Never throws.
    virtual unsigned getEvseState();

    // ExternalMeterPosition 0 | 1 (0).
    virtual unsigned getExternalMeterPosition();
    virtual unsigned getExternalMeterPositionType();
    virtual void setExternalMeterPosition(ExternalMeterPosition position);
    virtual void setExternalMeterPositionType(unsigned position);

    // CurrentLimitExternalMeterL1..L3 in A (16 each), each at most 10000.
    virtual std::array<unsigned, 3> getCurrentLimitExternalMeterA();
    virtual void setCurrentLimitExternalMeterA(unsigned l1_A, unsigned l2_A, unsigned l3_A);
    // Exactly three elements, else std::out_of_range "Expected 3 values, got N".
    virtual void setCurrentLimitExternalMeterA(const std::vector<unsigned>& currents_A);

    // DlmFreeBuffer in %, 0..100 (10).
    virtual unsigned getDlmFreeBuffer();
    virtual void setDlmFreeBuffer(unsigned percent);

    // ExternalMeterModule, a model name of MeterModels ("Eastron - SDM630");
    // refreshTcp on change.
    virtual std::string getExternalMeterModule();
    virtual void setExternalMeterModule(const std::string& name);
    // The record of the configured model (a copy: the table never changes).
    virtual MeterSpec getExternalMeterSpec();
    virtual std::vector<std::string> getAvailableExternalMeterModules();

    // DlmRecalculationInterval in s, 1..20000 (30).
    virtual unsigned getDlmRecalculationInterval();
    virtual void setDlmRecalculationInterval(unsigned interval_s);

    // RegisterRefreshInterval in s, 1..10 (10).
    virtual unsigned getRegisterRefreshInterval();
    virtual void setRegisterRefreshInterval(unsigned interval_s);

    // ExternalMeterIP, dotted IPv4 ("1.2.3.4"); refreshTcp on change.
    virtual std::string getExternalMeterIP();
    virtual void setExternalMeterIP(const std::string& address);

    // ExternalMeterPort 0..65535 (502); refreshTcp on change.
    virtual unsigned getExternalMeterPort();
    virtual void setExternalMeterPort(unsigned port);

    // ---- Callbacks
    // Each setter replaces the stored function (empty: none). When a setter
    // returns, the previous function is not running on another thread any
    // more and is never called again, so its owner may go away (a setter
    // called from inside a callback does not wait for that callback).
    // refreshTcp / refreshDlm / recalculateDlm call the stored function on
    // the caller's thread, on a copy and outside every lock of the state
    // object; with none stored they log a warning and return. Exceptions of
    // the function pass to the caller. refreshDlm and recalculateDlm come
    // from morvend's PropertiesChanged on the GLib main-loop thread, and
    // refreshTcp from Config1 on the D-Bus call worker: a callback must
    // return promptly (hand work to its own thread) and must not wait for
    // a peer.
    virtual void setRefreshTcpCallback(Callback callback);
    virtual void refreshTcp();
    // How many times refreshTcp was called so far. The mode loop reads it
    // before it reads the mode: a refresh that comes before the new
    // server's or engine's callback is in place still ends that pass.
    uint64_t refreshTcpRequests() const { return refreshTcpRequests_.load(); }
    virtual void setRecalculateDlmCallback(Callback callback);
    virtual void recalculateDlm();
    virtual void setRefreshDlmCallback(Callback callback);
    virtual void refreshDlm();

    // The mode loop's wait after a network failure: installs a refresh-TCP
    // callback that ends the wait, waits until refreshTcp is called (from
    // another thread) or `seconds` have passed, then leaves the refresh-TCP
    // callback empty.
    virtual void blockUntilRefreshTcpCall(unsigned seconds);

    // ---- Peers (through the proxy container)
    // RemoveChargingProfiles {"chargingProfilePurpose": 0} at lumend's
    // station object: removes every profile quellan added. Never throws; a
    // failure is logged at priority 3 and the removal stays pending until
    // lumend takes it (ProfilesAtLumend).
    virtual void removeModbusProfile();
    // What quellan keeps track of about its profiles at lumend: pending
    // removals, whether load management's limit may be there (kept in
    // stateDirectory/"load_management_limit"), lumend's new owners.
    ProfilesAtLumend& profilesAtLumend() { return *profilesAtLumend_; }
    // morvend's SystemReady as the proxy container read it; false while it
    // is not read. Never throws.
    virtual bool isSystemReady();
    virtual dbus::ProxyContainer& getProxyContainer();
    // Whether morvend's issue listing, as the proxy container read it
    // (GetListing, asked again after morvend's issue signals and every few
    // seconds), holds an error (type 2) whose identifier begins with "PB";
    // true while it is not read (morvend away, not answering). No bus
    // message. Never throws.
    virtual bool existEvseErrors();

    // tessard's CombinedStaticCurrentLimit in whole A (mA / 1000) as the
    // proxy container read it (asked again every few seconds: tessard
    // announces no change of it). No bus message. std::runtime_error
    // "Property cache not found: CombinedStaticCurrentLimit" while it is not
    // read (tessard away, not answering, not publishing it).
    unsigned getCombinedStaticCurrentLimitA();

    // Time-out of the calls to lumend (RemoveChargingProfiles), in ms.
    // Default 1000.
    void setPeerCallTimeout(int timeout_ms);

protected:
    // For test doubles (gmock) that override the operations they use: no
    // database and no file; settings operations that are not overridden
    // throw std::logic_error.
    struct NoStorage {};
    QuellanState(dbus::ProxyContainer& proxies, NoStorage);

private:
    class CallbackSlot;

    ConfigDataBase& database();
    const MeterModels& meterModels() const;
    void insertDefaults();
    // Stores `value` under `key`; refreshTcp when the stored text changed.
    void storeWithChangeDetection(const std::string& key, const std::string& value);
    void invoke(CallbackSlot& slot, const char* name);

    dbus::ProxyContainer& proxies_;
    std::unique_ptr<ConfigDataBase> database_;
    std::unique_ptr<MeterModels> meterModels_;
    std::unique_ptr<ProfilesAtLumend> profilesAtLumend_;
    std::atomic<bool> bootFinished_{false};
    std::unique_ptr<CallbackSlot> refreshTcpCallback_;
    std::atomic<uint64_t> refreshTcpRequests_{0};
    std::unique_ptr<CallbackSlot> recalculateDlmCallback_;
    std::unique_ptr<CallbackSlot> refreshDlmCallback_;
    std::mutex waitMutex_;  // guards the wake-up of blockUntilRefreshTcpCall
    std::condition_variable waitCondition_;
};

}  // namespace nmstate
