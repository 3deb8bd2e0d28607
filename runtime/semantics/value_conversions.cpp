// Conversions of Values into text, numbers and truth, and the value printers.
#include "runtime/semantics/convert.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/natives/registry.h"
#include "runtime/seams.h"
#include "runtime/text/strbuf.h"
#include "runtime/text/utf8.h"

namespace tarvik {

char value_text_buffer[VALUE_TEXT_BUFFER_SIZE];
i32 print_depth = 0;

namespace {

// The bytes of a string cell: inline in the payload, or the out-of-line buffer ("" when an
// out-of-line string has none).
inline const char* string_cell_bytes(const HeapCell* c) {
    if (c->flags & CELL_INLINE) return reinterpret_cast<const char*>(&c->payload);
    const char* p = reinterpret_cast<const char*>(c->payload);
    return p ? p : "";
}

// Copies text into buffer, cut to size - 1 bytes; returns buffer.
const char* copy_text(char* buffer, u64 size, const char* text) {
    if (size == 0) return buffer;
    u64 n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return buffer;
}

// The UTF-8 text of a code point into buffer, "?" when it cannot be encoded.
const char* char_text(u32 cp, char* buffer, u64 size) {
    char utf8[5];
    if (utf8_encode(cp, utf8) == 0) return copy_text(buffer, size, "?");
    return copy_text(buffer, size, utf8);
}

// Integral floats of magnitude up to 9e18 read as their integer.
inline bool float_is_integral_text(f64 d, i64* out) {
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return false;
    i64 n = i64(d);
    if (f64(n) != d) return false;
    *out = n;
    return true;
}

const char* float_text(f64 d, char* buffer, u64 size) {
    i64 n;
    if (float_is_integral_text(d, &n)) {
        format_int_digits(n, buffer);
        return buffer;
    }
    snprintf(buffer, size, "%g", d);
    return buffer;
}

// Pointers print as 16 upper-case hexadecimal digits; null prints as zeros.
void fprint_pointer(FILE* out, u64 address) { fprintf(out, "%016" PRIX64, address); }

void fprint_unknown_kind(FILE* out, const HeapCell* c) { fprintf(out, "[Unknown %d]", int(c->type)); }

void fprint_string_escaped(FILE* out, const HeapCell* c) {
    const char* s = string_cell_bytes(c);
    u32 n = c->count;
    if (!(c->flags & CELL_INLINE) && c->payload == 0) n = 0;
    for (u32 i = 0; i < n; i++) {
        char ch = s[i];
        if (ch != '\\' || i + 1 >= n) {
            fputc(ch, out);
            continue;
        }
        char next = s[i + 1];
        switch (next) {
        case 'n': fputc('\n', out); i++; break;
        case 'r': fputc('\r', out); i++; break;
        case 't': fputc('\t', out); i++; break;
        case '\\':
        case '"': fputc(next, out); i++; break;
        default: fputc('\\', out); fputc(next, out); i++; break;
        }
    }
}

void fprint_block(FILE* out, const HeapCell* c) {
    u32 size = u32(c->payload & 0xFF);
    const u8* data = reinterpret_cast<const u8*>(c->word);
    fputc('[', out);
    for (u32 i = 0; i < c->count; i++) {
        if (i > 0) fputs(", ", out);
        if (!data) continue;
        const u8* p = data + u64(i) * size;
        switch (size) {
        case 1: fprintf(out, "0x%02X", unsigned(p[0])); break;
        case 2: {
            u16 v;
            memcpy(&v, p, 2);
            fprintf(out, "0x%04X", unsigned(v));
            break;
        }
        case 4: {
            u32 v;
            memcpy(&v, p, 4);
            fprintf(out, "0x%08X", unsigned(v));
            break;
        }
        case 8: {
            u64 v;
            memcpy(&v, p, 8);
            fprintf(out, "0x%016" PRIX64, v);
            break;
        }
        default: break;
        }
    }
    fputc(']', out);
}

// Appends piece to buffer as far as size allows.
void append_piece(char* buffer, u64 size, u64* length, const char* piece) {
    if (size == 0) return;
    u64 n = strlen(piece);
    u64 room = size - 1 - *length;
    if (n > room) n = room;
    memcpy(buffer + *length, piece, n);
    *length += n;
    buffer[*length] = 0;
}

Value record_function_name(const HeapCell* c) {
    const FunctionRecord* r = reinterpret_cast<const FunctionRecord*>(c->payload);
    return r ? r->name : 0;
}

void record_print_function(FILE* out, const HeapCell* c) {
    const FunctionRecord* r = reinterpret_cast<const FunctionRecord*>(c->payload);
    Value name = value_print_hooks.function_name ? value_print_hooks.function_name(c) : 0;
    fprintf(out, "<fn(%d) Flags:%X Hash:%llX>", r ? int(r->arity) : 0, r ? unsigned(r->flags) : 0u,
            (unsigned long long)value_key(name));
}

}  // namespace

// Constant-initialised, so that hooks installed by other modules' start-up code stay.
ValuePrintHooks value_print_hooks = {record_function_name, record_print_function, nullptr};

const char* value_to_cstring(Value v, char* buffer, u64 size) {
    switch (value_tag(v)) {
    case TAG_INT: format_int_digits(immediate_int(v), buffer); return buffer;
    case TAG_BOOL: return immediate_bool(v) ? "true" : "false";
    case TAG_CHAR: return char_text(immediate_char(v), buffer, size);
    default: break;
    }
    if (v == 0) return "null";
    const HeapCell* c = as_cell(v);
    u32 type = c->type;
    if (type & TYPE_ARRAY) return "[array]";
    switch (type) {
    case TYPE_STRING: return string_cell_bytes(c);
    case TYPE_FUNCTION: {
        Value name = value_print_hooks.function_name ? value_print_hooks.function_name(c) : 0;
        return value_to_cstring(name, buffer, size);
    }
    case TYPE_NIL: return "null";
    case TYPE_CHAR: return char_text(u32(c->word), buffer, size);
    case TYPE_FLOAT: return float_text(cell_float(c), buffer, size);
    case TYPE_INT: format_int_digits(i64(c->word), buffer); return buffer;
    case TYPE_BOOL: return c->word ? "true" : "false";
    case TYPE_OBJECT: return "[object]";
    case TYPE_EXCEPTION: return "[exception]";
    default: return "[unknown]";
    }
}

i64 value_to_int(Value v) {
    u64 key;
    if (immediate_key(v, &key)) return i64(key);
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_CHAR:
    case TYPE_INT:
    case TYPE_BOOL: return i64(c->word);
    case TYPE_FLOAT: {
        f64 d = cell_float(c);
        // NaN fails both tests; -2^63 itself is in range and converts exactly.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
        return i64(d);
    }
    default: return 0;
    }
}

