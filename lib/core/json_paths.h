// Paths into JSON values ('a.b[0]', '$.list[*].name', "a['b.c']"), evaluated on values in
// memory or streamed over JSON text without building it, and the merge patch and diff of
// two objects.
#pragma once

#include <string>
#include <vector>

#include "lib/core/json_reader.h"

namespace tarvik {

constexpr u32 JSON_PATH_MAX_TEXT = 0x2000000;
constexpr u32 JSON_PATH_MAX_NAME = 8192;
constexpr u32 JSON_PATH_MAX_SEGMENTS = 4096;
constexpr u32 JSON_WILDCARD_MAX_RESULTS = 100000;

struct JsonPathSegment {
    std::string key;  // a member name; "*" is the object wildcard
    i32 index;        // -1 a name, -2 the array wildcard, else an array index
    u64 hash;         // name hash of key
    bool is_name() const { return index == -1; }
    bool is_object_wildcard() const { return index == -1 && key == "*"; }
    bool is_array_wildcard() const { return index == -2; }
    bool is_index() const { return index >= 0; }
};

using JsonPath = std::vector<JsonPathSegment>;

// Parses a path; false for an invalid one.
bool json_path_parse(std::string_view text, JsonPath* path);

// The value at the path from segment i on v (owned), an array of matches for a wildcard, or
// NULL_VALUE when nothing is there.
Value json_path_find(const JsonPath& path, size_t i, Value v);

// Streams over the text at the reader's cursor; the same results as json_path_find would
// give on the parsed text.
Value json_select_stream(JsonReader* r, const JsonPath& path, size_t i);

// Set and Remove at a path in a target object or array; false when nothing was changed.
bool json_path_set(Value target, const JsonPath& path, Value value);
bool json_path_remove(Value target, const JsonPath& path);

// Applies patch to target (objects): nested objects merge, nil members remove keys, other
// values are stored shared. Nothing happens at a depth above 256 or for one object merged
// into itself.
void json_merge_patch(Value target, Value patch, u32 depth);
// The patch that turns a into b (new object).
Value json_diff_objects(Value a, Value b, u32 depth);

}  // namespace tarvik
