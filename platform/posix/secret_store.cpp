/*
 * Seals and unseals short secrets with AES-256-GCM under a per-user key kept in a file below the
 * user's config folder. A sealed value is laid out as a 12-byte nonce, then ciphertext exactly as
 * long as the plain text, then a 16-byte tag. The context is authenticated as additional data but
 * not stored, so unsealing must be given the same context. Sealing creates the key on first use;
 * unsealing only reads it.
 */
#include "platform/secret_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"

namespace murmel::platform {
namespace {

// 32 bytes is the AES-256 key size, and the 12-byte nonce matches the GCM IV length set before
// each use.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::string> read_key(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(std::string key, read_file(path));
  // A truncated or padded key file is refused rather than used as a key.
  if (key.size() != kKeyBytes) return error("seal key has the wrong size: " + path.string());
  return key;
}

// The key, created when missing. A new key is written whole to a temporary file and then linked
// to its name, which fails when another process got there first: a reader never sees half a key,
// and two creators never end up with two keys.
Result<std::string> load_or_create_key() {
  MURMEL_ASSIGN_OR_RETURN(std::filesystem::path path, seal_key_path());
  std::error_code ec;
  // A failed existence check counts as missing; creation then meets EEXIST at the link and reads
  // the key after all.
  if (std::filesystem::exists(path, ec)) return read_key(path);
  MURMEL_RETURN_IF_ERROR(create_private_folders(path.parent_path()));

  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return error("no random bytes for the seal key");
  }
  // Process id plus counter keep temporary names apart across processes and threads, and
  // kCreateNew still refuses an existing name.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(counter++);
  Status written = [&]() -> Status {
    MURMEL_ASSIGN_OR_RETURN(File file, File::open(tmp, OpenMode::kCreateNew));
    MURMEL_RETURN_IF_ERROR(file.write(key));
    return file.sync();
  }();
  if (!written) {
    (void)remove_file(tmp);
    return error(written.error());
  }
  // The key is synced before linking, so the name never points at unwritten bytes.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // errno is saved before remove_file can overwrite it.
  const int link_errno = errno;
  (void)remove_file(tmp);
  if (linked == 0) return key;
  // Another creator won the race: this key is dropped and theirs is used.
  if (link_errno == EEXIST) return read_key(path);
  return error(std::string(std::strerror(link_errno)) + ": " + path.string());
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

const SealTexts& seal_texts() {
  static constexpr SealTexts kTexts{
      "이 PC 사용자 전용 키 저장소에 키를 저장하지 못했습니다.",
      "저장된 키를 이 사용자 계정에서 풀지 못했습니다. 키를 다시 입력하세요.",
      "이 PC 사용자 전용 키로"};
  return kTexts;
}

Result<std::filesystem::path> seal_key_path() {
  if (auto config = env_folder("XDG_CONFIG_HOME")) return *config / "murmel" / "seal.key";
  if (auto home = env_folder("HOME")) return *home / ".config" / "murmel" / "seal.key";
  return error("neither XDG_CONFIG_HOME nor HOME names a folder");
}

Result<std::string> seal_for_user(std::string_view plain, std::string_view context) {
  MURMEL_ASSIGN_OR_RETURN(std::string key, load_or_create_key());
  // For a 5-byte plain text: 12 + 5 + 16 = 33 bytes.
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce goes straight into the output's first bytes and serves as the IV below.
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) return error("no random bytes");

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // The cipher is chosen first and the IV length set before the second init supplies key and IV;
  // the IV length must be known when the IV is given.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(context),
                        static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &length, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + plain.size()) != 1) {
    return error("sealing failed");
  }
  return sealed;
}

Result<std::string> unseal_for_user(std::string_view sealed, std::string_view context) {
  // Even an empty plain text seals to 28 bytes, so anything shorter cannot be a sealed value.
  if (sealed.size() < kNonceBytes + kTagBytes) return error("sealed bytes too short");
  MURMEL_ASSIGN_OR_RETURN(std::filesystem::path path, seal_key_path());
  MURMEL_ASSIGN_OR_RETURN(std::string key, read_key(path));
  // For a 33-byte sealed value: 33 - 12 - 16 = 5 bytes of ciphertext.
  const std::size_t cipher_size = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(cipher_size, '\0');
  // The tag is only read, but OpenSSL's control call takes a mutable pointer.
  std::string tag(sealed.substr(kNonceBytes + cipher_size));

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(context),
                        static_cast<int>(context.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes(sealed.substr(kNonceBytes)), static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return error("unsealing failed");
  }
  // Final checks the tag: a changed byte, another key or another context all end here.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &length) != 1) {
    return error("sealed bytes do not match this key and context");
  }
  return plain;
}

}  // namespace murmel::platform
