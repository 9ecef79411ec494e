#pragma once

// profiles.json: the charging profiles of every slot of the profile manager
// (slot 0 for the station as a whole, slot n for power board n), kept across
// restarts in the state directory.
//
// The file is a JSON array of one array per slot, in slot order, each holding
// that slot's profile objects (ChargingProfile::toPropertyTree) in list order.
// Its text is built exactly so: "[", then per slot ("," before all but the
// first) "\n\t[", per profile ("," before all but the first) "\n" and the
// profile's JSON text with two tabs before every line, then "\n\t]"; finally
// "\n]\n".

#include "lumend/src/profile/ChargingProfile.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace charging {

// The profile lists, index = slot.
using ProfileSlots = std::vector<std::vector<ChargingProfile>>;

// Holds only the path; save and load may run on any thread, but not at the
// same time on one file (the profile manager serialises them).
class ProfilesFile {
public:
    // What load() found.
    struct Content {
        // One list per slot, as many as asked for, each in file order.
        ProfileSlots slots;
        // There is no file yet (the first start): the lists are empty and
        // `error` is too.
        bool missing = false;
        // Empty when the whole file was read; else the reader's error text,
        // and `slots` holds the profiles decoded before the failure.
        std::string error;
        // For a file that exists but could not be read whole: the path of
        // the copy kept of it (keptAs), or why none could be made (keepError).
        std::string keptAs;
        std::string keepError;
    };

    // The file at `path` (e.g. <state directory>/profiles.json). No file
    // access here.
    explicit ProfilesFile(std::string path);

    const std::string& path() const { return path_; }

    // The file text of `slots` (format above).
    static std::string text(const ProfileSlots& slots);

    // Replaces the file with text(slots) atomically: a crash leaves the old
    // or the new file, never a torn one. Returns the error text, empty on
    // success; on failure the old file is left as it was.
    std::string save(const ProfileSlots& slots) const;

    // Reads the file into `slotCount` lists: the k-th inner array becomes
    // slot k, arrays beyond the last slot are ignored, missing ones leave
    // their slots empty. Profiles are decoded by the JSON reader of
    // ChargingProfile and kept in file order (not sorted here). A file that
    // does not exist gives empty lists with `missing` set. A file that exists
    // but cannot be read, is malformed or holds a profile that cannot be
    // decoded ends the reading with `error` set (the profile is not added);
    // such a file is first copied to <path>.unreadable (replacing an older
    // copy): the next save would otherwise lose what was not read.
    Content load(std::size_t slotCount) const;

private:
    void keepCopy(Content& content) const;

    std::string path_;
};

}  // namespace charging
