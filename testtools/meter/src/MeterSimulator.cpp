/*
 * Simulates a Modbus TCP meter on a loopback address, with currents and faults set by the program
 * that owns it. The setters change shared state under mutex_: a register image, a fault, a reply
 * delay. One server thread polls an eventfd, the listener and the clients, records requests and
 * answers them from a copy of the image. setFault() raises a generation number and waits on
 * changed_ until the thread reports it as applied. The constructor completes this state before it
 * starts the thread, and the destructor joins the thread before the state goes.
 */
#include <meter/MeterSimulator.hpp>

#include "Deadline.hpp"
#include "UniqueFd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace metersim {

namespace {

// The layout: input registers 0 .. 255, enough for every model.
constexpr std::size_t layoutSize = 256;

// modbus_free() does not close the socket, so the descriptor has one owner: the UniqueFd beside
// the context in Client.
struct ContextDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;

// inet_pton() takes numeric addresses only, so a host name is refused. After ntohl() the first
// number is in the top 8 bits: 0x7F000001 >> 24 is 127.
in_addr loopbackAddress(const std::string& host)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        throw std::invalid_argument("meter host '" + host + "' is not an IPv4 address");
    if ((ntohl(address.s_addr) >> 24) != 127)
        throw std::invalid_argument("meter host '" + host + "' is not in 127.0.0.0/8");
    return address;
}

// A listening socket on host:port (port 0: any free one).
UniqueFd listenOn(const in_addr& host, std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error(std::string("meter: socket: ") + std::strerror(errno));
    // Lets the port be bound again while old connections are in TIME_WAIT. The new listener after
    // a Refuse needs this, as it takes the same port.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("meter: bind to port " + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(fd.get(), 16) != 0)
        throw std::runtime_error(std::string("meter: listen: ") + std::strerror(errno));
    return fd;
}

std::uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("meter: getsockname: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

std::uint16_t bigEndian16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Stall:
        return "stall";
    case Fault::Close:
        return "close";
    case Fault::Refuse:
        return "refuse";
    }
    return "unknown";
}

// The serving thread and everything it owns: the listening socket, the
// connections with their libmodbus contexts, the register mapping.
class MeterSimulator::Server {
public:
    // The thread starts last, when the members that run() uses exist; a throw before that leaves
    // no thread to join.
    Server(MeterSimulator& meter, UniqueFd listener, in_addr host)
        : meter_(meter), host_(host), listener_(std::move(listener)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          mapping_(modbus_mapping_new(0, 0, 0, static_cast<int>(layoutSize)))
    {
        if (!wake_ || !mapping_)
            throw std::runtime_error("meter: cannot create the server's wake-up or mapping");
        thread_ = std::thread([this] { run(); });
    }

    ~Server()
    {
        // Set before the wake-up, so that a thread woken by it finds stop_ true and leaves its
        // loop.
        stop_ = true;
        wake();
        thread_.join();
    }

    // Callable from any thread. The eventfd keeps its count until it is read, so a wake-up sent
    // while the server is busy makes the next poll() return at once.
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }

private:
    struct Client {
        UniqueFd fd;
        Context context;
    };

