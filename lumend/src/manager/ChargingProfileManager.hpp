#pragma once

// charging::ChargingProfileManager: the one owner of lumend's charging
// profiles. It keeps one list of profiles for the station as a whole (index
// 0) and one per power board (index n), accepts and removes profiles for the
// ChargingManagement1 interfaces, follows the sessions and transactions that
// the wallbox state clients report, keeps the lists in profiles.json, works
// out the limitation in force for every index once per evaluation pass and
// delivers each change to tessard, and answers composite-schedule queries.
//
// Limits: the rule of LimitDecision.hpp decides the limitation of every
// index from the profiles that apply (the lower limit wins: the station's
// MaxProfile and external constraints cap every board). A board without a
// limitation of its own takes the station's; a board with neither is reset.
//
// Delivery: a limitation is sent when it differs from the last one tessard
// took (limit, phases or unit), and again while a call fails (the next pass
// retries). The first pass after the start and the first after tessard's
// name got a new owner send every board's state, a withdrawal where nothing
// applies: what tessard holds then is not known (a limit set before a
// restart whose profile lapsed meanwhile must not stay). tessard applies the
// station's and a board's limitations to the same board, the last one
// winning, so after any call for index 0 every board holding a limitation is
// sent again in the same pass.
//
// Threads: the scheduler thread runs evaluate(), the GLib main-loop thread
// the D-Bus operations and the session callbacks. One mutex serialises every
// public operation; evaluate() holds it while it decides and while it
// records what tessard took, not across the calls to tessard (only another
// evaluation waits for those). getCompositeSchedule reads tessard before it
// takes the mutex. No operation calls tessard on the caller's thread except
// evaluate(), getCompositeSchedule(), and transactionStarted() when no
// scheduler has installed its evaluation request.

#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/manager/ChargingManager1.hpp"
#include "lumend/src/manager/CompositeSchedule.hpp"
#include "lumend/src/manager/Evaluator.hpp"
#include "lumend/src/manager/LimitationState.hpp"
#include "lumend/src/manager/PeerClients.hpp"
#include "lumend/src/manager/PowerBoardStatus.hpp"
#include "lumend/src/profile/ProfilesFile.hpp"
#include "lumend/src/util/Clock.hpp"
#include "framework/DelayedSave.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace charging {

