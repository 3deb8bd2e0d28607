#include "debugger/variables.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/text/hash.h"
#include "runtime/text/utf8.h"

namespace tarvik {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Reads an identifier at *p into name (at most DEBUG_NAME_MAX characters kept, the rest read
// and dropped) and moves *p past it.
void read_name(const char** p, char (&name)[DEBUG_NAME_MAX + 1]) {
    u32 kept = 0;
    while (is_name_char(**p)) {
        if (kept < DEBUG_NAME_MAX) name[kept++] = **p;
        (*p)++;
    }
    name[kept] = '\0';
}

DebugValue of_value(Value v) { return DebugValue{DEBUG_VALUE_VALUE, v, 0.0, 0}; }

DebugValue failure(const char** error, const char* message) {
    *error = message;
    return DebugValue{};
}

// The type mask the value texts and type names go by: an array counts as the array bit alone.
TypeMask display_mask(Value v) {
    if (is_immediate_bool(v)) return TYPE_BOOL;
    if (is_immediate_char(v)) return TYPE_CHAR;
    const u32 t = as_cell(v)->type;
    return (t & TYPE_ARRAY) ? TypeMask(TYPE_ARRAY) : t;
}

bool single_bit(TypeMask m) { return m != 0 && (m & (m - 1)) == 0; }

// Drops the first bytes of a UTF-8 sequence that a cut left at the end of the text.
void cut_whole_characters(char* text) {
    const size_t length = strlen(text);
    size_t start = length;
    // The start of the last sequence: at most three continuation bytes back.
    while (start > 0 && length - start < 4 && (u8(text[start - 1]) & 0xC0) == 0x80) start--;
    if (start == 0) return;
    const u8 lead = u8(text[start - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - (start - 1) < need) text[start - 1] = '\0';
}

// A walk over the used entries of an object table, in slot order.
struct SlotWalk {
    const ObjectTable* table;
    u32 slot;  // the next slot to look at
};

const ObjectSlot* next_used_slot(SlotWalk* walk) {
    while (walk->slot < walk->table->capacity) {
        const ObjectSlot& slot = walk->table->slots[walk->slot++];
        if (slot.state == SLOT_USED) return &slot;
    }
    return nullptr;
}

// The display name of an object entry: its key's text, or "#hash" for an entry stored under
// a hash only.
void entry_name(const ObjectSlot& slot, char* name, size_t size) {
    if (is_string(slot.key))
        snprintf(name, size, "%s", string_chars(slot.key));
    else
        snprintf(name, size, "#%llx", (unsigned long long)slot.hash);
}

// The display name of an instance's field: the name its class gives the slot, else "slot%d".
void field_name(const InstanceRecord* record, u32 index, char* name, size_t size) {
    snprintf(name, size, "slot%u", index);
    const Value c = record->class_value;
    if (!is_class(c)) return;
    const ClassRecord* cls = linked_class_record(c);
    for (u32 i = 0; i < cls->linked_count; i++) {
        const ClassMember& member = cls->linked_members[i];
        if (member.kind != MEMBER_FIELD || member.slot != index) continue;
        if (is_string(member.name)) snprintf(name, size, "%s", string_chars(member.name));
        return;
    }
}

// Members may be looked up on objects, exceptions, classes and instances only.
bool has_fields(Value v) {
    if (!is_ptr(v)) return false;
    const u32 t = as_cell(v)->type;
    return t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_CLASS || t == TYPE_INSTANCE;
}

}  // namespace

u32 frame_locals(const CallFrame* frame, FrameLocal* out) {
    if (frame == nullptr) return 0;
    const u32 in_use = frame->registers_in_use < MAX_LOCALS ? frame->registers_in_use : MAX_LOCALS;
    const ChunkDebugNames* names = frame->chunk ? frame->chunk->debug_names : nullptr;
    u32 count = 0;
    if (names == nullptr || (names->scope_count == 0 && names->count == 0)) {
        for (u32 i = 0; i < in_use; i++) out[count++] = FrameLocal{i, nullptr};
        return count;
    }
    if (names->scope_count == 0) {
        const u32 named = names->count < in_use ? names->count : in_use;
        for (u32 i = 0; i < named; i++)
            if (names->names[i] != nullptr && !is_compiler_temporary_name(names->names[i]))
                out[count++] = FrameLocal{i, names->names[i]};
        return count;
    }
    // The scopes that hold the frame's next instruction; of two for one name the one opened
    // last (the later start) is the inner one.
    const u32 at = frame->ip;
    u32 starts[MAX_LOCALS];
    for (u32 i = 0; i < names->scope_count; i++) {
        const LocalScope& scope = names->scopes[i];
        // Only the locals of the program have scopes: a name of its own such as __tmp_var_0 is
        // listed, and no compiler temporary has one.
        if (scope.slot >= in_use || at < scope.start || at >= scope.end || scope.name == nullptr) continue;
        u32 j = 0;
        while (j < count && strcmp(out[j].name, scope.name) != 0) j++;
        if (j == count) {
            if (count == MAX_LOCALS) continue;
            count++;
        } else if (scope.start < starts[j] || (scope.start == starts[j] && scope.slot < out[j].slot)) {
            continue;
        }
        out[j] = FrameLocal{scope.slot, scope.name};
        starts[j] = scope.start;
    }
    // Register order.
    for (u32 i = 1; i < count; i++)
        for (u32 j = i; j > 0 && out[j - 1].slot > out[j].slot; j--) std::swap(out[j - 1], out[j]);
    return count;
}

Value lookup_variable(CallFrame* frame, const char* name) {
    if (frame == nullptr || name == nullptr) return NULL_VALUE;
    FrameLocal locals[MAX_LOCALS];
    const u32 count = frame_locals(frame, locals);
    for (u32 i = 0; i < count; i++)
        if (locals[i].name != nullptr && strcmp(locals[i].name, name) == 0) return frame->registers[locals[i].slot];
    const u64 hash = xxhash64(name, strlen(name), 0);
    for (const VarTable* table = frame->globals ? frame->globals : root_globals; table; table = table->parent) {
        const VarEntry* entry = var_table_find_own(table, hash);
        if (entry != nullptr) return entry->value;
    }
    return NULL_VALUE;
}

DebugValue resolve_variable_path(CallFrame* frame, const char* path, const char** error) {
    *error = nullptr;
    const char* p = path ? path : "";
    if (!is_name_start(*p)) return failure(error, "expected a variable name");
    char name[DEBUG_NAME_MAX + 1];
    read_name(&p, name);
    const Value start = lookup_variable(frame, name);
    if (start == NULL_VALUE) return failure(error, "no such variable in this frame");
    DebugValue current = of_value(start);
    while (*p != '\0') {
        if (current.kind != DEBUG_VALUE_VALUE || current.value == NULL_VALUE)
            return failure(error, "value has no members");
        const Value v = current.value;
        if (*p == '.') {
            p++;
            if (!is_name_start(*p)) return failure(error, "expected a field name after '.'");
            read_name(&p, name);
            if (!has_fields(v)) return failure(error, "value has no fields");
            const Value member = get_member_by_hash(v, xxhash64(name, strlen(name), 0));
            if (member == NULL_VALUE) return failure(error, "no such field");
            current = of_value(member);
        } else if (*p == '[') {
            p++;
            char* end = nullptr;
            const long long index = strtoll(p, &end, 10);
            if (end == p || *end != ']') return failure(error, "expected '[<integer>]'");
            p = end + 1;
            if (!is_ptr(v)) return failure(error, "value is not indexable");
            if (is_array(v)) {
                if (index < 0 || index >= i64(array_count(v))) return failure(error, "index out of range");
                if (is_typed_array(v))
                    current = DebugValue{DEBUG_VALUE_NUMBER, 0, typed_array_items(v)[index], 0};
                else
                    current = of_value(array_items(v)[index]);
            } else if (is_string(v)) {
                if (index < 0 || index >= i64(string_length(v))) return failure(error, "index out of range");
                current = DebugValue{DEBUG_VALUE_BYTE, 0, 0.0, u8(string_chars(v)[index])};
            } else {
                return failure(error, "value is not indexable");
            }
        } else {
            return failure(error, "unexpected character in path");
        }
    }
    return current;
}

const char* debug_type_name(const DebugValue* v) {
    if (v == nullptr) return "";
    switch (v->kind) {
    case DEBUG_VALUE_NUMBER: return "float";
    case DEBUG_VALUE_BYTE: return "char";
    case DEBUG_VALUE_VALUE: break;
    default: return "";
    }
    if (v->value == NULL_VALUE) return "nil";
    if (is_immediate_int(v->value)) return "int";
    const TypeMask m = display_mask(v->value);
    if (!single_bit(m)) return "<unknown>";
    const u32 index = u32(std::countr_zero(m));
    return index < 26 ? TYPE_NAMES[index] : "<unknown>";
}

void debug_value_text(const DebugValue* v, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    if (v == nullptr) {
        snprintf(buf, size, "<unavailable>");
        return;
    }
    if (v->kind == DEBUG_VALUE_NUMBER) {
        snprintf(buf, size, "%g", v->number);
        return;
    }
    if (v->kind == DEBUG_VALUE_BYTE) {
        if (v->byte >= 32 && v->byte <= 126)
            snprintf(buf, size, "'%c'", char(v->byte));
        else
            snprintf(buf, size, "\\u{%X}", v->byte);
        return;
    }
    if (v->kind != DEBUG_VALUE_VALUE) {
        snprintf(buf, size, "<unavailable>");
        return;
    }
    const Value value = v->value;
    if (value == NULL_VALUE || is_nil(value)) {
        snprintf(buf, size, "nil");
        return;
    }
    if (is_immediate_int(value)) {
        snprintf(buf, size, "%lld", (long long)immediate_int(value));
        return;
    }
    const TypeMask m = display_mask(value);
    if (!single_bit(m)) {
        snprintf(buf, size, "<unknown>");
        return;
    }
    const HeapCell* cell = is_ptr(value) ? as_cell(value) : nullptr;
    switch (m) {
    case TYPE_CHAR: {
        const u32 code = cell ? u32(cell->word) : immediate_char(value);
        char text[5];
        if (utf8_encode(code, text) == 0)
            snprintf(buf, size, "'\\u{%X}'", code);
        else
            snprintf(buf, size, "'%s'", text);
        return;
    }
    case TYPE_FLOAT: snprintf(buf, size, "%g", cell_float(cell)); return;
    case TYPE_INT: snprintf(buf, size, "%lld", (long long)i64(cell->word)); return;
    case TYPE_STRING:
        if (size_t(snprintf(buf, size, "\"%s\"", string_chars(cell))) >= size) cut_whole_characters(buf);
        return;
    case TYPE_ARRAY: snprintf(buf, size, "array(%u)", cell->count); return;
    case TYPE_BOOL: {
        const bool truth = cell ? cell->word != 0 : value == TRUE_VALUE;
        snprintf(buf, size, "%s", truth ? "true" : "false");
        return;
    }
    case TYPE_FUNCTION: snprintf(buf, size, "fn"); return;
    case TYPE_FIBER: {
        const FiberRecord* record = reinterpret_cast<const FiberRecord*>(cell->payload);
        snprintf(buf, size, "fiber %u", record ? record->id : 0u);
        return;
    }
    case TYPE_CLASS: {
        const ClassRecord* record = reinterpret_cast<const ClassRecord*>(cell->payload);
        snprintf(buf, size, "class %s", record && is_string(record->name) ? string_chars(record->name) : "?");
        return;
    }
    case TYPE_INSTANCE: {
        const InstanceRecord* record = reinterpret_cast<const InstanceRecord*>(cell->payload);
        const bool named = record && is_string(record->class_name);
        snprintf(buf, size, "%s {%u fields}", named ? string_chars(record->class_name) : "?",
                 record ? u32(record->field_count) : 0u);
        return;
    }
    default: {
        const u32 index = u32(std::countr_zero(m));
        snprintf(buf, size, "%s", index < 26 ? TYPE_NAMES[index] : "<unknown>");
        return;
    }
    }
}

u32 debug_child_count(const DebugValue* v) {
    if (v == nullptr || v->kind != DEBUG_VALUE_VALUE || !is_ptr(v->value) || is_nil(v->value)) return 0;
    const Value value = v->value;
    if (is_array(value)) return array_count(value);
    const u32 t = as_cell(value)->type;
    if (t == TYPE_OBJECT || t == TYPE_EXCEPTION) {
        const ObjectTable* table = object_table_of(value);
        return table ? table->count : 0;
    }
    if (t == TYPE_INSTANCE) {
        const InstanceRecord* record = instance_record(value);
        return record ? record->field_count : 0;
    }
    return 0;
}

void debug_visit_children(const DebugValue* parent, u32 first, u32 count, DebugChildVisitor visit, void* context) {
    if (parent == nullptr || parent->kind != DEBUG_VALUE_VALUE || !is_ptr(parent->value)) return;
    const Value value = parent->value;
    const u32 t = as_cell(value)->type;
    const u32 total = debug_child_count(parent);
    if (first >= total) return;
    const u32 end = count == 0 || count > total - first ? total : first + count;
    char name[DEBUG_NAME_MAX + 1];
    if (is_array(value)) {
        for (u32 i = first; i < end; i++) {
            snprintf(name, sizeof name, "[%u]", i);
            const DebugValue child = is_typed_array(value)
                                         ? DebugValue{DEBUG_VALUE_NUMBER, 0, typed_array_items(value)[i], 0}
                                         : of_value(array_items(value)[i]);
            visit(context, i, name, &child);
        }
    } else if (t == TYPE_OBJECT || t == TYPE_EXCEPTION) {
        // One walk over the slots: the entries before `first` are passed over on the way.
        SlotWalk walk = {object_table_of(value), 0};
        u32 i = 0;
        for (const ObjectSlot* slot = next_used_slot(&walk); slot && i < end; slot = next_used_slot(&walk), i++) {
            if (i < first) continue;
            entry_name(*slot, name, sizeof name);
            const DebugValue child = of_value(slot->value);
            visit(context, i, name, &child);
        }
    } else if (t == TYPE_INSTANCE) {
        const InstanceRecord* record = instance_record(value);
        for (u32 i = first; i < end; i++) {
            field_name(record, i, name, sizeof name);
            const DebugValue child = of_value(record->fields ? record->fields[i] : NULL_VALUE);
            visit(context, i, name, &child);
        }
    }
}

DebugValue debug_child_name(const DebugValue* parent, i32 index, char* name, size_t size) {
    if (name != nullptr && size > 0) name[0] = '\0';
    struct Found {
        DebugValue child;
        char* name;
        size_t size;
    } found = {DebugValue{}, name, size};
    if (index < 0) return DebugValue{};
    debug_visit_children(
        parent, u32(index), 1,
        [](void* context, u32, const char* child_name, const DebugValue* child) {
            Found* f = static_cast<Found*>(context);
            f->child = *child;
            if (f->name && f->size) snprintf(f->name, f->size, "%s", child_name);
        },
        &found);
    return found.child;
}

}  // namespace tarvik
