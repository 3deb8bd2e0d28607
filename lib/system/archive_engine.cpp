#include "lib/system/archive_engine.h"

#include "lib/system/file_io.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace tarvik {

namespace {

// Entries written to a file stop here: no single entry of a block-sized system is larger.
constexpr uint64_t MAX_EXTRACT_BYTES = 0xFFFFFFFFull;
constexpr size_t NAME_MAX_BYTES = 511;
constexpr size_t PATH_MAX_BYTES = 8192;

std::atomic<uint64_t> records_parsed{0};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }

constexpr uint32_t CENTRAL_MAGIC = 0x02014b50;
constexpr uint32_t END_MAGIC = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_MAGIC = 0x07064b50;
constexpr uint32_t ZIP64_END_MAGIC = 0x06064b50;
constexpr uint64_t CENTRAL_BYTES = 46;
constexpr uint64_t LOCAL_BYTES = 30;
constexpr uint64_t END_BYTES = 22;
constexpr uint64_t LOCATOR_BYTES = 20;
constexpr uint64_t ZIP64_END_BYTES = 56;
constexpr uint64_t MAX_COMMENT = 0xFFFF;
// End records tried before an archive is taken as damaged.
constexpr size_t MAX_END_RECORD_TRIES = 4;
// Zero bytes shown before an end record of our own: more than the ZIP library searches back
// from the end for end records, so the one shown is the only one it finds.
constexpr uint64_t END_GAP = 0x20000;

// Where an entry lies in the archive: its central-directory record, and its own bytes (its
// local header, name, extra field and data).
struct EntryPlace {
    uint64_t record = 0;
    uint64_t record_len = 0;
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

// Where the ZIP64 extra field of a central-directory record keeps the 64-bit value of the
// local-header offset (the 64-bit values stand in the order size, compressed size, offset, for
// the fields that hold all ones); 0 when it keeps none.
uint64_t zip64_offset_at(const uint8_t* rec, uint64_t name_len, uint64_t extra_len, uint64_t* usize, uint64_t* comp, uint64_t* local) {
    const uint8_t* ef = rec + CENTRAL_BYTES + name_len;
    uint64_t offset_at = 0;
    for (uint64_t at = 0; at + 4 <= extra_len;) {
        const uint16_t id = le16(ef + at), len = le16(ef + at + 2);
        if (at + 4 + len > extra_len) break;
        if (id == 0x0001) {
            uint64_t pos = at + 4;
            uint64_t left = len;
            for (uint64_t* field : {usize, comp, local}) {
                if (*field != 0xFFFFFFFFull || left < 8) continue;
                if (field == local) offset_at = CENTRAL_BYTES + name_len + pos;
                *field = le64(ef + pos);
                pos += 8;
                left -= 8;
            }
            break;
        }
        at += 4 + len;
    }
    return offset_at;
}

// Reads the central directory at [cd_off, cd_off + cd_len), which must end by `limit`, and,
// when its entries are the listed ones in order (sizes and CRC-32 alike), where each entry
// lies. Entries that share bytes make the archive damaged: every byte of entry data belongs to
// one entry, so reading every entry never inflates any data twice (the overlapping-entries
// bomb). The test sorts the entries by their start: O(n log n).
Layout entry_layout(const uint8_t* data, uint64_t limit, uint64_t cd_off, uint64_t cd_len, const std::vector<ListedEntry>& listed,
                    std::vector<EntryPlace>* places) {
    if (cd_off > limit || cd_len > limit - cd_off) return Layout::Unmatched;
    places->clear();
    const uint64_t cd_end = cd_off + cd_len;
    uint64_t pos = cd_off;
    while (cd_end - pos >= CENTRAL_BYTES) {
        const uint8_t* p = data + pos;
        if (le32(p) != CENTRAL_MAGIC || places->size() >= listed.size()) return Layout::Unmatched;
        uint32_t crc = le32(p + 16);
        uint64_t comp = le32(p + 20), usize = le32(p + 24), local = le32(p + 42);
        const uint64_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
        const uint64_t record = CENTRAL_BYTES + name_len + extra_len + comment_len;
        if (record > cd_end - pos) return Layout::Unmatched;
        zip64_offset_at(p, name_len, extra_len, &usize, &comp, &local);
        const ListedEntry& want = listed[places->size()];
        if (comp != want.comp_size || usize != want.size || crc != want.crc) return Layout::Unmatched;
        EntryPlace place;
        place.record = pos;
        place.record_len = record;
        place.start = local;
        // The data follows the local header's own name and extra field.
        if (local > cd_off || cd_off - local < LOCAL_BYTES) return Layout::Damaged;
        const uint64_t header = LOCAL_BYTES + uint64_t(le16(data + local + 26)) + le16(data + local + 28);
        if (comp > cd_off - local || header > cd_off - local - comp) return Layout::Damaged;
        place.end = local + header + comp;
        places->push_back(place);
        pos += record;
    }
    if (places->size() != listed.size()) return Layout::Unmatched;
    std::vector<std::pair<uint64_t, uint64_t>> sorted;
    sorted.reserve(places->size());
    for (const EntryPlace& e : *places) sorted.emplace_back(e.start, e.end);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i].first < sorted[i - 1].second) return Layout::Damaged;
    return Layout::Sound;
}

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

