#include "lib/system/archive_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik {

namespace {

// Entries written to a file stop here: no single entry of a block-sized system is larger.
constexpr uint64_t MAX_EXTRACT_BYTES = 0xFFFFFFFFull;
constexpr size_t NAME_MAX_BYTES = 511;
constexpr size_t PATH_MAX_BYTES = 8192;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// The bytes of an entry in the archive: its local header, name, extra field and data.
struct EntrySpan {
    uint64_t start = 0;
    uint64_t end = 0;
};

// What the opened archive says of entry i, to be matched against a central directory read
// here.
struct ListedEntry {
    uint64_t comp_size = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
};

enum class Layout {
    Sound,      // every entry lies in bytes of its own before the central directory
    Damaged,    // entries share bytes, or run into the central directory or past the end
    Unmatched,  // this central directory is not the one the archive was opened with
};

// Reads the central directory at [cd_off, cd_off + cd_len), which must end by `limit`, and,
// when its entries are the listed ones in order (sizes and CRC-32 alike), where each entry lies. Entries that share
// bytes make the archive damaged: every byte of entry data belongs to one entry, so reading
// every entry never inflates any data twice (the overlapping-entries bomb). The test sorts
// the entries by their start: O(n log n).
Layout entry_layout(const uint8_t* data, uint64_t limit, uint64_t cd_off, uint64_t cd_len, const std::vector<ListedEntry>& listed,
                    std::vector<EntrySpan>* spans) {
    if (cd_off > limit || cd_len > limit - cd_off) return Layout::Unmatched;
    spans->clear();
    const uint64_t cd_end = cd_off + cd_len;
    uint64_t pos = cd_off;
    while (cd_end - pos >= 46) {
        const uint8_t* p = data + pos;
        if (le32(p) != 0x02014b50 || spans->size() >= listed.size()) return Layout::Unmatched;
        uint32_t crc = le32(p + 16);
        uint64_t comp = le32(p + 20), usize = le32(p + 24), local = le32(p + 42);
        const uint64_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
        const uint64_t record = 46 + name_len + extra_len + comment_len;
        if (record > cd_end - pos) return Layout::Unmatched;
        // ZIP64: the 64-bit values of the fields that hold all ones, in this order.
        const uint8_t* ef = p + 46 + name_len;
        for (uint64_t at = 0; at + 4 <= extra_len;) {
            const uint16_t id = le16(ef + at), len = le16(ef + at + 2);
            if (at + 4 + len > extra_len) break;
            if (id == 0x0001) {
                const uint8_t* v = ef + at + 4;
                uint64_t left = len;
                for (uint64_t* field : {&usize, &comp, &local}) {
                    if (*field != 0xFFFFFFFFull || left < 8) continue;
                    *field = le64(v);
                    v += 8;
                    left -= 8;
                }
                break;
            }
            at += 4 + len;
        }
        const ListedEntry& want = listed[spans->size()];
        if (comp != want.comp_size || usize != want.size || crc != want.crc) return Layout::Unmatched;
        EntrySpan span;
        span.start = local;
        // The data follows the local header's own name and extra field.
        if (local > cd_off || cd_off - local < 30) return Layout::Damaged;
        const uint64_t header = 30 + uint64_t(le16(data + local + 26)) + le16(data + local + 28);
        if (comp > cd_off - local || header > cd_off - local - comp) return Layout::Damaged;
        span.end = local + header + comp;
        spans->push_back(span);
        pos += record;
    }
    if (spans->size() != listed.size()) return Layout::Unmatched;
    std::vector<EntrySpan> sorted(*spans);
    std::sort(sorted.begin(), sorted.end(), [](const EntrySpan& a, const EntrySpan& b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i].start < sorted[i - 1].end) return Layout::Damaged;
    return Layout::Sound;
}

constexpr uint32_t END_MAGIC = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_MAGIC = 0x07064b50;
constexpr uint32_t ZIP64_END_MAGIC = 0x06064b50;
constexpr uint64_t END_BYTES = 22;
constexpr uint64_t LOCATOR_BYTES = 20;
constexpr uint64_t ZIP64_END_BYTES = 56;
constexpr uint64_t MAX_COMMENT = 0xFFFF;
// End records tried before an archive is taken as damaged.
constexpr size_t MAX_END_RECORD_TRIES = 4;

// Where the end records that may close the archive start: the signature within the last
// 65,535 + 22 bytes (a comment is at most 65,535 bytes). Those whose comment reaches exactly
// the end of the bytes, as the format defines the end record, come first; then the others
// (bytes after the comment, or a comment cut short); each group from the end back, and no more
// than MAX_END_RECORD_TRIES in all. A comment may hold any number of signatures: each try
// reads a whole directory, so their number is bounded here, not by the comment.
std::vector<uint64_t> end_record_candidates(const uint8_t* data, size_t size) {
    std::vector<uint64_t> exact, other;
    if (size < END_BYTES) return exact;
    const uint64_t lowest = size - END_BYTES > MAX_COMMENT ? size - END_BYTES - MAX_COMMENT : 0;
    for (uint64_t e = size - END_BYTES + 1; e-- > lowest && exact.size() < MAX_END_RECORD_TRIES;) {
        if (data[e] != 'P' || le32(data + e) != END_MAGIC) continue;
        if (le16(data + e + 20) == size - e - END_BYTES) exact.push_back(e);
        else if (other.size() < MAX_END_RECORD_TRIES) other.push_back(e);
    }
    for (uint64_t e : other)
        if (exact.size() < MAX_END_RECORD_TRIES) exact.push_back(e);
    return exact;
}

// Where the end record at `end` begins its block: at its ZIP64 locator when one precedes it
// (as the ZIP library takes it), else at the record itself.
uint64_t end_block_start(const uint8_t* data, uint64_t end) {
    return end >= LOCATOR_BYTES && le32(data + end - LOCATOR_BYTES) == ZIP64_LOCATOR_MAGIC ? end - LOCATOR_BYTES : end;
}

// Where each entry of the opened archive lies; false when entries share bytes or when the
// central directory that the end record at `end` names (its ZIP64 record's when a locator
// precedes it, else its own) does not list the archive's entries. Everything it names lies
// before the end record's block, the bytes the ZIP library was shown unchanged.
bool sound_layout(zip_t* z, const uint8_t* data, uint64_t end, std::vector<EntrySpan>* spans) {
    spans->clear();
    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n <= 0) return true;
    std::vector<ListedEntry> listed(static_cast<size_t>(n));
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) return false;
        const zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
        if ((st.valid & need) != need) return false;
        listed[size_t(i)] = {st.comp_size, st.size, st.crc};
    }
    const uint64_t limit = end_block_start(data, end);
    struct {
        uint64_t off, len;
    } tries[2];
    int count = 0;
    if (limit != end) {
        const uint64_t z64 = le64(data + end - LOCATOR_BYTES + 8);
        if (z64 <= limit && limit - z64 >= ZIP64_END_BYTES && le32(data + z64) == ZIP64_END_MAGIC)
            tries[count++] = {le64(data + z64 + 48), le64(data + z64 + 40)};
    }
    tries[count++] = {le32(data + end + 16), le32(data + end + 12)};
    for (int t = 0; t < count; t++) {
        switch (entry_layout(data, limit, tries[t].off, tries[t].len, listed, spans)) {
        case Layout::Sound: return true;
        case Layout::Damaged: return false;
        case Layout::Unmatched: break;
        }
    }
    return false;
}

