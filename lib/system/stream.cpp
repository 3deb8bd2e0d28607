// The Stream module (module 10): byte streams over files, pipes, sockets and serial ports.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/system/file_io.h"
#include "lib/system/line_index.h"
#include "lib/system/stream_socket.h"
#include "platform/raw_console.h"
#include "platform/net_stream_socket.h"
#include "platform/poll.h"
#include "platform/serial.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_STREAM;

// Reads go through a per-stream read-ahead buffer (the cell's word), so that line and byte
// readers cost one system call per 64 KiB instead of one per byte. Anything that moves the
// position or writes to a seekable stream first gives the unread bytes back by seeking.

constexpr u8 STREAM_FILE = 1;
constexpr u8 STREAM_SOCKET = 2;
constexpr u8 STREAM_SERIAL = 3;
constexpr u8 STREAM_PIPE = 4;
constexpr u8 STREAM_STD = 5;
constexpr u32 READ_BUFFER_BYTES = 65536;

constexpr u32 FEED_WORDS = line_feed_words(READ_BUFFER_BYTES);
static_assert(READ_BUFFER_BYTES % 64 == 0, "the line feed index reads whole 64-byte groups of data");

struct ReadBuffer {
    u32 pos;
    u32 len;
    // Index of the first NUL byte in data at or after the point it was last looked for (len
    // when there is none there). Lines end at a NUL, which text files almost never hold: one
    // search per fill (and one more per NUL passed) spares ReadLine a search on every line.
    u32 first_nul;
    // The line feeds of data[0, len) (see line_index.h), made once per fill: a line reader
    // finds its line's end without a search per line, whose length-dependent branches a file
    // of lines of varying length keeps mispredicting.
    u64 feeds[FEED_WORDS];
    // The line feed that ends the line starting at ahead_pos, found by the read of the line
    // before it (ahead_pos is NO_POSITION when no such line is known; every fill starts without
    // one): the next line's end is at hand when its read starts, and finding it overlaps the
    // rest of the read before.
    u32 ahead_pos;
    u32 ahead_feed;
    // ReadLine refused a line as too long and has not yet come to its LF: its next call passes
    // over the rest of that line first. Set only with the buffer empty; whatever reads from
    // the descriptor again, or moves the position, clears it (the rest is then that reader's).
    bool passing_line;
    u8 data[READ_BUFFER_BYTES];
};
constexpr u32 NO_POSITION = ~u32(0);

// The first NUL in b->data[from, len), or len.
u32 find_nul(const ReadBuffer* b, u32 from) {
    const void* nul = memchr(b->data + from, '\0', b->len - from);
    return nul == nullptr ? b->len : u32(static_cast<const u8*>(nul) - b->data);
}

void release_read_buffer(void* buffer) { free(buffer); }

HeapCell* stream_at(const Value* args, u32 argc, u32 i) {
    const Value v = arg(args, argc, i);
    return is_cell_of(v, TYPE_STREAM) ? as_cell(v) : nullptr;
}
i32 fd_of(const HeapCell* c) { return c == nullptr ? -1 : i32(u32(c->payload & 0xFFFFFFFFu)); }
u8 kind_of(const HeapCell* c) { return u8(c->payload >> 40); }
bool may_write(const HeapCell* c) { return u8(c->payload >> 32) != 0; }
// Which standard stream (0, 1 or 2) a STREAM_STD stream duplicates, kept above the kind.
int standard_of(const HeapCell* c) { return int((c->payload >> 48) & 3); }
void set_fd(HeapCell* c, i32 fd) { c->payload = (c->payload & ~u64(0xFFFFFFFFu)) | u64(u32(fd)); }
ReadBuffer* buffer_of(const HeapCell* c) { return reinterpret_cast<ReadBuffer*>(c->word); }
u32 buffered(const HeapCell* c) {
    const ReadBuffer* b = buffer_of(c);
    return b == nullptr ? 0 : b->len - b->pos;
}

// One raw read or write by the kind's call, EINTR retried.
long raw_read(HeapCell* c, void* dst, size_t n, int flags = 0) {
    if (kind_of(c) == STREAM_SERIAL) return serial_read(fd_of(c), dst, n);
    for (;;) {
        const ssize_t r = kind_of(c) == STREAM_SOCKET ? recv(fd_of(c), dst, n, flags) : read(fd_of(c), dst, n);
        if (r < 0 && errno == EINTR) continue;
        return long(r);
    }
}
// One write, EINTR retried; a write that finds no room waits for it as a blocking write does
// (see platform_wait_for_room): a socket left non-blocking by an asynchronous operation would
// otherwise fail as soon as its send buffer is full.
long raw_write(HeapCell* c, const void* src, size_t n) {
    for (;;) {
        const ssize_t r = kind_of(c) == STREAM_SOCKET ? send(fd_of(c), src, n, MSG_NOSIGNAL) : write(fd_of(c), src, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && platform_wait_for_room(fd_of(c))) continue;
        // Standard output or standard error whose reader has gone ends the program; standard
        // output that cannot be written otherwise is reported once and fails the program.
        if (r < 0 && kind_of(c) == STREAM_STD) console_standard_write_failed(standard_of(c), errno);
        return long(r);
    }
}

// Gives unread buffered bytes back to a seekable descriptor and drops the buffer contents.
void drop_read_ahead(HeapCell* c) {
    ReadBuffer* b = buffer_of(c);
    if (b == nullptr) return;
    b->passing_line = false;
    if (b->pos == b->len) return;
    if (kind_of(c) == STREAM_FILE) lseek(fd_of(c), -off_t(b->len - b->pos), SEEK_CUR);
    b->pos = b->len = 0;
}

// The read buffer of a stream, made on first use (null when it cannot be allocated).
ReadBuffer* read_buffer(HeapCell* c) {
    ReadBuffer* b = buffer_of(c);
    if (b == nullptr) {
        b = static_cast<ReadBuffer*>(malloc(sizeof(ReadBuffer)));
        if (b == nullptr) return nullptr;
        b->pos = b->len = b->first_nul = 0;
        b->ahead_pos = NO_POSITION;
        b->passing_line = false;
        c->word = reinterpret_cast<u64>(b);
    }
    return b;
}

