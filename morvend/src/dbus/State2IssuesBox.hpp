#pragma once

#include "dbus/DaemonInterface.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace morvend::dbus {

// com.kovanta.State2.Issues.Box on /com/kovanta/Morvend1 (context()->issueTracker):
//
//   CombinedIssueCode (u): one bit per active power-board issue of the
//     object: PB02 0, PB07 1, PB09 2, PB17 3, PB18 4, PB23 5, PB24 6, PB27 7,
//     PB28 8, PB29 9, PB52 10, PB53 11, PB57 12, PB59 13, PB60 14, PB61 0
//     (shares PB02's bit), PB62 15; other ids add no bit (logged
//     "getCICMappingBit : key not found").
//   ErrorsOverLifetimeCounter (u): the lifetime error counter.
//
// Reads run on the main-loop thread.
class State2IssuesBox : public Interface {
public:
    explicit State2IssuesBox(DaemonContext* context);

    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& propertyName) override;

    // The code of the issues of `objectPath`; InvalidArgs "Invalid argument:
    // <path>" for a path without issues.
    std::uint32_t getCombinedIssueCode(const std::string& objectPath) const;
    // 1 << bit of the id's table entry; 0 for an id outside the table.
    std::uint32_t getCICMappingBit(const Glib::ustring& id) const;

private:
    std::map<Glib::ustring, std::uint32_t> bits_;
};

}  // namespace morvend::dbus
