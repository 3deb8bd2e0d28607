#include "driver/embedded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/errors/diag.h"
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

bool locate_embedded_payload(const u8* tail, u64 file_bytes, u64* offset, u64* size) {
    if (file_bytes < EMBED_MIN_PAYLOAD + EMBED_TRAILER_SIZE || memcmp(tail, EMBED_MAGIC, sizeof EMBED_MAGIC) != 0)
        return false;
    u64 at = 0, bytes = 0;
    for (int i = 7; i >= 0; i--) {
        at = at << 8 | tail[8 + i];
        bytes = bytes << 8 | tail[16 + i];
    }
    // The offset is checked first, so that the room left after it cannot wrap.
    if (bytes < EMBED_MIN_PAYLOAD || at > file_bytes - EMBED_TRAILER_SIZE ||
        bytes > file_bytes - EMBED_TRAILER_SIZE - at)
        return false;
    *offset = at;
    *size = bytes;
    return true;
}

bool read_embedded_payload(const char* path, u8** payload, u64* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = false;
    const u64 file_bytes = file_size(f);
    u8 tail[EMBED_TRAILER_SIZE];
    u64 at = 0, bytes = 0;
    if (file_bytes >= EMBED_TRAILER_SIZE && fseeko(f, off_t(file_bytes - EMBED_TRAILER_SIZE), SEEK_SET) == 0 &&
        fread(tail, 1, sizeof tail, f) == sizeof tail && locate_embedded_payload(tail, file_bytes, &at, &bytes) &&
        bytes <= 0x7FFFFFFF) {
        u8* buffer = static_cast<u8*>(counted_calloc(i64(bytes)));
        if (buffer && fseeko(f, off_t(at), SEEK_SET) == 0 && fread(buffer, 1, size_t(bytes), f) == bytes) {
            *payload = buffer;
            *size = bytes;
            ok = true;
        } else if (buffer) {
            counted_free(buffer);
        }
    }
    fclose(f);
    return ok;
}

namespace {

// dir + "/" + the stub's name into out when it fits (1..capacity-1 characters) and names a
// regular file that opens for reading.
bool stub_candidate(const char* dir, size_t dir_length, char* out, u64 capacity) {
    const int n = snprintf(out, size_t(capacity), "%.*s%c%s", int(dir_length), dir, '/', RUNTIME_STUB_NAME);
    if (n < 1 || u64(n) >= capacity) return false;
    FILE* f = platform_open_regular_file(out, nullptr);
    if (!f) return false;
    fclose(f);
    return true;
}

void write_failed() {
    flush_stdout();
    fprintf(stderr, "embed: write failed\n");
}

// Copies all of in to out in EMBED_COPY_BUFFER pieces, adding the bytes copied to *copied.
// False on a read error or a short write.
bool copy_whole(FILE* in, FILE* out, u8* buffer, u64* copied) {
    for (;;) {
        const size_t got = fread(buffer, 1, size_t(EMBED_COPY_BUFFER), in);
        if (got > 0) {
            if (fwrite(buffer, 1, got, out) != got) return false;
            *copied += got;
        }
        if (got < EMBED_COPY_BUFFER) return !ferror(in);
    }
}

void put_u64_le(u8* out, u64 v) {
    for (int i = 0; i < 8; i++) out[i] = u8(v >> (8 * i));
}

}  // namespace

bool find_runtime_stub(const char* path_list, char* out, u64 capacity) {
    char self[4096];
    if (running_executable_path(self, sizeof self)) {
        const char* slash = strrchr(self, '/');
        const size_t dir_length = slash ? size_t(slash - self) : 0;
        if (stub_candidate(self, dir_length, out, capacity)) return true;
    }
    if (path_list == nullptr) return false;
    for (const char* p = path_list; *p != '\0';) {
        const char* end = strchr(p, ':');
        const size_t length = end ? size_t(end - p) : strlen(p);
        if (length > 0 && stub_candidate(p, length, out, capacity)) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

bool same_existing_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int write_self_contained_executable(const char* payload_path, const char* output) {
    char stub[4096];
    if (!find_runtime_stub(getenv("PATH"), stub, sizeof stub)) {
        flush_stdout();
        fprintf(stderr,
                "embed: runtime stub 'tarvik' not found next to tarvikvm or on PATH.\n"
                "       Build it first with 'make rt' (the compiler-free runtime).\n");
        return 1;
    }
    // The output replaces a file only by a rename at the end, but replacing the stub, the
    // payload or this executable would still lose it: refuse those.
    char self[4096];
    if (same_existing_file(output, stub) || same_existing_file(output, payload_path) ||
        (running_executable_path(self, sizeof self) && same_existing_file(output, self))) {
        flush_stdout();
        fprintf(stderr, "embed: the output '%s' is the input, the runtime stub or tarvikvm itself\n", output);
        return 1;
    }
    // The temporary file lives in the output's folder, so that the rename stays on one file
    // system; its name does not grow with the output's name.
    const char* slash = strrchr(output, '/');
    std::string temp = slash ? std::string(output, size_t(slash - output) + 1) : std::string();
    temp += ".tarvik-embed-XXXXXX";
    struct stat existing;
    const bool output_is_other_kind = stat(output, &existing) == 0 && !S_ISREG(existing.st_mode);
    FILE* stub_file = platform_open_regular_file(stub, nullptr);
    FILE* payload_file = platform_open_regular_file(payload_path, nullptr);
    int temp_fd = output_is_other_kind ? -1 : mkstemp(temp.data());
    FILE* out = temp_fd >= 0 ? fdopen(temp_fd, "wb") : nullptr;
    if (temp_fd >= 0 && !out) close(temp_fd);
    if (!stub_file || !payload_file || !out) {
        flush_stdout();
        fprintf(stderr, "embed: cannot open input/output files\n");
        if (stub_file) fclose(stub_file);
        if (payload_file) fclose(payload_file);
        if (out) fclose(out);
        if (temp_fd >= 0) unlink(temp.c_str());
        return 1;
    }
    u8* buffer = static_cast<u8*>(malloc(size_t(EMBED_COPY_BUFFER)));
    u64 stub_size = 0, payload_size = 0;
    bool ok = buffer != nullptr && copy_whole(stub_file, out, buffer, &stub_size) &&
              copy_whole(payload_file, out, buffer, &payload_size);
    free(buffer);
    fclose(stub_file);
    fclose(payload_file);
    if (ok) {
        u8 trailer[EMBED_TRAILER_SIZE];
        memcpy(trailer, EMBED_MAGIC, sizeof EMBED_MAGIC);
        put_u64_le(trailer + 8, stub_size);
        put_u64_le(trailer + 16, payload_size);
        ok = fwrite(trailer, 1, sizeof trailer, out) == sizeof trailer;
    }
    ok = ok && fchmod(fileno(out), 0755) == 0;
    if (fclose(out) != 0) ok = false;
    if (!ok || rename(temp.c_str(), output) != 0) {
        unlink(temp.c_str());
        write_failed();
        return 1;
    }
    printf("Wrote self-contained executable '%s' (stub %zu bytes + payload %zu bytes)\n", output, size_t(stub_size),
           size_t(payload_size));
    return 0;
}

}  // namespace tarvik