i64 value_to_int_parse(Value v) {
    if (is_string(v)) return strtoll(string_cell_bytes(as_cell(v)), nullptr, 10);
    return value_to_int(v);
}

f64 value_to_float(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return f64(immediate_int(v));
    case TAG_BOOL: return immediate_bool(v) ? 1.0 : 0.0;
    case TAG_CHAR: return f64(immediate_char(v));
    default: break;
    }
    if (v == 0) return 0.0;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_FLOAT: return cell_float(c);
    case TYPE_CHAR:
    case TYPE_INT:
    case TYPE_BOOL: return f64(i64(c->word));
    default: return 0.0;
    }
}

bool value_truthy(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return immediate_int(v) != 0;
    case TAG_BOOL: return immediate_bool(v);
    case TAG_CHAR: return immediate_char(v) != 0;
    default: break;
    }
    if (v == 0) return false;
    const HeapCell* c = as_cell(v);
    u32 type = c->type;
    if (type & TYPE_ARRAY) return c->count != 0;
    switch (type) {
    case TYPE_NIL: return false;
    case TYPE_FLOAT: return cell_float(c) != 0.0;  // NaN is true
    case TYPE_CHAR:
    case TYPE_INT:
    case TYPE_BOOL: return c->word != 0;
    case TYPE_STRING: return c->count != 0 && string_cell_bytes(c)[0] != 0;
    case TYPE_OBJECT: {
        const ObjectTable* t = reinterpret_cast<const ObjectTable*>(c->payload);
        return t != nullptr && t->count != 0;
    }
    default: return true;
    }
}