// The ZIP64 end record that the locator before the end record at `end` names, when there is
// one within the bytes before the locator: its offset, else NO_ZIP64.
constexpr uint64_t NO_ZIP64 = ~uint64_t(0);
uint64_t zip64_end_record(const uint8_t* data, uint64_t end) {
    const uint64_t limit = end_block_start(data, end);
    if (limit == end) return NO_ZIP64;
    const uint64_t z64 = le64(data + end - LOCATOR_BYTES + 8);
    if (z64 <= limit && limit - z64 >= ZIP64_END_BYTES && le32(data + z64) == ZIP64_END_MAGIC) return z64;
    return NO_ZIP64;
}

// Where each entry of the opened archive lies; false when entries share bytes or when the
// central directory that the end record at `end` names (its ZIP64 record's when a locator
// precedes it, else its own) does not list the archive's entries. Everything it names lies
// before the end record's block, the bytes the ZIP library was shown unchanged.
bool sound_layout(const uint8_t* data, uint64_t end, const std::vector<ListedEntry>& listed, std::vector<EntryPlace>* places) {
    places->clear();
    if (listed.empty()) return true;
    const uint64_t limit = end_block_start(data, end);
    struct {
        uint64_t off, len;
    } tries[2];
    int count = 0;
    const uint64_t z64 = zip64_end_record(data, end);
    if (z64 != NO_ZIP64) tries[count++] = {le64(data + z64 + 48), le64(data + z64 + 40)};
    tries[count++] = {le32(data + end + 16), le32(data + end + 12)};
    for (int t = 0; t < count; t++) {
        switch (entry_layout(data, limit, tries[t].off, tries[t].len, listed, places)) {
        case Layout::Sound: return true;
        case Layout::Damaged: return false;
        case Layout::Unmatched: break;
        }
    }
    return false;
}

// ---- The bytes the ZIP library is shown ----------------------------------------------------

// Bytes shown to the ZIP library as one source: pieces laid end to end, each of borrowed bytes
// or of zeros. While an entry is read, only the range [lo, hi) may be read (its own bytes):
// whatever the headers say, one entry's data never feeds another's.
struct ShownBytes {
    struct Piece {
        const uint8_t* bytes;  // null: zeros
        uint64_t len;
    };
    static constexpr int MAX_PIECES = 5;
    Piece pieces[MAX_PIECES] = {};
    int count = 0;
    uint64_t size = 0;
    uint64_t pos = 0;
    uint64_t lo = 0;
    uint64_t hi = 0;
    int error = ZIP_ER_OK;

    void add(const uint8_t* bytes, uint64_t len) {
        pieces[count++] = {bytes, len};
        size += len;
        hi = size;
    }

    // Copies [at, at + n) of the shown bytes.
    void copy(uint8_t* out, uint64_t at, uint64_t n) const {
        uint64_t base = 0;
        for (int i = 0; i < count && n > 0; i++) {
            const Piece& p = pieces[i];
            if (at < base + p.len) {
                const uint64_t from = at - base;
                const uint64_t k = std::min(n, p.len - from);
                if (p.bytes != nullptr) memcpy(out, p.bytes + from, size_t(k));
                else memset(out, 0, size_t(k));
                out += k;
                at += k;
                n -= k;
            }
            base += p.len;
        }
    }
};

