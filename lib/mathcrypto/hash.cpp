// The Hash module (module 3): digests and checksums of strings and blocks.
//
// Every native reads its first argument as bytes: a string's own bytes (embedded zeros
// included) or a block's count times element size bytes. Digests come back as lower-case hex
// text, checksums and 32-bit hashes as non-negative ints, 64-bit hashes as the signed
// reading of their 64 bits. Inputs above 1 GiB are refused.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <zlib.h>

#include "lib/mathcrypto/hash_blake2b.h"
#include "lib/mathcrypto/hash_digest.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u64 MAX_HASH_INPUT = 0x40000000;  // 1 GiB
constexpr const char* INPUT_TYPE_TEXT = "Hash input must be a string or block";

enum class Input { Ok, Stop };

// Reads the data argument. Stop means the native returns at once with *result: a wrong type
// raises error 3 (with the module's text), an over-long input error 6, and a block without
// storage gives nil. SipHash24 reports the last two as error 3 instead.
Input read_input(const Value* args, u32 argc, bool siphash, std::string_view* bytes, Value* result) {
    const Value v = arg(args, argc, 0);
    if (!is_string(v) && !is_block(v)) {
        raise_type_error(ERR_INVALID_ARGUMENTS, INPUT_TYPE_TEXT, v);
        *result = NULL_VALUE;
        return Input::Stop;
    }
    if (is_block(v) && block_data(v) == nullptr) {
        if (siphash) {
            *result = native_raise_code(ERR_INVALID_ARGUMENTS);
        } else {
            *result = nil_value();
        }
        return Input::Stop;
    }
    *bytes = *arg_bytes(args, argc, 0);
    if (bytes->size() > MAX_HASH_INPUT) {
        *result = native_raise_code(siphash ? ERR_INVALID_ARGUMENTS : ERR_RUNTIME);
        return Input::Stop;
    }
    return Input::Ok;
}


Value hex_result(const u8* digest, size_t n) {
    char text[2 * 64 + 1];
    hex_lower(digest, n, text);
    return new_string_from(std::string_view(text, 2 * n));
}

// The optional integer argument at 1: present when given as an int (immediate or boxed).
bool int_argument(const Value* args, u32 argc, i64* out) {
    if (argc < 2 || !is_int(args[1])) return false;
    *out = int_of(args[1]);
    return true;
}

// The natives in table order follow. Each reads its input first; *result then holds what to
// return when the input stops the call.

Value hash_sha256(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, in.data(), in.size());  // whole blocks straight from the input
    u8 digest[32];
    sha256_final(&ctx, digest);
    return hex_result(digest, 32);
}

Value hash_blake2b(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    i64 size = 32;
    if (int_argument(args, argc, &size) && (size < 1 || size > 64))
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    u8 digest[64];
    blake2b(in.data(), in.size(), digest, size_t(size));
    return hex_result(digest, size_t(size));
}

Value hash_blake2s(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    static constexpr u32 IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    u32 h[8];
    memcpy(h, IV, sizeof h);
    h[0] ^= 0x01010020u;  // digest length 32, no key, fan-out 1, depth 1
    const u8* p = data_of(in);
    u64 left = in.size(), t = 0;
    while (left > 64) {
        t += 64;
        blake2s_compress(h, p, u32(t), u32(t >> 32), 0);
        p += 64;
        left -= 64;
    }
    u8 last[64] = {};
    if (left > 0) memcpy(last, p, left);
    t += left;
    blake2s_compress(h, last, u32(t), u32(t >> 32), 0xFFFFFFFFu);
    u8 digest[32];
    memcpy(digest, h, 32);  // little-endian words
    return hex_result(digest, 32);
}

Value hash_xxhash32(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    i64 seed = 0;
    int_argument(args, argc, &seed);
    return new_int(i64(xxhash32(in.data(), in.size(), u32(u64(seed)))));
}

Value hash_adler32(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    return new_int(i64(adler32_z(1, data_of(in), in.size())));
}

Value hash_crc32(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    return new_int(i64(crc32_z(0, data_of(in), in.size())));
}

Value hash_crc32c(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    return new_int(i64(crc32c(in.data(), i64(in.size()))));
}

Value hash_xxhash64(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    i64 seed = 0;
    int_argument(args, argc, &seed);
    return new_int(i64(xxhash64(in.data(), in.size(), u64(seed))));
}

Value hash_siphash24(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, true, &in, &result) == Input::Stop) return result;
    const auto key = arg_string(args, argc, 1);
    if (!key || key->size() != 16) return native_raise_code(ERR_INVALID_ARGUMENTS);
    return new_int(i64(siphash(in.data(), in.size(), data_of(*key))));
}

Value hash_sha1(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    u8 digest[SHA1_DIGEST_BYTES];
    sha1(in.data(), in.size(), digest);
    return hex_result(digest, sizeof digest);
}

Value hash_sha512(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    u8 digest[SHA512_DIGEST_BYTES];
    sha512(in.data(), in.size(), digest);
    return hex_result(digest, sizeof digest);
}

Value hash_md5(Value* args, u32 argc) {
    std::string_view in;
    Value result;
    if (read_input(args, argc, false, &in, &result) == Input::Stop) return result;
    u8 digest[MD5_DIGEST_BYTES];
    md5(in.data(), in.size(), digest);
    return hex_result(digest, sizeof digest);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Sha256", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, hash_sha256,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Blake2b", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, hash_blake2b,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  2 */ native("Blake2s", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, hash_blake2s,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  3 */ native("Xxhash32", NATIVE_PURE, 1, 1, hash_xxhash32,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  4 */ native("Adler32", NATIVE_PURE, 1, 0, hash_adler32,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  5 */ native("Crc32", NATIVE_PURE, 1, 0, hash_crc32,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  6 */ native("Crc32c", NATIVE_PURE, 1, 0, hash_crc32c,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  7 */ native("Xxhash64", NATIVE_PURE, 1, 1, hash_xxhash64,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  8 */ native("SipHash24", NATIVE_PURE, 2, 0, hash_siphash24,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_STRING>),
    /*  9 */ native("Sha1", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, hash_sha1,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 10 */ native("Sha512", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, hash_sha512,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 11 */ native("Md5", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, hash_md5,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
};

}  // namespace

NativeModule MODULE_HASH = native_module<MODULE_NUMBER_HASH, rows>("Hash");

}  // namespace tarvik
