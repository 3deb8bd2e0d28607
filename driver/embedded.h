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

// Reads the payload that the file at `path` carries, into a counted buffer (free it with
// counted_free). False when the file has no valid trailer (wrong magic, a payload under 192
// bytes, an offset or size that does not fit the file) or the payload cannot be read whole;
// the start then goes on as an ordinary one.
bool read_embedded_payload(const char* path, u8** payload, u64* size);

// The path of the running executable (1 to 4095 bytes) in out (4096 bytes); false otherwise.
bool running_executable_path(char* out, u64 capacity);

}  // namespace tarvik
