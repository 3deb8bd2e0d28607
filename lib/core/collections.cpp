// The Collections module (module 23): stacks, queues, priority queues, maps, sets and linked
// lists.
//
// Every constructor returns an instance of a hidden, nameless class of its kind. A class gets
// its members on first use: its methods are static native cells (init_native_method, so the
// receiver arrives as argument 0) and its state lives in fields that only these natives know
// by name. All member names are 64-bit name hashes.
//
// - Stack and Queue keep their items in one array (the last item is the top, or the back).
//   The Queue does not shift its array on every dequeue: dequeued slots at the front are left
//   empty and counted in the instance cell's `count` word, and the live items move down once
//   the empty front reaches half the array, so a dequeue costs O(1) amortised. ToArray closes
//   the gap first, so the array it shares always holds exactly the queued items.
// - The priority queues keep a binary heap in two parallel arrays (values, float priorities).
// - HashMap and Set keep an object table (key word of value_key -> entry).
// - LinkedList and OrderedMap link node objects; a node's back pointer is an uncounted
//   pointer in the node cell's own `word`, and the element count lives in the instance cell's
//   `count` word. The OrderedMap also indexes its nodes by key word in an object table.
//
// The table at the end is the module's row of the built-in registry; calls carry the module
// and entry numbers in the bytecode, so the entry order must never change.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// ---- Member keys --------------------------------------------------------------------------

constexpr u64 K_PEEK = name_hash_const("Peek");
constexpr u64 K_IS_EMPTY = name_hash_const("IsEmpty");
constexpr u64 K_SIZE = name_hash_const("Size");
constexpr u64 K_CLEAR = name_hash_const("Clear");
constexpr u64 K_TO_ARRAY = name_hash_const("ToArray");
constexpr u64 K_PUSH = name_hash_const("Push");
constexpr u64 K_POP = name_hash_const("Pop");
constexpr u64 K_ENQUEUE = name_hash_const("Enqueue");
constexpr u64 K_DEQUEUE = name_hash_const("Dequeue");
constexpr u64 K_SET = name_hash_const("Set");
constexpr u64 K_GET = name_hash_const("Get");
constexpr u64 K_HAS = name_hash_const("Has");
constexpr u64 K_DELETE = name_hash_const("Delete");
constexpr u64 K_KEYS = name_hash_const("Keys");
constexpr u64 K_VALUES = name_hash_const("Values");
constexpr u64 K_ADD = name_hash_const("Add");
constexpr u64 K_REMOVE = name_hash_const("Remove");
constexpr u64 K_UNION = name_hash_const("Union");
constexpr u64 K_INTERSECT = name_hash_const("Intersect");
constexpr u64 K_DIFFERENCE = name_hash_const("Difference");
constexpr u64 K_PUSH_FRONT = name_hash_const("PushFront");
constexpr u64 K_PUSH_BACK = name_hash_const("PushBack");
constexpr u64 K_POP_FRONT = name_hash_const("PopFront");
constexpr u64 K_POP_BACK = name_hash_const("PopBack");
constexpr u64 K_PEEK_FRONT = name_hash_const("PeekFront");
constexpr u64 K_PEEK_BACK = name_hash_const("PeekBack");
constexpr u64 K_ENTRIES = name_hash_const("Entries");
constexpr u64 K_FIRST = name_hash_const("First");
constexpr u64 K_LAST = name_hash_const("Last");
constexpr u64 K_POP_FIRST = name_hash_const("PopFirst");
constexpr u64 K_POP_LAST = name_hash_const("PopLast");
constexpr u64 K_MOVE_TO_END = name_hash_const("MoveToEnd");
constexpr u64 K_MOVE_TO_FRONT = name_hash_const("MoveToFront");
constexpr u64 K_PRIORITY = name_hash_const("Priority");

// Fields of the instances and of the nodes.
constexpr u64 F_ITEMS = name_hash_const("_array");
constexpr u64 F_VALUES = name_hash_const("_vals");
constexpr u64 F_PRIORITIES = name_hash_const("_pris");
constexpr u64 F_MIN = name_hash_const("_min");
constexpr u64 F_MAP = name_hash_const("_map");
constexpr u64 F_HEAD = name_hash_const("_head");
constexpr u64 F_TAIL = name_hash_const("_tail");
constexpr u64 N_VALUE = name_hash_const("_val");
constexpr u64 N_NEXT = name_hash_const("_next");
constexpr u64 N_KEY = name_hash_const("_key");

static_assert(K_PUSH == 0x4929DDCBCBFF9C04ull && K_POP == 0xDE95E9F32B8B2C2Cull);
static_assert(K_IS_EMPTY == 0xDDBCAFD3E6BB735Full && K_ENQUEUE == 0xD88B8E2553ED9CEDull);
static_assert(K_DEQUEUE == 0xA95B8442C4FF1F81ull && K_GET == 0xEBB0B0D02A497052ull);
static_assert(K_HAS == 0x0896900054D4F042ull && K_ADD == 0x1AD366D75F687757ull);
static_assert(K_UNION == 0x40D21E9835F437ABull && K_INTERSECT == 0xC7D1F9CFDF7504A3ull);
static_assert(K_DIFFERENCE == 0x820E46444AA72119ull && K_PUSH_FRONT == 0x4D3F194E92379107ull);
static_assert(K_PUSH_BACK == 0xF879943B83104C64ull && K_POP_FRONT == 0xA66B24994D293F19ull);
static_assert(K_POP_BACK == 0x8FA8E4ACEEDAAA08ull && K_PEEK_FRONT == 0xA14A3276A882AD65ull);
static_assert(K_PEEK_BACK == 0x8DCD2C6D0971E2FDull && K_POP_FIRST == 0x77B3D56450BB6332ull);
static_assert(K_POP_LAST == 0x586064117E34BE28ull && K_PRIORITY == 0xA049B1BB27181D60ull);
static_assert(F_ITEMS == 0x5A9EB2626AD31CCAull && F_VALUES == 0xBC83EF3FC54EB771ull);
static_assert(F_PRIORITIES == 0x37CB98039813ACC8ull && F_MIN == 0xC9F56FB9E0E66253ull);
static_assert(F_MAP == 0x1E79795F3BEF6514ull && F_HEAD == 0x625C3BC2C9A77DD1ull);
static_assert(F_TAIL == 0xDB0B0366FB761935ull && N_VALUE == 0x656F716A17A3C27Dull);
static_assert(N_NEXT == 0x427B2333E894FA5Full && N_KEY == 0x0286C23023CA0B6Eull);

