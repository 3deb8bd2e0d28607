#include "lib/system/archive_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

namespace tarvik {

namespace {

// Entries written to a file stop here: no single entry of a block-sized system is larger.
constexpr uint64_t MAX_EXTRACT_BYTES = 0xFFFFFFFFull;
constexpr size_t NAME_MAX_BYTES = 511;
constexpr size_t PATH_MAX_BYTES = 8192;

// An archive opened read-only over borrowed bytes; closed (discarding) at scope end.
struct Reader {
    zip_t* z = nullptr;
    Reader(const uint8_t* data, size_t size) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_buffer_create(size ? static_cast<const void*>(data) : "", size, 0, &err);
        if (src != nullptr) {
            z = zip_open_from_source(src, ZIP_RDONLY, &err);
            if (z == nullptr) zip_source_free(src);
        }
        zip_error_fini(&err);
    }
    ~Reader() {
        if (z != nullptr) zip_discard(z);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

bool entry_is_dir(zip_t* z, zip_uint64_t i, const char* name) {
    const size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '/') return true;
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &os, &attr) == 0) {
        if (attr & 0x10) return true;
        if (os == ZIP_OPSYS_UNIX && S_ISDIR(attr >> 16)) return true;
    }
    return false;
}

bool entry_is_link(zip_t* z, zip_uint64_t i) {
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &os, &attr) != 0) return false;
    return os == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16);
}

// Streams entry i into the descriptor, counting the bytes; stops at the limit.
bool copy_entry_to_fd(zip_t* z, zip_uint64_t i, int fd) {
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (f == nullptr) return false;
    char buf[65536];
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            ok = false;  // corrupt data or a CRC mismatch
            break;
        }
        if (got == 0) break;
        total += uint64_t(got);
        if (total > MAX_EXTRACT_BYTES) {
            ok = false;
            break;
        }
        for (zip_int64_t off = 0; off < got;) {
            const ssize_t w = write(fd, buf + off, size_t(got - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    if (zip_fclose(f) != 0) ok = false;
    return ok;
}

// mkdir of every parent of path (the part before its last separator): each prefix ending
// just before a separator at position 1 or later, then the parent itself. Failures ignored.
void make_parents(std::string_view path, bool backslash_too) {
    if (path.size() > 4096) path = path.substr(0, 4096);
    size_t cut = path.rfind('/');
    if (cut == std::string_view::npos && backslash_too) cut = path.rfind('\\');
    if (cut == std::string_view::npos) return;
    const std::string parent(path.substr(0, cut));
    for (size_t i = 1; i < parent.size(); i++) {
        if (parent[i] == '/' || parent[i] == '\\') {
            const std::string prefix = parent.substr(0, i);
            mkdir(prefix.c_str(), 0777);
        }
    }
    if (!parent.empty()) mkdir(parent.c_str(), 0777);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Opens (creating) the folders of `rel` below dirfd one component at a time, never following
// a link, and creates its last component as a new regular file. -1 on any failure.
int open_below(int dirfd, const std::string& rel) {
    int cur = dup(dirfd);
    if (cur < 0) return -1;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < rel.size() && rel[end] != '/') end++;
        const std::string part = rel.substr(start, end - start);
        if (end >= rel.size()) {
            if (part.empty() || part == "." || part == "..") {
                close(cur);
                return -1;
            }
            // A link or folder already at the name is never followed or replaced.
            const int fd = openat(cur, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            close(cur);
            if (fd < 0) return -1;
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                return -1;
            }
            return fd;
        }
        if (!part.empty() && part != ".") {
            if (part == "..") {
                close(cur);
                return -1;
            }
            mkdirat(cur, part.c_str(), 0777);
            const int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(cur);
            if (next < 0) return -1;
            cur = next;
        }
        start = end + 1;
    }
}

struct Writer {
    zip_source_t* src = nullptr;
    zip_t* z = nullptr;
};

}  // namespace

bool zip_bytes_open(const uint8_t* data, size_t size) {
    Reader r(data, size);
    return r.z != nullptr;
}

bool zip_list_entries(const uint8_t* data, size_t size, std::vector<ZipEntryInfo>* out) {
    Reader r(data, size);
    if (r.z == nullptr) return false;
    const zip_int64_t n = zip_get_num_entries(r.z, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        if (zip_stat_index(r.z, zip_uint64_t(i), 0, &st) != 0 || st.name == nullptr) continue;
        ZipEntryInfo e;
        e.name = st.name;
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        e.is_dir = entry_is_dir(r.z, zip_uint64_t(i), st.name);
        out->push_back(std::move(e));
    }
    return true;
}

