/*
 * Serves an object's issues over D-Bus by joining two sources: the tracker knows which issues an
 * object has, the catalogue what each id means. onMethodCall and onGetProperty dispatch by name to
 * getListing, getSimplifiedListing and getState, which query the tracker afresh on each call.
 * Inside these three, std::out_of_range is the common sign for "nothing listed": it is logged and
 * turned into an invalid-argument error that carries the path. Only getListing needs the
 * catalogue.
 */
#include "dbus/State2IssuesExtension.hpp"

#include "dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "issues/IssueCatalog.hpp"
#include "issues/IssueTracker.hpp"

#include <stdexcept>
#include <tuple>
#include <vector>

namespace morvend::dbus {

namespace {

using ListingRecord = std::tuple<guint32, guint32, Glib::ustring, Glib::ustring, std::map<Glib::ustring, Glib::VariantBase>>;

// Turns a null tracker into the std::out_of_range that the callers already handle, so call it
// inside their try block. The reference points to the context's tracker; nothing is copied.
const issues::IssueTracker& trackerOf(const DaemonContext* context)
{
    if (!context->issueTracker)
        throw std::out_of_range("no issue tracker");
    return *context->issueTracker;
}

}  // namespace

// The signatures here must agree with the variants built below. GetListing's records start with
// two u (time stamp, type), those of the signals with one, because there the time stamp is an
// argument of its own.
State2IssuesExtension::State2IssuesExtension(DaemonContext* context)
    : ContextInterface(context, names::state2IssuesExtension,
                       "<method name='GetListing'>\n"
                       "   <arg type='a(uussa{sv})' name='activeIssues' direction='out'/>\n"
                       "</method>\n"
                       "<method name='GetSimplifiedListing'>\n"
                       "   <arg type='as' name='activeIssues' direction='out'/>\n"
                       "</method>\n"
                       "<signal name='NewIssues'>\n"
                       "    <arg name='timestamp' type='u'/>\n"
                       "    <arg name='issues' type='a(ussa{sv})'/>\n"
                       "</signal>\n"
                       "<signal name='ClearedIssues'>\n"
                       "   <arg name='timestamp' type='u'/>\n"
                       "   <arg name='issues' type='a(ussa{sv})'/>\n"
                       "</signal>\n"
                       "<property name='State' type='u' access='read'/>\n")
{
}

Glib::VariantContainerBase State2IssuesExtension::onMethodCall(const Glib::ustring& sender,
                                                               const Glib::ustring& objectPath,
                                                               const Glib::ustring& methodName,
                                                               const Glib::VariantContainerBase& parameters)
{
    // A container that wraps no GVariant tests false and has nothing to print, so the log shows
    // "()" for it. Neither method takes arguments; the parameters are used for this log line
    // alone.
    const Glib::ustring printed = parameters ? parameters.print(true) : Glib::ustring("()");
    WALLBOX_LOG(6, "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), methodName.c_str(), printed.c_str());
    if (methodName == "GetListing")
        return getListing(objectPath);
    if (methodName == "GetSimplifiedListing")
        return getSimplifiedListing(objectPath);
    throw framework::dbus::makeUnknownMethodError(methodName);
}

Glib::VariantBase State2IssuesExtension::onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                       const Glib::ustring& propertyName)
{
    WALLBOX_LOG(6, "GetProperty on %s from %s OBJ: %s NAME: %s", getName().c_str(), sender.c_str(),
                  objectPath.c_str(), propertyName.c_str());
    if (propertyName == "State")
        return Glib::Variant<guint32>::create(getState(objectPath));
    throw framework::dbus::makeUnknownPropertyError(propertyName);
}

Glib::VariantContainerBase State2IssuesExtension::getListing(const std::string& objectPath) const
{
    std::vector<ListingRecord> records;
    try {
        const issues::IssueTracker& tracker = trackerOf(context());
        for (const auto& [id, issue] : tracker.getIssues(objectPath)) {
            const issues::IssueRecord* record = nullptr;
            // Without a catalogue the record stays null for each issue, so the caller gets an
            // empty list and not an error.
            if (context()->issueCatalog) {
                // This inner handler keeps an unknown id local. Without it the exception would
                // reach the outer catch, and one issue without a record would fail the whole
                // listing as an invalid path.
                try {
                    record = &context()->issueCatalog->getRecord(id);
                } catch (const std::out_of_range&) {
                }
            }
            if (!record) {
                WALLBOX_LOG(3, "No record for issue '%s' found in Issue Catalog - skipping", id.c_str());
                continue;
            }
            // The order is that of ListingRecord and so of the D-Bus signature uussa{sv}: time
            // stamp and id come from the issue, type, text and extension from the catalogue
            // record.
            records.emplace_back(issue.timestamp, record->type, issue.id, record->shortInfo,
                                 issues::makeIssueExtension(*record));
        }
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No issues are listed for OBJ: %s: %s", objectPath.c_str(), e.what());
        throw framework::dbus::makeInvalidArgumentError(objectPath);
    }
    // A D-Bus reply is a tuple of its out arguments, so the array is wrapped as the single member.
    // An empty vector still gives a correctly typed empty array.
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<ListingRecord>>::create(records));
}

Glib::VariantContainerBase State2IssuesExtension::getSimplifiedListing(const std::string& objectPath) const
{
    std::vector<Glib::ustring> ids;
    try {
        // No catalogue lookup is made, so an issue that getListing skips still appears here and
        // the two lists can differ in length.
        for (const auto& [id, issue] : trackerOf(context()).getIssues(objectPath))
            ids.push_back(id);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No issues are listed for OBJ: %s: %s", objectPath.c_str(), e.what());
        throw framework::dbus::makeInvalidArgumentError(objectPath);
    }
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(ids));
}

std::uint32_t State2IssuesExtension::getState(const std::string& objectPath) const
{
    try {
        // The tracker's number is passed on unchanged; the issues are not walked here.
        return trackerOf(context()).getState(objectPath);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No State is listed for OBJ: %s: %s", objectPath.c_str(), e.what());
        throw framework::dbus::makeInvalidArgumentError(objectPath);
    }
}

}  // namespace morvend::dbus
