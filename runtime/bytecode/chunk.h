// Chunks: the unit of compiled bytecode. One byte array of instructions and the pool of
// constant Values its instructions index, plus the register names for the debugger and the
// JIT intermediate code of a function. The compiler builds one chunk per module body and one
// per function or method body (each inner body is a function constant of the enclosing
// chunk); the bytecode-file reader builds the same records from stored bytecode.
#pragma once

#include <cstdint>
#include "runtime/values/value.h"

namespace tarvik {

// Registers of a frame; register operands and debug names are indexed below this.
constexpr u32 MAX_LOCALS = 128;

// Limits of the format, shared by the compiler and the validator.
constexpr u32 CHUNK_MAX_CODE_BYTES = 0xA00000;         // the byte at this offset can no longer be written
constexpr u32 CHUNK_MAX_CONSTANTS = 16384;             // pool entries per chunk
constexpr u32 CHUNK_MAX_STRING_CONSTANT = 0x400000;    // bytes of one string constant

// Where a local can be seen: while the frame's next instruction lies in [start, end), the
// name stands for register `slot`. A register may carry several (a name declared again in a
// later block), and two may give one name at once (a loop's variable inside the scope of an
// outer local of that name: the one opened last is the innermost).
struct LocalScope {
    char* name;  // owned
    u32 start;
    u32 end;
    u8 slot;
};

// Register names for the debugger: one owned text per register (may be null), filled by the
// compiler; count is the number of names in use. The scopes say where each name can be seen;
// a chunk without them (one read from an older file) has only the register names.
struct ChunkDebugNames {
    char* names[MAX_LOCALS];
    u8 count;
    u32 scope_count;
    LocalScope* scopes;  // owned, scope_count of them
};

// Gives the block room for `count` zeroed scopes, replacing any it had. False when the
// allocation fails (code 8 raised; the block then has none).
bool chunk_set_local_scopes(ChunkDebugNames* names, u32 count);

// The names of the compiler's own registers and loop invariants start with this mark, which
// no identifier can start with: no name of a program reaches them.
constexpr char COMPILER_TEMPORARY_MARK = '$';

// True for the names the compiler gives registers of its own: those starting with
// COMPILER_TEMPORARY_MARK, and the spellings older compilers wrote into their files
// ("__tmp_var_N", the loop invariants' "__cse_N", the parameters of an inlined call
// "__inl_NAME_N"). The debugger lists none of them where a chunk has register names but no
// scopes (one read from an older file); where it has scopes, only the scopes count, and the
// compiler gives its temporaries none.
bool is_compiler_temporary_name(const char* name);

// One record, allocated zeroed. Field order is fixed.
struct Chunk {
    u8* code;                       // instruction bytes, owned
    u32 code_length;                // bytes in use
    u32 code_capacity;              // bytes allocated
    Value* constants;               // constant pool, owned; each entry an owned reference
    u16 constant_count;             // entries in use
    u16 constant_capacity;          // entries allocated
    u16 stack_reserve;              // largest operand-stack growth found by the validator; 0 until validated
    char* file_name;                // source file name: an owned copy (set by chunk_set_file_name), freed with the
                                    // chunk; its allocation is whole 8-byte words, zero after the name
    ChunkDebugNames* debug_names;   // owned; absent when debug information is off (--strip)
    u8 validated;                   // 1 once the validator accepted the chunk
    u8* jit_ir;                     // JIT intermediate code of the function, owned
    u32 jit_ir_length;              // bytes in use (non-zero exactly when IR was produced)
    u32 jit_ir_capacity;            // bytes allocated
    u8 jit_register_count;          // registers the JIT code uses
    u8 jit_ir_from_file;            // 1: the IR was read from a file (untrusted: the JIT checks it
                                    // for memory safety before compiling it); 0: lowered here
    u8* run_code;                   // the interpreter's private copy of code (malloc), or null; see
                                    // interp_forms.cpp: the same bytes and offsets, some instruction
                                    // starts changed to internal forms; never read by anything else
    struct StatementProgram* run_statements;  // the programs of the copy's statement forms (malloc,
                                              // plain data), or null; see interp_statement.h
    u32 run_statement_count;
    const u8* run_current;          // run_code while it matches code, else null: every frame load
                                    // of the interpreter takes it with one test. Code appended
                                    // after the copy was made clears it for good (the chunk then
                                    // runs its own code; the copy stays until free_chunk, since
                                    // a run may still hold it)
    const char* file_name_confirmed;  // the text of the FILENAME constant last found equal to
                                      // file_name (a constant of this chunk, so it lives as long):
                                      // the interpreter then compares no text when it comes again;
                                      // chunk_set_file_name forgets it
    // A function's entry form in the private copy (FILENAME, FUNCNAME, LINE markers) once its
    // file name was found equal: where it is, the function name's text, the last marker's
    // line and the bytes the group spans. chunk_set_file_name forgets it.
    const u8* entry_at;
    const char* entry_name;
    u32 entry_line;
    u32 entry_length;
    // The chunks that hold a private copy, linked through these (run_chunks is the first):
    // what must change in every copy at once is found there.
    Chunk* run_prev;
    Chunk* run_next;
};

// The first chunk holding a private copy of its code (see Chunk::run_prev).
extern Chunk* run_chunks;

// A zeroed chunk, with a zeroed ChunkDebugNames block unless debug information is off.
// Allocation failure raises code 8 and gives null.
Chunk* new_chunk();

// Appends a constant, taking over the caller's reference, and returns its index. A string
// equal (same length, same text) to one already in the pool is not added again: the new
// reference is dropped and the existing index returned. A string above
// CHUNK_MAX_STRING_CONSTANT bytes or a pool already holding CHUNK_MAX_CONSTANTS entries aborts
// the compilation. When the pool cannot grow (code 8 raised) the Value is dropped and -1 is
// returned.
i32 add_constant(Chunk* chunk, Value value);

// Append one or two bytes of code. Code at CHUNK_MAX_CODE_BYTES aborts the compilation;
// a failed growth raises code 8 and leaves the chunk unchanged.
void emit_byte(Chunk* chunk, u8 byte);
void emit_bytes(Chunk* chunk, u8 first, u8 second);

// Releases every constant, the code, the register names, the JIT IR, the file name and the
// record. A null pointer is ignored.
void free_chunk(Chunk* chunk);

// Drops one reference of a Value that is not a tagged immediate and not static.
void drop_duplicate_constant(Value value);

// Stores a copy of name as the chunk's file name (FILENAME). The same text again keeps the
// copy it has; null clears it. Allocation failure raises code 8 and leaves the name unset.
// The copy is zero-filled up to a whole number of 8-byte words, so that whole words of it
// can be read up to and including the one that holds its NUL.
void chunk_set_file_name(Chunk* chunk, const char* name);

// n rounded up to a whole number of 8-byte words.
constexpr u64 round_up_to_word(u64 n) { return (n + 7) & ~u64(7); }

// The body chunk of a function constant, or null when the Value is no function or has no
// body.
Chunk* function_constant_chunk(Value value);

}  // namespace tarvik
