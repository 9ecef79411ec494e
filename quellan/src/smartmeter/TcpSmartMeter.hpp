#pragma once

#include "nmstate/MeterModels.hpp"
#include "util/LifeMonitor.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <modbus/modbus.h>

namespace nmstate {
class QuellanState;
}

namespace smartmeter {

// A failure to create or set up the meter's socket (not a refused or
// unreachable meter, which is a plain std::runtime_error).
class TcpSmartMeterFatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The external smart meter on Modbus TCP: reads its three phase currents at
// the input registers of the configured model (ExternalMeterModule), from
// ExternalMeterIP:ExternalMeterPort, through the network interface of the
// configured connection type (none for AUTO).
//
// It opens its own socket (bound to the interface, keep-alive on, 1 s send
// and response time-outs) and hands it to libmodbus. Settings are read at
// every connect, so a changed address applies from the next reconnect.
//
// While the meter cannot be read it holds a life monitor: created at the
// first failed read of a series (its timer applies the safe current after
// CommunicationTimeout), given a life sign by the next good read, which
// removes the safe current again, and then dropped. A series of failures
// keeps one monitor, so the time-out counts from the first failure. A safe
// current that may be left at lumend from before the client (quellan
// restarted while the meter was silent, another mode's monitor applied it)
// stays until the meter has answered: the first monitor adopts it, and the
// first good read removes it.
//
// Threads: one thread at a time reads (load management's refresh worker);
// isConnected may be asked from any thread.
class TcpSmartMeter {
public:
    using MonitorFactory = std::function<std::unique_ptr<util::LifeMonitor>(nmstate::QuellanState&)>;
    // One current in mA as the L1/L2/L3 triple.
    using Currents_mA = std::array<uint32_t, 3>;

    // No connection and no monitor yet. `makeMonitor` builds the monitor of
    // a failure series (default: a util::LifeMonitor with the default
    // timing). `state` must outlive the meter.
    explicit TcpSmartMeter(nmstate::QuellanState& state, MonitorFactory makeMonitor = {});
    // Closes the connection, then drops the monitor (which leaves an applied
    // safe current in place).
    virtual ~TcpSmartMeter();
    TcpSmartMeter(const TcpSmartMeter&) = delete;
    TcpSmartMeter& operator=(const TcpSmartMeter&) = delete;

    // True while no monitor is held: no read failed yet, or the last read
    // succeeded and its life sign was taken.
    virtual bool isConnected() const;

    // (L1, L2, L3) in mA. Throws std::runtime_error (a failed read, a value
    // that is not a finite number) or TcpSmartMeterFatalError (socket set-up)
    // after it has reconnected; an exception of that reconnect replaces the
    // first one.
    virtual Currents_mA getCurrentmA();

    // `count` input (holding) registers from `address`; connects first when
    // there is no connection. std::runtime_error "Modbus error: " + reason.
    virtual std::vector<uint16_t> readInputRegisters(uint16_t address, std::size_t count);
    virtual std::vector<uint16_t> readHoldingRegisters(uint16_t address, std::size_t count);

    // Replaces the connection by a new one to ip:port via `interfaceName`
    // ("" for any), talking to unit `slaveId`.
    virtual void modbusConnect(const std::string& ip, unsigned port, const std::string& interfaceName,
                               int slaveId);
    // modbusConnect with the present settings.
    virtual void connect();

    // The unit id of a model: 1 for "Eastron - SDM630", 255 for the others.
    static int slaveIdOf(const std::string& modelName);
    // One phase current from its two registers (w0 first) in `encoding`, in
    // mA. Float32A: negative gives 0, too large gives 4294967295, NaN and
    // infinity throw std::runtime_error.
    static uint32_t decode_mA(uint16_t w0, uint16_t w1, nmstate::EncodeType encoding);

private:
    struct ContextDeleter {
        void operator()(modbus_t* context) const;
    };
    using Context = std::unique_ptr<modbus_t, ContextDeleter>;

    enum class Table { Input, Holding };
    std::vector<uint16_t> readRegisters(Table table, uint16_t address, std::size_t count);
    Currents_mA readCurrents(const nmstate::MeterSpec& spec);
    void giveLifeSign();
    void startMonitoringAfterFailure();
    std::unique_ptr<util::LifeMonitor> makeMonitorAdoptingLeftOver();

    nmstate::QuellanState& state_;
    MonitorFactory makeMonitor_;
    std::unique_ptr<util::LifeMonitor> monitor_;  // only while the meter cannot be read
    bool leftOverSafeCurrent_ = true;             // no monitor has adopted one yet (the reading thread's)
    std::atomic<bool> connected_{true};           // no failure since the last good read (for other threads)
    Context context_;                             // last: closed before the monitor goes
};

}  // namespace smartmeter
