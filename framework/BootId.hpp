#pragma once

// The identity of the running boot of the device: the kernel's random boot
// id (/proc/sys/kernel/random/boot_id), new at every start of the kernel.
// What belongs to a running charging session (an authorisation, a
// transaction) is stamped with it when stored, and resumed after a restart
// of the daemon only when the stamp is this boot's: after a power cut or a
// reboot the car at the connector may be another, so nothing of the old
// session is taken up.
//
// In builds with tests (BUILD_TESTING, which defines WALLBOX_TEST_BUILD for
// the framework) the environment variable WALLBOX_BOOT_ID_FILE names
// another file to read: tests play a new boot with it. The shipped build
// ignores it: a file named there that outlives a reboot would make an
// earlier boot's session pass for this boot's.

#include <string>

namespace framework {

// The variable that names the boot-id file in place of the kernel's.
inline constexpr const char* bootIdFileVariable = "WALLBOX_BOOT_ID_FILE";
inline constexpr const char* kernelBootIdFile = "/proc/sys/kernel/random/boot_id";

// The first line of `path` without surrounding blanks; empty when the file
// cannot be read or holds nothing.
std::string readBootId(const std::string& path);

// This boot's id, read once per process on first use (from
// WALLBOX_BOOT_ID_FILE when set in a build with tests, else from the
// kernel); any thread. Empty
// when it cannot be read (logged once at priority 3): then no stamp is
// this boot's and nothing stored is resumed.
const std::string& currentBootId();

// Whether `stamp`, read from a stored file, names this boot.
bool isCurrentBoot(const std::string& stamp);

}  // namespace framework
