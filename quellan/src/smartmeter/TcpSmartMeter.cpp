/*
 * Reads the three phase currents of an external smart meter over Modbus TCP and tracks whether the
 * meter still answers. getCurrentmA takes the model record from the state object, reads registers,
 * decodes them to mA and gives a life sign; when a step throws, it starts a life monitor,
 * reconnects and lets an exception reach the caller. Without a connection, a register read first
 * makes one from the settings stored at that moment. The steps share the context, the monitor and
 * the left-over flag without locking, so reads must come from one thread at a time.
 */
#include "smartmeter/TcpSmartMeter.hpp"

#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"
#include "util/Network.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace smartmeter {

namespace {

const char* const eastronSdm630 = "Eastron - SDM630";
const char* const tqEm420 = "TQ - EM420";
// The TQ EM420 keeps L1, L2, L3 as uint32 mA (high word first) here.
constexpr uint16_t em420PairAddresses[3] = {60, 100, 140};

std::string errnoText()
{
    return std::strerror(errno);
}

// A socket until it is handed on; closed once otherwise.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, possibly after the kernel has given
    // that number to another file.
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor closes nothing once the caller owns the descriptor.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A new TCP socket to ip:port via `interfaceName`, connected. Set-up
// failures throw TcpSmartMeterFatalError, a failed connect std::runtime_error.
int connectedSocket(const std::string& ip, unsigned port, const std::string& interfaceName)
{
    SocketGuard socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        throw TcpSmartMeterFatalError("socket() failed: " + errnoText());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Accepts dotted IPv4 only; a host name is refused here, not resolved.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) <= 0)
        throw TcpSmartMeterFatalError("inet_pton() failed: " + errnoText());

    // An empty name (AUTO) skips the binding and leaves the choice of interface to the routing
    // table. The binding has to come before connect(), which already sends the first packets.
    if (!interfaceName.empty()) {
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                         static_cast<socklen_t>(interfaceName.size())) != 0)
            throw TcpSmartMeterFatalError("setsockopt(SO_BINDTODEVICE) failed: " + errnoText());
        WALLBOX_LOG(LOG_INFO, "Bound to interface %s", interfaceName.c_str());
    }

    // On Linux this limit of one second also bounds a blocking connect(), so it has to be set
    // before that call.
    const timeval sendTimeout{1, 0};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0)
        throw TcpSmartMeterFatalError("setsockopt(SO_SNDTIMEO) failed: " + errnoText());

    WALLBOX_LOG(LOG_DEBUG, "Configure common options for socket");
    util::configureSocket(socket.get());

    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect() failed: " + errnoText());
    return socket.release();
}

std::string wordsText(const std::vector<uint16_t>& words)
{
    std::string text;
    for (const uint16_t word : words)
        text += std::to_string(word) + " ";
    return text;
}

}  // namespace

void TcpSmartMeter::ContextDeleter::operator()(modbus_t* context) const
{
    // modbus_close closes the context's socket, once; nothing else may.
    modbus_close(context);
    modbus_free(context);
}

TcpSmartMeter::TcpSmartMeter(nmstate::QuellanState& state, MonitorFactory makeMonitor)
    : state_(state), makeMonitor_(std::move(makeMonitor))
{
    // Tests the member because the parameter has already been moved from; an empty factory means
    // the ordinary util::LifeMonitor.
    if (!makeMonitor_)
        makeMonitor_ = [](nmstate::QuellanState& s) { return std::make_unique<util::LifeMonitor>(s); };
}

TcpSmartMeter::~TcpSmartMeter()
{
    context_.reset();
    monitor_.reset();
}

// Reflects the outcome of reads, not the state of the socket: false after a failed read, and still
// false after a good one while the monitor is kept for its retries.
bool TcpSmartMeter::isConnected() const
{
    return connected_.load();
}

int TcpSmartMeter::slaveIdOf(const std::string& modelName)
{
    return modelName == eastronSdm630 ? 1 : 255;
}

