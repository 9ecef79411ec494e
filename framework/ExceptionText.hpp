#pragma once

#include <string>

namespace framework {

// The text of the exception being handled; call only inside a catch block.
// Glib::Error and std::exception give what(), anything else "unknown
// exception". Used where a boundary (GLib callback, thread) catches all.
std::string currentExceptionText();

}  // namespace framework
