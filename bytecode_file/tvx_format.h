// The .tvx bytecode file: one compiled program or module in a fixed little-endian layout that
// every writer and reader of the system shares.
//
//   [0, 192)                 TvxHeader (written and read field by field, never as a struct)
//   bundles only: u16 count at 192, then count BundleTocEntry records of 152 bytes from 194
//   [main_start, main_end)   the main section: the string pool, then the main chunk
//   bundles only:            the dependencies' main sections, back to back, in table order
//
// String pool: u16 count, then per entry u8 kind (1: the string was a static cell), u64 hash,
// u32 length, the bytes.
// Chunk: u8 0xA5, u32 bytecode version, u16 constant count, u32 code length, u16 flags (bit 0
// debug names follow, bit 1 JIT IR follows, bit 2 local scopes follow), the constants, the
// code, [u8 name count, per register u32 length and bytes], [u8 IR register count, u32 IR
// length, IR bytes], [u32 scope count, per scope u32 name length, the name's bytes, u8
// register, u32 start, u32 end]. Local scopes came with chunk version 1.0.0.10: a chunk that
// carries them is written with that version, which older readers refuse (they could not skip
// the block); every other chunk keeps TVX_COMPILER_VERSION, so a file without debug
// information stays readable by them.
// Value: u32 tag; POOL_REF_TAG and a u16 pool index, or a one-bit TypeMask, a u8 flag and the
// payload of that type (see tvx_writer.cpp and tvx_reader.cpp).
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// The packed version a.b.c.d = a<<24 | b<<16 | c<<8 | d of the compiler that writes files.
constexpr u32 TVX_COMPILER_VERSION = 0x01000009;
// Readers accept files and chunks written by these compiler versions.
constexpr u32 TVX_OLDEST_READABLE = 0x01000008;
constexpr u32 TVX_NEWEST_READABLE = 0x01000009;
// The version of a chunk that carries local scopes, and the newest chunk version readers take.
constexpr u32 TVX_LOCAL_SCOPES_VERSION = 0x0100000A;
constexpr u32 TVX_NEWEST_READABLE_CHUNK = TVX_LOCAL_SCOPES_VERSION;

constexpr u32 TVX_HEADER_SIZE = 192;
constexpr char TVX_MAGIC[4] = {'T', 'V', 'S', '2'};
constexpr u32 TVX_FLAG_BUNDLE = 0x1;
constexpr u32 TVX_NAME_BYTES = 32;          // header name field; at most 31 characters
constexpr u32 TVX_MAX_MAIN_SECTION = 0xA00000;

// Header field offsets that the signature code addresses directly.
constexpr u32 TVX_SIG_ALG_OFFSET = 82;
constexpr u32 TVX_PUBLIC_KEY_OFFSET = 84;
constexpr u32 TVX_SIGNATURE_OFFSET = 116;
constexpr u32 TVX_SIGNATURE_END = 180;

// sig_alg values.
constexpr u8 TVX_SIG_NONE = 0;
constexpr u8 TVX_SIG_EDDSA = 2;

// Bundles.
constexpr u32 TVX_BUNDLE_COUNT_OFFSET = 192;
constexpr u32 TVX_BUNDLE_TOC_OFFSET = 194;
constexpr u32 TVX_BUNDLE_ENTRY_SIZE = 152;
constexpr u32 TVX_MAX_BUNDLE_DEPS = 1024;
constexpr u32 TVX_BUNDLE_NAME_BYTES = 64;

