// Strings: byte sequences in a heap cell with their length and cached xxHash64 (seed 0).
// The hash is computed when first asked for: a new string carries CELL_HASH_STALE until then,
// so every reader of a string's hash goes through string_hash / name_key (or
// string_known_hash when a hash not yet computed is of no use to it).
// Up to 7 bytes live inside the cell (CELL_INLINE); longer text in a counted buffer of at
// least length + 1 bytes. Bytes are always NUL-terminated.
#pragma once

#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

// The string accessors (string_chars, string_length, string_known_hash, name_key) are in
// runtime/native_api_core.h, shared with the native API.

// The constructors below that are not given a hash leave it to be computed on first use.
// A new string of the text up to its first NUL. null gives nil. A text longer than
// MAX_STRING_BYTES raises error 6 and is cut to MAX_STRING_BYTES bytes. Allocation failure
// raises error 8 and gives nil.
Value new_string(const char* text);
// A new string of exactly `length` bytes with the caller's hash stored unchecked (the hash
// of the same bytes). null bytes give nil; a length above MAX_STRING_BYTES raises error 6 and
// gives nil; allocation failure raises error 8 and gives nil.
Value new_string_bytes(const u8* bytes, u32 length, u64 hash);
// new_string_bytes with the hash computed here.
Value new_string_from(const char* bytes, u32 length);

// A new string that takes over `data`, a buffer from the counted allocators holding `length`
// bytes and a NUL after them: up to 7 bytes are copied into the cell and the buffer freed;
// longer text keeps the buffer, shrunk to length + 1 bytes when it is larger (kept as it is
// when shrinking fails). A length above MAX_STRING_BYTES frees the buffer, raises error 6 and
// gives nil; null data gives nil. The buffer belongs to the string (or is freed) afterwards.
Value new_string_adopt(char* data, u32 length);

// The hash of a string (recomputed when stale); for an immediate, its key (integer value,
// code point, 0/1, 0 for null); for other cells their word.
u64 string_hash(Value v);
// Hashes the cell's bytes, stores the hash, clears CELL_HASH_STALE and returns it.
u64 string_rehash(HeapCell* c);

// Appends src's bytes to dst in place when dst is a uniquely owned, unfrozen, non-static,
// out-of-line string and the result fits MAX_STRING_BYTES; marks dst's hash stale.
// False (dst unchanged) when refused; the caller then concatenates normally.
bool string_append_in_place(Value dst, Value src);
// The same with the decimal text of n.
bool string_append_int_in_place(Value dst, i64 n);

}  // namespace tarvik