zip_int64_t shown_source(void* state, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    ShownBytes& s = *static_cast<ShownBytes*>(state);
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

// The ZIP library's archive over the shown bytes (which must outlive it), read-only; null when
// it does not open them.
zip_t* open_shown(ShownBytes* bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_t* z = nullptr;
    zip_source_t* src = zip_source_function_create(shown_source, bytes, &err);
    if (src != nullptr) {
        z = zip_open_from_source(src, ZIP_RDONLY, &err);
        if (z == nullptr) zip_source_free(src);
    }
    zip_error_fini(&err);
    if (z != nullptr) {
        const zip_int64_t n = zip_get_num_entries(z, 0);
        if (n > 0) records_parsed.fetch_add(uint64_t(n), std::memory_order_relaxed);
    }
    return z;
}

// The whole archive as the ZIP library reads it when indexing, closed by one chosen end
// record: the bytes before its block (its ZIP64 locator, if any, and the record) as they are,
// then END_GAP zero bytes, then the block with the record's comment length 0, and nothing
// after. The library then reads the one directory that record names, however many
// signatures the comment or the body hold.
struct ArchiveShown {
    ShownBytes bytes;
    uint8_t tail[LOCATOR_BYTES + END_BYTES] = {};

    ArchiveShown(const uint8_t* data, uint64_t end) {
        const uint64_t body = end_block_start(data, end);
        const uint64_t tail_len = end + END_BYTES - body;
        memcpy(tail, data + body, size_t(tail_len));
        tail[tail_len - 2] = tail[tail_len - 1] = 0;
        bytes.add(data, body);
        bytes.add(nullptr, END_GAP);
        bytes.add(tail, tail_len);
    }
    ArchiveShown(const ArchiveShown&) = delete;
    ArchiveShown& operator=(const ArchiveShown&) = delete;
};

// Whether the 4 bytes of the end-record signature occur in a followed by b.
bool holds_end_magic(const uint8_t* a, uint64_t a_len, const uint8_t* b, uint64_t b_len) {
    static const uint8_t magic[4] = {'P', 'K', 5, 6};
    if (memmem(a, size_t(a_len), magic, 4) != nullptr || memmem(b, size_t(b_len), magic, 4) != nullptr) return true;
    uint8_t seam[6];
    const uint64_t from_a = std::min<uint64_t>(a_len, 3), from_b = std::min<uint64_t>(b_len, 3);
    memcpy(seam, a + a_len - from_a, size_t(from_a));
    memcpy(seam + from_a, b, size_t(from_b));
    return memmem(seam, size_t(from_a + from_b), magic, 4) != nullptr;
}

// An archive of one entry alone, as the ZIP library is shown it to read that entry: the
// entry's own bytes (local header, name, extra field, data) from offset 0, its directory
// record (without its comment, the local-header offset made 0), 20 zero bytes where a ZIP64
// locator would stand, and an end record for that one record. When the entry's bytes or
// record hold an end-record signature, END_GAP zero bytes come before the end record, so that
// the library finds ours alone. Opening it parses one record, however many the archive holds.
struct EntryShown {
    ShownBytes bytes;
    std::string record;
    uint8_t end_record[END_BYTES] = {};

    // False when the record is not what the index saw of it (the caller checked it) or the
    // entry lies beyond what an end record without ZIP64 can name.
    bool show(const uint8_t* data, const EntryPlace& place) {
        const uint8_t* rec = data + place.record;
        const uint64_t name_len = le16(rec + 28), extra_len = le16(rec + 30), comment_len = le16(rec + 32);
        if (CENTRAL_BYTES + name_len + extra_len + comment_len != place.record_len) return false;
        record.assign(reinterpret_cast<const char*>(rec), size_t(CENTRAL_BYTES + name_len + extra_len));
        uint8_t* r = reinterpret_cast<uint8_t*>(record.data());
        put16(r + 32, 0);
        uint64_t usize = le32(rec + 24), comp = le32(rec + 20), local = le32(rec + 42);
        const uint64_t offset_at = zip64_offset_at(rec, name_len, extra_len, &usize, &comp, &local);
        if (local != place.start) return false;
        if (offset_at != 0) memset(r + offset_at, 0, 8);
        else put32(r + 42, 0);
        const uint64_t own = place.end - place.start;
        if (own + record.size() > 0xFFFFFFFFull - END_GAP) return false;
        bytes.add(data + place.start, own);
        bytes.add(r, record.size());
        const uint64_t own_seen = std::min(own, END_GAP);
        if (holds_end_magic(data + place.end - own_seen, own_seen, r, record.size())) bytes.add(nullptr, END_GAP);
        bytes.add(nullptr, LOCATOR_BYTES);
        put32(end_record, END_MAGIC);
        put16(end_record + 8, 1);
        put16(end_record + 10, 1);
        put32(end_record + 12, uint32_t(record.size()));
        put32(end_record + 16, uint32_t(own));
        bytes.add(end_record, END_BYTES);
        return true;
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

// ---- The index -----------------------------------------------------------------------------
// An array of 64-bit words:
// - a header: INDEX_MAGIC, the archive's size, the number of entries n, the bytes of the names,
//   the offset of the end record the archive was read at, the start of its block (its ZIP64
//   locator's, or its own), the offset of the ZIP64 end record its locator names (NO_ZIP64
//   when none), the CRC-32 of the two orders below, then TAIL_WORDS words holding the bytes
//   of the end record's block (at most 42) and, from byte 42, those of the ZIP64 end record;
// - n entries of ENTRY_WORDS words: the directory record's offset, the start and end of the
//   entry's own bytes, its name's offset among the names, its size, its compressed size, the
//   record's length | the name's length << 32, and the entry's check | its kind << 32;
// - the entry numbers (32 bits, two to a word) in the order of their names' bytes, ties in
//   entry order; then the same in the order of their names with ASCII letters made lower case;
// - the names (as the ZIP library gives them), one after another.
// The check of an entry is the CRC-32 of its directory record, its local header, its first seven
// words, its kind and its name: it tells whether the bytes an entry is read by are still those
// the index saw, and whether what the index says of the entry is what it wrote.
constexpr uint64_t INDEX_MAGIC = 0x3130584449505A54ull;  // "TZPIDX01"
enum : uint64_t { W_MAGIC, W_SIZE, W_COUNT, W_NAME_BYTES, W_END, W_BODY, W_ZIP64, W_ORDERS, W_TAIL };
constexpr uint64_t TAIL_BYTES = LOCATOR_BYTES + END_BYTES + ZIP64_END_BYTES;
constexpr uint64_t TAIL_WORDS = (TAIL_BYTES + 7) / 8;
constexpr uint64_t HEADER_WORDS = W_TAIL + TAIL_WORDS;
constexpr uint64_t ENTRY_WORDS = 8;
constexpr uint32_t KIND_DIR = 1;
constexpr uint32_t KIND_LINK = 2;

struct IndexEntry {
    EntryPlace place;
    uint64_t name_off = 0;
    uint64_t name_len = 0;
    uint64_t size = 0;
    uint64_t comp_size = 0;
    uint32_t check = 0;
    uint32_t kind = 0;
};

uint32_t entry_check(const uint8_t* data, const EntryPlace& p, const uint64_t* words, uint32_t kind, std::string_view name) {
    uLong crc = crc32_z(0, data + p.record, size_t(p.record_len));
    crc = crc32_z(crc, data + p.start, LOCAL_BYTES);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(words), 7 * sizeof(uint64_t));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(&kind), sizeof kind);
    return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(name.data()), name.size()));
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// -1, 0 or 1 as a is before, equal to or after b with ASCII letters made lower case.
int folded_compare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i])), y = ascii_lower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Reads an index. Nothing in the words is trusted: the layout is checked when attached, and
// every entry's fields when it is taken.
class IndexView {
public:
    bool attach(const uint64_t* w, size_t count) {
        w_ = nullptr;
        if (w == nullptr || count < HEADER_WORDS || w[W_MAGIC] != INDEX_MAGIC) return false;
        const uint64_t n = w[W_COUNT], name_bytes = w[W_NAME_BYTES];
        if (n > count / ENTRY_WORDS || n > 0xFFFFFFFFull || name_bytes / 8 > count) return false;
        const uint64_t order_words = (n + 1) / 2;
        if (HEADER_WORDS + n * ENTRY_WORDS + 2 * order_words + (name_bytes + 7) / 8 != count) return false;
        w_ = w;
        n_ = n;
        name_bytes_ = name_bytes;
        sorted_at_ = HEADER_WORDS + n * ENTRY_WORDS;
        folded_at_ = sorted_at_ + order_words;
        names_at_ = folded_at_ + order_words;
        return true;
    }

