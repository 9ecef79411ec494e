#include "tessard/src/setup/BoardLimit.hpp"

#include <kex/Limits.hpp>
#include "framework/Logger.hpp"

#include <sstream>
#include <utility>

namespace PowerBoardManager {

namespace {

std::string text(const Units::Current& current)
{
    std::ostringstream out;
    out << current;
    return out.str();
}

}  // namespace

Units::Current reportedAs(const Units::Current& limit)
{
    return Units::Current(limit < Kex::minCurrentLimit ? 0 : limit.value / 100 * 100);
}

// ---- the limit wanted ------------------------------------------------------

void BoardLimit::setBefore(std::optional<Units::Current> before)
{
    std::lock_guard<std::mutex> lock(mutex_);
    before_ = before;
}

std::uint64_t BoardLimit::give(const Units::Current& limit, bool forced)
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = limit;
    forced_ = forced;
    return ++given_;
}

std::optional<Units::Current> BoardLimit::wanted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wantedLocked();
}

std::optional<Units::Current> BoardLimit::wantedLocked() const { return set_ ? set_ : read_; }

// ---- a send ----------------------------------------------------------------

std::optional<BoardLimit::Send> BoardLimit::nextSend(bool always)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<Units::Current> wanted = wantedLocked();
    if (!wanted || !(always || behindLocked(*wanted))) {
        forced_ = false;
        broughtLocked(given_, nullptr);
        return std::nullopt;
    }
    return Send{*wanted, reportedAs(*wanted), given_, epoch_};
}

std::uint64_t BoardLimit::sending(const Send& send)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = send.sent;
    return epoch_;
}

void BoardLimit::acknowledged(const Send& send, std::uint64_t token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.reset();
    // Not when the board showed that it started anew meanwhile: it may have
    // done so after this limit (and the limit goes again).
    if (epoch_ != token)
        return;
    ++epoch_;
    const std::optional<Units::Current> ceiling = ceiling_;
    const std::optional<Units::Current> before = known_;
    known_ = send.sent;
    knownByAck_ = true;
    const Clock::time_point now = Clock::now();
    seen_ = now;
    sentAt_ = now;
    notePauseEndLocked(before, send.sent, now);
    // A board that keeps another limit holds what it reports.
    if (!distrusted(acks_))
        ceiling_ = send.sent;
    // Below what the board may hold: it takes it now (the car follows from
    // here), or keeps the higher one, which only a reading shows.
    if (!ceiling || send.sent.value < ceiling->value)
        loweredAt_ = now;
}

bool BoardLimit::readDue(std::optional<std::uint64_t> readBackOf) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<Units::Current> wanted = wantedLocked();
    if (!wanted || !behindLocked(*wanted))
        return true;
    // A limit is to be sent: a read for the draw waits for its read-back, and
    // so does the read-back of a limit given before it.
    return readBackOf && *readBackOf >= given_;
}

void BoardLimit::failed(const Send& send, std::uint64_t token, std::exception_ptr failure)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.reset();
    sentAt_ = Clock::now();
    // The board may have taken it or not.
    if (epoch_ == token) {
        ++epoch_;
        known_.reset();
        knownByAck_ = false;
        if (ceiling_ && ceiling_->value < send.sent.value)
            ceiling_ = send.sent;
    }
    broughtLocked(send.given, std::move(failure));
}

void BoardLimit::ended(const Send& send, bool acknowledged)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.reset();
    // Not sent, or not tried again after an attempt that went unanswered:
    // what is to be sent stays so.
    if (!acknowledged)
        return;
    if (given_ == send.given)
        forced_ = false;
    broughtLocked(send.given, nullptr);
}

bool BoardLimit::awaitBrought(std::uint64_t given, const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> lock(mutex_);
    broughtChanged_.wait(lock, [&] { return brought_ >= given || stopped(); });
    if (brought_ < given)
        return false;
    // A limit given later went out in its place: this one is no longer wanted.
    if (brought_ == given && failure_)
        std::rethrow_exception(failure_);
    return true;
}

void BoardLimit::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    broughtChanged_.notify_all();
}

void BoardLimit::broughtLocked(std::uint64_t given, std::exception_ptr failure)
{
    if (given < brought_)
        return;
    brought_ = given;
    failure_ = std::move(failure);
    broughtChanged_.notify_all();
}

