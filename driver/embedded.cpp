#include "driver/embedded.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/sched/tracked_files.h"
#include "runtime/values/memory.h"

namespace tarvik {

bool running_executable_path(char* out, u64 capacity) {
    if (capacity < 2) return false;
    ssize_t n = readlink("/proc/self/exe", out, size_t(capacity - 1));
    if (n < 1 || u64(n) >= capacity - 1 || n > 4095) return false;
    out[n] = '\0';
    return true;
}

bool read_embedded_payload(const char* path, u8** payload, u64* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = false;
    const u64 file_bytes = file_size(f);
    EmbeddedTrailer t;
    if (file_bytes >= EMBED_MIN_PAYLOAD + EMBED_TRAILER_SIZE &&
        fseeko(f, off_t(file_bytes - EMBED_TRAILER_SIZE), SEEK_SET) == 0 && fread(&t, sizeof t, 1, f) == 1 &&
        memcmp(t.magic, EMBED_MAGIC, sizeof EMBED_MAGIC) == 0 && t.payload_size >= EMBED_MIN_PAYLOAD &&
        t.payload_offset <= file_bytes - EMBED_TRAILER_SIZE &&
        t.payload_size <= file_bytes - EMBED_TRAILER_SIZE - t.payload_offset && t.payload_size <= 0x7FFFFFFF) {
        u8* bytes = static_cast<u8*>(counted_calloc(i64(t.payload_size)));
        if (bytes && fseeko(f, off_t(t.payload_offset), SEEK_SET) == 0 &&
            fread(bytes, 1, size_t(t.payload_size), f) == t.payload_size) {
            *payload = bytes;
            *size = t.payload_size;
            ok = true;
        } else if (bytes) {
            counted_free(bytes);
        }
    }
    fclose(f);
    return ok;
}

}  // namespace tarvik
