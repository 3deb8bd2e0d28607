// The Collections module (module 23): stacks, queues, priority queues, maps, sets and linked
// lists.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_COLLECTIONS;

constexpr NativeRow rows[] = {
    /* 0 */ native("Stack", 0, 0, 0, native_unavailable<M, 0>,
        sig<TYPE_INSTANCE>),
    /* 1 */ native("Queue", 0, 0, 0, native_unavailable<M, 1>,
        sig<TYPE_INSTANCE>),
    /* 2 */ native("HashMap", 0, 0, 1, native_unavailable<M, 2>,
        sig<TYPE_INSTANCE, TYPE_ANY>),
    /* 3 */ native("PriorityQueue", 0, 0, 0, native_unavailable<M, 3>,
        sig<TYPE_INSTANCE>),
    /* 4 */ native("MaxPriorityQueue", 0, 0, 0, native_unavailable<M, 4>,
        sig<TYPE_INSTANCE>),
    /* 5 */ native("LinkedList", 0, 0, 0, native_unavailable<M, 5>,
        sig<TYPE_INSTANCE>),
    /* 6 */ native("Set", 0, 0, 1, native_unavailable<M, 6>,
        sig<TYPE_INSTANCE, TYPE_ANY>),
    /* 7 */ native("OrderedMap", 0, 0, 0, native_unavailable<M, 7>,
        sig<TYPE_INSTANCE>),
};

}  // namespace

NativeModule MODULE_COLLECTIONS = native_module<MODULE_NUMBER_COLLECTIONS, rows>("Collections");

}  // namespace tarvik