    uint64_t count() const { return n_; }

    // Whether the index was made for these bytes: their size, the end record it read them at and
    // the records that end record leads to (a ZIP64 locator and end record) are unchanged.
    bool describes(const uint8_t* data, size_t size) const {
        const uint64_t end = w_[W_END], body = w_[W_BODY];
        if (w_[W_SIZE] != size || end > size || size - end < END_BYTES || body > end || end - body > LOCATOR_BYTES) return false;
        if (end_block_start(data, end) != body) return false;
        const uint8_t* tail = reinterpret_cast<const uint8_t*>(w_ + W_TAIL);
        if (memcmp(data + body, tail, size_t(end + END_BYTES - body)) != 0) return false;
        const uint64_t z64 = zip64_end_record(data, end);
        if (z64 != w_[W_ZIP64]) return false;
        return z64 == NO_ZIP64 || memcmp(data + z64, tail + LOCATOR_BYTES + END_BYTES, ZIP64_END_BYTES) == 0;
    }

    // Entry i, when its fields lie within the archive of `size` bytes and the names.
    bool entry(uint64_t i, uint64_t size, IndexEntry* e) const {
        if (i >= n_) return false;
        const uint64_t* p = w_ + HEADER_WORDS + i * ENTRY_WORDS;
        e->place.record = p[0];
        e->place.start = p[1];
        e->place.end = p[2];
        e->name_off = p[3];
        e->size = p[4];
        e->comp_size = p[5];
        e->place.record_len = p[6] & 0xFFFFFFFFu;
        e->name_len = p[6] >> 32;
        e->check = uint32_t(p[7]);
        e->kind = uint32_t(p[7] >> 32);
        const EntryPlace& at = e->place;
        return at.record <= size && at.record_len >= CENTRAL_BYTES && at.record_len <= size - at.record && at.start <= at.end &&
               at.end <= size && at.end - at.start >= LOCAL_BYTES && e->name_off <= name_bytes_ && e->name_len <= name_bytes_ - e->name_off;
    }

    // Whether entry i (as taken by entry()) is as the index wrote it, and its directory record
    // and local header are those the index saw.
    bool current(uint64_t i, const IndexEntry& e, const uint8_t* data) const {
        return entry_check(data, e.place, w_ + HEADER_WORDS + i * ENTRY_WORDS, e.kind, name(e)) == e.check;
    }

    std::string_view name(const IndexEntry& e) const {
        return std::string_view(reinterpret_cast<const char*>(w_ + names_at_) + e.name_off, size_t(e.name_len));
    }

    // Whether the two orders of entry numbers are those the index wrote.
    bool orders_intact() const {
        const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(w_ + sorted_at_), size_t(names_at_ - sorted_at_) * sizeof(uint64_t));
        return crc == w_[W_ORDERS];
    }

    // The entry number at position k of the names' order (folded: of the folded names' order).
    uint64_t ordered(uint64_t k, bool folded) const {
        const uint64_t word = w_[(folded ? folded_at_ : sorted_at_) + k / 2];
        return k % 2 == 0 ? word & 0xFFFFFFFFu : word >> 32;
    }