// ---- Hidden classes -----------------------------------------------------------------------

struct MethodRow {
    u64 key;
    NativeFn fn;
    u32 required;
    u32 optional;
};

constexpr u32 MAX_METHODS = 17;

struct KindClass {
    HeapCell cell;
    ClassRecord record;
    bool made;
    NativeEntry methods[MAX_METHODS];
};

// The class of a kind, filled on first use with its methods and its fields (nil defaults).
template <size_t NM, size_t NF>
Value kind_class(KindClass& k, const MethodRow (&methods)[NM], const u64 (&fields)[NF]) {
    static_assert(NM <= MAX_METHODS);
    if (!k.made) {
        init_static_class(&k.cell, &k.record, nil_value());
        k.made = true;
    }
    const Value c = cell_value(&k.cell);
    if (k.record.member_count == 0) {
        for (size_t i = 0; i < NM; i++)
            class_set_member(c, methods[i].key, MEMBER_METHOD,
                             init_native_method(&k.methods[i], methods[i].fn, methods[i].required,
                                                methods[i].optional),
                             NULL_VALUE);
        for (size_t i = 0; i < NF; i++) class_set_member(c, fields[i], MEMBER_FIELD, nil_value(), NULL_VALUE);
    }
    return c;
}

// ---- Helpers ------------------------------------------------------------------------------

// The receiver's field (borrowed), or 0 when the receiver is no instance or has no such field.
Value field_of(const Value* args, u32 argc, u64 key) {
    const Value self = arg(args, argc, 0);
    if (!is_instance(self)) return NULL_VALUE;
    return get_member_by_hash(self, key);
}

// A value in the form a container keeps it: a new reference, boxed scalars copied.
Value kept(Value v) {
    if (v == NULL_VALUE) return nil_value();
    retain_value(v);
    return copy_for_assign(v);
}

// A slot's content as a new reference (an empty slot reads as nil).
Value read_slot(Value v) { return v == NULL_VALUE ? nil_value() : retained(v); }

// A method result for something taken out of a container: its reference, or nil for an empty
// slot.
Value taken(Value v) { return v == NULL_VALUE ? nil_value() : v; }

Value fault() { return native_raise_code(ERR_RUNTIME); }

// The instance cell's own count word: the Queue's empty front, the lists' element count.
u32& instance_word(const Value* args) { return as_cell(args[0])->count; }

// ---- Stack and Queue ----------------------------------------------------------------------

// The items array of a Stack or Queue, or 0 (error 6 raised) when the field holds none.
Value items_of(const Value* args, u32 argc) {
    const Value a = field_of(args, argc, F_ITEMS);
    if (!is_array(a)) {
        fault();
        return NULL_VALUE;
    }
    return a;
}

// Closes the Queue's empty front: releases what the front slots hold (they are normally
// empty) and moves the live items down. The front is cut to the count first, since a script
// may have shrunk the shared array.
void queue_compact(const Value* args, Value a) {
    u32& front = instance_word(args);
    const u32 n = array_count(a);
    if (front > n) front = n;
    if (front == 0) return;
    Value* items = array_items(a);
    for (u32 i = 0; i < front; i++) {
        const Value v = items[i];
        items[i] = 0;
        release_value(v);
    }
    std::memmove(items, items + front, size_t(n - front) * sizeof(Value));
    std::memset(items + (n - front), 0, size_t(front) * sizeof(Value));
    as_cell(a)->count = n - front;
    front = 0;
}

// The Queue's front index, cut to the array's count.
u32 queue_front(const Value* args, Value a) {
    u32& front = instance_word(args);
    if (front > array_count(a)) front = array_count(a);
    return front;
}

Value stack_push(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    array_push(a, arg(args, argc, 1), 1);
    if (native_failed()) return NULL_VALUE;
    return retained(args[0]);
}

Value stack_pop(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    HeapCell* c = as_cell(a);
    if (c->count == 0) return nil_value();
    c->count--;
    Value* items = array_items(a);
    const Value v = items[c->count];
    items[c->count] = 0;
    return taken(v);
}

Value stack_peek(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    const u32 n = array_count(a);
    return n == 0 ? nil_value() : read_slot(array_items(a)[n - 1]);
}

Value seq_is_empty(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    return make_bool(array_count(a) == 0);
}

Value seq_size(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    return new_int(i64(array_count(a)));
}

Value queue_is_empty(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    return make_bool(array_count(a) == queue_front(args, a));
}

Value queue_size(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    return new_int(i64(array_count(a) - queue_front(args, a)));
}