void type_mask_text(u32 mask, char* buffer, u64 size) {
    if (size == 0) return;
    buffer[0] = 0;
    if (mask == 0xFFFFFFFFu) {
        copy_text(buffer, size, "any");
        return;
    }
    struct Piece {
        u32 bit;
        const char* name;
    };
    // Plain types before the array part, then after it.
    static const Piece before[] = {
        {TYPE_NIL, "nil"},           {TYPE_INT, "int"},
        {TYPE_FLOAT, "float"},       {TYPE_STRING, "string"},
        {TYPE_CHAR, "char"},         {TYPE_BOOL, "bool"},
        {TYPE_FUNCTION, "function"}, {TYPE_BUILTIN, "builtin_function"},
        {TYPE_FFI_FUNCTION, "ffi_function"}, {TYPE_OBJECT, "object"},
        {TYPE_INSTANCE, "instance"}, {TYPE_CLASS, "class"},
        {TYPE_MODULE, "module"},     {TYPE_BLOCK, "block"},
    };
    static const Piece after[] = {
        {TYPE_FIBER, "fiber"},
        {TYPE_POINTER, "pointer"},
        {TYPE_EXCEPTION, "exception"},
        {TYPE_STREAM, "stream"},
    };
    const bool has_array = (mask & TYPE_ARRAY) != 0;
    // With the array bit, the low type bits describe the elements and are not plain types.
    const u32 element_bits = has_array ? (mask & 0xFFBFu) : 0;
    const u32 plain = has_array ? (mask & ~0xFFFFu) : mask;
    u64 length = 0;
    bool first = true;
    auto add = [&](const char* text) {
        if (!first) append_piece(buffer, size, &length, "|");
        append_piece(buffer, size, &length, text);
        first = false;
    };
    for (const Piece& p : before)
        if (plain & p.bit) add(p.name);
    if (has_array) {
        if (element_bits == 0) {
            add("array");
        } else {
            char inner[256];
            type_mask_text(element_bits, inner, sizeof inner);
            char wrapped[260];
            snprintf(wrapped, sizeof wrapped, "[%s]", inner);
            add(wrapped);
        }
    }
    for (const Piece& p : after)
        if (plain & p.bit) add(p.name);
    if (first) copy_text(buffer, size, "none");
}

void to_string_text(Value v, char* buffer, u64 size) {
    if (size == 0) return;
    char scratch[VALUE_TEXT_BUFFER_SIZE];
    switch (value_tag(v)) {
    case TAG_INT: value_to_cstring(v, buffer, size); return;
    case TAG_BOOL: copy_text(buffer, size, immediate_bool(v) ? "true" : "false"); return;
    case TAG_CHAR:
        snprintf(buffer, size, "'%s'", char_text(immediate_char(v), scratch, sizeof scratch));
        return;
    default: break;
    }
    if (v == 0) {
        copy_text(buffer, size, "nil");
        return;
    }
    const HeapCell* c = as_cell(v);
    u32 type = c->type;
    if (type & TYPE_ARRAY) {
        snprintf(buffer, size, "<array[%d]>", int(c->count));
        return;
    }
    switch (type) {
    case TYPE_NIL: copy_text(buffer, size, "nil"); return;
    case TYPE_BOOL: copy_text(buffer, size, c->word ? "true" : "false"); return;
    case TYPE_CHAR:
        snprintf(buffer, size, "'%s'", char_text(u32(c->word), scratch, sizeof scratch));
        return;
    case TYPE_INT:
    case TYPE_FLOAT: copy_text(buffer, size, value_to_cstring(v, scratch, sizeof scratch)); return;
    case TYPE_STRING: copy_text(buffer, size, string_cell_bytes(c)); return;
    case TYPE_OBJECT: copy_text(buffer, size, "<object>"); return;
    case TYPE_EXCEPTION: copy_text(buffer, size, "<exception>"); return;
    case TYPE_MODULE: copy_text(buffer, size, "<module>"); return;
    case TYPE_FUNCTION: copy_text(buffer, size, "<fn>"); return;
    case TYPE_BUILTIN: copy_text(buffer, size, builtin_name(c)); return;
    default: snprintf(buffer, size, "<unknown type %d>", int(type)); return;
    }
}

