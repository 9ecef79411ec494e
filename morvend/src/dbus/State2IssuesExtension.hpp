#pragma once

#include "dbus/DaemonInterface.hpp"

#include <string>

namespace morvend::dbus {

// com.kovanta.State2.Issues.Extension on every object of morvend's tree
// (context()->issueTracker):
//
//   GetListing() -> a(uussa{sv}): (time stamp, catalogue type, id, short
//     text, extension dictionary) of each active issue of the object that
//     has a catalogue record (others are left out, logged).
//   GetSimplifiedListing() -> as: the ids of the object's active issues.
//   State (u): 0 no active issue, 1 active issues without Error, 2 at least
//     one Error.
//   signals NewIssues, ClearedIssues (u timestamp, a(ussa{sv}) records):
//     emitted by the issue tracker on the object the issues belong to.
//
// The root lists the issues of all objects; a board object only its own,
// not its connectors'. A path without issues answers InvalidArgs "Invalid
// argument: <path>". Main-loop thread.
class State2IssuesExtension : public Interface {
public:
    explicit State2IssuesExtension(DaemonContext* context);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& propertyName) override;

private:
    Glib::VariantContainerBase getListing(const std::string& objectPath) const;
    Glib::VariantContainerBase getSimplifiedListing(const std::string& objectPath) const;
    std::uint32_t getState(const std::string& objectPath) const;
};

}  // namespace morvend::dbus
