#include "lib/mathcrypto/crypto_hmac.h"

#include <sodium.h>

#include <cstring>

#include "lib/mathcrypto/hash_digest.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// One streaming hash behind a common shape: block size B, digest size L.
struct Sha256Hash {
    static constexpr size_t B = 64, L = 32;
    Sha256Context ctx;
    void init() { sha256_init(&ctx); }
    void update(const u8* p, size_t n) { sha256_update(&ctx, p, n); }
    void final(u8* out) { sha256_final(&ctx, out); }
};
struct Sha1Hash {
    static constexpr size_t B = 64, L = 20;
    Sha1Context ctx;
    void init() { sha1_init(&ctx); }
    void update(const u8* p, size_t n) { sha1_update(&ctx, p, n); }
    void final(u8* out) { sha1_final(&ctx, out); }
};
struct Sha512Hash {
    static constexpr size_t B = 128, L = 64;
    Sha512Context ctx;
    void init() { sha512_init(&ctx); }
    void update(const u8* p, size_t n) { sha512_update(&ctx, p, n); }
    void final(u8* out) { sha512_final(&ctx, out); }
};

template <typename H>
void hmac_with(const u8* key, size_t key_len, const u8* message, size_t message_len, u8* out) {
    H h;
    u8 k[H::B] = {};
    if (key_len > H::B) {
        h.init();
        h.update(key, key_len);
        h.final(k);
    } else if (key_len > 0) {
        memcpy(k, key, key_len);
    }
    u8 pad[H::B];
    u8 inner[H::L];
    for (size_t i = 0; i < H::B; ++i) pad[i] = k[i] ^ 0x36;
    h.init();
    h.update(pad, H::B);
    if (message_len > 0) h.update(message, message_len);
    h.final(inner);
    for (size_t i = 0; i < H::B; ++i) pad[i] = k[i] ^ 0x5C;
    h.init();
    h.update(pad, H::B);
    h.update(inner, H::L);
    h.final(out);
    sodium_memzero(k, sizeof k);
    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner, sizeof inner);
    sodium_memzero(&h, sizeof h);
}

}  // namespace

size_t hmac_digest_bytes(HmacHash hash) {
    switch (hash) {
        case HmacHash::Sha256: return 32;
        case HmacHash::Sha1: return 20;
        case HmacHash::Sha512: return 64;
    }
    return 0;
}

void hmac(HmacHash hash, const u8* key, size_t key_len, const u8* message, size_t message_len,
          u8* out) {
    switch (hash) {
        case HmacHash::Sha256: hmac_with<Sha256Hash>(key, key_len, message, message_len, out); break;
        case HmacHash::Sha1: hmac_with<Sha1Hash>(key, key_len, message, message_len, out); break;
        case HmacHash::Sha512: hmac_with<Sha512Hash>(key, key_len, message, message_len, out); break;
    }
}

}  // namespace tarvik
