/*
 * Turns each request from the clients under test into text entries through record(), and keeps
 * just enough state to derive the charger's "enable" and "disable". Handlers run on the default
 * main context, so the waiting methods pump it before they read. State shared with the tests sits
 * behind mutex_, which is not recursive: pumping, hooks and failIfAsked() all have to run without
 * it held.
 */
#include "RecordingBoard.hpp"


#include <MainLoopPump.hpp>
#include <stdexcept>

namespace tessardtest {

std::vector<std::string> RecordingBoard::waitForEvents(std::size_t count, std::chrono::milliseconds timeout)
{
    // The result is not checked: after a timeout the caller gets the shorter list, and its
    // comparison shows what is absent.
    testtools::pumpUntil([&] { return commands().size() >= count; }, timeout);
    return commands();
}

std::vector<std::string> RecordingBoard::settledEvents()
{
    testtools::pumpPending();
    return commands();
}

bool RecordingBoard::chargerEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

std::set<RecordingBoard::Flag> RecordingBoard::flags() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
}

void RecordingBoard::loseFlags()
{
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.clear();
}

void RecordingBoard::runSettingHooks()
{
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hooks = hooks_;
    }
    // Run from a copy with the lock released, since a hook may call back into methods that take
    // mutex_. A hook added meanwhile waits for the next run.
    for (const auto& hook : hooks)
        hook();
}

void RecordingBoard::failWith(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = text;
}

// Takes mutex_ itself, so callers invoke it before locking. Being their first step, it also means
// that a failing operation leaves neither an entry nor a state change.
void RecordingBoard::failIfAsked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty())
        throw std::runtime_error(failure_);
}

void RecordingBoard::onAuthorisation(const Charging::GatewardenAuthorisation& authorisation)
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t status = authorisation.status;
    record("auth " + std::to_string(status) + (authorisation.session.empty() ? "" : " for " + authorisation.session));
    // Noted before the early return below, so repeated statuses count too and the entries match
    // the authorisations one to one.
    heldAtAuthorisations_.push_back(holds_ > 0);
    authorizerEvents_.push_back("tag type " + std::to_string(authorisation.tagType));
    // The core acts on a change only; availability is always 1 here.
    if (authStatus_ == status)
        return;
    // Statuses 1, 1, 0 give "auth 1", "enable", "auth 1", "auth 0", "disable". A first status of 0
    // also gives "disable", because the unset authStatus_ differs from 0.
    authStatus_ = status;
    enabled_ = status == 1;
    record(enabled_ ? "enable" : "disable");
}

void RecordingBoard::holdForAuthorisation()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A count, not a flag: with two holds open, one release still leaves the board held.
    ++holds_;
}

void RecordingBoard::releaseForAuthorisation()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --holds_;
}

int RecordingBoard::authorisationHolds()
{
    settledEvents();
    std::lock_guard<std::mutex> lock(mutex_);
    return holds_;
}

std::vector<bool> RecordingBoard::heldAtAuthorisations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldAtAuthorisations_;
}

void RecordingBoard::onAuthorisationWaitOver()
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    record("auth wait over");
    // An unset status is not equal to 0, so a wait that ends before any authorisation still lists
    // "disable"; a second one in a row does not.
    if (authStatus_ == 0u)
        return;
    authStatus_ = 0;
    enabled_ = false;
    record("disable");
}

void RecordingBoard::onAuthorizerPresence(bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    authorizerEvents_.push_back(present ? "present" : "absent");
}

std::vector<std::string> RecordingBoard::authorizerEvents()
{
    testtools::pumpPending();
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizerEvents_;
}

void RecordingBoard::onChargingSessionStatusChanged(std::uint32_t status)
{
    failIfAsked();
    record("session " + std::to_string(status));
}

void RecordingBoard::onConnectorStatusChanged(std::uint32_t status)
{
    failIfAsked();
    record("status " + std::to_string(status));
}

void RecordingBoard::addComBoardStatus(Flag flag)
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    // The set keeps a flag once however often it is added, while every call is listed; one removal
    // therefore clears it.
    flags_.insert(flag);
    record("add " + std::to_string(static_cast<int>(flag)));
}

void RecordingBoard::removeComBoardStatus(Flag flag)
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.erase(flag);
    record("remove " + std::to_string(static_cast<int>(flag)));
}

void RecordingBoard::setBluetoothConnected()
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.insert(Flag::BluetoothConnected);
    record("bluetooth on");
}

void RecordingBoard::setBluetoothDisconnected()
{
    failIfAsked();
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.erase(Flag::BluetoothConnected);
    record("bluetooth off");
}

void RecordingBoard::addSettingHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back(std::move(hook));
}

std::set<RecordingBoard::Flag> RecordingBoard::getComBoardStatus()
{
    failIfAsked();
    return flags();
}

void RecordingBoard::reboot(std::uint32_t kind)
{
    // Only lists entries: enabled_ and the flags stay as they were, and failWith() has no effect
    // here. A test that wants the flags gone calls loseFlags().
    if (kind == 2)
        record("disable");
    record("reset");
}

}  // namespace tessardtest
