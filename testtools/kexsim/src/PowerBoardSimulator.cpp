/*
 * Simulates the board on a pseudo terminal. One serving thread waits in poll() for bytes, for a
 * wake-up or for the next timer; it cuts the bytes into requests, lets respond() decide the
 * answer, writes it and logs the exchange. The public operations run on the caller's thread: they
 * change the shared members under one mutex and, where the thread's waiting time may be affected,
 * wake it through an eventfd. Writing, sleeping and log output happen with the mutex free, so a
 * slow or split reply does not block callers. Work on the state first brings the meter up to now,
 * then makes the change, then lets vehicle and meter follow.
 */
#include <kexsim/PowerBoardSimulator.hpp>

#include "ChargingSession.hpp"
#include "Meter.hpp"
#include "Replies.hpp"
#include "Responder.hpp"
#include "RequestReader.hpp"
#include "Wire.hpp"

#include "Deadline.hpp"
#include "PtyPair.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kexsim {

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
    // Signals add up in the eventfd counter, so several of them before the thread looks cause a
    // single wake-up. That is enough, as the thread checks all its work on each pass.
    void signal() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);  // EAGAIN: already signalled
    }
    // One read sets the counter back to zero. The descriptor is non-blocking, so this returns at
    // once even when nothing was signalled.
    void drain() const
    {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

constexpr milliseconds writeTimeout{2000};  // a reader that never reads costs the reply, not the thread

}  // namespace

// Holds the shared state and the thread that serves the line. The mutex is not recursive: the
// helpers marked as called with the lock held must not lock it, and transmit(), writeAll() and
// sleepFor() must be called without it, because they ask stopping(), which takes it.
class PowerBoardSimulator::Impl {
public:
    // Both limits are raised to at least 1: the log has to hold the newest request, and the scale
    // is used as a divisor. The thread is started in the body, when every member it uses has been
    // initialised.
    explicit Impl(SimulatorOptions options)
        : logSink_(std::move(options.logSink)), logLimit_(std::max<std::size_t>(options.requestLogLimit, 1)),
          state_(std::move(options.initialState)), bootTime_(options.bootTime),
          comTimeoutScale_(std::max(options.comTimeoutScale, 1U))
    {
        thread_ = std::thread([this] { serve(); });
    }

    // The lock must be released before join(), since the thread takes it to read the flag. A reply
    // in progress does not hold this up for its full length: sleepFor() and writeAll() check the
    // flag as well and give up.
    ~Impl()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.signal();
        thread_.join();
    }

private:
    friend class PowerBoardSimulator;  // its public operations work on the members below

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
    void startBoot(Clock::time_point now);
    // When the board gives the controller up, while it counts the time-out.
    std::optional<Clock::time_point> lostLinkAt() const;
    void changed();
    void meter(Clock::time_point now);
    // After a change of the state: the vehicle that follows the charger
    // (outside the scripted session), then the meter.
    void follow();
    void followMeter();

    testtools::PtyPair pty_;
    const Clock::time_point start_ = Clock::now();
    const std::function<void(const std::string&)> logSink_;
    const std::size_t logLimit_;
    EventFd wake_;

    mutable std::mutex mutex_;  // guards every member from here to stopping_
    mutable std::condition_variable logChanged_;
    BoardState state_;
    FaultSet faults_;
    milliseconds bootTime_;
    Clock::time_point bootUntil_{};
    // Starts as true, with bootUntil_ in the past, so a new simulator answers at once and
    // announces no boot.
    bool bootAnnounced_ = true;
    // The reader belongs to the serving thread, so a reboot asked for by another thread leaves
    // this note, and receive() does the reset.
    bool resetReader_ = false;
    unsigned comTimeoutScale_;
    Clock::time_point heard_ = Clock::now();  // the last request handled (or the end of a boot)
    bool linkLost_ = false;  // the board has given the controller up since heard_
    std::deque<LoggedRequest> log_;  // the newest logLimit_ requests
    // The log has no gaps, so request i stands at log_[i - firstIndex_]; trimming and clearing
    // have to keep this true.
    std::size_t firstIndex_ = 0;  // index of log_.front()
    std::size_t nextIndex_ = 0;
    std::uint64_t logVersion_ = 0;
    std::vector<std::string> rawQueue_;
    std::optional<ChargingSession> session_;
    milliseconds stepPeriod_{0};
    Clock::time_point nextStep_{};
    std::uint32_t streamInterval_s_ = 0;
    Clock::time_point nextStream_{};
    std::optional<Meter> meter_;  // set while metering is on
    Clock::time_point metered_{};  // time up to which the meter has counted
    bool stopping_ = false;

    RequestReader reader_;  // serving thread only
    std::thread thread_;
};

