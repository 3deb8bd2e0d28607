#include "lib/mathcrypto/eddsa.h"

#include <sodium.h>

#include <cstring>

#include "lib/mathcrypto/hash_blake2b.h"

namespace tarvik::eddsa {

namespace {

using u8 = uint8_t;

// libsodium selects its implementations in sodium_init; it is safe to call repeatedly.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

// The neutral element's encoding (x = 0, y = 1).
constexpr u8 IDENTITY[32] = {1};

// h = BLAKE2b-512(seed); expanded[0..32] becomes the clamped secret scalar.
void expand_seed(const u8* seed, u8 expanded[64]) {
    Blake2bContext ctx;
    blake2b_init(&ctx, 64);
    blake2b_update(&ctx, seed, SEED_BYTES);
    blake2b_final(&ctx, expanded);
    sodium_memzero(&ctx, sizeof ctx);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
}

// A = [a]B for a clamped scalar a (below 2^255; libsodium reduces it modulo the group order).
void public_point(const u8 scalar[32], u8 point[32]) {
    if (crypto_scalarmult_ed25519_base_noclamp(point, scalar) != 0)
        memcpy(point, IDENTITY, 32);  // unreachable for a clamped scalar; keeps point defined
}

// x mod L for a 32-byte little-endian value.
void reduce32(const u8 in[32], u8 out[32]) {
    u8 wide[64] = {};
    memcpy(wide, in, 32);
    crypto_core_ed25519_scalar_reduce(out, wide);
    sodium_memzero(wide, sizeof wide);
}

// BLAKE2b-512(a || b || message) mod L.
void hash_to_scalar(const u8* a, size_t a_len, const u8* b, size_t b_len,
                    std::span<const u8> message, u8 scalar[32]) {
    Blake2bContext state;
    u8 digest[64];
    blake2b_init(&state, 64);
    blake2b_update(&state, a, a_len);
    if (b_len > 0) blake2b_update(&state, b, b_len);
    if (!message.empty()) blake2b_update(&state, message.data(), message.size());
    blake2b_final(&state, digest);
    crypto_core_ed25519_scalar_reduce(scalar, digest);
    sodium_memzero(&state, sizeof state);
    sodium_memzero(digest, sizeof digest);
}

// True when s (little-endian) is below the group order L.
bool scalar_is_canonical(const u8 s[32]) {
    static constexpr u8 L[32] = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    };
    for (int i = 31; i >= 0; --i) {
        if (s[i] < L[i]) return true;
        if (s[i] > L[i]) return false;
    }
    return false;  // equal to L
}

}  // namespace

void key_pair_from_seed(std::span<const u8, SEED_BYTES> seed,
                        std::span<u8, SECRET_KEY_BYTES> secret_key,
                        std::span<u8, PUBLIC_KEY_BYTES> public_key) {
    ensure_sodium();
    u8 expanded[64];
    expand_seed(seed.data(), expanded);
    u8 point[32];
    public_point(expanded, point);
    sodium_memzero(expanded, sizeof expanded);
    memmove(secret_key.data(), seed.data(), SEED_BYTES);  // the caller may pass one buffer
    memcpy(secret_key.data() + SEED_BYTES, point, 32);
    memcpy(public_key.data(), point, 32);
}

bool sign(std::span<u8, SIGNATURE_BYTES> signature,
          std::span<const u8, SECRET_KEY_BYTES> secret_key,
          std::span<const u8> message) {
    ensure_sodium();
    u8 expanded[64];
    expand_seed(secret_key.data(), expanded);
    u8 point[32];
    public_point(expanded, point);
    if (sodium_memcmp(point, secret_key.data() + SEED_BYTES, 32) != 0) {
        sodium_memzero(expanded, sizeof expanded);
        sodium_memzero(signature.data(), SIGNATURE_BYTES);
        return false;
    }
    u8 a[32], r[32], k[32], s[32], R[32];
    reduce32(expanded, a);
    hash_to_scalar(expanded + 32, 32, nullptr, 0, message, r);
    if (crypto_scalarmult_ed25519_base_noclamp(R, r) != 0) memcpy(R, IDENTITY, 32);  // r = 0
    hash_to_scalar(R, 32, point, 32, message, k);
    crypto_core_ed25519_scalar_mul(s, k, a);
    crypto_core_ed25519_scalar_add(s, s, r);
    memcpy(signature.data(), R, 32);
    memcpy(signature.data() + 32, s, 32);
    sodium_memzero(expanded, sizeof expanded);
    sodium_memzero(a, sizeof a);
    sodium_memzero(r, sizeof r);
    sodium_memzero(k, sizeof k);
    sodium_memzero(s, sizeof s);
    return true;
}

bool verify(std::span<const u8, SIGNATURE_BYTES> signature,
            std::span<const u8, PUBLIC_KEY_BYTES> public_key,
            std::span<const u8> message) {
    ensure_sodium();
    const u8* R = signature.data();
    const u8* S = signature.data() + 32;
    const u8* A = public_key.data();
    if (!scalar_is_canonical(S)) return false;
    if (crypto_core_ed25519_is_valid_point(A) != 1) return false;
    u8 k[32];
    hash_to_scalar(R, 32, A, 32, message, k);
    // Both products may be the neutral element (S = 0, k = 0), which libsodium reports as a
    // failure; A itself is known to be valid here. R must equal the canonical encoding of
    // [S]B - [k]A byte for byte.
    u8 sb[32], ka[32], expected[32];
    if (crypto_scalarmult_ed25519_base_noclamp(sb, S) != 0) memcpy(sb, IDENTITY, 32);
    if (crypto_scalarmult_ed25519_noclamp(ka, k, A) != 0) memcpy(ka, IDENTITY, 32);
    if (crypto_core_ed25519_sub(expected, sb, ka) != 0) return false;
    return memcmp(expected, R, 32) == 0;
}

}  // namespace tarvik::eddsa
