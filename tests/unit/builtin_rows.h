// For test suites that make built-in calls: the calls read BuiltinModules, so rows still empty
// are filled from the modules' tables for the suite and emptied again after it.
#pragma once

#include "runtime/builtin_modules.h"

namespace tarvik {
namespace {

// Fills the empty rows, marking in `filled` the ones it filled.
[[maybe_unused]] void fill_builtin_rows(bool (&filled)[BUILTIN_MODULE_COUNT]) {
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        filled[i] = BuiltinModules[i] == nullptr;
        if (filled[i]) BuiltinModules[i] = BUILTIN_MODULE_TABLE[i];
    }
}

// Empties again the rows fill_builtin_rows filled.
[[maybe_unused]] void empty_builtin_rows(const bool (&filled)[BUILTIN_MODULE_COUNT]) {
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++)
        if (filled[i]) BuiltinModules[i] = nullptr;
}

}  // namespace
}  // namespace tarvik