// ---- Printers ---------------------------------------------------------------------------

void fprint_object_table(FILE* out, const ObjectTable* table) {
    if (!table || !table->slots) return;
    fputc('{', out);
    bool first = true;
    for (u32 i = 0; i < table->capacity; i++) {
        const ObjectSlot& s = table->slots[i];
        if (s.state != SLOT_USED || s.key == 0 || s.value == 0) continue;
        if (!first) fputs(", ", out);
        first = false;
        fprint_value(out, s.key);
        fputs(": ", out);
        fprint_value(out, s.value);
    }
    fputc('}', out);
}

void fprint_array(FILE* out, Value v) {
    if (!is_array(v)) {
        fputs("<not-an-array>", out);
        return;
    }
    const HeapCell* c = as_cell(v);
    if (verbose_enabled) fprintf(out, " R:%d ", int(c->ref_count));
    fputc('[', out);
    if (c->flags & CELL_TYPED) {
        const f64* items = reinterpret_cast<const f64*>(c->payload);
        for (u32 i = 0; i < c->count; i++) {
            if (i > 0) fputs(", ", out);
            if (items) fprintf(out, "%.15g", items[i]);
        }
    } else {
        const Value* items = reinterpret_cast<const Value*>(c->payload);
        for (u32 i = 0; i < c->count; i++) {
            if (i > 0) fputs(", ", out);
            Value item = items ? items[i] : 0;
            if (verbose_enabled) {
                int refs = item == 0 ? 0 : is_ptr(item) ? int(as_cell(item)->ref_count) : -12;
                fprintf(out, " R:%d ", refs);
            }
            fprint_value(out, item);
        }
    }
    fputc(']', out);
}

namespace {

// "Class: NAME, {own member values}" and, with a resolved base, ". Proto (HASH)=" and the base.
void fprint_class(FILE* out, const HeapCell* c) {
    const ClassRecord* rec = reinterpret_cast<const ClassRecord*>(c->payload);
    if (!rec) {
        fputs("{}", out);
        return;
    }
    if (is_string(rec->name)) fprintf(out, "Class: %s, ", string_cell_bytes(as_cell(rec->name)));
    fputc('{', out);
    for (u16 i = 0; i < rec->member_count; i++) {
        if (i > 0) fputs(", ", out);
        fprint_value(out, rec->members[i].value);
    }
    fputc('}', out);
    if (rec->base != 0) {
        fprintf(out, ". Proto (%llX)=", (unsigned long long)rec->base_name_hash);
        fprint_value(out, rec->base);
    }
}

// "Instance: CLASSNAME, {fields}".
void fprint_instance(FILE* out, const HeapCell* c) {
    const InstanceRecord* rec = reinterpret_cast<const InstanceRecord*>(c->payload);
    if (!rec) {
        fputs("{}", out);
        return;
    }
    if (is_string(rec->class_name))
        fprintf(out, "Instance: %s, ", string_cell_bytes(as_cell(rec->class_name)));
    fputc('{', out);
    bool first = true;
    for (u16 i = 0; i < rec->field_count; i++) {
        // A slot left by a field that became a method or constant is no field any more.
        if (!class_slot_in_use(rec->class_value, i)) continue;
        if (!first) fputs(", ", out);
        first = false;
        fprint_value(out, rec->fields[i]);
    }
    fputc('}', out);
}

}  // namespace

