#include "lib/core/json_paths.h"

#include <cstring>

namespace tarvik {

namespace {

inline bool is_object(Value v) { return is_cell_of(v, TYPE_OBJECT); }

JsonPathSegment name_segment(std::string_view key) {
    return JsonPathSegment{std::string(key), -1, name_key(key)};
}

// Appends an owned result to a wildcard's array; false (both released) past the limit.
bool add_result(Value out, Value r) {
    if (array_count(out) >= JSON_WILDCARD_MAX_RESULTS) {
        release_value(r);
        return false;
    }
    const u32 before = array_count(out);
    array_push(out, r, 0);
    if (array_count(out) == before) {
        release_value(r);
        return false;
    }
    return true;
}

// Element i of an array as a new reference (typed arrays box their doubles).
Value element_of(Value a, u32 i) {
    if (is_typed_array(a)) return new_float(typed_array_items(a)[i]);
    Value v = array_items(a)[i];
    if (v == 0) return retained(nil_value());
    retain_value(v);
    return v;
}

// Reads the key string at the cursor without marking the reader failed; NULL_VALUE when it
// cannot be read.
Value read_key(JsonReader* r) {
    if (r->cursor >= r->end || *r->cursor != '"') return NULL_VALUE;
    const u32 failed = r->failed;
    Value k = json_read_string(r);
    if (k == NULL_VALUE) r->failed = failed;
    return k;
}

inline bool at(JsonReader* r, char c) { return r->cursor < r->end && *r->cursor == c; }

// After an item of an array or object: true, with the cursor past it, when a comma follows.
bool past_comma(JsonReader* r) {
    json_skip_whitespace(r);
    if (!at(r, ',')) return false;
    r->cursor++;
    return true;
}

// Skips one value; a skipper that fails ends the selection.
bool skip(JsonReader* r, u32 depth) {
    if (!json_skip_value(r, depth)) {
        r->failed = 1;
        return false;
    }
    return true;
}

}  // namespace

bool json_path_parse(std::string_view text, JsonPath* path) {
    path->clear();
    // A path is text: it ends at its first NUL byte.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.size() > JSON_PATH_MAX_TEXT) return false;
    size_t p = 0;
    const size_t n = text.size();
    if (p < n && text[p] == '$') {
        p++;
        if (p < n && text[p] == '.') p++;
    }
    while (p < n) {
        if (path->size() >= JSON_PATH_MAX_SEGMENTS) return false;
        const size_t pass_start = p;
        if (text[p] != '[') {
            size_t q = p;
            while (q < n && text[q] != '.' && text[q] != '[') q++;
            if (q - p > JSON_PATH_MAX_NAME) return false;
            if (q > p) path->push_back(name_segment(text.substr(p, q - p)));
            p = q;
        } else {
            if (p + 1 >= n) return false;
            const char c = text[p + 1];
            if (c == '\'' || c == '"') {
                size_t q = p + 2;
                while (q < n && text[q] != c) q++;
                if (q - (p + 2) > JSON_PATH_MAX_NAME) return false;
                path->push_back(name_segment(text.substr(p + 2, q - (p + 2))));
                p = q;
                if (p < n && text[p] == c) p++;
                if (p < n && text[p] == ']') p++;
            } else if (c == '*') {
                path->push_back(JsonPathSegment{std::string(), -2, 0});
                p += 2;
                if (p < n && text[p] == ']') p++;
            } else if (c >= '0' && c <= '9') {
                size_t q = p + 1;
                u64 v = 0;
                while (q < n && text[q] >= '0' && text[q] <= '9') {
                    v = v * 10 + u64(text[q] - '0');
                    if (v >= (u64(1) << 31)) return false;
                    q++;
                }
                path->push_back(JsonPathSegment{std::string(), i32(v), 0});
                p = q;
                if (p < n && text[p] == ']') p++;
            } else {
                return false;
            }
            if (p < n && text[p] == '*' && (p + 1 == n || text[p + 1] == '.')) {
                if (path->size() >= JSON_PATH_MAX_SEGMENTS) return false;
                path->push_back(name_segment("*"));
                p++;
            }
        }
        if (p < n && text[p] == '.') p++;
        if (p == pass_start) return false;
    }
    return true;
}

Value json_path_find(const JsonPath& path, size_t i, Value v) {
    if (v == 0) return NULL_VALUE;
    if (i == path.size()) return retained(v);
    const JsonPathSegment& seg = path[i];
    if (seg.is_object_wildcard() && is_object(v)) {
        Value out = new_array(8);
        if (!is_array(out)) return NULL_VALUE;
        for (u32 s = 0;; s++) {
            ObjectTable* t = object_table_of(v);
            if (t == nullptr || s >= t->capacity) break;
            if (t->slots[s].state != SLOT_USED) continue;
            Value r = json_path_find(path, i + 1, t->slots[s].value == 0 ? nil_value() : t->slots[s].value);
            if (r != NULL_VALUE && !add_result(out, r)) {
                release_value(out);
                return NULL_VALUE;
            }
        }
        return out;
    }
    if (seg.is_array_wildcard() && is_array(v)) {
        Value out = new_array(8);
        if (!is_array(out)) return NULL_VALUE;
        for (u32 e = 0; e < array_count(v); e++) {
            Value item = element_of(v, e);
            Value r = json_path_find(path, i + 1, item);
            release_value(item);
            if (r != NULL_VALUE && !add_result(out, r)) {
                release_value(out);
                return NULL_VALUE;
            }
        }
        return out;
    }
    if (seg.is_name() && (is_object(v) || is_instance(v))) {
        Value child = get_member_by_hash(v, seg.hash);
        if (child == 0) return NULL_VALUE;
        return json_path_find(path, i + 1, child);
    }
    if (seg.is_index() && is_array(v) && u32(seg.index) < array_count(v)) {
        Value item = element_of(v, u32(seg.index));
        Value r = json_path_find(path, i + 1, item);
        release_value(item);
        return r;
    }
    return NULL_VALUE;
}

Value json_select_stream(JsonReader* r, const JsonPath& path, size_t i) {
    if (r->failed) return NULL_VALUE;
    if (i == path.size()) return json_read_value(r, 0);
    // The text cannot nest deeper than a reader accepts.
    if (i > JSON_MAX_DEPTH) return NULL_VALUE;
    const u32 depth = u32(i) + 1;
    json_skip_whitespace(r);
    const JsonPathSegment& seg = path[i];
    const bool wildcard = seg.is_object_wildcard() || seg.is_array_wildcard();
    if (wildcard) {
        const bool object = seg.is_object_wildcard();
        if (!at(r, object ? '{' : '[')) return NULL_VALUE;
        r->cursor++;
        Value out = new_array(8);
        if (!is_array(out)) return NULL_VALUE;
        for (;;) {
            json_skip_whitespace(r);
            if (r->cursor >= r->end || at(r, object ? '}' : ']')) break;
            if (object) {
                Value key = read_key(r);
                if (key == NULL_VALUE) break;
                release_value(key);
                json_skip_whitespace(r);
                if (!at(r, ':')) break;
                r->cursor++;
                json_skip_whitespace(r);
            }
            const char* value_start = r->cursor;
            Value found = json_select_stream(r, path, i + 1);
            if (r->failed) {
                if (found != NULL_VALUE) release_value(found);
                release_value(out);
                return NULL_VALUE;
            }
            if (found != NULL_VALUE && !add_result(out, found)) {
                release_value(out);
                return NULL_VALUE;
            }
            r->cursor = value_start;
            if (!skip(r, depth)) {
                release_value(out);
                return NULL_VALUE;
            }
            if (!past_comma(r)) break;
        }
        return out;
    }
    if (seg.is_name() && at(r, '{')) {
        r->cursor++;
        Value match = NULL_VALUE;
        for (;;) {
            json_skip_whitespace(r);
            if (r->cursor >= r->end || at(r, '}')) break;
            Value key = read_key(r);
            if (key == NULL_VALUE) break;
            const bool same = strcmp(string_chars(key), seg.key.c_str()) == 0;
            release_value(key);
            json_skip_whitespace(r);
            if (!at(r, ':')) break;
            r->cursor++;
            json_skip_whitespace(r);
            const char* value_start = r->cursor;
            if (same) {
                if (match != NULL_VALUE) release_value(match);
                match = json_select_stream(r, path, i + 1);
                if (r->failed) {
                    if (match != NULL_VALUE) release_value(match);
                    return NULL_VALUE;
                }
                r->cursor = value_start;
            }
            if (!skip(r, depth)) {
                if (match != NULL_VALUE) release_value(match);
                return NULL_VALUE;
            }
            if (!past_comma(r)) break;
        }
        return match;
    }
    if (seg.is_index() && at(r, '[')) {
        r->cursor++;
        for (i32 k = 0;; k++) {
            json_skip_whitespace(r);
            if (r->cursor >= r->end || at(r, ']')) return NULL_VALUE;
            if (k == seg.index) return json_select_stream(r, path, i + 1);
            if (!skip(r, depth)) return NULL_VALUE;
            json_skip_whitespace(r);
            if (!at(r, ',')) return NULL_VALUE;
            r->cursor++;
        }
    }
    return NULL_VALUE;
}

namespace {

// A frozen container refuses every change, as an ordinary store into it does: error 19 is
// raised and the result is true.
bool refuses_change(Value container) {
    if (!is_ptr(container) || !(as_cell(container)->flags & CELL_FROZEN)) return false;
    native_raise(ERR_CONST_ASSIGN, "Invalid assignment of const-object");
    return true;
}

// The child of a container under a segment (borrowed), or 0.
Value path_step(Value container, const JsonPathSegment& seg) {
    if (seg.is_name() && !seg.is_object_wildcard() && is_object(container))
        return object_table_get(object_table_of(container), seg.hash);
    if (seg.is_index() && is_array(container) && !is_typed_array(container) && u32(seg.index) < array_count(container))
        return array_items(container)[seg.index];
    return 0;
}

// Stores value (taken over in both outcomes) under a segment of a container.
bool path_put(Value container, const JsonPathSegment& seg, Value value) {
    if (refuses_change(container)) {
        release_value(value);
        return false;
    }
    if (seg.is_name() && !seg.is_object_wildcard() && is_object(container)) {
        Value key = new_string_from(seg.key);
        if (is_nil(key)) {
            release_value(value);
            return false;
        }
        object_table_set(object_table_of(container), key, seg.hash, value, 1);
        return !native_failed();
    }
    if (seg.is_index() && is_array(container)) {
        const u32 n = array_count(container);
        const u32 idx = u32(seg.index);
        if (idx > n) {
            release_value(value);
            return false;
        }
        if (is_typed_array(container)) {
            f64 d = 0;
            const bool number = (is_int(value) || is_float(value)) && number_as_f64(value, &d);
            if (!number) {
                release_value(value);
                return false;
            }
            if (idx < n) {
                typed_array_items(container)[idx] = d;
                release_value(value);
                return true;
            }
            array_push(container, value, 0);
            release_value(value);
            return array_count(container) > n;
        }
        if (idx < n) {
            Value old = array_items(container)[idx];
            array_items(container)[idx] = value;
            release_value(old);
            return true;
        }
        array_push(container, value, 0);
        if (array_count(container) > n) return true;
        release_value(value);
        return false;
    }
    release_value(value);
    return false;
}

bool walk_to_parent(Value target, const JsonPath& path, bool create, Value* parent) {
    Value cur = target;
    for (size_t i = 0; i + 1 < path.size(); i++) {
        const JsonPathSegment& seg = path[i];
        if (seg.is_object_wildcard() || seg.is_array_wildcard()) return false;
        Value child = path_step(cur, seg);
        if (child == 0) {
            if (!create) return false;
            const JsonPathSegment& next = path[i + 1];
            Value made;
            if (next.is_name() && !next.is_object_wildcard())
                made = new_object();
            else if (next.is_index())
                made = new_array(8);
            else
                return false;
            if (is_nil(made)) return false;
            if (!path_put(cur, seg, made)) return false;
            child = made;
        }
        if (!is_object(child) && !is_array(child)) return false;
        cur = child;
    }
    *parent = cur;
    return true;
}

}  // namespace

bool json_path_set(Value target, const JsonPath& path, Value value) {
    if (!is_object(target) && !is_array(target)) return false;
    if (path.empty()) return false;
    Value parent = 0;
    if (!walk_to_parent(target, path, true, &parent)) return false;
    return path_put(parent, path.back(), retained(value == 0 ? nil_value() : value));
}

bool json_path_remove(Value target, const JsonPath& path) {
    if (!is_object(target) && !is_array(target)) return false;
    if (path.empty()) return false;
    Value parent = 0;
    if (!walk_to_parent(target, path, false, &parent)) return false;
    if (refuses_change(parent)) return false;
    const JsonPathSegment& seg = path.back();
    if (seg.is_name() && !seg.is_object_wildcard() && is_object(parent))
        return object_table_remove(object_table_of(parent), seg.hash, 1) == 1;
    if (seg.is_index() && is_array(parent) && u32(seg.index) < array_count(parent)) {
        HeapCell* c = as_cell(parent);
        const u32 n = c->count, idx = u32(seg.index);
        if (is_typed_array(parent)) {
            f64* items = typed_array_items(parent);
            memmove(items + idx, items + idx + 1, (n - idx - 1) * sizeof(f64));
            c->count = n - 1;
        } else {
            Value* items = array_items(parent);
            Value old = items[idx];
            memmove(items + idx, items + idx + 1, (n - idx - 1) * sizeof(Value));
            items[n - 1] = 0;
            c->count = n - 1;
            release_value(old);
        }
        return true;
    }
    return false;
}

void json_merge_patch(Value target, Value patch, u32 depth) {
    if (depth > JSON_MAX_DEPTH || refuses_change(target) || target == patch) return;
    if (!is_object(target) || !is_object(patch)) return;
    // The patch's entries are taken first: applying them may change any object, the patch
    // included when it is nested inside the target.
    struct Entry {
        Value key;
        u64 hash;
        Value value;
    };
    std::vector<Entry> entries;
    ObjectTable* pt = object_table_of(patch);
    entries.reserve(pt->count);
    for (u32 s = 0; s < pt->capacity; s++) {
        const ObjectSlot& slot = pt->slots[s];
        if (slot.state != SLOT_USED) continue;
        Value v = slot.value == 0 ? nil_value() : slot.value;
        retain_value(slot.key);
        retain_value(v);
        entries.push_back({slot.key, slot.hash, v});
    }
    for (const Entry& e : entries) {
        if (native_failed()) break;  // a frozen object further down refused its part
        ObjectTable* tt = object_table_of(target);
        if (is_object(e.value)) {
            Value existing = object_table_get(tt, e.hash);
            if (is_object(existing)) {
                json_merge_patch(existing, e.value, depth + 1);
            } else {
                Value made = new_object();
                if (is_nil(made)) break;
                json_merge_patch(made, e.value, depth + 1);
                char buffer[64];
                Value key = new_string(e.key == 0 ? "null" : value_to_cstring(e.key, buffer, sizeof buffer));
                object_table_set(object_table_of(target), key, e.hash, made, 1);
            }
        } else if (is_nil(e.value)) {
            object_table_remove(tt, e.hash, 1);
        } else {
            char buffer[64];
            Value key = new_string(e.key == 0 ? "null" : value_to_cstring(e.key, buffer, sizeof buffer));
            retain_value(e.value);
            object_table_set(tt, key, e.hash, e.value, 1);
        }
    }
    for (const Entry& e : entries) {
        release_value(e.key);
        release_value(e.value);
    }
}

Value json_diff_objects(Value a, Value b, u32 depth) {
    Value d = new_object();
    if (is_nil(d) || depth > JSON_MAX_DEPTH) return d;
    ObjectTable* ta = object_table_of(a);
    ObjectTable* tb = object_table_of(b);
    ObjectTable* td = object_table_of(d);
    for (u32 s = 0; s < tb->capacity; s++) {
        const ObjectSlot& slot = tb->slots[s];
        if (slot.state != SLOT_USED) continue;
        Value vb = slot.value == 0 ? nil_value() : slot.value;
        Value va = object_table_get(ta, slot.hash);
        if (va != 0 && values_equal(va, vb)) continue;
        retain_value(slot.key);
        if (va != 0 && is_object(va) && is_object(vb)) {
            Value sub = json_diff_objects(va, vb, depth + 1);
            if (object_table_of(sub)->count == 0) {
                release_value(sub);
                release_value(slot.key);
                continue;
            }
            object_table_set(td, slot.key, slot.hash, sub, 1);
        } else {
            retain_value(vb);
            object_table_set(td, slot.key, slot.hash, vb, 1);
        }
    }
    for (u32 s = 0; s < ta->capacity; s++) {
        const ObjectSlot& slot = ta->slots[s];
        if (slot.state != SLOT_USED || object_table_get(tb, slot.hash) != 0) continue;
        retain_value(slot.key);
        object_table_set(td, slot.key, slot.hash, nil_value(), 1);
    }
    return d;
}

}  // namespace tarvik
