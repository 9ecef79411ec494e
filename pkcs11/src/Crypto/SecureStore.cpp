/*
 * Maps the system's fixed objects to their application and label and reads them through whatever
 * open store the caller passes in. Lookups go through exists, getValue or getCached, which take an
 * ObjectName and turn token errors into the exceptions of SecureStore. Two values are also kept in
 * process-wide caches, shared by all stores and threads.
 */
#include "Crypto/SecureStore.hpp"

#include "Pkcs11/Error.hpp"

#include <kex/logging/Logger.hpp>
#include <mutex>

namespace Crypto {
namespace {

// The name an object is searched by, with the error texts getValue uses for it. An empty
// application is left out of the search, so the object is then found by its label alone, whatever
// its application.
struct ObjectName {
    const char* application;
    const char* label;
    const char* notFoundText;
    const char* failurePrefix;
};

constexpr ObjectName wifiPsk{"wifi", "psk", "Wi-Fi pre-shared key not found!",
                             "Retrieving Wi-Fi pre-shared key failed: "};
constexpr ObjectName accessPointPsk{"accesspoint", "psk", "accesspoint pre-shared key not found!",
                                    "Retrieving accesspoint pre-shared key failed: "};
constexpr ObjectName ocppPassword{"ocpp", "password", "OCPP password object not found!",
                                  "Retrieving OCPP password failed: "};
constexpr ObjectName productionDate{"", "productiondate", "Production date object not found!",
                                    "Retrieving production date object failed: "};
constexpr ObjectName modelVariant{"", "modelvariant", "Model variant object not found!",
                                  "Retrieving model variant object failed: "};
// The error texts are empty because this object is only tested with exists and never passed to
// getValue.
constexpr ObjectName maintenanceKey{"", "maintenanceprivkey", "", ""};

// Translates token errors by return value. A missing object arrives as CKR_OBJECT_HANDLE_INVALID
// from getObjectHandle; two objects of one name arrive as CKR_GENERAL_ERROR and so become an
// InternalError, e.g. "Retrieving OCPP password failed: CKR_GENERAL_ERROR".
Pkcs11::SecureString getValue(SecureStoreBase& store, const ObjectName& name)
{
    try {
        return store.getObjectValue(name.application, name.label);
    } catch (const Pkcs11::Error& error) {
        if (error.returnValue() == CKR_OBJECT_HANDLE_INVALID)
            throw SecureStore::ObjectNotFoundError(name.notFoundText);
        throw SecureStore::InternalError(name.failurePrefix + SecureStoreBase::returnValueName(error.returnValue()));
    }
}

// A process-wide cache of a non-secret value; empty means "not read yet".
struct Cache {
    std::mutex mutex;  // guards value
    std::string value;
};

// The cache is not tied to a store: after the first non-empty read, later calls return that value
// for any store passed in, and a change in the token is not seen until the process restarts.
std::string getCached(SecureStoreBase& store, const ObjectName& name, Cache& cache)
{
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Copied out while the lock is held, since another thread may be assigning the value.
        if (!cache.value.empty())
            return cache.value;
    }
    // The token is read without the lock: two first callers may both read it.
    std::string value = getValue(store, name).unprotectedCopy();
    // Locked again only to store the result. A second first caller overwrites the value with its
    // own reading. If getValue throws, this is not reached and the next call tries again.
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.value = value;
    return value;
}

Cache productionDateCache;
Cache modelVariantCache;

// Unlike getValue this translates nothing: errors other than a missing object reach the caller as
// Pkcs11::Error.
bool exists(SecureStoreBase& store, const ObjectName& name)
{
    return store.objectExists(name.application, name.label);
}

}  // namespace

SecureStore::SecureStore(bool readOnly, const std::string& tokenLabel, const std::string& modulePath,
                         const std::string& pinFile)
    : SecureStoreBase(readOnly, tokenLabel, modulePath, pinFile)
{
}

SecureStore::SecureStore(bool readOnly, CK_SLOT_ID slot, const std::string& modulePath, const std::string& pinFile)
    : SecureStoreBase(readOnly, slot, modulePath, pinFile)
{
    // Runs after the base constructor has logged in, so a store that failed to open is not logged.
    logging::log(LOG_INFO, "Opened%s slot %lu of module %s", readOnly ? " read-only" : "", slot, modulePath.c_str());
}

bool SecureStore::hasWifiPsk(SecureStoreBase& store) { return exists(store, wifiPsk); }
Pkcs11::SecureString SecureStore::getWifiPsk(SecureStoreBase& store) { return getValue(store, wifiPsk); }

bool SecureStore::hasAccessPointPsk(SecureStoreBase& store) { return exists(store, accessPointPsk); }
Pkcs11::SecureString SecureStore::getAccessPointPsk(SecureStoreBase& store) { return getValue(store, accessPointPsk); }

bool SecureStore::hasOcppPassword(SecureStoreBase& store) { return exists(store, ocppPassword); }
Pkcs11::SecureString SecureStore::getOcppPassword(SecureStoreBase& store) { return getValue(store, ocppPassword); }

bool SecureStore::hasProductionDate(SecureStoreBase& store) { return exists(store, productionDate); }
std::string SecureStore::getProductionDate(SecureStoreBase& store)
{
    return getCached(store, productionDate, productionDateCache);
}

bool SecureStore::hasModelVariant(SecureStoreBase& store) { return exists(store, modelVariant); }
std::string SecureStore::getModelVariant(SecureStoreBase& store)
{
    return getCached(store, modelVariant, modelVariantCache);
}

bool SecureStore::hasMaintenancePrivateKey(SecureStoreBase& store) { return exists(store, maintenanceKey); }

}  // namespace Crypto
