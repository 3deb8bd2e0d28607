// The .tvx writer. Every field goes out with one write whose count is checked; a short write
// stops the write (the temporary file stays for inspection, and the command line ends with
// status 4). Values the reader would refuse (a type with no written form, nesting too deep, a
// main section or a chunk over the reader's limits) stop the write too: the temporary file is
// removed and nothing is published.
#include "bytecode_file/tvx_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytecode_file/tvx_signature.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/text/hash.h"
#include "runtime/text/sha256.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

// One distinct string met while collecting: its bytes and kind (the static flag), its hash,
// how often it occurs and its pool index (-1 unless it is pooled).
struct PoolEntry {
    std::string bytes;
    u64 hash;
    u8 kind;
    u32 uses;
    i32 index;
};

// The state of one file being written.
struct TvxWriter {
    FILE* file = nullptr;
    bool small = false;        // --small: names are written by hash only
    bool pool_refs = false;    // set once the pool is numbered: pooled strings become references
    bool failed = false;       // the write stops: a value with no written form, or a short write
    bool short_write = false;  // ... and it was a short write
    std::vector<PoolEntry> pool;
    std::unordered_map<std::string, u32> pool_lookup;  // kind byte + bytes -> entry
    u32 jit_ir_bytes = 0;
    i32 jit_ir_functions = 0;
};

// Strings are the same pool entry when their kind, hash and bytes agree. The hash matters for
// names kept by hash alone (no bytes, each with its own hash), which a chunk read from a file
// may hold: merging them would give every such name one hash.
std::string pool_key(u8 kind, u64 hash, const char* bytes, u32 length) {
    std::string key;
    key.reserve(size_t(length) + 9);
    key.push_back(char(kind));
    key.append(reinterpret_cast<const char*>(&hash), 8);
    key.append(bytes, length);
    return key;
}

u8 static_flag(Value v) { return (as_cell(v)->flags & CELL_STATIC) ? 1 : 0; }

// Reports a write that came up short; the caller stops writing.
void report_short_write(const char* label, size_t written, size_t wanted) {
    print_error("Failed writing %s to bytecode file (%zu of %zu bytes)\n", label, written, wanted);
    perror("I/O error");
}

// A short write of the caller's own: reported, and the write ends as failed.
TvxWrite short_write(const char* label, size_t written, size_t wanted) {
    report_short_write(label, written, wanted);
    return TvxWrite::FAILED;
}

// A short write stops the write: nothing more is written or reported.
void write_field(TvxWriter& w, const void* data, size_t n, const char* label) {
    if (n == 0 || w.failed) return;
    size_t written = fwrite(data, 1, n, w.file);
    if (written != n) {
        report_short_write(label, written, n);
        w.failed = w.short_write = true;
    }
}

void write_u8(TvxWriter& w, u8 v) { write_field(w, &v, 1, "u8"); }
void write_u16(TvxWriter& w, u16 v) {
    u8 b[2];
    store_u16_le(b, v);
    write_field(w, b, 2, "u16");
}
void write_u32(TvxWriter& w, u32 v) {
    u8 b[4];
    store_u32_le(b, v);
    write_field(w, b, 4, "u32");
}
void write_u64(TvxWriter& w, u64 v) {
    u8 b[8];
    store_u64_le(b, v);
    write_field(w, b, 8, "u64");
}

// A refusal that keeps the file from being published; only the first one is reported.
__attribute__((format(printf, 2, 3))) void refuse(TvxWriter& w, const char* fmt, ...) {
    if (!w.failed) {
        va_list ap;
        va_start(ap, fmt);
        vprint_error(fmt, ap);
        va_end(ap);
    }
    w.failed = true;
}

struct SortedEntry {
    Value key;
    Value value;
    u64 hash;
};

