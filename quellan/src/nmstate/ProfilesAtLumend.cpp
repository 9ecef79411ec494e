#include "nmstate/ProfilesAtLumend.hpp"

#include "dbus/ChargingClient.hpp"
#include "dbus/ChargingProfile.hpp"
#include "dbus/Peers.hpp"
#include "framework/Logger.hpp"
#include "framework/configuration/AtomicFile.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"

#include <gio/gio.h>
#include <glibmm/error.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace nmstate {

namespace {

// The record's two texts.
const std::string recordAtLumend = "at lumend";
const std::string recordNone = "none";

std::set<uint32_t> idsOf(ProfilesAtLumend::Removal removal)
{
    switch (removal) {
    case ProfilesAtLumend::Removal::Everything:
        return {0, 1, 2};
    case ProfilesAtLumend::Removal::LoadManagementLimit:
        return {0};
    case ProfilesAtLumend::Removal::SafeCurrent:
        return {2};
    }
    return {};
}

// The ids that an add makes moot to remove: a profile of the same id, or of
// the same stack level and purpose, is replaced at lumend.
std::set<uint32_t> replacedBy(ProfilesAtLumend::Addition addition)
{
    if (addition == ProfilesAtLumend::Addition::SafeCurrent)
        return {2};
    return {0, 1};
}

// "profile 2", "profiles 0, 1, 2".
std::string describe(const std::set<uint32_t>& ids)
{
    std::ostringstream text;
    text << (ids.size() == 1 ? "profile " : "profiles ");
    const char* separator = "";
    for (const uint32_t id : ids) {
        text << separator << id;
        separator = ", ";
    }
    return text.str();
}

// The queries of one RemoveChargingProfiles: every profile of quellan by its
// purpose, else one query per id.
std::vector<dbus::VariantDict> queriesFor(const std::set<uint32_t>& ids)
{
    if (ids == idsOf(ProfilesAtLumend::Removal::Everything))
        return {dbus::purposeRemovalQuery()};
    std::vector<dbus::VariantDict> queries;
    for (const uint32_t id : ids)
        queries.push_back(dbus::idRemovalQuery(id));
    return queries;
}

bool readRecord(const std::filesystem::path& file)
{
    if (file.empty())
        return false;
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error)
        return false;  // none written yet: load management never sent a limit
    std::ifstream in(file);
    std::string text;
    const bool read = in && std::getline(in, text);
    if (read && text == recordAtLumend)
        return true;
    if (read && text == recordNone)
        return false;
    // Damaged, or not readable: the limit may be at lumend. Removing it once
    // too often is harmless; leaving it would cap the station for good.
    WALLBOX_LOG(LOG_WARNING, "%s: unknown content or not readable, taken as \"%s\"", file.c_str(),
                recordAtLumend.c_str());
    return true;
}

}  // namespace

ProfilesAtLumend::ProfilesAtLumend(dbus::ProxyContainer& proxies, std::filesystem::path recordFile)
    : ProfilesAtLumend(proxies, std::move(recordFile), Timing{})
{
}

ProfilesAtLumend::ProfilesAtLumend(dbus::ProxyContainer& proxies, std::filesystem::path recordFile, Timing timing)
    : proxies_(proxies), recordFile_(std::move(recordFile)), timing_(timing)
{
    loadManagementLimit_ = readRecord(recordFile_);
    worker_ = std::thread(&ProfilesAtLumend::work, this);
}

ProfilesAtLumend::~ProfilesAtLumend()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wakeUp_.notify_all();
    }
    worker_.join();
}

void ProfilesAtLumend::setCallTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timing_.callTimeout = timeout;
}

bool ProfilesAtLumend::remove(Removal removal)
{
    std::lock_guard<std::mutex> sending(sendMutex_);
    Ids ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Ids wanted = idsOf(removal);
        pending_.insert(wanted.begin(), wanted.end());
        ids = pending_;
    }
    const Outcome outcome = send(ids);
    settle(ids, outcome);
    return outcome == Outcome::Taken;
}

void ProfilesAtLumend::aboutToAdd(Addition addition)
{
    std::lock_guard<std::mutex> sending(sendMutex_);  // after a removal in flight
    std::lock_guard<std::mutex> lock(mutex_);
    Ids dropped;
    for (const uint32_t id : replacedBy(addition))
        if (pending_.erase(id) > 0)
            dropped.insert(id);
    if (!dropped.empty())
        WALLBOX_LOG(LOG_INFO, "The pending removal of %s is dropped: quellan adds it again", describe(dropped).c_str());
    if (addition == Addition::LoadManagementLimit && !loadManagementLimit_)
        storeRecord(true);
}

void ProfilesAtLumend::added(Addition addition)
{
    if (addition != Addition::HemsLimit)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (loadManagementLimit_)
        storeRecord(false);
}

bool ProfilesAtLumend::mayHoldLoadManagementLimit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loadManagementLimit_;
}

bool ProfilesAtLumend::hasPending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
}