// ---- signs from the board --------------------------------------------------

void BoardLimit::unanswered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit acknowledged before this may have been lost with it: an
    // acknowledgement that comes back afterwards is taken only when it was
    // sent afterwards.
    ++epoch_;
    ceiling_.reset();
    // A limit whose frame went unanswered may have been taken or not: a
    // reading of it later is no change from what was known.
    if (std::exchange(inFlight_, std::nullopt)) {
        known_.reset();
        knownByAck_ = false;
    }
    // The board may have started anew within the silence: a reset limit read
    // after it is a reset, not the sign of a board that takes no limit it
    // acknowledges (unless it is known as one already).
    if (acks_ == Acks::Suspect)
        acks_ = Acks::Count;
}

void BoardLimit::startedAnew(const std::string& evidence)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Any other sign of a reset explains a reset limit read since: a board
    // is taken for one that keeps its reset limit only on two such readings
    // in a row with nothing else between. And a board that started anew
    // holds no higher limit it kept before.
    if (evidence.empty() || evidence != std::exchange(suspectEvidence_, std::string()))
        acks_ = Acks::Count;
    fellBack_ = false;
    forgetLocked();
}

void BoardLimit::fellBack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    forgetLocked();
    // Its default limit, its reset limit too, is what it holds now: read
    // next, it is no sign of a reset.
    fellBack_ = true;
    // It goes again whatever a reading says: the answer of the exchange
    // that found the fallback (its answer waited for a stopped tessard) was
    // sent before the board fell back, and is judged after this.
    forced_ = true;
}

void BoardLimit::forgetLocked()
{
    ++epoch_;
    lastRead_.reset();
    known_.reset();
    knownByAck_ = false;
    ceiling_.reset();
}

// ---- readings --------------------------------------------------------------

BoardLimit::Verdict BoardLimit::read(const Units::Current& reported, const Units::Current& resetLimit, Reading reading)
{
    Verdict verdict;
    bool takenAgain = false;
    std::optional<Units::Current> wanted;
    int priority = LOG_WARNING;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reading == Reading::SetUp)
            verdict.first = takeFirstReadLocked(reported);
        if (reported != resetLimit)
            fellBack_ = false;
        wanted = wantedLocked();
        if (wanted && reported == reportedAs(*wanted))
            seen_ = Clock::now();
        const std::optional<Units::Current> before = known_;
        const bool beforeAcknowledged = knownByAck_;
        // The read-back of a limit sent to a board that keeps another limit,
        // or a status poll's reading, that shows the limit it showed before:
        // what it holds, but the limit goes again only after the
        // configuration poll or the resend pace. Another limit (its reset
        // limit, say) is judged as any reading.
        const bool again = std::exchange(lastRead_, reported) == reported &&
                           Clock::now() - sentAt_ < resendPace_;
        if (distrusted(acks_) && known_ && *known_ != reported && again &&
            (reading == Reading::AfterLimit || reading == Reading::WhileOff)) {
            ceiling_ = reported;
            return verdict;
        }
        // Read since the last exchange that went unanswered: the board holds
        // it now, also the one it acknowledged before.
        if (!ceiling_ || reported.value < ceiling_->value)
            loweredAt_ = Clock::now();
        ceiling_ = reported;
        if (known_ == reported) {
            // It holds the limit it acknowledged: it takes its limits.
            if (std::exchange(knownByAck_, false)) {
                takenAgain = distrusted(acks_);
                acks_ = Acks::Count;
                warned_ = Acks::Count;
            }
        } else {
            notePauseEndLocked(known_, reported, Clock::now());
            ++epoch_;
            known_ = reported;
            knownByAck_ = false;
            verdict.changed = true;
            verdict.resetEvidence = judgeChangeLocked(reported, resetLimit, before, beforeAcknowledged);
        }
        priority = distrusted(acks_) ? LOG_DEBUG : LOG_WARNING;
    }
    if (takenAgain) {
        WALLBOX_LOG(LOG_INFO, "PowerBoard reports the current limit %s it acknowledged: it takes its limits again",
                    text(reported).c_str());
        // Its charger may follow the inputs again.
        verdict.follow = true;
    }
    if (reading == Reading::SetUp || !verdict.changed || !wanted || reported == reportedAs(*wanted))
        return verdict;
    switch (reading) {
    case Reading::AfterSilence:
        WALLBOX_LOG(priority,
                    "PowerBoard reports the current limit %s after it did not answer, not the %s set last: setting "
                    "it again at once",
                    text(reported).c_str(), text(*wanted).c_str());
        break;
    case Reading::AfterLimit:
        WALLBOX_LOG(priority,
                    "PowerBoard reports the current limit %s when it is read back, not the %s set last: setting it "
                    "again at once",
                    text(reported).c_str(), text(*wanted).c_str());
        break;
    default:
        WALLBOX_LOG(priority, "PowerBoard reports the current limit %s, not the %s set last: setting it again",
                    text(reported).c_str(), text(*wanted).c_str());
        break;
    }
    verdict.follow = true;
    return verdict;
}

