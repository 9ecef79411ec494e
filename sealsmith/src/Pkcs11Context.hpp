#pragma once

// The open token of one sealsmith run: the PKCS#11 module, the slot whose
// token carries the wanted label, and one read-write session on it, logged
// in as the normal user (CKU_USER) for the whole run.
//
// Built first by the run and destroyed last; destruction closes the session
// (which ends the login) and then releases the module, which is finalised
// and unloaded unless another Pkcs11::Module of the process uses it. Every
// token operation of sealsmith works in this one session. Not copyable;
// single-threaded like the tool.

#include "Pkcs11/Module.hpp"
#include "Pkcs11/SecureBuffer.hpp"
#include "Pkcs11/Session.hpp"

#include <memory>
#include <string>

namespace sealsmith {

class Pkcs11Context {
public:
    // Loads and initialises the module (CKF_OS_LOCKING_OK), finds the slot
    // with findSlotByTokenLabel, opens a read-write session and logs in with
    // `pin`. The PIN is copied only into wiped memory and never appears in an
    // error text. Throws Pkcs11::ModuleLoadError or Pkcs11::Error (no token
    // with that label: CKR_TOKEN_NOT_PRESENT); nothing stays open then.
    Pkcs11Context(const std::string& modulePath, const std::string& tokenLabel, const Pkcs11::SecureString& pin);
    ~Pkcs11Context();
    Pkcs11Context(const Pkcs11Context&) = delete;
    Pkcs11Context& operator=(const Pkcs11Context&) = delete;

    Pkcs11::Module& module() const noexcept { return *module_; }
    Pkcs11::Session& session() const noexcept { return *session_; }
    CK_SLOT_ID slot() const noexcept { return slot_; }

private:
    std::unique_ptr<Pkcs11::Module> module_;
    CK_SLOT_ID slot_ = 0;
    std::unique_ptr<Pkcs11::Session> session_;
};

// The token label of a slot's token information as sealsmith compares it:
// the 32-byte field up to the first NUL, with trailing blanks cut when at
// least one other character precedes them (a label of blanks only stays as
// it is).
std::string comparableTokenLabel(const CK_TOKEN_INFO& info);

// The first slot, in the module's list of all slots (with or without a
// token), whose comparable token label equals `label` exactly (length and
// bytes; case matters): the module's own search with sealsmith's label rule.
// A slot whose token information cannot be read ends the search with that
// error. Throws Pkcs11::Error with CKR_TOKEN_NOT_PRESENT when no slot
// matches.
CK_SLOT_ID findSlotByTokenLabel(const Pkcs11::Module& module, const std::string& label);

}  // namespace sealsmith
