// The static analyzer: ten passes over the program's tree between parsing and code generation
// (scopes, declarations and classes, declared types, control flow, type inference, return-type
// inference, type checks, usage, the class field rule, pure functions). Findings go to the
// compilation's diagnostics (compiler/diagnostics.h); the inferred types, resolved callees and
// purity flags stay in the tree for the later stages.
#pragma once

#include "compiler/front/ast.h"
#include "compiler/diagnostics.h"

namespace tarvik {

// Analyzer type bits beside the runtime's TypeMask bits.
constexpr u32 ATYPE_UNKNOWN = 0x8000000;
constexpr u32 ATYPE_OPTIONAL = 0x10000000;
constexpr u32 ATYPE_ANY = 0xFFFFFFFF;

// 1 when the compilation may go on, 0 when it must stop (errors, or warnings under -Werror).
// The findings are collected in, printed from and counted by `diagnostics` (the compilation's
// own, started afresh here with the settings, the file name and the ignore pragmas of the
// source text; null source: none).
i32 AnalyzeProgram(Diagnostics* diagnostics, AstNode* root, const char* file_name, const char* source,
                   const DiagnosticSettings* settings);

// The suggestion machinery, exposed for tests: Levenshtein distance with an early stop above
// `limit` (returns limit + 1 then).
u32 BoundedEditDistance(const char* a, const char* b, u32 limit);
// The threshold for a query: 1 below 4 bytes, length / 3 up to 8, 3 from 9.
u32 SuggestionThreshold(u32 length);

}  // namespace tarvik