private:
    const uint64_t* w_ = nullptr;
    uint64_t n_ = 0;
    uint64_t name_bytes_ = 0;
    uint64_t sorted_at_ = 0;
    uint64_t folded_at_ = 0;
    uint64_t names_at_ = 0;
};

// The index of the archive the ZIP library opened at the end record `end`; false when it is
// not sound (entries that share bytes, a directory that is not the one opened, an entry whose
// details cannot be read).
bool write_index(zip_t* z, const uint8_t* data, size_t size, uint64_t end, std::vector<uint64_t>* out) {
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0 || uint64_t(count) > 0xFFFFFFFFull) return false;
    const uint64_t n = uint64_t(count);
    std::vector<ListedEntry> listed(n);
    std::vector<uint64_t> name_off(n), name_len(n);
    std::vector<uint32_t> kind(n);
    std::string names;
    for (uint64_t i = 0; i < n; i++) {
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) != 0 || st.name == nullptr) return false;
        const zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
        if ((st.valid & need) != need) return false;
        listed[i] = {st.comp_size, st.size, st.crc};
        name_off[i] = names.size();
        name_len[i] = strlen(st.name);
        names.append(st.name, name_len[i]);
        kind[i] = (entry_is_dir(z, i, st.name) ? KIND_DIR : 0) | (entry_is_link(z, i) ? KIND_LINK : 0);
    }
    std::vector<EntryPlace> places;
    if (!sound_layout(data, end, listed, &places)) return false;

    const std::string_view pool(names);
    auto name_of = [&](uint32_t i) { return pool.substr(name_off[i], name_len[i]); };
    std::vector<uint32_t> sorted(n), folded(n);
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::iota(folded.begin(), folded.end(), 0u);
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
    std::stable_sort(folded.begin(), folded.end(), [&](uint32_t a, uint32_t b) { return folded_compare(name_of(a), name_of(b)) < 0; });

    const uint64_t order_words = (n + 1) / 2;
    out->assign(HEADER_WORDS + n * ENTRY_WORDS + 2 * order_words + (names.size() + 7) / 8, 0);
    uint64_t* w = out->data();
    w[W_MAGIC] = INDEX_MAGIC;
    w[W_SIZE] = size;
    w[W_COUNT] = n;
    w[W_NAME_BYTES] = names.size();
    w[W_END] = end;
    w[W_BODY] = end_block_start(data, end);
    w[W_ZIP64] = zip64_end_record(data, end);
    uint8_t* tail = reinterpret_cast<uint8_t*>(w + W_TAIL);
    memcpy(tail, data + w[W_BODY], size_t(end + END_BYTES - w[W_BODY]));
    if (w[W_ZIP64] != NO_ZIP64) memcpy(tail + LOCATOR_BYTES + END_BYTES, data + w[W_ZIP64], ZIP64_END_BYTES);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t* p = w + HEADER_WORDS + i * ENTRY_WORDS;
        const EntryPlace& at = places[i];
        p[0] = at.record;
        p[1] = at.start;
        p[2] = at.end;
        p[3] = name_off[i];
        p[4] = listed[i].size;
        p[5] = listed[i].comp_size;
        p[6] = at.record_len | name_len[i] << 32;
        p[7] = entry_check(data, at, p, kind[i], name_of(uint32_t(i))) | uint64_t(kind[i]) << 32;
    }
    const uint64_t sorted_at = HEADER_WORDS + n * ENTRY_WORDS;
    for (uint64_t k = 0; k < n; k++) {
        w[sorted_at + k / 2] |= uint64_t(sorted[k]) << (k % 2 * 32);
        w[sorted_at + order_words + k / 2] |= uint64_t(folded[k]) << (k % 2 * 32);
    }
    w[W_ORDERS] = crc32_z(0, reinterpret_cast<const Bytef*>(w + sorted_at), size_t(2 * order_words) * sizeof(uint64_t));
    memcpy(w + sorted_at + 2 * order_words, names.data(), names.size());
    return true;
}

// Checks the archive whole and indexes it: at the end records end_record_candidates gives, in
// its order, the first over which the ZIP library opens a sound archive. False for a damaged
// archive (entries that share bytes included: no tool writes one).
bool build_index(const uint8_t* data, size_t size, std::vector<uint64_t>* out) {
    for (uint64_t end : end_record_candidates(data, size)) {
        ArchiveShown shown(data, end);
        zip_t* z = open_shown(&shown.bytes);
        if (z == nullptr) continue;
        const bool ok = write_index(z, data, size, end, out);
        zip_discard(z);
        if (ok) return true;
    }
    out->clear();
    return false;
}

