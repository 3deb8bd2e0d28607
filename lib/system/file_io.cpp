#include "lib/system/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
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

int open_regular_file(const char* path, int flags, mode_t create_mode) { return open_regular_file_at(AT_FDCWD, path, flags, create_mode); }

int open_regular_file_at(int dirfd, const char* path, int flags, mode_t create_mode) {
    // The status first, so that a device is not even opened (opening some has effects of its
    // own); then the open, which O_NONBLOCK keeps from waiting for a FIFO's other end should
    // the path have changed in between (a FIFO with no writer opens at once for reading, one
    // with no reader fails at once for writing), and the status of what was opened, which
    // is what counts.
    struct stat st;
    if (fstatat(dirfd, path, &st, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    const int fd = openat(dirfd, path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files never wait; the flag goes so that the descriptor is an ordinary one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

// Copies what is left of the source into the destination descriptor, both regular files;
// false on a read or write failure.
bool copy_bytes(int source_fd, int dst_fd) {
    constexpr size_t CHUNK = 1 << 18;
    char* buffer = static_cast<char*>(malloc(CHUNK));
    bool ok = buffer != nullptr;
    while (ok) {
        const long n = read_retry(source_fd, buffer, CHUNK);
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = write_fully(dst_fd, buffer, size_t(n));
    }
    free(buffer);
    return ok;
}

// Closes a descriptor that was written: a failed close can be the only report that written
// bytes were lost (a network file system); EINTR says nothing was.
bool close_written(int fd) { return close(fd) == 0 || errno == EINTR; }

}  // namespace

bool copy_file_from(int source_fd, const char* destination) {
    struct stat src;
    if (fstat(source_fd, &src) != 0 || !S_ISREG(src.st_mode)) return false;
    // The destination must be a regular file, also when another program swaps the path for a
    // FIFO or a device while the copy starts: opening a FIFO for writing waits for a reader,
    // and a device takes whatever is written. It is opened without truncating, so that a
    // destination which is the source itself (the same path, a hard link or a link to it) is
    // recognised before anything is lost. It is opened and closed within the call, as the
    // source is, so neither goes into the tracked-file table (whose fopen cannot open without
    // waiting).
    const int dst_fd = open_regular_file(destination, O_WRONLY | O_CREAT);
    if (dst_fd < 0) return false;
    struct stat dst;
    bool ok = fstat(dst_fd, &dst) == 0 && !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) &&
              (dst.st_size == 0 || ftruncate(dst_fd, 0) == 0) && copy_bytes(source_fd, dst_fd);
    return close_written(dst_fd) && ok;
}

bool copy_file_path(const char* source, const char* destination) {
    const int in = open_regular_file(source);
    if (in < 0) return false;
    const bool ok = copy_file_from(in, destination);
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

namespace {

// Gives the written copy `fd` what a rename would have kept of the source `in` (whose status
// is `src`): the owner when the process may give it (as root), the group wherever the
// permission bits grant the group anything (another group would gain access the source never
// gave it), the extended attributes with the access ACL, the permission bits (set-user-ID and
// set-group-ID included: the kernel clears those silently when it refuses them, so the result
// is read back), then the times, last, as the copy's writes have moved them. The order
// matters: a change of owner clears set-user-ID and file capabilities, so the attributes come
// after it; the ACL comes before the bits, so that the bits never open a copy to the users a
// default ACL of the destination folder named. False when any of these could not be kept.
bool keep_attributes(int in, int fd, const struct stat& src) {
    if (fchown(fd, src.st_uid, src.st_gid) != 0) (void)fchown(fd, uid_t(-1), src.st_gid);
    if (!platform_copy_extended_attributes(in, fd)) return false;
    const mode_t bits = src.st_mode & 07777;
    struct stat now;
    if (fchmod(fd, bits) != 0 || fstat(fd, &now) != 0 || (now.st_mode & 07777) != bits) return false;
    if (now.st_gid != src.st_gid && (bits & 02070) != 0) return false;
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    return futimens(fd, times) == 0;
}

}  // namespace

bool move_path(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    struct stat st, existing;
    if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode) || lstat(to, &existing) == 0) return false;
    const int in = open_regular_file(from);
    if (in < 0) return false;
    // Made exclusively, as a rename never replaces: whatever takes the new path meanwhile (a
    // FIFO, another program's file) is neither opened nor, when the copy fails, removed. Made
    // readable by its owner alone: whoever may not read the source must not read the copy
    // while it is written; the source's bits come once it is whole.
    const int out = open_regular_file(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    // The attributes of what was opened, not of what the path named a moment before.
    bool ok = fstat(in, &st) == 0 && platform_copy_file_keeping_holes(in, out) && keep_attributes(in, out, st);
    ok = close_written(out) && ok;
    close(in);
    // The source goes only once the copy is whole; when it cannot go, neither does the
    // copy, so that a failed move leaves things as they were.
    if (!ok || unlink(from) != 0) {
        unlink(to);
        return false;
    }
    return true;
}

}  // namespace tarvik
