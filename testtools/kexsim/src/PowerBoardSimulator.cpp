#include <kexsim/PowerBoardSimulator.hpp>

#include "Board.hpp"
#include "ChargingSession.hpp"
#include "Replies.hpp"
#include "RequestReader.hpp"
#include "Wire.hpp"

#include "PtyPair.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kexsim {

const char* toString(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pending: return "pending";
    case Outcome::Answered: return "answered";
    case Outcome::Rejected: return "rejected";
    case Outcome::BadCrc: return "bad-crc";
    case Outcome::MissingCrc: return "missing-crc";
    case Outcome::UnexpectedCrc: return "unexpected-crc";
    case Outcome::Malformed: return "malformed";
    case Outcome::Silenced: return "silenced";
    case Outcome::Booting: return "booting";
    }
    return "?";
}

const char* toString(Fault fault)
{
    switch (fault) {
    case Fault::Silence: return "silence";
    case Fault::NoAck: return "noack";
    case Fault::WrongCrc: return "wrongcrc";
    case Fault::DoubleColon: return "doublecolon";
    case Fault::LateReply: return "late";
    case Fault::SplitReply: return "split";
    case Fault::OversizedReply: return "oversize";
    }
    return "?";
}

namespace {

using std::chrono::milliseconds;

// Wakes the serving thread out of poll().
class EventFd {
public:
    EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~EventFd() { ::close(fd_); }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    int fd() const { return fd_; }
    void signal() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);  // EAGAIN: already signalled
    }
    void drain() const
    {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// Bytes to write with the timing faults that apply to them.
struct Transmission {
    std::string bytes;
    milliseconds delay{0};
    unsigned parts = 1;
    milliseconds gap{0};
};

constexpr milliseconds writeTimeout{2000};  // a reader that never reads costs the reply, not the thread

}  // namespace

class PowerBoardSimulator::Impl {
public:
    explicit Impl(SimulatorOptions options)
        : logSink_(std::move(options.logSink)), state_(std::move(options.initialState)),
          bootTime_(options.bootTime)
    {
        thread_ = std::thread([this] { serve(); });
    }

    ~Impl()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.signal();
        thread_.join();
    }

    // Public operations, each under the lock.
    const std::string& devicePath() const { return pty_.slavePath(); }
    Clock::time_point startTime() const { return start_; }
    BoardState state() const;
    void modify(const std::function<void(BoardState&)>& change);
    void setFault(Fault fault, FaultMode mode);
    FaultMode fault(Fault fault) const;
    void clearFaults();
    void setFaultSettings(const FaultSettings& settings);
    FaultSettings faultSettings() const;
    void reboot();
    bool booting() const;
    void setBootTime(milliseconds bootTime);
    void writeRaw(const std::string& bytes);
    void startSession(milliseconds stepPeriod);
    void stopSession();
    bool sessionRunning() const;
    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    std::optional<LoggedRequest> waitForRequest(const std::function<bool(const LoggedRequest&)>& match,
                                                milliseconds timeout) const;

private:
    // Serving thread.
    void serve();
    void receive();
    void handleFrame(RequestReader::Frame frame);
    void runTimers();
    bool transmit(const Transmission& tx, Clock::time_point& first, Clock::time_point& last);
    bool writeAll(const char* data, std::size_t size);
    bool sleepFor(milliseconds duration);
    bool stopping() const;
    void emit(const std::string& line) const;

    // Called with the lock held.
    int pollTimeout(Clock::time_point now) const;
    bool consume(Fault fault);
    void startBoot(Clock::time_point now);
    void decide(LoggedRequest& entry, const RequestReader::Frame& frame, Transmission& tx, std::string& note);
    std::string replyBytes(const BoardAnswer& answer, bool crcMode, bool ackMode, std::string& note);
    void changed();

    testtools::PtyPair pty_;
    const Clock::time_point start_ = Clock::now();
    const std::function<void(const std::string&)> logSink_;
    EventFd wake_;

    mutable std::mutex mutex_;  // guards every member from here to stopping_
    mutable std::condition_variable logChanged_;
    BoardState state_;
    std::array<FaultMode, 7> faults_{};
    FaultSettings faultSettings_;
    milliseconds bootTime_;
    Clock::time_point bootUntil_{};
    bool bootAnnounced_ = true;
    bool resetReader_ = false;
    std::vector<LoggedRequest> log_;
    std::size_t firstIndex_ = 0;  // index of log_.front()
    std::size_t nextIndex_ = 0;
    std::uint64_t logVersion_ = 0;
    std::vector<std::string> rawQueue_;
    std::optional<ChargingSession> session_;
    milliseconds stepPeriod_{0};
    Clock::time_point nextStep_{};
    std::uint32_t streamInterval_s_ = 0;
    Clock::time_point nextStream_{};
    bool stopping_ = false;

    RequestReader reader_;  // serving thread only
    std::thread thread_;
};

