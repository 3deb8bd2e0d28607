#include "lib/core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tarvik {

namespace {

constexpr char BLANKS[129] =
    "                                                                "
    "                                                                ";

// Bytes written as an escape: the quote, the backslash and every control byte below 0x20.
struct EscapeTable {
    bool escape[256];
    constexpr EscapeTable() : escape() {
        for (int i = 0; i < 0x20; i++) escape[i] = true;
        escape[u8('"')] = true;
        escape[u8('\\')] = true;
    }
};
constexpr EscapeTable ESCAPES;

// Makes room for n more bytes; false (with the error set) when the text would pass the
// limit or the buffer cannot grow.
bool reserve(JsonWriter* w, u64 n) {
    if (w->error) return false;
    const u64 need = w->length + n;
    if (need > JSON_MAX_OUTPUT) {
        w->error = JSON_WRITE_TOO_LONG;
        return false;
    }
    if (need <= w->capacity) return true;
    u64 cap = w->capacity ? w->capacity : 128;
    while (cap < need) cap *= 2;
    if (cap > JSON_MAX_OUTPUT + 1) cap = JSON_MAX_OUTPUT + 1;
    const u64 before = heap_allocated_total;
    void* grown = counted_realloc(w->data, i64(cap));
    if (grown == w->data && heap_allocated_total == before) {
        w->error = JSON_WRITE_NO_MEMORY;
        return false;
    }
    if (grown == nullptr) {
        w->error = JSON_WRITE_NO_MEMORY;
        return false;
    }
    w->data = static_cast<char*>(grown);
    w->capacity = cap;
    return true;
}

inline void put(JsonWriter* w, const char* bytes, u64 n) {
    if (w->length + n <= w->capacity && !w->error) {
        memcpy(w->data + w->length, bytes, n);
        w->length += n;
        return;
    }
    if (!reserve(w, n)) return;
    memcpy(w->data + w->length, bytes, n);
    w->length += n;
}

inline void put_char(JsonWriter* w, char c) {
    if (w->length < w->capacity && !w->error) {
        w->data[w->length++] = c;
        return;
    }
    if (!reserve(w, 1)) return;
    w->data[w->length++] = c;
}

void put_indent(JsonWriter* w, u32 level) {
    u64 n = u64(level) * 2;
    while (n > 0 && !w->error) {
        const u64 piece = n < 128 ? n : 128;
        put(w, BLANKS, piece);
        n -= piece;
    }
}

void put_newline_indent(JsonWriter* w, u32 level) {
    put_char(w, '\n');
    put_indent(w, level);
}

void put_int(JsonWriter* w, i64 v) {
    char digits[24];
    const u32 n = format_int_digits(v, digits);
    put(w, digits, n);
}

void put_float(JsonWriter* w, f64 d) {
    if (!std::isfinite(d)) {
        put(w, "null", 4);
        return;
    }
    // The shortest text with 17 significant digits, as printf's "%.17g" writes it.
    char text[64];
    const auto res = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 17);
    put(w, text, u64(res.ptr - text));
}

inline bool is_container(Value v) {
    if (!is_ptr(v)) return false;
    const u32 t = as_cell(v)->type;
    return (t & TYPE_ARRAY) || t == TYPE_OBJECT || t == TYPE_INSTANCE;
}

// The key text of an object entry: a string's bytes, "null" for an entry stored without a
// key, and the usual value text for any other key.
const char* key_text(Value key, char* buffer, u64* length) {
    if (is_string(key)) {
        *length = string_length(key);
        return string_chars(key);
    }
    const char* t = key == 0 ? "null" : value_to_cstring(key, buffer, 64);
    *length = strlen(t);
    return t;
}

struct Member {
    const char* key;
    u64 key_length;
    Value value;
};

bool member_less(const Member& a, const Member& b) {
    // strcmp order: the texts up to their first NUL, as unsigned bytes.
    return strcmp(a.key, b.key) < 0;
}

