// The File module (module 14): whole-file operations.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/system/file_io.h"
#include "lib/system/line_index.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FILE;

constexpr u64 MAX_FILE_READ = 0x10000000;  // whole-file reads stop at 256 MiB
constexpr size_t LINE_PIECE = 65536;  // the line reader's first buffer and read size

std::string path_of(const Value* args, u32 argc, u32 i) {
    const auto p = arg_string(args, argc, i);
    return p ? std::string(*p) : std::string();
}

// The bytes of a string or block argument; bytes = element count times element size.
std::string_view data_of(const Value* args, u32 argc, u32 i) {
    const auto b = arg_bytes(args, argc, i);
    return b ? *b : std::string_view();
}

// SHA-256 of a whole open file, read to its end with 64-bit sizes. False on a read error.
bool hash_fd(int fd, u8 digest[32]) {
    Sha256Context ctx;
    sha256_init(&ctx);
    char buffer[1 << 16];
    for (;;) {
        const long n = read_retry(fd, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) break;
        sha256_update(&ctx, buffer, u64(n));
    }
    sha256_final(&ctx, digest);
    return true;
}

Value digest_value(const u8 digest[32], bool raw) {
    if (!raw) return new_string(sha256_hex(digest));
    Value block = new_block(32, 1);
    if (is_nil(block) || block_data(block) == nullptr) {
        release_value(block);
        return nil_value();
    }
    memcpy(block_data(block), digest, 32);
    return block;
}

// ---- Reading and writing whole files -------------------------------------------------------

// The value of a whole file read into `data` (length bytes and a NUL, from malloc), which
// becomes the result's own buffer instead of being copied: a block of all the bytes, or a
// string of the text up to its first NUL. The allocation total grows by what a copy would
// have added. `data` belongs to the result (or is freed) afterwards.
Value adopt_file_data(char* data, u64 length, bool bytes) {
    if (bytes) {
        const u64 allocated = length ? length : 1;
        if (block_region_registry.total_bytes + length >= MAX_BLOCK_TOTAL_BYTES) {
            free(data);
            return nil_value();
        }
        heap_allocated_total += allocated;
        return new_block_adopt(data, u32(length), 1);
    }
    const u64 text = strlen(data);
    if (text > INLINE_STRING_MAX) heap_allocated_total += text + 1;
    return new_string_adopt(data, u32(text));
}

Value read_file_value(const Value* args, u32 argc, bool bytes) {
    const std::string path = path_of(args, argc, 0);
    FILE* f = file_open_tracked(path.c_str(), "rb");
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    char* data;
    u64 length;
    const bool ok = read_whole_fd(fileno(f), MAX_FILE_READ, &data, &length);
    tracked_fclose(f);
    if (!ok) return nil_value();
    return adopt_file_data(data, length, bytes);
}

Value file_readtext(Value* args, u32 argc) { return read_file_value(args, argc, false); }
Value file_readallbytes(Value* args, u32 argc) { return read_file_value(args, argc, true); }

// Writes bytes to a tracked file opened with `mode`; true only when every byte reached the
// file and the close succeeded.
bool write_file(const std::string& path, const char* mode, std::string_view data) {
    FILE* f = file_open_tracked(path.c_str(), mode);
    if (f == nullptr) return false;
    const bool ok = write_fully(fileno(f), data.data(), data.size());
    tracked_fclose(f);
    return ok;
}

