#pragma once

#include "dbus/Interface.hpp"

namespace nmstate {
class IssuesHandler;
}

namespace dbus {

// com.kovanta.State2.Issues of quellan on /com/kovanta/Hems1/ModBus:
// GetListing (out a(us): time the issue became active, identifier) of the
// active issues in issue order; the signals NewIssues and ClearedIssues
// (u timestamp, as identifiers) come from the state object. Answers on the
// main loop (it reads memory only).
class Issues : public Interface {
public:
    explicit Issues(nmstate::IssuesHandler& issues);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& method,
                                            const Glib::VariantContainerBase& parameters) override;

private:
    nmstate::IssuesHandler& issues_;
};

}  // namespace dbus
