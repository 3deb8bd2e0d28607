// What compiled code relies on, and the code that stops being used when it changes (see
// dependencies.h).
#include "jit/dependencies.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

#include "jit/codegen_internal.h"

namespace tarvik {

u64 JitEntries = 0;
u64 JitStalePending = 0;
u64 JitKeptRecords = 0;

namespace {

// Longest chain of bases followed; a longer one can only be a cycle.
constexpr u32 MAX_BASES = 4096;

struct JitCodeRecord {
    Value function;  // the function's cell (not counted: the record goes with the function)
    FunctionRecord* rec;
    void* map;
    size_t map_size;
    u8* stale;
    bool invalid;
    JitDependencies deps;
    u8 own_stale;  // the stale byte of code that tests none
    jit_codegen::JitGenericSource* generic;  // what the generic copy is made from; null once made
    void* generic_map;  // the generic copy made at the invalidation, or null
    size_t generic_size;
    u32 public_return;  // the offset in `map` that the public entry's call of the body returns to
};

struct ClassWatch {
    u64 hash;     // the member name, unless `layout`
    bool layout;  // the class's fields
    JitCodeRecord* code;
};

std::unordered_map<Value, std::vector<ClassWatch>> class_watchers;
std::unordered_map<Value, std::vector<JitCodeRecord*>> value_watchers;
// Mappings released while compiled code could still run in them.
std::vector<std::pair<void*, size_t>> retired;
// Set while the last public entry's return frees the records it kept (jit_release_kept): that
// return still runs in the entry's own mapping, which may be among those retired by then, so
// nothing is unmapped until a point where no compiled code runs at all (jit_safe_point, or the
// next release made from outside compiled code).
bool releasing_kept = false;
// Records of compiled functions whose cells were destroyed while compiled code could still run
// in them (JitKeptRecords counts them).
std::vector<FunctionRecord*> kept_records;
// The installed code by its mapping's address, for the walk of compiled frames.
std::map<uintptr_t, JitCodeRecord*> code_at;

void flush_retired() {
    if (JitEntries != 0 || releasing_kept) return;
    for (const auto& [map, size] : retired) platform_exec_release(map, size);
    retired.clear();
}

void retire(void* map, size_t size) {
    if (map == nullptr) return;
    retired.push_back({map, size});
    flush_retired();
}

// Invalidates the code of each record and, in turn, of everything that relies on its function.
void invalidate(std::vector<JitCodeRecord*> work) {
    while (!work.empty()) {
        JitCodeRecord* r = work.back();
        work.pop_back();
        if (r->invalid) continue;
        r->invalid = true;
        // An activation running now may go on in the generic copy: it is made before the stale
        // byte sends one there. With no compiled code running, none ever will.
        if (r->generic != nullptr && JitEntries != 0) {
            if (!jit_codegen::build_generic_copy(*r->generic, &r->generic_map, &r->generic_size)) r->generic_map = nullptr;
        }
        delete r->generic;
        r->generic = nullptr;
        *r->stale = 1;
        if (r->rec != nullptr && r->rec->jit_info == r) r->rec->jit_code = nullptr;
        if (JitEntries != 0) {
            JitCallDepth |= JIT_DEPTH_RECHECK;
            JitStalePending = 1;
        }
        const auto callers = value_watchers.find(r->function);
        if (callers != value_watchers.end())
            for (JitCodeRecord* c : callers->second)
                if (!c->invalid) work.push_back(c);
    }
}

void watch(Value v) {
    if (is_function(v)) function_record(v)->jit_watched = 1;
    else if (is_class(v)) class_record(v)->jit_watched = 1;
}

template <typename T>
void dedupe(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Each class from `cls` along its resolved bases.
template <typename F>
void for_each_base(Value cls, F f) {
    for (u32 steps = 0; is_class(cls) && steps < MAX_BASES; steps++) {
        f(cls);
        cls = class_record(cls)->base;
    }
}

}  // namespace

// (The same fact is noted again and again, by each access of a field: what was noted last is
// not noted twice; the record sorts the rest out.)
void depend_on_member(JitDependencies& d, Value cls, u64 hash) {
    if (!d.members.empty() && d.members.back().first == cls && d.members.back().second == hash) return;
    for_each_base(cls, [&](Value c) { d.members.push_back({c, hash}); });
}

void depend_on_field(JitDependencies& d, Value cls, u64 hash) {
    depend_on_member(d, cls, hash);
    if (!d.layouts.empty() && d.layouts.back() == cls) return;
    for_each_base(cls, [&](Value c) { d.layouts.push_back(c); });
}

void depend_on_value(JitDependencies& d, Value v) {
    if (!d.values.empty() && d.values.back() == v) return;
    if (is_function(v) || is_class(v)) d.values.push_back(v);
}

bool jit_register_code(Value function, void* map, size_t map_size, u8* stale, u32 public_return,
                       JitDependencies&& deps, jit_codegen::JitGenericSource* generic) {
    std::unique_ptr<jit_codegen::JitGenericSource> source(generic);
    // Code with a record is released and invalidated through the JIT's own entry points (the
    // executables install them at start-up; a test that compiles directly gets them here).
    seams.jit.class_changed = jit_class_changed;
    seams.jit.value_changed = jit_value_changed;
    seams.jit.classes_relinked = jit_classes_relinked;
    seams.jit.release_code = jit_release_code;
    seams.jit.keep_record = jit_keep_record;
    seams.jit.frames_abandoned = jit_frames_abandoned;
    seams.jit.safe_point = jit_safe_point;
    seams.jit.code_running = jit_code_running;
    auto* r = new (std::nothrow)
        JitCodeRecord{function, function_record(function), map, map_size, stale, false, {}, 0, nullptr, nullptr, 0,
                      public_return};
    if (r == nullptr) return false;
    if (r->stale == nullptr) r->stale = &r->own_stale;
    try {
        r->deps = std::move(deps);
        dedupe(r->deps.members);
        dedupe(r->deps.layouts);
        dedupe(r->deps.values);
        // (Sorted: one look-up in the tables per class or value.)
        std::vector<ClassWatch>* list = nullptr;
        Value last = 0;
        for (const auto& [cls, hash] : r->deps.members) {
            if (list == nullptr || cls != last) list = &class_watchers[cls], last = cls;
            list->push_back({hash, false, r});
        }
        for (Value cls : r->deps.layouts) class_watchers[cls].push_back({0, true, r});
        for (Value v : r->deps.values) value_watchers[v].push_back(r);
        code_at[reinterpret_cast<uintptr_t>(map)] = r;
    } catch (const std::bad_alloc&) {
        // Whatever was listed goes again; the code is not installed.
        for (auto& [key, list] : class_watchers)
            std::erase_if(list, [r](const ClassWatch& w) { return w.code == r; });
        for (auto& [key, list] : value_watchers) std::erase(list, r);
        code_at.erase(reinterpret_cast<uintptr_t>(map));
        delete r;
        return false;
    }
    for (const auto& [cls, hash] : r->deps.members) watch(cls);
    for (Value cls : r->deps.layouts) watch(cls);
    for (Value v : r->deps.values) watch(v);
    r->rec->jit_info = r;
    r->generic = source.release();
    return true;
}

void jit_class_changed(Value cls, u64 hash, bool layout) {
    const auto found = class_watchers.find(cls);
    if (found == class_watchers.end()) return;
    std::vector<JitCodeRecord*> work;
    for (const ClassWatch& w : found->second)
        if (w.layout ? layout : w.hash == hash) work.push_back(w.code);
    invalidate(std::move(work));
}

void jit_value_changed(Value v) {
    std::vector<JitCodeRecord*> work;
    if (const auto found = value_watchers.find(v); found != value_watchers.end()) work = found->second;
    // A class going away takes with it every fact found in it.
    if (const auto found = class_watchers.find(v); found != class_watchers.end())
        for (const ClassWatch& w : found->second) work.push_back(w.code);
    invalidate(std::move(work));
}

void jit_classes_relinked() {
    std::vector<JitCodeRecord*> work;
    for (const auto& [cls, list] : class_watchers)
        for (const ClassWatch& w : list) work.push_back(w.code);
    invalidate(std::move(work));
}

void jit_release_code(FunctionRecord* rec) {
    auto* r = static_cast<JitCodeRecord*>(rec->jit_info);
    if (r == nullptr) {
        // Code installed without a record (by hand, in tests).
        if (rec->jit_code != nullptr) retire(reinterpret_cast<void*>(rec->jit_code), rec->jit_code_size);
        rec->jit_code = nullptr;
        return;
    }
    invalidate({r});
    // Out of every list it is in; a list left empty goes, so that a cell address used again
    // starts with none.
    auto unwatch_class = [r](Value cls) {
        const auto found = class_watchers.find(cls);
        if (found == class_watchers.end()) return;
        std::erase_if(found->second, [r](const ClassWatch& w) { return w.code == r; });
        if (found->second.empty()) class_watchers.erase(found);
    };
    for (const auto& [cls, hash] : r->deps.members) unwatch_class(cls);
    for (Value cls : r->deps.layouts) unwatch_class(cls);
    for (Value v : r->deps.values) {
        const auto found = value_watchers.find(v);
        if (found == value_watchers.end()) continue;
        std::erase(found->second, r);
        if (found->second.empty()) value_watchers.erase(found);
    }
    jit_forget_code(r->map);
    code_at.erase(reinterpret_cast<uintptr_t>(r->map));
    retire(r->map, r->map_size);
    retire(r->generic_map, r->generic_size);
    delete r->generic;
    rec->jit_info = nullptr;
    rec->jit_code = nullptr;
    delete r;
}

bool jit_keep_record(FunctionRecord* rec) {
    if (JitEntries == 0) return false;
    try {
        kept_records.push_back(rec);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The class of a method, which the record does not count, goes on with it: a `super` call
    // made by name reads it. A class being destroyed itself (what released the method) is
    // forgotten: such a call then finds no base.
    const Value cls = rec->defining_class;
    if (is_class(cls) && (as_cell(cls)->flags & CELL_LIVE)) retain_value(cls);
    else rec->defining_class = 0;
    JitKeptRecords = kept_records.size();
    return true;
}

namespace jit_codegen {
void JIT_ABI jit_release_kept() noexcept {
    // (Freeing may run destructors, which may enter compiled code and keep records again: the
    // list is taken first.) Called by the return of the last public entry, whose code is still
    // running: what the frees retire waits for the next safe point.
    const bool outer = !releasing_kept;
    releasing_kept = true;
    while (!kept_records.empty() && JitEntries == 0) {
        std::vector<FunctionRecord*> now;
        now.swap(kept_records);
        JitKeptRecords = 0;
        for (FunctionRecord* rec : now) {
            const Value cls = rec->defining_class;
            free_function_record(rec);
            release_value(cls);
        }
    }
    JitKeptRecords = kept_records.size();
    if (outer) releasing_kept = false;
}
}  // namespace jit_codegen

bool jit_code_running() { return JitEntries != 0; }

void jit_safe_point() {
    if (!retired.empty()) flush_retired();
}

size_t jit_kept_records() { return kept_records.size(); }

void jit_frames_abandoned() {
    JitEntries = 0;
    jit_codegen::jit_release_kept();
    // No compiled frame ever returns again.
    flush_retired();
}

namespace jit_codegen {
void JIT_ABI jit_recheck_frames(const u64* frame) noexcept {
    // Each frame's return address is in its caller's code: a direct call of another compiled
    // function, whose activation waits there and must not be stale, or the public entry's call,
    // where the chain ends. Anything else (code already released, a generic copy) leaves the
    // bit set.
    for (u64 steps = 0; steps <= JIT_MAX_CALL_DEPTH + 1 && frame != nullptr; steps++) {
        const uintptr_t ret = uintptr_t(frame[1]);
        auto found = code_at.upper_bound(ret);
        if (found == code_at.begin()) return;
        --found;
        const JitCodeRecord* r = found->second;
        if (ret >= found->first + r->map_size) return;
        if (ret == found->first + r->public_return) {
            JitCallDepth &= ~JIT_DEPTH_RECHECK;
            return;
        }
        if (r->invalid) return;
        frame = reinterpret_cast<const u64*>(frame[0]);
    }
}
}  // namespace jit_codegen

bool jit_code_invalidated(const FunctionRecord* rec) {
    const auto* r = static_cast<const JitCodeRecord*>(rec->jit_info);
    return r != nullptr && r->invalid;
}

size_t jit_retired_mappings() { return retired.size(); }

}  // namespace tarvik