// The used slots of a table, in ascending order of their hash.
std::vector<SortedEntry> sorted_object_entries(const ObjectTable* t) {
    std::vector<SortedEntry> entries;
    if (!t) return entries;
    entries.reserve(t->count);
    for (u32 i = 0; i < t->capacity; i++) {
        const ObjectSlot& s = t->slots[i];
        if (s.state == SLOT_USED) entries.push_back(SortedEntry{s.key, s.value, s.hash});
    }
    std::sort(entries.begin(), entries.end(),
              [](const SortedEntry& a, const SortedEntry& b) { return a.hash < b.hash; });
    return entries;
}

// ---- Collecting the pool ----------------------------------------------------------------

void collect_pool_strings(TvxWriter& w, Value v, i32 depth);

void collect_chunk_constants(TvxWriter& w, const Chunk* chunk, i32 depth) {
    if (!chunk) return;
    for (u32 i = 0; i < chunk->constant_count; i++) collect_pool_strings(w, chunk->constants[i], depth);
}

void collect_pool_strings(TvxWriter& w, Value v, i32 depth) {
    if (!is_ptr(v) || depth >= TVX_MAX_NESTING) return;
    HeapCell* c = as_cell(v);
    if (c->type == TYPE_STRING) {
        const u8 kind = static_flag(v);
        std::string key = pool_key(kind, string_hash(v), string_chars(c), c->count);
        auto found = w.pool_lookup.find(key);
        if (found != w.pool_lookup.end()) {
            w.pool[found->second].uses++;
            return;
        }
        w.pool_lookup.emplace(std::move(key), u32(w.pool.size()));
        w.pool.push_back(PoolEntry{std::string(string_chars(c), c->count), string_hash(v), kind, 1, -1});
        return;
    }
    if (c->type & TYPE_ARRAY) {
        if (c->flags & CELL_TYPED) return;
        for (u32 i = 0; i < c->count; i++) collect_pool_strings(w, array_items(v)[i], depth + 1);
        return;
    }
    switch (c->type) {
    case TYPE_OBJECT: {
        // Hash order, as the entries are written: slot order differs from run to run, and
        // pool numbers follow the order in which strings are first met.
        for (const SortedEntry& e : sorted_object_entries(object_table_of(v))) {
            if (!w.small) collect_pool_strings(w, e.key, depth + 1);
            collect_pool_strings(w, e.value, depth + 1);
        }
        return;
    }
    case TYPE_FUNCTION: {
        if (!c->payload) return;
        FunctionRecord* r = function_record(v);
        if (!w.small) collect_pool_strings(w, r->name, depth + 1);
        if (depth < TVX_MAX_NESTING - 1) collect_chunk_constants(w, r->chunk, depth + 2);
        return;
    }
    case TYPE_CLASS: {
        if (!c->payload) return;
        ClassRecord* r = class_record(v);
        collect_pool_strings(w, r->name, depth + 1);
        for (u32 i = 0; i < r->member_count; i++) {
            if (!w.small) collect_pool_strings(w, r->members[i].name, depth + 1);
            collect_pool_strings(w, r->members[i].value, depth + 1);
        }
        return;
    }
    default: return;
    }
}

// ---- Values and chunks --------------------------------------------------------------------

void write_chunk(TvxWriter& w, const Chunk* chunk, i32 depth);
void write_value(TvxWriter& w, Value v, i32 depth);

bool too_deep(TvxWriter& w, i32 depth) {
    if (depth < TVX_MAX_NESTING) return false;
    refuse(w, "Nested levels for chunks/value too deep\n");
    return true;
}

void write_string_payload(TvxWriter& w, Value v) {
    HeapCell* c = as_cell(v);
    write_u64(w, string_hash(v));
    write_u32(w, c->count);
    write_field(w, string_chars(c), c->count, "string constant");
}

