// Function records and bound methods: creation, parameter counts and destruction.
#include "runtime/kinds/function.h"

#include <vector>

#include "platform/exec_memory.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {

static_assert(offsetof(FunctionRecord, forward) == 0 && offsetof(FunctionRecord, name) == 8 &&
                  offsetof(FunctionRecord, scope) == 16 && offsetof(FunctionRecord, chunk) == 24,
              "the chunk layer reads the leading fields of a function record");

Value new_function(const char* name, u8 arity, Chunk* chunk) {
    auto* rec = static_cast<FunctionRecord*>(counted_calloc(sizeof(FunctionRecord)));
    if (rec == nullptr) return nil_value();
    rec->arity = arity;
    rec->chunk = chunk;
    rec->scope = current_globals;
    rec->return_mask = 0xFFFFFFFFu;
    if (name != nullptr) rec->name = new_string(name);
    return new_record_cell(TYPE_FUNCTION, rec);
}

void compute_param_counts(FunctionRecord* rec) {
    if (rec->arity == 0) {
        rec->required = rec->optional = 0;
        rec->flags &= ~u32(FN_TYPED_PARAMS);
        return;
    }
    u32 n = rec->arity < MAX_FUNCTION_PARAMS ? rec->arity : MAX_FUNCTION_PARAMS;
    u32 optional = 0;
    bool typed = false;
    for (u32 i = 0; i < n; i++) {
        u32 m = rec->param_masks[i];
        if (m & TYPE_OPTIONAL) optional++;
        u32 bare = m & ~u32(TYPE_OPTIONAL);
        if (bare != 0 && bare != (0xFFFFFFFFu & ~u32(TYPE_OPTIONAL))) typed = true;
    }
    rec->optional = u8(optional);
    rec->required = u8(rec->arity - optional);
    if (typed) {
        rec->flags |= FN_TYPED_PARAMS;
    } else {
        rec->flags &= ~u32(FN_TYPED_PARAMS);
    }
}

Value new_bound_method(Value receiver, Value method) {
    auto* rec = static_cast<BoundMethod*>(counted_calloc(sizeof(BoundMethod)));
    if (rec == nullptr) return nil_value();
    retain_value(receiver);
    retain_value(method);
    rec->receiver = receiver;
    rec->method = method;
    return new_record_cell(TYPE_BOUND_METHOD, rec);
}

bool function_forwards_made = false;

void release_function_forwards() {
    if (!function_forwards_made) return;
    function_forwards_made = false;
    // Taken off every record first and released after the walk: a release frees cells.
    std::vector<Value> targets;
    for (Slab* s = slab_list; s != nullptr; s = s->next) {
        for (u32 i = 0; i < s->capacity; i++) {
            HeapCell* c = &s->cells[i];
            if (c->type != TYPE_FUNCTION || c->payload == 0) continue;
            auto* rec = reinterpret_cast<FunctionRecord*>(c->payload);
            if (rec->forward == 0) continue;
            targets.push_back(rec->forward);
            rec->forward = 0;
        }
    }
    for (Value v : targets) release_value(v);
}

void destroy_function_contents(HeapCell* cell) {
    auto* rec = reinterpret_cast<FunctionRecord*>(cell->payload);
    if (rec == nullptr) return;
    cell->payload = 0;
    // Compiled code that calls this function directly or holds its body stops being used, and
    // its own code is released once nothing can still run in it.
    const bool compiled = rec->jit_info != nullptr;
    if (compiled) seams.jit.release_code(rec);
    else if (rec->jit_code != nullptr)  // code installed without the JIT's record (by hand, in tests)
        platform_exec_release(reinterpret_cast<void*>(rec->jit_code), rec->jit_code_size);
    if (rec->jit_watched) seams.jit.value_changed(cell_value(cell));
    rec->jit_code = nullptr;
    rec->jit_info = nullptr;
    // An activation of its compiled code may still be running (a destructor that a call inside
    // it ran replaced it): the record stays until no compiled code runs.
    if (compiled && seams.jit.keep_record != nullptr && seams.jit.keep_record(rec)) return;
    free_function_record(rec);
}

void free_function_record(FunctionRecord* rec) {
    if (rec->jit_class_guards != nullptr) counted_free(rec->jit_class_guards);
    rec->jit_class_guards = nullptr;
    Value forward = rec->forward;
    rec->forward = 0;
    release_value(forward);
    if (rec->flags & FN_CLOSURE) {
        // Chunk and name belong to the prototype.
        if ((rec->flags & FN_OWNS_SCOPE) && rec->scope != nullptr) var_table_free(rec->scope);
        release_value(rec->prototype);
        counted_free(rec);
        return;
    }
    release_value(rec->name);
    release_value(rec->prototype);
    if (rec->chunk != nullptr) free_chunk(rec->chunk);
    counted_free(rec);
}

void destroy_bound_method_contents(HeapCell* cell) {
    auto* rec = reinterpret_cast<BoundMethod*>(cell->payload);
    if (rec == nullptr) return;
    cell->payload = 0;
    Value receiver = rec->receiver, method = rec->method;
    counted_free(rec);
    release_value(receiver);
    release_value(method);
}

}  // namespace tarvik
