#include <cpuid.h>
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tarvik {

unsigned platform_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1u;
}

bool platform_cpu_has_sse42() {
    static const bool has = [] {
        __builtin_cpu_init();  // may run before the library's own constructors
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}

bool platform_cpu_has_sha256() {
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return ssse3 && sse41 && (b & (1u << 29)) != 0;  // leaf 7 EBX bit 29: SHA extensions
    }();
    return has;
}

}  // namespace tarvik
