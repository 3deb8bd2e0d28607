// Random bytes from the kernel.
#include <sys/random.h>

#include <cerrno>

#include "platform/platform.h"

namespace tarvik {

bool platform_random_bytes(void* buffer, size_t n) {
    unsigned char* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        // getrandom hands out at most 32 MiB per call and may return fewer bytes after a
        // signal; keep asking until everything is filled.
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace tarvik
