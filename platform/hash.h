#pragma once
// Digests (SHA-256, SHA-1) from the system's cryptography: OpenSSL on POSIX, BCrypt on Windows.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace murmel::platform {

// Lower-case hex digests.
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
  struct State;  // the system's own context
  std::unique_ptr<State> state_;
};

}  // namespace murmel::platform
