// The small Linux layer under the runtime: aligned regions, process memory, clocks, random
// bytes, terminal flags, sleeping, opening regular files and processor facts. Nothing above
// this layer calls the operating system for these directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvik {

// Region of size bytes aligned to alignment (a power of two, at least sizeof(void*)); null
// on failure. Give it back with platform_aligned_free (null is allowed).
void* platform_aligned_alloc(size_t size, size_t alignment);
void platform_aligned_free(void* p);

// The system's page size in bytes (4096 when the system does not say).
size_t platform_page_size();

// Peak resident set size of the process in bytes; 0 when unknown.
uint64_t platform_peak_rss_bytes();

// Memory the program stops using goes back to the system page by page, once it has stayed
// unused for the decay time (platform/page_pool.h): the process's allocator takes its pages
// from the pool, which a purging thread empties of what is due. This points the allocator at
// the pool; the thread starts once a megabyte in all has been handed to the pool (a short run
// makes none) and blocks every signal. With TARVIK_GIVE_BACK=0 in the environment nothing goes
// back (the allocator still takes its pages from the pool; no thread starts). False when the
// build's allocator does not use the pool (sanitizer builds, whose allocators stay in charge):
// only the runs handed over with platform_give_back_later go back then.
bool platform_start_memory_give_back();
// Gives back at once every free page the process keeps (VM.CompactMemory), also with
// TARVIK_GIVE_BACK=0.
void platform_give_back_free_memory();
// A run of pages that its owner keeps mapped but does not use from now on: it goes back after
// the decay time unless platform_withdraw_give_back takes it first, which tells whether its
// pages went back (they read as zeros then) and waits while they are going.
struct GiveBackTicket;
void platform_give_back_later(GiveBackTicket* ticket, void* start, size_t length);
bool platform_withdraw_give_back(GiveBackTicket* ticket);
// Pages for a pool the runtime keeps itself, straight from the give-back pool: size bytes at
// an address aligned to alignment (both multiples of the page size), or null when no memory
// can be mapped. platform_return_pages hands them back: they go back to the system once they
// have stayed unused for the decay time, and serve the allocator or the next request
// meanwhile.
void* platform_take_pages(size_t size, size_t alignment);
void platform_return_pages(void* start, size_t size);
// The process's pool (tests and reports).
class PagePool;
PagePool& platform_page_pool();

// CLOCK_MONOTONIC in nanoseconds.
uint64_t platform_monotonic_ns();
// CLOCK_REALTIME in nanoseconds since the Unix epoch.
uint64_t platform_wall_clock_ns();

// Fills n bytes from the kernel's cryptographic generator (getrandom, retried after EINTR
// and short reads). False when the generator fails; never returns a partial fill as success.
bool platform_random_bytes(void* buffer, size_t n);

// What the standard streams take: emoji when stdout or stderr is a terminal; colour when, in
// addition, stderr is a terminal and NO_COLOR is unset or empty. Start-up copies the answer
// into the printers' color_enabled and emoji_enabled (runtime/errors/diag.h).
struct TerminalOutput {
    bool emoji;
    bool color;
};
TerminalOutput platform_detect_terminal();

// Sleeps at least ms milliseconds (resumed after signals).
void platform_sleep_ms(uint32_t ms);

// Logical processors available to the process (at least 1).
unsigned platform_processor_count();

// Opens a regular file for binary reading. Directories, FIFOs, sockets and devices are
// refused without waiting for a writer or a device. Null on failure, with *reason (when
// given) set to a short text of why.
FILE* platform_open_regular_file(const char* path, const char** reason);

// True when the processor has SSE4.2 (the CRC-32C instruction). Read once and cached.
bool platform_cpu_has_sse42();

// True when the processor has the SHA extensions (with SSSE3 and SSE4.1, which the SHA-256
// instructions are used with). Read once and cached.
bool platform_cpu_has_sha256();

}  // namespace tarvik

namespace tarvik {

// Copies the regular file open as `in` (read from its start) into `out`, an empty regular
// file open for writing, keeping the holes of a sparse source: only the ranges the source's
// file system reports as data (SEEK_DATA, SEEK_HOLE) are written, and the copy is given the
// source's length at the end, so a 1 GiB file of a few written blocks takes a few blocks in
// the copy too. A file system that does not report holes gives the whole file as data. False
// on a read, seek or write failure (a full disk, a file size limit).
bool platform_copy_file_keeping_holes(int in, int out);

// Gives `out` the extended attributes of `in` as they are: every attribute the process can
// list on the source is set on the copy with the same value (the other attributes first, the
// access ACL, `system.posix_acl_access`, last). A source without an access ACL leaves the
// copy without one too: an ACL the copy took from its folder's default ACL is removed, never
// applied. An attribute counts as kept when the copy ends up with the same value (one the
// system gives every file by itself needs no setting). False when one could not be read or
// kept; the copy may then hold some of the attributes and should be removed. Call it while
// the copy is still readable by its owner alone: setting the ACL is the one step that grants
// what the source grants, all at once.
bool platform_copy_extended_attributes(int in, int out);

}  // namespace tarvik
