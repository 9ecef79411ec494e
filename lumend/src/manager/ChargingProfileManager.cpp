/*
 * Keeps the charging profiles and transaction starts in vectors indexed by board, slot 0 being the
 * station, and mirrors the profiles to a file. Start-up loads that file, then replays the session
 * and transaction state read from the peers through the same handlers that later events use.
 * Adding and removing work on the slots under mutex_, then write the file, and put the slots back
 * if the write fails. The end of a transaction drops its profiles at once and leaves a failed
 * write to unsavedChange_. The private helpers that touch the slots expect mutex_ to be held
 * already.
 */
#include "lumend/src/manager/ChargingProfileManager.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/manager/LimitConversion.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace charging {

namespace {

// "%F %T" of `t` in UTC.
std::string formatTime(EpochSeconds t)
{
    // gmtime_r fills the caller's own tm, so threads formatting at the same time do not share a
    // buffer. A time of 0 gives "1970-01-01 00:00:00", 19 characters that fit well into the 32
    // bytes.
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%F %T", &utc);
    return text;
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Why `profile` may not go to index `board`, or nothing. The limits of
// stack level and count are checked where a new profile is stored.
std::optional<std::string> refusalOf(const ChargingProfile& profile, unsigned board, std::uint32_t maxPeriods,
                                     const std::vector<ChargingRateUnit>& allowedUnits, bool transactionRunning)
{
    // The checks run in a fixed order and the first that fails supplies the text. A limit of -1
    // arrives here as 4294967295, so no realistic number of periods exceeds it.
    const auto periods = profile.chargingSchedule.chargingSchedulePeriod.size();
    if (maxPeriods < periods)
        return "Profile contains to many periods (" + std::to_string(periods) +
               "). Maximum of allowed periods is: " + std::to_string(static_cast<std::int32_t>(maxPeriods));
    const ChargingRateUnit unit = profile.chargingSchedule.chargingRateUnit;
    // An empty list of allowed units refuses any profile, since the search then finds nothing.
    if (std::find(allowedUnits.begin(), allowedUnits.end(), unit) == allowedUnits.end()) {
        std::string names;
        for (const auto allowed : allowedUnits)
            names += (names.empty() ? "" : ", ") + toString(allowed);
        return "Allowed scheduling unit" + std::string(allowedUnits.size() <= 1 ? " is " : "s are ") + names +
               ", but given profile contains unit " + toString(unit) + ". Can't add this profile.";
    }
    const auto purpose = profile.chargingProfilePurpose;
    // A TxProfile sent to the station gets this text when no board has a transaction, and the next
    // one when some board has. Either way it is never stored in slot 0.
    if (purpose == ChargingProfilePurpose::TxProfile && !transactionRunning)
        return "No transaction active. Can't add this TxProfile profile.";
    if (purpose == ChargingProfilePurpose::TxProfile && board == 0)
        return "No specific powerboard given. Can't add this TxProfile profile.";
    if (purpose == ChargingProfilePurpose::ChargingStationMaxProfile && board != 0)
        return "Specific powerboard given. Can't add this ChargingStationMaxProfile profile.";
    return std::nullopt;
}

}  // namespace

// The three per-board vectors get one entry more than there are boards, so a board number is its
// own index and slot 0 is left for the station: 2 boards give indexes 0 to 2. A null clock is
// replaced by the system clock, so clock_ can be used without a check.
ChargingProfileManager::ChargingProfileManager(std::shared_ptr<const Configuration> configuration,
                                               PeerClients& peers, std::string profilesFile,
                                               unsigned numberOfPowerBoards, std::int32_t voltage_V,
                                               std::shared_ptr<const Clock> clock)
    : configuration_(std::move(configuration)),
      peers_(peers),
      profilesFile_(std::move(profilesFile)),
      numberOfPowerBoards_(numberOfPowerBoards),
      voltage_V_(voltage_V),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      profiles_(numberOfPowerBoards + 1),
      limitations_(numberOfPowerBoards + 1),
      transactionStarts_(numberOfPowerBoards + 1),
      unsavedChange_(
          [this] {
              // The delayed save takes mutex_ itself, because save() reads and sorts the slots and
              // does not lock. Code that already holds mutex_ must therefore not run this
              // function.
              std::lock_guard<std::mutex> lock(mutex_);
              return save().empty() ? framework::DelayedSave::Outcome::Written
                                    : framework::DelayedSave::Outcome::Failed;
          },
          std::chrono::milliseconds(0), framework::DelayedSave::CountFrom::FirstChange)
{
    // A restart replays the file: a transaction's profiles stay until it
    // holds their end.
    unsavedChange_.setBackoff(framework::DelayedSave::restartStateBackoff());
}

ChargingProfileManager::~ChargingProfileManager() = default;

// --- start-up -----------------------------------------------------------------

void ChargingProfileManager::init()
{
    WALLBOX_LOG(LOG_INFO, "initalizing charging profile manager ...");
    {
        // The lock covers only the loading. It must be free again before the replay below, since
        // transactionStarted() and transactionEnded() lock the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        load();
    }
    for (unsigned board = 1; board <= numberOfPowerBoards_; ++board) {
        std::shared_ptr<SessionStateReader> reader;
        {
            // The list of clients counts from 0 and the boards from 1, hence board - 1. The shared
            // pointer is copied under the lock and used after it, so the client stays alive and
            // mutex_ is not held while its state is being read.
            std::lock_guard<std::mutex> lock(mutex_);
            if (board <= peers_.morvendClients.size() && !peers_.morvendClients[board - 1].empty())
                reader = peers_.morvendClients[board - 1].front();
        }
        if (!reader) {
            WALLBOX_LOG(LOG_WARNING, "No wallbox state client for PB: %d; its session state is not replayed",
                static_cast<int>(board));
            continue;
        }
        // Both are read before either is replayed. A state that cannot be
        // read is not "ended": the board's transaction profiles stay until
        // the reader replays what morvend says once it answers.
        const auto session = reader->getChargingSessionStatus();
        // The transaction is not asked for when the session could not be read, as one missing
        // answer already skips the board.
        const auto transaction = session ? reader->getTransactionStatus() : std::nullopt;
        if (!session || !transaction) {
            WALLBOX_LOG(LOG_INFO, "WARNING: could not retrieve chargingsession status or transaction status during startup");
            continue;  // the other boards are still replayed
        }
        // Only the value 1 counts as running; any other value that was read is replayed as ended.
        if (*session == 1)
            chargingSessionStarted(board);
        else
            chargingSessionEnded(board);
        // A running transaction gets the time of this replay as its start, because load() restores
        // profiles but no start times. An ended one removes the TxProfile entries that the file
        // still held for the board.
        if (*transaction == 1)
            transactionStarted(board);
        else
            transactionEnded(board);
    }
}

void ChargingProfileManager::load()
{
    // The file is read for the present number of slots. The rest of the class indexes profiles_ by
    // board without a further size check, so the content must come back with one slot for each
    // index.
    ProfilesFile::Content content = profilesFile_.load(profiles_.size());
    profiles_ = std::move(content.slots);
    sortProfiles();
    if (content.missing) {
        // The first start: nothing was saved yet.
        WALLBOX_LOG(LOG_INFO, "No profiles file %s yet: starting without profiles", profilesFile_.path().c_str());
        return;
    }
    // An unreadable file does not stop the start: the slots that came with the content are already
    // in place, and the error is only logged.
    if (!content.error.empty()) {
        WALLBOX_LOG(LOG_ERR, "Read Profile Json failed! %s", content.error.c_str());
        if (!content.keptAs.empty())
            WALLBOX_LOG(LOG_WARNING, "Kept the unreadable profiles file as %s", content.keptAs.c_str());
        else if (!content.keepError.empty())
            WALLBOX_LOG(LOG_ERR, "Could not keep a copy of the unreadable profiles file: %s", content.keepError.c_str());
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "Loaded Profiles:");
    for (std::size_t index = 0; index < profiles_.size(); ++index)
        for (const auto& profile : profiles_[index])
            WALLBOX_LOG(LOG_DEBUG, "Powerboard %d: %s", static_cast<int>(index), profile.toJson().c_str());
}

// --- sessions and transactions ---------------------------------------------------

bool ChargingProfileManager::isBoard(unsigned board, const char* event) const
{
    // Index 0 is refused too, because a transaction belongs to a power board and not to the
    // station. Callers index transactionStarts_ only after this check.
    if (board >= 1 && board <= numberOfPowerBoards_)
        return true;
    WALLBOX_LOG(LOG_WARNING, "Ignoring %s for unknown PB: %d", event, static_cast<int>(board));
    return false;
}

void ChargingProfileManager::transactionStarted(unsigned board)
{
    {
        // The inner block ends the lock before requestEvaluation(), so neither the request
        // function nor a direct evaluation starts with mutex_ held by this thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isBoard(board, "transaction start"))
            return;
        // A second start for the same board changes nothing and asks for no evaluation.
        // Overwriting the time would shift schedules that count from the start of the transaction.
        if (transactionStarts_[board]) {
            // Reported again (a restarted morvend replays its state): the
            // schedules keep counting from the start seen first.
            WALLBOX_LOG(LOG_INFO, "Transaction (PB: %d) still running since %s", static_cast<int>(board),
                formatTime(*transactionStarts_[board]).c_str());
            return;
        }
        transactionStarts_[board] = clock_->now();
        WALLBOX_LOG(LOG_INFO, "Transaction Started (PB: %d) detected: %s", static_cast<int>(board),
            formatTime(*transactionStarts_[board]).c_str());
    }
    requestEvaluation();
}

void ChargingProfileManager::transactionEnded(unsigned board)
{
    {
        // The steps also run when no start was seen, which is how start-up clears leftover
        // TxProfile entries. Unlike adding and removing, a failed write is not undone here: the
        // transaction is over, so its profiles stay removed in memory.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isBoard(board, "transaction end"))
            return;
        WALLBOX_LOG(LOG_INFO, "Transaction Ended (PB: %d) detected: %s", static_cast<int>(board),
                    formatTime(clock_->now()).c_str());
        transactionStarts_[board].reset();
        removeTxProfiles(board);
        if (save().empty())
            return;
    }
    // Reached only when the write failed. It comes after the lock is released because the delayed
    // save locks mutex_ itself.
    unsavedChange_.markDirty();
}

void ChargingProfileManager::chargingSessionStarted(unsigned board)
{
    // Sessions are only logged. Profiles and start times change with the transaction events, so
    // the board needs no range check here.
    WALLBOX_LOG(LOG_INFO, "ChargingSession Started (PB: %d) detected", static_cast<int>(board));
}

void ChargingProfileManager::chargingSessionEnded(unsigned board)
{
    WALLBOX_LOG(LOG_INFO, "ChargingSession Ended (PB: %d) detected", static_cast<int>(board));
}

void ChargingProfileManager::setEvaluationRequest(std::function<void()> request)
{
    // Replacing the function waits for a request that is just running, since requestEvaluation()
    // calls it under the same mutex. Once this returns, the previous function is no longer being
    // called from there.
    std::lock_guard<std::mutex> lock(requestMutex_);
    request_ = std::move(request);
}

void ChargingProfileManager::requestEvaluation()
{
    {
        // The function runs with requestMutex_ held, so it must not call setEvaluationRequest() or
        // requestEvaluation() on the same thread, which would deadlock. It should only hand the
        // work on.
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (request_) {
            request_();
            return;
        }
    }
    // Without a request function the evaluation runs right here on the calling thread, after
    // requestMutex_ has been released.
    evaluate();
}

// --- adding --------------------------------------------------------------------

void ChargingProfileManager::checkIndex(unsigned board) const
{
    // Index 0 is valid here, unlike in isBoard(), because the station has its own profiles. With 2
    // boards, 0, 1 and 2 pass and 3 throws.
    if (board > numberOfPowerBoards_)
        throw std::out_of_range("Powerboard index is out-of-range");
}

void ChargingProfileManager::addChargingProfile(const std::vector<ChargingProfile>& profiles, unsigned board)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is checked before the empty list returns, so an unknown board is refused even when
    // there is nothing to add. An empty list for a known board leaves the file unwritten.
    checkIndex(board);
    const std::uint32_t maxPeriods = getMaxPeriods();
    const std::vector<ChargingRateUnit> allowedUnits = getAllowedUnits();
    if (profiles.empty())
        return;

