#pragma once

#include "framework/dbus/ObjectTree.hpp"

// The object tree of the framework's test daemon (bus name
// "com.kovanta.frameworktest"): interface com.kovanta.Test1 on
// /com/kovanta/Test1 and on the board objects 2 and 10, interface
// com.kovanta.Test1.Board on the board objects only.
//
// com.kovanta.Test1: Echo(s) -> s; Raise(s kind) throws one failure per kind
// ("object", "interface", "method", "property", "argument", "runtime",
// "glib", "other"); Declared() is declared but not implemented; properties
// Count (u, 7), Broken (s, throws std::out_of_range "map::at") and Missing
// (u, declared but not implemented).
framework::dbus::ObjectTree makeTestTree();

extern const char* const testBusName;
