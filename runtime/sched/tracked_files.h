// Files opened on behalf of programs and of the system's own writers, recorded in one table so
// that at most 1000 are open at once and the exit path can close what a program forgot.
#pragma once

#include <cstdio>
#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 TRACKED_FILE_SLOTS = 1000;

struct TrackedFileSlot {
    FILE* file;
    u32 in_use;
};

struct TrackedFileTable {
    TrackedFileSlot slots[TRACKED_FILE_SLOTS];
    i32 count;
    u32 hint;
};

extern TrackedFileTable tracked_files;

// Opens and records a file; raises I/O error 5 when 1000 are already open. Null on failure.
FILE* tracked_fopen(const char* path, const char* mode);
// Closes a recorded file and frees its slot; an unrecorded file is reported and closed anyway.
void tracked_fclose(FILE* file);
// Closes every file still recorded and warns with their number. Used at exit.
void CloseLeakedFiles();

// Size of an open file in bytes (0 on failure); the position is restored. Sizes are 64-bit,
// so files of 2 GiB and more are measured correctly.
u64 file_size(FILE* file);
// SHA-256 of `length` bytes from `offset`; false after a message on a failed seek or a short
// read (the command line ends with status 4 then).
[[nodiscard]] bool sha256_file_region(FILE* file, u64 offset, u64 length, u8 digest[32]);

}  // namespace tarvik
