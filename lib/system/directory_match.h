// The wildcard matcher of Directory.ListFiles and Glob: "?" one character, "*" any run,
// "[...]" classes with ranges and "^" or "!" negation (a class never closed is a plain "["),
// optionally without regard to ASCII case.
#pragma once

namespace tarvik {

bool wildcard_match(const char* pattern, const char* name, bool nocase);

}  // namespace tarvik
