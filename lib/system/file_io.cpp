#include "lib/system/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/native_api.h"

namespace tarvik {

namespace {

std::string cloexec_mode(const char* mode) {
    std::string m(mode);
    if (m.find('e') == std::string::npos) m.push_back('e');
    return m;
}

bool is_directory_file(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FILE* file_open_tracked(const char* path, const char* mode) {
    FILE* f = tracked_fopen(path, cloexec_mode(mode).c_str());
    if (f != nullptr && is_directory_file(f)) {
        tracked_fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

FILE* file_open_plain(const char* path, const char* mode) {
    FILE* f = fopen(path, cloexec_mode(mode).c_str());
    if (f != nullptr && is_directory_file(f)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

bool write_fully(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

long read_retry(int fd, void* data, size_t length) {
    for (;;) {
        const ssize_t n = read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

int open_regular_file(const char* path) {
    // The status first, so that a device is not even opened (opening some has effects of its
    // own); then the open, which O_NONBLOCK keeps from waiting for a FIFO's writer should the
    // path have changed in between, and the status of what was opened.
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool copy_file_from(int source_fd, const char* destination, bool tracked) {
    struct stat src;
    if (fstat(source_fd, &src) != 0 || !S_ISREG(src.st_mode)) return false;
    // A destination that is there must be a regular file: opening a FIFO for writing waits
    // for a reader, and a device takes whatever is written.
    struct stat existing;
    if (stat(destination, &existing) == 0 && !S_ISREG(existing.st_mode)) return false;
    // Open without truncating first, so that a destination which is the source itself (the
    // same path, a hard link or a link to it) is recognised before anything is lost.
    FILE* out = tracked ? file_open_tracked(destination, "ab") : file_open_plain(destination, "ab");
    if (out == nullptr) return false;
    const int dst_fd = fileno(out);
    struct stat dst;
    bool ok = fstat(dst_fd, &dst) == 0 && S_ISREG(dst.st_mode) &&
              !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) &&
              (dst.st_size == 0 || ftruncate(dst_fd, 0) == 0);
    if (ok) {
        constexpr size_t CHUNK = 1 << 18;
        char* buffer = static_cast<char*>(malloc(CHUNK));
        ok = buffer != nullptr;
        while (ok) {
            const long n = read_retry(source_fd, buffer, CHUNK);
            if (n < 0) ok = false;
            if (n <= 0) break;
            ok = write_fully(dst_fd, buffer, size_t(n));
        }
        free(buffer);
    }
    if (tracked) {
        tracked_fclose(out);
    } else if (fclose(out) != 0) {
        ok = false;
    }
    return ok;
}

bool copy_file_path(const char* source, const char* destination, bool tracked) {
    const int in = open_regular_file(source);
    if (in < 0) return false;
    const bool ok = copy_file_from(in, destination, tracked);
    close(in);
    return ok;
}

bool read_whole_file(const char* path, u64 limit, char** data, u64* length) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_whole_fd(fd, limit, data, length);
    close(fd);
    return ok;
}

bool read_whole_fd(int fd, u64 limit, char** data, u64* length) {
    *data = nullptr;
    *length = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || u64(st.st_size) > limit) return false;
    const u64 size = u64(st.st_size);
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (buffer == nullptr) return false;
    u64 got = 0;
    while (got < size) {
        const long n = read_retry(fd, buffer + got, size - got);
        if (n <= 0) break;
        got += u64(n);
    }
    if (got != size) {
        free(buffer);
        return false;
    }
    buffer[size] = '\0';
    *data = buffer;
    *length = size;
    return true;
}

}  // namespace tarvik

namespace tarvik {

bool move_path(const char* from, const char* to, bool tracked) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    struct stat st, existing;
    if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode) || lstat(to, &existing) == 0) return false;
    if (!copy_file_path(from, to, tracked)) {
        unlink(to);
        return false;
    }
    return unlink(from) == 0;
}

}  // namespace tarvik