// A name: none is the nil tag; with --small a string is written by its hash alone.
void write_name_value(TvxWriter& w, Value name, i32 depth) {
    if (name == 0) {
        write_u32(w, TYPE_NIL);
        write_u8(w, 0);
        return;
    }
    if (w.small && is_string(name)) {
        HeapCell* c = as_cell(name);
        if (c->flags & CELL_HASH_STALE) string_rehash(c);
        write_u32(w, TYPE_STRING);
        write_u8(w, static_flag(name));
        write_u64(w, c->word);
        write_u32(w, 0);
        return;
    }
    write_value(w, name, depth);
}

// The tag of a value: its one-bit type, any array as TYPE_ARRAY; 0 when it has no written form.
u32 value_tag_of(Value v) {
    if (is_immediate_int(v)) return TYPE_INT;
    if (is_immediate_bool(v)) return TYPE_BOOL;
    if (is_immediate_char(v)) return TYPE_CHAR;
    if (v == 0) return 0;
    u32 t = as_cell(v)->type;
    if (t & TYPE_ARRAY) return TYPE_ARRAY;
    switch (t) {
    case TYPE_NIL: case TYPE_CHAR: case TYPE_FLOAT: case TYPE_INT: case TYPE_STRING: case TYPE_OBJECT:
    case TYPE_BOOL: case TYPE_BLOCK: case TYPE_FUNCTION: case TYPE_BUILTIN: case TYPE_MODULE:
    case TYPE_EXCEPTION: case TYPE_BOUND_METHOD: case TYPE_POINTER: case TYPE_CLASS:
        return t;
    default: return 0;
    }
}

void write_value(TvxWriter& w, Value v, i32 depth) {
    if (w.failed || too_deep(w, depth)) return;
    if (w.pool_refs && is_string(v)) {
        HeapCell* c = as_cell(v);
        auto found = w.pool_lookup.find(pool_key(static_flag(v), string_hash(v), string_chars(c), c->count));
        if (found != w.pool_lookup.end() && w.pool[found->second].index >= 0) {
            write_u32(w, POOL_REF_TAG);
            write_u16(w, u16(w.pool[found->second].index));
            return;
        }
    }
    const u32 tag = value_tag_of(v);
    if (tag == 0) {
        refuse(w, "Unknown value type %u while writing bytecode\n", v == 0 ? 0 : as_cell(v)->type);
        return;
    }
    write_u32(w, tag);
    write_u8(w, is_ptr(v) ? static_flag(v) : 1);
    HeapCell* c = is_ptr(v) ? as_cell(v) : nullptr;
    switch (tag) {
    case TYPE_CHAR: write_u32(w, c ? u32(c->word) : immediate_char(v)); return;
    case TYPE_BOOL: write_u8(w, c ? (c->word != 0) : immediate_bool(v)); return;
    case TYPE_INT: write_u64(w, u64(int_of(v))); return;
    case TYPE_FLOAT: write_u64(w, c->word); return;
    case TYPE_STRING: write_string_payload(w, v); return;
    case TYPE_OBJECT: {
        std::vector<SortedEntry> entries = sorted_object_entries(object_table_of(v));
        write_u32(w, u32(entries.size()));
        for (const SortedEntry& e : entries) {
            write_name_value(w, e.key, depth + 1);
            write_value(w, e.value, depth + 1);
        }
        return;
    }
    case TYPE_ARRAY: {
        write_u32(w, c->count);
        if (c->flags & CELL_TYPED) {
            write_u8(w, 1);
            const f64* items = typed_array_items(v);
            for (u32 i = 0; i < c->count; i++) {
                u64 bits;
                memcpy(&bits, &items[i], 8);
                write_u64(w, bits);
            }
        } else {
            write_u8(w, 0);
            for (u32 i = 0; i < c->count; i++) write_value(w, array_items(v)[i], depth + 1);
        }
        return;
    }
    case TYPE_FUNCTION: {
        FunctionRecord* r = c->payload ? function_record(v) : nullptr;
        if (!r || !r->chunk) {
            refuse(w, "Unknown value type %u while writing bytecode\n", tag);
            return;
        }
        write_u8(w, r->arity);
        write_u8(w, r->register_count);
        write_u32(w, r->flags);
        write_u32(w, r->return_mask);
        for (u32 i = 0; i < MAX_FUNCTION_PARAMS; i++) write_u32(w, r->param_masks[i]);
        write_name_value(w, r->name, depth + 1);
        write_chunk(w, r->chunk, depth + 1);
        return;
    }
    case TYPE_CLASS: {
        ClassRecord* r = c->payload ? class_record(v) : nullptr;
        if (!r || !is_string(r->name)) {
            refuse(w, "Unknown value type %u while writing bytecode\n", tag);
            return;
        }
        write_u32(w, r->member_count);
        write_u64(w, r->base_name_hash);
        write_value(w, r->name, depth + 1);
        for (u32 i = 0; i < r->member_count; i++) {
            const ClassMember& m = r->members[i];
            write_u8(w, m.kind);
            write_name_value(w, m.name, depth + 1);
            write_value(w, m.value, depth + 1);
        }
        return;
    }
    default: return;  // the kinds that read back as nil carry no payload
    }
}

