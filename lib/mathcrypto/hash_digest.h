// The digests the Hash module computes with its own code: SHA-1 and SHA-512 (FIPS 180-4) and
// MD5 (RFC 1321), as streaming contexts so that no message is ever copied, plus one-call
// forms. The HMAC natives build on the same contexts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

struct Sha1Context {
    uint32_t state[5];
    uint64_t length;  // bytes fed so far
    uint8_t block[64];
    uint32_t fill;
};

struct Md5Context {
    uint32_t state[4];
    uint64_t length;
    uint8_t block[64];
    uint32_t fill;
};

struct Sha512Context {
    uint64_t state[8];
    uint64_t length;  // bytes fed so far (messages here stay far below 2^64 bits)
    uint8_t block[128];
    uint32_t fill;
};

inline constexpr size_t SHA1_DIGEST_BYTES = 20;
inline constexpr size_t MD5_DIGEST_BYTES = 16;
inline constexpr size_t SHA512_DIGEST_BYTES = 64;

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t len);
void sha1_final(Sha1Context* ctx, uint8_t digest[SHA1_DIGEST_BYTES]);
void sha1(const void* data, size_t len, uint8_t digest[SHA1_DIGEST_BYTES]);

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t len);
void md5_final(Md5Context* ctx, uint8_t digest[MD5_DIGEST_BYTES]);
void md5(const void* data, size_t len, uint8_t digest[MD5_DIGEST_BYTES]);

void sha512_init(Sha512Context* ctx);
void sha512_update(Sha512Context* ctx, const void* data, size_t len);
void sha512_final(Sha512Context* ctx, uint8_t digest[SHA512_DIGEST_BYTES]);
void sha512(const void* data, size_t len, uint8_t digest[SHA512_DIGEST_BYTES]);

// Lower-case hex of len bytes into out (2 * len characters and a NUL).
void hex_lower(const uint8_t* bytes, size_t len, char* out);

}  // namespace tarvik
