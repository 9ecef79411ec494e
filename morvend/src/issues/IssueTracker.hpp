#pragma once

#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/issues/Issue.hpp"
#include "issues/IssueCounter.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvend {
struct CoreContext;
}

namespace morvend::issues {

struct IssueRecord;

// The extension dictionary (a{sv}) of a published issue record:
// "vendorId", "vendorErrorCode" and "detailedDescription" (s) when the
// record's text is not empty, "ocppErrorCode" (u) always.
std::map<Glib::ustring, Glib::VariantBase> makeIssueExtension(const IssueRecord& record);

// Where the lifetime error counter lives and how long its save waits.
struct IssueTrackerSettings {
    std::string counterPath = getErrorCounterPath();
    int counterSaveDelay_ms = IssueCounter::defaultSaveDelay_ms;
};

// Files the issues that the publishers (tessard, quellan, vigild) report
// under morvend's own objects and republishes them with catalogue data.
//
// A publisher's object maps to a morvend object: a path naming power board n
// (and connector m) to /com/kovanta/Morvend1/PowerBoards/n(/Connectors/m),
// every other path to /com/kovanta/Morvend1/ComBoard. Each issue is kept in
// that object's set and in the root's set (/com/kovanta/Morvend1); the root
// keeps an identifier while any object holds it. Only the objects of the
// topology have sets, fixed at construction.
//
// New and cleared issues are collected per batch and announced by
// emitNewIssues / emitClearedIssues as NewIssues / ClearedIssues of
// com.kovanta.State2.Issues.Extension on the mapped object (never on the
// root), one signal per run of equal time stamps; an identifier without a
// catalogue record is kept and listed by identifier but never signalled.
// Issues of catalogue type Error that become active on an object count once
// in the lifetime error counter.
//
// Main-loop thread only (signal handlers, discovery, interface handlers); no
// lock. The counter's delayed save runs on the timer thread.
class IssueTracker {
public:
    // Active issues of one object, by identifier.
    using IssueSet = std::map<Glib::ustring, framework::issues::Issue>;

    // `context` (topology, timer task, catalogue, emitter) must outlive the
    // tracker; the counter is loaded here.
    explicit IssueTracker(const CoreContext* context, IssueTrackerSettings settings = {});

    // Files `issue` under the object of `publisherPath`: replaces an entry of
    // the same id, counts an Error that was not active there, adds it to the
    // pending NewIssues. False (logged "Invalid key %s for Issue %s: '%s'
    // (ADD)") when the mapped object does not exist.
    bool addIssue(const std::string& publisherPath, const framework::issues::Issue& issue);
    // Removes `id` from the object of `publisherPath` and adds it, with the
    // time stamp it was last added with, to the pending ClearedIssues; the
    // root drops it once no object holds it. An id that is not active there
    // logs "Invalid key %s for Issue %s: '%s' (DEL)" and changes nothing.
    void deleteIssue(const std::string& publisherPath, const Glib::ustring& id);
    // A publisher's object was read (anew, after its service restarted, or
    // for the first time, when its service appeared late): its listing
    // `listing` replaces what it reported before. Identifiers it had
    // reported that are missing now are deleted, the ones it had not
    // reported are added (one it had is left as it is), both as by
    // deleteIssue / addIssue; then the pending ClearedIssues and NewIssues
    // are emitted. Returns the number of identifiers cleared and added.
    std::pair<std::size_t, std::size_t> replacePublisherIssues(const std::string& publisherPath,
                                                               const std::vector<framework::issues::Issue>& listing);

    // A NewIssues or ClearedIssues of `publisherPath` came; how many so
    // far. A listing asked before such a signal may be older than it (see
    // IssueDiscovery).
    void noteSignalled(const std::string& publisherPath) { ++signalled_[publisherPath]; }
    std::uint64_t signalledOf(const std::string& publisherPath) const
    {
        auto found = signalled_.find(publisherPath);
        return found == signalled_.end() ? 0 : found->second;
    }

    // Emit the pending signal on the object of `publisherPath` (nothing when
    // it holds no record).
    void emitNewIssues(const std::string& publisherPath);
    void emitClearedIssues(const std::string& publisherPath);

    // morvend's object for a publisher's object path.
    std::string objectPathForPublisher(const std::string& publisherPath) const;

    // The active issues of one of morvend's objects; std::out_of_range for a
    // path without a set.
    const IssueSet& getIssues(const std::string& objectPath) const;
    // 0 no active issue, 1 active issues but no Error, 2 at least one Error
    // (an id without record counts as no Error); std::out_of_range for a path
    // without a set.
    std::uint32_t getState(const std::string& objectPath) const;
    // The catalogue record, or null (logged "getIssueExtendedOrNull(): No
    // catalog record for Issue '%s'").
    const IssueRecord* getIssueExtendedOrNull(const Glib::ustring& id) const;
    std::uint32_t getErrorCounter() const { return counter_.getCount(); }

private:
    bool addIssueAt(const std::string& objectPath, const framework::issues::Issue& issue);
    void deleteIssueAt(const std::string& objectPath, const Glib::ustring& id);
    void addRecordToSignal(const std::string& objectPath, const framework::issues::Issue& issue, framework::dbus::BaseIssues& pending);
    void emitSignal(const std::string& objectPath, framework::dbus::BaseIssues& pending);
    // True when an object other than the root holds `id`; its issue in `found`.
    bool heldElsewhere(const Glib::ustring& id, const framework::issues::Issue** found) const;

    const CoreContext* context_;
    IssueCounter counter_;
    std::string rootPath_;
    std::string comBoardPath_;
    framework::dbus::NewIssues pendingNew_;
    framework::dbus::ClearedIssues pendingCleared_;
    std::unordered_map<std::string, IssueSet> sets_;
    // The identifiers each publisher object (by its path) has reported and
    // not cleared: what a new owner's listing replaces.
    std::unordered_map<std::string, std::set<Glib::ustring>> reported_;
    std::unordered_map<std::string, std::uint64_t> signalled_;  // by publisher path
};

}  // namespace morvend::issues
