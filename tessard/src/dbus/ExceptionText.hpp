#pragma once

#include <string>

namespace dbus {

// The text of the exception being handled; only inside a catch block.
// Glib::Error, Glib::Exception and std::exception give their own text,
// anything else "unknown exception".
std::string currentExceptionText();

}  // namespace dbus
