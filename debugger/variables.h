// Values of a stopped program by name: paths such as counter, player.pos.x or items[3]
// resolved against a call frame, the one-line text and type name of what they give, and the
// children of structured values. Nothing here changes a value or takes a reference: every
// Value handed out is borrowed and stays valid only while the program is stopped.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;

enum DebugValueKind : u32 {
    DEBUG_VALUE_NONE = 0,    // nothing: an error, or no such child
    DEBUG_VALUE_VALUE = 1,   // a Value, possibly the null word
    DEBUG_VALUE_NUMBER = 2,  // an element of a typed array
    DEBUG_VALUE_BYTE = 3,    // one byte of a string
};

struct DebugValue {
    u32 kind;
    Value value;
    f64 number;
    u32 byte;
};

// Names in paths count up to this many characters; the rest of a longer name is dropped.
constexpr u32 DEBUG_NAME_MAX = 127;

// Resolves a path: a name, then any of ".field" and "[integer]". On failure *error names the
// reason and the result's kind is DEBUG_VALUE_NONE; on success *error is null.
DebugValue resolve_variable_path(CallFrame* frame, const char* path, const char** error);

// A register of a frame as the debugger lists it, and the name it goes by there (null when
// the chunk names no register: compiled with --strip).
struct FrameLocal {
    u32 slot;
    const char* name;
};

// The frame's locals at the point where it stands (its next instruction), in register order,
// into out (room for MAX_LOCALS); returns how many. With the scopes the compiler recorded: the
// registers whose scope holds that point, and of a name seen twice there (a loop's variable
// inside the scope of an outer local of that name) the innermost only; the compiler gives its
// temporaries no scopes. A chunk with register names but no scopes (from an older file):
// every named register but the compiler's temporaries (is_compiler_temporary_name). Without
// names: every register in use.
u32 frame_locals(const CallFrame* frame, FrameLocal* out);

// The local of the frame with this name (frame_locals, the first of them in a chunk without
// scopes), else the innermost global along the frame's scope chain: its value, or the null
// word when none.
Value lookup_variable(CallFrame* frame, const char* name);

// The display text into buf (cut to size, NUL-terminated, never inside a UTF-8 sequence);
// nothing when buf is null or size 0. A char shows as its UTF-8 text between single quotes
// ("\u{X}" between them for a value that is no Unicode scalar).
void debug_value_text(const DebugValue* v, char* buf, size_t size);

// The type name shown beside a value ("int", "string", "float" for a typed-array element,
// "char" for a string byte, "" for nothing).
const char* debug_type_name(const DebugValue* v);

// The children a structured value shows: array items, object and exception entries,
// instance fields; 0 for everything else.
u32 debug_child_count(const DebugValue* v);

// The index-th child and its display name; kind DEBUG_VALUE_NONE when there is none. The
// name buffer (when given) is emptied first.
DebugValue debug_child_name(const DebugValue* parent, i32 index, char* name, size_t size);

// Each child from index `first` on, at most `count` of them (0: all the rest), in one pass
// over the value: visit receives the child's index, its display name (DEBUG_NAME_MAX
// characters at most) and the child.
using DebugChildVisitor = void (*)(void* context, u32 index, const char* name, const DebugValue* child);
void debug_visit_children(const DebugValue* parent, u32 first, u32 count, DebugChildVisitor visit, void* context);

}  // namespace tarvik