void write_members(JsonWriter* w, std::vector<Member>& members, u32 level, u32 depth) {
    if (w->sort_keys) std::sort(members.begin(), members.end(), member_less);
    put_char(w, '{');
    bool first = true;
    for (const Member& m : members) {
        if (w->error) return;
        if (!first) put_char(w, ',');
        first = false;
        if (w->pretty) put_newline_indent(w, level + 1);
        json_write_quoted(w, m.key, m.key_length);
        if (w->pretty)
            put(w, ": ", 2);
        else
            put_char(w, ':');
        json_write_value(w, m.value, level + 1, depth + 1);
    }
    if (w->pretty && !members.empty()) put_newline_indent(w, level);
    put_char(w, '}');
}

void write_object(JsonWriter* w, Value v, u32 level, u32 depth) {
    ObjectTable* table = object_table_of(v);
    if (table == nullptr || table->count == 0) {
        put(w, "{}", 2);
        return;
    }
    if (!w->sort_keys) {
        // Table order, written straight from the slots.
        put_char(w, '{');
        bool first = true;
        const u32 capacity = table->capacity;
        for (u32 i = 0; i < capacity; i++) {
            const ObjectSlot& slot = table->slots[i];
            if (slot.state != SLOT_USED) continue;
            if (w->error) return;
            if (!first) put_char(w, ',');
            first = false;
            if (w->pretty) put_newline_indent(w, level + 1);
            char buffer[64];
            u64 n = 0;
            const char* k = key_text(slot.key, buffer, &n);
            json_write_quoted(w, k, n);
            if (w->pretty)
                put(w, ": ", 2);
            else
                put_char(w, ':');
            json_write_value(w, slot.value, level + 1, depth + 1);
        }
        if (w->pretty) put_newline_indent(w, level);
        put_char(w, '}');
        return;
    }
    std::vector<Member> members;
    std::vector<std::string> owned_keys;  // texts of keys that are not strings
    members.reserve(table->count);
    owned_keys.reserve(4);
    for (u32 i = 0; i < table->capacity; i++) {
        const ObjectSlot& slot = table->slots[i];
        if (slot.state != SLOT_USED) continue;
        char buffer[64];
        u64 n = 0;
        const char* k = key_text(slot.key, buffer, &n);
        if (k == buffer) {
            owned_keys.emplace_back(k, n);
            k = owned_keys.back().c_str();
        }
        members.push_back({k, n, slot.value});
    }
    // owned_keys was reserved ahead only for a few; when it grew, earlier pointers moved.
    if (owned_keys.size() > 4) {
        size_t j = 0;
        for (u32 i = 0, m = 0; i < table->capacity; i++) {
            const ObjectSlot& slot = table->slots[i];
            if (slot.state != SLOT_USED) continue;
            if (!is_string(slot.key) && slot.key != 0) members[m].key = owned_keys[j++].c_str();
            m++;
        }
    }
    write_members(w, members, level, depth);
}

void write_instance(JsonWriter* w, Value v, u32 level, u32 depth) {
    InstanceRecord* inst = instance_record(v);
    Value cls = inst->class_value;
    if (!is_class(cls)) {
        put(w, "null", 4);
        return;
    }
    ClassRecord* rec = linked_class_record(cls);
    std::vector<Member> members;
    for (u16 i = 0; i < rec->linked_count; i++) {
        const ClassMember& m = rec->linked_members[i];
        if (m.kind != MEMBER_FIELD || !is_string(m.name) || m.slot >= inst->field_count) continue;
        Value field = inst->fields ? inst->fields[m.slot] : 0;
        members.push_back({string_chars(m.name), string_length(m.name), field});
    }
    if (members.empty()) {
        put(w, "{}", 2);
        return;
    }
    write_members(w, members, level, depth);
}

void write_array(JsonWriter* w, Value v, u32 level, u32 depth) {
    const u32 n = array_count(v);
    if (n == 0) {
        put(w, "[]", 2);
        return;
    }
    put_char(w, '[');
    const bool typed = is_typed_array(v);
    for (u32 i = 0; i < array_count(v) && i < n; i++) {
        if (w->error) return;
        if (i) put_char(w, ',');
        if (w->pretty) put_newline_indent(w, level + 1);
        if (typed)
            put_float(w, typed_array_items(v)[i]);
        else
            json_write_value(w, array_items(v)[i], level + 1, depth + 1);
    }
    if (w->pretty) put_newline_indent(w, level);
    put_char(w, ']');
}

}  // namespace