    // A TxProfile belongs to a running transaction: of its board, or, sent
    // to the station, of any board.
    const bool transactionRunning =
        board == 0 ? std::any_of(transactionStarts_.begin(), transactionStarts_.end(),
                                 [](const auto& start) { return start.has_value(); })
                   : transactionStarts_[board].has_value();
    // This copy of all slots is what saveOrUndo() restores. It must be taken before the first
    // profile is added.
    const ProfileSlots before = profiles_;
    bool added = false;
    try {
        // Each profile is checked and stored before the next is looked at. If the second of three
        // is refused, the first stays and is saved, the third is not considered, and the caller
        // gets the refusal of the second.
        for (const ChargingProfile& profile : profiles) {
            if (const auto refusal = refusalOf(profile, board, maxPeriods, allowedUnits, transactionRunning))
                throw std::invalid_argument(*refusal);
            addProfile(board, profile);
            added = true;
        }
    } catch (...) {
        // The profiles added before the failing one take part in the
        // evaluation; the file must hold them too.
        if (added)
            saveOrUndo(before);
        throw;
    }
    saveOrUndo(before);
}

void ChargingProfileManager::addProfile(unsigned board, const ChargingProfile& profile)
{
    // Needs mutex_ held and a checked index. A profile with the same id is looked for first, and
    // one that collides only when no id matches; both searches stay within this board's slot.
    auto& list = profiles_[board];
    const std::uint32_t maxStackLevel = getMaxStackLevel();
    auto existing = std::find_if(list.begin(), list.end(),
                                 [&](const ChargingProfile& p) { return p.hasId(profile.chargingProfileId); });
    if (existing == list.end())
        existing = std::find_if(list.begin(), list.end(),
                                [&](const ChargingProfile& p) { return p.collidesWith(profile); });
    if (existing != list.end()) {
        WALLBOX_LOG(LOG_DEBUG, "replacing existing profile with given profile, as it either equals in ProfileId or "
                       "StackLevel and Purpose");
        *existing = profile;
        // The replacement may have another stack level than the profile it overwrites, so the
        // order has to be restored. The number of profiles is unchanged, so the installed limit is
        // not asked.
        sortProfiles();
        return;
    }
    // A maximum of 0 means no limit, and -1 has become 4294967295, which no level exceeds. With a
    // maximum of 8, level 8 is accepted and 9 refused.
    if (maxStackLevel != 0 && maxStackLevel < profile.stackLevel)
        throw std::invalid_argument("MaxStackLevel is " + std::to_string(maxStackLevel) +
                                    " and the profile about to be added has stacklevel " +
                                    std::to_string(profile.stackLevel) + ". This profile can't be added.");
    if (exceedsMaxInstalled(1))
        throw std::invalid_argument(
            "With given profile, the max. of installed profiles would exceed. Can't add this profile.");
    WALLBOX_LOG(LOG_DEBUG, "adding new profile %d", static_cast<int>(profile.chargingProfileId));
    list.push_back(profile);
    sortProfiles();
}

