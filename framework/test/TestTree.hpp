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
//
// com.kovanta.Test1.Lane, on all three objects: Set(s value) and Clear()
// change the object's state, Ask(s) -> s answers its text; each is carried
// out and answered `delay_ms` after it came, in the order they came, except
// that an Ask or a Set of a text that begins with "unanswered" is never
// answered (the Set is carried out), and a Set of "stall" stands the main
// loop still until releaseStall() (logging "stalling the main loop until
// SIGUSR1" first), then is carried out. Carried() -> a(sst) answers at
// once with every Set and Clear carried out so far, in order: (object path,
// value or "" for Clear, g_get_monotonic_time() of the moment).
framework::dbus::ObjectTree makeTestTree(unsigned delay_ms = 0);

// Ends the stall of a Set of "stall", now or before it comes; async-signal
// safe (the test daemon calls it on SIGUSR1).
void releaseStall();

extern const char* const testBusName;