// The entry of this name in the index: the first of exactly this name, else the first whose
// name differs only in the case of ASCII letters (binary searches of the two orders); -1 when
// none, -2 when an entry the search met is not as the index wrote it or its record or local
// header changed (the index no longer describes the bytes).
int64_t find_in(const IndexView& ix, const uint8_t* data, uint64_t size, std::string_view key) {
    for (const bool folded : {false, true}) {
        uint64_t lo = 0, hi = ix.count();
        IndexEntry e;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            const uint64_t i = ix.ordered(mid, folded);
            if (!ix.entry(i, size, &e) || !ix.current(i, e, data)) return -2;
            const std::string_view name = ix.name(e);
            if (folded ? folded_compare(name, key) < 0 : name < key) lo = mid + 1;
            else hi = mid;
        }
        if (lo == ix.count()) continue;
        const uint64_t i = ix.ordered(lo, folded);
        if (!ix.entry(i, size, &e) || !ix.current(i, e, data)) return -2;
        if (folded ? folded_compare(ix.name(e), key) == 0 : ix.name(e) == key) return int64_t(i);
    }
    return -1;
}

// Whether the name in the entry's directory record is the one in its local header, byte for
// byte. A record that names one entry but points at the header of another (or of a file
// stored under another name) is damaged: reading it would hand over bytes stored as another
// name's.
bool names_agree(const uint8_t* data, const EntryPlace& p) {
    const uint8_t* rec = data + p.record;
    const uint8_t* local = data + p.start;
    const uint64_t n = le16(rec + 28);
    return CENTRAL_BYTES + n <= p.record_len && LOCAL_BYTES + n <= p.end - p.start && le16(local + 26) == n &&
           memcmp(rec + CENTRAL_BYTES, local + LOCAL_BYTES, size_t(n)) == 0;
}