// --- removing --------------------------------------------------------------------

void ChargingProfileManager::removeChargingProfiles(const std::vector<ProfileQuery>& queries, unsigned board)
{
    std::lock_guard<std::mutex> lock(mutex_);
    checkIndex(board);
    // As in adding, the copy is the state to return to if the file cannot be written. A refused
    // query ends the loop, but removals by earlier queries are kept and saved.
    const ProfileSlots before = profiles_;
    bool changed = false;
    try {
        for (const ProfileQuery& query : queries) {
            if (const auto id = query.chargingProfileId) {
                WALLBOX_LOG(LOG_DEBUG, "removing profile by Id: %d", static_cast<int>(*id));
                // The call stands left of || on purpose: with changed first, an earlier removal
                // would short-circuit the expression and this query would remove nothing. The same
                // holds for removeByCriteria() below.
                changed = removeById(*id, board) || changed;
                continue;
            }
            const auto& purpose = query.chargingProfilePurpose;
            const auto& stackLevel = query.stackLevel;
            // The purpose is compared as the raw number sent. These two refusals apply only to
            // queries without an id, as the branch above has already moved on to the next query.
            if (purpose && *purpose == toNumber(ChargingProfilePurpose::TxProfile) && board == 0)
                throw std::invalid_argument("TxProfile profiles need to be powerboard specific.");
            if (purpose && *purpose == toNumber(ChargingProfilePurpose::ChargingStationMaxProfile) && board != 0)
                throw std::invalid_argument("ChargingStationMaxProfile profiles need to be powerboard unspecific.");
            changed = removeByCriteria(purpose, stackLevel, board) || changed;
        }
    } catch (...) {
        if (changed)
            saveOrUndo(before);
        throw;
    }
    // When nothing matched, the file is not written and the call still succeeds.
    if (changed)
        saveOrUndo(before);
}

