/*
 * Makes API keys from getrandom bytes in URL-safe base64 and hashes keys to lower-case hex SHA-256
 * for storage.
 */
#include "server/api_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cstdint>

std::optional<std::string> new_api_key() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest; an error or zero
    // return gives up.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got <= 0) return std::nullopt;
    filled += static_cast<size_t>(got);
  }
  // 32 bytes encode to 44 base64 characters plus the NUL EVP_EncodeBlock writes, which fits in 48.
  std::array<unsigned char, 48> base64{};
  const int length = EVP_EncodeBlock(base64.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string key = "qm_";
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(base64[static_cast<size_t>(i)]);
    // Stopping at padding and mapping '+' and '/' to '-' and '_' gives base64url: 43 characters
    // after "qm_".
    if (c == '=') break;
    key += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return key;
}

std::string key_hash(std::string_view key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    // High nibble first, so byte 0xa3 becomes "a3".
    hex += HEX[byte >> 4];
    hex += HEX[byte & 0xf];
  }
  return hex;
}
