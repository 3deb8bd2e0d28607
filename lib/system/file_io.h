// Descriptor and FILE helpers shared by the File, Stream and Directory modules: every
// descriptor is close-on-exec, a directory is never opened where a file is expected, writes
// are retried until every byte is out, and a copy never truncates its own source.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "runtime/native_api.h"

namespace tarvik {

// A tracked FILE for a C mode ("r", "wb", "a", ...): close-on-exec, and null for a directory.
FILE* file_open_tracked(const char* path, const char* mode);
// The same outside the tracked table (I/O threads).
FILE* file_open_plain(const char* path, const char* mode);
// Writes every byte, retrying partial writes and EINTR. False on any error.
bool write_fully(int fd, const void* data, size_t length);
// Reads up to length bytes, retrying EINTR; the count, or -1 on error.
long read_retry(int fd, void* data, size_t length);
// Opens a regular file for reading, close-on-exec; -1 for anything else. A FIFO, socket or
// device (also one a link leads to) is refused without being read, and without waiting: the
// open itself does not block on a FIFO that has no writer.
int open_regular_file(const char* path);
// Copies the open source, a regular file, into the destination path (created or truncated).
// Refuses a destination that is the source itself (same device and inode), which would empty
// it, and a destination that exists and is no regular file (a FIFO would block the copy, a
// device would swallow it). `tracked`: the destination goes through the tracked table.
bool copy_file_from(int source_fd, const char* destination, bool tracked);
// Whole-file copy by path: opens the source with open_regular_file (it is read and closed
// within the call, so it is not entered in the tracked table) and copies.
bool copy_file_path(const char* source, const char* destination, bool tracked);
// Reads a whole regular file up to `limit` bytes into a malloc'ed buffer with a NUL behind.
// False when it cannot be opened, is a directory, is larger than the limit or reads short.
bool read_whole_file(const char* path, u64 limit, char** data, u64* length);
// The same over an open descriptor, from its current position.
bool read_whole_fd(int fd, u64 limit, char** data, u64* length);

}  // namespace tarvik

namespace tarvik {
// Renames without replacing an existing target; across file systems a regular file is
// copied and its source removed (`tracked` as for copy_file_path).
bool move_path(const char* from, const char* to, bool tracked);
}  // namespace tarvik