bool ChargingProfileManager::removeById(std::uint32_t id, unsigned board)
{
    // Only the slot of this board is searched, so a profile with the same id in another slot
    // stays. The size before and after tells the caller whether a save is needed.
    auto& list = profiles_[board];
    const std::size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ChargingProfile& profile) {
                                  if (!profile.hasId(id))
                                      return false;
                                  WALLBOX_LOG(LOG_DEBUG, "removing profile(PB: %d) %d", static_cast<int>(board),
                                      static_cast<int>(id));
                                  return true;
                              }),
               list.end());
    return list.size() != before;
}

bool ChargingProfileManager::removeByCriteria(std::optional<std::uint32_t> purpose,
                                              std::optional<std::uint32_t> stackLevel, unsigned board)
{
    // An absent purpose stays empty rather than becoming some default number, so matches() can
    // tell it from a purpose that was sent. The log line shows an absent criterion as -1.
    std::optional<ChargingProfilePurpose> wantedPurpose;
    if (purpose)
        wantedPurpose = static_cast<ChargingProfilePurpose>(*purpose);
    auto& list = profiles_[board];
    const std::size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ChargingProfile& profile) {
                                  if (!profile.matches(wantedPurpose, stackLevel))
                                      return false;
                                  WALLBOX_LOG(LOG_DEBUG, "removing profile(PB: %d) %d: purpose: %d, stackLevel: %d",
                                      static_cast<int>(board), static_cast<int>(profile.chargingProfileId),
                                      purpose ? static_cast<int>(*purpose) : -1,
                                      stackLevel ? static_cast<int>(*stackLevel) : -1);
                                  return true;
                              }),
               list.end());
    return list.size() != before;
}

