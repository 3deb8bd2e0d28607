// Executable memory for generated machine code: a private anonymous mapping that is written
// while it is read-write, then switched to read-execute before anything runs in it, and
// unmapped when the code dies. A mapping is never writable and executable at once. Failures
// (no memory, a kernel or policy that refuses executable pages) come back as null or false
// with errno left as the kernel set it; none of these calls ends the process.
#pragma once

#include <cstddef>

namespace tarvik {

// The size a mapping of `bytes` bytes takes: bytes raised to a whole number of pages (0 for 0).
size_t platform_exec_size(size_t bytes);

// A new read-write mapping of platform_exec_size(bytes) bytes, zero-filled; null on failure
// or for 0 bytes.
void* platform_exec_map(size_t bytes);

// Switches the mapping at p (from platform_exec_map, `bytes` as given there) to read-execute.
// False when the kernel refuses; the mapping then stays read-write and is still the caller's
// to release.
bool platform_exec_protect(void* p, size_t bytes);

// Releases a mapping made by platform_exec_map (null is allowed).
void platform_exec_release(void* p, size_t bytes);

}  // namespace tarvik
