#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <glibmm/ustring.h>
#include <tuple>
#include <utility>

namespace PowerBoardManager {

// One active issue of a power board: an identifier and the time (seconds
// since the epoch) at which it became active. Identifiers are "PB" followed
// by the board's fault code as at least two decimal digits ("PB03",
// "PB104") and "CB00" while the link to the board is lost. Two issues are
// equal when their identifiers are equal; the time stamp plays no part.
class Issue {
public:
    explicit Issue(Glib::ustring id) : Issue(std::move(id), now()) {}
    Issue(Glib::ustring id, std::uint32_t timestamp) : id_(std::move(id)), timestamp_(timestamp) {}
    explicit Issue(std::int32_t faultCode) : Issue(faultCode, now()) {}
    Issue(std::int32_t faultCode, std::uint32_t timestamp) : Issue(faultCodeId(faultCode), timestamp) {}

    const Glib::ustring& getId() const { return id_; }
    std::uint32_t getTimestamp() const { return timestamp_; }

    // One element of the D-Bus issue listing a(us): (time stamp, identifier).
    std::tuple<std::uint32_t, Glib::ustring> toTuple() const { return {timestamp_, id_}; }

    friend bool operator==(const Issue& a, const Issue& b) { return a.id_ == b.id_; }
    friend bool operator!=(const Issue& a, const Issue& b) { return !(a == b); }

private:
    static std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }
    static Glib::ustring faultCodeId(std::int32_t faultCode)
    {
        char text[16];
        std::snprintf(text, sizeof text, "PB%02d", static_cast<int>(faultCode));
        return text;
    }

    Glib::ustring id_;
    std::uint32_t timestamp_;
};

}  // namespace PowerBoardManager
