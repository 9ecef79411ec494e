#pragma once

#include <cstdint>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>

namespace framework::issues {

// One active issue as a publisher reported it.
struct Issue {
    Issue(std::uint32_t issueTimestamp, Glib::ustring issueId) : timestamp(issueTimestamp), id(std::move(issueId)) {}
    std::uint32_t timestamp;  // seconds since the epoch, as the publisher stamped it
    Glib::ustring id;         // e.g. "PB02", "CB01"

    bool operator==(const Issue& other) const { return timestamp == other.timestamp && id == other.id; }
};

// One record of the NewIssues and ClearedIssues signals of
// com.kovanta.State2.Issues.Extension, D-Bus type (ussa{sv}).
struct IssueSignalRecord {
    std::uint32_t type = 0;  // 0 Ok, 1 Warning, 2 Error
    Glib::ustring id;
    Glib::ustring shortInfo;
    std::map<Glib::ustring, Glib::VariantBase> extension;
};

}  // namespace framework::issues
