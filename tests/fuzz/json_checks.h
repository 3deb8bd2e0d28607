// The checks of the JSON fuzz target, shared with the unit test that replays its saved
// inputs. The input is any bytes, copied into a buffer of its exact size so that a read past
// the end is a sanitizer report.
//
// Every outcome must be a clean refusal or a well-formed value: a text the reader accepts is
// written again, and that text must read back to a value that writes the same canonical text;
// the skippers must stop inside the text; errors raised on the way (the node limit) are
// caught by the error trap rather than ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "lib/core/json_paths.h"
#include "lib/core/json_reader.h"
#include "lib/core/json_writer.h"

namespace tarvik::fuzz {

namespace json_detail {

// The canonical text of v, or "" after a write error (recorded in *error).
inline std::string canonical(Value v, u32* error) {
    static JsonWriter w;
    json_writer_init(&w, false, true);
    json_write_value(&w, v, 0, 0);
    *error = w.error;
    std::string out = w.error ? std::string() : std::string(w.data, w.length);
    json_writer_free(&w);
    return out;
}

inline std::string pretty(Value v, u32* error) {
    static JsonWriter w;
    json_writer_init(&w, true, false);
    json_write_value(&w, v, 0, 0);
    *error = w.error;
    std::string out = w.error ? std::string() : std::string(w.data, w.length);
    json_writer_free(&w);
    return out;
}

}  // namespace json_detail

// nullptr when every check holds, else the reason.
inline const char* json_check_input(const uint8_t* data, size_t size) {
    using namespace json_detail;
    ScopedErrorTrap trap;
    std::vector<char> text(data, data + size);
    const char* p = text.empty() ? nullptr : text.data();

    JsonReader skip;
    json_reader_init(&skip, p, size);
    json_skip_value(&skip, 0);
    if (skip.cursor < skip.start || skip.cursor > skip.end) return "skipper left the text";

    // The input as a path, and streaming selection over the input with a few paths.
    JsonPath parsed;
    json_path_parse(std::string_view(p ? p : "", size), &parsed);
    static const char* const PATHS[] = {"a", "[*]", "*.x", "a[0].b", "[1][*]", "$", "*"};
    for (const char* path_text : PATHS) {
        JsonPath path;
        if (!json_path_parse(path_text, &path)) return "fixed path refused";
        JsonReader s;
        json_reader_init(&s, p, size);
        Value found = json_select_stream(&s, path, 0);
        if (s.cursor < s.start || s.cursor > s.end) return "selection left the text";
        if (found != NULL_VALUE) release_value(found);
    }

    // An input whose first line is short is also read as a path and a document: selecting by
    // streaming over the text must give what evaluating on the parsed value gives (object
    // wildcards aside, whose orders differ by design).
    const void* nl = size ? memchr(p, '\n', size < 64 ? size : 64) : nullptr;
    if (nl != nullptr) {
        const size_t path_len = size_t(static_cast<const char*>(nl) - p);
        JsonPath path;
        const char* doc = p + path_len + 1;
        const size_t doc_len = size - path_len - 1;
        if (json_path_parse(std::string_view(p, path_len), &path)) {
            bool object_wildcard = false;
            for (const JsonPathSegment& seg : path) object_wildcard |= seg.is_object_wildcard();
            JsonReader d;
            json_reader_init(&d, doc, doc_len);
            Value parsed = json_read_document(&d);
            if (parsed != NULL_VALUE && !object_wildcard) {
                JsonReader s;
                json_reader_init(&s, doc, doc_len);
                Value streamed = json_select_stream(&s, path, 0);
                Value found = json_path_find(path, 0, parsed);
                u32 e1 = 0, e2 = 0;
                const std::string a = streamed == NULL_VALUE ? "<none>" : canonical(streamed, &e1);
                const std::string b = found == NULL_VALUE ? "<none>" : canonical(found, &e2);
                if (streamed != NULL_VALUE) release_value(streamed);
                if (found != NULL_VALUE) release_value(found);
                if (a != b) {
                    release_value(parsed);
                    return "streamed selection differs from evaluation on the value";
                }
            }
            if (parsed != NULL_VALUE) release_value(parsed);
        }
    }

    JsonReader r;
    json_reader_init(&r, p, size);
    Value v = json_read_document(&r);
    if (v == NULL_VALUE) {
        if (!r.failed) return "refusal without the failed flag";
        return nullptr;
    }
    u32 error = 0;
    const std::string first = canonical(v, &error);
    if (error) {
        release_value(v);
        return "a value read could not be written";
    }
    const std::string indented = pretty(v, &error);
    release_value(v);
    if (error) return "a value read could not be written indented";

    // A written text reads back; floats that are integral (100.0, -0.0) come back as ints,
    // so the second reading is the fixed point: reading and writing it again changes nothing.
    auto reread = [&](const std::string& t, std::string* out) -> const char* {
        std::vector<char> again(t.begin(), t.end());
        JsonReader r2;
        json_reader_init(&r2, again.empty() ? nullptr : again.data(), again.size());
        Value w = json_read_document(&r2);
        if (w == NULL_VALUE) return "written text does not read back";
        *out = canonical(w, &error);
        release_value(w);
        if (error) return "a value read back could not be written";
        return nullptr;
    };
    std::string second, third, from_pretty;
    if (const char* why = reread(first, &second)) return why;
    if (const char* why = reread(second, &third)) return why;
    if (second != third) return "round trip changed the value";
    if (const char* why = reread(indented, &from_pretty)) return why;
    if (from_pretty != second) return "indented text reads back differently";
    return nullptr;
}

}  // namespace tarvik::fuzz