// Turns one register pair into mA. Uint32mA takes the high word first: w0 = 1, w1 = 34464 gives
// 65536 + 34464 = 100000 mA; the swapped form gives the same for w0 = 34464, w1 = 1.
uint32_t TcpSmartMeter::decode_mA(uint16_t w0, uint16_t w1, nmstate::EncodeType encoding)
{
    switch (encoding) {
    case nmstate::EncodeType::Float32A: {
        const uint16_t words[2] = {w0, w1};
        const float current_A = modbus_get_float_abcd(words);
        if (!std::isfinite(current_A))
            throw std::runtime_error("Meter value is not a finite number: " + std::to_string(current_A));
        // For 10.5 A this is 10500 mA. The product may overflow to infinity although the reading
        // was finite; the upper bound below catches that too.
        const double current_mA = static_cast<double>(current_A * 1000.0f);
        // A negative current counts as 0. Both bounds are needed because converting a double
        // outside the range of uint32_t is undefined; within it, fractions of a mA are cut off.
        if (current_mA <= 0.0)
            return 0;
        if (current_mA >= 4294967295.0)
            return 4294967295u;
        return static_cast<uint32_t>(current_mA);
    }
    case nmstate::EncodeType::Uint32mA:
        return static_cast<uint32_t>(w0) << 16 | w1;
    case nmstate::EncodeType::Uint32SwappedmA:
        return static_cast<uint32_t>(w1) << 16 | w0;
    }
    throw std::runtime_error("Fatal error. New nmstate::EncodeType is added?");
}

// Fetches the settings anew on each call, so a changed address, port, interface or model takes
// effect with the next connection.
void TcpSmartMeter::connect()
{
    const nmstate::MeterSpec spec = state_.getExternalMeterSpec();
    modbusConnect(state_.getExternalMeterIP(), state_.getExternalMeterPort(), state_.getNetworkInterface(),
                  slaveIdOf(spec.name));
}

void TcpSmartMeter::modbusConnect(const std::string& ip, unsigned port, const std::string& interfaceName,
                                  int slaveId)
{
    WALLBOX_LOG(LOG_DEBUG, "Creating TcpSmartMeter connection on (%s:%u via %s)", ip.c_str(), port, interfaceName.c_str());
    if (context_) {
        WALLBOX_LOG(LOG_WARNING, "TcpSmartMeter::modbusConnect() resets the current context");
        // Closes the old connection before a new one is opened. If a later step throws, context_
        // stays empty and the next register read connects again.
        context_.reset();
    }
    Context context(modbus_new_tcp(ip.c_str(), static_cast<int>(port)));
    if (!context)
        throw std::runtime_error(std::string("Failed to create Modbus TCP context: ") + modbus_strerror(errno));

    WALLBOX_LOG(LOG_INFO, "SLAVE id %d", slaveId & 0xff);
    if (modbus_set_slave(context.get(), slaveId) == -1)
        WALLBOX_LOG(LOG_ERR, "Invalid slave ID");

    WALLBOX_LOG(LOG_DEBUG, "Manual connection attempt");
    // The socket is made by hand rather than by modbus_connect so that it can be bound to an
    // interface first. From here on the context owns it, and ContextDeleter closes it.
    modbus_set_socket(context.get(), connectedSocket(ip, port, interfaceName));

    WALLBOX_LOG(LOG_DEBUG, "Modbus response timeout: %d sec", 1);
    modbus_set_response_timeout(context.get(), 1, 0);
    WALLBOX_LOG(LOG_DEBUG, "Connected");
    // Stored only after the steps that can throw, so context_ never holds a half-prepared
    // connection.
    context_ = std::move(context);
}

std::vector<uint16_t> TcpSmartMeter::readInputRegisters(uint16_t address, std::size_t count)
{
    return readRegisters(Table::Input, address, count);
}

std::vector<uint16_t> TcpSmartMeter::readHoldingRegisters(uint16_t address, std::size_t count)
{
    return readRegisters(Table::Holding, address, count);
}

// Common path of both register tables. It returns exactly `count` words or throws, which lets
// callers index the result without checking its size.
std::vector<uint16_t> TcpSmartMeter::readRegisters(Table table, uint16_t address, std::size_t count)
{
    const bool input = table == Table::Input;
    WALLBOX_LOG(LOG_DEBUG, "Read %zu %s registers from %u", count, input ? "input" : "holding", address);
    // Refuses a count above the libmodbus limit for one request before any connection is
    // attempted.
    if (count > MODBUS_MAX_READ_REGISTERS)
        throw std::runtime_error("Modbus error: too many registers: " + std::to_string(count));
    std::vector<uint16_t> words(count, 0);
    if (!context_ || modbus_get_socket(context_.get()) < 0) {
        WALLBOX_LOG(LOG_INFO, "Not connected to SmartMeter");
        connect();
    }
    if (!context_)
        throw std::runtime_error("Fatal issue. Modbus context must be there!");
    const int n = static_cast<int>(count);
    const int read = input ? modbus_read_input_registers(context_.get(), address, n, words.data())
                           : modbus_read_registers(context_.get(), address, n, words.data());
    if (read < 0)
        throw std::runtime_error(std::string("Modbus error: ") + modbus_strerror(errno));
    // A short answer is an error as well; otherwise the zeros that filled the vector would pass
    // for measured currents.
    if (read != n)
        throw std::runtime_error("Modbus error: " + std::to_string(read) + " of " + std::to_string(n) +
                                 " registers read");
    WALLBOX_LOG(LOG_DEBUG, "RAW VALUES %s", wordsText(words).c_str());
    return words;
}