    void run()
    {
        while (!stop_) {
            try {
                applyFault();
                waitAndServe();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "meter: %s\n", e.what());
            }
        }
    }

    // Brings the sockets in line with the fault. Refuse has to close the listener, because the
    // kernel completes connections as long as one exists; Stall and Close are handled per request
    // in serve().
    void applyFault()
    {
        Fault fault;
        unsigned generation;
        {
            std::lock_guard<std::mutex> lock(meter_.mutex_);
            fault = meter_.fault_;
            // Read under the same lock as the fault, so that the number reported below belongs to
            // the fault that was applied, not to a later one.
            generation = meter_.faultGeneration_;
        }
        if (fault == Fault::Refuse) {
            listener_.reset();
            clients_.clear();
        } else if (!listener_) {
            listener_ = listenOn(host_, meter_.port_);  // throws: tried again on the next pass
        }
        {
            std::lock_guard<std::mutex> lock(meter_.mutex_);
            meter_.appliedGeneration_ = generation;
        }
        meter_.changed_.notify_all();
    }

    void waitAndServe()
    {
        // Entry 0 is the wake-up, entry 1 the listener, and client n has entry n + 2. poll() skips
        // a negative descriptor, so -1 keeps the listener's place while there is none.
        std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_ ? listener_.get() : -1, POLLIN, 0}};
        for (const Client& client : clients_)
            fds.push_back({client.fd.get(), POLLIN, 0});
        // Without a listener that should be there (a failed re-listen), look again soon.
        const bool listening = listener_ || currentFault() == Fault::Refuse;
        if (::poll(fds.data(), fds.size(), listening ? -1 : 100) < 0) {
            if (errno == EINTR)
                return;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
            return;  // settings changed or stopping: look at them first
        }
        // A new client goes to the end of clients_, so the indices below still fit. It has no
        // entry in fds and is polled on the next pass.
        if ((fds[1].revents & POLLIN) != 0)
            accept();
        // Back to front, so that closing a client keeps the indices valid.
        for (std::size_t i = fds.size(); i-- > 2;) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !serve(clients_[i - 2]))
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 2));
        }
    }

    Fault currentFault() const
    {
        std::lock_guard<std::mutex> lock(meter_.mutex_);
        return meter_.fault_;
    }

    void accept()
    {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
            return;
        // This context never connects. It lends libmodbus's framing to the accepted socket, so the
        // address given here is not used.
        Context context(modbus_new_tcp("127.0.0.1", meter_.port_));
        if (!context)
            return;
        modbus_set_socket(context.get(), fd.get());
        // A client that sends half a request holds the thread 1 s at most.
        modbus_set_indication_timeout(context.get(), 1, 0);
        clients_.push_back({std::move(fd), std::move(context)});
        std::lock_guard<std::mutex> lock(meter_.mutex_);
        ++meter_.connections_;
    }

    // Reads and answers one request; false when the connection is to be closed.
    bool serve(Client& client)
    {
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        const int length = modbus_receive(client.context.get(), request);
        if (length < 0)
            return false;  // closed by the peer or not Modbus
        // Unit id and function code are bytes 6 and 7 of the frame. A shorter one is ignored and
        // the connection kept.
        if (length < 8)
            return true;
        MeterRequest received;
        received.unitId = request[6];
        received.function = request[7];
        // In a read request these are address and count: 00 0C 00 06 asks for 6 registers from 12.
        // For functions with another layout they are just the raw bytes.
        if (length >= 12) {
            received.address = bigEndian16(request + 8);
            received.count = bigEndian16(request + 10);
        }
        Fault fault;
        std::chrono::milliseconds delay;
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(meter_.mutex_);
            fault = meter_.fault_;
            delay = meter_.replyDelay_;
            // Recorded before the fault is looked at, so requests() also holds those that get no
            // answer.
            index = meter_.requests_.size();
            meter_.requests_.push_back(received);
        }
        meter_.changed_.notify_all();
        if (fault == Fault::Close)
            return false;
        const bool ours = received.unitId == meter_.model_.unitId || meter_.options_.answerAnyUnitId;
        // The connection stays open without an answer: the client runs into its own time-out and
        // can ask again.
        if (fault == Fault::Stall || !ours)
            return true;
        if (delay.count() > 0 && !sleepUnlessStopped(delay))
            return true;
        {
            // Copied after the delay, so the answer has the currents of that moment. The lock
            // keeps a setCurrents() from being seen half done, and modbus_reply() can then run
            // without it.
            std::lock_guard<std::mutex> lock(meter_.mutex_);
            std::copy(meter_.image_.begin(), meter_.image_.end(), mapping_->tab_input_registers);
        }
        // Marked before it goes out: a client that has the answer sees it logged.
        setAnswered(index, true);
        const bool answered = modbus_reply(client.context.get(), request, length, mapping_.get()) >= 0;
        if (!answered)
            setAnswered(index, false);
        return answered;
    }

    void setAnswered(std::size_t index, bool answered)
    {
        {
            std::lock_guard<std::mutex> lock(meter_.mutex_);
            // clearRequests() may have emptied the list meanwhile. Only the server thread appends,
            // so an index still in range means the same request.
            if (index < meter_.requests_.size())
                meter_.requests_[index].answered = answered;
        }
        meter_.changed_.notify_all();
    }

    // Waits `delay`; false (the answer is dropped) when the server stops or
    // a new fault is set meanwhile.
    bool sleepUnlessStopped(std::chrono::milliseconds delay)
    {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!stop_) {
            // Rounded up: the answer never goes out before the delay is over.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return true;
            pollfd fd{wake_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
                // Taking the wake-up here loses nothing, as run() checks stop_ and the fault on
                // its next pass anyway. A changed reply delay alone leaves the generations equal,
                // and the wait goes on.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
                std::lock_guard<std::mutex> lock(meter_.mutex_);
                if (meter_.faultGeneration_ != meter_.appliedGeneration_)
                    return false;
            }
        }
        return false;
    }

    // port_, model_ and options_ stay as they are once the thread runs and are read without the
    // lock; the changing fields need mutex_.
    MeterSimulator& meter_;
    const in_addr host_;
    UniqueFd listener_;  // empty while refusing
    UniqueFd wake_;      // eventfd: settings changed or stop
    Mapping mapping_;
    std::vector<Client> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

MeterSimulator::MeterSimulator(MeterModel model, MeterOptions options)
    : model_(std::move(model)), options_(std::move(options)), image_(layoutSize, 0)
{
    const in_addr host = loopbackAddress(options_.host);
    // Three phases take two registers each: for the EM420 12 + 6 = 18, which its last pair at 140
    // raises to 142.
    std::size_t needed = model_.startAddress + 6u;
    for (std::uint16_t pair : model_.pairAddresses)
        needed = std::max<std::size_t>(needed, pair + 2u);
    if (needed > layoutSize || model_.pairAddresses.size() > 3)
        throw std::invalid_argument("meter model " + model_.name + " does not fit the register layout");
    writeCurrents();
    UniqueFd listener = listenOn(host, options_.port);
    port_ = boundPort(listener.get());
    server_ = std::make_unique<Server>(*this, std::move(listener), host);
}