// Zero bytes shown between the archive's body and its end record: more than the ZIP library
// searches back from the end for end records, so the one shown is the only one it finds.
constexpr uint64_t END_GAP = 0x20000;

// The archive's bytes as libzip reads them, closed by one chosen end record: the bytes before
// its block (its ZIP64 locator, if any, and the record) as they are, then END_GAP zero bytes,
// then the block with the record's comment length 0, and nothing after. The library then
// reads the one directory that record names, however many signatures the comment or the body
// hold. While an entry is open for reading, only that entry's own bytes are handed over:
// whatever the headers say, one entry's data never feeds another's.
struct FencedBytes {
    const uint8_t* data = nullptr;
    uint64_t body = 0;   // bytes shown as they are
    uint8_t tail[LOCATOR_BYTES + END_BYTES] = {};
    uint64_t tail_len = 0;
    uint64_t size = 0;   // what the library sees: body + END_GAP + tail_len
    uint64_t pos = 0;
    uint64_t lo = 0;
    uint64_t hi = 0;
    int error = ZIP_ER_OK;

    void show(const uint8_t* bytes, uint64_t end) {
        data = bytes;
        body = end_block_start(bytes, end);
        tail_len = end + END_BYTES - body;
        memcpy(tail, bytes + body, size_t(tail_len));
        tail[tail_len - 2] = tail[tail_len - 1] = 0;
        size = body + END_GAP + tail_len;
        pos = 0;
        lo = 0;
        hi = size;
        error = ZIP_ER_OK;
    }

