// Self-contained executables: the runtime followed by a program's bytecode image (the
// payload) and a 24-byte trailer naming where the payload lies. Start-up looks for the
// trailer at the end of the running executable before it reads any option.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

constexpr char EMBED_MAGIC[8] = {'T', 'V', 'X', 'E', 'M', 'B', 'D', '1'};
constexpr u64 EMBED_TRAILER_SIZE = 24;
// The smallest payload that can be a bytecode image (its header).
constexpr u64 EMBED_MIN_PAYLOAD = 192;

// The last 24 bytes of a self-contained executable (little-endian numbers).
struct EmbeddedTrailer {
    char magic[8];        // "TVXEMBD1"
    u64 payload_offset;   // where the payload starts: the size of the runtime stub
    u64 payload_size;
};
static_assert(sizeof(EmbeddedTrailer) == EMBED_TRAILER_SIZE);

// Where the payload of a file of file_bytes bytes lies, from its last 24 bytes (tail). False
// unless the magic matches, the file holds at least a trailer and a minimal payload, the
// payload is at least 192 bytes, and offset and size lie within the file before the trailer.
bool locate_embedded_payload(const u8* tail, u64 file_bytes, u64* offset, u64* size);

// Reads the payload that the file at `path` carries, into a counted buffer (free it with
// counted_free). False when the file has no valid trailer (wrong magic, a payload under 192
// bytes, an offset or size that does not fit the file) or the payload cannot be read whole;
// the start then goes on as an ordinary one.
bool read_embedded_payload(const char* path, u8** payload, u64* size);

// The path of the running executable (1 to 4095 bytes) in out (4096 bytes); false otherwise.
bool running_executable_path(char* out, u64 capacity);

// The file name of the runtime stub, and the size of the pieces the writer copies in.
constexpr char RUNTIME_STUB_NAME[] = "tarvik";
constexpr u64 EMBED_COPY_BUFFER = 64 * 1024;

// Finds the runtime stub: first next to the running executable, then in each non-empty
// element of `path_list` (PATH, ':'-separated; null or empty means none) in order. A
// candidate counts when it opens for reading as a regular file (a directory of that name
// does not). Writes the path into out (4096 bytes); false when none is found.
bool find_runtime_stub(const char* path_list, char* out, u64 capacity);

// Whether a and b name the same existing file (same device and inode).
bool same_existing_file(const char* a, const char* b);

// Writes the self-contained executable: the stub, the payload file's bytes unchanged, then the
// trailer. The bytes go to a temporary file in the output's folder, which is made executable
// (mode 0755) and renamed over the output only when everything was written, so a failure
// leaves no partial output and an existing file is replaced whole or not at all. An output
// that is the stub itself, the payload or the running executable is refused. Prints the
// report line on success; returns the status of --embed (0, or 1 after a message on stderr).
int write_self_contained_executable(const char* payload_path, const char* output);

}  // namespace tarvik
