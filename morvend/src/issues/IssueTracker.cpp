/*
 * Keeps the active issues per object, merges them into a root set and announces changes as
 * signals. A publisher path is first mapped to an object path; addIssueAt() and deleteIssueAt()
 * then update that object's set, the root's set and a pending signal, with catalogue data joined
 * in on the way. There is one pending buffer for new and one for cleared issues, shared by all
 * objects and holding no path, so a batch has to be emitted for its publisher before issues of
 * another object are added.
 */
#include "issues/IssueTracker.hpp"

#include "CoreContext.hpp"
#include "dbus/Names.hpp"
#include "dbus/SignalEmitter.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Logger.hpp"
#include "issues/IssueCatalog.hpp"

#include <stdexcept>

namespace morvend::issues {

std::map<Glib::ustring, Glib::VariantBase> makeIssueExtension(const IssueRecord& record)
{
    std::map<Glib::ustring, Glib::VariantBase> extension;
    if (!record.vendorId.empty())
        extension["vendorId"] = Glib::Variant<Glib::ustring>::create(record.vendorId);
    if (!record.vendorErrorCode.empty())
        extension["vendorErrorCode"] = Glib::Variant<Glib::ustring>::create(record.vendorErrorCode);
    if (!record.description.empty())
        extension["detailedDescription"] = Glib::Variant<Glib::ustring>::create(record.description);
    extension["ocppErrorCode"] = Glib::Variant<guint32>::create(record.ocppErrorCode);
    return extension;
}

IssueTracker::IssueTracker(const CoreContext* context, IssueTrackerSettings settings)
    : context_(context), counter_(context->timerTask, settings.counterPath, settings.counterSaveDelay_ms),
      rootPath_(dbus::names::rootPath), comBoardPath_(dbus::names::comBoardPath)
{
    // Indexing creates the empty sets; later code uses find() or at(), which add none. A topology
    // of board 1 with connectors 1 and 2 gives five sets: two connectors, the board, the
    // communication board and the root.
    for (const auto& [board, connectors] : context_->topology->getPowerBoards()) {
        for (std::uint32_t connector : connectors)
            sets_[framework::ConnectorId(board, connector).toObjectPath(rootPath_)];
        sets_[framework::ConnectorId(board).toObjectPath(rootPath_)];
    }
    sets_[comBoardPath_];
    sets_[rootPath_];
}

std::string IssueTracker::objectPathForPublisher(const std::string& publisherPath) const
{
    // The mapping does not check the topology: a well-formed path of a board that is not there
    // still maps to its own object, and addIssueAt() then refuses it for want of a set.
    try {
        return framework::ConnectorId::fromObjectPath(publisherPath).toObjectPath(rootPath_);
    } catch (const std::out_of_range&) {
        return comBoardPath_;
    }
}

bool IssueTracker::addIssue(const std::string& publisherPath, const framework::issues::Issue& issue)
{
    if (!addIssueAt(objectPathForPublisher(publisherPath), issue))
        return false;
    // Remembered only once filed, so a refused issue does not count as reported and a later
    // listing tries it again.
    reported_[publisherPath].insert(issue.id);
    return true;
}

void IssueTracker::deleteIssue(const std::string& publisherPath, const Glib::ustring& id)
{
    // Forgotten even when the object no longer holds the issue, so that what is remembered follows
    // what the publisher said.
    reported_[publisherPath].erase(id);
    deleteIssueAt(objectPathForPublisher(publisherPath), id);
}

std::pair<std::size_t, std::size_t> IssueTracker::replacePublisherIssues(const std::string& publisherPath,
                                                                         const std::vector<framework::issues::Issue>& listing)
{
    // A copy, because the loops below change reported_ while the comparison needs the state before
    // the listing. With {A, B} before and {B, C} listed, A is cleared, C is added and B is left
    // alone.
    const std::set<Glib::ustring> before = reported_[publisherPath];
    std::set<Glib::ustring> now;
    for (const framework::issues::Issue& issue : listing)
        now.insert(issue.id);
    const std::string objectPath = objectPathForPublisher(publisherPath);
    std::size_t cleared = 0;
    for (const Glib::ustring& id : before) {
        if (now.count(id) != 0)
            continue;
        reported_[publisherPath].erase(id);
        // Cleared meanwhile through another publisher of the same object: nothing left to clear.
        const auto set = sets_.find(objectPath);
        if (set == sets_.end() || set->second.count(id) == 0)
            continue;
        deleteIssueAt(objectPath, id);
        ++cleared;
    }
    std::size_t added = 0;
    for (const framework::issues::Issue& issue : listing) {
        if (before.count(issue.id) == 0 && addIssue(publisherPath, issue))
            ++added;
    }
    // Cleared issues go out ahead of new ones, and both buffers are empty afterwards.
    emitClearedIssues(publisherPath);
    emitNewIssues(publisherPath);
    return {cleared, added};
}

void IssueTracker::emitNewIssues(const std::string& publisherPath)
{
    emitSignal(objectPathForPublisher(publisherPath), pendingNew_);
}

void IssueTracker::emitClearedIssues(const std::string& publisherPath)
{
    emitSignal(objectPathForPublisher(publisherPath), pendingCleared_);
}

bool IssueTracker::addIssueAt(const std::string& objectPath, const framework::issues::Issue& issue)
{
    auto set = sets_.find(objectPath);
    if (set == sets_.end()) {
        WALLBOX_LOG(3, "Invalid key %s for Issue %s: '%s' (ADD)", objectPath.c_str(), issue.id.c_str(),
                      "no such object");
        return false;
    }
    // Has to be read before the insertion, after which the identifier is always present.
    const bool wasActive = set->second.count(issue.id) != 0;
    set->second.insert_or_assign(issue.id, issue);
    // A publisher that announces an active issue again (e.g. after its own
    // restart) does not make it a new error.
    const IssueRecord* record = getIssueExtendedOrNull(issue.id);
    // Activity is judged per object: the same Error on two connectors counts twice, while a repeat
    // on one connector counts once.
    if (!wasActive && record && record->type == Error)
        counter_.increment();
    addRecordToSignal(objectPath, issue, pendingNew_);
    // The root holds one issue per identifier, so the latest addition replaces what another object
    // had put there.
    sets_.at(rootPath_).insert_or_assign(issue.id, issue);
    return true;
}

void IssueTracker::deleteIssueAt(const std::string& objectPath, const Glib::ustring& id)
{
    auto set = sets_.find(objectPath);
    if (set == sets_.end()) {
        WALLBOX_LOG(3, "Invalid key %s for Issue %s: '%s' (DEL)", objectPath.c_str(), id.c_str(),
                      "no such object");
        return;
    }
    auto entry = set->second.find(id);
    if (entry == set->second.end()) {
        WALLBOX_LOG(3, "Invalid key %s for Issue %s: '%s' (DEL)", objectPath.c_str(), id.c_str(),
                      "issue not active");
        return;
    }
    // A copy, since erasing the entry destroys the issue that the signal and the search below come
    // after.
    const framework::issues::Issue cleared = entry->second;
    addRecordToSignal(objectPath, cleared, pendingCleared_);
    // Has to precede heldElsewhere(), which would otherwise find the issue just cleared and keep
    // it in the root.
    set->second.erase(entry);
    if (objectPath == rootPath_)
        return;
    // When another object still holds the identifier, its issue replaces the root's entry, so the
    // root does not go on showing the data of the cleared one. With several holders, whichever the
    // unordered map yields first is taken.
    IssueSet& root = sets_.at(rootPath_);
    const framework::issues::Issue* remaining = nullptr;
    if (heldElsewhere(id, &remaining))
        root.insert_or_assign(id, *remaining);
    else
        root.erase(id);
}

// The pointer handed out refers into sets_ and is valid only until that entry is erased; it is
// left untouched when the result is false.
bool IssueTracker::heldElsewhere(const Glib::ustring& id, const framework::issues::Issue** found) const
{
    for (const auto& [path, set] : sets_) {
        if (path == rootPath_)
            continue;
        auto entry = set.find(id);
        if (entry != set.end()) {
            *found = &entry->second;
            return true;
        }
    }
    return false;
}

// addTxIssue() refuses a record whose time stamp differs from the pending ones. With records of
// time 100 pending, an issue of time 101 first sends those and then starts a new batch in the
// emptied buffer.
void IssueTracker::addRecordToSignal(const std::string& objectPath, const framework::issues::Issue& issue, framework::dbus::BaseIssues& pending)
{
    const IssueRecord* record = getIssueExtendedOrNull(issue.id);
    if (!record)
        return;
    framework::issues::IssueSignalRecord signalRecord{record->type, issue.id, record->shortInfo, makeIssueExtension(*record)};
    if (pending.addTxIssue(issue.timestamp, signalRecord))
        return;
    // One signal carries one time stamp: send what is pending first.
    emitSignal(objectPath, pending);
    pending.addTxIssue(issue.timestamp, signalRecord);
}

void IssueTracker::emitSignal(const std::string& objectPath, framework::dbus::BaseIssues& pending)
{
    if (!pending.getRecords().empty() && context_->emitter)
        context_->emitter->emitIssues(objectPath, dbus::names::state2IssuesExtension, pending);
    // Cleared even when there is no emitter, so that old records do not pile up or get mixed into
    // a later signal.
    pending.clear();
}

const IssueTracker::IssueSet& IssueTracker::getIssues(const std::string& objectPath) const
{
    return sets_.at(objectPath);
}

std::uint32_t IssueTracker::getState(const std::string& objectPath) const
{
    const IssueSet& set = sets_.at(objectPath);
    if (set.empty())
        return 0;
    // A single Error settles the result; otherwise the whole set is searched before 1 is returned.
    for (const auto& [id, issue] : set) {
        const IssueRecord* record = getIssueExtendedOrNull(id);
        if (record && record->type == Error)
            return 2;
    }
    return 1;
}

// The pointer refers to the catalogue's own record and stays owned by it. Each failed lookup logs
// again, so an unknown identifier can show up several times for one issue.
const IssueRecord* IssueTracker::getIssueExtendedOrNull(const Glib::ustring& id) const
{
    if (!context_->issueCatalog) {
        WALLBOX_LOG(3, "getIssueExtendedOrNull(): No catalog record for Issue '%s'", id.c_str());
        return nullptr;
    }
    // getRecord() reports an unknown identifier by throwing; it becomes null here, so callers can
    // carry on with an issue that has no record.
    try {
        return &context_->issueCatalog->getRecord(id);
    } catch (const std::out_of_range&) {
        WALLBOX_LOG(3, "getIssueExtendedOrNull(): No catalog record for Issue '%s'", id.c_str());
        return nullptr;
    }
}

}  // namespace morvend::issues
