#pragma once

// The token tools: vaultrenew resets the Wi-Fi pass phrase, vaultfetch and
// vaultread print the access-point pass phrase and the OCPP password.
//
// Output contract (scripts rely on it byte for byte):
//   vaultrenew   stdout "reset the wifi psk: " ... "done.\n"; errors on stderr
//   vaultfetch   stderr "get the accesspoint psk: " then "done\n" or
//                "failed: <return-value name>\n"; stdout only the raw value
//   vaultread    as vaultfetch with "get the ocpp password: "
// Exit status 0 once the store is open, also after a reported failure; a
// store that cannot be opened gives one stderr line
// "open the secure store: failed: <return-value name or reason>" and 1.
// Standard output is flushed before every write to standard error.

#include "Crypto/SecureStore.hpp"
#include "StoreLocation.hpp"

#include <ostream>
#include <string>

namespace vaulttools {

// One object that a reading tool prints.
struct StoredValueTool {
    const char* openingText;
    const char* application;
    const char* label;
};
inline constexpr StoredValueTool accessPointPskTool{"get the accesspoint psk: ", "accesspoint", "psk"};
inline constexpr StoredValueTool ocppPasswordTool{"get the ocpp password: ", "ocpp", "password"};

// Creates "wifi"/"psk" with `value`: private, not copyable, modifiable,
// destroyable unless the store's permanentObjects. A token error is written
// to `err` as its return-value name and a line end and not passed on.
void createWifiPsk(Crypto::SecureStore& store, const std::string& value, std::ostream& out, std::ostream& err);

// Destroys every "wifi"/"psk" object (none is no error). A refused
// destruction does not stop the others; the first error passes on then.
void destroyWifiPsk(Crypto::SecureStoreBase& store);

// The CKA_VALUE of the tool's object; token errors (a missing object among
// them) pass on.
Pkcs11::SecureString readStoredValue(Crypto::SecureStoreBase& store, const StoredValueTool& tool);

// The whole tools on an open store; both return the exit status (0).
int renewWifiPsk(Crypto::SecureStore& store, std::ostream& out, std::ostream& err);
int printStoredValue(Crypto::SecureStoreBase& store, const StoredValueTool& tool, std::ostream& out,
                     std::ostream& err);

// main() of each tool: opens the store at `location` read-write (one stderr
// line and 1 when that fails), runs the tool, closes the store.
int runVaultRenew(const StoreLocation& location, std::ostream& out, std::ostream& err);
int runStoredValueTool(const StoredValueTool& tool, const StoreLocation& location, std::ostream& out,
                       std::ostream& err);

}  // namespace vaulttools
