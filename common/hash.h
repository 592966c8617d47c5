#pragma once
// Digests as lower-case hex.

#include <array>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of every includer

namespace murmel {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

using Sha256Digest = std::array<unsigned char, 32>;

// Lower-case hex of a digest.
std::string digest_hex(const Sha256Digest& digest);
// The digest a 64-character lower-case hex text stands for; false for any other text.
bool digest_from_hex(std::string_view hex, Sha256Digest& out);

// SHA-256 for many small inputs: the algorithm is looked up once and one context is reused, which
// costs far less per call than the one-shot functions. Not thread-safe; use one per thread.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Digest digest(std::string_view bytes);

 private:
  ::evp_md_ctx_st* context_;
};

}  // namespace murmel
