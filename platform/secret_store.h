#pragma once
// Sealing secrets for this user of this machine: what is sealed here can be unsealed only by the
// same user on the same machine, and only with the same context text.
//
// POSIX: the seal is AES-256-GCM under a random 32-byte key that belongs to the user:
// $XDG_CONFIG_HOME/murmel/seal.key (else ~/.config/murmel/seal.key), mode 0600 in a folder of
// mode 0700, created on the first seal. Another account cannot read the key, so unsealing fails
// there. The sealed bytes are the 12-byte nonce, the ciphertext and the 16-byte tag, in that order;
// the context text is the associated data, so a blob sealed for one purpose cannot be opened for
// another.
//
// Windows: the seal is DPAPI's (CryptProtectData in the current user's scope, never with a
// dialog), whose key Windows keeps with the user's profile and sign-in; there is no key file. The
// context text's bytes are DPAPI's additional entropy, which has to be given again to unseal. The
// sealed bytes are DPAPI's own blob.
//
// Thread safety: every function may be called from any thread; two processes creating the key at
// the same moment end up with the same key.
//
// Errors are diagnostic texts (the system's message and the path concerned); callers show their
// own texts to the user.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmel::platform {

// The file that holds this user's sealing key. Fails when neither XDG_CONFIG_HOME (absolute) nor
// HOME (absolute) is set, and always on Windows ("Windows keeps the key (DPAPI)").
Result<std::filesystem::path> seal_key_path();

// Seals `plain` under this user's key (created on first use; on Windows, DPAPI's) with `context`
// bound to it.
Result<std::string> seal_for_user(std::string_view plain, std::string_view context);

// Opens what seal_for_user made. Fails when the key is missing or different, the context differs
// or the bytes were changed. Never creates a key.
Result<std::string> unseal_for_user(std::string_view sealed, std::string_view context);

// How the user is told about this system's sealing: what failed when a key could not be sealed or
// unsealed, and (completing "API 키는 … 암호화해 이 PC에만 저장합니다.") what keeps the keys.
struct SealTexts {
  std::string_view seal_failed;
  std::string_view unseal_failed;
  std::string_view keeps_keys;
};

// This system's texts; fixed for the life of the program.
const SealTexts& seal_texts();

}  // namespace murmel::platform
