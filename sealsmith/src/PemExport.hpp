#pragma once

// Export of the server certificate and private key for the web server.
//
// exportPemPair writes "<directory>/<name>.cert" and "<directory>/<name>.key"
// so that a reader sees the previous pair or the new one, never a torn,
// half-written or widely readable key:
//   1. each file is first created under a fresh temporary name in
//      `directory` (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600 from the start,
//      whatever the umask, and fchmod 0600 against a umask that removed owner
//      bits), written in full and fsync'ed;
//   2. the certificate, then the key, is renamed over its final name; if the
//      key cannot be put in place, the previous certificate is put back
//      through a hard link made beforehand (or the new one removed when there
//      was none; when the link is refused, e.g. for a file of another owner,
//      the new certificate stays);
//   3. the directory is fsync'ed.
// A file left from before is replaced, not rewritten: its old mode or owner
// does not survive, and a symlink at the final name is replaced itself, not
// followed. Each file's content is its PEM text followed by one line break.
//
// Errors: std::system_error whose text names the failing step and path; no
// temporary file stays behind and the previous pair is unchanged.

#include <botan/secmem.h>

#include <cstdint>
#include <string>

namespace sealsmith {

// PEM text whose memory is wiped when it is released (private keys).
using SecretText = Botan::secure_vector<uint8_t>;

void exportPemPair(const std::string& directory, const std::string& name, const std::string& certificatePem,
                   const SecretText& privateKeyPem);

}  // namespace sealsmith
