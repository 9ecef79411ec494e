#include "tessard/src/availability/ChargerSwitch.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace PowerBoardManager {

namespace {

const char* name(bool enable) { return enable ? "enable" : "disable"; }

}  // namespace

ChargerSwitch::ChargerSwitch(Path path) : path_(std::move(path))
{
    if (!path_.send)
        throw std::invalid_argument("The charger's switch needs a path to the board");
}

ChargerSwitch::~ChargerSwitch() { stop(); }

void ChargerSwitch::start(std::function<bool()> pass)
{
    std::lock_guard<std::mutex> lock(followMutex_);
    if (follower_.joinable() || stopping_)
        return;
    pass_ = std::move(pass);
    follower_ = std::thread([this] { run(); });
}

void ChargerSwitch::follow()
{
    {
        std::lock_guard<std::mutex> lock(followMutex_);
        if (!pass_ || stopping_)
            return;
        wanted_ = true;
        // Under the lock, so that the pass's release cannot come first.
        if (!holding_ && path_.hold) {
            path_.hold();
            holding_ = true;
        }
    }
    followed_.notify_all();
}

void ChargerSwitch::awaitFollowed()
{
    std::unique_lock<std::mutex> lock(followMutex_);
    followed_.wait(lock, [this] { return stopping_ || !follower_.joinable() || (!wanted_ && !running_); });
}

void ChargerSwitch::stop()
{
    {
        std::lock_guard<std::mutex> lock(followMutex_);
        stopping_ = true;
    }
    followed_.notify_all();
    if (follower_.joinable() && follower_.get_id() != std::this_thread::get_id())
        follower_.join();
    std::lock_guard<std::mutex> lock(followMutex_);
    releaseLocked();
}

void ChargerSwitch::releaseLocked()
{
    if (std::exchange(holding_, false) && path_.release)
        path_.release();
}

void ChargerSwitch::run()
{
    std::unique_lock<std::mutex> lock(followMutex_);
    for (;;) {
        followed_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_)
            break;
        wanted_ = false;
        running_ = true;
        lock.unlock();
        bool again = false;
        try {
            again = pass_();
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_ERR, "Following the charger's inputs failed: %s", error.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Following the charger's inputs failed");
        }
        lock.lock();
        running_ = false;
        // A command went out: the inputs may have moved on meanwhile.
        if (again)
            wanted_ = true;
        // Nothing more to send: what waited behind the decision may go.
        if (!wanted_)
            releaseLocked();
        followed_.notify_all();
    }
    running_ = false;
    releaseLocked();
    followed_.notify_all();
}

bool ChargerSwitch::set(bool wanted, const std::function<bool()>& stillWanted)
{
    // The limit right before every "enable", in an exchange of its own:
    // whatever the board is believed to hold, it may have started anew
    // since, unseen, at its reset limit. It comes back off, so only an
    // "enable" can let a car draw at that limit. A board that did not take
    // the limit is switched off instead. And right after it: a board that
    // started anew between the limit and the "enable" draws at its reset
    // limit for that one exchange at most. The queued polls and settings
    // wait meanwhile (also for a caller other than the follower), so that
    // the three are exchanges in a row.
    struct Hold {
        const Path& path;
        const bool held;
        Hold(const Path& p, bool hold) : path(p), held(hold && p.hold && p.release)
        {
            if (held)
                path.hold();
        }
        ~Hold()
        {
            if (held)
                path.release();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    } hold(path_, wanted && path_.limit.first);
    const bool limitTaken = !wanted || !path_.limit.first || path_.limit.first(stillWanted) != false;
    const bool enable = wanted && limitTaken;
    // Pending until the command has succeeded: a failure leaves it set and
    // what the board has unknown.
    pending_ = true;
    bool sent = enable;
    std::uint64_t forgotten = 0;
    // The inputs, and the limit: one the board may have lost since (an
    // exchange that went unanswered) turns the "enable" into a "disable".
    // Decided as the frame goes out: what the board was told then counts,
    // also after a sign of a reset that came while it waited in the queue.
    const std::function<bool()> enableWanted = [this, &stillWanted, &forgotten] {
        {
            std::lock_guard<std::mutex> lock(toldMutex_);
            forgotten = forgotten_;
        }
        return (!stillWanted || stillWanted()) && limitHeld();
    };
    {
        std::lock_guard<std::mutex> lock(toldMutex_);
        told_.reset();
        watch_.notEnabled();
        lost_ = enable;
        forgotten = forgotten_;
    }
    try {
        path_.send(enable, enableWanted, sent);
    } catch (...) {
        std::lock_guard<std::mutex> lock(toldMutex_);
        lost_ = sent;
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(toldMutex_);
        // Not when the board may have started anew meanwhile: after this
        // command, for all that is known.
        if (forgotten_ == forgotten)
            told_ = sent;
        if (told_ == true)
            watch_.enabled(Clock::now());
        lost_.reset();
    }
    pending_ = false;
    // Not when an input overtook the "enable" at the board: the "disable"
    // wanted now goes first.
    if (sent && path_.limit.first)
        (void)path_.limit.first(stillWanted);
    // An "enable" that went out as "disable" for want of a limit held is
    // tried again at once only when the limit can still be brought; a board
    // that holds no limit it acknowledged would have it sent over and over.
    return !wanted || (limitTaken && (sent || limitBehind()));
}

bool ChargerSwitch::bringTo(std::optional<bool> wanted, const std::function<bool()>& stillWanted)
{
    if (!wanted)
        return false;
    std::optional<bool> lost;
    {
        std::lock_guard<std::mutex> lock(toldMutex_);
        lost = lost_;
        if (!lost && told_ == wanted)
            return false;
    }
    if (lost == wanted)
        WALLBOX_LOG(LOG_INFO, "Charger %s not acknowledged by the PowerBoard - sending it again", name(*wanted));
    else if (lost)
        WALLBOX_LOG(LOG_INFO, "Charger %s not acknowledged by the PowerBoard - sending %s in its place", name(*lost),
                    name(*wanted));
    try {
        if (!set(*wanted, stillWanted))
            return false;  // switched off: the limit is tried again after the next status poll
    } catch (const std::exception& error) {
        // Sent again at the next pass (every status poll wakes one).
        std::optional<bool> failed;
        {
            std::lock_guard<std::mutex> lock(toldMutex_);
            failed = lost_;
        }
        if (failed && failed == lost)
            WALLBOX_LOG(LOG_WARNING, "Sending the charger %s again failed: %s", name(*failed), error.what());
        else
            WALLBOX_LOG(LOG_WARNING, "Switching the charger %s failed: %s", failed.value_or(*wanted) ? "on" : "off",
                        error.what());
        return false;
    }
    return true;
}

bool ChargerSwitch::needs(bool wanted) const
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    return lost_ || told_ != wanted;
}

void ChargerSwitch::forget()
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    told_.reset();
    watch_.notEnabled();
    ++forgotten_;
}

ChargerSwitch::Verdict ChargerSwitch::onReading(const Reading& reading)
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    return watch_.onReading(reading);
}

void ChargerSwitch::onUnanswered()
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    watch_.unanswered();
}

void ChargerSwitch::setEnablePace(const EnableWatch::Pace& pace)
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    watch_.setPace(pace);
}

EnableWatch::Pace ChargerSwitch::enablePace() const
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    return watch_.pace();
}

std::optional<bool> ChargerSwitch::told() const
{
    std::lock_guard<std::mutex> lock(toldMutex_);
    return told_;
}

}  // namespace PowerBoardManager
