// What compiled code relies on, in one place: the facts a compilation took from classes and
// functions that a running program can change, and the code that stops being used when one of
// them changes.
//
// A compilation notes, while it resolves calls and translates field accesses, every fact it
// takes: the member a name resolved to in a class and its bases (a method a call enters or
// inlines, a field it reads or writes), the field layout its slots come from, and the functions
// and classes its code names (a callee entered directly or inlined, a class found by name,
// compared with or guarded). The runtime tells the JIT (runtime/seams.h) when a watched class
// gets a member set, when a watched function is patched, when a name that bound a watched
// function or class is bound again, and when one is destroyed. Every compiled function that
// relied on it is then invalidated:
//
//   - its record's jit_code is cleared, so the interpreter and natives call it interpreted from
//     then on (FN_JIT_TRIED stays set: it is not compiled again);
//   - its stale byte (in the page after its code) is set: an activation of it that is running
//     goes on in its generic copy at the next row (see codegen.cpp), which is translated now
//     when compiled code may be running and the copy was not made with the code;
//   - every compiled function that enters its code directly or holds its body inlined is
//     invalidated in turn, so a compiled caller that is not stale calls only callees that are
//     not stale either;
//   - when compiled code may be running, the call depth gets its recheck bit (JIT_DEPTH_RECHECK),
//     which sends every compiled activation that a call returns to through the test of its own
//     stale byte; one that is not stale walks the compiled frames below it up to their public
//     entry (jit_recheck_frames) and clears the bit when none of them is stale, and a public
//     entry made from below compiled code sets it again as it returns, until no compiled code
//     runs (JitStalePending).
//
// The code of a function is released when its record is destroyed, but never while compiled
// code may run: a mapping given back while compiled code is on the stack waits until the last
// entry from outside compiled code has returned (JitEntries). So does the function record
// itself (with its chunk, name, scope and, counted meanwhile, its class): an activation of the
// function may still run in its code or its generic copy, whose calls by name read them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "runtime/values/value.h"

namespace tarvik {

struct FunctionRecord;
namespace jit_codegen {
struct JitGenericSource;
}

// The call depth's bit that asks every compiled activation a call returns to to test its stale
// byte (compiled code tests it after each call it makes to compiled code).
constexpr u64 JIT_DEPTH_RECHECK = u64(1) << 63;

// Entries into compiled code from outside it (its public entries) in progress.
extern u64 JitEntries;
// Set when something was invalidated while compiled code ran, until no compiled code runs: an
// activation below a nested public entry may still be stale when that entry returns.
extern u64 JitStalePending;
// Records of functions destroyed while compiled code ran, kept until the last public entry
// returns (non-zero: that entry frees them).
extern u64 JitKeptRecords;

struct JitDependencies {
    // (class, member name): the member the code found under the name in that class. Noted for
    // the class where the search started and each of its bases, so that an override added
    // anywhere along the chain counts.
    std::vector<std::pair<Value, u64>> members;
    // Classes whose field slots the code took (the class and its bases): a field that comes or
    // goes moves them.
    std::vector<Value> layouts;
    // Functions and classes the code names.
    std::vector<Value> values;
};

// The member `hash` as found from class `cls`: noted for cls and each of its resolved bases.
void depend_on_member(JitDependencies& d, Value cls, u64 hash);
// The field slots of `cls`: its layout and its bases' layouts, and the member itself.
void depend_on_field(JitDependencies& d, Value cls, u64 hash);
// A function or class the code names.
void depend_on_value(JitDependencies& d, Value v);

// Installs the record of newly installed code: `function` (whose record's jit_code is `map`),
// the mapping (`map_size` bytes, its last page holding the stale byte at `stale`), what it
// relies on and what its generic copy is made from when the function is invalidated while
// compiled code runs (owned by the record from then on; may be null). Marks every class and
// function it relies on as watched. False when the record cannot be made (the code is then
// not installed).
bool jit_register_code(Value function, void* map, size_t map_size, u8* stale, u32 public_return,
                       JitDependencies&& deps, jit_codegen::JitGenericSource* generic);

// The seam's entry points (see runtime/seams.h).
void jit_class_changed(Value cls, u64 hash, bool layout);
void jit_value_changed(Value v);
void jit_classes_relinked();
void jit_release_code(FunctionRecord* rec);
bool jit_keep_record(FunctionRecord* rec);
// The program ends with compiled frames cut short: frees the kept records, and keeps none from here on.
void jit_frames_abandoned();
// A point where no compiled code runs below the caller unless an entry is in progress (the
// scheduler's turns): the mappings retired meanwhile are unmapped when none is.
void jit_safe_point();
// Whether an entry into compiled code is in progress.
bool jit_code_running();

// Records kept while compiled code runs, still waiting (tests).
size_t jit_kept_records();

// Whether the function's compiled code was invalidated (tests).
bool jit_code_invalidated(const FunctionRecord* rec);
// Mappings given back while compiled code ran, still waiting (tests).
size_t jit_retired_mappings();

}  // namespace tarvik