// ---- public operations -------------------------------------------------

BoardState PowerBoardSimulator::state() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->meter(Clock::now());  // the values as they are now
    return impl_->state_;
}

// Runs the change under the lock, so the function passed in must not call the simulator's own
// operations: the mutex would deadlock.
void PowerBoardSimulator::modify(const std::function<void(BoardState&)>& change)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->meter(Clock::now());  // the time until now counts with the old values
        const std::int32_t pilotBefore = impl_->state_.pilotState;
        const std::uint64_t countBefore = impl_->state_.plugCycles;
        change(impl_->state_);
        // The board counts every plug-in, metering or not; a change that
        // sets the count itself keeps the count it sets.
        if (pilotBefore == 0 && impl_->state_.pilotState != 0 && impl_->state_.plugCycles == countBefore)
            ++impl_->state_.plugCycles;
        impl_->follow();
    }
    impl_->wake_.signal();  // the streamed status interval may have changed
}

void PowerBoardSimulator::setMetering(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    if (!on) {
        impl_->meter_.reset();
        return;
    }
    // Switching on twice keeps the running meter and the fractions it carries.
    if (impl_->meter_)
        return;
    // The meter starts from the state as it is, so a vehicle already plugged in does not count as
    // a new session. Time before this moment is not counted.
    impl_->meter_.emplace(impl_->state_);
    impl_->metered_ = Clock::now();
    impl_->followMeter();
}

bool PowerBoardSimulator::metering() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->meter_.has_value();
}

void PowerBoardSimulator::setFault(Fault fault, FaultMode mode)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.set(fault, mode);
}

FaultMode PowerBoardSimulator::fault(Fault fault) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->faults_.mode(fault);
}

void PowerBoardSimulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.clear();
}

void PowerBoardSimulator::setFaultSettings(const FaultSettings& settings)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.settings = settings;
    impl_->faults_.settings.splitParts = std::max(1U, settings.splitParts);
}

FaultSettings PowerBoardSimulator::faultSettings() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->faults_.settings;
}

// The wake-up makes the serving thread work out its waiting time again, now with the end of the
// boot in it.
void PowerBoardSimulator::reboot()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->startBoot(Clock::now());
    }
    impl_->wake_.signal();
}

bool PowerBoardSimulator::booting() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return Clock::now() < impl_->bootUntil_;
}

// Takes effect from the next reboot; one in progress keeps the end it was given.
void PowerBoardSimulator::setBootTime(std::chrono::milliseconds bootTime)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->bootTime_ = bootTime;
}

void PowerBoardSimulator::setComTimeoutScale(unsigned scale)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->comTimeoutScale_ = std::max(scale, 1U);
    }
    impl_->wake_.signal();
}

// Only queues the bytes. The serving thread writes them between its other transmissions, so they
// cannot land in the middle of a reply.
void PowerBoardSimulator::writeRaw(const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->rawQueue_.push_back(bytes);
    }
    impl_->wake_.signal();
}

// Replaces a session already running. The first step is due now, not after one period.
void PowerBoardSimulator::startSession(std::chrono::milliseconds stepPeriod)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->session_.emplace(stepPeriod);
        impl_->stepPeriod_ = stepPeriod;
        impl_->nextStep_ = Clock::now();
    }
    impl_->wake_.signal();
}

// The state stays as the last step left it; nothing is unplugged.
void PowerBoardSimulator::stopSession()
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->session_.reset();
}

bool PowerBoardSimulator::sessionRunning() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->session_.has_value();
}