void ChargingProfileManager::removeTxProfiles(unsigned board)
{
    // Other purposes stay in the slot. Nothing is written here: transactionEnded() saves under the
    // same lock.
    auto& list = profiles_[board];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const ChargingProfile& profile) {
                                  return profile.hasPurpose(ChargingProfilePurpose::TxProfile);
                              }),
               list.end());
}

// --- order and persistence ---------------------------------------------------------

void ChargingProfileManager::sortProfiles()
{
    // Stack levels 1, 3, 2 become 3, 2, 1. The sort is stable, so profiles of equal level keep
    // their relative order however often this runs.
    for (auto& list : profiles_)
        std::stable_sort(list.begin(), list.end(), [](const ChargingProfile& a, const ChargingProfile& b) {
            return a.hasHigherStackLevelThan(b);
        });
}

std::string ChargingProfileManager::save()
{
    // Needs mutex_ held. The whole set of slots is written each time, so a successful save also
    // settles an earlier failed one, such as the write after a transaction's end; that is why the
    // pending delayed save can be cleared. The returned text is empty on success.
    sortProfiles();
    const std::string error = profilesFile_.save(profiles_);
    if (!error.empty())
        WALLBOX_LOG(LOG_ERR, "Write Profile Json failed! %s: %s", profilesFile_.path().c_str(), error.c_str());
    else
        unsavedChange_.clear();  // the file holds every change now
    return error;
}

