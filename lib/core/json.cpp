// The Json module (module 5): reading, writing, querying and merging JSON.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "lib/core/json_paths.h"
#include "lib/core/json_reader.h"
#include "lib/core/json_writer.h"
#include "runtime/native_api.h"

#include <cstring>

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_JSON;

// ---- Reading ------------------------------------------------------------------------------

Value json_parse(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    JsonReader r;
    json_reader_init(&r, text->data(), text->size());
    Value v = json_read_document(&r);
    if (v != NULL_VALUE) return v;
    if (r.node_limit_hit)
        return native_raise(ERR_RUNTIME, "Json.Parse: input exceeds the maximum node count (MAX_JSON_NODES)");
    return nil_value();
}

Value json_is_valid(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return make_bool(false);
    JsonReader r;
    json_reader_init(&r, text->data(), text->size());
    Value v = json_read_document(&r);
    if (v == NULL_VALUE) return make_bool(false);
    release_value(v);
    return make_bool(true);
}

Value json_parse_lines(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    Value out = new_array(8);
    if (!is_array(out)) return NULL_VALUE;
    const char* p = text->data();
    const char* end = p + text->size();
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* line_end = nl ? nl : end;
        const char* next = nl ? nl + 1 : end;
        const char* e = line_end;
        if (e > p && e[-1] == '\r') e--;
        bool blank = true;
        for (const char* q = p; q < e; q++) {
            if (*q != ' ' && *q != '\t') {
                blank = false;
                break;
            }
        }
        if (!blank) {
            JsonReader r;
            json_reader_init(&r, p, size_t(e - p));
            Value v = json_read_document(&r);
            if (v == NULL_VALUE) {
                release_value(out);
                return nil_value();
            }
            const u32 before = array_count(out);
            array_push(out, v, 0);
            if (array_count(out) == before) {
                release_value(v);
                release_value(out);
                return NULL_VALUE;
            }
        }
        p = next;
    }
    return out;
}

// Fills a new instance of cls from the members of obj that name its fields.
Value instance_from_object(Value cls, Value obj) {
    Value inst = new_instance(cls);
    if (!is_instance(inst)) return inst;
    ClassRecord* rec = linked_class_record(cls);
    InstanceRecord* ir = instance_record(inst);
    ObjectTable* table = object_table_of(obj);
    for (u16 i = 0; i < rec->linked_count; i++) {
        const ClassMember& m = rec->linked_members[i];
        if (m.kind != MEMBER_FIELD || m.slot >= ir->field_count || ir->fields == nullptr) continue;
        Value v = object_table_get(table, m.name_hash);
        if (v == 0) continue;
        retain_value(v);
        Value old = ir->fields[m.slot];
        ir->fields[m.slot] = v;
        release_value(old);
    }
    return inst;
}

Value json_deserialize(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    Value cls = arg(args, argc, 1);
    if (!text || !is_class(cls)) return nil_value();
    JsonReader r;
    json_reader_init(&r, text->data(), text->size());
    Value v = json_read_document(&r);
    if (v == NULL_VALUE) return nil_value();
    Value result = nil_value();
    if (is_cell_of(v, TYPE_OBJECT)) {
        result = instance_from_object(cls, v);
    } else if (is_array(v) && !is_typed_array(v)) {
        const u32 n = array_count(v);
        Value out = new_array(i32(n));
        bool ok = is_array(out);
        for (u32 i = 0; ok && i < n; i++) {
            Value item = array_items(v)[i];
            if (!is_cell_of(item, TYPE_OBJECT)) {
                ok = false;
                break;
            }
            Value inst = instance_from_object(cls, item);
            const u32 before = array_count(out);
            array_push(out, inst, 0);
            if (array_count(out) == before) {
                release_value(inst);
                ok = false;
            }
        }
        if (ok) {
            result = out;
        } else {
            release_value(out);
        }
    }
    release_value(v);
    return result;
}

// ---- Writing ------------------------------------------------------------------------------

