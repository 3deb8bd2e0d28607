// The Archive module (module 27): ZIP archives.
//
// Archive.Open wraps a block holding an archive in a reader object; Archive.Create makes a
// writer object that collects (name, data) pairs and builds or saves an archive of them. The
// writer is a plain object whose methods are native cells, with its pending list in a hidden
// field, all stored under their names (so that Object.Keys lists them). The reader's methods
// are bound to a record of its own that no script value leads to: the archive block and the
// index of that archive that Open made (a block of 64-bit words), so that a method reads only
// what it needs instead of the whole archive. Only the reader's bound methods hold the record:
// a script can neither read the index nor put words of its own in its place. The engine still
// checks the index against the block's bytes at every call (the script holds the block and may
// change it) and makes a new one when the bytes changed; the new one is then kept in its
// place. The archive work itself is in archive_engine.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include "lib/system/archive_engine.h"
#include "lib/system/file_io.h"
#include "runtime/native_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

namespace tarvik {

namespace {

// Fields of a reader's record, and the writer's hidden field (stored under its name).
constexpr u64 F_ZIP_DATA = name_hash_const("_zip_data");
constexpr u64 F_ZIP_ENTRIES = name_hash_const("_zip_entries");
static_assert(F_ZIP_DATA == 0xE72FCCAACDC959B9ull && F_ZIP_ENTRIES == 0x29976C717F8471BCull);
constexpr u64 F_ZIP_INDEX = name_hash_const("_zip_index");
// Entry objects.
constexpr u64 K_NAME = name_hash_const("Name");
constexpr u64 K_SIZE = name_hash_const("Size");
constexpr u64 K_COMPRESSED = name_hash_const("CompressedSize");
constexpr u64 K_IS_DIR = name_hash_const("IsDir");
static_assert(K_NAME == 0x981BE8E395692C45ull && K_SIZE == 0x6A06B2DFD0610E16ull &&
              K_COMPRESSED == 0x6FE1E22CE88FA967ull && K_IS_DIR == 0x262EFF0537165A29ull);

// Entries and archives read into blocks stay below 2^31 bytes.
constexpr u64 MAX_BLOCK_BYTES = 0x7FFFFFFF;

// A new byte block holding these bytes; nil at the registry's total limit.
Value block_of(std::string_view bytes) {
    if (bytes.size() > MAX_BLOCK_BYTES) return native_raise_code(ERR_RUNTIME);
    if (block_region_registry.total_bytes + bytes.size() >= MAX_BLOCK_TOTAL_BYTES) return nil_value();
    const Value b = new_block(u32(bytes.size()), 1);
    if (native_failed()) {
        release_value(b);
        return NULL_VALUE;
    }
    if (!is_block(b)) return b;
    if (!bytes.empty()) memcpy(block_data(b), bytes.data(), bytes.size());
    return b;
}

// Reads a whole regular file: 0 done, 1 cannot open or read (a FIFO, socket or device is
// refused without being read or waited for, as a copy refuses it), 2 larger than a block may
// be.
int read_whole_file(std::string_view path, std::string* out) {
    const std::string p(path);
    const int fd = open_regular_file(p.c_str());
    if (fd < 0) return 1;
    // A file's size is room made at once rather than by doubling; a file already larger than a
    // block may be is refused before a byte is read.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 1;
    }
    if (u64(st.st_size) > MAX_BLOCK_BYTES) {
        close(fd);
        return 2;
    }
    out->reserve(size_t(st.st_size));
    char chunk[65536];
    int status = 0;
    for (;;) {
        const long got = read_retry(fd, chunk, sizeof chunk);
        if (got < 0) status = 1;
        if (got <= 0) break;
        if (out->size() + size_t(got) > MAX_BLOCK_BYTES) {
            status = 2;
            break;
        }
        out->append(chunk, size_t(got));
    }
    close(fd);
    return status;
}

// A reader's archive: the bytes of its block and the index kept with them (words the engine
// checks before use; none when the record holds no block of 64-bit words). `self` is the
// record, which a reader's bound methods receive as argument 0.
struct ReaderArchive {
    Value self = NULL_VALUE;
    const u8* data = nullptr;
    size_t size = 0;
    const u64* index = nullptr;
    size_t index_words = 0;
};

// The record's archive: false when it holds no block.
bool reader_archive(const Value* args, u32 argc, ReaderArchive* out) {
    const Value self = arg(args, argc, 0);
    if (!is_cell_of(self, TYPE_OBJECT)) return false;
    const Value b = get_member_by_hash(self, F_ZIP_DATA);
    if (b == 0 || !is_block(b) || block_data(b) == nullptr) return false;
    out->self = self;
    out->data = block_data(b);
    out->size = block_count(b);
    const Value index = get_member_by_hash(self, F_ZIP_INDEX);
    if (index != 0 && is_block(index) && block_element_size(index) == sizeof(u64) && block_data(index) != nullptr) {
        out->index = reinterpret_cast<const u64*>(block_data(index));
        out->index_words = block_count(index);
    }
    return true;
}

// Keeps the index the engine built (none was kept, or the kept one no longer described the
// bytes) in the reader's record, in place of the old one; a kept index that no longer
// describes bytes that no longer open is dropped. A block the registry's total has no room
// for is not kept: the next call then checks the archive again. False when an allocation
// failed (the error is raised).
bool keep_index(Value self, const ZipReader& reader) {
    const std::vector<uint64_t>* index = reader.built_index();
    if (!is_cell_of(self, TYPE_OBJECT)) return true;
    if (index == nullptr) {
        if (reader.kept_index_stale()) set_member_by_hash(self, F_ZIP_INDEX, nil_value());
        return !native_failed();
    }
    if (index->size() > 0xFFFFFFFFull || block_region_registry.total_bytes + index->size() * sizeof(u64) >= MAX_BLOCK_TOTAL_BYTES) {
        set_member_by_hash(self, F_ZIP_INDEX, nil_value());
        return !native_failed();
    }
    const Value b = new_block(u32(index->size()), sizeof(u64));
    if (native_failed()) {
        release_value(b);
        return false;
    }
    if (!is_block(b) || block_data(b) == nullptr) {
        release_value(b);
        set_member_by_hash(self, F_ZIP_INDEX, nil_value());
        return !native_failed();
    }
    memcpy(block_data(b), index->data(), index->size() * sizeof(u64));
    set_member_by_hash(self, F_ZIP_INDEX, b);
    return !native_failed();
}

// The receiver's pending list (borrowed), or 0.
Value pending_list(const Value* args, u32 argc) {
    const Value self = arg(args, argc, 0);
    if (!is_cell_of(self, TYPE_OBJECT)) return NULL_VALUE;
    const Value list = get_member_by_hash(self, F_ZIP_ENTRIES);
    return list != 0 && is_array(list) ? list : NULL_VALUE;
}

// ---- Reader methods -----------------------------------------------------------------------

Value reader_list(Value* args, u32 argc) {
    ReaderArchive a;
    if (!reader_archive(args, argc, &a)) return nil_value();
    ZipReader reader(a.data, a.size, a.index, a.index_words);
    std::vector<ZipEntryInfo> entries;
    const bool listed = reader.list(&entries);
    if (!keep_index(a.self, reader)) return NULL_VALUE;
    if (!listed) return nil_value();
    const Value out = new_array(i32(entries.size() < 8 ? 8 : entries.size()));
    if (!is_array(out)) return native_failed() ? NULL_VALUE : nil_value();
    for (const ZipEntryInfo& e : entries) {
        const Value entry = new_object();
        if (!is_cell_of(entry, TYPE_OBJECT)) {
            release_value(out);
            return NULL_VALUE;
        }
        const Value name = new_string_from(e.name);
        if (name == NULL_VALUE || native_failed()) {
            release_value(entry);
            release_value(out);
            return NULL_VALUE;
        }
        set_named_member(entry, "Name", name);
        set_named_member(entry, "Size", new_int(i64(e.size)));
        set_named_member(entry, "CompressedSize", new_int(i64(e.compressed_size)));
        set_named_member(entry, "IsDir", make_bool(e.is_dir));
        array_push(out, entry, 0);
        if (native_failed()) {
            release_value(out);
            return NULL_VALUE;
        }
    }
    return out;
}

Value reader_read(Value* args, u32 argc) {
    ReaderArchive a;
    if (!reader_archive(args, argc, &a)) return nil_value();
    const auto name = arg_string(args, argc, 1);
    if (!name) return nil_value();
    ZipReader reader(a.data, a.size, a.index, a.index_words);
    std::string bytes;
    const ZipStatus status = reader.read(*name, MAX_BLOCK_BYTES, &bytes);
    if (!keep_index(a.self, reader)) return NULL_VALUE;
    switch (status) {
    case ZipStatus::Ok: return block_of(bytes);
    case ZipStatus::TooLarge: return native_raise_code(ERR_RUNTIME);
    case ZipStatus::Failed: break;
    }
    return nil_value();
}

Value reader_extract(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const auto name = arg_string(args, argc, 1);
    const auto dest = arg_string(args, argc, 2);
    if (!name || !dest) return make_bool(false);
    ReaderArchive a;
    if (!reader_archive(args, argc, &a)) return make_bool(false);
    ZipReader reader(a.data, a.size, a.index, a.index_words);
    const bool ok = reader.extract(*name, *dest);
    if (!keep_index(a.self, reader)) return NULL_VALUE;
    return make_bool(ok);
}

Value reader_extract_all(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const auto dir = arg_string(args, argc, 1);
    ReaderArchive a;
    if (!dir || !reader_archive(args, argc, &a)) return new_int(0);
    ZipReader reader(a.data, a.size, a.index, a.index_words);
    const int64_t written = reader.extract_all(*dir);
    if (!keep_index(a.self, reader)) return NULL_VALUE;
    return new_int(written);
}

// ---- Writer methods -----------------------------------------------------------------------

Value writer_add(Value* args, u32 argc) {
    const Value list = pending_list(args, argc);
    if (!arg_string(args, argc, 1) || list == NULL_VALUE) return nil_value();
    array_push(list, args[1], 1);
    if (native_failed()) return NULL_VALUE;
    array_push(list, arg(args, argc, 2), 1);
    if (native_failed()) return NULL_VALUE;
    return nil_value();
}

Value writer_add_file(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const auto name = arg_string(args, argc, 1);
    const auto path = arg_string(args, argc, 2);
    const Value list = pending_list(args, argc);
    if (!name || !path || list == NULL_VALUE) return nil_value();
    // The file is read now, so that the archive holds its contents as they were when added.
    std::string contents;
    const int st = read_whole_file(*path, &contents);
    if (st == 2) return native_raise_code(ERR_RUNTIME);
    if (st != 0) return nil_value();
    const Value bytes = block_of(contents);
    if (bytes == NULL_VALUE) return NULL_VALUE;
    if (!is_block(bytes)) return bytes;
    array_push(list, args[1], 1);
    if (native_failed()) {
        release_value(bytes);
        return NULL_VALUE;
    }
    array_push(list, bytes, 0);
    if (native_failed()) return NULL_VALUE;
    return nil_value();
}

// The pending pairs worth adding: a string name and string or block data.
std::vector<ZipPendingEntry> pending_entries(Value list) {
    std::vector<ZipPendingEntry> out;
    const u32 n = array_count(list);
    const Value* items = array_items(list);
    for (u32 i = 0; i + 1 < n; i += 2) {
        if (!is_string(items[i])) continue;
        Value pair[2] = {items[i], items[i + 1]};
        const auto bytes = arg_bytes(pair, 2, 1);
        if (!bytes) continue;
        if (is_block(items[i + 1]) && block_data(items[i + 1]) == nullptr && !bytes->empty()) continue;
        out.push_back({std::string_view(string_chars(items[i]), string_length(items[i])), *bytes});
    }
    return out;
}

Value writer_build(Value* args, u32 argc) {
    const Value list = pending_list(args, argc);
    if (list == NULL_VALUE) return nil_value();
    std::string archive;
    bool all_added = true;
    if (!zip_write_archive(pending_entries(list), &archive, &all_added) || !all_added) return nil_value();
    return block_of(archive);
}

Value writer_save(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const auto path = arg_string(args, argc, 1);
    const Value list = pending_list(args, argc);
    if (!path || list == NULL_VALUE) return make_bool(false);
    const std::string p(*path);
    FILE* f = fopen(p.c_str(), "wb");
    if (f == nullptr) return make_bool(false);
    std::string archive;
    bool all_added = true;
    const bool built = zip_write_archive(pending_entries(list), &archive, &all_added);
    bool ok = built && fwrite(archive.data(), 1, archive.size(), f) == archive.size();
    if (fclose(f) != 0) ok = false;
    return make_bool(ok && all_added);
}

struct MethodRow {
    const char* name;
    NativeFn fn;
    u32 required;
};

// A reader's method called through its bound method with exactly `N` arguments (after the
// record). The count is checked here rather than by the call, so that a wrong count raises
// error 3 as quietly as a method stored unbound does (the bound call path reports a missing
// argument on the standard error even when the error is caught).
template <NativeFn F, u32 N>
Value exactly(Value* args, u32 argc) {
    if (argc != N + 1) return native_raise_code(ERR_INVALID_ARGUMENTS);
    return F(args, argc);
}

// `required` is what a call must give; the bound natives take any count and check it.
constexpr MethodRow READER_METHODS[] = {
    {"List", exactly<reader_list, 0>, 0},
    {"Read", exactly<reader_read, 1>, 1},
    {"Extract", exactly<reader_extract, 2>, 2},
    {"ExtractAll", exactly<reader_extract_all, 1>, 1},
};
constexpr MethodRow WRITER_METHODS[] = {
    {"Add", writer_add, 2},
    {"AddFile", writer_add_file, 2},
    {"Build", writer_build, 0},
    {"Save", writer_save, 1},
};
static_assert(name_hash_const("List") == 0x5D89A2505322AC6Dull && name_hash_const("Read") == 0xC3CD269667CCCEADull &&
              name_hash_const("Extract") == 0x164C4A2556BC744Eull && name_hash_const("ExtractAll") == 0x02311E67B99D058Eull);
static_assert(name_hash_const("Add") == 0x1AD366D75F687757ull && name_hash_const("AddFile") == 0xDA4031B574E35AF9ull &&
              name_hash_const("Build") == 0xBE5B022A674BDE2Eull && name_hash_const("Save") == 0xEC296E929343DD06ull);

NativeEntry reader_cells[4];
NativeEntry writer_cells[4];

// The writer: a plain object holding its pending list in a hidden field, beside its methods.
// Every member is stored under its name (its key is the name's string, its hash the name's
// hash), so that Object.Keys, printing and Json show the names.
Value new_writer(Value list) {
    const Value obj = new_object();
    if (!is_cell_of(obj, TYPE_OBJECT)) {
        release_value(list);
        return NULL_VALUE;
    }
    bool ok = set_named_member(obj, "_zip_entries", list);
    for (size_t i = 0; i < std::size(WRITER_METHODS) && ok; i++) {
        const MethodRow& m = WRITER_METHODS[i];
        ok = set_named_member(obj, m.name, init_native_method(&writer_cells[i], m.fn, m.required));
    }
    if (!ok || native_failed()) {
        release_value(obj);
        return NULL_VALUE;
    }
    return obj;
}

// The reader: an object whose members are its methods alone, stored under their names, each
// bound to the record (owned, taken over), which only they hold.
Value new_reader(Value record) {
    const Value obj = new_object();
    if (!is_cell_of(obj, TYPE_OBJECT)) {
        release_value(record);
        return NULL_VALUE;
    }
    bool ok = true;
    for (size_t i = 0; i < std::size(READER_METHODS) && ok; i++) {
        const MethodRow& m = READER_METHODS[i];
        const Value bound = new_bound_method(record, init_native_method(&reader_cells[i], m.fn, 0, NATIVE_VARIADIC));
        if (!is_cell_of(bound, TYPE_BOUND_METHOD)) {
            release_value(bound);
            ok = false;
            break;
        }
        ok = set_named_member(obj, m.name, bound);
    }
    release_value(record);
    if (!ok || native_failed()) {
        release_value(obj);
        if (!native_failed()) native_raise_code(ERR_OUT_OF_MEMORY);
        return NULL_VALUE;
    }
    return obj;
}

// ---- Module natives -----------------------------------------------------------------------

// A reader over the block (which it takes over), the archive checked whole and its index kept;
// nil when the archive does not open.
Value reader_over(Value b) {
    ZipReader reader(block_data(b), block_count(b));
    if (!reader.opens()) {
        release_value(b);
        return nil_value();
    }
    const Value record = new_object();
    if (!is_cell_of(record, TYPE_OBJECT)) {
        release_value(b);
        return NULL_VALUE;
    }
    set_member_by_hash(record, F_ZIP_DATA, b);
    if (native_failed() || !keep_index(record, reader)) {
        release_value(record);
        return NULL_VALUE;
    }
    return new_reader(record);
}

Value archive_open(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b) || block_data(b) == nullptr) return nil_value();
    return reader_over(retained(b));
}

Value archive_open_file(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const auto path = arg_string(args, argc, 0);
    if (!path) return nil_value();
    // The file is read into a block and opened like Archive.Open's.
    std::string contents;
    const int st = read_whole_file(*path, &contents);
    if (st == 2) return native_raise_code(ERR_RUNTIME);
    if (st != 0 || contents.empty()) return nil_value();
    const Value b = block_of(contents);
    if (b == NULL_VALUE || !is_block(b)) return b;
    return reader_over(b);
}

Value archive_create(Value*, u32) {
    const Value list = new_array(8);
    if (!is_array(list)) return native_failed() ? NULL_VALUE : nil_value();
    return new_writer(list);
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Open", 0, 1, 0, archive_open,
        sig<TYPE_OBJECT, TYPE_BLOCK>),
    /* 1 */ native("OpenFile", 0, 1, 0, archive_open_file,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /* 2 */ native("Create", 0, 0, 0, archive_create,
        sig<TYPE_OBJECT>),
};

}  // namespace

NativeModule MODULE_ARCHIVE = native_module<MODULE_NUMBER_ARCHIVE, rows>("Archive");

}  // namespace tarvik