// Reads up to n bytes: buffered bytes first, else one read (into the buffer for small
// requests). 0 at the end of input, -1 on failure or a closed stream.
long stream_read(HeapCell* c, void* dst, size_t n) {
    if (c == nullptr || fd_of(c) < 0) return -1;
    ReadBuffer* b = buffer_of(c);
    if (b != nullptr && b->pos < b->len) {
        const size_t k = std::min<size_t>(n, b->len - b->pos);
        memcpy(dst, b->data + b->pos, k);
        b->pos += u32(k);
        return long(k);
    }
    if (b != nullptr) b->passing_line = false;
    // A port's read time-out grows with the request, so it is asked for what the caller wants.
    if (n >= READ_BUFFER_BYTES || kind_of(c) == STREAM_SERIAL) return raw_read(c, dst, n);
    if (b == nullptr) {
        b = read_buffer(c);
        if (b == nullptr) return raw_read(c, dst, n);
    }
    const long r = raw_read(c, b->data, READ_BUFFER_BYTES);
    if (r <= 0) return r;
    b->pos = 0;
    b->len = u32(r);
    b->first_nul = find_nul(b, 0);
    index_line_feeds(b->data, b->len, b->feeds, FEED_WORDS);
    b->ahead_pos = NO_POSITION;
    const size_t k = std::min<size_t>(n, size_t(r));
    memcpy(dst, b->data, k);
    b->pos = u32(k);
    return long(k);
}

// Fills exactly n bytes unless the input ends or a read fails first. The count read: the bytes
// that arrived before a failure are counted and kept (a non-blocking socket fails with
// EAGAIN once it has nothing more for now); -1 when a read failed before any byte arrived.
// *failed tells whether a read failed.
long read_exact(HeapCell* c, u8* dst, size_t n, bool* failed = nullptr) {
    size_t got = 0;
    if (failed) *failed = false;
    while (got < n) {
        const long r = stream_read(c, dst + got, n - got);
        if (r < 0) {
            if (failed) *failed = true;
            return got > 0 ? long(got) : -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return long(got);
}

// Puts n bytes just taken from the stream back in front of what it holds, so that the next
// read returns them first (a reader that needs a whole value found only part of it on a
// socket that has no more for now). Only right after a read that emptied the buffer.
void give_back(HeapCell* c, const u8* bytes, size_t n) {
    ReadBuffer* b = read_buffer(c);
    if (b == nullptr || n == 0 || b->pos != b->len || n > READ_BUFFER_BYTES) return;
    memcpy(b->data, bytes, n);
    b->pos = 0;
    b->len = u32(n);
    b->first_nul = find_nul(b, 0);
    index_line_feeds(b->data, b->len, b->feeds, FEED_WORDS);
    b->ahead_pos = NO_POSITION;
}

// A value of exactly n bytes: true when all arrived. When a read fails after some of them (a
// socket with nothing more for now), they are given back rather than lost; at the end of
// input they are consumed.
bool read_whole(HeapCell* c, u8* dst, size_t n) {
    bool failed = false;
    const long got = read_exact(c, dst, n, &failed);
    if (got == long(n)) return true;
    if (failed && got > 0) give_back(c, dst, size_t(got));
    return false;
}

// Writes every byte (partial writes continued). The count written: less than n when a write
// wrote nothing, or failed or timed out (the send time-out of a socket) after some bytes went,
// which are counted, not lost; -1 when the first write failed or timed out.
long write_all(HeapCell* c, const void* src, size_t n) {
    if (c == nullptr || fd_of(c) < 0) return -1;
    if (kind_of(c) == STREAM_FILE) drop_read_ahead(c);
    if (kind_of(c) == STREAM_STD) fflush(nullptr);  // keep Console output in order
    const char* p = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        const long w = raw_write(c, p + done, n - done);
        if (w < 0) return done > 0 ? long(done) : -1;
        if (w == 0) break;
        done += size_t(w);
    }
    return long(done);
}

bool write_exact(HeapCell* c, const void* src, size_t n) { return write_all(c, src, n) == long(n); }

// Commits what was written to a file to the disk: false when that fails, for then bytes that
// every write reported written may still be lost (a full disk or a quota found by a file
// system that allocates late, an I/O error). A file that takes no commit (a device such as
// /dev/null) has nothing waiting for one.
bool commit_file(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// Closes the stream (nothing happens to a closed one): false when the data of a file it wrote
// could not be committed or the close reported a failure.
bool close_stream(HeapCell* c) {
    const i32 fd = fd_of(c);
    if (fd < 0) return true;
    if (kind_of(c) == STREAM_SOCKET) cancel_socket_operations(fd);
    // Only a stream that could write has data to commit.
    bool ok = kind_of(c) != STREAM_FILE || !may_write(c) || commit_file(fd);
    // The descriptor is gone after close whatever it reports; EINTR says nothing was lost.
    if (close(fd) != 0 && errno != EINTR) ok = false;
    set_fd(c, -1);
    if (ReadBuffer* b = buffer_of(c)) {
        free(b);
        c->word = 0;
    }
    return ok;
}

Value stream_value(i32 fd, u8 mode, u8 kind) {
    stream_buffer_release = release_read_buffer;
    return new_stream(fd, mode, kind);
}

// ---- Opening, closing, state -------------------------------------------------------------

Value stream_open(Value* args, u32 argc) {
    const auto path = arg_string(args, argc, 0);
    const auto mode = arg_string(args, argc, 1);
    if (!path || !mode) return native_raise_code(ERR_INVALID_ARGUMENTS);
    int flags;
    u8 open_mode;
    if (*mode == "r") {
        flags = O_RDONLY, open_mode = 0;
    } else if (*mode == "w") {
        flags = O_WRONLY | O_CREAT | O_TRUNC, open_mode = 1;
    } else if (*mode == "a") {
        flags = O_WRONLY | O_CREAT | O_APPEND, open_mode = 9;
    } else if (*mode == "rw") {
        flags = O_RDWR | O_CREAT, open_mode = 2;
    } else {
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    }
    const std::string p(*path);
    const int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return nil_value();
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nil_value();
    }
    return stream_value(fd, open_mode, STREAM_FILE);
}

Value stream_openserial(Value* args, u32 argc) {
    const auto given = arg_string(args, argc, 2);
    const std::string_view format = given ? *given : std::string_view("8N1");
    if (format.size() != 3) {
        return native_raise(ERR_INVALID_ARGUMENTS, "Serial format must be exactly 3 characters, e.g. \"8N1\"");
    }
    if ((format[0] != '7' && format[0] != '8') || (format[1] != 'N' && format[1] != 'E' && format[1] != 'O') ||
        (format[2] != '1' && format[2] != '2')) {
        return native_raise(ERR_INVALID_ARGUMENTS, "Serial format must be [7|8][N|E|O][1|2], e.g. \"8N1\"");
    }
    const auto port = arg_string(args, argc, 0);
    if (!port) return nil_value();
    const long baud = long(u32(arg_int(args, argc, 1)));
    const int fd = serial_open(serial_device_path(std::string(*port)), baud, format[0] - '0', format[1], format[2] - '0');
    if (fd < 0) return nil_value();
    return stream_value(fd, 0, STREAM_SERIAL);
}

Value stream_pipe(Value*, u32) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nil_value();
    Value a = new_array(2);
    if (native_failed()) {
        close(fds[0]);
        close(fds[1]);
        return NULL_VALUE;
    }
    array_push(a, stream_value(fds[0], 0, STREAM_PIPE), 0);
    array_push(a, stream_value(fds[1], 1, STREAM_PIPE), 0);
    return a;
}

