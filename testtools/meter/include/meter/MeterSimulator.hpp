#pragma once

#include <meter/MeterModel.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace metersim {

// What the meter does wrong, until set back to None.
enum class Fault {
    None,
    Stall,   // connections are accepted and requests read, but never answered
    Close,   // a connection is closed when a request arrives, without an answer
    Refuse,  // nothing listens: connects are refused; open connections are closed
};

// "none", "stall", "close", "refuse".
const char* faultName(Fault fault);

struct MeterOptions {
    // Where to listen: an IPv4 address in 127.0.0.0/8 (nothing else is
    // accepted, so a test never serves outside the machine).
    std::string host = "127.0.0.1";
    // 0: a free port chosen by the system (see MeterSimulator::port()).
    std::uint16_t port = 0;
    // Answer requests of any unit id, not only the model's.
    bool answerAnyUnitId = false;
};

// One Modbus request that reached the meter.
struct MeterRequest {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;  // 4 read input registers, 3 read holding registers, ...
    std::uint16_t address = 0;
    std::uint16_t count = 0;    // registers asked for (functions 3 and 4)
    bool answered = false;      // a reply (data or exception) was sent
};

// A smart meter on Modbus TCP for tests: a libmodbus server on a loopback
// port, with the input-register layout of one meter model, serving three
// settable phase currents in the model's encoding.
//
// The server runs on its own thread, answering one request at a time from
// any number of connections. Requests for another unit id than the model's
// are not answered (as a meter behind a gateway that does not know the id);
// addresses outside the layout get exception 2. Registers that hold no
// current read 0; holding registers do not exist (function 3 gets
// exception 2).
//
// Every member is thread-safe. Setters take effect for the next request;
// setFault returns once the server has applied the fault (for Refuse: the
// port no longer accepts).
class MeterSimulator {
public:
    // Listening when it returns; throws std::runtime_error when the socket
    // cannot be made, std::invalid_argument for a host outside 127.0.0.0/8.
    explicit MeterSimulator(MeterModel model, MeterOptions options = {});
    // Stops the thread and closes every socket.
    ~MeterSimulator();
    MeterSimulator(const MeterSimulator&) = delete;
    MeterSimulator& operator=(const MeterSimulator&) = delete;

    const MeterModel& model() const { return model_; }
    const std::string& host() const { return options_.host; }
    std::uint16_t port() const { return port_; }

    // The phase currents in A. Any double works: negative (export), NaN,
    // infinity, 1e9. Float32 models carry the value as float; the unsigned
    // models carry round(A × 1000) mA, clamped to 0 .. 4294967295 (NaN: 0).
    // Replaces registers set with setRegisters.
    void setCurrents(double l1_A, double l2_A, double l3_A);
    std::array<double, 3> currents() const;

    // Sets input registers to raw words (from `address` on), e.g. a value
    // in an encoding of its own; kept until the next setCurrents. Throws
    // std::out_of_range outside the layout.
    void setRegisters(std::uint16_t address, const std::vector<std::uint16_t>& words);
    // The input registers as served now.
    std::vector<std::uint16_t> registers(std::uint16_t address, std::size_t count) const;
    // Number of input registers of the layout (addresses 0 .. size - 1).
    std::size_t registerCount() const { return image_.size(); }

    void setFault(Fault fault);
    Fault fault() const;
    // Delay before each answer (0: none); a Modbus client's time-out is
    // usually 1 s.
    // A change of fault drops an answer that is being delayed.
    void setReplyDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds replyDelay() const;

    // Requests received so far, in order, and connections accepted.
    std::vector<MeterRequest> requests() const;
    std::size_t connectionCount() const;
    void clearRequests();
    // Waits until `count` requests have been received in total.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Encodes one current (A) in two words as `encoding` does.
    static std::array<std::uint16_t, 2> encode(double current_A, Encoding encoding);

private:
    class Server;

    void writeCurrents();  // image_ from currents_; mutex_ held

    const MeterModel model_;
    const MeterOptions options_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;  // guards every member below
    mutable std::condition_variable changed_;
    std::array<double, 3> currents_{0.0, 0.0, 0.0};
    std::vector<std::uint16_t> image_;  // the input registers
    Fault fault_ = Fault::None;
    std::chrono::milliseconds replyDelay_{0};
    std::vector<MeterRequest> requests_;
    std::size_t connections_ = 0;
    unsigned faultGeneration_ = 0;  // bumped by setFault
    unsigned appliedGeneration_ = 0;  // what the server has applied

    std::unique_ptr<Server> server_;  // owns the sockets and the thread; last, so it stops first
};

}  // namespace metersim