// Releases every item; the capacity stays.
void clear_array(Value a) {
    HeapCell* c = as_cell(a);
    Value* items = array_items(a);
    const u32 n = c->count;
    c->count = 0;
    for (u32 i = 0; i < n; i++) {
        const Value v = items[i];
        items[i] = 0;
        release_value(v);
    }
}

Value seq_clear(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    clear_array(a);
    if (is_instance(args[0])) instance_word(args) = 0;
    return nil_value();
}

Value stack_to_array(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    return retained(a);
}

Value queue_enqueue(Value* args, u32 argc) { return stack_push(args, argc); }

Value queue_dequeue(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    const u32 front = queue_front(args, a);
    const u32 n = array_count(a);
    if (front == n) return nil_value();
    Value* items = array_items(a);
    const Value v = items[front];
    items[front] = 0;
    instance_word(args) = front + 1;
    // Amortised O(1): the live items (at most as many as the dequeues since the last move)
    // move down once the empty front is half the array.
    if (2 * u64(front + 1) >= n) queue_compact(args, a);
    return taken(v);
}

Value queue_peek(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    const u32 front = queue_front(args, a);
    return front == array_count(a) ? nil_value() : read_slot(array_items(a)[front]);
}

Value queue_to_array(Value* args, u32 argc) {
    const Value a = items_of(args, argc);
    if (a == NULL_VALUE) return NULL_VALUE;
    queue_compact(args, a);
    return retained(a);
}

KindClass stack_class, queue_class, pq_class, map_class, set_class, list_class, omap_class;

constexpr MethodRow STACK_METHODS[] = {
    {K_PUSH, stack_push, 1, 0},         {K_POP, stack_pop, 0, 0},   {K_PEEK, stack_peek, 0, 0},
    {K_IS_EMPTY, seq_is_empty, 0, 0},   {K_SIZE, seq_size, 0, 0},   {K_CLEAR, seq_clear, 0, 0},
    {K_TO_ARRAY, stack_to_array, 0, 0},
};
constexpr MethodRow QUEUE_METHODS[] = {
    {K_ENQUEUE, queue_enqueue, 1, 0},   {K_DEQUEUE, queue_dequeue, 0, 0}, {K_PEEK, queue_peek, 0, 0},
    {K_IS_EMPTY, queue_is_empty, 0, 0}, {K_SIZE, queue_size, 0, 0},       {K_CLEAR, seq_clear, 0, 0},
    {K_TO_ARRAY, queue_to_array, 0, 0},
};
constexpr u64 SEQ_FIELDS[] = {F_ITEMS};

// A new instance of c with fresh state stored by `fill`, which returns false (after an error)
// when the state cannot be made.
template <class Fill>
Value construct(Value c, Fill fill) {
    const Value inst = new_instance(c);
    if (!is_instance(inst)) return native_failed() ? NULL_VALUE : inst;
    as_cell(inst)->count = 0;
    if (!fill(inst)) {
        release_value(inst);
        return native_failed() ? NULL_VALUE : nil_value();
    }
    return inst;
}

// Stores a new array with room for 8 items under key.
bool store_new_array(Value inst, u64 key) {
    const Value a = new_array(8);
    if (!is_array(a)) return false;
    set_member_by_hash(inst, key, a);
    return true;
}

Value collections_stack(Value*, u32) {
    return construct(kind_class(stack_class, STACK_METHODS, SEQ_FIELDS),
                     [](Value inst) { return store_new_array(inst, F_ITEMS); });
}

Value collections_queue(Value*, u32) {
    return construct(kind_class(queue_class, QUEUE_METHODS, SEQ_FIELDS),
                     [](Value inst) { return store_new_array(inst, F_ITEMS); });
}

// ---- Priority queues ----------------------------------------------------------------------

struct Heap {
    Value values;
    Value priorities;
    bool min;
};

// The heap of a priority queue; false (error 6 raised) when its fields are broken.
bool heap_of(const Value* args, u32 argc, Heap* h) {
    h->values = field_of(args, argc, F_VALUES);
    h->priorities = field_of(args, argc, F_PRIORITIES);
    const Value min = field_of(args, argc, F_MIN);
    if (!is_array(h->values) || !is_array(h->priorities) || is_typed_array(h->values) ||
        is_typed_array(h->priorities) || array_count(h->values) != array_count(h->priorities)) {
        fault();
        return false;
    }
    h->min = min == TRUE_VALUE;
    return true;
}

inline f64 priority_at(const Heap& h, u32 i) {
    const Value p = array_items(h.priorities)[i];
    f64 d = 0.0;
    number_as_f64(p, &d);
    return d;
}

// Whether a's priority goes strictly before b's.
inline bool before(const Heap& h, f64 a, f64 b) { return h.min ? a < b : a > b; }

inline void heap_swap(const Heap& h, u32 i, u32 j) {
    Value* v = array_items(h.values);
    Value* p = array_items(h.priorities);
    std::swap(v[i], v[j]);
    std::swap(p[i], p[j]);
}

Value pq_push(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    const Value pv = arg(args, argc, 2);
    f64 priority;
    if (!number_as_f64(pv, &priority))
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    const Value cell = new_float(priority);
    array_push(h.priorities, cell, 0);
    if (native_failed()) return NULL_VALUE;
    array_push(h.values, arg(args, argc, 1), 1);
    if (native_failed()) {
        // Keep the two arrays parallel.
        HeapCell* pc = as_cell(h.priorities);
        pc->count--;
        const Value p = array_items(h.priorities)[pc->count];
        array_items(h.priorities)[pc->count] = 0;
        release_value(p);
        return NULL_VALUE;
    }
    u32 i = array_count(h.values) - 1;
    while (i > 0) {
        const u32 parent = (i - 1) / 2;
        if (!before(h, priority_at(h, i), priority_at(h, parent))) break;
        heap_swap(h, i, parent);
        i = parent;
    }
    return retained(args[0]);
}

