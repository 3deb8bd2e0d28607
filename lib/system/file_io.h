// Descriptor and FILE helpers shared by the File, Stream and Directory modules: every
// descriptor is close-on-exec, a directory is never opened where a file is expected, writes
// are retried until every byte is out, and a copy never truncates its own source.
#pragma once

#include <fcntl.h>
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
// Opens a regular file, close-on-exec; -1 for anything else. A FIFO, socket or device (also
// one a link leads to) is refused without being read or written, and without waiting: the
// open does not block on a FIFO that takes the path's place between the status check and the
// open. `flags` is O_RDONLY, or O_WRONLY with O_CREAT to make a missing file (and O_EXCL to
// make only a new one); never O_TRUNC, which would empty a file before it is known to be the
// one meant. A file it makes gets `create_mode` (less the umask).
int open_regular_file(const char* path, int flags = O_RDONLY, mode_t create_mode = 0666);
// The same for a path relative to the folder open as `dirfd` (AT_FDCWD: the working folder).
// With O_NOFOLLOW in `flags`, a link at the path's last component is refused as well.
int open_regular_file_at(int dirfd, const char* path, int flags = O_RDONLY, mode_t create_mode = 0666);
// Copies the open source, a regular file, into the destination path (created, or emptied once
// opened). Refuses a destination that is the source itself (same device and inode), which
// would empty it, and one that is no regular file, also when it becomes one between the check
// and the open (a FIFO would block the copy, a device would swallow it).
bool copy_file_from(int source_fd, const char* destination);
// Whole-file copy by path: opens the source with open_regular_file and copies. Both files are
// opened and closed within the call, outside the tracked-file table.
bool copy_file_path(const char* source, const char* destination);
// Reads a whole regular file up to `limit` bytes into a malloc'ed buffer with a NUL behind.
// False when it cannot be opened, is a directory, is larger than the limit or reads short.
bool read_whole_file(const char* path, u64 limit, char** data, u64* length);
// The same over an open descriptor, from its current position.
bool read_whole_fd(int fd, u64 limit, char** data, u64* length);

}  // namespace tarvik

namespace tarvik {
// Renames without replacing an existing target; across file systems a regular file is
// copied (as copy_file_path does, keeping the holes of a sparse file) and its source removed.
// The copy keeps what a rename keeps of the file: its permission bits and access ACL, its
// other extended attributes, its group where the group is granted anything, its access and
// modification times (and its owner when the process may give it). It is readable by its
// owner alone while it is written, also in a folder with a default ACL, and gets the source's
// ACL and bits only once it is whole. When any of these cannot be kept, the copy is removed,
// the source stays and the result is false.
bool move_path(const char* from, const char* to);
}  // namespace tarvik
