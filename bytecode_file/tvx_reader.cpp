// The .tvx reader. Reads are sequential over the caller's bytes and never go past them; a
// count or length is compared with the bytes that remain before anything is allocated for
// it, so a small hostile file cannot make the reader allocate more than the file could
// describe. The first defect is reported and fails the reader; every caller on the way back
// releases what it built, so a refused file leaves nothing behind.
#include "bytecode_file/tvx_reader.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bytecode_file/tvx_signature.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/validate.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/seams.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

PendingDependencyList pending_dependencies = {nullptr, 0};

namespace {

// The smallest number of bytes one serialised item can take: a value is at least its u32
// tag and u8 flag (a pool reference is a tag and a u16), an object entry a name and a value,
// a class member a kind byte, a name and a value.
constexpr u64 MIN_VALUE_BYTES = 5;
constexpr u64 MIN_OBJECT_ENTRY_BYTES = 2 * MIN_VALUE_BYTES;
constexpr u64 MIN_CLASS_MEMBER_BYTES = 1 + 2 * MIN_VALUE_BYTES;
constexpr u64 DEBUG_NAME_MIN_BYTES = 4;
constexpr u64 LOCAL_SCOPE_MIN_BYTES = 4 + 1 + 1 + 4 + 4;  // a name of one byte
// A class holds at most this many own members (its record counts them in 16 bits).
constexpr u32 MAX_CLASS_MEMBERS = 0xFFFF;

__attribute__((format(printf, 2, 3))) void fail(ByteReader* r, const char* fmt, ...) {
    if (r->failed) return;
    r->failed = true;
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
}

void malformed(ByteReader* r, const char* reason, u64 value, u64 limit) {
    fail(r, "Malformed bytecode: %s (%llu, limit %llu)\n", reason, (unsigned long long)value,
         (unsigned long long)limit);
}

u64 remaining(const ByteReader* r) { return r->size - r->pos; }

// True when n more bytes are there; otherwise the end-of-buffer failure.
bool need(ByteReader* r, u64 n, u64 shown_pos) {
    if (r->failed) return false;
    if (n <= remaining(r)) return true;
    fail(r, "Unexpected end of buffer while reading bytecode (%zu/%zu)\n", size_t(shown_pos), size_t(r->size));
    return false;
}

// True when `count` items of at least `each` bytes can follow.
bool room_for(ByteReader* r, u64 count, u64 each) {
    if (r->failed) return false;
    if (count <= remaining(r) / each) return true;
    fail(r, "Unexpected end of buffer while reading bytecode (%zu/%zu)\n", size_t(r->size), size_t(r->size));
    return false;
}

// Where the value being read stands. The compiler gives JIT IR only to the functions declared
// at a program's top level (function constants of its main chunk) and to the methods of its
// classes, never to an async one; a function anywhere else (a literal, whose closures share
// its record's chunk and name, or a function nested in a constant) keeps no IR from a file
// either.
enum class Place : u8 { DECLARED, METHOD, OTHER };

// The load-time string pool of one main section.
struct LoadContext {
    ByteReader* r;
    std::vector<Value> pool;
    ~LoadContext() {
        for (Value v : pool) release_value(v);
    }
};

Chunk* read_chunk(LoadContext& cx, i32 depth);
Value read_value(LoadContext& cx, i32 depth, Place place = Place::OTHER);
void drop_jit_ir(Chunk* chunk);

bool too_deep(ByteReader* r, i32 depth) {
    if (depth < TVX_MAX_NESTING) return false;
    fail(r, "Nested levels for chunks/value too deep\n");
    return true;
}

bool listed_tag(u32 tag) {
    switch (tag) {
    case TYPE_NIL: case TYPE_CHAR: case TYPE_FLOAT: case TYPE_INT: case TYPE_STRING: case TYPE_OBJECT:
    case TYPE_ARRAY: case TYPE_BOOL: case TYPE_BLOCK: case TYPE_FUNCTION: case TYPE_BUILTIN:
    case TYPE_MODULE: case TYPE_EXCEPTION: case TYPE_BOUND_METHOD: case TYPE_POINTER: case TYPE_CLASS:
        return true;
    default: return false;
    }
}

// A string constant: a hash-only name (length 0, the stored hash kept) or a new string whose
// hash is computed from its bytes.
Value read_string(ByteReader* r) {
    const u64 hash = reader_read_u64(r);
    const u32 length = reader_read_u32(r);
    if (r->failed) return 0;
    if (length >= TVX_MAX_STRING_LENGTH) {
        malformed(r, "string constant too long", length, TVX_MAX_STRING_LENGTH);
        return 0;
    }
    if (!need(r, length, r->pos)) return 0;
    const u8* bytes = r->data + r->pos;
    r->pos += length;
    Value s = length == 0 ? new_string_bytes(bytes, 0, hash) : new_string_from(reinterpret_cast<const char*>(bytes), length);
    if (!is_string(s)) {
        malformed(r, "out of memory for string constant", length, TVX_MAX_STRING_LENGTH);
        return 0;
    }
    return s;
}

Value read_object(LoadContext& cx, i32 depth) {
    ByteReader* r = cx.r;
    const u32 count = reader_read_u32(r);
    if (r->failed) return 0;
    if (count >= TVX_MAX_ITEMS) {
        malformed(r, "object property count too large", count, TVX_MAX_ITEMS);
        return 0;
    }
    if (!room_for(r, count, MIN_OBJECT_ENTRY_BYTES)) return 0;
    Value object = new_object();
    if (!is_cell_of(object, TYPE_OBJECT)) {
        malformed(r, "out of memory for object constant", count, TVX_MAX_ITEMS);
        return 0;
    }
    ObjectTable* table = object_table_of(object);
    for (u32 i = 0; i < count; i++) {
        Value key = read_value(cx, depth + 1);
        if (r->failed) break;
        if (!is_string(key)) {
            malformed(r, "object key is not a string", value_type(key), 16);
            release_value(key);
            break;
        }
        Value value = read_value(cx, depth + 1);
        if (r->failed) {
            release_value(key);
            break;
        }
        object_table_set(table, key, value_key(key), value, 1);
    }
    if (r->failed) {
        release_value(object);
        return 0;
    }
    return object;
}

Value read_array(LoadContext& cx, i32 depth) {
    ByteReader* r = cx.r;
    const u32 count = reader_read_u32(r);
    const u8 flat = reader_read_u8(r);
    if (r->failed) return 0;
    if (count >= TVX_MAX_ITEMS) {
        malformed(r, "array constant too large", count, TVX_MAX_ITEMS);
        return 0;
    }
    if (flat) {
        if (!room_for(r, count, 8)) return 0;
        Value array = new_typed_array(i32(count > 0 ? count : 1));
        if (!is_typed_array(array)) {
            malformed(r, "out of memory for flat float array", count, TVX_MAX_ITEMS);
            return 0;
        }
        f64* items = typed_array_items(array);
        for (u32 i = 0; i < count; i++) items[i] = reader_read_f64(r);
        as_cell(array)->count = count;
        return array;
    }
    if (!room_for(r, count, MIN_VALUE_BYTES)) return 0;
    Value array = new_array(i32(count));
    if (!is_array(array)) {
        malformed(r, "out of memory for array constant", count, TVX_MAX_ITEMS);
        return 0;
    }
    Value* items = array_items(array);
    for (u32 i = 0; i < count; i++) {
        Value item = read_value(cx, depth + 1);
        if (r->failed) {
            release_value(array);
            return 0;
        }
        items[i] = item;
        as_cell(array)->count = i + 1;
    }
    return array;
}

Value read_function(LoadContext& cx, i32 depth, Place place) {
    ByteReader* r = cx.r;
    u8 arity = reader_read_u8(r);
    const u8 locals = reader_read_u8(r);
    const u32 flags = reader_read_u32(r);
    const u32 return_mask = reader_read_u32(r);
    u32 params[MAX_FUNCTION_PARAMS];
    for (u32& p : params) p = reader_read_u32(r);
    if (r->failed) return 0;
    Value name = read_value(cx, depth + 1);
    if (r->failed) return 0;
    if (!is_string(name) && !is_nil(name)) {
        malformed(r, "function name is not a string", value_type(name), 16);
        release_value(name);
        return 0;
    }
    if (arity > MAX_FUNCTION_PARAMS) arity = MAX_FUNCTION_PARAMS;
    Chunk* body = read_chunk(cx, depth + 1);
    if (!body) {
        release_value(name);
        return 0;
    }
    Value fn = new_function(nullptr, arity, body);
    if (!is_function(fn)) {
        free_chunk(body);
        release_value(name);
        malformed(r, "out of memory for function constant", 1, 1);
        return 0;
    }
    FunctionRecord* rec = function_record(fn);
    rec->name = name;
    rec->register_count = locals < MAX_LOCALS ? locals : u8(MAX_LOCALS);
    rec->flags = flags & ~TVX_RUNTIME_ONLY_FUNCTION_FLAGS;
    rec->return_mask = return_mask;
    memcpy(rec->param_masks, params, sizeof params);
    compute_param_counts(rec);
    rec->prototype = 0;
    const char* refusal = nullptr;
    if (!(place == Place::METHOD || (place == Place::DECLARED && is_string(name))))
        refusal = "only declared functions and methods are compiled";
    else if (rec->flags & FN_ASYNC)
        refusal = "an async function is never compiled";
    if (body->jit_ir != nullptr && refusal != nullptr) {
        print_info("[JIT] IR dropped for '%s': %s\n", is_string(name) ? string_chars(name) : "<anonymous>", refusal);
        drop_jit_ir(body);
        rec->flags &= ~u32(FN_HAS_JIT_IR);
    }
    return fn;
}

// A class: its own members are stored in file order, a later member with the hash of an
// earlier one replacing it, as class_set_member would; built in one pass so that a class
// with many members loads in linear time.
Value read_class(LoadContext& cx, i32 depth, Place place) {
    ByteReader* r = cx.r;
    const u32 count = reader_read_u32(r);
    const u64 base_hash = reader_read_u64(r);
    if (r->failed) return 0;
    if (count > MAX_CLASS_MEMBERS) {
        malformed(r, "class member count too large", count, MAX_CLASS_MEMBERS);
        return 0;
    }
    if (!room_for(r, count, MIN_CLASS_MEMBER_BYTES)) return 0;
    Value cls = new_class();
    if (!is_class(cls)) {
        malformed(r, "out of memory for class constant", count, MAX_CLASS_MEMBERS);
        return 0;
    }
    ClassRecord* rec = class_record(cls);
    rec->base_name_hash = base_hash;
    const Place member_place = place == Place::DECLARED ? Place::METHOD : Place::OTHER;
    Value name = read_value(cx, depth + 1);
    if (!r->failed && !is_string(name)) {
        malformed(r, "class name is not a string", value_type(name), 16);
        release_value(name);
    }
    if (r->failed) {
        release_value(cls);
        return 0;
    }
    rec->name = name;
    if (count > 0) {
        rec->members = static_cast<ClassMember*>(counted_calloc_array(count, sizeof(ClassMember)));
        if (!rec->members) {
            release_value(cls);
            malformed(r, "out of memory for class members", count, MAX_CLASS_MEMBERS);
            return 0;
        }
    }
    std::unordered_map<u64, u32> index;
    for (u32 i = 0; i < count; i++) {
        const u8 kind = reader_read_u8(r);
        if (r->failed) break;
        if (kind > MEMBER_CONSTANT) {
            malformed(r, "invalid class member kind", kind, MEMBER_CONSTANT);
            break;
        }
        Value member_name = read_value(cx, depth + 1);
        if (r->failed) break;
        if (!is_string(member_name)) {
            malformed(r, "class member name is not a string", value_type(member_name), 16);
            release_value(member_name);
            break;
        }
        Value value = read_value(cx, depth + 1, member_place);
        if (r->failed) {
            release_value(member_name);
            break;
        }
        if (is_function(value)) function_record(value)->defining_class = cls;
        const u64 hash = value_key(member_name);
        auto [at, fresh] = index.emplace(hash, rec->member_count);
        ClassMember* m;
        if (fresh) {
            m = &rec->members[rec->member_count++];
        } else {
            m = &rec->members[at->second];
            release_value(m->value);
            release_value(m->name);
        }
        m->name_hash = hash;
        m->value = value;
        m->name = member_name;
        m->slot = 0;
        m->kind = kind;
    }
    if (r->failed) {
        release_value(cls);
        return 0;
    }
    return cls;
}

Value read_value(LoadContext& cx, i32 depth, Place place) {
    ByteReader* r = cx.r;
    if (too_deep(r, depth)) return 0;
    const u32 tag = reader_read_u32(r);
    if (r->failed) return 0;
    if (tag == POOL_REF_TAG) {
        const u16 index = reader_read_u16(r);
        if (r->failed) return 0;
        if (index >= cx.pool.size()) {
            malformed(r, "string pool index out of range", index, cx.pool.size());
            return 0;
        }
        Value s = cx.pool[index];
        retain_value(s);
        return s;
    }
    reader_read_u8(r);  // the static flag: not kept
    if (r->failed) return 0;
    if (!listed_tag(tag)) {
        fail(r, "Unknown type %u while reading value\n", tag);
        return 0;
    }
    switch (tag) {
    case TYPE_CHAR: {
        u32 code_point = reader_read_u32(r);
        return r->failed ? 0 : make_char(code_point);
    }
    case TYPE_FLOAT: {
        f64 d = reader_read_f64(r);
        return r->failed ? 0 : new_float(d);
    }
    case TYPE_INT: {
        i64 v = reader_read_i64(r);
        return r->failed ? 0 : new_int(v);
    }
    case TYPE_BOOL: {
        u8 b = reader_read_u8(r);
        return r->failed ? 0 : make_bool(b != 0);
    }
    case TYPE_STRING: return read_string(r);
    case TYPE_OBJECT: return read_object(cx, depth);
    case TYPE_ARRAY: return read_array(cx, depth);
    case TYPE_FUNCTION: return read_function(cx, depth, place);
    case TYPE_CLASS: return read_class(cx, depth, place);
    default: return NIL_VALUE;  // kinds that have no written form come back as nil
    }
}

// The JIT IR block of a chunk: kept only when the JIT or the debugger may use it, else
// skipped, and only when its structure is sound (refused IR is dropped with a message and the
// function runs interpreted). The IR is marked as read from a file: before the JIT compiles it,
// it checks it for memory safety against the function (IR a file carries is untrusted).
void read_jit_ir(ByteReader* r, Chunk* chunk) {
    reader_read_u8(r);  // the writer's register count; the verifier's count is taken instead
    const u32 length = reader_read_u32(r);
    if (r->failed) return;
    if (length > TVX_MAX_JIT_IR_LENGTH) {
        fail(r, "JIT IR length %u exceeds limit\n", length);
        return;
    }
    if (!need(r, length, r->pos)) return;
    const u8* ir = r->data + r->pos;
    r->pos += length;
    if (length == 0 || !(settings.debugger_enabled || settings.jit_enabled)) return;
    u8 registers = 0;
    if (!verify_jit_ir(ir, length, &registers)) {
        print_error("Ignoring invalid JIT IR (%u bytes) - function will run interpreted\n", length);
        return;
    }
    chunk->jit_ir = static_cast<u8*>(counted_calloc(i64(length)));
    if (!chunk->jit_ir) return;
    memcpy(chunk->jit_ir, ir, length);
    chunk->jit_ir_length = chunk->jit_ir_capacity = length;
    chunk->jit_register_count = registers;
    chunk->jit_ir_from_file = 1;
}

void drop_jit_ir(Chunk* chunk) {
    counted_free(chunk->jit_ir);
    chunk->jit_ir = nullptr;
    chunk->jit_ir_length = chunk->jit_ir_capacity = 0;
    chunk->jit_register_count = 0;
    chunk->jit_ir_from_file = 0;
}

// The chunk's debug name block, made when it has none (a chunk read with --strip in force).
ChunkDebugNames* debug_block(ByteReader* r, Chunk* chunk) {
    if (!chunk->debug_names) {
        chunk->debug_names = static_cast<ChunkDebugNames*>(counted_calloc(sizeof(ChunkDebugNames)));
        if (!chunk->debug_names) fail(r, "Out of memory reading debug info\n");
    }
    return chunk->debug_names;
}

void read_debug_names(ByteReader* r, Chunk* chunk) {
    if (!debug_block(r, chunk)) return;
    const u8 count = reader_read_u8(r);
    if (r->failed) return;
    if (count > TVX_MAX_DEBUG_NAMES) {
        fail(r, "Debug local count %u exceeds MAX_LOCALS %u\n", count, TVX_MAX_DEBUG_NAMES);
        return;
    }
    if (!room_for(r, count, DEBUG_NAME_MIN_BYTES)) return;
    ChunkDebugNames* d = chunk->debug_names;
    for (u32 i = 0; i < d->count; i++) {
        counted_free(d->names[i]);
        d->names[i] = nullptr;
    }
    d->count = count;
    for (u32 i = 0; i < count; i++) {
        const u32 length = reader_read_u32(r);
        if (r->failed) return;
        if (length > TVX_MAX_DEBUG_NAME_LENGTH) {
            fail(r, "Debug name length %u exceeds MAX_STRING_SIZE %u\n", length, TVX_MAX_DEBUG_NAME_LENGTH);
            return;
        }
        if (!need(r, length, r->pos)) return;
        if (length == 0) continue;
        char* name = static_cast<char*>(counted_calloc(i64(length) + 1));
        if (!name) {
            fail(r, "Out of memory reading debug info\n");
            return;
        }
        memcpy(name, r->data + r->pos, length);
        r->pos += length;
        d->names[i] = name;
    }
}

// The scopes of the chunk's locals: each names a register below MAX_LOCALS and a stretch of
// the chunk's code that holds at least one byte.
void read_local_scopes(ByteReader* r, Chunk* chunk) {
    const u32 count = reader_read_u32(r);
    if (r->failed || !room_for(r, count, LOCAL_SCOPE_MIN_BYTES)) return;
    ChunkDebugNames* d = debug_block(r, chunk);
    if (!d) return;
    if (!chunk_set_local_scopes(d, count)) {
        fail(r, "Out of memory reading debug info\n");
        return;
    }
    for (u32 i = 0; i < count; i++) {
        const u32 length = reader_read_u32(r);
        if (r->failed) return;
        if (length == 0 || length > TVX_MAX_DEBUG_NAME_LENGTH) {
            malformed(r, "local scope name length", length, TVX_MAX_DEBUG_NAME_LENGTH);
            return;
        }
        if (!need(r, length, r->pos)) return;
        LocalScope& scope = d->scopes[i];
        scope.name = static_cast<char*>(counted_calloc(i64(length) + 1));
        if (!scope.name) {
            fail(r, "Out of memory reading debug info\n");
            return;
        }
        memcpy(scope.name, r->data + r->pos, length);
        r->pos += length;
        scope.slot = reader_read_u8(r);
        scope.start = reader_read_u32(r);
        scope.end = reader_read_u32(r);
        if (r->failed) return;
        if (scope.slot >= MAX_LOCALS) {
            malformed(r, "local scope register", scope.slot, MAX_LOCALS - 1);
            return;
        }
        if (scope.start >= scope.end || scope.end > chunk->code_length) {
            malformed(r, "local scope end", scope.end, chunk->code_length);
            return;
        }
    }
}

Chunk* read_chunk(LoadContext& cx, i32 depth) {
    ByteReader* r = cx.r;
    if (too_deep(r, depth)) return nullptr;
    Chunk* chunk = new_chunk();
    if (!chunk) {
        fail(r, "Out of memory reading bytecode chunk\n");
        return nullptr;
    }
    const u8 marker = reader_read_u8(r);
    const u32 version = reader_read_u32(r);
    const u16 constants = reader_read_u16(r);
    const u32 code_length = reader_read_u32(r);
    const u16 flags = reader_read_u16(r);
    if (!r->failed) {
        if (marker != TVX_CHUNK_MARKER) {
            fail(r, "Read chunk with invalid magic marker!\n");
        } else if (version < TVX_OLDEST_READABLE) {
            fail(r,
                 "Chunk bytecode version %d.%d.%d.%d is older than the minimum supported %d.%d.%d.%d - recompile "
                 "the source\n",
                 version_part(version, 0), version_part(version, 1), version_part(version, 2),
                 version_part(version, 3), 1, 0, 0, 8);
        } else if (version > TVX_NEWEST_READABLE_CHUNK) {
            fail(r, "Chunk bytecode version %d.%d.%d.%d is newer than this VM supports\n", version_part(version, 0),
                 version_part(version, 1), version_part(version, 2), version_part(version, 3));
        } else if (constants > TVX_MAX_CONSTANTS) {
            fail(r, "Chunk constant count %u exceeds limit %u\n", constants, TVX_MAX_CONSTANTS);
        } else if (code_length == 0 || code_length > TVX_MAX_CODE_LENGTH) {
            fail(r, "Chunk code size %u exceeds limit %u\n", code_length, TVX_MAX_CODE_LENGTH);
        }
    }
    if (!r->failed && constants > 0 && room_for(r, constants, MIN_VALUE_BYTES)) {
        chunk->constants = static_cast<Value*>(counted_calloc(i64(constants) * i64(sizeof(Value))));
        if (!chunk->constants) {
            fail(r, "Out of memory reading %u chunk constants\n", constants);
        } else {
            chunk->constant_capacity = constants;
            for (u32 i = 0; i < constants; i++) {
                Value v = read_value(cx, depth + 1, depth == 0 ? Place::DECLARED : Place::OTHER);
                if (r->failed) break;
                chunk->constants[chunk->constant_count++] = v;
            }
        }
    }
    if (!r->failed && need(r, code_length, r->pos)) {
        chunk->code = static_cast<u8*>(counted_calloc(i64(code_length)));
        if (!chunk->code) {
            fail(r, "Out of memory reading %u bytes of bytecode\n", code_length);
        } else {
            memcpy(chunk->code, r->data + r->pos, code_length);
            r->pos += code_length;
            chunk->code_length = chunk->code_capacity = code_length;
        }
    }
    if (!r->failed && (flags & TVX_CHUNK_DEBUG_NAMES)) read_debug_names(r, chunk);
    if (!r->failed && (flags & TVX_CHUNK_JIT_IR)) read_jit_ir(r, chunk);
    if (!r->failed && (flags & TVX_CHUNK_LOCAL_SCOPES) && version >= TVX_LOCAL_SCOPES_VERSION)
        read_local_scopes(r, chunk);
    if (!r->failed && !validate_chunk(chunk, 0)) fail(r, "Invalid bytecode chunk\n");
    if (r->failed) {
        free_chunk(chunk);
        return nullptr;
    }
    return chunk;
}

// The bundle table at 192 into a new pending-dependency list. Entries whose region lies
// outside the buffer, or is empty, keep no bytes (reported, not fatal).
bool read_bundle_table(ByteReader* r) {
    if (r->size < TVX_BUNDLE_TOC_OFFSET) {
        fail(r, "Unexpected end of buffer while reading bytecode (%zu/%zu)\n", size_t(TVX_BUNDLE_COUNT_OFFSET),
             size_t(r->size));
        return false;
    }
    r->pos = TVX_BUNDLE_COUNT_OFFSET;
    const u16 count = reader_read_u16(r);
    if (count == 0) return true;
    if (count > TVX_MAX_BUNDLE_DEPS) {
        fail(r, "[Bundle] TOC declares %d deps, limit is %d\n", int(count), int(TVX_MAX_BUNDLE_DEPS));
        return false;
    }
    if (!room_for(r, count, TVX_BUNDLE_ENTRY_SIZE)) return false;
    auto* items = static_cast<PendingDependency*>(counted_calloc_array(count, sizeof(PendingDependency)));
    if (!items) {
        fail(r, "[Bundle] Out of memory for %d pending deps\n", int(count));
        return false;
    }
    for (u32 i = 0; i < count; i++) {
        PendingDependency& d = items[i];
        BundleTocEntry entry;
        decode_bundle_entry(r->data + r->pos, &entry);  // room_for saw every entry's bytes
        r->pos += TVX_BUNDLE_ENTRY_SIZE;
        memcpy(d.name, entry.name, TVX_BUNDLE_NAME_BYTES);
        d.version = entry.version;
        memcpy(d.digest, entry.digest, 32);
        d.signed_alg = entry.signed_alg;
        memcpy(d.public_key, entry.public_key, 32);
        const u64 offset = entry.offset;
        const u32 size = entry.size;
        if (offset > r->size || size > r->size - offset) {
            print_error("[Bundle] Dep '%s' region out of buffer bounds\n", d.name);
        } else if (size == 0) {
            print_error("[Bundle] Dep '%s' has an empty chunk region\n", d.name);
        } else {
            d.bytes = static_cast<u8*>(counted_calloc(i64(size)));
            if (d.bytes) {
                memcpy(d.bytes, r->data + offset, size);
                d.size = size;
            } else {
                print_error("[Bundle] Out of memory for dep '%s' (%u bytes)\n", d.name, size);
            }
        }
    }
    free_pending_dependencies();
    pending_dependencies.items = items;
    pending_dependencies.count = count;
    return true;
}

void print_version_mismatch(u32 compiler) {
    if (compiler > TVX_NEWEST_READABLE) {
        print_error("File was compiled for a newer system! %d.%d.%d.%d < %d.%d.%d.%d\n", 1, 0, 0, 9,
                    version_part(compiler, 0), version_part(compiler, 1), version_part(compiler, 2),
                    version_part(compiler, 3));
    } else {
        print_error(
            "File was compiled by %d.%d.%d.%d, older than the minimum supported %d.%d.%d.%d - recompile the "
            "source\n",
            version_part(compiler, 0), version_part(compiler, 1), version_part(compiler, 2),
            version_part(compiler, 3), 1, 0, 0, 8);
    }
}

// The signature policy: broken, stripped and unsupported signatures always refuse the file;
// with --require-signed so do unsigned files and untrusted signers.
bool signature_accepted(const u8* bytes, u64 size, const TvxHeader& h) {
    char key_hex[65];
    char signer[64];
    switch (verify_package_signature(bytes, size, h, key_hex, signer)) {
    case SIG_UNSIGNED:
        if (!settings.require_signed) return true;
        print_error("Package is unsigned but --require-signed is set\n");
        return false;
    case SIG_VALID_UNTRUSTED:
        if (settings.require_signed) {
            print_error("Package signed by untrusted key %s (not in trusted_keys)\n", key_hex);
            return false;
        }
        print_trace_info("Package signature valid (untrusted signer %s)\n", key_hex);
        return true;
    case SIG_VALID_TRUSTED:
        print_trace_info("Package signature trusted: %s (%s)\n", signer[0] ? signer : "unnamed", key_hex);
        return true;
    case SIG_INVALID:
        print_error("Package signature is INVALID - file may be tampered or corrupt\n");
        return false;
    case SIG_STRIPPED:
        print_error(
            "Package signature was STRIPPED - sig_alg is cleared but the public key and signature are still "
            "present\n");
        return false;
    case SIG_UNSUPPORTED:
    default:
        print_error(
            "Package uses an unsupported signature scheme (sig_alg=%u) - recompile and re-sign with this "
            "toolchain\n",
            h.sig_alg);
        return false;
    }
}

bool sections_in_bounds(const TvxHeader& h, u64 size) {
    if (h.main_start < TVX_HEADER_SIZE) {
        print_error("Main section starts inside the header\n");
        return false;
    }
    if (!(h.main_start <= h.pool_start && h.pool_start <= h.pool_end && h.pool_end <= h.code_start &&
          h.code_start <= h.code_end && h.code_end <= h.main_end)) {
        print_error("Main section regions are out of order\n");
        return false;
    }
    if (h.main_end > size) {
        print_error("Main section extends past end of file\n");
        return false;
    }
    if (!(h.flags & TVX_FLAG_BUNDLE) && h.main_start != TVX_HEADER_SIZE) {
        print_error("Non-bundle main section must start at the header end\n");
        return false;
    }
    const u32 length = h.main_end - h.main_start;
    if (length == 0 || length > TVX_MAX_MAIN_SECTION) {
        print_error("Invalid main section length\n");
        return false;
    }
    return true;
}

}  // namespace