Value pq_pop(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    HeapCell* vc = as_cell(h.values);
    HeapCell* pc = as_cell(h.priorities);
    if (vc->count == 0) return nil_value();
    Value* v = array_items(h.values);
    Value* p = array_items(h.priorities);
    const Value result = v[0];
    release_value(p[0]);
    const u32 last = vc->count - 1;
    v[0] = v[last];
    p[0] = p[last];
    v[last] = 0;
    p[last] = 0;
    vc->count = last;
    pc->count = last;
    if (last >= 2) {
        u32 i = 0;
        for (;;) {
            u32 best = i;
            f64 best_p = priority_at(h, i);
            for (u32 child = 2 * i + 1; child <= 2 * i + 2 && child < last; child++) {
                const f64 cp = priority_at(h, child);
                if (before(h, cp, best_p)) {
                    best = child;
                    best_p = cp;
                }
            }
            if (best == i) break;
            heap_swap(h, i, best);
            i = best;
        }
    }
    return taken(result);
}

Value pq_peek(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    return array_count(h.values) == 0 ? nil_value() : read_slot(array_items(h.values)[0]);
}

Value pq_is_empty(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    return make_bool(array_count(h.values) == 0);
}

Value pq_size(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    return new_int(i64(array_count(h.values)));
}

Value pq_clear(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    clear_array(h.values);
    clear_array(h.priorities);
    return nil_value();
}

Value pq_to_array(Value* args, u32 argc) {
    Heap h;
    if (!heap_of(args, argc, &h)) return NULL_VALUE;
    const u32 n = array_count(h.values);
    const Value out = new_array(i32(n < 8 ? 8 : n));
    if (!is_array(out)) return NULL_VALUE;
    for (u32 i = 0; i < n; i++) {
        const Value entry = new_object();
        if (!is_cell_of(entry, TYPE_OBJECT)) {
            release_value(out);
            return NULL_VALUE;
        }
        if (!set_named_member(entry, "Value", kept(array_items(h.values)[i])) ||
            !set_named_member(entry, "Priority", kept(array_items(h.priorities)[i]))) {
            release_value(entry);
            release_value(out);
            return NULL_VALUE;
        }
        array_push(out, entry, 0);
    }
    return out;
}

constexpr MethodRow PQ_METHODS[] = {
    {K_ENQUEUE, pq_push, 2, 0},      {K_DEQUEUE, pq_pop, 0, 0}, {K_PEEK, pq_peek, 0, 0},
    {K_IS_EMPTY, pq_is_empty, 0, 0}, {K_SIZE, pq_size, 0, 0},   {K_CLEAR, pq_clear, 0, 0},
    {K_TO_ARRAY, pq_to_array, 0, 0},
};
constexpr u64 PQ_FIELDS[] = {F_VALUES, F_PRIORITIES, F_MIN};

Value make_priority_queue(bool min) {
    return construct(kind_class(pq_class, PQ_METHODS, PQ_FIELDS), [min](Value inst) {
        if (!store_new_array(inst, F_VALUES) || !store_new_array(inst, F_PRIORITIES)) return false;
        set_member_by_hash(inst, F_MIN, make_bool(min));
        return true;
    });
}

Value collections_priority_queue(Value*, u32) { return make_priority_queue(true); }
Value collections_max_priority_queue(Value*, u32) { return make_priority_queue(false); }

// ---- HashMap and Set ----------------------------------------------------------------------

// The backing table of a HashMap, Set or OrderedMap; null (error 6 raised) when the field
// does not hold an object.
ObjectTable* table_of(const Value* args, u32 argc) {
    const Value t = field_of(args, argc, F_MAP);
    if (!is_cell_of(t, TYPE_OBJECT)) {
        fault();
        return nullptr;
    }
    return object_table_of(t);
}

// Stores key -> value (both taken over) under the key word h: a new entry, or a replacement
// of both. At the item limit the pair is released and error 10 raised.
bool table_store(ObjectTable* t, Value key, u64 h, Value value) {
    if (t->count >= OBJECT_TABLE_MAX_ITEMS && object_table_find(t, h) == nullptr) {
        release_value(key);
        release_value(value);
        native_raise_code(ERR_SIZE_LIMIT);
        return false;
    }
    object_table_set(t, key, h, value, 1);
    return true;
}

Value map_set(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    const Value key = arg(args, argc, 1);
    if (!table_store(t, kept(key), value_key(key), kept(arg(args, argc, 2)))) return NULL_VALUE;
    return TRUE_VALUE;
}

Value map_get(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    const ObjectSlot* s = object_table_find(t, value_key(arg(args, argc, 1)));
    if (s != nullptr) return read_slot(s->value);
    return argc > 2 ? read_slot(args[2]) : nil_value();
}

Value map_has(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    return make_bool(object_table_find(t, value_key(arg(args, argc, 1))) != nullptr);
}

Value map_delete(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    return make_bool(object_table_remove(t, value_key(arg(args, argc, 1)), 1) != 0);
}

Value map_clear(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    object_table_clear(t, 1);
    return nil_value();
}