// The messages of one writing native: a reference cycle, too deep a nesting, too long a text.
struct WriteMessages {
    const char* cycle;
    const char* depth;
    const char* too_long;
};

constexpr WriteMessages STRINGIFY_MESSAGES = {
    "Json.Stringify: value contains a reference cycle",
    "Json.Stringify: value nesting exceeds the maximum depth",
    "Json.Stringify: output exceeds the maximum text size (128 MiB)",
};
constexpr WriteMessages CANONICALIZE_MESSAGES = {
    "Json.Canonicalize: value contains a reference cycle",
    "Json.Canonicalize: value nesting exceeds the maximum depth",
    "Json.Canonicalize: output exceeds the maximum text size (128 MiB)",
};
constexpr WriteMessages LINES_MESSAGES = {
    "Json.StringifyLines: element contains a reference cycle",
    "Json.StringifyLines: element nesting exceeds the maximum depth",
    "Json.StringifyLines: output exceeds the maximum text size (128 MiB)",
};

// Ends a write: the text as a new string, or the writer's error raised and nothing.
Value finish_write(JsonWriter* w, const WriteMessages& messages) {
    const u32 error = w->error;
    if (error == JSON_WRITE_OK) {
        Value s = json_writer_take_string(w);
        return is_nil(s) ? NULL_VALUE : s;
    }
    json_writer_free(w);
    switch (error) {
    case JSON_WRITE_CYCLE: return native_raise(ERR_RUNTIME, "%s", messages.cycle);
    case JSON_WRITE_DEPTH: return native_raise(ERR_NESTING, "%s", messages.depth);
    case JSON_WRITE_TOO_LONG: return native_raise(ERR_RUNTIME, "%s", messages.too_long);
    default: return NULL_VALUE;  // out of memory, already raised
    }
}

// Whether Stringify's second argument asks for indentation: an int other than 0 or true.
bool pretty_requested(Value* args, u32 argc) {
    if (argc < 2) return false;
    Value v = args[1];
    if (is_int(v)) return int_of(v) != 0;
    if (is_immediate_bool(v)) return immediate_bool(v);
    if (is_cell_of(v, TYPE_BOOL)) return as_cell(v)->word != 0;
    return false;
}

Value json_stringify(Value* args, u32 argc) {
    JsonWriter writer;
    JsonWriter* w = &writer;
    json_writer_init(w, pretty_requested(args, argc), false);
    json_write_value(w, arg(args, argc, 0), 0, 0);
    return finish_write(w, STRINGIFY_MESSAGES);
}

Value json_canonicalize(Value* args, u32 argc) {
    JsonWriter writer;
    JsonWriter* w = &writer;
    json_writer_init(w, false, true);
    json_write_value(w, arg(args, argc, 0), 0, 0);
    return finish_write(w, CANONICALIZE_MESSAGES);
}

Value json_stringify_lines(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return nil_value();
    JsonWriter writer;
    JsonWriter* w = &writer;
    json_writer_init(w, false, false);
    const bool typed = is_typed_array(a);
    for (u32 i = 0; i < array_count(a) && !w->error; i++) {
        if (i) json_write_raw(w, "\n", 1);
        if (typed) {
            Value f = new_float(typed_array_items(a)[i]);
            json_write_value(w, f, 0, 0);
            release_value(f);
        } else {
            json_write_value(w, array_items(a)[i], 0, 0);
        }
    }
    return finish_write(w, LINES_MESSAGES);
}

// ---- Paths, merge and diff -----------------------------------------------------------------

bool parse_path_arg(Value* args, u32 argc, u32 i, JsonPath* path) {
    auto text = arg_string(args, argc, i);
    return text && json_path_parse(*text, path);
}

Value json_fast_select(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    JsonPath path;
    if (!text || !parse_path_arg(args, argc, 1, &path)) return nil_value();
    JsonReader r;
    json_reader_init(&r, text->data(), text->size());
    Value v = json_select_stream(&r, path, 0);
    if (native_failed()) {
        if (v != NULL_VALUE) release_value(v);
        return NULL_VALUE;
    }
    return v == NULL_VALUE ? nil_value() : v;
}