void write_chunk(TvxWriter& w, const Chunk* chunk, i32 depth) {
    if (w.failed || too_deep(w, depth)) return;
    if (chunk->code_length == 0 || chunk->code_length > TVX_MAX_CODE_LENGTH) {
        refuse(w, "Chunk code size %u exceeds limit %u\n", chunk->code_length, TVX_MAX_CODE_LENGTH);
        return;
    }
    if (chunk->constant_count > TVX_MAX_CONSTANTS) {
        refuse(w, "Chunk constant count %u exceeds limit %u\n", chunk->constant_count, TVX_MAX_CONSTANTS);
        return;
    }
    const bool names = chunk->debug_names != nullptr;
    const bool ir = chunk->jit_ir != nullptr && chunk->jit_ir_length > 0;
    const bool scopes = names && chunk->debug_names->scope_count > 0;
    for (u32 i = 0; scopes && i < chunk->debug_names->scope_count; i++) {
        const LocalScope& scope = chunk->debug_names->scopes[i];
        const u64 length = scope.name ? strlen(scope.name) : 0;
        if (length == 0 || length > TVX_MAX_DEBUG_NAME_LENGTH || scope.slot >= MAX_LOCALS ||
            scope.start >= scope.end || scope.end > chunk->code_length) {
            refuse(w, "Local scope %u of a chunk is malformed\n", i);
            return;
        }
    }
    write_u8(w, TVX_CHUNK_MARKER);
    write_u32(w, scopes ? TVX_LOCAL_SCOPES_VERSION : TVX_COMPILER_VERSION);
    write_u16(w, chunk->constant_count);
    write_u32(w, chunk->code_length);
    write_u16(w, u16((names ? TVX_CHUNK_DEBUG_NAMES : 0) | (ir ? TVX_CHUNK_JIT_IR : 0) |
                     (scopes ? TVX_CHUNK_LOCAL_SCOPES : 0)));
    for (u32 i = 0; i < chunk->constant_count; i++) write_value(w, chunk->constants[i], depth + 1);
    if (w.failed) return;
    write_field(w, chunk->code, chunk->code_length, "bytecode");
    if (names) {
        const ChunkDebugNames* d = chunk->debug_names;
        const u8 count = d->count <= MAX_LOCALS ? d->count : u8(MAX_LOCALS);
        write_u8(w, count);
        for (u32 i = 0; i < count; i++) {
            const char* name = d->names[i];
            const u32 length = name ? u32(strlen(name)) : 0;
            write_u32(w, length);
            write_field(w, name, length, "debug local name");
        }
    }
    if (ir) {
        write_u8(w, chunk->jit_register_count);
        write_u32(w, chunk->jit_ir_length);
        write_field(w, chunk->jit_ir, chunk->jit_ir_length, "JIT IR");
        w.jit_ir_bytes += chunk->jit_ir_length;
        w.jit_ir_functions++;
    }
    if (scopes) {
        const ChunkDebugNames* d = chunk->debug_names;
        write_u32(w, d->scope_count);
        for (u32 i = 0; i < d->scope_count; i++) {
            const LocalScope& scope = d->scopes[i];
            const u32 length = scope.name ? u32(strlen(scope.name)) : 0;
            write_u32(w, length);
            write_field(w, scope.name, length, "local scope name");
            write_u8(w, scope.slot);
            write_u32(w, scope.start);
            write_u32(w, scope.end);
        }
    }
}

