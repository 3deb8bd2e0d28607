// The Random module (module 37): seedable random generators.
//
// Random.New makes a generator: an instance of one built-in class whose hidden field holds a
// 16-byte block with the PCG32 state and increment (little-endian). The class has no name;
// its four native methods and the field are added by the first Random.New and kept for the
// life of the process. A generator made with the same seed gives the same numbers on every
// run. The table at the end is the module's row of the built-in registry; the entry order is
// part of the bytecode format.
#include <cmath>

#include "lib/mathcrypto/random_pcg32.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// Member names of a generator: the methods scripts call and the field holding the state.
constexpr u64 RANDOM_NEXT_HASH = name_hash_const("Next");
constexpr u64 RANDOM_RANGE_HASH = name_hash_const("NextInt");
constexpr u64 RANDOM_FLOAT_HASH = name_hash_const("NextFloat");
constexpr u64 RANDOM_NORMAL_HASH = name_hash_const("NextNormal");
constexpr u64 RANDOM_STATE_HASH = name_hash_const("_state");

HeapCell random_class_cell;
ClassRecord random_class_record;
bool random_class_made = false;
NativeEntry random_method_cells[4];

// The 16 state bytes of the generator in args[0], or null when the method must stop: error 6
// when the state field is missing, not a block or shorter than 16 bytes; no error (the
// method gives nil) when the block has no data.
u8* generator_state(const Value* args, u32 argc, bool* raised) {
    *raised = false;
    const Value self = arg(args, argc, 0);
    const Value state = is_instance(self) ? get_member_by_hash(self, RANDOM_STATE_HASH) : NULL_VALUE;
    if (!is_block(state) || u64(block_count(state)) * block_element_size(state) < PCG32_STATE_BYTES) {
        native_raise_code(ERR_RUNTIME);
        *raised = true;
        return nullptr;
    }
    return block_data(state);
}

// Runs `step` on the loaded generator and stores the state back.
template <class Step>
Value with_generator(const Value* args, u32 argc, Step step) {
    bool raised;
    u8* bytes = generator_state(args, argc, &raised);
    if (bytes == nullptr) return raised ? NULL_VALUE : nil_value();
    Pcg32 g = pcg32_load(bytes);
    const Value result = step(g);
    pcg32_store(g, bytes);
    return result;
}

// g.Next(): the next 32-bit output as an int.
Value random_next_u32(Value* args, u32 argc) {
    return with_generator(args, argc, [](Pcg32& g) { return new_int(i64(pcg32_next(g))); });
}

// g.NextInt(lo, hi): an int uniform in [lo, hi]; nil (and no draw) when hi < lo.
Value random_next_range(Value* args, u32 argc) {
    const i64 lo = arg_int(args, argc, 1), hi = arg_int(args, argc, 2);
    return with_generator(args, argc, [lo, hi](Pcg32& g) {
        i64 r;
        if (!random_int_in_range(lo, hi, [&g] { return pcg32_next_u64(g); }, &r)) return nil_value();
        return new_int(r);
    });
}

// g.NextFloat(): a multiple of 2^-53 in [0, 1).
Value random_next_float(Value* args, u32 argc) {
    return with_generator(args, argc, [](Pcg32& g) { return new_float(pcg32_next_float(g)); });
}

// An optional parameter of NextNormal: an int or a finite float replaces the default.
f64 normal_parameter(const Value* args, u32 argc, u32 i, f64 fallback) {
    if (i >= argc) return fallback;
    const Value v = args[i];
    if (is_int(v)) return f64(int_of(v));
    if (is_float(v) && std::isfinite(float_of(v))) return float_of(v);
    return fallback;
}

// g.NextNormal([mean], [deviation]): a normal deviate, mean 0 and deviation 1 by default.
Value random_next_normal(Value* args, u32 argc) {
    const f64 mean = normal_parameter(args, argc, 1, 0.0);
    const f64 deviation = normal_parameter(args, argc, 2, 1.0);
    return with_generator(args, argc,
                          [mean, deviation](Pcg32& g) { return new_float(pcg32_next_normal(g, mean, deviation)); });
}

// The generator class, with its members added while it has none.
Value random_class() {
    if (!random_class_made) {
        init_static_class(&random_class_cell, &random_class_record, nil_value());
        random_class_made = true;
    }
    const Value c = cell_value(&random_class_cell);
    if (random_class_record.member_count == 0) {
        class_set_member(c, RANDOM_NEXT_HASH, MEMBER_METHOD,
                         init_native_method(&random_method_cells[0], random_next_u32, 0), NULL_VALUE);
        class_set_member(c, RANDOM_RANGE_HASH, MEMBER_METHOD,
                         init_native_method(&random_method_cells[1], random_next_range, 2), NULL_VALUE);
        class_set_member(c, RANDOM_FLOAT_HASH, MEMBER_METHOD,
                         init_native_method(&random_method_cells[2], random_next_float, 0), NULL_VALUE);
        class_set_member(c, RANDOM_NORMAL_HASH, MEMBER_METHOD,
                         init_native_method(&random_method_cells[3], random_next_normal, 0, 2), NULL_VALUE);
        class_set_member(c, RANDOM_STATE_HASH, MEMBER_FIELD, nil_value(), NULL_VALUE);
    }
    return c;
}

// Random.New([seed]): an int seed is used as its 64-bit pattern; without one (or with nil)
// the seed is drawn from the system generator.
Value random_new(Value* args, u32 argc) {
    const Value c = random_class();
    const u64 seed = argc >= 1 && is_int(args[0]) ? u64(int_of(args[0])) : random_system_u64();
    Value block = new_block(PCG32_STATE_BYTES, 1);
    if (!is_block(block)) return nil_value();  // the block registry is full
    if (block_data(block) == nullptr) {        // error 8 raised
        release_value(block);
        return NULL_VALUE;
    }
    pcg32_store(pcg32_seeded(seed), block_data(block));
    Value instance = new_instance(c);
    if (!is_instance(instance)) {
        release_value(block);
        return instance;
    }
    set_member_by_hash(instance, RANDOM_STATE_HASH, block);
    return instance;
}

constexpr NativeRow rows[] = {
    /* 0 */ native("New", 0, 0, 1, random_new,
        sig<TYPE_INSTANCE, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_RANDOM = native_module<MODULE_NUMBER_RANDOM, rows>("Random");

}  // namespace tarvik