MeterSimulator::~MeterSimulator()
{
    // Joins the thread while the mutex and the other members it uses still exist, whatever their
    // order in the class.
    server_.reset();
}

// Turns amperes into two registers. 100 A is 100000 mA = 0x000186A0: {0x0001, 0x86A0} as Uint32,
// {0x86A0, 0x0001} as Uint32Swapped. 16.5 A as Float32 has the bits 0x41840000 and gives {0x4184,
// 0x0000}.
std::array<std::uint16_t, 2> MeterSimulator::encode(double current_A, Encoding encoding)
{
    if (encoding == Encoding::Float32) {
        // Beyond float's range the meter shows infinity (a plain cast would be undefined).
        const float value = std::isnan(current_A)       ? std::nanf("")
                            : current_A > FLT_MAX       ? INFINITY
                            : current_A < -FLT_MAX      ? -INFINITY
                                                        : static_cast<float>(current_A);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
    }
    const double mA = current_A * 1000.0;
    // NaN needs its own test, because it fails both comparisons and would reach llround().
    // Negative currents give 0, and too large ones the highest 32-bit value.
    const std::uint32_t value = std::isnan(mA) || mA <= 0.0 ? 0u
                                : mA >= 4294967295.0      ? 4294967295u
                                                          : static_cast<std::uint32_t>(std::llround(mA));
    const auto high = static_cast<std::uint16_t>(value >> 16);
    const auto low = static_cast<std::uint16_t>(value & 0xFFFF);
    if (encoding == Encoding::Uint32Swapped)
        return {low, high};
    return {high, low};
}

// The caller holds mutex_, except in the constructor, where no thread runs yet. The EM24's second
// phase goes to registers 12 + 2 = 14 and 15. Pair addresses get the same current again, high word
// first whatever the model's encoding.
void MeterSimulator::writeCurrents()
{
    for (std::size_t phase = 0; phase < 3; ++phase) {
        const auto words = encode(currents_[phase], model_.encoding);
        image_[model_.startAddress + 2 * phase] = words[0];
        image_[model_.startAddress + 2 * phase + 1] = words[1];
        if (phase < model_.pairAddresses.size()) {
            const auto pair = encode(currents_[phase], Encoding::Uint32);
            image_[model_.pairAddresses[phase]] = pair[0];
            image_[model_.pairAddresses[phase] + 1u] = pair[1];
        }
    }
}

void MeterSimulator::setCurrents(double l1_A, double l2_A, double l3_A)
{
    std::lock_guard<std::mutex> lock(mutex_);
    currents_ = {l1_A, l2_A, l3_A};
    writeCurrents();
}

std::array<double, 3> MeterSimulator::currents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currents_;
}

// Changes the image but not currents(). The next setCurrents() overwrites the registers that hold
// currents and leaves the others as set here.
void MeterSimulator::setRegisters(std::uint16_t address, const std::vector<std::uint16_t>& words)
{
    if (address + words.size() > layoutSize)
        throw std::out_of_range("meter registers " + std::to_string(address) + "+" + std::to_string(words.size()) +
                                " are outside 0.." + std::to_string(layoutSize - 1));
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(words.begin(), words.end(), image_.begin() + address);
}

std::vector<std::uint16_t> MeterSimulator::registers(std::uint16_t address, std::size_t count) const
{
    if (address + count > layoutSize)
        throw std::out_of_range("meter registers outside the layout");
    std::lock_guard<std::mutex> lock(mutex_);
    return {image_.begin() + address, image_.begin() + address + static_cast<std::ptrdiff_t>(count)};
}

// Returns once the server thread has applied the fault. A reply delay in progress is cut short by
// the new generation.
void MeterSimulator::setFault(Fault fault)
{
    std::unique_lock<std::mutex> lock(mutex_);
    fault_ = fault;
    const unsigned generation = ++faultGeneration_;
    lock.unlock();
    server_->wake();
    lock.lock();
    // The test is >= because a setFault() from another thread may have raised the number further
    // before the server looked.
    if (!changed_.wait_for(lock, testtools::scaled(std::chrono::seconds(5)),
                           [&] { return appliedGeneration_ >= generation; }))
        throw std::runtime_error(std::string("meter: fault '") + faultName(fault) + "' not applied in time");
}

Fault MeterSimulator::fault() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

void MeterSimulator::setReplyDelay(std::chrono::milliseconds delay)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replyDelay_ = delay;
    }
    server_->wake();
}

std::chrono::milliseconds MeterSimulator::replyDelay() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replyDelay_;
}

std::vector<MeterRequest> MeterSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t MeterSimulator::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void MeterSimulator::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Counts the requests since the last clearRequests(), answered or not, so true does not mean that
// the last answer has gone out.
bool MeterSimulator::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testtools::scaled(timeout), [&] { return requests_.size() >= count; });
}

}  // namespace metersim