std::optional<std::string> BoardLimit::judgeChangeLocked(const Units::Current& reported,
                                                         const Units::Current& resetLimit,
                                                         const std::optional<Units::Current>& before,
                                                         bool beforeAcknowledged)
{
    if (!before)
        return std::nullopt;
    // After a fallback its default limit shows no reset; any other limit
    // read ends that.
    const bool fallbackLimit = fellBack_ && reported == resetLimit;
    if (!fallbackLimit)
        fellBack_ = false;
    if (reported == resetLimit && !fallbackLimit) {
        std::string evidence =
            "it reports its reset current limit " + text(reported) + ", not the " + text(*before) + " set last";
        // A reading showed the other limit before: the board lost it.
        if (!beforeAcknowledged)
            return evidence;
        // Back at its reset limit right after it acknowledged another. Once,
        // it started anew; again at the next reading after the limit went
        // back (the set-up's), it keeps its reset limit whatever it
        // acknowledges: no reset then, and no set-up that starts again and
        // again. Its charger stays off, as its acknowledgements no longer
        // count as held. A board that keeps a higher limit and shows its
        // reset limit has started anew, as any other.
        if (acks_ == Acks::Count || acks_ == Acks::KeepsHigherLimit) {
            acks_ = Acks::Suspect;
            // Its own sign of a reset (startedAnew()) keeps the suspicion.
            suspectEvidence_ = evidence;
            return evidence;
        }
        acks_ = Acks::KeepsResetLimit;
        WALLBOX_LOG(std::exchange(warned_, acks_) == acks_ ? LOG_DEBUG : LOG_WARNING,
                    "PowerBoard acknowledges the current limit %s but reports its reset current limit %s again: it "
                    "does not take its limits, so this is no reset; the charger stays off until it reports the limit "
                    "it was given",
                    text(*before).c_str(), text(reported).c_str());
        return std::nullopt;
    }
    // Above what it acknowledged or reported, and above the limit wanted: it
    // does not hold the limit it was given (a reset would show the reset
    // limit). Its charger goes off until a reading shows the limit.
    const std::optional<Units::Current> wanted = wantedLocked();
    if (reported.value > before->value && wanted && reported.value > reportedAs(*wanted).value) {
        acks_ = Acks::KeepsHigherLimit;
        WALLBOX_LOG(std::exchange(warned_, acks_) == acks_ ? LOG_DEBUG : LOG_WARNING,
                    "PowerBoard reports the current limit %s, above the %s it %s: it does not hold its limit; the "
                    "charger stays off until it reports the limit it was given",
                    text(reported).c_str(), text(*before).c_str(), beforeAcknowledged ? "acknowledged" : "reported");
    }
    return std::nullopt;
}

bool BoardLimit::takeFirstReadLocked(const Units::Current& reported)
{
    if (read_)
        return false;
    // What the board held before it may start anew: until tessard is given
    // a limit, a board back at its reset limit gets this one. A board that
    // started anew while tessard was away reports its reset limit already:
    // then the limit wanted before the start is lower.
    if (before_ && reportedAs(*before_).value < reported.value) {
        read_ = before_;
        WALLBOX_LOG(LOG_WARNING,
                    "PowerBoard reports the current limit %s at the start, above the %s wanted before tessard "
                    "started: it gets %s until a limit is given",
                    text(reported).c_str(), text(*before_).c_str(), text(*before_).c_str());
    } else {
        // The one recorded when the board reports it: to the milliampere.
        read_ = before_ && reportedAs(*before_) == reported ? *before_ : reported;
        WALLBOX_LOG(LOG_DEBUG, "PowerBoard's current limit at the start: %s", text(reported).c_str());
    }
    return true;
}

