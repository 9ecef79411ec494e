#pragma once

// The names under which morvend serves and announces its objects.
namespace morvend::dbus::names {

inline constexpr const char* busName = "com.kovanta.morvend";
inline constexpr const char* rootPath = "/com/kovanta/Morvend1";
inline constexpr const char* comBoardPath = "/com/kovanta/Morvend1/ComBoard";

inline constexpr const char* config1 = "com.kovanta.Config1";
inline constexpr const char* state2Box = "com.kovanta.State2.Box";
inline constexpr const char* state2Charging = "com.kovanta.State2.Charging";
inline constexpr const char* state2IssuesBox = "com.kovanta.State2.Issues.Box";
inline constexpr const char* state2IssuesExtension = "com.kovanta.State2.Issues.Extension";
inline constexpr const char* properties = "org.freedesktop.DBus.Properties";

}  // namespace morvend::dbus::names