    // Copies [at, at + n) of the shown bytes.
    void copy(uint8_t* out, uint64_t at, uint64_t n) const {
        while (n > 0) {
            uint64_t k;
            if (at < body) {
                k = std::min(n, body - at);
                memcpy(out, data + at, size_t(k));
            } else if (at < body + END_GAP) {
                k = std::min(n, body + END_GAP - at);
                memset(out, 0, size_t(k));
            } else {
                k = n;
                memcpy(out, tail + (at - body - END_GAP), size_t(k));
            }
            out += k;
            at += k;
            n -= k;
        }
    }
};

zip_int64_t fenced_source(void* state, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    FencedBytes& s = *static_cast<FencedBytes*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s.pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        if (s.pos < s.lo || s.pos > s.hi) {
            s.error = ZIP_ER_INCONS;
            return -1;
        }
        const uint64_t n = len < s.hi - s.pos ? len : s.hi - s.pos;
        if (n > 0) s.copy(static_cast<uint8_t*>(buf), s.pos, n);
        s.pos += n;
        return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
            s.error = ZIP_ER_INVAL;
            return -1;
        }
        zip_stat_t* st = static_cast<zip_stat_t*>(buf);
        zip_stat_init(st);
        st->size = s.size;
        st->comp_size = s.size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
        if (len < 2 * sizeof(int)) return -1;
        const int codes[2] = {s.error, 0};
        memcpy(buf, codes, sizeof codes);
        return sizeof codes;
    }
    case ZIP_SOURCE_SEEK: {
        if (len < sizeof(zip_source_args_seek_t)) {
            s.error = ZIP_ER_INVAL;
            return -1;
        }
        zip_source_args_seek_t args;
        memcpy(&args, buf, sizeof args);
        int64_t base = 0;
        if (args.whence == SEEK_CUR) base = int64_t(s.pos);
        else if (args.whence == SEEK_END) base = int64_t(s.size);
        else if (args.whence != SEEK_SET) {
            s.error = ZIP_ER_INVAL;
            return -1;
        }
        int64_t to = 0;
        if (__builtin_add_overflow(base, args.offset, &to) || to < 0 || uint64_t(to) > s.size) {
            s.error = ZIP_ER_INVAL;
            return -1;
        }
        s.pos = uint64_t(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return zip_int64_t(s.pos);
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
        s.error = ZIP_ER_OPNOTSUPP;
        return -1;
    }
}

// An archive opened read-only over borrowed bytes; closed (discarding) at scope end. The end
// records are tried in the order end_record_candidates gives; the first over which the
// library opens a sound archive is the one used. An archive whose entries share bytes does
// not open: it is damaged, and no tool writes one.
struct Reader {
    zip_t* z = nullptr;
    FencedBytes bytes;
    std::vector<EntrySpan> spans;