void BoardLimit::sawWanted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<Units::Current> wanted = wantedLocked();
    // Its read may be older than what is known: only the time is taken.
    if (wanted && known_ == reportedAs(*wanted))
        seen_ = Clock::now();
}

bool BoardLimit::drawn(const Units::Current& drawn, Clock::time_point at)
{
    std::optional<Units::Current> wanted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted = wantedLocked();
        // Exactly its limit, or a little above as meters and cars differ,
        // is no sign. Nor is a draw while the limit is to be sent anyway:
        // its read-back judges the board.
        const bool above = wanted && drawn.value > reportedAs(*wanted).value + margin_.value &&
                           !behindLocked(*wanted);
        if (!above) {
            drawAbove_ = false;
            drawReadAt_.reset();
            return false;
        }
        // The car has its follow time after the board took a lower limit.
        if (at - loweredAt_ < follow_)
            return false;
        // Asked once for what is wanted and known now: a board that holds
        // the limit wanted under a car that reports more is asked again only
        // once either changed, and at most once per follow time.
        const std::pair<std::int32_t, std::optional<std::int32_t>> readFor{
            reportedAs(*wanted).value, known_ ? std::optional<std::int32_t>(known_->value) : std::nullopt};
        if (drawReadAt_ && (readFor == drawReadFor_ || at - *drawReadAt_ < follow_))
            return false;
        drawReadAt_ = at;
        drawReadFor_ = readFor;
        if (std::exchange(drawAbove_, true))
            return true;
    }
    WALLBOX_LOG(LOG_INFO,
                "PowerBoard reports %s drawn, above the %s wanted, longer than a vehicle takes to follow a lower "
                "limit: reading its current limit",
                text(drawn).c_str(), text(*wanted).c_str());
    return true;
}

void BoardLimit::notePauseEndLocked(const std::optional<Units::Current>& before, const Units::Current& now,
                                    Clock::time_point at)
{
    if (before && before->value == 0 && now.value > 0)
        resumedAt_ = at;
}

bool BoardLimit::resuming(Clock::time_point at) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resumedAt_ && at - *resumedAt_ < follow_;
}

void BoardLimit::setResendPace(std::chrono::milliseconds pace)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resendPace_ = pace;
}

void BoardLimit::setDrawRule(std::chrono::milliseconds follow, const Units::Current& margin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    follow_ = follow;
    margin_ = margin;
}

// ---- what is held ----------------------------------------------------------

bool BoardLimit::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldLocked();
}

bool BoardLimit::heldLocked() const
{
    const std::optional<Units::Current> wanted = wantedLocked();
    return !wanted || (ceiling_ && ceiling_->value <= reportedAs(*wanted).value);
}

bool BoardLimit::holds(const Units::Current& current) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Held since: no exchange went unanswered after it, and a board that
    // does not take its limits reported it.
    return known_ == reportedAs(current) && ceiling_ == known_;
}

bool BoardLimit::behind() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<Units::Current> wanted = wantedLocked();
    return wanted && behindLocked(*wanted);
}

bool BoardLimit::behindLocked(const Units::Current& wanted) const
{
    // No ceiling while the limit known was acknowledged before an exchange
    // that went unanswered; a board that does not take its limits gets none
    // from sending it again.
    return forced_ || known_ != reportedAs(wanted) || (!ceiling_ && !distrusted(acks_));
}

BoardLimit::Keeps BoardLimit::keeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (acks_) {
    case Acks::KeepsResetLimit:
        return Keeps::ResetLimit;
    case Acks::KeepsHigherLimit:
        return Keeps::HigherLimit;
    default:
        return Keeps::Nothing;
    }
}

bool BoardLimit::offForLimit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return distrusted(acks_) && !heldLocked();
}

std::optional<Units::Current> BoardLimit::known() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return known_;
}

BoardLimit::Clock::time_point BoardLimit::seen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

}  // namespace PowerBoardManager