Value json_find(Value* args, u32 argc) {
    JsonPath path;
    if (!parse_path_arg(args, argc, 0, &path)) return nil_value();
    Value v = json_path_find(path, 0, arg(args, argc, 1));
    return v == NULL_VALUE ? nil_value() : v;
}

Value json_exists(Value* args, u32 argc) {
    JsonPath path;
    if (!parse_path_arg(args, argc, 0, &path)) return make_bool(false);
    Value v = json_path_find(path, 0, arg(args, argc, 1));
    if (v == NULL_VALUE) return make_bool(false);
    release_value(v);
    return make_bool(true);
}

Value json_set(Value* args, u32 argc) {
    JsonPath path;
    if (!parse_path_arg(args, argc, 1, &path)) return make_bool(false);
    const bool ok = json_path_set(arg(args, argc, 0), path, arg(args, argc, 2));
    if (native_failed()) return NULL_VALUE;
    return make_bool(ok);
}

Value json_remove(Value* args, u32 argc) {
    JsonPath path;
    if (!parse_path_arg(args, argc, 1, &path)) return make_bool(false);
    const bool removed = json_path_remove(arg(args, argc, 0), path);
    if (native_failed()) return NULL_VALUE;
    return make_bool(removed);
}

Value json_merge(Value* args, u32 argc) {
    Value target = arg(args, argc, 0), patch = arg(args, argc, 1);
    if (!is_cell_of(target, TYPE_OBJECT) || !is_cell_of(patch, TYPE_OBJECT)) return make_bool(false);
    json_merge_patch(target, patch, 0);
    if (native_failed()) return NULL_VALUE;
    return make_bool(true);
}

Value json_diff(Value* args, u32 argc) {
    Value a = arg(args, argc, 0), b = arg(args, argc, 1);
    if (!is_cell_of(a, TYPE_OBJECT) || !is_cell_of(b, TYPE_OBJECT)) return nil_value();
    Value d = json_diff_objects(a, b, 0);
    if (native_failed()) {
        release_value(d);
        return NULL_VALUE;
    }
    return d;
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Parse", NATIVE_PURE, 1, 0, json_parse,
        sig<TYPE_ANY, TYPE_STRING>),
    /*  1 */ native("Stringify", NATIVE_PURE, 1, 1, json_stringify,
        sig<TYPE_STRING, TYPE_ANY, TYPE_INT | TYPE_BOOL>),
    /*  2 */ native("FastSelect", NATIVE_PURE, 2, 0, json_fast_select,
        sig<TYPE_ANY, TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("Find", NATIVE_PURE, 2, 0, json_find,
        sig<TYPE_ANY, TYPE_STRING, TYPE_ANY>),
    /*  4 */ native("Exists", NATIVE_PURE, 2, 0, json_exists,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ANY>),
    /*  5 */ native("IsValid", NATIVE_PURE, 1, 0, json_is_valid,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  6 */ native("Set", 0, 3, 0, json_set,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_STRING, TYPE_ANY>),
    /*  7 */ native("Remove", 0, 2, 0, json_remove,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_STRING>),
    /*  8 */ native("ParseLines", NATIVE_PURE, 1, 0, json_parse_lines,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  9 */ native("StringifyLines", NATIVE_PURE, 1, 0, json_stringify_lines,
        sig<TYPE_STRING, TYPE_ARRAY>),
    /* 10 */ native("Canonicalize", NATIVE_PURE, 1, 0, json_canonicalize,
        sig<TYPE_STRING, TYPE_ANY>),
    /* 11 */ native("Deserialize", 0, 2, 0, json_deserialize,
        sig<TYPE_ANY, TYPE_STRING, TYPE_CLASS>),
    /* 12 */ native("Merge", 0, 2, 0, json_merge,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_ANY>),
    /* 13 */ native("Diff", 0, 2, 0, json_diff,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_JSON = native_module<MODULE_NUMBER_JSON, rows>("Json");

}  // namespace tarvik
