#pragma once

// The secure store with the named objects of the system.

#include "Crypto/SecureStoreBase.hpp"

#include <stdexcept>
#include <string>

namespace Crypto {

// A SecureStoreBase that knows the system's objects. The has and get
// operations are static: each works on any open store it is given, also a
// plain SecureStoreBase (the diagnostics service opens one by slot id).
//
//   object                      application    label
//   Wi-Fi pass phrase           "wifi"         "psk"
//   access-point pass phrase    "accesspoint"  "psk"
//   OCPP password               "ocpp"         "password"
//   production date             ""             "productiondate"   (cached)
//   model variant               ""             "modelvariant"     (cached)
//   maintenance private key     ""             "maintenanceprivkey" (has only)
//
// A get operation returns the value or throws ObjectNotFoundError (the
// object is missing) or InternalError (any other token error, with the
// return value's name); other errors pass unchanged. A has operation
// returns objectExists and throws the token's other errors.
class SecureStore : public SecureStoreBase {
public:
    // The object does not exist; what() is e.g. "Wi-Fi pre-shared key not found!".
    class ObjectNotFoundError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // Reading the object failed; what() is e.g.
    // "Retrieving OCPP password failed: CKR_DEVICE_ERROR".
    class InternalError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Opens by token label (see SecureStoreBase).
    SecureStore(bool readOnly, const std::string& tokenLabel, const std::string& modulePath,
                const std::string& pinFile = tokenPinFile);
    // Opens by slot id and logs at priority 6
    // "Opened[ read-only] slot <id> of module <path>".
    SecureStore(bool readOnly, CK_SLOT_ID slot, const std::string& modulePath,
                const std::string& pinFile = tokenPinFile);

    // Objects this store creates are destroyable unless this is true.
    bool permanentObjects = false;

    static bool hasWifiPsk(SecureStoreBase& store);
    static Pkcs11::SecureString getWifiPsk(SecureStoreBase& store);

    static bool hasAccessPointPsk(SecureStoreBase& store);
    static Pkcs11::SecureString getAccessPointPsk(SecureStoreBase& store);

    static bool hasOcppPassword(SecureStoreBase& store);
    static Pkcs11::SecureString getOcppPassword(SecureStoreBase& store);

    // Cached for the whole process once a non-empty value was read (an
    // empty value is read again on every call). The cache is locked, so
    // these may be called from several threads.
    static bool hasProductionDate(SecureStoreBase& store);
    static std::string getProductionDate(SecureStoreBase& store);

    static bool hasModelVariant(SecureStoreBase& store);
    static std::string getModelVariant(SecureStoreBase& store);

    static bool hasMaintenancePrivateKey(SecureStoreBase& store);
};

}  // namespace Crypto