std::vector<LoggedRequest> PowerBoardSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return {impl_->log_.begin(), impl_->log_.end()};
}

void PowerBoardSimulator::clearRequests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->log_.clear();
    // Numbering goes on after a clear. With 5 requests logged so far, the next is #5 and
    // firstIndex_ becomes 5, so a reply still being sent for #4 finds that its entry has gone.
    impl_->firstIndex_ = impl_->nextIndex_;
    impl_->changed();
}

std::optional<LoggedRequest> PowerBoardSimulator::waitForRequest(
    const std::function<bool(const LoggedRequest&)>& match, std::chrono::milliseconds timeout) const
{
    return waitForRequestUntil(match, std::chrono::steady_clock::now() + testtools::scaled(timeout));
}

// Looks through the requests already logged before it waits, so an earlier request can match and a
// deadline in the past still gets one look. Only requests whose reply is finished are offered to
// match. The function may see a request more than once, so it should not count its calls.
std::optional<LoggedRequest> PowerBoardSimulator::waitForRequestUntil(
    const std::function<bool(const LoggedRequest&)>& match, std::chrono::steady_clock::time_point deadline) const
{
    std::size_t unchecked = 0;  // index of the first request not yet finished and matched
    std::unique_lock<std::mutex> lock(impl_->mutex_);
    for (;;) {
        // The predicate runs on a copy without the lock, so it may call back;
        // only the requests not looked at yet are copied.
        unchecked = std::max(unchecked, impl_->firstIndex_);
        const auto from = impl_->log_.begin() +
                          static_cast<std::ptrdiff_t>(std::min(unchecked - impl_->firstIndex_, impl_->log_.size()));
        const std::vector<LoggedRequest> entries(from, impl_->log_.end());
        // Read under the same lock as the copy. If the log changes while match runs, the versions
        // differ and the wait below returns at once, so no change is missed.
        const std::uint64_t seen = impl_->logVersion_;
        lock.unlock();
        bool finished = true;  // every request so far is done
        for (const LoggedRequest& entry : entries) {
            if (!entry.done) {
                finished = false;
                continue;
            }
            if (match(entry))
                return entry;
            // Moves on only over an unbroken run of finished requests. With #3 done, #4 pending
            // and #5 done, unchecked stops at 4, and the next round looks at #4 and #5 again.
            if (finished)
                unchecked = entry.index + 1;
        }
        lock.lock();
        if (!impl_->logChanged_.wait_until(lock, deadline, [&] { return impl_->logVersion_ != seen; }))
            return std::nullopt;
    }
}

// ---- serving thread ----------------------------------------------------

void PowerBoardSimulator::Impl::serve()
{
    // Each pass works out the waiting time under the lock, waits without it, handles input and
    // then runs the timers.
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
        // Drained before the shared members are looked at again. A signal arriving later stays in
        // the counter and ends the next poll(), so no request for attention is lost.
        if ((fds[1].revents & POLLIN) != 0)
            wake_.drain();
        // An exception leaving the thread function would end the process, so it is reported and
        // serving goes on.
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

// Reads until the terminal has no more bytes. Each complete request is answered, including any
// delay of its reply, before more bytes are read, so replies keep the order of the requests.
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
        // Done before the new bytes are fed, so the beginning of a request from before a reboot is
        // not joined to bytes read after it.
        if (reset)
            reader_.reset();
        for (auto& frame : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), now))
            handleFrame(std::move(frame));
    }
}

