// Regular files: opening one without waiting, and what a copy standing in for a rename must
// carry over besides the bytes: the holes of a sparse file and the extended attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tarvik {

FILE* platform_open_regular_file(const char* path, const char** reason) {
    const char* unused = nullptr;
    if (reason == nullptr) reason = &unused;
    // Opened without blocking, so that a FIFO with no writer (or a device that waits for a
    // carrier) answers at once; the type is then taken from the open descriptor itself.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return nullptr;
    }
    // Reads of a regular file never wait; the flag goes all the same so that the stream
    // behaves like any other.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        *reason = strerror(errno);
        close(fd);
    }
    return f;
}

namespace {

bool write_all_at(int fd, const char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// Copies the bytes [from, to) of `in` to the same place in `out`; a source that ends sooner
// (it shrank) ends the range there. False on a failure.
bool copy_range(int in, int out, off_t from, off_t to, char* buffer, size_t size) {
    while (from < to) {
        const size_t want = size_t(to - from) < size ? size_t(to - from) : size;
        const ssize_t n = pread(in, buffer, want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_all_at(out, buffer, size_t(n), from)) return false;
        from += n;
    }
    return true;
}

// The value of one attribute by name, read whole (it may grow between the size query and
// the read). ENODATA when the file has no such attribute.
bool read_attribute(int fd, const char* name, std::string* value) {
    for (;;) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return false;
        value->resize(size_t(size));
        const ssize_t got = fgetxattr(fd, name, value->data(), value->size());
        if (got >= 0) {
            value->resize(size_t(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The names of the attributes the process can list, each ending in a NUL.
bool attribute_names(int fd, std::string* names) {
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A file system without attributes has none to keep.
            if (errno == ENOTSUP) {
                names->clear();
                return true;
            }
            return false;
        }
        names->resize(size_t(size));
        const ssize_t got = flistxattr(fd, names->data(), names->size());
        if (got >= 0) {
            names->resize(size_t(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// Sets an attribute; when the system refuses, it still counts as kept if the copy has the
// same value already (an attribute the system gives each file by itself).
bool keep_attribute(int out, const char* name, const std::string& value) {
    if (fsetxattr(out, name, value.data(), value.size(), 0) == 0) return true;
    std::string there;
    return read_attribute(out, name, &there) && there == value;
}

constexpr const char* ACCESS_ACL = "system.posix_acl_access";

}  // namespace

bool platform_copy_file_keeping_holes(int in, int out) {
    constexpr size_t CHUNK = 1 << 18;
    char* buffer = static_cast<char*>(malloc(CHUNK));
    if (buffer == nullptr) return false;
    bool ok = true;
    off_t at = 0;
    for (;;) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // no data from here to the end: the rest is a hole
            // No report of holes from this file system: all of the rest is data.
            ok = (errno == EINVAL || errno == EOPNOTSUPP) && copy_range(in, out, at, off_t(INT64_MAX), buffer, CHUNK);
            break;
        }
        const off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole <= data) {
            ok = hole >= 0;
            break;
        }
        if (!copy_range(in, out, data, hole, buffer, CHUNK)) {
            ok = false;
            break;
        }
        at = hole;
    }
    free(buffer);
    if (!ok) return false;
    // The length, which a trailing hole (and a source without data) leaves unwritten.
    struct stat st;
    return fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
}

bool platform_copy_extended_attributes(int in, int out) {
    std::string names;
    if (!attribute_names(in, &names)) return false;
    std::string value;
    bool access_acl = false;
    std::string acl;
    for (size_t i = 0; i < names.size();) {
        const char* name = names.c_str() + i;
        i += strlen(name) + 1;
        if (!read_attribute(in, name, &value)) {
            if (errno == ENODATA) continue;  // removed since it was listed
            return false;
        }
        if (strcmp(name, ACCESS_ACL) == 0) {
            access_acl = true;
            acl = value;
            continue;
        }
        if (!keep_attribute(out, name, value)) return false;
    }
    if (access_acl) return keep_attribute(out, ACCESS_ACL, acl);
    // No ACL on the source: the copy must not keep one its folder's default ACL gave it.
    return fremovexattr(out, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
}

}  // namespace tarvik
