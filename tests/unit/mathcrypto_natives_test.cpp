// The Hash, Crypto and Util natives called through their registry entries with inputs a script
// cannot write: strings with embedded zero bytes, blocks of wider elements, a block without
// storage, and key material given as blocks. Errors are observed through the error trap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/native_api.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

using test::text_of;

struct Result {
    Value value;
    u32 code;  // the raised error code, or 0xFFFF when none was raised
};

Result call(u32 module, u32 fn, std::vector<Value> args) {
    NativeEntry* e = test::native_entry(module, fn);
    ScopedErrorTrap trap;
    Value v = native_function(e)(args.data(), u32(args.size()));
    return {v, trap.raised() ? trap.code() : 0xFFFFu};
}

// The text result of a call that must not raise; the result is released.
std::string text_result(u32 module, u32 fn, std::vector<Value> args) {
    Result r = call(module, fn, std::move(args));
    EXPECT_EQ(r.code, 0xFFFFu);
    std::string s = text_of(r.value);
    release_value(r.value);
    return s;
}

i64 int_result(u32 module, u32 fn, std::vector<Value> args) {
    Result r = call(module, fn, std::move(args));
    EXPECT_EQ(r.code, 0xFFFFu);
    EXPECT_TRUE(is_int(r.value));
    const i64 n = is_int(r.value) ? int_of(r.value) : 0;
    release_value(r.value);
    return n;
}

Value bytes_string(const std::string& s) { return new_string_from(s.data(), u32(s.size())); }

Value block_of(const std::string& bytes, u32 element_size) {
    Value b = new_block(u32(bytes.size() / element_size), element_size);
    memcpy(block_data(b), bytes.data(), bytes.size());
    return b;
}

std::string counting(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i);
    return s;
}

enum HashFn : u32 { SHA256 = 0, BLAKE2B, BLAKE2S, XXHASH32, ADLER32, CRC32, CRC32C, XXHASH64, SIPHASH, SHA1, SHA512, MD5 };
constexpr u32 HASH = MODULE_NUMBER_HASH;
constexpr u32 CRYPTO = MODULE_NUMBER_CRYPTO;
constexpr u32 UTIL = MODULE_NUMBER_UTIL;

TEST(HashNatives, EmbeddedZerosAndWideElementsAreHashedAsBytes) {
    Value zeros = bytes_string(std::string("a\0b", 3));
    EXPECT_EQ(text_result(HASH, SHA1, {zeros}), "4a3dec2d1f8245280855c42db0ee4239f917fdb8");
    EXPECT_EQ(text_result(HASH, MD5, {zeros}), "70350f6027bce3713f6b76473084309b");
    // Three elements of four bytes are twelve bytes.
    const std::string twelve = "abcdefghijkl";
    Value wide = block_of(twelve, 4);
    Value text = bytes_string(twelve);
    for (u32 fn : {SHA256, BLAKE2B, BLAKE2S, SHA1, SHA512, MD5})
        EXPECT_EQ(text_result(HASH, fn, {wide}), text_result(HASH, fn, {text})) << fn;
    for (u32 fn : {XXHASH32, ADLER32, CRC32, CRC32C, XXHASH64})
        EXPECT_EQ(int_result(HASH, fn, {wide}), int_result(HASH, fn, {text})) << fn;
    // Xxhash64 without a seed is the runtime's own string hash.
    EXPECT_EQ(u64(int_result(HASH, XXHASH64, {text})), string_hash(text));
    for (Value v : {zeros, wide, text}) release_value(v);
}

TEST(HashNatives, SipHashReferenceKeyWithZeroBytes) {
    // Key 00..0f and message 00..0e from the SipHash paper's vectors.
    Value key = bytes_string(counting(16));
    Value message = bytes_string(counting(15));
    EXPECT_EQ(u64(int_result(HASH, SIPHASH, {message, key})), 0xA129CA6149BE45E5ULL);
    release_value(key);
    release_value(message);
}

TEST(HashNatives, BlockWithoutStorage) {
    // A block whose storage could not be had: nil without an error, except for SipHash24.
    static HeapCell empty{CELL_STATIC, 0, TYPE_BLOCK, 0, 0, 1};
    Value key = bytes_string(counting(16));
    for (u32 fn : {SHA256, BLAKE2B, BLAKE2S, XXHASH32, ADLER32, CRC32, CRC32C, XXHASH64, SHA1, SHA512, MD5}) {
        Result r = call(HASH, fn, {cell_value(&empty)});
        EXPECT_EQ(r.code, 0xFFFFu) << fn;
        EXPECT_TRUE(is_nil(r.value)) << fn;
    }
    Result r = call(HASH, SIPHASH, {cell_value(&empty), key});
    EXPECT_EQ(r.code, u32(ERR_INVALID_ARGUMENTS));
    EXPECT_EQ(r.value, NULL_VALUE);
    release_value(key);
}