// Collects, numbers and writes the pool section; returns the number of pooled strings.
u32 write_string_pool(TvxWriter& w, const Chunk* chunk) {
    w.pool.clear();
    w.pool_lookup.clear();
    w.pool_refs = false;
    collect_chunk_constants(w, chunk, 1);
    // A string used twice or more is pooled. So is a string whose hash is not the hash of its
    // bytes (a chunk read from a file may hold one): written in place it would read back with
    // its hash computed anew, and the pool is where a stored hash is kept as it is.
    u32 numbered = 0;
    for (PoolEntry& e : w.pool) {
        const bool kept_hash = !e.bytes.empty() && xxhash64(e.bytes.data(), e.bytes.size(), 0) != e.hash;
        if ((e.uses >= 2 || kept_hash) && numbered < TVX_MAX_POOL_STRINGS) e.index = i32(numbered++);
    }
    write_u16(w, u16(numbered));
    for (const PoolEntry& e : w.pool) {
        if (e.index < 0) continue;
        write_u8(w, e.kind);
        write_u64(w, e.hash);
        write_u32(w, u32(e.bytes.size()));
        write_field(w, e.bytes.data(), e.bytes.size(), "pooled string");
    }
    w.pool_refs = true;
    return numbered;
}

u64 position(FILE* f) {
    off_t p = ftello(f);
    return p < 0 ? 0 : u64(p);
}

bool has_main_function(const Chunk* chunk) {
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (is_function(c) && value_key(c) == HASH_MAIN) return true;
    }
    return false;
}

// The state of the last write_main_section, for save_tvx's report.
u32 last_pooled_strings = 0;
u32 last_jit_ir_bytes = 0;
i32 last_jit_ir_functions = 0;

}  // namespace

bool tvx_package_name(const char* path, char name[TVX_NAME_BYTES]) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    char text[256];
    snprintf(text, sizeof text, "%s", base);
    char* dot = strrchr(text, '.');
    if (dot) *dot = '\0';
    memset(name, 0, TVX_NAME_BYTES);
    if (strlen(text) >= TVX_NAME_BYTES) return false;
    memcpy(name, text, strlen(text));
    return true;
}

TvxWrite write_main_section(FILE* file, Chunk* chunk, TvxHeader* header) {
    TvxWriter w;
    w.file = file;
    w.small = settings.small_output_enabled != 0;
    const u64 start = position(file);
    header->main_start = header->pool_start = u32(start);
    last_pooled_strings = write_string_pool(w, chunk);
    header->pool_end = header->code_start = u32(position(file));
    write_chunk(w, chunk, 0);
    w.pool.clear();
    w.pool_lookup.clear();
    w.pool_refs = false;
    last_jit_ir_bytes = w.jit_ir_bytes;
    last_jit_ir_functions = w.jit_ir_functions;
    if (w.failed) return w.short_write ? TvxWrite::FAILED : TvxWrite::REFUSED;
    const u64 end = position(file);
    if (end - start > TVX_MAX_MAIN_SECTION || end > 0xFFFFFFFFull) {
        print_error("Compiled program too large for a bytecode file (%llu bytes, limit %u)\n",
                    (unsigned long long)(end - start), TVX_MAX_MAIN_SECTION);
        return TvxWrite::REFUSED;
    }
    header->code_end = header->main_end = u32(end);
    return TvxWrite::PUBLISHED;
}