// Works in three stages: decide and log under the lock, transmit without it, then lock again to
// record the times. In between the entry is visible in the log with done still false.
void PowerBoardSimulator::Impl::handleFrame(RequestReader::Frame frame)
{
    const wire::Request request = wire::parseRequest(frame.bytes);
    LoggedRequest entry;
    entry.frameStart = frame.start;
    entry.frameEnd = frame.end;
    entry.raw = frame.bytes;
    entry.command = request.command;
    entry.argument = request.argument;
    entry.hasArgument = request.hasArgument;
    entry.crc = request.crc;
    Response response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        // Brings energy and time up to now first, so that the reply is built from current values.
        meter(now);
        response = respond(frame, request, now < bootUntil_, state_, faults_);
        // Only these two outcomes restart the communication time-out; a request with any other
        // outcome leaves it running.
        if (response.outcome == Outcome::Answered || response.outcome == Outcome::Rejected) {
            heard_ = now;
            linkLost_ = false;
        }
        if (response.reboot)
            startBoot(now);
        follow();
        entry.index = nextIndex_++;
        entry.outcome = response.outcome;
        entry.reply = response.tx.bytes;
        log_.push_back(entry);
        while (log_.size() > logLimit_) {
            log_.pop_front();
            ++firstIndex_;
        }
        changed();
    }
    const Transmission& tx = response.tx;
    const std::string& note = response.note;
    emit("request #" + std::to_string(entry.index) + " |" + wire::printable(entry.raw) + "| " +
         toString(entry.outcome) + (note.empty() ? "" : " (" + note + ")") +
         (tx.bytes.empty() ? "" : " -> |" + wire::printable(tx.bytes) + "|"));

    Clock::time_point first{};
    Clock::time_point last{};
    const bool written = tx.bytes.empty() || transmit(tx, first, last);
    if (!written)
        emit("reply to #" + std::to_string(entry.index) + " not written");

    std::lock_guard<std::mutex> lock(mutex_);
    // The log may have been trimmed or cleared during the transmission, so the entry is looked up
    // again by its index: with firstIndex_ 40, request #42 is log_[2].
    if (entry.index >= firstIndex_ && entry.index - firstIndex_ < log_.size()) {
        LoggedRequest& logged = log_[entry.index - firstIndex_];
        logged.replyStart = first;
        logged.replyEnd = last;
        // Set even when writing failed, since waiters skip entries that are not done.
        logged.done = true;
    }
    changed();
}

// Does whatever is due: end of boot, lost link, session step, streamed status and raw bytes. Notes
// and transmissions are collected under the lock and handled after its release, because transmit()
// may sleep and takes the same mutex through stopping().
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
        meter(now);
        if (const auto lost = lostLinkAt(); lost && now >= *lost) {
            // Keeps the time-out from firing on each pass; the next answered or rejected request,
            // or a reboot, arms it again.
            linkLost_ = true;
            applyLostLink(state_);
            follow();
            notes.emplace_back("communication time-out: lost-link settings");
        }
        if (session_ && now >= nextStep_) {
            notes.push_back("session step: " + session_->step(state_));
            // The script counts its own cycles and energy, so the meter takes over the new state
            // without counting the change.
            if (meter_)
                meter_->adopt(state_);
            // Counted from the planned time, not from now, so delays do not add up. One step runs
            // per pass; when several are overdue, pollTimeout() gives 0 and they follow at once.
            nextStep_ += stepPeriod_;
            if (session_->finished()) {
                session_.reset();
                notes.emplace_back("session over");
            }
        }
        // A new interval counts from now: after a change to 5 the first status is due 5 s later.
        // With 0 the stream stops.
        if (state_.statusInterval_s != streamInterval_s_) {
            streamInterval_s_ = state_.statusInterval_s;
            nextStream_ = now + std::chrono::seconds(streamInterval_s_);
        }
        // A status that falls due during a boot is held back until the boot is over.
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
    // No part may be empty, so there are at most as many parts as bytes. The last one takes the
    // remainder: 10 bytes in 3 parts go out as 3, 3 and 4.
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

