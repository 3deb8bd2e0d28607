#include "runtime/bytecode/chunk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"

namespace tarvik {

namespace {

// Resizes a buffer the counted way: the size is range-checked (code 6), failure raises
// code 8 and gives null with the old buffer untouched, success adds the size to the total.
void* grow_counted(void* old, u64 bytes) {
    if (bytes < 1 || bytes > u64(MAX_COUNTED_ALLOC)) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nullptr;
    }
    void* p = realloc(old, bytes);
    if (!p) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return nullptr;
    }
    heap_allocated_total += bytes;
    return p;
}

[[noreturn]] void abort_with(const char* fmt, long a, long b) {
    flush_stdout();
    fprintf(stderr, fmt, a, b);
    fflush(stderr);
    abort_compile();
}

inline void append_code_byte(Chunk* c, u8 byte) {
    c->run_current = nullptr;  // the copy no longer covers the code
    if (c->code_length >= CHUNK_MAX_CODE_BYTES)
        abort_with("Error: Bytecode too large. %ld : %ld\n", long(c->code_length),
                   long(CHUNK_MAX_CODE_BYTES));
    if (c->code_length >= c->code_capacity) {
        u32 capacity = c->code_capacity < 8 ? 8 : c->code_capacity * 2;
        u8* code = static_cast<u8*>(grow_counted(c->code, capacity));
        if (!code) return;
        c->code = code;
        c->code_capacity = capacity;
    }
    c->code[c->code_length++] = byte;
}

}  // namespace

Chunk* new_chunk() {
    Chunk* c = static_cast<Chunk*>(counted_calloc(sizeof(Chunk)));
    if (!c) return nullptr;
    if (settings.debug_info_enabled) {
        c->debug_names = static_cast<ChunkDebugNames*>(counted_calloc(sizeof(ChunkDebugNames)));
        if (!c->debug_names) {
            counted_free(c);
            return nullptr;
        }
    }
    return c;
}

void emit_byte(Chunk* chunk, u8 byte) { append_code_byte(chunk, byte); }

void emit_bytes(Chunk* chunk, u8 first, u8 second) {
    append_code_byte(chunk, first);
    append_code_byte(chunk, second);
}

void drop_duplicate_constant(Value value) {
    if (is_ptr(value) && !(as_cell(value)->flags & CELL_STATIC)) release_value(value);
}

i32 add_constant(Chunk* chunk, Value value) {
    if (is_string(value)) {
        u32 length = string_length(value);
        if (length > CHUNK_MAX_STRING_CONSTANT) {
            drop_duplicate_constant(value);
            flush_stdout();
            fprintf(stderr, "Error: String constant too large (%u bytes, max %d)\n", length,
                    int(CHUNK_MAX_STRING_CONSTANT));
            fflush(stderr);
            abort_compile();
        }
        const char* text = string_chars(value);
        for (u32 i = 0; i < chunk->constant_count; i++) {
            Value k = chunk->constants[i];
            if (is_string(k) && string_length(k) == length && strcmp(string_chars(k), text) == 0) {
                drop_duplicate_constant(value);
                return i32(i);
            }
        }
    }
    if (chunk->constant_count >= CHUNK_MAX_CONSTANTS) {
        drop_duplicate_constant(value);
        abort_with("Error: Too many constants %ld : %ld.\n", long(chunk->constant_count),
                   long(CHUNK_MAX_CONSTANTS));
    }
    if (chunk->constant_count >= chunk->constant_capacity) {
        u16 capacity = chunk->constant_capacity < 8 ? 8 : u16(chunk->constant_capacity * 2);
        if (capacity == 0) {
            raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
            drop_duplicate_constant(value);
            return -1;
        }
        Value* constants =
            static_cast<Value*>(grow_counted(chunk->constants, u64(capacity) * sizeof(Value)));
        if (!constants) {
            drop_duplicate_constant(value);
            return -1;
        }
        chunk->constants = constants;
        chunk->constant_capacity = capacity;
    }
    chunk->constants[chunk->constant_count] = value;
    return i32(chunk->constant_count++);
}

Chunk* run_chunks = nullptr;

void free_chunk(Chunk* chunk) {
    if (!chunk) return;
    member_layout_epoch++;  // its instructions' addresses and member names may be reused
    if (chunk->run_code != nullptr) {
        if (chunk->run_prev) chunk->run_prev->run_next = chunk->run_next;
        else if (run_chunks == chunk) run_chunks = chunk->run_next;
        if (chunk->run_next) chunk->run_next->run_prev = chunk->run_prev;
        chunk->run_prev = chunk->run_next = nullptr;
    }
    free(chunk->run_code);
    chunk->run_code = nullptr;
    free(chunk->run_statements);
    chunk->run_statements = nullptr;
    chunk->run_statement_count = 0;
    chunk->run_current = nullptr;
    for (u32 i = 0; i < chunk->constant_count; i++) release_value(chunk->constants[i]);
    counted_free(chunk->constants);
    counted_free(chunk->code);
    if (chunk->debug_names) {
        for (u32 i = 0; i < chunk->debug_names->count && i < MAX_LOCALS; i++)
            counted_free(chunk->debug_names->names[i]);
        chunk_set_local_scopes(chunk->debug_names, 0);
        counted_free(chunk->debug_names);
    }
    counted_free(chunk->jit_ir);
    counted_free(chunk->file_name);
    counted_free(chunk);
}

void chunk_set_file_name(Chunk* chunk, const char* name) {
    chunk->file_name_confirmed = nullptr;
    chunk->entry_at = nullptr;
    if (chunk->file_name && name && strcmp(chunk->file_name, name) == 0) return;
    counted_free(chunk->file_name);
    chunk->file_name = nullptr;
    if (!name) return;
    // The NUL and zero bytes up to a whole number of words: the FILENAME handler compares the
    // held name a word at a time and may read the whole word that holds its NUL.
    const u64 length = checked_strlen(name);
    char* copy = static_cast<char*>(counted_calloc(i64(round_up_to_word(length + 1))));
    if (copy) memcpy(copy, name, length);
    chunk->file_name = copy;
}

bool chunk_set_local_scopes(ChunkDebugNames* names, u32 count) {
    for (u32 i = 0; i < names->scope_count; i++) counted_free(names->scopes[i].name);
    counted_free(names->scopes);
    names->scopes = nullptr;
    names->scope_count = 0;
    if (count == 0) return true;
    names->scopes = static_cast<LocalScope*>(counted_calloc_array(count, sizeof(LocalScope)));
    if (!names->scopes) return false;
    names->scope_count = count;
    return true;
}

bool is_compiler_temporary_name(const char* name) {
    if (name == nullptr) return false;
    if (name[0] == COMPILER_TEMPORARY_MARK) return true;
    if (name[0] != '_' || name[1] != '_') return false;
    // The prefix, then what follows it up to a number at the end.
    const char* rest = nullptr;
    if (strncmp(name, "__tmp_var_", 10) == 0) {
        rest = name + 10;
    } else if (strncmp(name, "__cse_", 6) == 0) {
        rest = name + 6;
    } else if (strncmp(name, "__inl_", 6) == 0) {
        rest = strrchr(name + 6, '_');  // the parameter's own name may hold underscores
        if (rest == nullptr) return false;
        rest++;
    } else {
        return false;
    }
    if (*rest < '0' || *rest > '9') return false;
    while (*rest >= '0' && *rest <= '9') rest++;
    return *rest == '\0';
}

Chunk* function_constant_chunk(Value value) {
    return is_function(value) ? function_record(value)->chunk : nullptr;
}

}  // namespace tarvik
