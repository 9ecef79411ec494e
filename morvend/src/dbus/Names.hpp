#pragma once

// The names under which morvend serves and announces its objects, and those
// of the peers it reads.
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

// gatewarden, whose FreeCharging and boards' authorisation morvend reads and
// follows (PeerInputs).
namespace gatewarden {
inline constexpr const char* busName = "com.kovanta.gatewarden";
inline constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
inline constexpr const char* stateInterface = "com.kovanta.Authorization1.State";
}  // namespace gatewarden

}  // namespace morvend::dbus::names