Value std_stream(int which) {
    const int fd = fcntl(which, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nil_value();
    const Value v = stream_value(fd, which == 0 ? 0 : 1, STREAM_STD);
    if (is_cell_of(v, TYPE_STREAM)) as_cell(v)->payload |= u64(which) << 48;
    return v;
}
Value stream_stdin(Value*, u32) { return std_stream(0); }
Value stream_stdout(Value*, u32) { return std_stream(1); }
Value stream_stderr(Value*, u32) { return std_stream(2); }

Value stream_close(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    return make_bool(c == nullptr || close_stream(c));
}

Value stream_flush(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || fd_of(c) < 0 || kind_of(c) != STREAM_FILE || !may_write(c)) return make_bool(true);
    return make_bool(commit_file(fd_of(c)));
}

Value stream_isopen(Value* args, u32 argc) { return make_bool(fd_of(stream_at(args, argc, 0)) >= 0); }

// ---- Positions (64-bit: files beyond 4 GiB are positioned anywhere) ------------------------

static_assert(sizeof(off_t) == 8, "offsets and positions of files are 64-bit");

Value stream_seek(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || fd_of(c) < 0) return make_bool(false);
    const off_t offset = off_t(arg_int(args, argc, 1));
    const i64 origin = arg_int(args, argc, 2);
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    drop_read_ahead(c);
    return make_bool(lseek(fd_of(c), offset, whence) >= 0);
}

Value stream_tell(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || fd_of(c) < 0) return nil_value();
    const off_t pos = lseek(fd_of(c), 0, SEEK_CUR);
    if (pos < 0) return nil_value();
    return new_int(i64(pos - off_t(buffered(c))));
}

Value stream_size(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    struct stat st;
    if (c == nullptr || fd_of(c) < 0 || fstat(fd_of(c), &st) != 0) return nil_value();
    return new_int(i64(st.st_size));
}

Value stream_truncate(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    const i64 size = arg_int(args, argc, 1);
    if (size < 0 || c == nullptr || fd_of(c) < 0) return make_bool(false);
    drop_read_ahead(c);
    return make_bool(ftruncate(fd_of(c), off_t(size)) == 0);
}

// ---- Readers ------------------------------------------------------------------------------

Value stream_readbyte(Value* args, u32 argc) {
    u8 b;
    if (stream_read(stream_at(args, argc, 0), &b, 1) != 1) return nil_value();
    return new_int(b);
}

Value stream_peek(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || fd_of(c) < 0) return nil_value();
    if (kind_of(c) == STREAM_SOCKET) {
        if (buffered(c) > 0) return new_int(buffer_of(c)->data[buffer_of(c)->pos]);
        u8 b;
        return raw_read(c, &b, 1, MSG_PEEK) == 1 ? new_int(b) : nil_value();
    }
    if (kind_of(c) != STREAM_FILE) return nil_value();
    if (const ReadBuffer* rb = buffer_of(c); rb != nullptr && rb->pos < rb->len) return new_int(rb->data[rb->pos]);
    u8 b;
    if (stream_read(c, &b, 1) != 1) return nil_value();
    buffer_of(c)->pos--;  // a one-byte read always lands in the buffer
    return new_int(b);
}

Value stream_readstring(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    // A count is never cut to 32 bits: 4 GiB + 10 is beyond the limit, not 10.
    const i64 count = arg_int(args, argc, 1);
    if (count <= 0 || count > i64(MAX_STRING_BYTES)) return new_string("");
    std::string bytes(size_t(count), '\0');
    const long got = read_exact(c, reinterpret_cast<u8*>(bytes.data()), size_t(count));
    if (got <= 0) return nil_value();
    bytes.resize(size_t(got));
    return new_string(bytes.c_str());
}

// ReadLine for a line that is not whole in the buffer: it is gathered across fills.
[[gnu::noinline]] Value read_line_across_fills(HeapCell* c);

Value stream_readline(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || fd_of(c) < 0) return nil_value();
    // The usual case: the whole line is already in the buffer and becomes the string as it is.
    if (ReadBuffer* b = buffer_of(c); b != nullptr && b->pos < b->len) {
        const u32 line_start = b->pos;
        const u32 feed = b->ahead_pos == line_start ? b->ahead_feed : next_line_feed(b->feeds, b->len, line_start);
        if (feed < b->len) {
            const u8* start = b->data + line_start;
            size_t n = feed - line_start;
            b->pos = feed + 1;
            if (b->pos < b->len) {
                b->ahead_pos = b->pos;
                b->ahead_feed = next_line_feed(b->feeds, b->len, b->pos);
            }
            if (n > 0 && start[n - 1] == '\r') n--;
            if (b->first_nul < line_start) b->first_nul = find_nul(b, line_start);
            if (b->first_nul < line_start + n) n = b->first_nul - line_start;  // the text ends at a NUL
            return new_string_from(std::string_view(reinterpret_cast<const char*>(start), n));
        }
    }
    return read_line_across_fills(c);
}

