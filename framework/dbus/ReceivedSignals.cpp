/*
 * Turns the arguments of received signals into typed values for the handlers, and builds the
 * argument tuples of outgoing ones. Each decode() checks the argument count first, then the D-Bus
 * type strings, and only then extracts values and passes them on through offer().
 * PropertiesChanged and BaseIssues also carry state: the dictionary serves both directions, while
 * the issue batch is filled by addTxIssue() and is not touched by decoding.
 */
#include "framework/dbus/ReceivedSignals.hpp"

#include "framework/Logger.hpp"

#include <tuple>

namespace framework::dbus {

namespace {

using Record = std::tuple<guint32, Glib::ustring, Glib::ustring, Dictionary>;

// "(t0, t1, ...)" of the arguments, for the log when their types are wrong.
std::string argumentTypes(const Glib::VariantContainerBase& parameters)
{
    return parameters.get_type_string();
}

Glib::VariantBase child(const Glib::VariantContainerBase& parameters, gsize index)
{
    Glib::VariantBase value;
    parameters.get_child(value, index);
    return value;
}

std::string childType(const Glib::VariantContainerBase& parameters, gsize index)
{
    return child(parameters, index).get_type_string();
}

// Only after the type has been checked.
template <class T> T childValue(const Glib::VariantContainerBase& parameters, gsize index)
{
    // cast_dynamic throws std::bad_cast on another type; the callers compare childType() first so
    // that a mismatch gets its own log line instead of ending in the catch of parse().
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(child(parameters, index)).get();
}

}  // namespace

Glib::VariantContainerBase PropertiesChanged::parameters(const Glib::ustring& interfaceName) const
{
    return Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interfaceName),
                                                     Glib::Variant<Dictionary>::create(changed_),
                                                     Glib::Variant<std::vector<Glib::ustring>>::create({})});
}

void PropertiesChanged::decode(const Glib::ustring& sender, const Glib::ustring& path, const Glib::ustring&,
                               const Glib::VariantContainerBase& parameters)
{
    if (!hasChildren(parameters, 3, NameSender, sender, path))
        return;
    // Only the first two types are compared, since the third argument is never read.
    if (childType(parameters, 0) != "s" || childType(parameters, 1) != "a{sv}") {
        WALLBOX_LOG(3, "Failed to extract changed properties: arguments %s instead of (sa{sv}as)",
                      argumentTypes(parameters).c_str());
        return;
    }
    const Glib::ustring changedInterface = childValue<Glib::ustring>(parameters, 0);
    // Replaces the dictionary of the previous signal, with no merging: after {A, B} and then {B},
    // only B is left. The handlers get a reference to this member, which the next signal
    // overwrites.
    changed_ = childValue<Dictionary>(parameters, 1);
    offer([&](SignalHandler& handler) { handler.onPropertiesChanged(path, changedInterface, changed_); });
}

bool BaseIssues::addTxIssue(std::uint32_t timestamp, const issues::IssueSignalRecord& record)
{
    // A time stamp of 0 means that none is set yet. From there, a record stamped 100 sets the
    // batch to 100 and is stored, a second one stamped 100 is appended, and one stamped 101
    // returns false until clear().
    if (timestamp_ == 0) {
        timestamp_ = timestamp;
        WALLBOX_LOG(6, "addTxIssue 1:%u", timestamp);
    }
    if (timestamp != timestamp_)
        return false;
    WALLBOX_LOG(6, "addTxIssue 2 :%u", timestamp);
    records_.push_back(record);
    return true;
}

void BaseIssues::clear()
{
    records_.clear();
    timestamp_ = 0;
}

Glib::VariantContainerBase BaseIssues::parameters() const
{
    // glibmm maps a std::tuple to a D-Bus structure, so the vector of tuples becomes a(ussa{sv});
    // the element order in Record fixes the order on the wire.
    std::vector<Record> records;
    for (const auto& r : records_)
        records.emplace_back(r.type, r.id, r.shortInfo, r.extension);
    return Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<guint32>::create(timestamp_), Glib::Variant<std::vector<Record>>::create(records)});
}

void BaseIssues::decode(const Glib::ustring& sender, const Glib::ustring& path, const Glib::ustring& interface,
                        const Glib::VariantContainerBase& parameters)
{
    if (!hasChildren(parameters, 2, NameObject, sender, path))
        return;
    // The form accepted here is (uas), not the one that parameters() builds; a signal carrying
    // full records is logged and dropped.
    if (childType(parameters, 0) != "u" || childType(parameters, 1) != "as") {
        WALLBOX_LOG(3, "Failed to extract entries from '%s': arguments %s instead of (uas)", getName().c_str(),
                      argumentTypes(parameters).c_str());
        return;
    }
    const auto timestamp = childValue<guint32>(parameters, 0);
    std::vector<issues::Issue> received;
    for (const auto& id : childValue<std::vector<Glib::ustring>>(parameters, 1))
        received.emplace_back(timestamp, id);
    // Both issue signals share this decoder and differ only by name: "ClearedIssues" goes to
    // onClearedIssues, any other name to onNewIssues. An empty list is still offered, as an empty
    // vector.
    const bool cleared = getName() == "ClearedIssues";
    offer([&](SignalHandler& handler) {
        if (cleared)
            handler.onClearedIssues(path, interface, received);
        else
            handler.onNewIssues(path, interface, received);
    });
}

void UpdateChargerLockedByError::decode(const Glib::ustring& sender, const Glib::ustring& path,
                                        const Glib::ustring& interface, const Glib::VariantContainerBase& parameters)
{
    if (!hasChildren(parameters, 1, NameSender, sender, path))
        return;
    if (childType(parameters, 0) != "au") {
        WALLBOX_LOG(3, "Failed to extract errors: arguments %s instead of (au)", argumentTypes(parameters).c_str());
        return;
    }
    const auto codes = childValue<std::vector<guint32>>(parameters, 0);
    const std::vector<std::uint32_t> errors(codes.begin(), codes.end());
    offer([&](SignalHandler& handler) { handler.onUpdateChargerLockedByError(path, interface, errors); });
}

}  // namespace framework::dbus
