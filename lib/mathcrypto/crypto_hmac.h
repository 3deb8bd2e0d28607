// HMAC (RFC 2104) over SHA-256, SHA-1 and SHA-512. The message is streamed, never copied; the
// key block, the pads and every intermediate state are wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

enum class HmacHash { Sha256, Sha1, Sha512 };

// Digest size in bytes: 32, 20 or 64.
size_t hmac_digest_bytes(HmacHash hash);

// Writes hmac_digest_bytes(hash) bytes of HMAC(key, message) to out.
void hmac(HmacHash hash, const uint8_t* key, size_t key_len, const uint8_t* message,
          size_t message_len, uint8_t* out);

}  // namespace tarvik
