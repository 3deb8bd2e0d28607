// Version texts: "a.b.c.d" versions packed as a<<24 | b<<16 | c<<8 | d, and the version
// requests that --min-version= and module imports take ("1.2", "=1.2.3.4", ">=1.2 <2", "<1").
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

enum VersionRequestOp : u32 {
    VERSION_BARE = 0,           // "1.2": the given parts are equal
    VERSION_EQUAL = 1,          // "=1.2": the same
    VERSION_AT_LEAST = 2,       // ">=1.2"
    VERSION_BELOW = 3,          // "<2"
    VERSION_AT_LEAST_BELOW = 4, // ">=1.2 <2"
};

struct VersionRequest {
    u32 op;       // a VersionRequestOp
    u32 version;  // V, packed
    u32 upper;    // W, packed (VERSION_AT_LEAST_BELOW only)
    u8 parts;     // parts given in V, 1..4
};

// Reads a version at the start of text: a digit first, then up to four base-10 parts below
// 256 separated by "." with a digit right after each "."; reading stops at the first character
// that does not continue the pattern. Missing parts are 0. The number of parts read (1..4),
// or 0 when the text does not start with a version or a part is 256 or more.
u32 parse_version(const char* text, u32* packed);

// Reads a version request; 1 with *out filled, or 0 for an invalid or empty text.
u32 parse_version_request(const char* text, VersionRequest* out);

}  // namespace tarvik
