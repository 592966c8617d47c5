#include "platform/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

#include "common/hex.h"

namespace murmel::platform {
namespace {

std::string to_hex(const unsigned char* digest, std::size_t size) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Fetched once per process: looking the algorithm up on every call costs more than hashing a
// short message.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

struct Sha256Hasher::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // Without a context or the algorithm nothing can be hashed; OpenSSL only fails here when out
  // of memory or misconfigured, which the one-shot functions would not survive either.
  if (state_->context == nullptr || sha256_algorithm() == nullptr) std::abort();
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Digest Sha256Hasher::digest(std::string_view bytes) {
  Sha256Digest out;
  unsigned int size = 0;
  EVP_MD_CTX* context = state_->context;
  if (EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace murmel::platform