// Passes over the rest of a line that ReadLine refused as too long: its bytes up to and
// including its LF, at most MAX_STRING_BYTES of them, so that no call reads without end on an
// input that never brings an LF. True once the line's end has been passed (its LF, or the end
// of the input); false when it has not come yet (the bytes allowed ran out, or a read failed).
// It stops only with the buffer empty, as the mark it leaves requires.
bool pass_over_line(HeapCell* c) {
    u64 passed = 0;
    for (;;) {
        ReadBuffer* b = buffer_of(c);
        if (b != nullptr && b->pos < b->len) {
            const u32 feed = next_line_feed(b->feeds, b->len, b->pos);
            if (feed < b->len) {
                b->pos = feed + 1;
                return true;
            }
            passed += b->len - b->pos;
            b->pos = b->len;
            if (passed >= MAX_STRING_BYTES) return false;
            continue;
        }
        u8 byte;
        const long r = stream_read(c, &byte, 1);
        if (r == 0 || (r == 1 && byte == '\n')) return true;
        if (r < 0) return false;
        if (++passed >= MAX_STRING_BYTES && buffered(c) == 0) return false;
    }
}

// ReadLine's nil for a line longer than a line may be. The line is passed over up to its LF
// (unless `ended`: it has been read through already), so that the next call reads the line
// after it; what the allowed bytes do not reach is passed over by the next call.
Value refuse_line(HeapCell* c, bool ended) {
    if (!ended && !pass_over_line(c)) {
        if (ReadBuffer* b = read_buffer(c)) b->passing_line = true;
    }
    return nil_value();
}

