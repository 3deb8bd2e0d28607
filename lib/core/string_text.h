// Text algorithms of the String module over plain bytes: edit distance, natural ordering and
// re-indenting JSON text. No Values; the natives check sizes and make the results.
#pragma once

#include <string>
#include <string_view>

#include "runtime/native_api.h"

namespace tarvik {

// The largest product of the two lengths levenshtein_distance is asked to handle.
constexpr u64 MAX_LEVENSHTEIN_CELLS = 100000000;

// Edit distance over bytes with unit costs, in one row indexed by the shorter text.
u64 levenshtein_distance(std::string_view a, std::string_view b);

// -1, 0 or 1: the two NUL-ended texts in natural order (runs of ASCII digits compare as
// numbers, other bytes folded to lower case); a tie is broken by a plain byte comparison.
int natural_compare(const char* a, const char* b);

// Largest output json_reindent makes.
constexpr u64 JSON_PRETTY_LIMIT = 0x0FFFFFFF;

// Re-indents JSON text by two blanks per level without parsing it: blanks outside strings are
// dropped, a line break follows '{', '[' and ',' and precedes '}' and ']', ": " follows ':'.
// False when the output would pass JSON_PRETTY_LIMIT.
bool json_reindent(std::string_view text, std::string& out);

}  // namespace tarvik
