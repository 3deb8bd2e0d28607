// The Util module (module 8): encodings, identifiers, comparison and semantic versions.
//
// Base64 (standard and URL-safe), Base32 and hex convert between bytes and text; decoders
// answer malformed text with nil, never an error. UUIDs of version 4 and 7 and Nanoids come
// from the operating system's generator. Compare, Coalesce and CoalesceEmpty work on any
// values; CompareVersions, VersionSatisfies and VersionMax read semantic versions and ranges
// (lib/mathcrypto/util_semver.h).
//
// Parameters declared string, block or array arrive as that type or nil; nil reads as empty.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include "lib/mathcrypto/util_encoding.h"
#include "lib/mathcrypto/util_semver.h"
#include "platform/platform.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr const char* ENCODER_TYPE_TEXT = "Base64 input must be a string or block";
constexpr u64 MAX_ENCODER_INPUT = 0x10000000;
constexpr u64 MAX_HEX_INPUT = 0x3FFFFFFF;
constexpr char NANOID_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr i64 NANOID_DEFAULT_LENGTH = 21;
constexpr i64 NANOID_MAX_LENGTH = 1024;


// A text argument: the string's bytes; nil (or anything else) reads as empty.
std::string_view text_arg(const Value* args, u32 argc, u32 i) {
    return arg_string(args, argc, i).value_or(std::string_view());
}

// A block argument's bytes (count times element size); nil reads as empty.
std::string_view block_arg(const Value* args, u32 argc, u32 i) {
    const Value v = arg(args, argc, i);
    if (!is_block(v)) return {};
    return *arg_bytes(args, argc, i);
}

// An optional flag: true only for a bool that is true.
bool flag_arg(const Value* args, u32 argc, u32 i) {
    const Value v = arg(args, argc, i);
    return value_type(v) == TYPE_BOOL && value_truthy(v);
}

