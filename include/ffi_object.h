/* The plugin interface of tarvikvm: what a plugin library includes.
 *
 * Every value crossing between a script and a plugin travels as a 32-byte FfiValue. A plugin
 * exports functions of the form
 *
 *     TARVIK_EXPORT FfiValue my_function(FfiValue* args, uint64_t argc);
 *
 * and declares the ABI it was built for with TARVIK_PLUGIN_ABI() once in one source file.
 * Optional exports: `uint32_t tarvik_version(void)` (the plugin's own version) and
 * `void tarvik_set_callback(TarvikDispatcher dispatcher)` (called when a script registers a
 * callback; the dispatcher calls registered script functions by name).
 *
 * Ownership: argument records and everything they point at belong to the runtime (strings and
 * blocks are borrowed: read them, change a block's bytes in place, never free or keep them).
 * A returned record is consumed by the runtime: container arrays (map entries, array
 * elements, table column names and cells) are always released with free(); strings, keys and
 * blocks without TARVIK_FFI_BORROWED are taken over and released with free() too. So memory
 * handed to the runtime must come from malloc/calloc. Set TARVIK_FFI_BORROWED on strings and
 * blocks the runtime must copy instead (static text, a block passed in as an argument).
 */
#ifndef TARVIK_FFI_OBJECT_H
#define TARVIK_FFI_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI version this header describes. */
#define TARVIK_FFI_ABI_VERSION 1u

enum FfiKind {
    FFI_NONE = 0,
    FFI_CHAR = 1,
    FFI_DOUBLE = 2,
    FFI_INT64 = 3,
    FFI_STRING = 4,
    FFI_MAP = 5,
    FFI_ARRAY = 6,
    FFI_BOOL = 7,
    FFI_BLOCK = 8,
    FFI_FUNCTION = 9,
    FFI_TABLE = 10
};

/* flags bit 0: the pointed-to bytes stay with their owner. */
#define TARVIK_FFI_BORROWED 1u

typedef struct FfiValue FfiValue;
typedef struct FfiMapEntry FfiMapEntry;

struct FfiValue {
    uint32_t kind;  /* enum FfiKind */
    uint32_t flags; /* TARVIK_FFI_BORROWED or 0 */
    union {
        uint32_t c;            /* FFI_CHAR: code point */
        double d;              /* FFI_DOUBLE */
        int64_t i;             /* FFI_INT64 */
        uint64_t b;            /* FFI_BOOL: non-zero is true */
        char* s;               /* FFI_STRING: NUL-terminated bytes */
        FfiMapEntry* map;      /* FFI_MAP: `count` entries */
        FfiValue* items;       /* FFI_ARRAY: `count` records */
        void* data;            /* FFI_BLOCK: the bytes */
        void* function;        /* FFI_FUNCTION: an entry address */
        char** column_names;   /* FFI_TABLE: `columns` names */
    } as;
    union {
        struct {
            uint32_t count;    /* string length (0: measure to the NUL), map entries, array items */
            uint32_t unused;
        } n;
        struct {
            uint8_t element_size; /* FFI_BLOCK: 1..255 */
            uint8_t pad[3];
            uint32_t element_count;
        } block;
        FfiValue* cells;       /* FFI_TABLE: rows x columns cells, row-major */
    } u;
    uint32_t columns;          /* FFI_TABLE */
    uint32_t rows;             /* FFI_TABLE */
};

struct FfiMapEntry {
    char* key; /* NUL-terminated; null reads as "" */
    FfiValue value;
};

/* A plugin function, and the dispatcher through which a plugin calls script callbacks. */
typedef FfiValue (*TarvikPluginFn)(FfiValue* args, uint64_t argc);
typedef FfiValue (*TarvikDispatcher)(const char* name, FfiValue* args, uint64_t argc);

#ifdef __cplusplus
#define TARVIK_FFI_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TARVIK_FFI_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TARVIK_FFI_STATIC_ASSERT(sizeof(FfiValue) == 32, "FfiValue is 32 bytes");
TARVIK_FFI_STATIC_ASSERT(sizeof(FfiMapEntry) == 40, "FfiMapEntry is 40 bytes");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, kind) == 0, "kind at 0");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, flags) == 4, "flags at 4");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, as) == 8, "payload at 8");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, u) == 16, "count at 16");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, u.block.element_count) == 20, "element count at 20");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, columns) == 24, "columns at 24");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiValue, rows) == 28, "rows at 28");
TARVIK_FFI_STATIC_ASSERT(offsetof(FfiMapEntry, value) == 8, "entry value at 8");

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#define TARVIK_EXPORT_ATTR __declspec(dllexport)
#else
#define TARVIK_EXPORT_ATTR __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define TARVIK_EXPORT extern "C" TARVIK_EXPORT_ATTR
#else
#define TARVIK_EXPORT TARVIK_EXPORT_ATTR
#endif

/* Declares the ABI version the plugin was built against; use once in one source file. */
#define TARVIK_PLUGIN_ABI() \
    TARVIK_EXPORT uint32_t tarvik_abi_version(void) { return TARVIK_FFI_ABI_VERSION; }

#endif /* TARVIK_FFI_OBJECT_H */
