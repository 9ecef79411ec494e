/*
 * Carries each tool from opening the store to its exit status. The run functions call openStore(),
 * which turns a failure into one line and a null pointer, and so into status 1. An open store goes
 * on to renewWifiPsk() or printStoredValue(), which report a Pkcs11::Error by its return-value
 * name and still return 0. Other exceptions from that work pass on to the caller. The run function
 * owns the store, so it is released on return and on an exception alike.
 */
#include "TokenTools.hpp"

#include "Pkcs11/Error.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace vaulttools {
namespace {

constexpr const char* wifiApplication = "wifi";
constexpr const char* wifiLabel = "psk";

// What goes to standard error follows what went to standard output.
std::ostream& error(std::ostream& out, std::ostream& err)
{
    // Without this, buffered output could appear after an error that was written later, when both
    // streams go to one place.
    out.flush();
    return err;
}

// Opens the store or reports why it cannot be opened; nullptr then.
std::unique_ptr<Crypto::SecureStore> openStore(const StoreLocation& location, std::ostream& out, std::ostream& err)
{
    std::string reason;
    try {
        auto store = std::make_unique<Crypto::SecureStore>(false, location.tokenLabel, location.modulePath,
                                                           location.pinFile);
        // createWifiPsk() derives the destroyable flag from this. With true, the new object could
        // not be destroyed by the next reset.
        store->permanentObjects = false;
        // Token failures are caught separately below so that the line names the return value, such
        // as CKR_PIN_INCORRECT, and not the exception's text.
        return store;
    } catch (const Pkcs11::Error& failure) {
        reason = Crypto::SecureStoreBase::returnValueName(failure.returnValue());
    } catch (const std::exception& failure) {
        reason = failure.what();
    }
    error(out, err) << "open the secure store: failed: " << reason << "\n";
    err.flush();
    return nullptr;
}

}  // namespace

void createWifiPsk(Crypto::SecureStore& store, const std::string& value, std::ostream& out, std::ostream& err)
{
    try {
        // The flags after the value are private, copyable, modifiable and destroyable, in this
        // order.
        store.createObject(wifiApplication, wifiLabel, value, true, false, true, !store.permanentObjects);
    } catch (const Pkcs11::Error& failure) {
        error(out, err) << Crypto::SecureStoreBase::returnValueName(failure.returnValue()) << "\n";
    }
}

void destroyWifiPsk(Crypto::SecureStoreBase& store)
{
    // Every copy: a name that matches several objects cannot be read, so
    // the reset must clear them all to repair it.
    std::optional<Pkcs11::Error> firstFailure;
    for (const CK_OBJECT_HANDLE object : store.getObjectHandles(wifiApplication, wifiLabel)) {
        try {
            store.destroyObject(object);
        } catch (const Pkcs11::Error& failure) {
            // Later refusals are dropped: with two objects that cannot be destroyed, the caller
            // learns of the first only.
            if (!firstFailure)
                firstFailure = failure;
        }
    }
    if (firstFailure)
        throw *firstFailure;
}

Pkcs11::SecureString readStoredValue(Crypto::SecureStoreBase& store, const StoredValueTool& tool)
{
    return store.getObjectValue(tool.application, tool.label);
}

int renewWifiPsk(Crypto::SecureStore& store, std::ostream& out, std::ostream& err)
{
    out << "reset the wifi psk: ";
    bool oldObjectGone = true;
    try {
        destroyWifiPsk(store);
    } catch (const Pkcs11::Error& failure) {
        // The old object may still be there: a new one would make two of
        // one name, so nothing is created.
        oldObjectGone = false;
        error(out, err) << "failed: " << Crypto::SecureStoreBase::returnValueName(failure.returnValue()) << "\n";
    }
    if (oldObjectGone)
        createWifiPsk(store, "", out, err);
    // Written after a failure too, as the output contract wants. A refused destruction gives
    // "reset the wifi psk: done.\n" here and "failed: CKR_ACTION_PROHIBITED\n" on standard error.
    out << "done.\n";
    out.flush();
    return 0;
}

int printStoredValue(Crypto::SecureStoreBase& store, const StoredValueTool& tool, std::ostream& out,
                     std::ostream& err)
{
    error(out, err) << tool.openingText;
    err.flush();
    try {
        const Pkcs11::SecureString value = readStoredValue(store, tool);
        // Written by length with nothing appended, so zero bytes and line ends come out as stored.
        // If the read throws, this is not reached and standard output stays empty.
        out.write(value.data(), static_cast<std::streamsize>(value.size()));
        error(out, err) << "done\n";
    } catch (const Pkcs11::Error& failure) {
        error(out, err) << "failed: " << Crypto::SecureStoreBase::returnValueName(failure.returnValue()) << "\n";
    }
    err.flush();
    return 0;
}

int runVaultRenew(const StoreLocation& location, std::ostream& out, std::ostream& err)
{
    auto store = openStore(location, out, err);
    // A null store has already been reported by openStore(), so only the status is left to give.
    return store ? renewWifiPsk(*store, out, err) : 1;
}

int runStoredValueTool(const StoredValueTool& tool, const StoreLocation& location, std::ostream& out,
                       std::ostream& err)
{
    auto store = openStore(location, out, err);
    return store ? printStoredValue(*store, tool, out, err) : 1;
}

}  // namespace vaulttools