// Serialised values and chunks.
constexpr u32 POOL_REF_TAG = 0xFFFFFF01;
constexpr u8 TVX_CHUNK_MARKER = 0xA5;
constexpr u16 TVX_CHUNK_DEBUG_NAMES = 0x1;
constexpr u16 TVX_CHUNK_JIT_IR = 0x2;
constexpr u16 TVX_CHUNK_LOCAL_SCOPES = 0x4;  // honoured in chunks of TVX_LOCAL_SCOPES_VERSION on
constexpr u32 TVX_MAX_POOL_STRINGS = 65535;
constexpr u32 TVX_MAX_STRING_LENGTH = 0x10000000;     // pool strings and string constants stay below
constexpr u32 TVX_MAX_CONSTANTS = 16384;
constexpr u32 TVX_MAX_CODE_LENGTH = 0xA00000;
constexpr u32 TVX_MAX_DEBUG_NAMES = 128;
constexpr u32 TVX_MAX_DEBUG_NAME_LENGTH = 0x10000000;
constexpr u32 TVX_MAX_JIT_IR_LENGTH = 0xA00000;
constexpr u32 TVX_MAX_ITEMS = 10000000;               // arrays and objects stay below, classes at most
constexpr i32 TVX_MAX_NESTING = 64;                   // chunks and values nest below this depth

// Function flags that only a running program sets; readers clear them.
constexpr u32 TVX_RUNTIME_ONLY_FUNCTION_FLAGS = 0x20 | 0x40;

// The header in memory; the reserved bytes are not kept.
struct TvxHeader {
    char magic[4];
    u32 version;     // PackedVersion of the package
    u32 compiler;    // PackedVersion of the compiler that wrote the file
    char name[TVX_NAME_BYTES];
    u32 flags;
    u64 entry;       // name hash of Main when the main chunk defines it, else 0
    u32 main_start, pool_start, pool_end, code_start, code_end, main_end;
    u8 sig_alg;
    u8 public_key[32];
    u8 signature[64];
};

// One packed dependency of a bundle, as its table stores it.
struct BundleTocEntry {
    char name[TVX_BUNDLE_NAME_BYTES];
    u32 version;
    u64 offset;      // absolute offset of the dependency's main section in the bundle
    u32 size;
    u8 digest[32];   // SHA-256 of the whole dependency file as it was packed
    u8 signed_alg;   // the dependency's sig_alg
    u8 public_key[32];
};

// What a signature check finds.
enum SignatureStatus : u32 {
    SIG_UNSIGNED = 0,
    SIG_VALID_UNTRUSTED = 1,
    SIG_VALID_TRUSTED = 2,
    SIG_INVALID = 3,
    SIG_STRIPPED = 4,
    SIG_UNSUPPORTED = 5,
};

// "%u.%u.%u.%u" parts of a packed version.
inline u32 version_part(u32 packed, u32 index) { return (packed >> (24 - 8 * index)) & 0xFF; }

// Little-endian stores and loads of header fields.
inline void store_u16_le(u8* p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void store_u32_le(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}
inline void store_u64_le(u8* p, u64 v) {
    for (int i = 0; i < 8; i++) p[i] = u8(v >> (8 * i));
}
inline u16 load_u16_le(const u8* p) { return u16(p[0] | (p[1] << 8)); }
inline u32 load_u32_le(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline u64 load_u64_le(const u8* p) { return u64(load_u32_le(p)) | (u64(load_u32_le(p + 4)) << 32); }

// The 192 header bytes of an in-memory header, field by field (tvx_format.cpp).
void encode_tvx_header(const TvxHeader& header, u8 out[TVX_HEADER_SIZE]);
// The in-memory header of 192 header bytes; the name's last byte is forced to NUL.
void decode_tvx_header(const u8 bytes[TVX_HEADER_SIZE], TvxHeader* header);

// The 152 bytes of a bundle table entry, field by field (the reserved bytes zero).
void encode_bundle_entry(const BundleTocEntry& entry, u8 out[TVX_BUNDLE_ENTRY_SIZE]);
// The entry of 152 table bytes; the name's last byte is forced to NUL.
void decode_bundle_entry(const u8 bytes[TVX_BUNDLE_ENTRY_SIZE], BundleTocEntry* entry);

}  // namespace tarvik