// ---- Primitives -----------------------------------------------------------------------------

u8 reader_read_u8(ByteReader* r) {
    if (!need(r, 1, r->size)) return 0;
    return r->data[r->pos++];
}
u16 reader_read_u16(ByteReader* r) {
    if (!need(r, 2, r->pos)) return 0;
    u16 v = load_u16_le(r->data + r->pos);
    r->pos += 2;
    return v;
}
u32 reader_read_u32(ByteReader* r) {
    if (!need(r, 4, r->pos)) return 0;
    u32 v = load_u32_le(r->data + r->pos);
    r->pos += 4;
    return v;
}
u64 reader_read_u64(ByteReader* r) {
    if (!need(r, 8, r->pos)) return 0;
    u64 v = load_u64_le(r->data + r->pos);
    r->pos += 8;
    return v;
}
i64 reader_read_i64(ByteReader* r) { return i64(reader_read_u64(r)); }
f64 reader_read_f64(ByteReader* r) {
    u64 bits = reader_read_u64(r);
    f64 d;
    memcpy(&d, &bits, 8);
    return d;
}
bool reader_read_bytes(ByteReader* r, void* out, u64 n) {
    if (n == 0) return !r->failed;
    if (!need(r, n, r->pos)) {
        memset(out, 0, size_t(n));
        return false;
    }
    memcpy(out, r->data + r->pos, size_t(n));
    r->pos += n;
    return true;
}
bool reader_skip(ByteReader* r, u64 n) {
    if (r->failed) return false;
    if (n > remaining(r)) {
        fail(r, "Skip out of bounds in bytecode buffer (%zu+%zu > %zu)\n", size_t(r->pos), size_t(n), size_t(r->size));
        return false;
    }
    r->pos += n;
    return true;
}
bool reader_seek(ByteReader* r, u64 pos) {
    if (r->failed) return false;
    if (pos > r->size) {
        fail(r, "Seek out of bounds in bytecode buffer (%zu > %zu)\n", size_t(pos), size_t(r->size));
        return false;
    }
    r->pos = pos;
    return true;
}