void ChargingProfileManager::saveOrUndo(const ProfileSlots& before)
{
    // A failed save() leaves unsavedChange_ as it was, so a retry still pending from a
    // transaction's end goes on. The restored slots already lack those removed profiles, because
    // the copy was taken later.
    const std::string error = save();
    if (error.empty())
        return;
    // The caller is told that nothing changed: neither here nor in the
    // file, which the failed write left as it was. No evaluation saw the
    // change, since the lock has been held all along.
    profiles_ = before;
    throw std::runtime_error("Cannot store the profiles in " + profilesFile_.path() + ": " + error +
                             "; nothing was changed");
}

// --- configuration -------------------------------------------------------------------

std::uint32_t ChargingProfileManager::getMaxStackLevel() const
{
    // A value still at -1 after the lookup turns into 4294967295 and acts as no limit;
    // addProfile() treats 0 the same way.
    std::int32_t value = -1;
    configuration_->getValue("ChargeProfileMaxStackLevel", value);
    return static_cast<std::uint32_t>(value);
}

std::uint32_t ChargingProfileManager::getMaxPeriods() const
{
    // The -1 works as for the stack level, but 0 is a real limit here: refusalOf() then refuses
    // any profile that has at least one period.
    std::int32_t value = -1;
    configuration_->getValue("ChargingScheduleMaxPeriods", value);
    return static_cast<std::uint32_t>(value);
}

bool ChargingProfileManager::exceedsMaxInstalled(std::size_t additional) const
{
    std::int32_t value = 0;
    // Without this setting there is no limit. Otherwise the profiles of all slots count together:
    // with a maximum of 10 and 9 installed, one more gives 10 < 10 and is allowed; with 10
    // installed, 10 < 11 refuses it.
    if (!configuration_->getValue("MaxChargingProfilesInstalled", value))
        return false;
    std::size_t installed = additional;
    for (const auto& list : profiles_)
        installed += list.size();
    return static_cast<std::uint32_t>(value) < installed;
}

std::vector<ChargingRateUnit> ChargingProfileManager::getAllowedUnits() const
{
    std::vector<std::string> names;
    configuration_->getValue("ChargingScheduleAllowedChargingRateUnit", names);
    std::vector<ChargingRateUnit> units;
    // Names are compared without regard to case, so "POWER" counts as "power", and unknown names
    // are skipped. If none is left, the empty result makes refusalOf() refuse all profiles.
    for (const auto& name : names) {
        const std::string lower = lowerCase(name);
        if (lower == "power")
            units.push_back(ChargingRateUnit::Power);
        else if (lower == "current")
            units.push_back(ChargingRateUnit::Current);
    }
    return units;
}

// --- views ---------------------------------------------------------------------------

ProfileSlots ChargingProfileManager::profiles() const
{
    // Returns a copy made under the lock, so the caller can read it while other threads change the
    // slots. It does not follow later changes.
    std::lock_guard<std::mutex> lock(mutex_);
    return profiles_;
}

std::vector<LimitationState> ChargingProfileManager::limitations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limitations_;
}

std::optional<EpochSeconds> ChargingProfileManager::transactionStart(unsigned board) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An index without a board gives no value instead of an exception, the same answer as for a
    // board with no running transaction.
    if (board == 0 || board >= transactionStarts_.size())
        return std::nullopt;
    return transactionStarts_[board];
}

}  // namespace charging