bool write_tvx_header(FILE* file, const TvxHeader& h) {
    TvxWriter w;
    w.file = file;
    write_field(w, h.magic, 4, "magic");
    write_u32(w, h.version);
    write_u32(w, h.compiler);
    write_field(w, h.name, TVX_NAME_BYTES, "name");
    write_u32(w, h.flags);
    write_u64(w, h.entry);
    write_u32(w, h.main_start);
    write_u32(w, h.pool_start);
    write_u32(w, h.pool_end);
    write_u32(w, h.code_start);
    write_u32(w, h.code_end);
    write_u32(w, h.main_end);
    write_u16(w, 0);
    write_u8(w, h.sig_alg);
    write_u8(w, 0);
    write_field(w, h.public_key, 32, "pubkey");
    write_field(w, h.signature, 64, "signature");
    static const u8 padding[12] = {};
    write_field(w, padding, sizeof padding, "header padding");
    return !w.failed;
}

TvxWrite save_tvx(Chunk* chunk, const char* path, u8* digest, const u8* secret_key) {
    char name[TVX_NAME_BYTES];
    const bool name_fits = tvx_package_name(path, name);
    {
        // The report names the package as derived, even when it is refused below.
        const char* base = strrchr(path, '/');
        char shown[256];
        snprintf(shown, sizeof shown, "%s", base ? base + 1 : path);
        if (char* dot = strrchr(shown, '.')) *dot = '\0';
        print_info("Save compiled code to file %s as %s\n", path, shown);
    }
    if (!name_fits) {
        print_error("Output filename too long (max 31 chars)\n");
        return TvxWrite::REFUSED;
    }
    char tmp[TVX_TEMP_PATH_BYTES];
    if (!tvx_temp_path(path, tmp)) return TvxWrite::REFUSED;
    FILE* f = open_tvx_output(tmp);
    if (!f) return TvxWrite::REFUSED;
    // From here on a failed write leaves the temporary file as it is, for inspection.
    TvxHeader h{};
    if (fseeko(f, TVX_HEADER_SIZE, SEEK_SET) != 0) return short_write("header padding", 0, TVX_HEADER_SIZE);
    const TvxWrite section = write_main_section(f, chunk, &h);
    if (section == TvxWrite::REFUSED) discard_tvx_output(f, tmp);
    if (section != TvxWrite::PUBLISHED) return section;
    if (fflush(f) != 0) return short_write("bytecode", 0, h.main_end - h.main_start);
    fill_tvx_header(&h, name, 0, chunk, secret_key);
    print_info("Compiled size %ld bytes\n", long(h.code_end) - long(TVX_HEADER_SIZE));
    print_info(" - Entry point: 0x%llx\n", (unsigned long long)h.entry);
    print_info(" - Constants: %d\n", int(chunk->constant_count));
    print_info(" - Main section: %u..%u  (pool %u..%u, code %u..%u)\n", h.main_start, h.main_end, h.pool_start,
               h.pool_end, h.code_start, h.code_end);
    print_info(" - Version: %d.%d.%d.%d\n", version_part(h.version, 0), version_part(h.version, 1),
               version_part(h.version, 2), version_part(h.version, 3));
    print_info(" - Compiler: %d.%d.%d.%d\n", version_part(h.compiler, 0), version_part(h.compiler, 1),
               version_part(h.compiler, 2), version_part(h.compiler, 3));
    print_info(" - JIT IR: %u bytes in %d functions\n", last_jit_ir_bytes, last_jit_ir_functions);
    print_info(" - Pooled strings: %u\n", last_pooled_strings);
    print_info(" - Name: %s\n", h.name);
    u8 sum[32];
    switch (seal_tvx_output(f, tmp, h, secret_key, sum)) {
    case TvxSeal::SEALED: break;
    case TvxSeal::SEEK_FAILED: return short_write("magic", 0, 4);
    case TvxSeal::FLUSH_FAILED: return short_write("header padding", 0, TVX_HEADER_SIZE);
    case TvxSeal::FAILED: return TvxWrite::FAILED;
    }
    if (digest) memcpy(digest, sum, 32);
    print_info(" - Fingerprint(SHA256) %s\n", sha256_hex(sum));
    return publish_tvx_output(f, tmp, path);
}

