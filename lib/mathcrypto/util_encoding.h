// Text encodings of bytes used by the Util module: Base64 (standard and URL-safe), Base32
// (RFC 4648), hexadecimal and the UUID text form. Encoders write into caller buffers sized by
// the *_length / *_capacity functions; decoders report malformed text by returning false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// ---- Base64 --------------------------------------------------------------------------------

// Characters of the encoding of n bytes: padded to a multiple of 4 in the standard form; the
// URL-safe form drops the padding.
size_t base64_encoded_length(size_t n, bool url_safe);
// Writes base64_encoded_length(n, url_safe) characters (no NUL).
void base64_encode(const uint8_t* in, size_t n, char* out, bool url_safe);
// Bytes a decoder may write for a text of len characters (len rounded up to a multiple of 4,
// three bytes per group of four).
size_t base64_decode_capacity(size_t len);
// Decodes len characters. Both alphabets are accepted everywhere ("-" reads as "+", "_" as
// "/"); a missing tail of padding is implied. Padding inside the text only ends its own group,
// so "YWI=YWI=" gives "abab". A group whose second character is "=", or whose third is "="
// while its fourth is not, is malformed: decoding it would silently drop or invent a byte.
// strict additionally refuses padding anywhere but at the end, more than two "=", padding on
// a text whose length is not a multiple of 4, a length of 1 modulo 4 and non-zero bits after
// the last whole byte. False on malformed text; *out_len is the number of bytes written.
bool base64_decode(const char* text, size_t len, bool strict, uint8_t* out, size_t* out_len);

// ---- Base32 --------------------------------------------------------------------------------

// ((n + 4) / 5) * 8 characters, padded with "=".
size_t base32_encoded_length(size_t n);
void base32_encode(const uint8_t* in, size_t n, char* out);
size_t base32_decode_capacity(size_t len);
// Decodes len characters (upper or lower case, trailing "=" optional). The unpadded length must
// not be 1, 3 or 6 modulo 8. strict also refuses "=" inside the text, more than six "=",
// padding on a text whose length is not a multiple of 8 and non-zero leftover bits.
bool base32_decode(const char* text, size_t len, bool strict, uint8_t* out, size_t* out_len);

// ---- Hexadecimal ---------------------------------------------------------------------------

// 0..15 for a hex digit of either case, -1 for anything else.
int hex_digit_value(char c);
// Two digits per byte, high nibble first (2 * n characters, no NUL).
void hex_encode(const uint8_t* in, size_t n, char* out, bool upper);
// len must be even and every character a hex digit; writes len / 2 bytes.
bool hex_decode(const char* text, size_t len, uint8_t* out);

// ---- UUID text -----------------------------------------------------------------------------

inline constexpr size_t UUID_TEXT_LENGTH = 36;

// True when text is 36 characters with "-" at 8, 13, 18 and 23 and hex digits (either case)
// elsewhere; the version and variant bits are not examined. With out given, also writes the
// 16 bytes.
bool uuid_parse(const char* text, size_t len, uint8_t out[16] = nullptr);
// 36 lower-case characters (no NUL).
void uuid_format(const uint8_t bytes[16], char out[UUID_TEXT_LENGTH]);
// Sets the version nibble (high nibble of byte 6) and the RFC variant (bits 10 in byte 8).
void uuid_set_version(uint8_t bytes[16], unsigned version);

}  // namespace tarvik