// Streams the entry to `sink` in pieces of at most 64 KiB, through an archive of that entry
// alone. Failed when the names of its directory record and local header differ, the entry
// cannot be opened, its data is corrupt (CRC-32 included), it
// inflates to more or less than the size it declares (no more than that is handed over), its
// data lies outside its own bytes, or the sink refuses a piece; TooLarge, before anything is
// inflated, when the declared size is above `limit`.
template <class Sink>
ZipStatus read_entry(const uint8_t* data, const IndexEntry& e, uint64_t limit, Sink&& sink) {
    if (!names_agree(data, e.place)) return ZipStatus::Failed;
    if (e.size > limit) return ZipStatus::TooLarge;
    EntryShown shown;
    if (!shown.show(data, e.place)) return ZipStatus::Failed;
    zip_t* z = open_shown(&shown.bytes);
    if (z == nullptr) return ZipStatus::Failed;
    zip_stat_t st;
    if (zip_get_num_entries(z, 0) != 1 || zip_stat_index(z, 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size != e.size) {
        zip_discard(z);
        return ZipStatus::Failed;
    }
    const uint64_t declared = st.size;
    shown.bytes.lo = 0;
    shown.bytes.hi = e.place.end - e.place.start;
    zip_file_t* f = zip_fopen_index(z, 0, 0);
    if (f == nullptr) {
        zip_discard(z);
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
    if (status == ZipStatus::Ok && total != declared) status = ZipStatus::Failed;
    zip_discard(z);
    return status;
}

// Writes the entry to the descriptor; no more than the entry declares is written.
bool copy_entry_to_fd(const uint8_t* data, const IndexEntry& e, int fd) {
    return read_entry(data, e, MAX_EXTRACT_BYTES, [fd](const char* buf, size_t n) {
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
// a link: the folder its last component goes into, with that component in *leaf. -1 on any
// failure, and for a last component that is empty, "." or "..".
int folder_below(int dirfd, const std::string& rel, std::string* leaf) {
    int cur = dup(dirfd);
    if (cur < 0) return -1;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < rel.size() && rel[end] != '/') end++;
        std::string part = rel.substr(start, end - start);
        if (end >= rel.size()) {
            if (part.empty() || part == "." || part == "..") {
                close(cur);
                return -1;
            }
            *leaf = std::move(part);
            return cur;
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

// Links followed at the last component of an Extract destination before it is refused (as the
// kernel's own limit for a path).
constexpr int MAX_LINK_HOPS = 40;

// The folder (opened) and the name in it of the file that the path names, following links at
// its last component as an open would: a link to a file has that file written (the link
// stays), a link to nothing has the file made where it leads. -1 when the path ends in a
// separator, ".", or "..", when the links go round, or when the folder cannot be opened.
int resolve_destination(std::string path, std::string* leaf) {
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == MAX_LINK_HOPS) return -1;
        std::string to(size_t(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = readlink(path.c_str(), to.data(), to.size());
        if (n <= 0 || size_t(n) >= to.size()) return -1;
        to.resize(size_t(n));
        const size_t slash = path.rfind('/');
        path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    const size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..") return -1;
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// What stands at the place an entry is written to.
enum class Target {
    Missing,  // nothing: the file is made
    File,     // a regular file the process may write: it is replaced
    Refused,  // anything else, or a file the process may not write: left as it is
};

// Looks at the place without changing it. The file there is opened for writing, as it was
// opened when entries were written into it, so that a file the process may not write is still
// refused; it is never emptied, and a link, folder, FIFO, socket or device is neither followed
// nor opened nor waited for.
Target look_at_target(int dirfd, const char* leaf, struct stat* st) {
    const int fd = open_regular_file_at(dirfd, leaf, O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? Target::Missing : Target::Refused;
    const bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok ? Target::File : Target::Refused;
}

// Whether what stands at the place now is what look_at_target saw: the same file, or still
// nothing.
bool target_unchanged(int dirfd, const char* leaf, Target seen, const struct stat& before) {
    struct stat now;
    if (fstatat(dirfd, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0) return seen == Target::Missing && errno == ENOENT;
    return seen == Target::File && S_ISREG(now.st_mode) && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
}

// A new file in the folder, made exclusively (never through a link, never over anything that
// stands there) under a hidden name of its own, whose length does not grow with the entry's
// name; -1 when none can be made. The name goes to *name. Its 16 hex digits come from the
// system's random source afresh for every try, so names planted beforehand by anyone who may
// write to the folder cannot be told in advance to stop an extraction.
int make_temporary(int dirfd, mode_t mode, std::string* name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        uint64_t random = 0;
        if (!platform_random_bytes(&random, sizeof random)) return -1;
        char buf[48];
        snprintf(buf, sizeof buf, ".tarvik-extract-%016llx", static_cast<unsigned long long>(random));
        const int fd = openat(dirfd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *name = buf;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives the written file what the file it replaces had: its permission bits (read, write and
// execute; never set-user-ID, set-group-ID or sticky, which a write into the old file would
// have cleared as well), and its owner and group where the process may give them. When the
// group cannot be kept, the group gets no permission: another group must not gain access.
bool keep_permissions(int fd, const struct stat& old) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, uid_t(-1), old.st_gid);
        if (fstat(fd, &now) != 0) return false;
    }
    mode_t bits = old.st_mode & 0777;
    if (now.st_gid != old.st_gid) bits &= ~mode_t(070);
    return fchmod(fd, bits) == 0;
}

// Writes the entry as the file `leaf` of the folder open as dirfd. The bytes go to a new file
// beside it, which takes the file's place by a rename only once the entry is whole and checked
// (its names, its size, its CRC-32): an entry refused at any point, or a write that fails,
// leaves what stood there exactly as it was, and the new file is removed. A new file is made
// 0666 less the umask; a file replaced keeps its permissions (keep_permissions). True when the
// entry was written.
bool write_entry_file(const uint8_t* data, const IndexEntry& e, int dirfd, const char* leaf) {
    struct stat old{};
    const Target target = look_at_target(dirfd, leaf, &old);
    if (target == Target::Refused) return false;
    std::string temporary;
    // While it is written, a file that replaces another is readable by its owner alone; the
    // old file's bits come once it is whole.
    const int fd = make_temporary(dirfd, target == Target::File ? 0600 : 0666, &temporary);
    if (fd < 0) return false;
    bool ok = copy_entry_to_fd(data, e, fd);
    if (ok && target == Target::File) ok = keep_permissions(fd, old);
    if (close(fd) != 0) ok = false;
    // What stood at the place when it was looked at must still stand there: a link, FIFO or
    // folder that took its place meanwhile is left alone too. A new file never replaces one
    // that appeared meanwhile.
    if (ok) ok = target_unchanged(dirfd, leaf, target, old);
    if (ok && target == Target::Missing) {
        if (renameat2(dirfd, temporary.c_str(), dirfd, leaf, RENAME_NOREPLACE) != 0) {
            ok = errno == EINVAL && target_unchanged(dirfd, leaf, target, old) &&
                 renameat(dirfd, temporary.c_str(), dirfd, leaf) == 0;
        }
    } else if (ok) {
        ok = renameat(dirfd, temporary.c_str(), dirfd, leaf) == 0;
    }
    if (!ok) unlinkat(dirfd, temporary.c_str(), 0);
    return ok;
}

}  // namespace

ZipReader::ZipReader(const uint8_t* data, size_t size, const uint64_t* kept, size_t kept_words)
    : data_(data), size_(size), kept_(kept), kept_words_(kept_words) {}

const uint64_t* ZipReader::words() const { return state_ == State::Built ? built_.data() : kept_; }
size_t ZipReader::word_count() const { return state_ == State::Built ? built_.size() : kept_words_; }

bool ZipReader::rebuild() {
    if (kept_ != nullptr && state_ != State::Built) kept_stale_ = true;
    if (build_index(data_, size_, &built_)) {
        state_ = State::Built;
        return true;
    }
    built_.clear();
    built_.shrink_to_fit();
    state_ = State::Damaged;
    return false;
}

// An index that describes the bytes, built when the kept one does not; with every_entry,
// each entry's record and local header are checked too (what List and ExtractAll read).
bool ZipReader::ready(bool every_entry) {
    if (state_ == State::Damaged) return false;
    if (state_ == State::Built) return true;
    IndexView ix;
    if (!ix.attach(kept_, kept_words_) || !ix.describes(data_, size_)) return rebuild();
    state_ = State::Kept;
    if (every_entry) {
        if (!ix.orders_intact()) return rebuild();
        IndexEntry e;
        for (uint64_t i = 0; i < ix.count(); i++)
            if (!ix.entry(i, size_, &e) || !ix.current(i, e, data_)) return rebuild();
    }
    return true;
}

int64_t ZipReader::find(std::string_view name) const {
    IndexView ix;
    if (!ix.attach(words(), word_count())) return -2;
    return find_in(ix, data_, size_, name);
}

// The entry of this name, checked with every entry the search met; -1 when there is none. A
// kept index that no longer describes an entry met is built afresh and asked again.
int64_t ZipReader::locate(std::string_view name) {
    if (!ready(false)) return -1;
    if (name.find('\0') != std::string_view::npos) return -1;
    for (;;) {
        const int64_t i = find(name);
        if (i != -2) return i;
        if (state_ == State::Built || !rebuild()) return -1;
    }
}

bool ZipReader::opens() { return ready(false); }

bool ZipReader::list(std::vector<ZipEntryInfo>* out) {
    if (!ready(true)) return false;
    IndexView ix;
    if (!ix.attach(words(), word_count())) return false;
    out->reserve(out->size() + ix.count());
    IndexEntry e;
    for (uint64_t i = 0; i < ix.count(); i++) {
        if (!ix.entry(i, size_, &e)) return false;
        ZipEntryInfo info;
        info.name = ix.name(e);
        info.size = e.size;
        info.compressed_size = e.comp_size;
        info.is_dir = (e.kind & KIND_DIR) != 0;
        out->push_back(std::move(info));
    }
    return true;
}

ZipStatus ZipReader::read(std::string_view name, uint64_t limit, std::string* out) {
    out->clear();
    const int64_t i = locate(name);
    IndexView ix;
    IndexEntry e;
    if (i < 0 || !ix.attach(words(), word_count()) || !ix.entry(uint64_t(i), size_, &e)) return ZipStatus::Failed;
    const ZipStatus status = read_entry(data_, e, limit, [out](const char* buf, size_t n) {
        out->append(buf, n);
        return true;
    });
    if (status != ZipStatus::Ok) {
        out->clear();
        out->shrink_to_fit();
    }
    return status;
}

bool ZipReader::extract(std::string_view name, std::string_view dest) {
    const std::string path(dest);
    if (path.empty() || path.size() != strlen(path.c_str())) return false;
    make_parents(dest, true);
    const int64_t i = locate(name);
    IndexView ix;
    IndexEntry e;
    if (i < 0 || !ix.attach(words(), word_count()) || !ix.entry(uint64_t(i), size_, &e)) return false;
    std::string leaf;
    const int dirfd = resolve_destination(path, &leaf);
    if (dirfd < 0) return false;
    const bool ok = write_entry_file(data_, e, dirfd, leaf.c_str());
    close(dirfd);
    return ok;
}

int64_t ZipReader::extract_all(std::string_view dir) {
    IndexView ix;
    if (!ready(true) || !ix.attach(words(), word_count())) return 0;
    std::string base(dir);
    if (base.size() != strlen(base.c_str())) return 0;
    if (base.empty()) base = ".";
    mkdir(base.c_str(), 0777);
    const int dirfd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    int64_t written = 0;
    IndexEntry e;
    for (uint64_t i = 0; i < ix.count(); i++) {
        if (!ix.entry(i, size_, &e) || (e.kind & (KIND_DIR | KIND_LINK)) != 0) continue;
        std::string name(ix.name(e).substr(0, NAME_MAX_BYTES));
        if (zip_unsafe_name(name)) continue;
        if (base.size() + 1 + name.size() >= PATH_MAX_BYTES) continue;
        // Backslashes separate folders in names written on other systems; below the target
        // they are taken as "/" so that no name escapes by them either.
        for (char& c : name)
            if (c == '\\') c = '/';
        std::string leaf;
        const int folder = folder_below(dirfd, name, &leaf);
        if (folder < 0) continue;
        if (write_entry_file(data_, e, folder, leaf.c_str())) written++;
        close(folder);
    }
    close(dirfd);
    return written;
}

bool zip_bytes_open(const uint8_t* data, size_t size) { return ZipReader(data, size).opens(); }

bool zip_list_entries(const uint8_t* data, size_t size, std::vector<ZipEntryInfo>* out) { return ZipReader(data, size).list(out); }

ZipStatus zip_read_entry(const uint8_t* data, size_t size, std::string_view name, uint64_t limit, std::string* out) {
    return ZipReader(data, size).read(name, limit, out);
}

bool zip_extract_entry(const uint8_t* data, size_t size, std::string_view name, std::string_view dest) {
    return ZipReader(data, size).extract(name, dest);
}

int64_t zip_extract_all(const uint8_t* data, size_t size, std::string_view dir) { return ZipReader(data, size).extract_all(dir); }

uint64_t zip_directory_records_parsed() { return records_parsed.load(std::memory_order_relaxed); }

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
