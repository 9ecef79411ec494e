#pragma once

#include "dbus/CallbackGuard.hpp"
#include "dbus/Interface.hpp"

#include <cstdint>
#include <vector>

namespace dbus {

// com.kovanta.State2.Issues: the active issues of the power boards.
// GetListing (out a(us) activeIssues) on manager 2 + "/PowerBoards" (the
// system level), on every board object and every connector object below
// manager 2; the signals NewIssues and ClearedIssues (u timestamp, as
// Issues) on the board object (connector 0: the link issue "CB00") or on the
// connector object (the fault codes).
//
// The constructor hands the new- and cleared-issues callbacks to every
// per-connector issue list of the dependencies; the core calls them on its
// own threads, so signals may go out before the name is acquired. The
// destructor sets empty callbacks and waits for calls still running: destroy
// this object while the core is still alive.
class State2Issues : public Interface {
public:
    explicit State2Issues(const Dependencies& dependencies);
    ~State2Issues() override;

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;

    // Emits one signal ("NewIssues" or "ClearedIssues") with (timestamp,
    // identifiers in the given order) on the object of the board, or of its
    // connector when that is not 0. Any thread; throws Glib::Error when the
    // signal cannot be sent.
    void emitIssues(const Glib::ustring& signalName, std::uint32_t board, std::uint32_t connector,
                    std::uint32_t timestamp, const std::vector<PowerBoardManager::Issue>& issues) const;

private:
    PowerBoardManager::State2Issues* target(const Glib::ustring& objectPath) const;
    // The core's callback for one signal: emits it, logs and swallows
    // failures (they must not end the core's thread).
    PowerBoardManager::State2Issues::IssuesCallback makeCallback(const Glib::ustring& signalName) const;

    CallbackGuard guard_;
};

}  // namespace dbus
