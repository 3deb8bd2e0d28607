// The .tvx writer: a compiled main chunk to a file. Strings that occur more than once go into
// the string pool (numbered in the order they were first met), every other string is written
// in place; the main chunk is written with all nested functions and classes; the header, the
// optional signature and the fingerprint follow. The output is written under "<path>.tmp" and
// takes its final name by a rename only when everything was written, so a failed write never
// leaves a half-written file under the output's name, and a file that could not load is
// never published.
#pragma once

#include <cstdio>

#include "bytecode_file/tvx_format.h"

namespace tarvik {

struct Chunk;

// How a write of a .tvx file ended.
enum class TvxWrite : u8 {
    // The file is in place.
    PUBLISHED,
    // Refused after a message before anything was published: a package name of 32 characters
    // or more, an output path too long, the temporary file not opening, a value with no
    // written form (the temporary file is removed). The command line ends with status 1.
    REFUSED,
    // Failed after a message: a short write, a failed signature or fingerprint, a failed
    // rename. The temporary file is left as it is. The command line ends with status 4.
    FAILED,
};

// Writes the chunk to path. secret_key (64 bytes) signs the file when given; digest (32
// bytes) receives the SHA-256 of the published file when given.
TvxWrite save_tvx(Chunk* chunk, const char* path, u8* digest, const u8* secret_key);

// The main section (string pool, then the main chunk) of chunk, written at the file's
// position: REFUSED after the "Unknown value type" message when some value has no written
// form, FAILED after a short write. When published, the pool and chunk bounds are stored into
// header (pool_start = main_start = the start position).
TvxWrite write_main_section(FILE* file, Chunk* chunk, TvxHeader* header);

// The 192 header bytes, field by field, at the file's position; false after the message of
// a short write.
[[nodiscard]] bool write_tvx_header(FILE* file, const TvxHeader& header);

// The package name of an output path: the text after its last "/", cut at its last ".".
// False when it would be 32 characters or more.
bool tvx_package_name(const char* path, char name[TVX_NAME_BYTES]);

}  // namespace tarvik