    Reader(const uint8_t* data, size_t size) {
        for (uint64_t end : end_record_candidates(data, size)) {
            bytes.show(data, end);
            zip_error_t err;
            zip_error_init(&err);
            zip_source_t* src = zip_source_function_create(fenced_source, &bytes, &err);
            if (src != nullptr) {
                z = zip_open_from_source(src, ZIP_RDONLY, &err);
                if (z == nullptr) zip_source_free(src);
            }
            zip_error_fini(&err);
            if (z != nullptr && sound_layout(z, data, end, &spans)) return;
            if (z != nullptr) zip_discard(z);
            z = nullptr;
        }
    }
    ~Reader() {
        if (z != nullptr) zip_discard(z);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Entry i's own bytes only, until unfence().
    void fence(zip_uint64_t i) {
        bytes.lo = i < spans.size() ? spans[i].start : 0;
        bytes.hi = i < spans.size() ? spans[i].end : 0;
    }
    void unfence() {
        bytes.lo = 0;
        bytes.hi = bytes.size;
    }

    // The entry of this name: the one of exactly this name (the first, should two share it),
    // else one whose name differs only in the case of ASCII letters; -1 when none.
    zip_int64_t locate(std::string_view name) const {
        const std::string key(name);
        if (key.size() != strlen(key.c_str())) return -1;
        const zip_int64_t exact = zip_name_locate(z, key.c_str(), 0);
        return exact >= 0 ? exact : zip_name_locate(z, key.c_str(), ZIP_FL_NOCASE);
    }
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

// Streams entry i to `sink` in pieces of at most 64 KiB. Failed when the entry cannot be
// opened, its data is corrupt (CRC-32 included), it inflates to more or less than the size it
// declares (no more than that is handed over), its data lies outside its own bytes, or the
// sink refuses a piece; TooLarge, before anything
// is inflated, when the declared size is above `limit`.
template <class Sink>
ZipStatus stream_entry(Reader& r, zip_uint64_t i, uint64_t limit, Sink&& sink) {
    zip_stat_t st;
    if (zip_stat_index(r.z, i, 0, &st) != 0) return ZipStatus::Failed;
    const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : limit;
    if (declared > limit) return ZipStatus::TooLarge;
    r.fence(i);
    zip_file_t* f = zip_fopen_index(r.z, i, 0);
    if (f == nullptr) {
        r.unfence();
        return ZipStatus::Failed;
    }
    char buf[65536];
    uint64_t total = 0;
    ZipStatus status = ZipStatus::Ok;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            status = ZipStatus::Failed;
            break;
        }
        if (got == 0) break;
        total += uint64_t(got);
        if (total > declared || !sink(buf, size_t(got))) {
            status = ZipStatus::Failed;
            break;
        }
    }
    if (zip_fclose(f) != 0 && status == ZipStatus::Ok) status = ZipStatus::Failed;
    if (status == ZipStatus::Ok && (st.valid & ZIP_STAT_SIZE) && total != declared) status = ZipStatus::Failed;
    r.unfence();
    return status;
}

// Writes entry i to the descriptor; no more than the entry declares is written.
bool copy_entry_to_fd(Reader& r, zip_uint64_t i, int fd) {
    return stream_entry(r, i, MAX_EXTRACT_BYTES, [fd](const char* buf, size_t n) {
               for (size_t off = 0; off < n;) {
                   const ssize_t w = write(fd, buf + off, n - off);
                   if (w < 0) {
                       if (errno == EINTR) continue;
                       return false;
                   }
                   off += size_t(w);
               }
               return true;
           }) == ZipStatus::Ok;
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
    out->clear();
    Reader r(data, size);
    if (r.z == nullptr) return ZipStatus::Failed;
    const zip_int64_t i = r.locate(name);
    if (i < 0) return ZipStatus::Failed;
    const ZipStatus status = stream_entry(r, zip_uint64_t(i), limit, [out](const char* buf, size_t n) {
        out->append(buf, n);
        return true;
    });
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
    const zip_int64_t i = r.locate(name);
    if (i < 0) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = copy_entry_to_fd(r, zip_uint64_t(i), fd);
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
        const bool ok = copy_entry_to_fd(r, zip_uint64_t(i), fd);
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
