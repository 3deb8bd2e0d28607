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

// ---- The steps every write shares: the temporary file, header, signature, publication --------
// save_tvx and bundles write their sections into "<path>.tmp" (tvx_temp_path, open_tvx_output)
// and end alike: the header filled (fill_tvx_header) and sealed into the file
// (seal_tvx_output), then the file published under its name (publish_tvx_output). A write
// refused once the file is open leaves nothing behind (discard_tvx_output).

constexpr size_t TVX_TEMP_PATH_BYTES = 1024;
// "<path>.tmp" into tmp; false after the message when it does not fit.
bool tvx_temp_path(const char* path, char tmp[TVX_TEMP_PATH_BYTES]);
// The temporary file opened for writing and reading through the tracked table; null after the
// message.
FILE* open_tvx_output(const char* tmp);
// Closes the output and removes the temporary file.
void discard_tvx_output(FILE* file, const char* tmp);

// The header fields every writer fills alike: the magic, the package name, the package and
// compiler versions, the flags, the entry (Main's name hash when a function constant of chunk
// is named Main, else 0), and with a signing key (64 bytes) the signature algorithm and the
// key's public half. The section bounds are write_main_section's.
void fill_tvx_header(TvxHeader* header, const char name[TVX_NAME_BYTES], u32 flags, const Chunk* chunk,
                     const u8* secret_key);

// How sealing an output ended. SEEK_FAILED and FLUSH_FAILED have told nothing (the caller says
// what failed, as its own failures read); FAILED has printed its message (a short write of the
// header, a failed signature or fingerprint). The temporary file stays in every case.
enum class TvxSeal : u8 { SEALED, SEEK_FAILED, FLUSH_FAILED, FAILED };

// The header written at offset 0, the whole file signed with secret_key when given (tmp names
// the file in the signer's messages), flushed, and the SHA-256 of the whole file into sum.
TvxSeal seal_tvx_output(FILE* file, const char* tmp, const TvxHeader& header, const u8* secret_key, u8 sum[32]);

// Closes the sealed output through the tracked table and renames tmp over path in one step (a
// failed publication leaves an older output as it was): FAILED after the message, with the
// temporary file removed.
TvxWrite publish_tvx_output(FILE* file, const char* tmp, const char* path);

// A bundle's table at the file's position (its u16 count, then each entry's 152 bytes), and
// raw bytes such as a packed dependency's section: false after the message of a short write
// (the temporary file stays).
[[nodiscard]] bool write_bundle_table(FILE* file, const BundleTocEntry* entries, u32 count);
[[nodiscard]] bool write_tvx_bytes(FILE* file, const void* data, size_t n, const char* label);

}  // namespace tarvik