// ---- public operations -------------------------------------------------

BoardState PowerBoardSimulator::Impl::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void PowerBoardSimulator::Impl::modify(const std::function<void(BoardState&)>& change)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(state_);
    }
    wake_.signal();  // the streamed status interval may have changed
}

void PowerBoardSimulator::Impl::setFault(Fault fault, FaultMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[static_cast<std::size_t>(fault)] = mode;
}

FaultMode PowerBoardSimulator::Impl::fault(Fault fault) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_[static_cast<std::size_t>(fault)];
}

void PowerBoardSimulator::Impl::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.fill(FaultMode::Off);
}

void PowerBoardSimulator::Impl::setFaultSettings(const FaultSettings& settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faultSettings_ = settings;
    faultSettings_.splitParts = std::max(1U, settings.splitParts);
}

FaultSettings PowerBoardSimulator::Impl::faultSettings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faultSettings_;
}

void PowerBoardSimulator::Impl::reboot()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startBoot(Clock::now());
    }
    wake_.signal();
}

bool PowerBoardSimulator::Impl::booting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Clock::now() < bootUntil_;
}

void PowerBoardSimulator::Impl::setBootTime(milliseconds bootTime)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bootTime_ = bootTime;
}

void PowerBoardSimulator::Impl::writeRaw(const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rawQueue_.push_back(bytes);
    }
    wake_.signal();
}

void PowerBoardSimulator::Impl::startSession(milliseconds stepPeriod)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_.emplace(stepPeriod);
        stepPeriod_ = stepPeriod;
        nextStep_ = Clock::now();
    }
    wake_.signal();
}

void PowerBoardSimulator::Impl::stopSession()
{
    std::lock_guard<std::mutex> lock(mutex_);
    session_.reset();
}

bool PowerBoardSimulator::Impl::sessionRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.has_value();
}

std::vector<LoggedRequest> PowerBoardSimulator::Impl::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void PowerBoardSimulator::Impl::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    firstIndex_ = nextIndex_;
    changed();
}

std::optional<LoggedRequest> PowerBoardSimulator::Impl::waitForRequest(
    const std::function<bool(const LoggedRequest&)>& match, milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate runs on a copy without the lock, so it may call back.
        const std::vector<LoggedRequest> entries = log_;
        const std::uint64_t seen = logVersion_;
        lock.unlock();
        for (const LoggedRequest& entry : entries) {
            if (entry.done && match(entry))
                return entry;
        }
        lock.lock();
        if (!logChanged_.wait_until(lock, deadline, [&] { return logVersion_ != seen; }))
            return std::nullopt;
    }
}

// ---- serving thread ----------------------------------------------------

void PowerBoardSimulator::Impl::serve()
{
    for (;;) {
        int timeout = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            timeout = pollTimeout(Clock::now());
        }
        pollfd fds[2] = {{pty_.masterFd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            emit(std::string("poll failed: ") + std::strerror(errno));
            sleepFor(milliseconds(50));
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0)
            wake_.drain();
        try {
            if ((fds[0].revents & POLLIN) != 0)
                receive();
            else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0)
                sleepFor(milliseconds(10));  // nothing to read; do not spin
            runTimers();
        } catch (const std::exception& e) {
            emit(std::string("serving error: ") + e.what());
        }
    }
}

