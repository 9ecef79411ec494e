/*
 * Answers both properties from the daemon's issue tracker at each read and caches no result.
 * onGetProperty picks the value by name; getCombinedIssueCode folds the ids of the object's issues
 * into one word through the bit table that the constructor fills. The tracker may be null: the
 * counter then reads 0, while the combined code fails with the same error as an unlisted path.
 */
#include "dbus/State2IssuesBox.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "issues/IssueTracker.hpp"

#include <stdexcept>

namespace morvend::dbus {

State2IssuesBox::State2IssuesBox(DaemonContext* context)
    : ContextInterface(context, names::state2IssuesBox,
                       "<property name='CombinedIssueCode' type='u' access='read'/>\n"
                       "<property name='ErrorsOverLifetimeCounter' type='u' access='read'/>\n"),
      bits_{{"PB02", 0},  {"PB07", 1},  {"PB09", 2},  {"PB17", 3},  {"PB18", 4},  {"PB23", 5},
            {"PB24", 6},  {"PB27", 7},  {"PB28", 8},  {"PB29", 9},  {"PB52", 10}, {"PB53", 11},
            {"PB57", 12}, {"PB59", 13}, {"PB60", 14}, {"PB61", 0},  {"PB62", 15}}
{
}

Glib::VariantBase State2IssuesBox::onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                 const Glib::ustring& propertyName)
{
    WALLBOX_LOG(6, "GetProperty on %s from %s OBJ: %s NAME: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), propertyName.c_str());
    if (propertyName == "CombinedIssueCode")
        return Glib::Variant<guint32>::create(getCombinedIssueCode(objectPath));
    if (propertyName == "ErrorsOverLifetimeCounter") {
        const issues::IssueTracker* tracker = context()->issueTracker;
        return Glib::Variant<guint32>::create(tracker ? tracker->getErrorCounter() : 0);
    }
    throw framework::dbus::makeUnknownPropertyError(propertyName);
}

std::uint32_t State2IssuesBox::getCombinedIssueCode(const std::string& objectPath) const
{
    const issues::IssueTracker* tracker = context()->issueTracker;
    try {
        // Thrown inside the try so that a missing tracker and an out_of_range from getIssues share
        // one log line and one D-Bus error.
        if (!tracker)
            throw std::out_of_range("no issue tracker");
        std::uint32_t code = 0;
        // Bits are ORed: PB07 (bit 1) and PB17 (bit 3) give 2 | 8 = 10, and PB02 with PB61 gives
        // 1, not 2. An id without a bit adds 0.
        for (const auto& [id, issue] : tracker->getIssues(objectPath))
            code |= getCICMappingBit(id);
        return code;
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No issues are listed for OBJ: %s: %s", objectPath.c_str(), e.what());
        throw framework::dbus::makeInvalidArgumentError(objectPath);
    }
}

std::uint32_t State2IssuesBox::getCICMappingBit(const Glib::ustring& id) const
{
    auto entry = bits_.find(id);
    if (entry == bits_.end()) {
        WALLBOX_LOG(3, "getCICMappingBit : key not found");
        return 0;
    }
    // Shifting a 32-bit value by 32 or more is undefined, so such a table entry would yield 0; the
    // highest bit in the table is 15.
    return entry->second < 32 ? 1u << entry->second : 0;
}

}  // namespace morvend::dbus