bool read_tvx_header(ByteReader* r, TvxHeader* header) {
    if (r->failed || remaining(r) < TVX_HEADER_SIZE) return false;
    decode_tvx_header(r->data + r->pos, header);
    r->pos += TVX_HEADER_SIZE;
    return true;
}

Chunk* read_pool_and_chunk(ByteReader* r) {
    LoadContext cx{r, {}};
    const u16 count = reader_read_u16(r);
    if (r->failed) return nullptr;
    // Each entry is at least its kind, hash and length.
    if (!room_for(r, count, 13)) return nullptr;
    cx.pool.reserve(count);
    for (u32 i = 0; i < count; i++) {
        reader_read_u8(r);  // the kind: not kept
        const u64 hash = reader_read_u64(r);
        const u32 length = reader_read_u32(r);
        if (r->failed) return nullptr;
        if (length >= TVX_MAX_STRING_LENGTH) {
            malformed(r, "pooled string too long", length, TVX_MAX_STRING_LENGTH);
            return nullptr;
        }
        if (!need(r, length, r->pos)) return nullptr;
        // The stored hash is kept as it is: a name written by hash alone must still find its
        // member.
        Value s = new_string_bytes(r->data + r->pos, length, hash);
        if (!is_string(s)) {
            malformed(r, "out of memory for pooled string", length, TVX_MAX_STRING_LENGTH);
            return nullptr;
        }
        r->pos += length;
        cx.pool.push_back(s);
    }
    return read_chunk(cx, 0);
}