bool tvx_temp_path(const char* path, char tmp[TVX_TEMP_PATH_BYTES]) {
    if (snprintf(tmp, TVX_TEMP_PATH_BYTES, "%s.tmp", path) >= int(TVX_TEMP_PATH_BYTES)) {
        print_error("Output path too long: %s\n", path);
        return false;
    }
    return true;
}

FILE* open_tvx_output(const char* tmp) {
    FILE* f = tracked_fopen(tmp, "w+b");
    if (!f) perror("open failed");
    return f;
}

void discard_tvx_output(FILE* f, const char* tmp) {
    tracked_fclose(f);
    remove(tmp);
}

void fill_tvx_header(TvxHeader* h, const char name[TVX_NAME_BYTES], u32 flags, const Chunk* chunk,
                     const u8* secret_key) {
    memcpy(h->magic, TVX_MAGIC, 4);
    memcpy(h->name, name, TVX_NAME_BYTES);
    h->version = settings.package_version;
    h->compiler = TVX_COMPILER_VERSION;
    h->flags = flags;
    h->entry = has_main_function(chunk) ? HASH_MAIN : 0;
    if (secret_key) {
        h->sig_alg = TVX_SIG_EDDSA;
        memcpy(h->public_key, secret_key + 32, 32);
    }
}

TvxSeal seal_tvx_output(FILE* f, const char* tmp, const TvxHeader& h, const u8* secret_key, u8 sum[32]) {
    if (fseeko(f, 0, SEEK_SET) != 0) return TvxSeal::SEEK_FAILED;
    if (!write_tvx_header(f, h)) return TvxSeal::FAILED;
    if (secret_key && !sign_tvx(f, secret_key, tmp)) return TvxSeal::FAILED;
    if (fflush(f) != 0) return TvxSeal::FLUSH_FAILED;
    if (!sha256_file_region(f, 0, file_size(f), sum)) return TvxSeal::FAILED;
    return TvxSeal::SEALED;
}

TvxWrite publish_tvx_output(FILE* f, const char* tmp, const char* path) {
    tracked_fclose(f);
    // rename replaces the old output in one step, so a failed publish leaves it as it was.
    if (rename(tmp, path) != 0) {
        perror("rename failed");
        remove(tmp);
        print_error("Failed to publish output file %s\n", path);
        return TvxWrite::FAILED;
    }
    return TvxWrite::PUBLISHED;
}

bool write_tvx_bytes(FILE* file, const void* data, size_t n, const char* label) {
    if (n == 0) return true;
    const size_t written = fwrite(data, 1, n, file);
    if (written != n) {
        report_short_write(label, written, n);
        return false;
    }
    return true;
}

bool write_bundle_table(FILE* file, const BundleTocEntry* entries, u32 count) {
    u8 count_bytes[2];
    store_u16_le(count_bytes, u16(count));
    if (!write_tvx_bytes(file, count_bytes, 2, "bundle count")) return false;
    for (u32 i = 0; i < count; i++) {
        u8 record[TVX_BUNDLE_ENTRY_SIZE];
        encode_bundle_entry(entries[i], record);
        if (!write_tvx_bytes(file, record, sizeof record, "bundle entry")) return false;
    }
    return true;
}

}  // namespace tarvik
