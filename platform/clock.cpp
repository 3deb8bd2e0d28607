#include <cerrno>
#include <ctime>

#include "platform/platform.h"

namespace tarvik {

namespace {
uint64_t read_clock(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

uint64_t platform_monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }

uint64_t platform_wall_clock_ns() { return read_clock(CLOCK_REALTIME); }

void platform_sleep_ms(uint32_t ms) {
    struct timespec left;
    left.tv_sec = time_t(ms / 1000);
    left.tv_nsec = long(ms % 1000) * 1000000L;
    // A signal cuts the sleep short; sleep on for what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace tarvik
