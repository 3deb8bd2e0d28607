// Package signatures and trusted keys.
//
// A signed .tvx file carries in its header the signer's 32-byte public key and a 64-byte
// EdDSA signature (edwards25519 with BLAKE2b-512, lib/mathcrypto/eddsa.h) over the 50-byte
// message "tarvik.tvx.sig.v1", a NUL byte and the SHA-256 of the whole file with the signature
// field (bytes 116..179) read as zeros. Trust comes from one public key built into the program
// and from the user's trusted_keys file: $TARVIK_TRUSTED_KEYS when set and non-empty, else
// .tarvik/trusted_keys under $USERPROFILE, else under $HOME. Its lines hold a 64-digit hex
// public key and, after spaces or tabs, a name; empty lines and lines starting with "#" are
// comments. Nothing is cached: every lookup reads the file again.
#pragma once

#include <cstdio>

#include "bytecode_file/tvx_format.h"

namespace tarvik {

constexpr u32 TRUSTED_KEYS_MAX_ENTRIES = 256;   // entries taken from the file per lookup
constexpr u32 TRUSTED_KEYS_LINE_BYTES = 256;    // longer lines are read in pieces
constexpr u32 TRUSTED_KEYS_PATH_BYTES = 1024;

// The public key built into the program and its display name.
extern const char BUILTIN_TRUSTED_KEY_HEX[65];
extern const char BUILTIN_TRUSTED_KEY_NAME[];

// The signed message of a file whose SHA-256 (signature field as zeros) is digest.
void signature_message(const u8 digest[32], u8 message[50]);

// SHA-256 of bytes [0, size) with bytes 116..179 read as zeros.
void tvx_signing_digest(const u8* bytes, u64 size, u8 digest[32]);

// The status of the file's signature. key_hex (65 bytes, may be null) receives the signer's
// key as lower-case hex when the signature was verified, else "". signer_name (64 bytes, may be
// null) receives the trusted signer's name, else "".
SignatureStatus verify_package_signature(const u8* bytes, u64 size, const TvxHeader& header,
                                         char* key_hex, char* signer_name);

// Signs the open output file in place: it holds the header and the sections with a zero
// signature field. False after a message when it cannot: the file is closed and `path` removed
// when the key or the file is refused, left as it is when the signature's write came up short
// (the command line ends with status 4 either way).
bool sign_tvx(FILE* file, const u8 secret_key[64], const char* path);

// 1 when the key is the built-in key or listed in the trusted_keys file (its name, at most 63
// characters, copied into name when given), else 0.
int lookup_trusted_key(const u8 public_key[32], char* name);

// The trusted_keys path into out (TRUSTED_KEYS_PATH_BYTES bytes); false when none applies.
bool trusted_keys_path(char* out);

// The --sign key: 128 hex digits given in the text, or in the file the text names (trailing
// blanks and line ends dropped). 1 with the 64-byte secret key; 0 with out zeroed when the
// text is not such a key or its public half is not the one its seed gives.
int parse_signing_key(const char* text, u8 out[64]);

// --sig-info: "unsigned", "signed|<status>|<key hex>|<signer name>" or "error" on standard
// output; status 0, or 1 for "error".
int print_signature_info(const char* path);

// --import-key: appends "<key>  <name>" to the trusted_keys file; status 0 or 1.
int import_trusted_key(const char* name, const char* key);

// --list-keys: the built-in key, then the keys of the trusted_keys file.
void list_trusted_keys();

// Lower-case hex of n bytes into out (2n + 1 bytes).
void bytes_to_hex(const u8* bytes, u32 n, char* out);
// Decodes exactly 2n hex digits (either case) into n bytes; false on any other text.
bool hex_to_bytes(const char* text, u32 n, u8* out);

}  // namespace tarvik