void json_writer_init(JsonWriter* w, bool pretty, bool sort_keys) {
    w->data = nullptr;
    w->length = 0;
    w->capacity = 0;
    w->pretty = pretty ? 1 : 0;
    w->sort_keys = sort_keys ? 1 : 0;
    w->error = JSON_WRITE_OK;
    w->data = static_cast<char*>(counted_calloc(128));
    if (w->data == nullptr)
        w->error = JSON_WRITE_NO_MEMORY;
    else
        w->capacity = 128;
}

void json_write_raw(JsonWriter* w, const char* bytes, u64 n) { put(w, bytes, n); }

void json_write_quoted(JsonWriter* w, const char* bytes, u64 n) {
    const void* nul = memchr(bytes, 0, n);
    if (nul) n = u64(static_cast<const char*>(nul) - bytes);
    put_char(w, '"');
    u64 i = 0;
    while (i < n && !w->error) {
        u64 j = i;
        while (j < n && !ESCAPES.escape[u8(bytes[j])]) j++;
        if (j > i) put(w, bytes + i, j - i);
        if (j >= n) break;
        const u8 c = u8(bytes[j]);
        char esc[8];
        switch (c) {
        case '"': put(w, "\\\"", 2); break;
        case '\\': put(w, "\\\\", 2); break;
        case 0x08: put(w, "\\b", 2); break;
        case 0x09: put(w, "\\t", 2); break;
        case 0x0A: put(w, "\\n", 2); break;
        case 0x0C: put(w, "\\f", 2); break;
        case 0x0D: put(w, "\\r", 2); break;
        default: {
            static const char HEX[] = "0123456789ABCDEF";
            esc[0] = '\\';
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = HEX[c >> 4];
            esc[5] = HEX[c & 15];
            put(w, esc, 6);
        }
        }
        i = j + 1;
    }
    put_char(w, '"');
}

void json_write_value(JsonWriter* w, Value v, u32 level, u32 depth) {
    if (w->error) return;
    if (depth > JSON_MAX_DEPTH) {
        w->error = JSON_WRITE_DEPTH;
        return;
    }
    switch (value_tag(v)) {
    case TAG_INT: put_int(w, immediate_int(v)); return;
    case TAG_BOOL:
        if (immediate_bool(v))
            put(w, "true", 4);
        else
            put(w, "false", 5);
        return;
    case TAG_CHAR: put(w, "null", 4); return;
    default: break;
    }
    if (v == 0) {
        put(w, "null", 4);
        return;
    }
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_INT: put_int(w, i64(c->word)); return;
    case TYPE_FLOAT: put_float(w, cell_float(c)); return;
    case TYPE_BOOL:
        if (c->word)
            put(w, "true", 4);
        else
            put(w, "false", 5);
        return;
    case TYPE_STRING: json_write_quoted(w, string_chars(c), c->count); return;
    default: break;
    }
    if (!is_container(v) || (c->type == TYPE_INSTANCE && c->payload == 0)) {
        put(w, "null", 4);
        return;
    }
    for (u32 d = 0; d < depth; d++) {
        if (w->ancestors[d] == v) {
            w->error = JSON_WRITE_CYCLE;
            return;
        }
    }
    w->ancestors[depth] = v;
    if (c->type & TYPE_ARRAY)
        write_array(w, v, level, depth);
    else if (c->type == TYPE_OBJECT)
        write_object(w, v, level, depth);
    else
        write_instance(w, v, level, depth);
}

void json_writer_free(JsonWriter* w) {
    if (w->data) counted_free(w->data);
    w->data = nullptr;
    w->length = 0;
    w->capacity = 0;
}

Value json_writer_take_string(JsonWriter* w) {
    Value s = new_string_from(w->data ? w->data : "", u32(w->length));
    json_writer_free(w);
    return s;
}

}  // namespace tarvik