TcpSmartMeter::Currents_mA TcpSmartMeter::readCurrents(const nmstate::MeterSpec& spec)
{
    const std::vector<uint16_t> words = readInputRegisters(spec.startAddress, 6);
    Currents_mA currents{};
    if (spec.name == tqEm420) {
        for (std::size_t phase = 0; phase < 3; ++phase) {
            const auto pair = readInputRegisters(em420PairAddresses[phase], 2);
            currents[phase] = decode_mA(pair[0], pair[1], nmstate::EncodeType::Uint32mA);
        }
        return currents;
    }
    // Each phase takes two neighbouring words: 0 and 1 for L1, 2 and 3 for L2, 4 and 5 for L3.
    for (std::size_t phase = 0; phase < 3; ++phase)
        currents[phase] = decode_mA(words[2 * phase], words[2 * phase + 1], spec.encoding);
    return currents;
}

TcpSmartMeter::Currents_mA TcpSmartMeter::getCurrentmA()
{
    WALLBOX_LOG(LOG_DEBUG, "TcpSmartMeter::getCurrentmA()");
    try {
        const Currents_mA currents = readCurrents(state_.getExternalMeterSpec());
        // Only a read that gave three usable currents is a life sign.
        giveLifeSign();
        return currents;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_WARNING, "Reset modbus connection due to error: %s", e.what());
        // Comes before connect(), which may throw itself: the monitor then already exists while
        // the meter is unreachable.
        startMonitoringAfterFailure();
        // Replaces the connection even if its socket is still open, since readRegisters would go
        // on using it and could meet remains of the failed exchange. The read is not repeated. If
        // connect() throws, the caller gets that exception instead of the first one.
        connect();
        throw;
    }
}

void TcpSmartMeter::giveLifeSign()
{
    if (leftOverSafeCurrent_ && !monitor_) {
        // The first read answered: a safe current from before this meter
        // client (quellan restarted, the meter stayed silent) goes now.
        WALLBOX_LOG(LOG_INFO, "The smart meter answers: a safe current left from before goes");
        monitor_ = makeMonitorAdoptingLeftOver();
    }
    leftOverSafeCurrent_ = false;
    if (monitor_) {
        // Must precede the isRetrying() check, because the life sign is what sets off the removal
        // of a safe current.
        monitor_->setLifeBit();
        // A removal of the safe current that lumend did not take yet keeps
        // the monitor (and its retries) until a later read.
        if (!monitor_->isRetrying())
            monitor_.reset();
    }
    // With a monitor still in place the meter does not count as connected, even though this read
    // succeeded.
    connected_ = !monitor_;
}

void TcpSmartMeter::startMonitoringAfterFailure()
{
    connected_ = false;
    // Keeps a running monitor, so repeated failures do not start the watch afresh.
    if (monitor_)
        return;
    WALLBOX_LOG(LOG_WARNING, "Start monitoring the smart meter's life");
    monitor_ = makeMonitorAdoptingLeftOver();
    // The flag falls only once a monitor has taken the task over; if none could be made, the next
    // failure tries again.
    if (monitor_)
        leftOverSafeCurrent_ = false;
}

// A monitor (none when it cannot be made: the next read tries again) that
// removes, at its first life sign, a safe current that may be left at lumend
// from before this client.
std::unique_ptr<util::LifeMonitor> TcpSmartMeter::makeMonitorAdoptingLeftOver()
{
    // Catches everything derived from std::exception, because getCurrentmA calls this while
    // handling the meter's error and still has to reconnect afterwards.
    try {
        auto monitor = makeMonitor_(state_);
        if (leftOverSafeCurrent_)
            monitor->adoptLeftOverSafeCurrent();
        return monitor;
    } catch (const std::exception& e) {
        // The meter's error is the one to report.
        WALLBOX_LOG(LOG_ERR, "Cannot monitor the smart meter's life: %s", e.what());
    }
    return nullptr;
}

}  // namespace smartmeter
