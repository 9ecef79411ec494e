#pragma once

#include "dbus/MorvendSignalHandler.hpp"

namespace morvend::dbus {

// The issue signals of the publishers (com.kovanta.State2.Issues): every
// identifier of NewIssues is added to, of ClearedIssues deleted from, the
// issue tracker under the publisher's object path, then the tracker's
// pending signal is emitted (also for an empty list).
class IssuesSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onClearedIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                         const std::vector<framework::issues::Issue>& issues) override;
    void onNewIssues(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                     const std::vector<framework::issues::Issue>& issues) override;
};

}  // namespace morvend::dbus