Value map_size(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    return new_int(i64(t->count));
}

Value set_is_empty(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    return make_bool(t->count == 0);
}

// A new array of the keys (or the values) of a table in slot order.
Value table_list(ObjectTable* t, bool keys) {
    const Value out = new_array(i32(t->count));
    if (!is_array(out)) return NULL_VALUE;
    ObjectTableIterator it = object_table_iterator(t);
    while (object_table_next(&it)) array_push(out, read_slot(keys ? it.key : it.value), 0);
    return out;
}

Value map_keys(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    return t == nullptr ? NULL_VALUE : table_list(t, true);
}

Value map_values(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    return t == nullptr ? NULL_VALUE : table_list(t, false);
}

Value set_add(Value* args, u32 argc) {
    ObjectTable* t = table_of(args, argc);
    if (t == nullptr) return NULL_VALUE;
    const Value v = arg(args, argc, 1);
    const u64 h = value_key(v);
    if (object_table_find(t, h) != nullptr) return FALSE_VALUE;
    if (!table_store(t, kept(v), h, TRUE_VALUE)) return NULL_VALUE;
    return TRUE_VALUE;
}

constexpr MethodRow MAP_METHODS[] = {
    {K_SET, map_set, 2, 0},       {K_GET, map_get, 1, 1},   {K_HAS, map_has, 1, 0},
    {K_DELETE, map_delete, 1, 0}, {K_CLEAR, map_clear, 0, 0}, {K_SIZE, map_size, 0, 0},
    {K_KEYS, map_keys, 0, 0},     {K_VALUES, map_values, 0, 0},
};
constexpr u64 MAP_FIELDS[] = {F_MAP};

Value set_union(Value* args, u32 argc);
Value set_intersect(Value* args, u32 argc);
Value set_difference(Value* args, u32 argc);

constexpr MethodRow SET_METHODS[] = {
    {K_ADD, set_add, 1, 0},         {K_HAS, map_has, 1, 0},       {K_REMOVE, map_delete, 1, 0},
    {K_SIZE, map_size, 0, 0},       {K_IS_EMPTY, set_is_empty, 0, 0}, {K_CLEAR, map_clear, 0, 0},
    {K_TO_ARRAY, map_keys, 0, 0},   {K_UNION, set_union, 1, 0},   {K_INTERSECT, set_intersect, 1, 0},
    {K_DIFFERENCE, set_difference, 1, 0},
};

// Stores a new empty object as the backing table; its table, or null.
ObjectTable* store_new_table(Value inst) {
    const Value obj = new_object();
    if (!is_cell_of(obj, TYPE_OBJECT)) return nullptr;
    set_member_by_hash(inst, F_MAP, obj);
    return object_table_of(obj);
}

Value new_set() {
    return construct(kind_class(set_class, SET_METHODS, MAP_FIELDS),
                     [](Value inst) { return store_new_table(inst) != nullptr; });
}

Value collections_hash_map(Value* args, u32 argc) {
    const Value capacity = arg(args, argc, 0);
    return construct(kind_class(map_class, MAP_METHODS, MAP_FIELDS), [capacity](Value inst) {
        ObjectTable* t = store_new_table(inst);
        if (t == nullptr) return false;
        if (is_int(capacity) && int_of(capacity) >= 1) {
            const u64 n = std::min<u64>(u64(int_of(capacity)), OBJECT_TABLE_MAX_ITEMS);
            u64 c = t->capacity;
            while (n > (c * 3) / 4 && c < OBJECT_TABLE_MAX_GROWTH) c *= 2;
            if (c > t->capacity) object_table_resize(t, u32(c));
        }
        return !native_failed();
    });
}

Value collections_set(Value* args, u32 argc) {
    const Value s = new_set();
    if (!is_instance(s)) return s;
    if (argc == 1 && is_array(args[0]) && !is_typed_array(args[0])) {
        ObjectTable* t = object_table_of(get_member_by_hash(s, F_MAP));
        const Value a = args[0];
        for (u32 i = 0; i < array_count(a); i++) {
            const Value v = array_items(a)[i];
            const u64 h = value_key(v == NULL_VALUE ? nil_value() : v);
            if (object_table_find(t, h) != nullptr) continue;
            if (!table_store(t, kept(v), h, TRUE_VALUE)) {
                release_value(s);
                return NULL_VALUE;
            }
        }
    }
    return s;
}

// The operands of the set algebra: the receiver's table, the other's table and a new Set to
// fill; false (error raised) when they cannot be had.
bool set_operands(Value* args, u32 argc, ObjectTable** mine, ObjectTable** other, Value* out,
                  ObjectTable** out_table) {
    *mine = table_of(args, argc);
    if (*mine == nullptr) return false;
    const Value o = arg(args, argc, 1);
    if (!is_ptr(o) || !(as_cell(o)->type & (TYPE_OBJECT | TYPE_EXCEPTION | TYPE_CLASS | TYPE_INSTANCE))) {
        raise_type_error(ERR_INVALID_ARGUMENTS, "Set operation expects another Set", o);
        return false;
    }
    const Value ot = get_member_by_hash(o, F_MAP);
    if (!is_cell_of(ot, TYPE_OBJECT)) {
        fault();
        return false;
    }
    *other = object_table_of(ot);
    *out = new_set();
    if (!is_instance(*out)) return false;
    *out_table = object_table_of(get_member_by_hash(*out, F_MAP));
    return true;
}