ZipStatus zip_read_entry(const uint8_t* data, size_t size, std::string_view name, uint64_t limit, std::string* out) {
    Reader r(data, size);
    if (r.z == nullptr) return ZipStatus::Failed;
    const std::string key(name);
    if (key.size() != strlen(key.c_str())) return ZipStatus::Failed;
    const zip_int64_t i = zip_name_locate(r.z, key.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return ZipStatus::Failed;
    zip_file_t* f = zip_fopen_index(r.z, zip_uint64_t(i), 0);
    if (f == nullptr) return ZipStatus::Failed;
    out->clear();
    char buf[65536];
    ZipStatus status = ZipStatus::Ok;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            status = ZipStatus::Failed;
            break;
        }
        if (got == 0) break;
        if (out->size() + uint64_t(got) > limit) {
            status = ZipStatus::TooLarge;
            break;
        }
        out->append(buf, size_t(got));
    }
    if (zip_fclose(f) != 0 && status == ZipStatus::Ok) status = ZipStatus::Failed;
    if (status != ZipStatus::Ok) {
        out->clear();
        out->shrink_to_fit();
    }
    return status;
}

bool zip_extract_entry(const uint8_t* data, size_t size, std::string_view name, std::string_view dest) {
    const std::string path(dest);
    if (path.empty() || path.size() != strlen(path.c_str())) return false;
    make_parents(dest, true);
    Reader r(data, size);
    if (r.z == nullptr) return false;
    const std::string key(name);
    if (key.size() != strlen(key.c_str())) return false;
    const zip_int64_t i = zip_name_locate(r.z, key.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = copy_entry_to_fd(r.z, zip_uint64_t(i), fd);
    return close(fd) == 0 && ok;
}

bool zip_unsafe_name(std::string_view name) {
    if (name.empty()) return true;
    if (is_sep(name[0])) return true;
    if (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        return true;
    for (size_t i = 0; i + 1 < name.size(); i++) {
        if (name[i] != '.' || name[i + 1] != '.') continue;
        const bool starts = i == 0 || is_sep(name[i - 1]);
        const bool ends = i + 2 == name.size() || is_sep(name[i + 2]);
        if (starts && ends) return true;
    }
    return false;
}

int64_t zip_extract_all(const uint8_t* data, size_t size, std::string_view dir) {
    Reader r(data, size);
    if (r.z == nullptr) return 0;
    std::string base(dir);
    if (base.size() != strlen(base.c_str())) return 0;
    if (base.empty()) base = ".";
    mkdir(base.c_str(), 0777);
    const int dirfd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    int64_t written = 0;
    const zip_int64_t n = zip_get_num_entries(r.z, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        const char* raw = zip_get_name(r.z, zip_uint64_t(i), 0);
        if (raw == nullptr) continue;
        if (entry_is_dir(r.z, zip_uint64_t(i), raw) || entry_is_link(r.z, zip_uint64_t(i))) continue;
        std::string name(raw, strnlen(raw, NAME_MAX_BYTES));
        if (zip_unsafe_name(name)) continue;
        if (base.size() + 1 + name.size() >= PATH_MAX_BYTES) continue;
        // Backslashes separate folders in names written on other systems; below the target
        // they are taken as "/" so that no name escapes by them either.
        for (char& c : name)
            if (c == '\\') c = '/';
        const int fd = open_below(dirfd, name);
        if (fd < 0) continue;
        const bool ok = copy_entry_to_fd(r.z, zip_uint64_t(i), fd);
        if (close(fd) == 0 && ok) written++;
    }
    close(dirfd);
    return written;
}

bool zip_write_archive(const std::vector<ZipPendingEntry>& entries, std::string* out, bool* all_added) {
    *all_added = true;
    out->clear();
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (mem == nullptr) {
        zip_error_fini(&err);
        return false;
    }
    zip_source_keep(mem);
    zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (z == nullptr) {
        zip_source_free(mem);
        zip_source_free(mem);
        return false;
    }
    for (const ZipPendingEntry& e : entries) {
        const std::string name(e.name);
        bool ok = !name.empty() && name.size() == strlen(name.c_str()) && name[0] != '/';
        const bool folder = ok && name.back() == '/';
        if (folder && !e.data.empty()) ok = false;
        if (ok && folder) {
            ok = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
        } else if (ok) {
            zip_source_t* s = zip_source_buffer(z, e.data.empty() ? "" : e.data.data(), e.data.size(), 0);
            zip_int64_t idx = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
            if (idx < 0) {
                if (s) zip_source_free(s);
                ok = false;
            } else if (e.data.size() <= 3) {
                zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
            } else {
                zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 6);
            }
        }
        if (!ok) *all_added = false;
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        zip_source_free(mem);
        return false;
    }
    bool ok = false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(mem, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size == 0) {
        // An archive without entries: libzip writes nothing, the format wants its end record.
        static const char end_record[22] = {'P', 'K', 5, 6};
        out->assign(end_record, sizeof end_record);
        ok = true;
    } else if (zip_source_open(mem) == 0) {
        out->resize(st.size);
        ok = zip_source_read(mem, out->data(), st.size) == zip_int64_t(st.size);
        zip_source_close(mem);
    }
    zip_source_free(mem);
    if (!ok) out->clear();
    return ok;
}

}  // namespace tarvik
