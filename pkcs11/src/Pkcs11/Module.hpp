#pragma once

// A loaded and initialised PKCS#11 module.

#include "Pkcs11/Pkcs11.hpp"

#include <memory>
#include <string>
#include <vector>

namespace Pkcs11 {

// Loads the module with dlopen and makes sure it is initialised: the first
// Module of a loaded library in the process takes the function list from
// C_GetFunctionList and calls C_Initialize with no mutex functions and
// CKF_OS_LOCKING_OK, so the module may be used by several sessions, threads
// and processes at once. A library that some other code of the process has
// already initialised (C_Initialize gives CKR_CRYPTOKI_ALREADY_INITIALIZED)
// is used as it is.
//
// PKCS#11 allows one initialisation per library and process, so it is
// counted per loaded library (whatever path reached it): further Modules of
// the same library share that initialisation, and the last one to go calls
// C_Finalize (errors ignored) when a Module made the initialisation; a
// library initialised by someone else is never finalised here. Destroying
// one Module therefore leaves the sessions of the others open.
//
// Construction and destruction are thread-safe. Not copyable, not movable
// (sessions refer to it); its other members one thread at a time.
class Module {
public:
    // Throws ModuleLoadError when the library cannot be loaded or has no
    // C_GetFunctionList, Error when C_GetFunctionList or C_Initialize fails
    // (other than with CKR_CRYPTOKI_ALREADY_INITIALIZED).
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const noexcept { return path_; }

    // The module's functions; valid while the Module lives.
    CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }

    // C_GetSlotList: the slot ids in the module's order; with
    // `tokenPresent` false also the slots without a token. Throws Error.
    std::vector<CK_SLOT_ID> slots(bool tokenPresent) const;

    // C_GetTokenInfo of one slot. Throws Error (a slot without a token
    // gives the module's error, usually CKR_TOKEN_NOT_PRESENT).
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;

    // The label of a token as text: the 32-byte field up to the first NUL,
    // trailing spaces (only spaces) removed.
    static std::string tokenLabel(const CK_TOKEN_INFO& info);

    // How a search reads a token's label from its information.
    using LabelRule = std::string (*)(const CK_TOKEN_INFO& info);

    // The first slot, in list order over every slot (with or without a
    // token), whose token label, as `rule` reads it, equals `label` byte for
    // byte. A slot whose token information cannot be read ends the search
    // with that error. Throws Error with CKR_TOKEN_NOT_PRESENT when no slot
    // matches.
    CK_SLOT_ID findSlotByTokenLabel(const std::string& label, LabelRule rule = tokenLabel) const;

private:
    struct LibraryCloser {
        void operator()(void* handle) const noexcept;
    };

    std::string path_;
    std::unique_ptr<void, LibraryCloser> library_;
    CK_FUNCTION_LIST* functions_ = nullptr;
};

}  // namespace Pkcs11