// Carries on after a partial write until everything is out. The deadline covers the whole block
// and is not extended by progress.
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
        // Waits in short slices because the wake-up descriptor is not part of this poll(); a stop
        // is noticed when the slice ends.
        pollfd p{pty_.masterFd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

// Sleeps on the wake-up descriptor, so that shutdown can cut it short. Other signals only make it
// work out the time left. Draining them loses nothing, as serve() looks at the shared members
// again before its next wait.
bool PowerBoardSimulator::Impl::sleepFor(milliseconds duration)
{
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (stopping())
            return false;
        // Rounded up: 0.4 ms left would otherwise become 0 and end the sleep early.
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

// Called on the serving thread with the lock free, so the sink may use operations such as state().
// A slow sink delays the replies.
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
    // Queued bytes and a changed interval are work for runTimers() right now, so there is no
    // waiting.
    if (!rawQueue_.empty() || state_.statusInterval_s != streamInterval_s_)
        return 0;
    auto next = now + std::chrono::seconds(1);
    if (!bootAnnounced_)
        next = std::min(next, bootUntil_);
    if (session_)
        next = std::min(next, nextStep_);
    // The later of the two times: a status due during a boot cannot be sent yet, and waiting for
    // nextStream_ alone would give 0 and keep the loop spinning until the boot ends.
    if (streamInterval_s_ > 0)
        next = std::min(next, std::max(nextStream_, bootUntil_));
    if (const auto lost = lostLinkAt())
        next = std::min(next, *lost);
    // Rounded up so that the thread does not wake just before the timer is due and spin. A time
    // already past gives 0, because a negative value would make poll() wait without limit.
    return static_cast<int>(std::max<milliseconds::rep>(std::chrono::ceil<milliseconds>(next - now).count(), 0));
}

// Counts from the last request handled or the end of the boot, whichever is later. The time is
// turned into clock units before dividing, so fractions survive: 1 s at scale 4 gives 250 ms,
// where whole seconds would give 0.
std::optional<Clock::time_point> PowerBoardSimulator::Impl::lostLinkAt() const
{
    if (linkLost_ || !state_.comTimeoutActive || state_.comTimeout_s == 0)
        return std::nullopt;
    return std::max(heard_, bootUntil_) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(state_.comTimeout_s)) / comTimeoutScale_;
}

// The session is dropped before follow() runs, because follow() leaves the vehicle and the meter
// alone while a script drives the state.
void PowerBoardSimulator::Impl::startBoot(Clock::time_point now)
{
    applyBoot(state_);
    bootUntil_ = now + bootTime_;
    linkLost_ = false;
    bootAnnounced_ = false;
    resetReader_ = true;
    session_.reset();
    follow();
}

// The version has to change before the notification, since waiters compare it and would go back to
// sleep on an unchanged one.
void PowerBoardSimulator::Impl::changed()
{
    ++logVersion_;
    logChanged_.notify_all();
}

void PowerBoardSimulator::Impl::meter(Clock::time_point now)
{
    if (!meter_)
        return;
    if (session_) {
        meter_->adopt(state_);  // the script keeps its own account
        // The script's time counts as dealt with, so the meter does not add it once more when the
        // session ends.
        metered_ = now;
        return;
    }
    // Only whole milliseconds are counted: of 2.7 ms, 2 are added and metered_ moves by 2. Setting
    // it to now would drop the 0.7 ms on each call, and frequent calls would lose much of the
    // time.
    const auto elapsed = std::chrono::floor<milliseconds>(now - metered_);
    meter_->advance(state_, elapsed);
    metered_ += elapsed;  // the part below a millisecond counts next time
}

// The vehicle comes first, because it sets the currents from which the meter derives power and
// charge cycles.
void PowerBoardSimulator::Impl::follow()
{
    if (!session_)
        followCharger(state_);
    followMeter();
}

void PowerBoardSimulator::Impl::followMeter()
{
    if (meter_ && !session_)
        meter_->follow(state_);
}

// ---- construction ------------------------------------------------------

PowerBoardSimulator::PowerBoardSimulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

// Defined here, where Impl is a complete type, as its deletion requires.
PowerBoardSimulator::~PowerBoardSimulator() = default;

const std::string& PowerBoardSimulator::devicePath() const { return impl_->pty_.slavePath(); }

// The start time is const after construction, so it is read without the lock.
Clock::time_point PowerBoardSimulator::startTime() const { return impl_->start_; }

// Goes through modify(), so a plug-in contained in the new state is counted, unless that state
// brings a different plug count of its own.
void PowerBoardSimulator::setState(const BoardState& state)
{
    modify([&state](BoardState& s) { s = state; });
}

std::optional<LoggedRequest> PowerBoardSimulator::waitForCommand(const std::string& command,
                                                                 std::chrono::milliseconds timeout) const
{
    return waitForRequest([&command](const LoggedRequest& r) { return r.command == command; }, timeout);
}

}  // namespace kexsim