// The element an entry of another table stands for: its key, or for an OrderedMap's index
// (whose entries carry no key) the key kept in the node.
Value element_of(const ObjectTableIterator& it) {
    if (it.key != NULL_VALUE) return it.key;
    if (is_cell_of(it.value, TYPE_OBJECT)) {
        const Value k = object_table_get(object_table_of(it.value), N_KEY);
        if (k != NULL_VALUE) return k;
    }
    return nil_value();
}

enum class SetOp { Union, Intersect, Difference };

Value set_algebra(Value* args, u32 argc, SetOp op) {
    ObjectTable *mine, *other, *out_table;
    Value out;
    if (!set_operands(args, argc, &mine, &other, &out, &out_table)) return NULL_VALUE;
    ObjectTableIterator it = object_table_iterator(mine);
    while (object_table_next(&it)) {
        bool take = true;
        if (op == SetOp::Intersect) take = object_table_get(other, it.hash) != NULL_VALUE;
        if (op == SetOp::Difference) take = object_table_find(other, it.hash) == nullptr;
        if (take && !table_store(out_table, kept(it.key), it.hash, TRUE_VALUE)) {
            release_value(out);
            return NULL_VALUE;
        }
    }
    if (op == SetOp::Union) {
        ObjectTableIterator jt = object_table_iterator(other);
        while (object_table_next(&jt)) {
            if (object_table_find(out_table, jt.hash) != nullptr) continue;
            if (!table_store(out_table, kept(element_of(jt)), jt.hash, TRUE_VALUE)) {
                release_value(out);
                return NULL_VALUE;
            }
        }
    }
    return out;
}

Value set_union(Value* args, u32 argc) { return set_algebra(args, argc, SetOp::Union); }
Value set_intersect(Value* args, u32 argc) { return set_algebra(args, argc, SetOp::Intersect); }
Value set_difference(Value* args, u32 argc) { return set_algebra(args, argc, SetOp::Difference); }

// ---- Nodes: LinkedList and OrderedMap -----------------------------------------------------

inline ObjectTable* node_table(Value node) { return object_table_of(node); }
inline Value node_get(Value node, u64 key) { return object_table_get(node_table(node), key); }
inline Value node_next(Value node) {
    const Value n = node_get(node, N_NEXT);
    return is_cell_of(n, TYPE_OBJECT) ? n : NULL_VALUE;
}
inline Value node_prev(Value node) { return Value(as_cell(node)->word); }
inline void set_prev(Value node, Value prev) { as_cell(node)->word = u64(prev); }
// Stores into a node; takes over v.
inline void node_put(Value node, u64 key, Value v) { object_table_set(node_table(node), 0, key, v, 1); }
inline void node_drop(Value node, u64 key) { object_table_remove(node_table(node), key, 1); }

// A new node holding the value (taken over); 0 (error raised, value released) on failure.
Value new_node(Value value) {
    const Value node = new_object();
    if (!is_cell_of(node, TYPE_OBJECT)) {
        release_value(value);
        return NULL_VALUE;
    }
    set_prev(node, NULL_VALUE);
    node_put(node, N_VALUE, value);
    return node;
}

struct Links {
    Value self;
    Value head() const {
        const Value h = get_member_by_hash(self, F_HEAD);
        return is_cell_of(h, TYPE_OBJECT) ? h : NULL_VALUE;
    }
    Value tail() const {
        const Value t = get_member_by_hash(self, F_TAIL);
        return is_cell_of(t, TYPE_OBJECT) ? t : NULL_VALUE;
    }
    // Stores a node (or nil for 0) into the head or tail field, with a reference of its own.
    void set_head(Value n) const { set_member_by_hash(self, F_HEAD, n ? retained(n) : nil_value()); }
    void set_tail(Value n) const { set_member_by_hash(self, F_TAIL, n ? retained(n) : nil_value()); }
    u32& count() const { return as_cell(self)->count; }

    // Appends a node that is in no list.
    void append(Value node) const {
        const Value t = tail();
        if (t == NULL_VALUE) {
            set_prev(node, NULL_VALUE);
            set_head(node);
            set_tail(node);
            return;
        }
        node_put(t, N_NEXT, retained(node));
        set_prev(node, t);
        set_tail(node);
    }
    // Puts a node that is in no list before the head.
    void prepend(Value node) const {
        const Value h = head();
        set_prev(node, NULL_VALUE);
        if (h == NULL_VALUE) {
            set_head(node);
            set_tail(node);
            return;
        }
        node_put(node, N_NEXT, retained(h));
        set_prev(h, node);
        set_head(node);
    }
    // Takes a node out of the list; the caller holds a reference to it meanwhile.
    void unlink(Value node) const {
        const Value p = node_prev(node);
        const Value n = node_next(node);
        if (p != NULL_VALUE && n != NULL_VALUE) {
            set_prev(n, p);
            node_put(p, N_NEXT, retained(n));
        } else if (p != NULL_VALUE) {
            set_tail(p);
            node_drop(p, N_NEXT);
        } else if (n != NULL_VALUE) {
            set_prev(n, NULL_VALUE);
            set_head(n);
        } else {
            set_head(NULL_VALUE);
            set_tail(NULL_VALUE);
        }
        set_prev(node, NULL_VALUE);
        node_drop(node, N_NEXT);
    }
    // Drops every node: each loses its value, key and successor one by one, so a long list is
    // released without deep recursion.
    void clear() const {
        Value node = head();
        if (node != NULL_VALUE) retain_value(node);
        set_head(NULL_VALUE);
        set_tail(NULL_VALUE);
        while (node != NULL_VALUE) {
            const Value next = node_next(node);
            if (next != NULL_VALUE) retain_value(next);
            node_drop(node, N_NEXT);
            node_drop(node, N_VALUE);
            node_drop(node, N_KEY);
            set_prev(node, NULL_VALUE);
            release_value(node);
            node = next;
        }
        count() = 0;
    }
};