void PowerBoardSimulator::Impl::receive()
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(pty_.masterFd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // EAGAIN: all read
        const auto now = Clock::now();
        bool reset = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(reset, resetReader_);
        }
        if (reset)
            reader_.reset();
        for (auto& frame : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), now))
            handleFrame(std::move(frame));
    }
}

void PowerBoardSimulator::Impl::handleFrame(RequestReader::Frame frame)
{
    LoggedRequest entry;
    Transmission tx;
    std::string note;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decide(entry, frame, tx, note);
        log_.push_back(entry);
        changed();
    }
    emit("request #" + std::to_string(entry.index) + " |" + wire::printable(entry.raw) + "| " +
         toString(entry.outcome) + (note.empty() ? "" : " (" + note + ")") +
         (tx.bytes.empty() ? "" : " -> |" + wire::printable(tx.bytes) + "|"));

    Clock::time_point first{};
    Clock::time_point last{};
    const bool written = tx.bytes.empty() || transmit(tx, first, last);
    if (!written)
        emit("reply to #" + std::to_string(entry.index) + " not written");

    std::lock_guard<std::mutex> lock(mutex_);
    if (entry.index >= firstIndex_ && entry.index - firstIndex_ < log_.size()) {
        LoggedRequest& logged = log_[entry.index - firstIndex_];
        logged.replyStart = first;
        logged.replyEnd = last;
        logged.done = true;
    }
    changed();
}

void PowerBoardSimulator::Impl::runTimers()
{
    std::vector<Transmission> out;
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        if (!bootAnnounced_ && now >= bootUntil_) {
            bootAnnounced_ = true;
            notes.emplace_back("boot complete");
        }
        if (session_ && now >= nextStep_) {
            notes.push_back("session step: " + session_->step(state_));
            nextStep_ += stepPeriod_;
            if (session_->finished()) {
                session_.reset();
                notes.emplace_back("session over");
            }
        }
        if (state_.statusInterval_s != streamInterval_s_) {
            streamInterval_s_ = state_.statusInterval_s;
            nextStream_ = now + std::chrono::seconds(streamInterval_s_);
        }
        if (streamInterval_s_ > 0 && now >= nextStream_ && now >= bootUntil_) {
            out.push_back({wire::replyFrame(wire::ReplyShape::Status, replies::status(state_), state_.crcActive)});
            nextStream_ = now + std::chrono::seconds(streamInterval_s_);
        }
        for (std::string& raw : rawQueue_)
            out.push_back({std::move(raw)});
        rawQueue_.clear();
    }
    for (const std::string& note : notes)
        emit(note);
    for (const Transmission& tx : out) {
        emit("unsolicited |" + wire::printable(tx.bytes) + "|");
        Clock::time_point first{};
        Clock::time_point last{};
        if (!transmit(tx, first, last))
            emit("unsolicited bytes not written");
    }
}

bool PowerBoardSimulator::Impl::transmit(const Transmission& tx, Clock::time_point& first,
                                         Clock::time_point& last)
{
    if (tx.delay.count() > 0 && !sleepFor(tx.delay))
        return false;
    const std::size_t parts = std::clamp<std::size_t>(tx.parts, 1, std::max<std::size_t>(tx.bytes.size(), 1));
    const std::size_t size = tx.bytes.size() / parts;
    for (std::size_t i = 0; i < parts; ++i) {
        if (i > 0 && tx.gap.count() > 0 && !sleepFor(tx.gap))
            return false;
        const std::size_t offset = i * size;
        const std::size_t length = i + 1 == parts ? tx.bytes.size() - offset : size;
        if (i == 0)
            first = Clock::now();
        if (!writeAll(tx.bytes.data() + offset, length))
            return false;
        last = Clock::now();
    }
    return true;
}