std::string_view text_to_nul(std::string_view s) {
    const size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

Value file_writetext(Value* args, u32 argc) {
    if (write_file(path_of(args, argc, 0), "w", text_to_nul(data_of(args, argc, 1)))) return make_bool(true);
    return native_failed() ? NULL_VALUE : nil_value();
}

Value file_appendtext(Value* args, u32 argc) {
    if (write_file(path_of(args, argc, 0), "a", text_to_nul(data_of(args, argc, 1)))) return make_bool(true);
    return native_failed() ? NULL_VALUE : nil_value();
}

Value file_writeallbytes(Value* args, u32 argc) {
    if (native_failed()) return NULL_VALUE;
    return make_bool(write_file(path_of(args, argc, 0), "wb", data_of(args, argc, 1)));
}

// ---- Lines -------------------------------------------------------------------------------

// How a walk over the lines ended.
enum class LinesEnd {
    Done,     // at the end of the file, or stopped by `each`
    Raised,   // an error was raised (a line too long, no memory, or by `each`)
    Failed,   // a read failed
};

// Hands `each` every line of the open file, read from its descriptor in large pieces: the
// bytes before the line's LF, cut at the first CR or NUL among them (a CR LF line end loses
// its CR; the text after a lone CR or a NUL is not part of the line). A last line without an
// LF is a line; an LF at the very end adds none. A line may be of any length up to the string
// limit: one longer than the buffer is gathered across reads in a buffer that grows. A line
// whose text is cut is handed to `each` as soon as its cut is read, so that `each` may stop
// the walk before the rest of the line has come (an input without an LF, such as /dev/zero,
// never brings it); its bytes after the cut are then only counted until its LF, never kept.
// No byte is searched twice. `each` takes the line's text and returns false to stop the walk.
// A line of more than MAX_STRING_BYTES bytes without its line end, also one whose text was
// cut, raises error 6: one that is not cut before `each` sees it, one that is as soon as it
// passes the limit.
template <typename Each>
LinesEnd for_each_line(int fd, Each each) {
    size_t cap = LINE_PIECE;  // bytes of lines the buffer holds, with room for a NUL behind
    char* buffer = static_cast<char*>(malloc(cap + 1));
    if (buffer == nullptr) {
        native_raise_code(ERR_OUT_OF_MEMORY);
        return LinesEnd::Raised;
    }
    // The unfinished line is buffer[start, len); buffer[len] is a NUL, which ends strcspn's
    // search. Its bytes before `checked` hold no LF, and unless `skipping` no CR or NUL either.
    // While `skipping`, the line's text has been handed over and its bytes are passed over up
    // to its LF: `passed` of them have gone from the buffer, the last a CR when `cr_last`.
    size_t start = 0, len = 0, checked = 0;
    bool skipping = false, cr_last = false;
    u64 passed = 0;
    buffer[0] = '\0';
    LinesEnd end = LinesEnd::Done;
    bool eof = false;
    for (;;) {
        for (;;) {
            if (skipping) {
                const char* lf = static_cast<const char*>(memchr(buffer + checked, '\n', len - checked));
                const size_t upto = lf == nullptr ? len : size_t(lf - buffer);
                if (upto > checked) {
                    passed += upto - checked;
                    cr_last = buffer[upto - 1] == '\r';
                }
                checked = upto;
                if (line_too_long(passed, cr_last)) {
                    native_raise_code(ERR_RUNTIME);
                    end = LinesEnd::Raised;
                    goto finished;
                }
                if (lf == nullptr) break;
                skipping = false;
                start = checked = upto + 1;
                continue;
            }
            const size_t at = checked + strcspn(buffer + checked, "\r\n");
            if (at == len) {
                checked = len;
                break;
            }
            const bool go = each(std::string_view(buffer + start, at - start));
            if (buffer[at] == '\n') {
                start = checked = at + 1;
            } else {
                // Cut at a CR or a NUL: the line's bytes up to the cut count towards its
                // length, and the rest up to its LF is passed over.
                skipping = true;
                passed = at + 1 - start;
                cr_last = buffer[at] == '\r';
                start = checked = at + 1;
            }
            if (!go) {
                end = native_failed() ? LinesEnd::Raised : LinesEnd::Done;
                goto finished;
            }
        }
        if (eof) {
            // A last line without an LF: one that was cut has been handed over already.
            if (!skipping && start < len && !each(std::string_view(buffer + start, len - start)) && native_failed())
                end = LinesEnd::Raised;
            break;
        }
        // Only the unfinished line stays, at the buffer's front; nothing of one passed over.
        if (skipping) start = checked = len;
        if (start > 0) {
            memmove(buffer, buffer + start, len - start);
            len -= start;
            checked -= start;
            start = 0;
        }
        buffer[len] = '\0';
        if (len == cap) {
            // A line that fills the buffer: it grows to twice the size, and at most to one
            // byte more than a string may hold, which a line's text then does not fit.
            if (cap > MAX_STRING_BYTES) {
                native_raise_code(ERR_RUNTIME);
                end = LinesEnd::Raised;
                break;
            }
            const size_t grown = cap * 2 < size_t(MAX_STRING_BYTES) + 1 ? cap * 2 : size_t(MAX_STRING_BYTES) + 1;
            char* bigger = static_cast<char*>(realloc(buffer, grown + 1));
            if (bigger == nullptr) {
                native_raise_code(ERR_OUT_OF_MEMORY);
                end = LinesEnd::Raised;
                break;
            }
            buffer = bigger;
            cap = grown;
        }
        const long n = read_retry(fd, buffer + len, cap - len);
        if (n < 0) {
            end = LinesEnd::Failed;
            break;
        }
        eof = n == 0;
        len += size_t(n);
        buffer[len] = '\0';
    }
finished:
    free(buffer);
    return end;
}

Value file_readlines(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    FILE* f = file_open_tracked(path.c_str(), "r");
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    Value lines = new_array(8);
    LinesEnd end = native_failed() ? LinesEnd::Raised : LinesEnd::Done;
    if (end == LinesEnd::Done) {
        end = for_each_line(fileno(f), [&](std::string_view line) {
            Value s = new_string_from(line);
            return !native_failed() && push_owned(lines, s);
        });
    }
    tracked_fclose(f);
    if (end == LinesEnd::Done) return lines;
    release_value(lines);
    return end == LinesEnd::Raised ? NULL_VALUE : nil_value();
}

Value write_lines(const Value* args, u32 argc, const char* mode) {
    const Value items = arg(args, argc, 1);
    if (!is_array(items) || is_typed_array(items)) return nil_value();
    const std::string path = path_of(args, argc, 0);
    FILE* f = file_open_tracked(path.c_str(), mode);
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    // Lines are gathered in large pieces so that the file sees few writes.
    std::string out;
    bool ok = true;
    const u32 n = array_count(items);
    for (u32 i = 0; i < n && ok; i++) {
        const Value v = array_items(items)[i];
        if (v == 0 || !is_string(v)) continue;
        out.append(text_to_nul(std::string_view(string_chars(v), string_length(v))));
        out.push_back('\n');
        if (out.size() >= (1 << 20)) {
            ok = write_fully(fileno(f), out.data(), out.size());
            out.clear();
        }
    }
    if (ok) ok = write_fully(fileno(f), out.data(), out.size());
    tracked_fclose(f);
    return ok ? make_bool(true) : nil_value();
}

Value file_writelines(Value* args, u32 argc) { return write_lines(args, argc, "w"); }
Value file_appendlines(Value* args, u32 argc) { return write_lines(args, argc, "a"); }

Value file_lines(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    const Value callback = arg(args, argc, 1);
    FILE* f = file_open_tracked(path.c_str(), "r");
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    i64 count = 0;
    const LinesEnd end = for_each_line(fileno(f), [&](std::string_view line) {
        Value s = new_string_from(line);
        if (native_failed()) return false;
        count++;
        const Value r = call_callback(callback, &s, 1);
        release_value(s);
        if (r == NULL_VALUE || native_failed()) return false;
        const bool stop = (is_immediate_bool(r) || is_cell_of(r, TYPE_BOOL)) && !value_truthy(r);
        release_value(r);
        return !stop;
    });
    tracked_fclose(f);
    if (end == LinesEnd::Raised) return NULL_VALUE;
    return end == LinesEnd::Failed ? nil_value() : new_int(count);
}

// ---- Copying, moving, deleting -----------------------------------------------------------

Value file_copy(Value* args, u32 argc) {
    const std::string from = path_of(args, argc, 0), to = path_of(args, argc, 1);
    return copy_file_path(from.c_str(), to.c_str()) ? make_bool(true) : nil_value();
}

Value file_move(Value* args, u32 argc) {
    const std::string from = path_of(args, argc, 0), to = path_of(args, argc, 1);
    return make_bool(move_path(from.c_str(), to.c_str()));
}

Value file_delete(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    return make_bool(unlink(path.c_str()) == 0);
}

// ---- Existence, size, times, status ------------------------------------------------------

Value file_exists(Value* args, u32 argc) {
    struct stat st;
    const std::string path = path_of(args, argc, 0);
    return make_bool(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

Value file_size(Value* args, u32 argc) {
    struct stat st;
    const std::string path = path_of(args, argc, 0);
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nil_value();
    return new_int(i64(st.st_size));
}

Value file_getmodifiedtime(Value* args, u32 argc) {
    struct stat st;
    const std::string path = path_of(args, argc, 0);
    if (stat(path.c_str(), &st) != 0) return nil_value();
    return new_int(i64(st.st_mtime));
}

Value file_stat(Value* args, u32 argc) {
    struct stat st;
    const std::string path = path_of(args, argc, 0);
    if (stat(path.c_str(), &st) != 0) return nil_value();
    Value o = new_object();
    if (native_failed()) return NULL_VALUE;
    static_assert(name_hash_const("Accessed") == 0x5dcb180cd1f1621aull && name_hash_const("IsDir") == 0x262eff0537165a29ull &&
                  name_hash_const("IsFile") == 0xe23e1742281560dbull && name_hash_const("IsSymlink") == 0xb9b79964c03adf21ull);
    set_named_member(o, "Size", new_int(i64(st.st_size)));
    set_named_member(o, "Modified", new_int(i64(st.st_mtime)));
    set_named_member(o, "Accessed", new_int(i64(st.st_atime)));
    set_named_member(o, "Created", new_int(i64(st.st_ctime)));
    set_named_member(o, "IsDir", make_bool(S_ISDIR(st.st_mode)));
    set_named_member(o, "IsFile", make_bool(S_ISREG(st.st_mode)));
    set_named_member(o, "IsSymlink", make_bool(false));
    set_named_member(o, "Mode", new_int(i64(st.st_mode & 0xFFF)));
    if (native_failed()) {
        release_value(o);
        return NULL_VALUE;
    }
    return o;
}

Value file_touch(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    FILE* f = file_open_tracked(path.c_str(), "a");
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    tracked_fclose(f);
    return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? make_bool(true) : nil_value();
}

Value file_setmodifiedtime(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    const i64 t = arg_int(args, argc, 1);
    struct stat st;
    struct timespec times[2];
    times[0].tv_sec = stat(path.c_str(), &st) == 0 ? st.st_atime : time_t(t);
    times[0].tv_nsec = 0;
    times[1].tv_sec = time_t(t);
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? make_bool(true) : nil_value();
}

Value file_setmode(Value* args, u32 argc) {
    // Only the owner-write bit is taken from the argument and owner-read is always set; the
    // other permission bits of the file are kept.
    const std::string path = path_of(args, argc, 0);
    const i64 mode = arg_int(args, argc, 1);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nil_value();
    mode_t m = (st.st_mode & 07777 & ~mode_t(0200)) | 0400 | (mode & 0200);
    return chmod(path.c_str(), m) == 0 ? make_bool(true) : nil_value();
}

Value file_truncate(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    const i64 size = arg_int(args, argc, 1);
    if (size < 0) return make_bool(false);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return make_bool(false);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, off_t(size)) == 0;
    close(fd);
    return make_bool(ok);
}

Value file_createsymlink(Value* args, u32 argc) {
    const std::string target = path_of(args, argc, 0), link = path_of(args, argc, 1);
    return make_bool(symlink(target.c_str(), link.c_str()) == 0);
}

Value file_createhardlink(Value* args, u32 argc) {
    const std::string existing = path_of(args, argc, 0), link = path_of(args, argc, 1);
    return make_bool(::link(existing.c_str(), link.c_str()) == 0);
}

Value file_readlink(Value*, u32) { return nil_value(); }

// ---- Atomic replacement ------------------------------------------------------------------

Value file_writeatomic(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    const std::string_view data = data_of(args, argc, 1);
    const size_t slash = path.find_last_of("/\\");
    const size_t prefix = slash == std::string::npos ? 0 : slash + 1;
    if (prefix > 4077) return make_bool(false);
    std::string temp = path.substr(0, prefix) + ".tarviktmp_XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return make_bool(false);
    // The replacement keeps the permission bits of the file it replaces (a new file gets
    // the usual 0666 less the umask) instead of the temporary file's 0600.
    struct stat old;
    mode_t mode;
    if (stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = fchmod(fd, mode) == 0 && write_fully(fd, data.data(), data.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        // Make the rename itself durable.
        const std::string dir = prefix == 0 ? std::string(".") : path.substr(0, prefix);
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        return make_bool(true);
    }
    unlink(temp.c_str());
    return make_bool(false);
}

// ---- SHA-256 -----------------------------------------------------------------------------

Value file_sha256(Value* args, u32 argc) {
    const std::string path = path_of(args, argc, 0);
    const bool raw = arg_bool(args, argc, 1);
    FILE* f = file_open_tracked(path.c_str(), "rb");
    if (f == nullptr) return native_failed() ? NULL_VALUE : nil_value();
    u8 digest[32];
    const bool ok = hash_fd(fileno(f), digest);
    tracked_fclose(f);
    return ok ? digest_value(digest, raw) : nil_value();
}

// ---- Asynchronous variants: the work runs on an I/O thread ---------------------------------

struct FileJob {
    std::string first;
    std::string second{};
    char* data = nullptr;
    u64 length = 0;
    bool ok = false;
    bool raw = false;
    u8 digest[32]{};
};

Value submit(FileJob* job, IoWorkFn work, IoCompletionFn done, IoDiscardFn discard = nullptr) {
    return await_pool_job(work, done, job, discard);
}

// A read may never return (a FIFO nobody opens for writing): the end of the program does not
// wait for it, and a job left behind is discarded. Writes and copies are waited for.
void discard_read(void* arg) {
    FileJob* job = static_cast<FileJob*>(arg);
    free(job->data);
    delete job;
}

FileJob* take_job(u64 result) { return reinterpret_cast<FileJob*>(result); }

void read_work(void* arg, u64* result) {
    FileJob* job = static_cast<FileJob*>(arg);
    job->ok = read_whole_file(job->first.c_str(), MAX_FILE_READ, &job->data, &job->length);
    *result = reinterpret_cast<u64>(job);
}

Value read_text_done(u64 result) {
    FileJob* job = take_job(result);
    Value v = nil_value();
    if (job->ok) {
        v = adopt_file_data(job->data, job->length, false);
    } else {
        free(job->data);
    }
    delete job;
    return v;
}

Value read_bytes_done(u64 result) {
    FileJob* job = take_job(result);
    Value v = nil_value();
    if (job->ok) {
        v = adopt_file_data(job->data, job->length, true);
    } else {
        free(job->data);
    }
    delete job;
    return v == NULL_VALUE ? nil_value() : v;
}

void write_text_work(void* arg, u64* result) {
    FileJob* job = static_cast<FileJob*>(arg);
    FILE* f = file_open_plain(job->first.c_str(), "w");
    if (f != nullptr) {
        job->ok = write_fully(fileno(f), job->second.data(), job->second.size());
        if (fclose(f) != 0) job->ok = false;
    }
    *result = reinterpret_cast<u64>(job);
}

Value bool_done(u64 result) {
    FileJob* job = take_job(result);
    const bool ok = job->ok;
    delete job;
    return make_bool(ok);
}

void copy_work(void* arg, u64* result) {
    FileJob* job = static_cast<FileJob*>(arg);
    job->ok = copy_file_path(job->first.c_str(), job->second.c_str());
    *result = reinterpret_cast<u64>(job);
}

Value copy_done(u64 result) {
    FileJob* job = take_job(result);
    const bool ok = job->ok;
    delete job;
    return ok ? make_bool(true) : nil_value();
}

void sha_work(void* arg, u64* result) {
    FileJob* job = static_cast<FileJob*>(arg);
    FILE* f = file_open_plain(job->first.c_str(), "rb");
    if (f != nullptr) {
        job->ok = hash_fd(fileno(f), job->digest);
        fclose(f);
    }
    *result = reinterpret_cast<u64>(job);
}

Value sha_done(u64 result) {
    FileJob* job = take_job(result);
    Value v = job->ok ? digest_value(job->digest, job->raw) : nil_value();
    delete job;
    return v;
}

Value file_readtextasync(Value* args, u32 argc) {
    return submit(new FileJob{path_of(args, argc, 0)}, read_work, read_text_done, discard_read);
}

Value file_readallbytesasync(Value* args, u32 argc) {
    return submit(new FileJob{path_of(args, argc, 0)}, read_work, read_bytes_done, discard_read);
}

Value file_writetextasync(Value* args, u32 argc) {
    FileJob* job = new FileJob{path_of(args, argc, 0), std::string(text_to_nul(data_of(args, argc, 1)))};
    return submit(job, write_text_work, bool_done);
}

Value file_copyasync(Value* args, u32 argc) {
    return submit(new FileJob{path_of(args, argc, 0), path_of(args, argc, 1)}, copy_work, copy_done);
}

Value file_sha256async(Value* args, u32 argc) {
    FileJob* job = new FileJob{path_of(args, argc, 0)};
    job->raw = arg_bool(args, argc, 1);
    return submit(job, sha_work, sha_done, discard_read);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("ReadLines", 0, 1, 0, file_readlines,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  1 */ native("WriteLines", 0, 2, 0, file_writelines,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ARRAY>),
    /*  2 */ native("AppendLines", 0, 2, 0, file_appendlines,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ARRAY>),
    /*  3 */ native("ReadText", 0, 1, 0, file_readtext,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("WriteText", 0, 2, 0, file_writetext,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("AppendText", 0, 2, 0, file_appendtext,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  6 */ native("Exists", 0, 1, 0, file_exists,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  7 */ native("Delete", 0, 1, 0, file_delete,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  8 */ native("Copy", 0, 2, 0, file_copy,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("Move", 0, 2, 0, file_move,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 10 */ native("Size", 0, 1, 0, file_size,
        sig<TYPE_INT, TYPE_STRING>),
    /* 11 */ native("GetModifiedTime", 0, 1, 0, file_getmodifiedtime,
        sig<TYPE_INT, TYPE_STRING>),
    /* 12 */ native("Touch", 0, 1, 0, file_touch,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 13 */ native("WriteAllBytes", 0, 2, 0, file_writeallbytes,
        sig<TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 14 */ native("ReadAllBytes", 0, 1, 0, file_readallbytes,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 15 */ native("Sha256", 0, 1, 1, file_sha256,
        sig<MASK_STRING_OR_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /* 16 */ native("ReadTextAsync", 0, 1, 0, file_readtextasync,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 17 */ native("ReadAllBytesAsync", 0, 1, 0, file_readallbytesasync,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 18 */ native("WriteTextAsync", 0, 2, 0, file_writetextasync,
        sig<TYPE_NIL, TYPE_STRING, TYPE_STRING>),
    /* 19 */ native("CopyAsync", 0, 2, 0, file_copyasync,
        sig<TYPE_NIL, TYPE_STRING, TYPE_STRING>),
    /* 20 */ native("Sha256Async", 0, 1, 1, file_sha256async,
        sig<TYPE_NIL, TYPE_STRING, TYPE_BOOL>),
    /* 21 */ native("Stat", 0, 1, 0, file_stat,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /* 22 */ native("SetModifiedTime", 0, 2, 0, file_setmodifiedtime,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 23 */ native("SetMode", 0, 2, 0, file_setmode,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 24 */ native("WriteAtomic", 0, 2, 0, file_writeatomic,
        sig<TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 25 */ native("CreateSymlink", 0, 2, 0, file_createsymlink,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 26 */ native("CreateHardLink", 0, 2, 0, file_createhardlink,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 27 */ native("ReadLink", 0, 1, 0, file_readlink,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 28 */ native("Truncate", 0, 2, 0, file_truncate,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 29 */ native("Lines", 0, 2, 0, file_lines,
        sig<TYPE_INT, TYPE_STRING, TYPE_FUNCTION>),
};

}  // namespace

NativeModule MODULE_FILE = native_module<MODULE_NUMBER_FILE, rows>("File");

}  // namespace tarvik
