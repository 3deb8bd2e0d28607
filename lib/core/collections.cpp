// The Collections module (module 23): stacks, queues, priority queues, maps, sets and linked
// lists.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_COLLECTIONS;

NativeEntry entries[8] = {
    /* 0 Stack */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 0>),
        TYPE_INSTANCE),
    /* 1 Queue */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 1>),
        TYPE_INSTANCE),
    /* 2 HashMap */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 2>),
        TYPE_INSTANCE, TYPE_ANY),
    /* 3 PriorityQueue */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 3>),
        TYPE_INSTANCE),
    /* 4 MaxPriorityQueue */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 4>),
        TYPE_INSTANCE),
    /* 5 LinkedList */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 5>),
        TYPE_INSTANCE),
    /* 6 Set */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 6>),
        TYPE_INSTANCE, TYPE_ANY),
    /* 7 OrderedMap */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 7>),
        TYPE_INSTANCE),
};

const char* const names[8] = {
    "Stack", "Queue", "HashMap", "PriorityQueue", "MaxPriorityQueue", "LinkedList", "Set",
    "OrderedMap",
};

}  // namespace

NativeModule MODULE_COLLECTIONS = {"Collections", entries, names, 8};

}  // namespace tarvik