bool PowerBoardSimulator::Impl::writeAll(const char* data, std::size_t size)
{
    const auto deadline = Clock::now() + writeTimeout;
    while (size > 0) {
        const ssize_t n = ::write(pty_.masterFd(), data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (stopping() || Clock::now() >= deadline)
            return false;
        pollfd p{pty_.masterFd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

bool PowerBoardSimulator::Impl::sleepFor(milliseconds duration)
{
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (stopping())
            return false;
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p{wake_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0)
            wake_.drain();
    }
}

bool PowerBoardSimulator::Impl::stopping() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void PowerBoardSimulator::Impl::emit(const std::string& line) const
{
    if (!logSink_)
        return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%10.3f] ",
                  std::chrono::duration<double, std::milli>(Clock::now() - start_).count());
    logSink_(stamp + line);
}

// ---- helpers with the lock held ----------------------------------------

int PowerBoardSimulator::Impl::pollTimeout(Clock::time_point now) const
{
    if (!rawQueue_.empty() || state_.statusInterval_s != streamInterval_s_)
        return 0;
    auto next = now + std::chrono::seconds(1);
    if (!bootAnnounced_)
        next = std::min(next, bootUntil_);
    if (session_)
        next = std::min(next, nextStep_);
    if (streamInterval_s_ > 0)
        next = std::min(next, std::max(nextStream_, bootUntil_));
    return static_cast<int>(std::max<milliseconds::rep>(std::chrono::ceil<milliseconds>(next - now).count(), 0));
}

bool PowerBoardSimulator::Impl::consume(Fault fault)
{
    FaultMode& mode = faults_[static_cast<std::size_t>(fault)];
    if (mode == FaultMode::Off)
        return false;
    if (mode == FaultMode::Once)
        mode = FaultMode::Off;
    return true;
}

void PowerBoardSimulator::Impl::startBoot(Clock::time_point now)
{
    applyBoot(state_);
    bootUntil_ = now + bootTime_;
    bootAnnounced_ = false;
    resetReader_ = true;
    session_.reset();
}

void PowerBoardSimulator::Impl::decide(LoggedRequest& entry, const RequestReader::Frame& frame, Transmission& tx,
                                       std::string& note)
{
    const wire::Request request = wire::parseRequest(frame.bytes);
    entry.index = nextIndex_++;
    entry.frameStart = frame.start;
    entry.frameEnd = frame.end;
    entry.raw = frame.bytes;
    entry.command = request.command;
    entry.argument = request.argument;
    entry.hasArgument = request.hasArgument;
    entry.crc = request.crc;

    const auto now = Clock::now();
    if (frame.malformed) {
        entry.outcome = Outcome::Malformed;
        note = frame.why;
        return;
    }
    if (now < bootUntil_) {
        entry.outcome = Outcome::Booting;
        return;
    }
    if (consume(Fault::Silence)) {
        entry.outcome = Outcome::Silenced;
        return;
    }
    // The board accepts a frame without CRC only for "getbasicinfo", which
    // a controller sends before it knows the board's CRC mode.
    const bool discovery = !request.hasCrcField && request.command == "getbasicinfo";
    if (request.hasCrcField && !state_.crcActive) {
        entry.outcome = Outcome::UnexpectedCrc;
        return;
    }
    if (request.hasCrcField && !request.crcMatches) {
        entry.outcome = Outcome::BadCrc;
        note = "calculated " + std::to_string(wire::crc16(entry.raw.substr(1, entry.raw.find(':') - 1)));
        return;
    }
    if (!request.hasCrcField && state_.crcActive && !discovery) {
        entry.outcome = Outcome::MissingCrc;
        return;
    }

    // The reply goes out in the modes the board was in when the request came.
    const bool crcMode = state_.crcActive;
    const bool ackMode = state_.ackActive;
    const BoardAnswer answer = handleRequest(state_, request);
    entry.outcome = answer.kind == BoardAnswer::Kind::Reject ? Outcome::Rejected : Outcome::Answered;
    note = answer.reason;
    tx.bytes = replyBytes(answer, crcMode, ackMode, note);
    if (!tx.bytes.empty()) {
        if (consume(Fault::LateReply)) {
            tx.delay = faultSettings_.lateReplyDelay;
            note += note.empty() ? "late" : ", late";
        }
        if (consume(Fault::SplitReply)) {
            tx.parts = faultSettings_.splitParts;
            tx.gap = faultSettings_.splitGap;
            note += note.empty() ? "split" : ", split";
        }
    }
    entry.reply = tx.bytes;
    if (answer.reboot) {
        startBoot(now);
        note += note.empty() ? "rebooting" : ", rebooting";
    }
}

std::string PowerBoardSimulator::Impl::replyBytes(const BoardAnswer& answer, bool crcMode, bool ackMode,
                                                  std::string& note)
{
    const auto mark = [&note](const char* fault) { note += (note.empty() ? "" : ", ") + std::string(fault); };
    std::string line;
    switch (answer.kind) {
    case BoardAnswer::Kind::Frame: {
        wire::FrameFaults faults;
        if ((faults.wrongCrc = consume(Fault::WrongCrc)))
            mark("wrong crc");
        if ((faults.doubleColon = consume(Fault::DoubleColon)))
            mark("two colons");
        if (consume(Fault::OversizedReply)) {
            faults.padTo = faultSettings_.oversizeLength;
            mark("oversized");
        }
        return wire::replyFrame(answer.shape, answer.data, crcMode, faults);
    }
    case BoardAnswer::Kind::Ack:
        if (!ackMode)
            return {};
        if (consume(Fault::NoAck)) {
            mark("ack withheld");
            return {};
        }
        line = "RSP_OK\r\n";
        break;
    case BoardAnswer::Kind::Reject:
        if (!ackMode)
            return {};
        line = "RSP_ERR\r\n";
        break;
    }
    if (consume(Fault::OversizedReply)) {
        mark("oversized");
        line = wire::padLine(line, faultSettings_.oversizeLength);
    }
    return line;
}

void PowerBoardSimulator::Impl::changed()
{
    ++logVersion_;
    logChanged_.notify_all();
}

// ---- PowerBoardSimulator -------------------------------------------------

PowerBoardSimulator::PowerBoardSimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

PowerBoardSimulator::~PowerBoardSimulator() = default;

const std::string& PowerBoardSimulator::devicePath() const { return impl_->devicePath(); }
Clock::time_point PowerBoardSimulator::startTime() const { return impl_->startTime(); }
BoardState PowerBoardSimulator::state() const { return impl_->state(); }
void PowerBoardSimulator::setState(const BoardState& state)
{
    impl_->modify([&state](BoardState& s) { s = state; });
}
void PowerBoardSimulator::modify(const std::function<void(BoardState&)>& change) { impl_->modify(change); }
void PowerBoardSimulator::setFault(Fault fault, FaultMode mode) { impl_->setFault(fault, mode); }
FaultMode PowerBoardSimulator::fault(Fault fault) const { return impl_->fault(fault); }
void PowerBoardSimulator::clearFaults() { impl_->clearFaults(); }
void PowerBoardSimulator::setFaultSettings(const FaultSettings& settings) { impl_->setFaultSettings(settings); }
FaultSettings PowerBoardSimulator::faultSettings() const { return impl_->faultSettings(); }
void PowerBoardSimulator::reboot() { impl_->reboot(); }
bool PowerBoardSimulator::booting() const { return impl_->booting(); }
void PowerBoardSimulator::setBootTime(std::chrono::milliseconds bootTime) { impl_->setBootTime(bootTime); }
void PowerBoardSimulator::writeRaw(const std::string& bytes) { impl_->writeRaw(bytes); }
void PowerBoardSimulator::startSession(std::chrono::milliseconds stepPeriod) { impl_->startSession(stepPeriod); }
void PowerBoardSimulator::stopSession() { impl_->stopSession(); }
bool PowerBoardSimulator::sessionRunning() const { return impl_->sessionRunning(); }
std::vector<LoggedRequest> PowerBoardSimulator::requests() const { return impl_->requests(); }
void PowerBoardSimulator::clearRequests() { impl_->clearRequests(); }

std::optional<LoggedRequest> PowerBoardSimulator::waitForRequest(
    const std::function<bool(const LoggedRequest&)>& match, std::chrono::milliseconds timeout) const
{
    return impl_->waitForRequest(match, timeout);
}

std::optional<LoggedRequest> PowerBoardSimulator::waitForCommand(const std::string& command,
                                                                 std::chrono::milliseconds timeout) const
{
    return impl_->waitForRequest([&command](const LoggedRequest& r) { return r.command == command; }, timeout);
}

}  // namespace kexsim