// A counted scratch buffer of n bytes (at least one), freed when it goes out of scope. Null
// after error 8 (or 6 for a size beyond the allocator's range) has been raised.
class Scratch {
public:
    explicit Scratch(u64 n) : p_(static_cast<u8*>(counted_calloc(i64(n > 0 ? n : 1)))) {}
    ~Scratch() { counted_free(p_); }
    u8* get() const { return p_; }
    char* chars() const { return reinterpret_cast<char*>(p_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

private:
    u8* p_;
};

// A string of the bytes up to their first zero byte (the decoders' string results).
Value string_up_to_nul(const u8* bytes, size_t n) {
    const char* text = reinterpret_cast<const char*>(bytes);
    return new_string_from(std::string_view(text, strnlen(text, n)));
}

// A block of one-byte elements holding a copy of the bytes. nil when the block total would be
// reached; allocation failure raises error 8 (new_block) and gives no value.
Value block_of(const u8* bytes, size_t n) {
    Value b = new_block(u32(n), 1);
    if (!is_block(b)) return b;
    if (block_data(b) == nullptr) {
        release_value(b);
        return NULL_VALUE;
    }
    if (n > 0) memcpy(block_data(b), bytes, n);
    return b;
}

// ---- Base64 and Base32 ---------------------------------------------------------------------

using EncodedLength = size_t (*)(size_t n, bool variant);
using Encode = void (*)(const u8* in, size_t n, char* out, bool variant);

Value encode_native(const Value* args, u32 argc, EncodedLength length, Encode encode, bool variant) {
    const auto in = arg_bytes(args, argc, 0);
    if (!in) {
        raise_type_error(ERR_INVALID_ARGUMENTS, ENCODER_TYPE_TEXT, arg(args, argc, 0));
        return NULL_VALUE;
    }
    if (in->size() > MAX_ENCODER_INPUT) return nil_value();
    const size_t n = length(in->size(), variant);
    Scratch out(n);
    if (!out.get()) return NULL_VALUE;
    encode(data_of(*in), in->size(), out.chars(), variant);
    return new_string_from(std::string_view(out.chars(), n));
}

size_t base32_length(size_t n, bool) { return base32_encoded_length(n); }
void base32_encoder(const u8* in, size_t n, char* out, bool) { base32_encode(in, n, out); }

Value util_base64_encode(Value* args, u32 argc) {
    return encode_native(args, argc, base64_encoded_length, base64_encode, false);
}
Value util_base64_url_encode(Value* args, u32 argc) {
    return encode_native(args, argc, base64_encoded_length, base64_encode, true);
}
Value util_base32_encode(Value* args, u32 argc) {
    return encode_native(args, argc, base32_length, base32_encoder, false);
}

using Capacity = size_t (*)(size_t len);
using Decode = bool (*)(const char* text, size_t len, bool strict, u8* out, size_t* out_len);

Value decode_native(const Value* args, u32 argc, Capacity capacity, Decode decode, bool as_block) {
    const std::string_view text = text_arg(args, argc, 0);
    const bool strict = flag_arg(args, argc, 1);
    Scratch out(u64(capacity(text.size())) + 1);
    if (!out.get()) return NULL_VALUE;
    size_t n = 0;
    if (!decode(text.data(), text.size(), strict, out.get(), &n)) return nil_value();
    return as_block ? block_of(out.get(), n) : string_up_to_nul(out.get(), n);
}

Value util_base64_decode_string(Value* args, u32 argc) {
    return decode_native(args, argc, base64_decode_capacity, base64_decode, false);
}
Value util_base64_decode_block(Value* args, u32 argc) {
    return decode_native(args, argc, base64_decode_capacity, base64_decode, true);
}
Value util_base32_decode_string(Value* args, u32 argc) {
    return decode_native(args, argc, base32_decode_capacity, base32_decode, false);
}
Value util_base32_decode_block(Value* args, u32 argc) {
    return decode_native(args, argc, base32_decode_capacity, base32_decode, true);
}

// ---- Hex -----------------------------------------------------------------------------------

Value hex_text_of(std::string_view bytes, bool upper) {
    if (bytes.size() > MAX_HEX_INPUT) return native_raise_code(ERR_RUNTIME);
    Scratch out(2 * u64(bytes.size()));
    if (!out.get()) return NULL_VALUE;
    hex_encode(data_of(bytes), bytes.size(), out.chars(), upper);
    return new_string_from(std::string_view(out.chars(), 2 * bytes.size()));
}

Value util_asc_to_hex(Value* args, u32 argc) { return hex_text_of(text_arg(args, argc, 0), flag_arg(args, argc, 1)); }

Value util_bin_to_hex(Value* args, u32 argc) { return hex_text_of(block_arg(args, argc, 0), false); }

Value util_hex_to_asc(Value* args, u32 argc) {
    const std::string_view text = text_arg(args, argc, 0);
    if (text.size() % 2 != 0) return nil_value();
    Scratch out(text.size() / 2);
    if (!out.get()) return NULL_VALUE;
    if (!hex_decode(text.data(), text.size(), out.get())) return nil_value();
    return string_up_to_nul(out.get(), text.size() / 2);
}

Value util_hex_to_bin(Value* args, u32 argc) {
    const std::string_view text = text_arg(args, argc, 0);
    if (text.size() % 2 != 0) return nil_value();
    Value b = new_block(u32(text.size() / 2), 1);
    if (!is_block(b)) return b;  // the block total would be reached: nil
    if (block_data(b) == nullptr) {
        release_value(b);
        return NULL_VALUE;
    }
    if (!hex_decode(text.data(), text.size(), block_data(b))) {
        release_value(b);
        return nil_value();
    }
    return b;
}

// ---- Identifiers ---------------------------------------------------------------------------

bool random_or_raise(u8* p, size_t n) {
    if (platform_random_bytes(p, n)) return true;
    raise_code(ERR_RUNTIME);
    return false;
}

Value uuid_text(const u8 bytes[16]) {
    char text[UUID_TEXT_LENGTH];
    uuid_format(bytes, text);
    return new_string_from(std::string_view(text, UUID_TEXT_LENGTH));
}

Value util_uuid(Value*, u32) {
    u8 bytes[16];
    if (!random_or_raise(bytes, 16)) return NULL_VALUE;
    uuid_set_version(bytes, 4);
    return uuid_text(bytes);
}

Value util_uuid7(Value*, u32) {
    const u64 ms = platform_wall_clock_ns() / 1000000;
    u8 bytes[16];
    if (!random_or_raise(bytes + 6, 10)) return NULL_VALUE;
    for (int i = 0; i < 6; ++i) bytes[i] = u8(ms >> (40 - 8 * i));  // 48-bit big-endian
    uuid_set_version(bytes, 7);
    return uuid_text(bytes);
}

Value util_nanoid(Value* args, u32 argc) {
    i64 length = NANOID_DEFAULT_LENGTH;
    if (argc > 0 && is_int(args[0])) {
        length = i64(u32(u64(int_of(args[0]))));
        if (length < 1 || length > NANOID_MAX_LENGTH) return nil_value();
    }
    u8 bytes[NANOID_MAX_LENGTH];
    if (!random_or_raise(bytes, size_t(length))) return NULL_VALUE;
    char text[NANOID_MAX_LENGTH];
    // 64 characters: byte AND 63 picks each with equal chance.
    for (i64 i = 0; i < length; ++i) text[i] = NANOID_ALPHABET[bytes[i] & 63];
    return new_string_from(std::string_view(text, size_t(length)));
}

Value util_uuid_is_valid(Value* args, u32 argc) {
    const std::string_view text = text_arg(args, argc, 0);
    return make_bool(uuid_parse(text.data(), text.size()));
}

Value util_uuid_to_bytes(Value* args, u32 argc) {
    const std::string_view text = text_arg(args, argc, 0);
    u8 bytes[16];
    if (!uuid_parse(text.data(), text.size(), bytes)) return nil_value();
    return block_of(bytes, 16);
}

Value util_uuid_from_bytes(Value* args, u32 argc) {
    const std::string_view bytes = block_arg(args, argc, 0);
    if (bytes.size() != 16 || bytes.data() == nullptr) return nil_value();
    return uuid_text(data_of(bytes));
}

// ---- Comparison and coalescing -------------------------------------------------------------

Value util_compare(Value* args, u32 argc) {
    const Value a = arg(args, argc, 0), b = arg(args, argc, 1);
    if (values_equal(a, b)) return make_immediate_int(0);
    if (native_failed()) return NULL_VALUE;  // nested too deep: raised once, compared no further
    return make_immediate_int(apply_comparison(a, b, 2) ? -1 : 1);
}

bool is_empty_value(Value v) {
    if (v == NULL_VALUE || is_nil(v)) return true;
    if (is_int(v)) return int_of(v) == 0;
    if (is_float(v)) return float_of(v) == 0.0;  // 0.0 and -0.0; NaN is present
    if (is_string(v)) return string_length(v) == 0;
    if (is_array(v)) return array_count(v) == 0;
    if (is_cell_of(v, TYPE_OBJECT)) return object_table_of(v)->count == 0;
    return false;
}

bool is_absent(Value v) { return v == NULL_VALUE || is_nil(v); }

// The first argument (or, for one array argument, the first element) that is present - not
// nil, or with `skip_empty` not empty either - as a new reference; nil when there is none.
Value coalesce(const Value* args, u32 argc, bool skip_empty) {
    auto missing = skip_empty ? is_empty_value : is_absent;
    if (argc == 1 && is_array(args[0])) {
        const Value a = args[0];
        const u32 n = array_count(a);
        if (is_typed_array(a)) {  // raw numbers: never nil, empty when zero
            for (u32 i = 0; i < n; ++i) {
                const f64 x = typed_array_items(a)[i];
                if (!skip_empty || x != 0.0) return new_float(x);
            }
            return nil_value();
        }
        for (u32 i = 0; i < n; ++i)
            if (!missing(array_items(a)[i])) return retained(array_items(a)[i]);
        return nil_value();
    }
    for (u32 i = 0; i < argc; ++i)
        if (!missing(args[i])) return retained(args[i]);
    return nil_value();
}

Value util_coalesce(Value* args, u32 argc) { return coalesce(args, argc, false); }
Value util_coalesce_empty(Value* args, u32 argc) { return coalesce(args, argc, true); }

// ---- Semantic versions ---------------------------------------------------------------------

Value util_compare_versions(Value* args, u32 argc) {
    return make_immediate_int(semver_compare(text_arg(args, argc, 0), text_arg(args, argc, 1)));
}

Value util_version_satisfies(Value* args, u32 argc) {
    return make_bool(semver_satisfies(text_arg(args, argc, 0), text_arg(args, argc, 1)));
}

Value util_version_max(Value* args, u32 argc) {
    const Value list = arg(args, argc, 0);
    const std::string_view range = text_arg(args, argc, 1);
    if (!is_array(list) || is_typed_array(list)) return nil_value();  // typed items are numbers
    Value best = NULL_VALUE;
    const u32 n = array_count(list);
    for (u32 i = 0; i < n; ++i) {
        const Value v = array_items(list)[i];
        if (!is_string(v)) continue;
        const std::string_view text(string_chars(v), string_length(v));
        if (!semver_satisfies(text, range)) continue;
        if (best == NULL_VALUE ||
            semver_compare(text, std::string_view(string_chars(best), string_length(best))) == 1)
            best = v;
    }
    return best == NULL_VALUE ? nil_value() : retained(best);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Base64Encode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_base64_encode,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Base64UrlEncode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_base64_url_encode,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  2 */ native("Base64DecodeString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, util_base64_decode_string,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /*  3 */ native("Base64DecodeBlock", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, util_base64_decode_block,
        sig<TYPE_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /*  4 */ native("Uuid", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, util_uuid,
        sig<TYPE_STRING>),
    /*  5 */ native("Nanoid", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 1, util_nanoid,
        sig<TYPE_STRING, TYPE_INT>),
    /*  6 */ native("Compare", NATIVE_PURE, 2, 0, util_compare,
        sig<TYPE_INT, TYPE_ANY, TYPE_ANY>),
    /*  7 */ native("AscToHex", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, util_asc_to_hex,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /*  8 */ native("HexToAsc", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_hex_to_asc,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("BinToHex", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_bin_to_hex,
        sig<TYPE_STRING, TYPE_BLOCK>),
    /* 10 */ native("HexToBin", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_hex_to_bin,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 11 */ native("Coalesce", NATIVE_PURE, 1, NATIVE_VARIADIC, util_coalesce,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /* 12 */ native("CoalesceEmpty", NATIVE_PURE, 1, NATIVE_VARIADIC, util_coalesce_empty,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /* 13 */ native("Base32Encode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_base32_encode,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 14 */ native("Base32DecodeString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, util_base32_decode_string,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /* 15 */ native("Base32DecodeBlock", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, util_base32_decode_block,
        sig<TYPE_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /* 16 */ native("CompareVersions", NATIVE_PURE, 2, 0, util_compare_versions,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 17 */ native("Uuid7", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, util_uuid7,
        sig<TYPE_STRING>),
    /* 18 */ native("UuidIsValid", NATIVE_PURE, 1, 0, util_uuid_is_valid,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 19 */ native("UuidToBytes", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_uuid_to_bytes,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 20 */ native("UuidFromBytes", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, util_uuid_from_bytes,
        sig<TYPE_STRING, TYPE_BLOCK>),
    /* 21 */ native("VersionSatisfies", NATIVE_PURE, 2, 0, util_version_satisfies,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 22 */ native("VersionMax", NATIVE_PURE, 2, 0, util_version_max,
        sig<TYPE_STRING, TYPE_ARRAY, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_UTIL = native_module<MODULE_NUMBER_UTIL, rows>("Util");

}  // namespace tarvik
