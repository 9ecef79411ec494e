#pragma once

#include "framework/dbus/Signal.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace framework::dbus {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

// org.freedesktop.DBus.Properties.PropertiesChanged (s interface, a{sv}
// changed, as invalidated): handlers get onPropertiesChanged with the
// interface named in the first argument; the invalidated list is ignored.
class PropertiesChanged : public Signal {
public:
    PropertiesChanged() : Signal("PropertiesChanged") {}
    explicit PropertiesChanged(SignalHandlers handlers) : Signal("PropertiesChanged", std::move(handlers)) {}

    // Received: the last changed dictionary. Emitting: filled by the owner.
    Dictionary& getChangedProperties() { return changed_; }
    // (interfaceName, changed properties, []) for emission.
    Glib::VariantContainerBase parameters(const Glib::ustring& interfaceName) const;

protected:
    void decode(const Glib::ustring& sender, const Glib::ustring& path, const Glib::ustring& interface,
                const Glib::VariantContainerBase& parameters) override;

private:
    Dictionary changed_;
};

// NewIssues and ClearedIssues of com.kovanta.State2.Issues (u timestamp, as
// identifiers), received as issues with that time stamp; and, emitting, the
// batch of records of one time stamp that com.kovanta.State2.Issues.Extension
// sends as (u timestamp, a(ussa{sv}) records).
class BaseIssues : public Signal {
public:
    using Signal::Signal;

    // Appends a record to the outgoing batch. The batch holds one time
    // stamp: the first record sets it (logs "addTxIssue 1:%d"); a record of
    // another time stamp is refused (false, nothing changes) until clear().
    bool addTxIssue(std::uint32_t timestamp, const issues::IssueSignalRecord& record);
    std::uint32_t getTimestamp() const { return timestamp_; }
    const std::vector<issues::IssueSignalRecord>& getRecords() const { return records_; }
    // Drops the records and resets the time stamp to 0.
    void clear();
    // (timestamp, records) for emission.
    Glib::VariantContainerBase parameters() const;

protected:
    void decode(const Glib::ustring& sender, const Glib::ustring& path, const Glib::ustring& interface,
                const Glib::VariantContainerBase& parameters) override;

private:
    std::vector<issues::IssueSignalRecord> records_;
    std::uint32_t timestamp_ = 0;
};

// Handlers get onNewIssues.
class NewIssues : public BaseIssues {
public:
    NewIssues() : BaseIssues("NewIssues") {}
    explicit NewIssues(SignalHandlers handlers) : BaseIssues("NewIssues", std::move(handlers)) {}
};

// Handlers get onClearedIssues.
class ClearedIssues : public BaseIssues {
public:
    ClearedIssues() : BaseIssues("ClearedIssues") {}
    explicit ClearedIssues(SignalHandlers handlers) : BaseIssues("ClearedIssues", std::move(handlers)) {}
};

// com.kovanta.tessard.EvseStateObserver.UpdateChargerLockedByError (au):
// onUpdateChargerLockedByError with the codes.
class UpdateChargerLockedByError : public Signal {
public:
    UpdateChargerLockedByError() : Signal("UpdateChargerLockedByError") {}
    explicit UpdateChargerLockedByError(SignalHandlers handlers)
        : Signal("UpdateChargerLockedByError", std::move(handlers))
    {
    }

protected:
    void decode(const Glib::ustring& sender, const Glib::ustring& path, const Glib::ustring& interface,
                const Glib::VariantContainerBase& parameters) override;
};

}  // namespace framework::dbus