Links links_of(const Value* args) { return Links{args[0]}; }

// Values (or keys) from head to tail in a new array.
Value list_values(const Links& l, u64 key) {
    const u32 n = l.count();
    const Value out = new_array(i32(n == 0 ? 8 : n));
    if (!is_array(out)) return NULL_VALUE;
    for (Value node = l.head(); node != NULL_VALUE; node = node_next(node))
        array_push(out, read_slot(node_get(node, key)), 0);
    return out;
}

bool is_list(const Value* args, u32 argc) { return argc >= 1 && is_instance(args[0]); }

Value list_push_front(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Links l = links_of(args);
    const Value node = new_node(kept(arg(args, argc, 1)));
    if (node == NULL_VALUE) return NULL_VALUE;
    l.prepend(node);
    release_value(node);
    l.count()++;
    return retained(args[0]);
}

Value list_push_back(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Links l = links_of(args);
    const Value node = new_node(kept(arg(args, argc, 1)));
    if (node == NULL_VALUE) return NULL_VALUE;
    l.append(node);
    release_value(node);
    l.count()++;
    return retained(args[0]);
}

// Removes a node from the list and returns its value (a new reference).
Value take_node(const Links& l, Value node) {
    retain_value(node);
    const Value v = read_slot(node_get(node, N_VALUE));
    l.unlink(node);
    release_value(node);
    if (l.count() > 0) l.count()--;
    return v;
}

Value list_pop_front(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Links l = links_of(args);
    const Value h = l.head();
    return h == NULL_VALUE ? nil_value() : take_node(l, h);
}

Value list_pop_back(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Links l = links_of(args);
    const Value t = l.tail();
    return t == NULL_VALUE ? nil_value() : take_node(l, t);
}

Value list_peek_front(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Value h = links_of(args).head();
    return h == NULL_VALUE ? nil_value() : read_slot(node_get(h, N_VALUE));
}

Value list_peek_back(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Value t = links_of(args).tail();
    return t == NULL_VALUE ? nil_value() : read_slot(node_get(t, N_VALUE));
}

Value list_is_empty(Value* args, u32 argc) {
    if (!is_list(args, argc)) return TRUE_VALUE;
    return make_bool(links_of(args).count() == 0);
}

Value list_size(Value* args, u32 argc) {
    if (!is_list(args, argc)) return new_int(0);
    return new_int(i64(links_of(args).count()));
}

Value list_clear(Value* args, u32 argc) {
    if (is_list(args, argc)) links_of(args).clear();
    return nil_value();
}

Value list_to_array(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    return list_values(links_of(args), N_VALUE);
}

constexpr MethodRow LIST_METHODS[] = {
    {K_PUSH_FRONT, list_push_front, 1, 0}, {K_PUSH_BACK, list_push_back, 1, 0},
    {K_POP_FRONT, list_pop_front, 0, 0},   {K_POP_BACK, list_pop_back, 0, 0},
    {K_PEEK_FRONT, list_peek_front, 0, 0}, {K_PEEK_BACK, list_peek_back, 0, 0},
    {K_IS_EMPTY, list_is_empty, 0, 0},     {K_SIZE, list_size, 0, 0},
    {K_CLEAR, list_clear, 0, 0},           {K_TO_ARRAY, list_to_array, 0, 0},
};
constexpr u64 LIST_FIELDS[] = {F_HEAD, F_TAIL};

Value collections_linked_list(Value*, u32) {
    return construct(kind_class(list_class, LIST_METHODS, LIST_FIELDS), [](Value) { return true; });
}

// ---- OrderedMap ---------------------------------------------------------------------------

// The node under a key word, or 0.
Value omap_node(ObjectTable* index, u64 h) {
    const Value n = object_table_get(index, h);
    return is_cell_of(n, TYPE_OBJECT) ? n : NULL_VALUE;
}

Value omap_set(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Value key = arg(args, argc, 1);
    const u64 h = value_key(key);
    const Value existing = omap_node(index, h);
    if (existing != NULL_VALUE) {
        node_put(existing, N_VALUE, kept(arg(args, argc, 2)));
        return TRUE_VALUE;
    }
    const Links l = links_of(args);
    if (index->count >= OBJECT_TABLE_MAX_ITEMS) return native_raise_code(ERR_SIZE_LIMIT);
    const Value node = new_node(kept(arg(args, argc, 2)));
    if (node == NULL_VALUE) return NULL_VALUE;
    node_put(node, N_KEY, kept(key));
    l.append(node);
    object_table_set(index, 0, h, node, 1);  // the index takes over the new reference
    l.count()++;
    return TRUE_VALUE;
}

Value omap_get(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Value node = omap_node(index, value_key(arg(args, argc, 1)));
    if (node != NULL_VALUE) return read_slot(node_get(node, N_VALUE));
    return argc > 2 ? read_slot(args[2]) : nil_value();
}

Value omap_has(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    return make_bool(omap_node(index, value_key(arg(args, argc, 1))) != NULL_VALUE);
}

// Takes a node out of the list and the index; its value (a new reference).
Value omap_take(ObjectTable* index, const Links& l, Value node) {
    retain_value(node);
    const Value key = node_get(node, N_KEY);
    const u64 h = value_key(key == NULL_VALUE ? nil_value() : key);
    const Value v = read_slot(node_get(node, N_VALUE));
    l.unlink(node);
    object_table_remove(index, h, 1);
    release_value(node);
    if (l.count() > 0) l.count()--;
    return v;
}