enum CryptoFn : u32 { ENCRYPT = 0, DECRYPT, RANDOM_BYTES, HMAC_SHA256, HMAC_SHA1, HMAC_SHA512, ED_KEY_PAIR, ED_SIGN, ED_VERIFY };

TEST(CryptoNatives, KeysAsBlocksMustHaveOneByteElements) {
    Value plain = bytes_string("secret");
    Value n = make_immediate_int(6);
    Value narrow = block_of(std::string(32, 'k'), 1);
    Value wide = block_of(std::string(32, 'k'), 2);  // 16 elements of 2 bytes: 32 bytes, refused
    Result sealed = call(CRYPTO, ENCRYPT, {plain, n, narrow});
    ASSERT_EQ(sealed.code, 0xFFFFu);
    Result refused = call(CRYPTO, ENCRYPT, {plain, n, wide});
    EXPECT_EQ(refused.code, u32(ERR_INVALID_ARGUMENTS));
    EXPECT_EQ(refused.value, NULL_VALUE);

    Value cipher = get_member_by_hash(sealed.value, name_hash_const("Cipher"));
    Value nonce = get_member_by_hash(sealed.value, name_hash_const("Nonce"));
    Value tag = get_member_by_hash(sealed.value, name_hash_const("Tag"));
    ASSERT_TRUE(is_block(cipher) && is_block(nonce) && is_string(tag));
    EXPECT_EQ(block_element_size(cipher), 1u);
    Result opened = call(CRYPTO, DECRYPT, {cipher, n, narrow, nonce, tag});
    ASSERT_EQ(opened.code, 0xFFFFu);
    EXPECT_EQ(get_member_by_hash(opened.value, name_hash_const("Ok")), TRUE_VALUE);
    Value out = get_member_by_hash(opened.value, name_hash_const("Plain"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block_data(out)), block_count(out)), "secret");
    EXPECT_EQ(call(CRYPTO, DECRYPT, {cipher, n, wide, nonce, tag}).code, u32(ERR_INVALID_ARGUMENTS));
    // A tag text is read up to its first zero byte.
    Value cut_tag = bytes_string(text_of(tag).substr(0, 16) + std::string(1, '\0') + text_of(tag).substr(17));
    EXPECT_EQ(call(CRYPTO, DECRYPT, {cipher, n, narrow, nonce, cut_tag}).code, u32(ERR_INVALID_ARGUMENTS));
    for (Value v : {plain, narrow, wide, sealed.value, opened.value, cut_tag}) release_value(v);
}

TEST(CryptoNatives, SigningKeyTextEndsAtItsFirstZeroByte) {
    Result pair = call(CRYPTO, ED_KEY_PAIR, {});
    ASSERT_EQ(pair.code, 0xFFFFu);
    const std::string secret = text_of(get_member_by_hash(pair.value, name_hash_const("SecretKey")));
    Value pub = retained(get_member_by_hash(pair.value, name_hash_const("PublicKey")));
    Value message = bytes_string(std::string("m\0n", 3));
    Value key_with_tail = bytes_string(secret + std::string(1, '\0') + "junk");
    const std::string sig = text_result(CRYPTO, ED_SIGN, {key_with_tail, message});
    Value sig_value = bytes_string(sig);
    Result ok = call(CRYPTO, ED_VERIFY, {sig_value, pub, message});
    EXPECT_EQ(ok.value, TRUE_VALUE);
    // The message's zero byte and what follows are signed too.
    Value shorter = bytes_string("m");
    EXPECT_EQ(call(CRYPTO, ED_VERIFY, {sig_value, pub, shorter}).value, FALSE_VALUE);
    for (Value v : {pair.value, pub, message, key_with_tail, sig_value, shorter}) release_value(v);
}

enum UtilFn : u32 { HEX_TO_ASC = 8, UUID_FROM_BYTES = 20 };

TEST(UtilNatives, UuidFromWideBlockAndTextsEndingAtZero) {
    Value wide = block_of(counting(16), 4);  // 4 elements of 4 bytes
    EXPECT_EQ(text_result(UTIL, UUID_FROM_BYTES, {wide}), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    Value fifteen = block_of(counting(15), 1);
    Result r = call(UTIL, UUID_FROM_BYTES, {fifteen});
    EXPECT_TRUE(is_nil(r.value));
    Value hex = bytes_string("41004200");
    EXPECT_EQ(text_result(UTIL, HEX_TO_ASC, {hex}), "A");
    for (Value v : {wide, fifteen, hex}) release_value(v);
}

}  // namespace
}  // namespace tarvik