class ChargingProfileManager final : public PowerBoardStatus, public ChargingManager1, public Evaluator {
public:
    // `configuration`: the entries that limit profiles (read at every call).
    // `peers`: the daemon's clients; must outlive the manager; tessardClient
    // is read at every use, morvendClients only by init().
    // `profilesFile`: path of profiles.json. `numberOfPowerBoards`: N, fixed
    // for the life of the manager (lists 0..N). `voltage_V`: the line voltage
    // in volts, used to convert between mA and mW. `clock`: the wall clock.
    // No file or bus access here.
    ChargingProfileManager(std::shared_ptr<const Configuration> configuration, PeerClients& peers,
                           std::string profilesFile, unsigned numberOfPowerBoards, std::int32_t voltage_V,
                           std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
    ~ChargingProfileManager() override;

    ChargingProfileManager(const ChargingProfileManager&) = delete;
    ChargingProfileManager& operator=(const ChargingProfileManager&) = delete;

    // Start-up, once, before the scheduler starts: loads profiles.json (a
    // file that cannot be read is logged, "Read Profile Json failed! %s", and
    // what was decoded is kept), then for every board 1..N reads session and
    // transaction state from its wallbox state client and calls the
    // session and transaction operations below accordingly. A board whose
    // state cannot be read is logged and skipped (its transaction profiles
    // stay); the others are replayed.
    void init();

    // --- PowerBoardStatus (main-loop thread; board 1..N, others are logged
    //     and ignored) ------------------------------------------------------
    // Records the transaction start of `board` (now) and makes a pass due:
    // the scheduler runs it at once; without a scheduler it runs here. A
    // transaction that is running already keeps its start.
    void transactionStarted(unsigned board) override;
    // Forgets the transaction of `board`, drops the board's TxProfiles and
    // saves the lists. The next regular pass applies the change. A write
    // that fails is tried again by the passes after a back-off (1 s, 2 s ...),
    // so that a restart does not take the ended transaction's profiles up
    // for the next transaction.
    void transactionEnded(unsigned board) override;
    // Only log.
    void chargingSessionStarted(unsigned board) override;
    void chargingSessionEnded(unsigned board) override;

    // --- ChargingManager1 ----------------------------------------------------
    // Adds (or replaces) each of `profiles` for index `board`, then saves.
    // Throws std::invalid_argument with the refusal text, std::out_of_range
    // for a board above N. Profiles before a refused one stay added, and the
    // file is saved with them before the exception leaves. When the file
    // cannot be written the lists are left as they were before the call
    // (the evaluation never sees the change) and std::runtime_error "Cannot
    // store the profiles in <path>: <reason>; nothing was changed" is thrown
    // instead.
    void addChargingProfile(const std::vector<ChargingProfile>& profiles, unsigned board) override;
    // Applies each of `queries` to index `board`; saves when a profile went.
    // Throws std::invalid_argument for a refused query, std::out_of_range
    // for a board above N; removals before the refused query stay and are
    // saved. A file that cannot be written undoes the call's removals and
    // throws as addChargingProfile does.
    void removeChargingProfiles(const std::vector<ProfileQuery>& queries, unsigned board) override;
    // What index `board` is given for `duration` seconds from `now`, in
    // `unit` (0 mW, any other value mA): the schedules of its winning
    // profiles and, for a board, the station's, combined by the rule the
    // evaluation applies (see ChargingProfileManagerComposite.cpp). Reads
    // the board's maxima from tessard first. Throws std::out_of_range for a
    // board above N, std::runtime_error when the answer needs the board's
    // maximum and tessard did not give it.
    CompositeSchedule getCompositeSchedule(EpochSeconds now, std::uint32_t duration, std::uint32_t unit,
                                           unsigned board) override;

    // --- Evaluator -------------------------------------------------------------
    // One pass over index 0 and every board (see the top of this file).
    // Passes never overlap; a profile whose times cannot be worked out is
    // skipped by the pass.
    void evaluate() override;
    void setEvaluationRequest(std::function<void()> request) override;

    // --- Views (copies taken under the lock; for tests and the benchmark) ---
    unsigned numberOfPowerBoards() const { return numberOfPowerBoards_; }
    ProfileSlots profiles() const;
    std::vector<LimitationState> limitations() const;
    // The start of the running transaction of `board`; none without one.
    std::optional<EpochSeconds> transactionStart(unsigned board) const;

private:
    struct ActiveLimit;
    struct PlannedCall;

    // All private operations expect mutex_ to be held.
    void checkIndex(unsigned board) const;
    bool isBoard(unsigned board, const char* event) const;
    void addProfile(unsigned board, const ChargingProfile& profile);
    bool removeById(std::uint32_t id, unsigned board);
    bool removeByCriteria(std::optional<std::uint32_t> purpose, std::optional<std::uint32_t> stackLevel,
                          unsigned board);
    void removeTxProfiles(unsigned board);
    void sortProfiles();
    // Writes profiles.json; returns the failure (logged), empty when written.
    std::string save();
    // save() for a change a caller is told about: when the file cannot be
    // written, puts `before` back and throws std::runtime_error "Cannot
    // store the profiles in <path>: <reason>; nothing was changed".
    void saveOrUndo(const ProfileSlots& before);
    void load();

    std::uint32_t getMaxStackLevel() const;
    std::uint32_t getMaxPeriods() const;
    bool exceedsMaxInstalled(std::size_t additional) const;
    std::vector<ChargingRateUnit> getAllowedUnits() const;

    EpochSeconds fallbackStart(unsigned index) const;
    std::optional<ActiveLimit> findActive(unsigned index, ChargingProfilePurpose purpose, EpochSeconds now) const;
    void noteOwnerGeneration(std::uint64_t generation);
    void deliverEverything();
    std::vector<PlannedCall> planPass(EpochSeconds now);

    void requestEvaluation();

    const std::shared_ptr<const Configuration> configuration_;
    PeerClients& peers_;
    const ProfilesFile profilesFile_;
    const unsigned numberOfPowerBoards_;
    const std::int32_t voltage_V_;
    const std::shared_ptr<const Clock> clock_;

    // Guards profiles_, limitations_, transactionStarts_ and
    // knownGeneration_, and the reading of peers_. Held for the whole of
    // every public operation except across the calls to tessard.
    mutable std::mutex mutex_;
    ProfileSlots profiles_;                                 // index 0..N, descending stack level
    std::vector<LimitationState> limitations_;              // index 0..N
    std::vector<std::optional<EpochSeconds>> transactionStarts_;  // index 1..N (0 unused)
    std::optional<std::uint64_t> knownGeneration_;          // tessard's owner generation seen last; none before the first pass

    // One evaluation pass at a time: held by evaluate() for its whole pass,
    // the calls to tessard included. Taken before mutex_; nothing else takes it.
    std::mutex passMutex_;

    // A change no caller is told about (a transaction's end) whose write
    // failed: written again by the passes after its back-off. Its save
    // takes mutex_; taken without mutex_ held (clear() and markDirty() may
    // be called with it).
    framework::DelayedSave unsavedChange_;

    // Guards request_; held while request_ runs, so that the scheduler that
    // installed it cannot go away meanwhile. Never taken together with mutex_.
    std::mutex requestMutex_;
    std::function<void()> request_;
};

}  // namespace charging
