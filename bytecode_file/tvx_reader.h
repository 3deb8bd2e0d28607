// The .tvx reader and loader: turns file bytes (a file, standard input, an embedded payload, a
// downloaded module) into a validated main chunk. Every check runs before anything is used:
// the header, the compiler-version window, the package signature, the section bounds, the
// bundle table, every count and length against the bytes that remain, every pool index, the
// nesting depth and every chunk through the validator. A defect prints its message through
// print_error; the load_* entry points then end the process with status 4, the try_* ones
// return null with nothing left allocated.
#pragma once

#include "bytecode_file/tvx_format.h"

namespace tarvik {

struct Chunk;

// Sequential reads over bytes the caller owns. A read past `size` prints the reader's
// message and marks the reader failed; every later read of a failed reader gives zeros.
struct ByteReader {
    const u8* data;
    u64 size;
    u64 pos;
    bool failed;
};

inline ByteReader byte_reader(const u8* data, u64 size) { return ByteReader{data, size, 0, false}; }

// Primitives. Running past the end prints "Unexpected end of buffer while reading bytecode
// (%zu/%zu)" and fails the reader.
u8 reader_read_u8(ByteReader* r);
u16 reader_read_u16(ByteReader* r);
u32 reader_read_u32(ByteReader* r);
u64 reader_read_u64(ByteReader* r);
i64 reader_read_i64(ByteReader* r);
f64 reader_read_f64(ByteReader* r);
// n bytes into out; n = 0 reads nothing.
bool reader_read_bytes(ByteReader* r, void* out, u64 n);
// Skips n bytes ("Skip out of bounds in bytecode buffer (%zu+%zu > %zu)").
bool reader_skip(ByteReader* r, u64 n);
// Moves to an absolute position ("Seek out of bounds in bytecode buffer (%zu > %zu)").
bool reader_seek(ByteReader* r, u64 pos);

// Reads the 192 header bytes at the reader's position; false (nothing printed) when fewer
// remain.
bool read_tvx_header(ByteReader* r, TvxHeader* header);

// The string pool and the chunk of a main section at the reader's position: the validated
// chunk, or null after the message.
Chunk* read_pool_and_chunk(ByteReader* r);

// A packed dependency of a loaded bundle, waiting for the program start to run it.
struct PendingDependency {
    char name[TVX_BUNDLE_NAME_BYTES];
    u32 version;
    u8* bytes;       // owned copy of its main section (counted); null when its region was bad
    u32 size;
    u8 digest[32];
    u8 signed_alg;
    u8 public_key[32];
};

// The pending-dependency list: every bundle that loads replaces it.
struct PendingDependencyList {
    PendingDependency* items;  // counted allocation
    i32 count;
};
extern PendingDependencyList pending_dependencies;
// Frees every entry's bytes and the list; the count becomes 0.
void free_pending_dependencies();

// The whole load of a file image: header, version window, signature, section bounds, bundle
// table (into pending_dependencies), pool, main chunk and validation. The validated main
// chunk, or null after the message.
Chunk* try_load_tvx_buffer(const u8* bytes, u64 size, TvxHeader* header);
// The same, ending the process with status 4 on any failure.
Chunk* load_tvx_buffer(const u8* bytes, u64 size, TvxHeader* header);
// Reads a file whole (through the tracked file table) and loads it; status 4 on any failure
// ("Failed to open file: %s", "Invalid bytecode file (too small)", "Failed to read bytecode
// file", and the buffer loader's messages).
Chunk* load_tvx_file(const char* path, TvxHeader* header);

}  // namespace tarvik
