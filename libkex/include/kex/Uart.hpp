#pragma once

#include <boost/asio/serial_port_base.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace CommunicationServices {

// Serial settings of one device. The power-board link uses 57600 baud, 8 data
// bits, one stop bit, no parity and no flow control (the defaults here).
struct UartConfig {
    std::string devicePath;
    std::uint32_t baudRate = 57600;
    std::uint8_t characterSize = 8;  // 5 to 8
    boost::asio::serial_port_base::stop_bits::type stopBits = boost::asio::serial_port_base::stop_bits::one;
    boost::asio::serial_port_base::parity::type parity = boost::asio::serial_port_base::parity::none;
    boost::asio::serial_port_base::flow_control::type flowControl =
        boost::asio::serial_port_base::flow_control::none;
};

// The transport of the KEX link: one serial device, written a request frame
// at a time and read up to a delimiter within a time-out. All traffic is
// logged (priority 6) in printable form.
//
// A Uart exists only open. It starts no thread and holds no lock: its event
// loop runs on the caller's thread inside read(), write() and flush(), and
// one thread at a time may use it (the command handler's owner serialises
// all calls).
class Uart {
public:
    using Timeout = std::chrono::duration<unsigned int, std::milli>;

    // Every response, delimiter included, must fit into this many bytes.
    static constexpr std::size_t maxResponseLength = 256;

    // A write that cannot hand over a single byte for this long (a stalled
    // line) is reported as a short write of 0 bytes instead of blocking.
    static constexpr std::chrono::milliseconds writeStallTimeout{2000};

    // Opens the device (read/write, non-blocking, not as controlling
    // terminal, raw mode) and applies the settings one by one, logging each.
    // Throws boost::system::system_error ("open" or "set_option") or
    // std::out_of_range ("invalid character_size value", "invalid stop_bits
    // value", "invalid parity value", "invalid flow_control value").
    explicit Uart(UartConfig&& config);

    // Closes the device; a failure is logged (priority 5), never thrown.
    ~Uart();

    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // Flushes the link (see flush()), logs "REQU: |...|" and writes the data
    // with a single write. Returns the number of bytes written, which may be
    // less than data.size(); 0 for empty data. A device error throws
    // boost::system::system_error with the context "write_some".
    unsigned int write(const std::string& data);

    // Reads up to and including the first `delimiter` within `timeout` and
    // logs it as "RESP: |...|". Returns an empty text on time-out, on a device
    // error and when maxResponseLength bytes arrive without the delimiter;
    // never throws for a lost response. Bytes after the delimiter stay
    // buffered until the next flush() discards them. A second read without a
    // write in between returns the completed response again at once. A
    // response that is there when the caller's thread runs again after the
    // time-out (a busy machine, a stopped process) is taken all the same.
    std::string read(const std::string& delimiter, Timeout timeout);

    // Ends a pending read, empties the buffers and discards the device's
    // queued input, so a late answer never mixes with the next one. Bytes
    // still queued for output (an earlier request) are sent first; only a
    // queue that does not drain within writeStallTimeout is discarded.
    void flush();

    // The text with every CR shown as the two characters \r and every LF as
    // \n; nothing else changes.
    static std::string getPrintableBuffer(const std::string& text);

    // Settings as log text: "none"/"even"/"odd", "1"/"1.5"/"2",
    // "none"/"hardware"/"software".
    static std::string toString(boost::asio::serial_port_base::parity::type parity);
    static std::string toString(boost::asio::serial_port_base::stop_bits::type stopBits);
    static std::string toString(boost::asio::serial_port_base::flow_control::type flowControl);

private:
    struct Io;

    // Completion of the asynchronous read: stores the outcome, stops the loop.
    void readCompleted(const boost::system::error_code& error, unsigned int count);
    // Cancels a read still pending from an earlier time-out and runs its
    // completion, so no stale handler touches the buffers later.
    void cancelPendingRead();

    UartConfig config_;
    std::unique_ptr<Io> io_;  // event loop and serial port on it
    boost::system::error_code readError_;
    unsigned int readCount_ = 0;
    std::string readBuffer_;  // at most maxResponseLength bytes
    std::string lastResponse_;
    bool readPending_ = false;  // an asynchronous read is in flight
    bool readDone_ = false;     // a read has completed since the last flush
};

}  // namespace CommunicationServices
