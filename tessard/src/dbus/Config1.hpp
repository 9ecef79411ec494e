#pragma once

#include "dbus/MethodsOnlyInterface.hpp"

namespace dbus {

// com.kovanta.Config1 on manager 1, manager 1 + "/PowerBoards", every board
// and connector object below manager 1, manager 2 and manager 2 +
// "/PowerBoards". It has no keys of its own: the object path picks one of
// the core's configuration stores, which owns the keys, their types, ranges
// and persistence.
//
// The path: manager 2 (and anything below it) and manager 1 without a board
// element pick powerBoardsConfiguration; manager 1 with a board element the
// board's entry of powerBoardConfigurations, with a connector element the
// entry of connectorConfigurations. A path that picks nothing (no manager
// number, another manager number, a board or connector beyond the lists)
// is answered with UnknownObject.
//
// GetConfiguration(as keys) → a{sv}: the keys that have a value; the store
// leaves out the others. SetConfiguration(a{sv}) runs on the call worker
// (the store brings the board in line, which waits for board commands); an
// entry the store refuses (unknown key, wrong type, out of range) is
// answered with InvalidArgs and the store has changed nothing.
class Config1 : public MethodsOnlyInterface {
public:
    explicit Config1(const Dependencies& dependencies);

    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;
    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

private:
    // The store of the path; unknownObjectError when there is none.
    configuring::Configuration& storeOf(const Glib::ustring& objectPath) const;
};

}  // namespace dbus