ProfilesAtLumend::Outcome ProfilesAtLumend::send(const Ids& ids)
{
    std::chrono::milliseconds timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timeout = timing_.callTimeout;
    }
    WALLBOX_LOG(LOG_DEBUG, "Remove %s at lumend", describe(ids).c_str());
    try {
        dbus::removeChargingProfiles(proxies_, queriesFor(ids), timeout);
        return Outcome::Taken;
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to remove profile: %s", e.what().c_str());
        // The bus's answer for a name without an owner: the next owner gets it.
        if (e.domain() == G_DBUS_ERROR &&
            (e.code() == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code() == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            return Outcome::LumendAbsent;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to remove profile: %s", e.what());
    }
    return Outcome::Failed;
}

// After a removal of `ids` went out (sendMutex_ held): what lumend took is
// no longer pending; what it did not take is tried again.
void ProfilesAtLumend::settle(const Ids& ids, Outcome outcome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome == Outcome::Taken) {
        for (const uint32_t id : ids)
            pending_.erase(id);
        retryArmed_ = false;
        if (ids.count(0) > 0 && loadManagementLimit_)
            storeRecord(false);
        return;
    }
    WALLBOX_LOG(LOG_INFO, "Removal of %s kept until lumend takes it", describe(pending_).c_str());
    // Without an owner the next owner gets it (ownerChanged); a lumend that
    // refused or did not answer is asked again after a while.
    retryArmed_ = outcome == Outcome::Failed;
    retryAt_ = std::chrono::steady_clock::now() + timing_.retryInterval;
    wakeUp_.notify_all();
}

void ProfilesAtLumend::deliverPending()
{
    std::lock_guard<std::mutex> sending(sendMutex_);
    Ids ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ids = pending_;
    }
    if (ids.empty())
        return;
    const Outcome outcome = send(ids);
    // Said before the record changes, so a reader of the record finds the line.
    if (outcome == Outcome::Taken)
        WALLBOX_LOG(LOG_INFO, "lumend took the removal of %s", describe(ids).c_str());
    settle(ids, outcome);
}

void ProfilesAtLumend::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        const bool retryDue = retryArmed_ && std::chrono::steady_clock::now() >= retryAt_;
        if (deliverNow_ || retryDue) {
            deliverNow_ = false;
            retryArmed_ = false;
            lock.unlock();
            deliverPending();
            lock.lock();
            continue;
        }
        if (retryArmed_)
            wakeUp_.wait_until(lock, retryAt_);
        else
            wakeUp_.wait(lock);
    }
}

void ProfilesAtLumend::ownerChanged(const std::string& owner, bool initial)
{
    if (owner.empty()) {
        WALLBOX_LOG(LOG_DEBUG, "lumend has no owner");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The owner that was there when the following began, learnt late: a
        // removal it refused or left unanswered waits for its retry.
        const bool refusedByThisOwner = initial && retryArmed_;
        if (!pending_.empty() && !refusedByThisOwner) {
            WALLBOX_LOG(LOG_INFO, "lumend has a new owner: sending the removal of %s again",
                        describe(pending_).c_str());
            deliverNow_ = true;
            wakeUp_.notify_all();
        }
    }
    if (initial)
        return;  // quellan's senders begin with this owner
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    for (const auto& [id, handler] : subscribers_) {
        try {
            handler();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Handing lumend's new owner on failed: %s", e.what());
        }
    }
}

std::unique_ptr<framework::dbus::NameOwnerFollower> ProfilesAtLumend::followLumend()
{
    return std::make_unique<framework::dbus::NameOwnerFollower>(
        dbus::peers::lumend,
        [this](const framework::dbus::NameOwner& lumend) { ownerChanged(lumend.owner, lumend.initial); });
}

std::unique_ptr<ProfilesAtLumend::Subscription> ProfilesAtLumend::onNewOwner(Handler handler)
{
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    const uint64_t id = nextSubscriber_++;
    subscribers_.emplace(id, std::move(handler));
    return std::unique_ptr<Subscription>(new Subscription(*this, id));
}

ProfilesAtLumend::Subscription::~Subscription()
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(owner_.subscribersMutex_);
        const auto found = owner_.subscribers_.find(id_);
        if (found == owner_.subscribers_.end())
            return;
        handler = std::move(found->second);
        owner_.subscribers_.erase(found);
    }
    // `handler` (and what it captured) goes here, outside the lock.
}

// With mutex_ held.
void ProfilesAtLumend::storeRecord(bool loadManagementLimit)
{
    loadManagementLimit_ = loadManagementLimit;
    if (recordFile_.empty())
        return;
    const std::string failure = framework::configuration::writeFileAtomically(
        recordFile_.string(), (loadManagementLimit ? recordAtLumend : recordNone) + "\n");
    if (!failure.empty())
        WALLBOX_LOG(LOG_ERR, "Cannot write %s: %s", recordFile_.c_str(), failure.c_str());
}

}  // namespace nmstate
