// The debug adapter's own JSON: a reader that parses one message in place into a fixed pool
// of nodes (strings decoded where they stand in the message buffer, nothing allocated), the
// member lookup the request handlers use, and the writers of strings, numbers and booleans
// into an outgoing StringBuffer. The program's Json module is separate and not used here.
#pragma once

#include "runtime/text/strbuf.h"
#include "runtime/values/value.h"

namespace tarvik {

enum JsonKind : u32 {
    JSON_NULL = 0,
    JSON_BOOL = 1,
    JSON_NUMBER = 2,
    JSON_STRING = 3,
    JSON_ARRAY = 4,
    JSON_OBJECT = 5,
};

constexpr i32 JSON_MAX_NODES = 2048;

struct JsonNode {
    u32 kind;            // a JsonKind
    f64 number;          // a number's value; 1.0 for true, 0.0 for false
    char* string;        // a string's decoded text, in the message buffer
    i32 first_child;     // -1 when none
    i32 next;            // the next sibling, -1 when none
    char* key;           // a member's decoded name, in the message buffer; null otherwise
};

// Nodes in document order, a container before its children.
struct JsonDoc {
    JsonNode nodes[JSON_MAX_NODES];
    i32 count;
    i32 overflow;  // a node was needed while all of them were in use
};

struct JsonParser {
    char* cur;
    char* end;  // the text must be NUL-terminated at end
    JsonDoc* doc;
};

// Empties the document (before each message).
void json_doc_reset(JsonDoc* doc);

// Parses one value at the cursor: the index of its node, -1 on failure (bad text or no node
// left). Whatever follows the value is left unread.
i32 json_parse_value(JsonParser* parser);

// Decodes the string at the cursor (which must be at its opening quote) in place: the decoded
// NUL-terminated text, or null on failure.
char* json_parse_string(JsonParser* parser);

// Four hexadecimal digits (either case) into *value; false when any of them is not one.
bool json_hex4(const char* text, u32* value);

// Parses a whole message body of `length` bytes (NUL-terminated): the root node's index, or -1
// when the message is to be dropped (a parse failure or a pool overflow).
i32 json_parse_message(JsonDoc* doc, char* body, u64 length);

// The member `name` of the object node, of any kind (the first with that name): -1 when the
// node is no object or has no such member.
i32 json_find_member(const JsonDoc* doc, i32 object, const char* name);
// The member `name` of the object node (the first with that name), when it has the kind;
// -1 when the node is no object, the member is missing or has another kind.
i32 json_member(const JsonDoc* doc, i32 object, const char* name, u32 kind);
// Typed readers of members with the default for a missing member or one of another kind.
const char* json_member_string(const JsonDoc* doc, i32 object, const char* name, const char* fallback);
f64 json_member_number(const JsonDoc* doc, i32 object, const char* name, f64 fallback);
bool json_member_bool(const JsonDoc* doc, i32 object, const char* name, bool fallback);
// A number truncated toward zero to a 32-bit integer; NaN gives 0 and values outside the
// range give its nearest end.
i32 json_number_to_i32(f64 value);

// The text as a JSON string with its quotes (a null text writes ""): always valid UTF-8,
// each byte that is not part of a well-formed UTF-8 sequence written as U+FFFD.
void json_write_string(StringBuffer* buffer, const char* text);
// "key":number: integers below 1e15 in magnitude as integers, NaN and magnitudes above 1e308
// (infinities) as 0, everything else with 17 significant digits.
void json_write_number(StringBuffer* buffer, const char* key, f64 value);
void json_write_bool(StringBuffer* buffer, const char* key, bool value);

}  // namespace tarvik