void free_pending_dependencies() {
    for (i32 i = 0; i < pending_dependencies.count; i++) counted_free(pending_dependencies.items[i].bytes);
    counted_free(pending_dependencies.items);
    pending_dependencies = {nullptr, 0};
}

Chunk* load_tvx_buffer(const u8* bytes, u64 size, TvxHeader* header) {
    *header = TvxHeader{};
    if (size < TVX_HEADER_SIZE) {
        print_error("Invalid bytecode file (too small)\n");
        return nullptr;
    }
    ByteReader r = byte_reader(bytes, size);
    if (!read_tvx_header(&r, header)) {
        print_error("Invalid bytecode header\n");
        return nullptr;
    }
    if (memcmp(header->magic, TVX_MAGIC, 4) != 0) {
        print_error("Invalid bytecode signature\n");
        return nullptr;
    }
    if (header->compiler > TVX_NEWEST_READABLE || header->compiler < TVX_OLDEST_READABLE) {
        print_version_mismatch(header->compiler);
        return nullptr;
    }
    if (!signature_accepted(bytes, size, *header)) return nullptr;
    if (!sections_in_bounds(*header, size)) return nullptr;
    if ((header->flags & TVX_FLAG_BUNDLE) && !read_bundle_table(&r)) return nullptr;
    // The main section is read on its own bytes: nothing in it can reach past main_end.
    ByteReader section = byte_reader(bytes + header->main_start, header->main_end - header->main_start);
    Chunk* chunk = read_pool_and_chunk(&section);
    if (!chunk) {
        print_error("Failed to read chunk\n");
        return nullptr;
    }
    if (!validate_chunk(chunk, 0)) {
        print_error("Bytecode validation failed\n");
        free_chunk(chunk);
        return nullptr;
    }
    return chunk;
}

Chunk* load_tvx_file(const char* path, TvxHeader* header) {
    FILE* f = tracked_fopen(path, "rb");
    // A directory opens for reading here; it is no file, as elsewhere.
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        tracked_fclose(f);
        f = nullptr;
    }
    if (!f) {
        print_error("Failed to open file: %s\n", path);
        return nullptr;
    }
    const u64 size = file_size(f);
    if (size < TVX_HEADER_SIZE) {
        tracked_fclose(f);
        print_error("Invalid bytecode file (too small)\n");
        return nullptr;
    }
    u8* bytes = size <= u64(MAX_COUNTED_ALLOC) ? static_cast<u8*>(counted_calloc(i64(size))) : nullptr;
    const bool read_whole = bytes && fread(bytes, 1, size_t(size), f) == size;
    tracked_fclose(f);
    if (!read_whole) {
        counted_free(bytes);
        print_error("Failed to read bytecode file\n");
        return nullptr;
    }
    Chunk* chunk = load_tvx_buffer(bytes, size, header);
    counted_free(bytes);
    return chunk;
}

}  // namespace tarvik