void fprint_value(FILE* out, Value v) {
    if (print_depth >= PRINT_DEPTH_LIMIT) {
        fputs("...", out);
        return;
    }
    if (v == 0) return;
    struct DepthGuard {
        DepthGuard() { print_depth++; }
        ~DepthGuard() { print_depth--; }
    } guard;
    if (trace_enabled) fprintf(out, "R:%d ", is_ptr(v) ? int(as_cell(v)->ref_count) : 1);
    char buffer[VALUE_TEXT_BUFFER_SIZE];
    switch (value_tag(v)) {
    case TAG_INT: fprintf(out, "%lld", (long long)immediate_int(v)); return;
    case TAG_BOOL: fputs(immediate_bool(v) ? "true" : "false", out); return;
    case TAG_CHAR: fputs(char_text(immediate_char(v), buffer, sizeof buffer), out); return;
    default: break;
    }
    const HeapCell* c = as_cell(v);
    u32 type = c->type;
    if (type & TYPE_ARRAY) {
        fprint_array(out, v);
        return;
    }
    switch (type) {
    case TYPE_NIL: fputs("nil", out); return;
    case TYPE_CHAR: fputs(char_text(u32(c->word), buffer, sizeof buffer), out); return;
    case TYPE_FLOAT: fprintf(out, "%.15g", value_to_float(v)); return;
    case TYPE_INT: fprintf(out, "%lld", (long long)i64(c->word)); return;
    case TYPE_STRING: fprint_string_escaped(out, c); return;
    case TYPE_OBJECT:
        fprint_object_table(out, reinterpret_cast<const ObjectTable*>(c->payload));
        return;
    case TYPE_BOOL: fputs(c->word ? "true" : "false", out); return;
    case TYPE_BLOCK: fprint_block(out, c); return;
    case TYPE_BOUND_METHOD: fputs("<bound method>", out); return;
    case TYPE_POINTER: fprint_pointer(out, c->word); return;
    case TYPE_FFI_FUNCTION: fputs("<ffi-fn>", out); return;
    case TYPE_STREAM: fprintf(out, "<stream FD: %d>", int(stream_cell_descriptor(c))); return;
    case TYPE_DESTROYED: fputs("<unknown/unused>", out); return;
    case TYPE_FUNCTION:
        if (value_print_hooks.print_function) value_print_hooks.print_function(out, c);
        else fprint_unknown_kind(out, c);
        return;
    case TYPE_BUILTIN: fputs(builtin_name(c), out); return;
    case TYPE_MODULE:
        if (const char* name = seams.modules.module_name(c)) fprintf(out, "<module %s> ", name);
        else fprint_unknown_kind(out, c);
        return;
    case TYPE_EXCEPTION:
        if (value_print_hooks.print_exception) value_print_hooks.print_exception(out, c);
        else fprint_unknown_kind(out, c);
        return;
    case TYPE_CLASS: fprint_class(out, c); return;
    case TYPE_INSTANCE: fprint_instance(out, c); return;
    case TYPE_FIBER: {
        const FiberRecord* f = reinterpret_cast<const FiberRecord*>(c->payload);
        fprintf(out, "fiber [%d]", f ? int(f->id) : -1);
        return;
    }
    default: fprint_unknown_kind(out, c); return;
    }
}

void print_value(Value v) { fprint_value(stdout, v); }
void print_array(Value v) { fprint_array(stdout, v); }
void print_object_table(const ObjectTable* table) { fprint_object_table(stdout, table); }

void print_value_debug(Value v) {
    FILE* out = stdout;
    if (v == 0) {
        fputs("Value is NULL\n", out);
        return;
    }
    switch (value_tag(v)) {
    case TAG_INT:
        fputs("DBG-VAL: [", out);
        fprint_pointer(out, v);
        fputs("] type int <boxed>. Value:", out);
        fprint_value(out, v);
        fputc('\n', out);
        return;
    case TAG_BOOL:
        fputs("DBG-VAL: [", out);
        fprint_pointer(out, v);
        fprintf(out, "] type bool. Value: %s\n", immediate_bool(v) ? "true" : "false");
        return;
    case TAG_CHAR:
        fputs("DBG-VAL: [", out);
        fprint_pointer(out, v);
        fprintf(out, "] type char. Value: %d\n", int(immediate_char(v)));
        return;
    default: break;
    }
    const HeapCell* c = as_cell(v);
    fputs("DBG-VAL: [", out);
    fprint_pointer(out, v);
    fprintf(out, "] type %s. Refs %d Static %d. Alloc: %d Value:", type_name_of(v),
            int(c->ref_count), int(c->flags & CELL_STATIC), (c->flags & CELL_LIVE) ? 1 : 0);
    fprint_value(out, v);
    fputc('\n', out);
}

}  // namespace tarvik