Value omap_delete(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Value node = omap_node(index, value_key(arg(args, argc, 1)));
    if (node == NULL_VALUE) return FALSE_VALUE;
    release_value(omap_take(index, links_of(args), node));
    return TRUE_VALUE;
}

Value omap_clear(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Links l = links_of(args);
    l.clear();
    object_table_clear(index, 1);
    return nil_value();
}

Value omap_keys(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    return list_values(links_of(args), N_KEY);
}

Value omap_entries(Value* args, u32 argc) {
    if (!is_list(args, argc)) return nil_value();
    const Links l = links_of(args);
    const u32 n = l.count();
    const Value out = new_array(i32(n == 0 ? 8 : n));
    if (!is_array(out)) return NULL_VALUE;
    for (Value node = l.head(); node != NULL_VALUE; node = node_next(node)) {
        const Value pair = new_array(2);
        if (!is_array(pair)) {
            release_value(out);
            return NULL_VALUE;
        }
        array_push(pair, read_slot(node_get(node, N_KEY)), 0);
        array_push(pair, read_slot(node_get(node, N_VALUE)), 0);
        array_push(out, pair, 0);
    }
    return out;
}

Value omap_pop_first(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Links l = links_of(args);
    const Value h = l.head();
    return h == NULL_VALUE ? nil_value() : omap_take(index, l, h);
}

Value omap_pop_last(Value* args, u32 argc) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Links l = links_of(args);
    const Value t = l.tail();
    return t == NULL_VALUE ? nil_value() : omap_take(index, l, t);
}

Value omap_move(Value* args, u32 argc, bool to_end) {
    ObjectTable* index = table_of(args, argc);
    if (index == nullptr) return NULL_VALUE;
    const Value node = omap_node(index, value_key(arg(args, argc, 1)));
    if (node == NULL_VALUE) return FALSE_VALUE;
    const Links l = links_of(args);
    if (node == (to_end ? l.tail() : l.head())) return TRUE_VALUE;
    retain_value(node);
    l.unlink(node);
    if (to_end)
        l.append(node);
    else
        l.prepend(node);
    release_value(node);
    return TRUE_VALUE;
}

Value omap_move_to_end(Value* args, u32 argc) { return omap_move(args, argc, true); }
Value omap_move_to_front(Value* args, u32 argc) { return omap_move(args, argc, false); }

constexpr MethodRow OMAP_METHODS[] = {
    {K_SET, omap_set, 2, 0},
    {K_GET, omap_get, 1, 1},
    {K_HAS, omap_has, 1, 0},
    {K_DELETE, omap_delete, 1, 0},
    {K_CLEAR, omap_clear, 0, 0},
    {K_SIZE, list_size, 0, 0},
    {K_IS_EMPTY, list_is_empty, 0, 0},
    {K_KEYS, omap_keys, 0, 0},
    {K_VALUES, list_to_array, 0, 0},
    {name_hash_const("Entries"), omap_entries, 0, 0},
    {K_TO_ARRAY, list_to_array, 0, 0},
    {K_FIRST, list_peek_front, 0, 0},
    {K_LAST, list_peek_back, 0, 0},
    {K_POP_FIRST, omap_pop_first, 0, 0},
    {K_POP_LAST, omap_pop_last, 0, 0},
    {K_MOVE_TO_END, omap_move_to_end, 1, 0},
    {K_MOVE_TO_FRONT, omap_move_to_front, 1, 0},
};
constexpr u64 OMAP_FIELDS[] = {F_MAP, F_HEAD, F_TAIL};

static_assert(K_ENTRIES == 0x3E4ECB39F428C5F2ull && K_MOVE_TO_END == 0x6A5C688D7E3839DBull);
static_assert(K_MOVE_TO_FRONT == 0xC19079E77AF0013Bull && K_FIRST == 0x736AB0B76E4A2BF5ull);

Value collections_ordered_map(Value*, u32) {
    return construct(kind_class(omap_class, OMAP_METHODS, OMAP_FIELDS),
                     [](Value inst) { return store_new_table(inst) != nullptr; });
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Stack", 0, 0, 0, collections_stack,
        sig<TYPE_INSTANCE>),
    /* 1 */ native("Queue", 0, 0, 0, collections_queue,
        sig<TYPE_INSTANCE>),
    /* 2 */ native("HashMap", 0, 0, 1, collections_hash_map,
        sig<TYPE_INSTANCE, TYPE_ANY>),
    /* 3 */ native("PriorityQueue", 0, 0, 0, collections_priority_queue,
        sig<TYPE_INSTANCE>),
    /* 4 */ native("MaxPriorityQueue", 0, 0, 0, collections_max_priority_queue,
        sig<TYPE_INSTANCE>),
    /* 5 */ native("LinkedList", 0, 0, 0, collections_linked_list,
        sig<TYPE_INSTANCE>),
    /* 6 */ native("Set", 0, 0, 1, collections_set,
        sig<TYPE_INSTANCE, TYPE_ANY>),
    /* 7 */ native("OrderedMap", 0, 0, 0, collections_ordered_map,
        sig<TYPE_INSTANCE>),
};

}  // namespace

NativeModule MODULE_COLLECTIONS = native_module<MODULE_NUMBER_COLLECTIONS, rows>("Collections");

}  // namespace tarvik
