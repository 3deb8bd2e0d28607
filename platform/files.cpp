#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace tarvik
