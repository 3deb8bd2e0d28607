#include "runtime/sched/tracked_files.h"

#include <sys/types.h>

#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/text/sha256.h"

namespace tarvik {

TrackedFileTable tracked_files = {};

FILE* tracked_fopen(const char* path, const char* mode) {
    TrackedFileTable& t = tracked_files;
    if (t.count >= i32(TRACKED_FILE_SLOTS)) {
        raise_error(ERR_IO, RUNTIME_ERROR_MESSAGES[ERR_IO]);
        return nullptr;
    }
    FILE* f = fopen(path, mode);
    if (!f) return nullptr;
    if (!t.slots[t.hint].in_use) {
        t.slots[t.hint] = {f, 1};
        t.count++;
        t.hint = (t.hint + 1) % TRACKED_FILE_SLOTS;
        return f;
    }
    for (u32 i = 0; i < TRACKED_FILE_SLOTS; i++) {
        if (!t.slots[i].in_use) {
            t.slots[i] = {f, 1};
            t.count++;
            return f;
        }
    }
    fclose(f);
    raise_error(ERR_IO, RUNTIME_ERROR_MESSAGES[ERR_IO]);
    return nullptr;
}

void tracked_fclose(FILE* file) {
    if (!file) return;
    TrackedFileTable& t = tracked_files;
    for (u32 i = 0; i < TRACKED_FILE_SLOTS; i++) {
        if (t.slots[i].in_use && t.slots[i].file == file) {
            fclose(file);
            t.slots[i] = {nullptr, 0};
            t.count--;
            t.hint = i;
            return;
        }
    }
    print_error("Closing untracked file pointer\n");
    fclose(file);
}

void CloseLeakedFiles() {
    TrackedFileTable& t = tracked_files;
    int closed = 0;
    for (u32 i = 0; i < TRACKED_FILE_SLOTS; i++) {
        if (t.slots[i].in_use) {
            fclose(t.slots[i].file);
            t.slots[i] = {nullptr, 0};
            closed++;
        }
    }
    t.count = 0;
    t.hint = 0;
    if (closed > 0) print_warning("Warning: Force-closed %d leaked file(s)\n", closed);
}

u64 file_size(FILE* file) {
    off_t position = ftello(file);
    if (position < 0) return 0;
    if (fseeko(file, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(file);
    if (fseeko(file, position, SEEK_SET) != 0 || end < 0) return 0;
    return u64(end);
}

bool sha256_file_region(FILE* file, u64 offset, u64 length, u8 digest[32]) {
    if (fseeko(file, off_t(offset), SEEK_SET) != 0) {
        print_error("Failed to seek to code region for SHA256 calculation\n");
        return false;
    }
    Sha256Context ctx;
    sha256_init(&ctx);
    static u8 buffer[64 * 1024];
    while (length > 0) {
        size_t piece = length < sizeof buffer ? size_t(length) : sizeof buffer;
        if (fread(buffer, 1, piece, file) != piece) {
            print_error("Unexpected EOF while reading for SHA256 calculation\n");
            return false;
        }
        sha256_update(&ctx, buffer, piece);
        length -= piece;
    }
    sha256_final(&ctx, digest);
    return true;
}

}  // namespace tarvik
