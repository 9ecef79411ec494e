#pragma once

// One run of sealsmith, as `main` starts it.
//
// A normal run makes sure that the token named by PKCS11_TOKEN holds an
// ECDSA CA key pair ("nginx-ca") with its self-signed certificate and a
// server key pair ("nginx-ssl") with a current certificate issued by that CA,
// creating or replacing what is missing, of the old kind, bound to other
// keys, expired, expiring within 14 days or dated in the future; then it
// exports the server certificate and private key as "nginx-ssl.cert" and
// "nginx-ssl.key" into RUNTIME_DIRECTORY (PemExport.hpp). Progress goes to
// the journal, never to standard output.
//
// Exactly one argument selects an option instead (any other argument list
// makes a normal run):
//   --clean-all     destroy every "nginx-ca" object, then every "nginx-ssl" one
//   --clean-ca      destroy every "nginx-ca" object
//   --clean-cert    destroy the "nginx-ssl" certificates (the key pair stays)
//   --regen-server  destroy every "nginx-ssl" object, then run normally
// The clean options journal nothing and write no file. Every option needs
// the four variables and a successful login first.
//
// Environment (all required, read in this order; unset counts as empty):
// PKCS11_MODULE, PKCS11_TOKEN, PKCS11_PIN, RUNTIME_DIRECTORY. The PIN is
// copied only into wiped memory and appears in no journal entry or error.
//
// Returns the exit status: 0 after a normal run that exported both files or
// after a clean option; 1 when a key pair or certificate was not created
// (journalled at priority 3), and 1 with the error's text on `errors` for
// everything else that stops the run (empty variable, module, token, login,
// token errors, export).

#include "Platform.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sealsmith {

// Looks up an environment variable; nullptr when it is unset.
using Environment = std::function<const char*(const char* name)>;

int run(const std::vector<std::string>& arguments, const Environment& environment, const Platform& platform,
        std::ostream& errors);

}  // namespace sealsmith