Value read_line_across_fills(HeapCell* c) {
    if (ReadBuffer* b = buffer_of(c); b != nullptr && b->passing_line) {
        b->passing_line = false;
        if (!pass_over_line(c)) {
            b->passing_line = true;  // still within that line
            return nil_value();
        }
    }
    // The text ends at the line's first NUL: the bytes after it count towards the limit but
    // are not kept, so that a line of NULs without end (/dev/zero) ends at the limit without
    // being held. The limit counts the bytes before the LF, a CR right before it not counted.
    std::string line;
    u64 length = 0;        // the line's bytes so far, kept or not
    bool cr_last = false;  // the last of them is a CR
    bool cut = false;      // a NUL was kept
    for (;;) {
        ReadBuffer* b = buffer_of(c);
        if (b != nullptr && b->pos < b->len) {
            // Scan the buffered bytes for the line end in one step.
            const u8* start = b->data + b->pos;
            const u32 feed = next_line_feed(b->feeds, b->len, b->pos);
            const u8* nl = feed < b->len ? b->data + feed : nullptr;
            const size_t take = nl != nullptr ? size_t(nl - start) : b->len - b->pos;
            b->pos += u32(take + (nl != nullptr ? 1 : 0));
            length += take;
            if (take > 0) cr_last = start[take - 1] == '\r';
            if (line_too_long(length, cr_last)) return refuse_line(c, nl != nullptr);
            if (!cut) {
                const void* nul = memchr(start, '\0', take);
                cut = nul != nullptr;
                line.append(reinterpret_cast<const char*>(start), cut ? size_t(static_cast<const u8*>(nul) - start) + 1 : take);
            }
            if (nl != nullptr) break;
            continue;
        }
        u8 byte;
        const long r = stream_read(c, &byte, 1);
        if (r < 0) return nil_value();
        if (r == 0) break;
        if (byte == '\n') break;
        cr_last = byte == '\r';
        if (line_too_long(++length, cr_last)) return refuse_line(c, false);
        if (!cut) {
            line.push_back(char(byte));
            cut = byte == 0;
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return new_string(line.c_str());
}

Value stream_readbytes(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    // A count is never cut to 32 bits: 4 GiB + 1 is too large, not 1.
    const i64 count = arg_int(args, argc, 1);
    if (count == 0) return nil_value();
    if (count < 0 || count >= 0x80000000ll) return native_raise_code(ERR_RUNTIME);
    Value block = new_block(u32(count), 1);
    if (native_failed()) return NULL_VALUE;
    if (is_nil(block)) return block;
    const long got = read_exact(c, block_data(block), size_t(count));
    if (got <= 0) {
        release_value(block);
        return nil_value();
    }
    as_cell(block)->count = u32(got);
    return block;
}

Value bytes_to_block(const std::string& bytes) {
    Value block = new_block(u32(bytes.size()), 1);
    if (native_failed()) return NULL_VALUE;
    if (is_nil(block)) return block;
    if (!bytes.empty()) memcpy(block_data(block), bytes.data(), bytes.size());
    return block;
}

Value stream_readall(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    i64 limit = arg_given(args, argc, 1) ? std::max<i64>(0, arg_int(args, argc, 1)) : 0x7FFFFFFF;
    limit = std::min<i64>(limit, 0x7FFFFFFF);
    if (c == nullptr || fd_of(c) < 0) return nil_value();
    const i64 seconds = arg_given(args, argc, 2) ? i64(i16(u16(arg_int(args, argc, 2)))) : 3;
    struct timeval tv = {time_t(seconds), 0};
    setsockopt(fd_of(c), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // no effect on non-sockets
    std::string out;
    while (i64(out.size()) < limit) {
        const size_t piece = size_t(std::min<i64>(8192, limit - i64(out.size())));
        const size_t old = out.size();
        out.resize(old + piece);
        const long r = stream_read(c, out.data() + old, piece);
        if (r < 0) {
            out.resize(old);
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return nil_value();
        }
        out.resize(old + size_t(r));
        if (r == 0) break;
        if (kind_of(c) == STREAM_FILE && r < 8192 && buffered(c) == 0) {
            // A short read of a file is its end unless the buffer simply ran dry.
            struct stat st;
            const off_t pos = lseek(fd_of(c), 0, SEEK_CUR);
            if (fstat(fd_of(c), &st) != 0 || pos < 0 || pos >= st.st_size) break;
        }
    }
    return bytes_to_block(out);
}

// ---- Writers ------------------------------------------------------------------------------

Value stream_writebyte(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    const u8 b = u8(arg_int(args, argc, 1));
    if (c == nullptr || fd_of(c) < 0) return make_bool(false);
    if (kind_of(c) == STREAM_FILE) drop_read_ahead(c);
    if (kind_of(c) == STREAM_STD) fflush(nullptr);
    return make_bool(raw_write(c, &b, 1) == 1);
}

// True when every byte of the text was written (an empty text writes nothing and is true);
// false when a write failed or wrote nothing (a full disk, a file size limit), the send
// time-out of a socket passed, or the stream is closed. Part of the text may have gone then:
// WriteBytes is the writer that counts it.
Value stream_writestring(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    char buffer[64];
    const char* text = value_to_cstring(arg(args, argc, 1), buffer, sizeof buffer);
    const size_t n = strlen(text);
    return make_bool(n == 0 || write_all(c, text, n) == long(n));
}

Value stream_writeall(Value* args, u32 argc) {
    // A block contributes all its bytes: element count times element size.
    const auto data = arg_bytes(args, argc, 1);
    if (!data || data->empty()) return make_bool(true);
    return make_bool(write_exact(stream_at(args, argc, 0), data->data(), data->size()));
}

// The count written; less than asked when a write failed or timed out after some bytes went,
// nil when nothing could be written.
Value stream_writebytes(Value* args, u32 argc) {
    const auto data = arg_bytes(args, argc, 1);
    const i64 count = std::max<i64>(0, arg_int(args, argc, 2));
    const size_t n = data ? std::min<size_t>(size_t(count), data->size()) : 0;
    if (n == 0) return new_int(0);
    const long w = write_all(stream_at(args, argc, 0), data->data(), n);
    return w < 0 ? nil_value() : new_int(w);
}

Value stream_copy(Value* args, u32 argc) {
    HeapCell* from = stream_at(args, argc, 0);
    HeapCell* to = stream_at(args, argc, 1);
    const i64 chunk = arg_int(args, argc, 2) > 0 ? arg_int(args, argc, 2) : 65536;
    if (chunk > 0x7FFFFFFF) return native_raise_code(ERR_RUNTIME);
    char* buffer = static_cast<char*>(malloc(size_t(chunk)));
    if (buffer == nullptr) return native_raise_code(ERR_OUT_OF_MEMORY);
    u64 total = 0;
    bool ok = true;
    for (;;) {
        const long r = stream_read(from, buffer, size_t(chunk));
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        total += u64(r);
        if (total > 0x80000000ull || !write_exact(to, buffer, size_t(r))) {
            ok = false;
            break;
        }
    }
    free(buffer);
    return make_bool(ok);
}

Value stream_sendfile(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    const auto path = arg_string(args, argc, 1);
    if (!path) return nil_value();
    const std::string p(*path);
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nil_value();
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nil_value();
    }
    const i64 offset = arg_int(args, argc, 2);
    i64 length = arg_given(args, argc, 3) ? arg_int(args, argc, 3) : -1;
    if (length < 0) length = i64(st.st_size) - offset;
    if (lseek(fd, off_t(offset), SEEK_SET) < 0) {
        close(fd);
        return nil_value();
    }
    i64 sent = 0;
    char buffer[65536];
    while (sent < length) {
        const size_t piece = size_t(std::min<i64>(sizeof buffer, length - sent));
        const long r = read_retry(fd, buffer, piece);
        if (r <= 0) break;
        // A piece cut short (a failure or the send time-out) still counts what went out.
        const long w = write_all(c, buffer, size_t(r));
        if (w > 0) sent += w;
        if (w != r) break;
    }
    close(fd);
    return new_int(sent);
}

// ---- Fixed-width numbers and varints ------------------------------------------------------

template <u32 N>
bool read_number(const Value* args, u32 argc, u64* out) {
    u8 bytes[8];
    HeapCell* c = stream_at(args, argc, 0);
    if (c == nullptr || !read_whole(c, bytes, N)) return false;
    const bool big = arg_bool(args, argc, 1);
    u64 v = 0;
    for (u32 i = 0; i < N; i++) v |= u64(bytes[big ? N - 1 - i : i]) << (8 * i);
    *out = v;
    return true;
}

template <u32 N, bool SIGNED>
Value stream_read_int(Value* args, u32 argc) {
    u64 v;
    if (!read_number<N>(args, argc, &v)) return nil_value();
    if (SIGNED && N < 8) {
        const u32 shift = 64 - 8 * N;
        return new_int(i64(v << shift) >> shift);
    }
    return new_int(i64(v));
}

Value stream_readf32(Value* args, u32 argc) {
    u64 v;
    if (!read_number<4>(args, argc, &v)) return nil_value();
    return new_float(f64(std::bit_cast<float>(u32(v))));
}

Value stream_readf64(Value* args, u32 argc) {
    u64 v;
    if (!read_number<8>(args, argc, &v)) return nil_value();
    return new_float(std::bit_cast<f64>(v));
}

template <u32 N>
Value write_number(const Value* args, u32 argc, u64 v) {
    u8 bytes[8];
    const bool big = arg_bool(args, argc, 2);
    for (u32 i = 0; i < N; i++) bytes[big ? N - 1 - i : i] = u8(v >> (8 * i));
    return make_bool(write_exact(stream_at(args, argc, 0), bytes, N));
}

template <u32 N>
Value stream_write_int(Value* args, u32 argc) {
    return write_number<N>(args, argc, u64(arg_int(args, argc, 1)));
}

Value stream_writef32(Value* args, u32 argc) {
    return write_number<4>(args, argc, std::bit_cast<u32>(float(arg_float(args, argc, 1))));
}

Value stream_writef64(Value* args, u32 argc) {
    return write_number<8>(args, argc, std::bit_cast<u64>(arg_float(args, argc, 1)));
}

Value stream_readvarint(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    u64 v = 0;
    u8 taken[10];
    for (u32 i = 0; i < 10; i++) {
        u8 b;
        const long r = stream_read(c, &b, 1);
        if (r != 1) {
            // A socket with nothing more for now keeps the bytes of the number so far.
            if (r < 0 && i > 0) give_back(c, taken, i);
            return nil_value();
        }
        taken[i] = b;
        if (i == 9) {
            if (b & 0x80) return nil_value();
            v |= u64(b & 1) << 63;
            return new_int(i64(v));
        }
        v |= u64(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return new_int(i64(v));
    }
    return nil_value();
}

Value stream_writevarint(Value* args, u32 argc) {
    u64 v = u64(arg_int(args, argc, 1));
    u8 bytes[10];
    u32 n = 0;
    do {
        u8 b = u8(v & 0x7F);
        v >>= 7;
        if (v != 0) b |= 0x80;
        bytes[n++] = b;
    } while (v != 0);
    return make_bool(write_exact(stream_at(args, argc, 0), bytes, n));
}

// ---- Sockets ------------------------------------------------------------------------------

bool is_socket_stream(const HeapCell* c) { return c != nullptr && kind_of(c) == STREAM_SOCKET; }

// The protocol argument as a socket type (1 stream, 2 datagram), 0 when it is neither "tcp"
// nor "udp".
int protocol_arg(const Value* args, u32 argc, u32 i) {
    const auto text = arg_string(args, argc, i);
    return text ? net_socket_type(std::string(*text)) : 0;
}

// Connect's checks: the socket type and a port of 1..65535, else error 3 (false).
bool connect_args(const Value* args, u32 argc, int& type, int& port) {
    type = protocol_arg(args, argc, 0);
    const i64 p = arg_int(args, argc, 2);
    if (type == 0 || p < 1 || p > 65535) return false;
    port = int(p);
    return true;
}

std::string host_arg(const Value* args, u32 argc) {
    const auto host = arg_string(args, argc, 1);
    return host ? std::string(*host) : std::string();
}

Value socket_stream(int fd) { return fd < 0 ? nil_value() : stream_value(fd, 0, STREAM_SOCKET); }

Value stream_connect(Value* args, u32 argc) {
    int type, port;
    if (!connect_args(args, argc, type, port)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const std::string host = host_arg(args, argc);
    if (host.empty()) return nil_value();
    return socket_stream(net_stream_connect(host, port, type));
}

// The job of ConnectAsync: filled on the VM thread, connected on an I/O thread, made into a
// stream (or nil) and freed by the completion on the VM thread. The end of the program does
// not wait for it: the connect gives up when the pool's stop descriptor becomes readable, and
// a job left behind (in the name lookup, which cannot be cut short) is discarded.
struct ConnectJob {
    char host[256];
    char port[16];
    i32 type;
    i32 socket;
    i32 cancel;  // the pool's stop descriptor
};

void connect_work(void* arg, u64* result) {
    auto* job = static_cast<ConnectJob*>(arg);
    job->socket = net_stream_connect(job->host, atoi(job->port), job->type, job->cancel);
    *result = reinterpret_cast<u64>(job);
}

Value connect_done(u64 result) {
    auto* job = reinterpret_cast<ConnectJob*>(result);
    if (job == nullptr) return nil_value();
    const int fd = job->socket;
    free(job);
    return socket_stream(fd);
}

void connect_discard(void* arg) {
    auto* job = static_cast<ConnectJob*>(arg);
    if (job->socket >= 0) close(job->socket);
    free(job);
}

Value stream_connectasync(Value* args, u32 argc) {
    int type, port;
    if (!connect_args(args, argc, type, port)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    auto* job = static_cast<ConnectJob*>(calloc(1, sizeof(ConnectJob)));
    if (job == nullptr) return nil_value();
    const std::string host = host_arg(args, argc);
    memcpy(job->host, host.data(), std::min<size_t>(host.size(), sizeof job->host - 1));
    snprintf(job->port, sizeof job->port, "%d", port);
    job->type = type;
    job->socket = -1;
    job->cancel = pool_stop_descriptor();
    return await_pool_job(connect_work, connect_done, job, connect_discard);
}

Value stream_listen(Value* args, u32 argc) {
    const int type = protocol_arg(args, argc, 0);
    if (type == 0) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const int port = int(arg_int(args, argc, 1) & 0xFFFF);
    const int backlog = arg_given(args, argc, 2) ? int(std::clamp<i64>(arg_int(args, argc, 2), 0, INT32_MAX)) : 128;
    return socket_stream(net_stream_listen(type, port, backlog));
}

Value stream_accept(Value* args, u32 argc) {
    const i32 listener = fd_of(stream_at(args, argc, 0));
    if (listener < 0) return nil_value();
    return socket_stream(net_stream_accept(listener));
}

Value stream_settimeout(Value* args, u32 argc) {
    const i32 fd = fd_of(stream_at(args, argc, 0));
    const i64 receive = arg_int(args, argc, 1);
    const i64 send = arg_given(args, argc, 2) ? arg_int(args, argc, 2) : receive;
    if (fd >= 0) net_set_timeouts(fd, long(receive), long(send));
    return make_bool(true);
}

Value stream_shutdown(Value* args, u32 argc) {
    const i32 fd = fd_of(stream_at(args, argc, 0));
    const auto how = arg_string(args, argc, 1);
    return make_bool(fd >= 0 && net_shutdown(fd, how ? std::string(*how) : std::string()));
}

Value socket_address(Value* args, u32 argc, bool peer) {
    const i32 fd = fd_of(stream_at(args, argc, 0));
    std::string text;
    if (fd < 0 || !net_socket_address(fd, peer, text)) return nil_value();
    return new_string_from(text);
}
Value stream_peeraddr(Value* args, u32 argc) { return socket_address(args, argc, true); }
Value stream_localaddr(Value* args, u32 argc) { return socket_address(args, argc, false); }

Value stream_setnodelay(Value* args, u32 argc) {
    const i32 fd = fd_of(stream_at(args, argc, 0));
    return make_bool(fd >= 0 && net_set_nodelay(fd, arg_bool(args, argc, 1)));
}

Value stream_setkeepalive(Value* args, u32 argc) {
    const i32 fd = fd_of(stream_at(args, argc, 0));
    return make_bool(fd >= 0 && net_set_keepalive(fd, arg_bool(args, argc, 1)));
}

// A count or time-out of the asynchronous natives: only an integer (immediate or boxed) or a
// float (truncated) counts; anything else gives `other`. Clamped to the 32-bit range.
i32 async_number(const Value* args, u32 argc, u32 i, i32 other) {
    if (i >= argc || !(is_int(args[i]) || is_float(args[i]))) return other;
    return i32(std::clamp<i64>(value_to_int(args[i]), INT32_MIN, INT32_MAX));
}

bool is_callback(Value v) {
    if (!is_ptr(v) || is_nil(v)) return false;
    const u32 t = as_cell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION;
}

// The bytes the synchronous readers have read ahead but not handed out yet: they come first
// in what an asynchronous read returns. consume_read_ahead drops n of them once handed out.
std::string_view read_ahead(const HeapCell* c) {
    const ReadBuffer* b = buffer_of(c);
    if (b == nullptr || b->pos >= b->len) return {};
    return std::string_view(reinterpret_cast<const char*>(b->data + b->pos), b->len - b->pos);
}
void consume_read_ahead(HeapCell* c, size_t n) {
    if (ReadBuffer* b = buffer_of(c)) {
        b->passing_line = false;  // the socket's bytes go to the asynchronous read now
        b->pos += u32(std::min<size_t>(n, b->len - b->pos));
    }
}

// An open socket stream for the asynchronous natives, else error 6 (null).
HeapCell* async_socket(const Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (fd_of(c) < 0 || !is_socket_stream(c)) {
        native_raise_code(ERR_RUNTIME);
        return nullptr;
    }
    return c;
}

Value stream_readasync(Value* args, u32 argc) {
    HeapCell* c = async_socket(args, argc);
    if (c == nullptr) return NULL_VALUE;
    const i32 count = async_number(args, argc, 1, 0);
    const i32 timeout = async_number(args, argc, 2, -1);
    const Value callback = is_callback(arg(args, argc, 3)) ? args[3] : 0;
    if (count < 0) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const std::string_view ahead = read_ahead(c);
    if (count >= 1 && ahead.size() >= size_t(count)) {
        // Everything asked for is here already; the rest stays read ahead.
        Value block = bytes_to_block(std::string(ahead.substr(0, size_t(count))));
        if (block == NULL_VALUE) return NULL_VALUE;
        consume_read_ahead(c, size_t(count));
        if (callback != 0) {
            release_value(call_callback_contained(callback, &block, 1, "Stream.ReadAsync"));
            release_value(block);
            block = nil_value();
        }
        return await_known_result(block);
    }
    // The armed read copies the read-ahead bytes; they are gone from the stream only then.
    const Value result = await_socket_read(fd_of(c), count, timeout, callback, args[0], ahead);
    if (!native_failed()) consume_read_ahead(c, ahead.size());
    return result;
}

Value stream_writeasync(Value* args, u32 argc) {
    if (!arg_bytes(args, argc, 1)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    HeapCell* c = async_socket(args, argc);
    if (c == nullptr) return NULL_VALUE;
    const i32 timeout = async_number(args, argc, 2, 0);
    return await_socket_write(fd_of(c), args[1], timeout, args[0]);
}

Value stream_waitreadable(Value* args, u32 argc) {
    HeapCell* c = stream_at(args, argc, 0);
    if (fd_of(c) < 0) return make_bool(false);
    if (!is_socket_stream(c)) return native_raise_code(ERR_RUNTIME);
    if (buffered(c) > 0) return make_bool(true);  // bytes read ahead are ready now
    const i32 timeout = async_number(args, argc, 1, -1);
    return suspend_for_result(await_socket_readable(fd_of(c), timeout, 0, args[0]), make_bool(false));
}

Value stream_lasterror(Value*, u32) { return new_int(i64(io_status())); }

constexpr NativeRow rows[] = {
    /*  0 */ native("Open", 0, 2, 0, stream_open,
        sig<TYPE_STREAM, TYPE_STRING, TYPE_STRING>),
    /*  1 */ native("Close", 0, 1, 0, stream_close,
        sig<TYPE_BOOL, TYPE_STREAM>),
    /*  2 */ native("ReadByte", 0, 1, 0, stream_readbyte,
        sig<TYPE_INT, TYPE_STREAM>),
    /*  3 */ native("WriteByte", 0, 2, 0, stream_writebyte,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT>),
    /*  4 */ native("ReadString", 0, 2, 0, stream_readstring,
        sig<TYPE_STRING, TYPE_STREAM, TYPE_INT>),
    /*  5 */ native("WriteString", 0, 2, 0, stream_writestring,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_STRING>),
    /*  6 */ native("Seek", 0, 2, 1, stream_seek,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT, TYPE_INT>),
    /*  7 */ native("Tell", 0, 1, 0, stream_tell,
        sig<TYPE_INT, TYPE_STREAM>),
    /*  8 */ native("Connect", 0, 3, 0, stream_connect,
        sig<TYPE_STREAM, TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /*  9 */ native("ConnectAsync", 0, 3, 0, stream_connectasync,
        sig<TYPE_FIBER, TYPE_STRING, TYPE_STRING, TYPE_INT>),
    /* 10 */ native("Flush", 0, 1, 0, stream_flush,
        sig<TYPE_BOOL, TYPE_STREAM>),
    /* 11 */ native("OpenSerial", 0, 2, 1, stream_openserial,
        sig<TYPE_STREAM, TYPE_STRING, TYPE_INT, TYPE_STRING>),
    /* 12 */ native("ReadAsync", 0, 1, 3, stream_readasync,
        sig<TYPE_FIBER, TYPE_STREAM, TYPE_INT, TYPE_INT, MASK_CALLABLE>),
    /* 13 */ native("WriteAsync", 0, 1, 2, stream_writeasync,
        sig<TYPE_FIBER, TYPE_STREAM, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /* 14 */ native("IsOpen", 0, 1, 0, stream_isopen,
        sig<TYPE_BOOL, TYPE_STREAM>),
    /* 15 */ native("Copy", 0, 2, 1, stream_copy,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_STREAM, TYPE_INT>),
    /* 16 */ native("ReadAll", 0, 1, 2, stream_readall,
        sig<TYPE_BLOCK, TYPE_STREAM, TYPE_INT, TYPE_INT>),
    /* 17 */ native("WriteAll", 0, 2, 0, stream_writeall,
        sig<TYPE_BOOL, TYPE_STREAM, MASK_STRING_OR_BLOCK>),
    /* 18 */ native("ReadLine", 0, 1, 0, stream_readline,
        sig<TYPE_STRING, TYPE_STREAM>),
    /* 19 */ native("WriteBytes", 0, 3, 0, stream_writebytes,
        sig<TYPE_INT, TYPE_STREAM, TYPE_BLOCK, TYPE_INT>),
    /* 20 */ native("ReadBytes", 0, 2, 0, stream_readbytes,
        sig<TYPE_BLOCK, TYPE_STREAM, TYPE_INT>),
    /* 21 */ native("Pipe", 0, 0, 0, stream_pipe,
        sig<TYPE_ARRAY>),
    /* 22 */ native("Listen", 0, 2, 1, stream_listen,
        sig<TYPE_STREAM, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 23 */ native("Accept", 0, 1, 0, stream_accept,
        sig<TYPE_STREAM, TYPE_STREAM>),
    /* 24 */ native("SetTimeout", 0, 2, 1, stream_settimeout,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT, TYPE_INT>),
    /* 25 */ native("SendFile", 0, 2, 2, stream_sendfile,
        sig<TYPE_INT, TYPE_STREAM, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 26 */ native("ReadU8", 0, 1, 0, (stream_read_int<1, false>),
        sig<TYPE_INT, TYPE_STREAM>),
    /* 27 */ native("ReadU16", 0, 1, 1, (stream_read_int<2, false>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 28 */ native("ReadU32", 0, 1, 1, (stream_read_int<4, false>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 29 */ native("ReadU64", 0, 1, 1, (stream_read_int<8, true>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 30 */ native("WriteU8", 0, 2, 0, (stream_write_int<1>),
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT>),
    /* 31 */ native("WriteU16", 0, 2, 1, (stream_write_int<2>),
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT, TYPE_BOOL>),
    /* 32 */ native("WriteU32", 0, 2, 1, (stream_write_int<4>),
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT, TYPE_BOOL>),
    /* 33 */ native("WriteU64", 0, 2, 1, (stream_write_int<8>),
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT, TYPE_BOOL>),
    /* 34 */ native("WaitReadable", 0, 1, 1, stream_waitreadable,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT>),
    /* 35 */ native("Peek", 0, 1, 0, stream_peek,
        sig<TYPE_INT, TYPE_STREAM>),
    /* 36 */ native("Shutdown", 0, 2, 0, stream_shutdown,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_STRING>),
    /* 37 */ native("PeerAddr", 0, 1, 0, stream_peeraddr,
        sig<TYPE_STRING, TYPE_STREAM>),
    /* 38 */ native("LocalAddr", 0, 1, 0, stream_localaddr,
        sig<TYPE_STRING, TYPE_STREAM>),
    /* 39 */ native("SetNoDelay", 0, 2, 0, stream_setnodelay,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_BOOL>),
    /* 40 */ native("SetKeepAlive", 0, 2, 0, stream_setkeepalive,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_BOOL>),
    /* 41 */ native("Size", 0, 1, 0, stream_size,
        sig<TYPE_INT, TYPE_STREAM>),
    /* 42 */ native("Truncate", 0, 2, 0, stream_truncate,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT>),
    /* 43 */ native("ReadI8", 0, 1, 0, (stream_read_int<1, true>),
        sig<TYPE_INT, TYPE_STREAM>),
    /* 44 */ native("ReadI16", 0, 1, 1, (stream_read_int<2, true>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 45 */ native("ReadI32", 0, 1, 1, (stream_read_int<4, true>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 46 */ native("ReadI64", 0, 1, 1, (stream_read_int<8, true>),
        sig<TYPE_INT, TYPE_STREAM, TYPE_BOOL>),
    /* 47 */ native("ReadF32", 0, 1, 1, stream_readf32,
        sig<TYPE_FLOAT, TYPE_STREAM, TYPE_BOOL>),
    /* 48 */ native("ReadF64", 0, 1, 1, stream_readf64,
        sig<TYPE_FLOAT, TYPE_STREAM, TYPE_BOOL>),
    /* 49 */ native("WriteF32", 0, 2, 1, stream_writef32,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_FLOAT | TYPE_INT, TYPE_BOOL>),
    /* 50 */ native("WriteF64", 0, 2, 1, stream_writef64,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_FLOAT | TYPE_INT, TYPE_BOOL>),
    /* 51 */ native("ReadVarint", 0, 1, 0, stream_readvarint,
        sig<TYPE_INT, TYPE_STREAM>),
    /* 52 */ native("WriteVarint", 0, 2, 0, stream_writevarint,
        sig<TYPE_BOOL, TYPE_STREAM, TYPE_INT>),
    /* 53 */ native("Stdin", 0, 0, 0, stream_stdin,
        sig<TYPE_STREAM>),
    /* 54 */ native("Stdout", 0, 0, 0, stream_stdout,
        sig<TYPE_STREAM>),
    /* 55 */ native("Stderr", 0, 0, 0, stream_stderr,
        sig<TYPE_STREAM>),
    /* 56 */ native("LastError", 0, 0, 0, stream_lasterror,
        sig<TYPE_INT>),
};

}  // namespace

NativeModule MODULE_STREAM = native_module<MODULE_NUMBER_STREAM, rows>("Stream");

long stream_read_some(Value stream, void* buffer, size_t n) {
    if (!is_cell_of(stream, TYPE_STREAM)) return -1;
    return stream_read(as_cell(stream), buffer, n);
}

}  // namespace tarvik
