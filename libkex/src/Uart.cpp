/*
 * Talks to a serial device with one request and one response at a time. A write first drops the
 * pending read and old input, then hands the data to the non-blocking descriptor; a read lets
 * Boost.Asio collect bytes until the delimiter arrives or the time-out passes. The io_context runs
 * solely inside these calls, on the calling thread, so the completion handler shares the read
 * state without a lock. A read that timed out stays pending until the next read, write or flush
 * cancels it.
 */
#include <kex/Uart.hpp>

#include <kex/logging/Logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <thread>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace CommunicationServices {

using boost::asio::serial_port_base;

// The port is built from the context, so the context must be declared first; it is then also
// destroyed last.
struct Uart::Io {
    boost::asio::io_context context{1};
    boost::asio::serial_port port{context};
};

namespace {

boost::system::system_error systemError(int error, const char* context)
{
    return boost::system::system_error(boost::system::error_code(error, boost::system::system_category()), context);
}

// Waits until the device has sent every queued byte; false when the queue
// does not empty within Uart::writeStallTimeout.
bool waitForOutputToDrain(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + Uart::writeStallTimeout;
    for (;;) {
        int queued = 0;
        // A failing query counts as drained, because waiting longer could not tell anything more.
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// The settings are read from config_, as the parameter has been moved from. Opening or setting an
// option throws on failure; the destructor then does not run, but io_ is already complete and
// closes the port itself.
Uart::Uart(UartConfig&& config) : config_(std::move(config)), io_(std::make_unique<Io>())
{
    io_->port.open(config_.devicePath);
    logging::log(LOG_DEBUG, "Opened serial port %s", config_.devicePath.c_str());

    logging::log(LOG_DEBUG, "Setting baudrate: %u", config_.baudRate);
    io_->port.set_option(serial_port_base::baud_rate(config_.baudRate));

    logging::log(LOG_DEBUG, "Setting char size: %u", static_cast<unsigned int>(config_.characterSize));
    io_->port.set_option(serial_port_base::character_size(config_.characterSize));

    logging::log(LOG_DEBUG, "Setting number of stop bits: %s", toString(config_.stopBits).c_str());
    io_->port.set_option(serial_port_base::stop_bits(config_.stopBits));

    logging::log(LOG_DEBUG, "Setting number of parity bits: %s", toString(config_.parity).c_str());
    io_->port.set_option(serial_port_base::parity(config_.parity));

    logging::log(LOG_DEBUG, "Setting flow control type: %s", toString(config_.flowControl).c_str());
    io_->port.set_option(serial_port_base::flow_control(config_.flowControl));
}

Uart::~Uart()
{
    logging::log(LOG_DEBUG, "Closing serial port");
    // An exception must not leave a destructor, so a failure ends in the log. Nothing runs the
    // context here, so the handler of a read still pending is not called.
    try {
        io_->port.cancel();
        io_->port.close();
    } catch (const std::exception& e) {
        logging::log(LOG_NOTICE, "Failure when closing UART: %s", e.what());
    }
}

// Returns the number of bytes the device took, which may be fewer than given; the rest is not
// sent. An empty text or a line that stays blocked for the stall time-out gives 0, other failures
// throw.
unsigned int Uart::write(const std::string& data)
{
    flush();
    logging::log(LOG_INFO, "REQU: |%s|", getPrintableBuffer(data).c_str());
    if (data.empty())
        return 0;

    const int fd = io_->port.native_handle();
    for (;;) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written >= 0)
            return static_cast<unsigned int>(written);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw systemError(errno, "write_some");
        // The output queue is full: wait for room, then go round and try again. A signal during
        // the wait also leads back to the write, with a fresh time-out afterwards.
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(writeStallTimeout.count()));
        if (ready == 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            throw systemError(errno, "write_some");
    }
}

std::string Uart::read(const std::string& delimiter, Timeout timeout)
{
    // Once a read has completed, further calls return the same result until a flush or write
    // resets the state.
    if (!readDone_) {
        cancelPendingRead();
        readPending_ = true;
        // A response that reaches maxResponseLength without the delimiter ends the read with an
        // error, and the caller gets an empty text.
        boost::asio::async_read_until(io_->port, boost::asio::dynamic_buffer(readBuffer_, maxResponseLength),
                                      delimiter, [this](const boost::system::error_code& error, std::size_t count) {
                                          readCompleted(error, static_cast<unsigned int>(count));
                                      });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // One read may take several handler steps, hence the loop. It ends at the deadline, or
        // when readCompleted() stops the context.
        while (io_->context.run_one_until(deadline) != 0) {
        }
        // This thread may have run only after the deadline (a busy machine,
        // a process stopped and continued): what came meanwhile is taken,
        // without waiting any longer.
        if (!readDone_)
            io_->context.poll();
    }

    // The count includes the delimiter, but the buffer may hold more behind it: with
    // "RSP_OK\r\nTO" and "\r\n" the count is 8 and "TO" is left out. After a time-out the count is
    // 0 and lastResponse_ stays as flush() cleared it.
    if (readCount_ != 0) {
        lastResponse_ = readBuffer_.substr(0, readCount_);
        logging::log(LOG_INFO, "RESP: |%s|", getPrintableBuffer(lastResponse_).c_str());
    }
    if (readError_)
        return {};
    return lastResponse_;
}

void Uart::readCompleted(const boost::system::error_code& error, unsigned int count)
{
    readPending_ = false;
    readDone_ = true;
    readError_ = error;
    readCount_ = count;
    // Makes the loop in read() end at once instead of waiting for the deadline; the context needs
    // restart() before it can run again.
    io_->context.stop();
}

void Uart::cancelPendingRead()
{
    // After cancel() the read's completion is queued at once; a composed
    // read may first run one step that starts another read, hence the loop.
    while (readPending_) {
        boost::system::error_code ignored;
        io_->port.cancel(ignored);
        io_->context.restart();
        // The handler has to run, not just be queued, because readCompleted() is what clears
        // readPending_. The limit keeps a single pass from blocking for good.
        io_->context.run_one_for(std::chrono::seconds(1));
    }
    // Needed even after a normal completion, which leaves the context stopped; without it the next
    // read would return without waiting.
    io_->context.restart();
    readDone_ = false;
    readError_.clear();
    readCount_ = 0;
}

void Uart::flush()
{
    // The pending read goes first: it refers to the read buffer.
    cancelPendingRead();
    readBuffer_.clear();
    lastResponse_.clear();
    const int fd = io_->port.native_handle();
    // An earlier request may still be on its way out (nothing waits for it
    // while acknowledgements are off): let it go rather than cut it. Only a
    // line that does not drain within the stall time-out has its output
    // queue discarded.
    if (!waitForOutputToDrain(fd))
        ::tcflush(fd, TCOFLUSH);
    ::tcflush(fd, TCIFLUSH);
}

std::string Uart::getPrintableBuffer(const std::string& text)
{
    std::string printable;
    // Each escaped character adds one to the length, so eight line-end characters fit without
    // another allocation.
    printable.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\r')
            printable += "\\r";
        else if (c == '\n')
            printable += "\\n";
        else
            printable += c;
    }
    return printable;
}

std::string Uart::toString(serial_port_base::parity::type parity)
{
    switch (parity) {
    case serial_port_base::parity::none:
        return "none";
    case serial_port_base::parity::even:
        return "even";
    default:
        return "odd";
    }
}

std::string Uart::toString(serial_port_base::stop_bits::type stopBits)
{
    switch (stopBits) {
    case serial_port_base::stop_bits::one:
        return "1";
    case serial_port_base::stop_bits::onepointfive:
        return "1.5";
    default:
        return "2";
    }
}

std::string Uart::toString(serial_port_base::flow_control::type flowControl)
{
    switch (flowControl) {
    case serial_port_base::flow_control::none:
        return "none";
    case serial_port_base::flow_control::hardware:
        return "hardware";
    default:
        return "software";
    }
}

}  // namespace CommunicationServices
