/* A test plugin that sends and receives every value kind: `describe` renders its arguments as
 * text (kinds, counts, the borrowed flag, contents), the make_* functions return each kind with
 * each ownership, and `call_back` calls a script callback through the dispatcher. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ffi_object.h"

TARVIK_PLUGIN_ABI()

TARVIK_EXPORT uint32_t tarvik_version(void) { return 3; }

static TarvikDispatcher dispatcher;
static int64_t returns_from_dispatcher;

TARVIK_EXPORT void tarvik_set_callback(TarvikDispatcher d) { dispatcher = d; }

/* ---- text rendering of records ---- */

typedef struct {
    char* data;
    size_t length, capacity;
} Text;

static void put(Text* t, const char* fmt, ...) {
    char piece[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n >= sizeof piece) n = sizeof piece - 1;
    if (t->length + (size_t)n + 1 > t->capacity) {
        size_t cap = t->capacity ? t->capacity * 2 : 256;
        while (cap < t->length + (size_t)n + 1) cap *= 2;
        t->data = realloc(t->data, cap);
        t->capacity = cap;
    }
    memcpy(t->data + t->length, piece, (size_t)n + 1);
    t->length += (size_t)n;
}

static void render(Text* t, const FfiValue* v) {
    const char* b = (v->flags & TARVIK_FFI_BORROWED) ? ",b" : "";
    switch (v->kind) {
    case FFI_NONE: put(t, "none"); break;
    case FFI_CHAR: put(t, "char:%u", v->as.c); break;
    case FFI_DOUBLE: put(t, "double:%g", v->as.d); break;
    case FFI_INT64: put(t, "int64:%lld", (long long)v->as.i); break;
    case FFI_STRING: put(t, "string(%u%s):%s", v->u.n.count, b, v->as.s ? v->as.s : "(null)"); break;
    case FFI_BOOL: put(t, "bool:%llu", (unsigned long long)v->as.b); break;
    case FFI_MAP:
        put(t, "map(%u%s){", v->u.n.count, b);
        for (uint32_t i = 0; i < v->u.n.count; i++) {
            put(t, "%s%s=", i ? "," : "", v->as.map[i].key ? v->as.map[i].key : "(null)");
            render(t, &v->as.map[i].value);
        }
        put(t, "}");
        break;
    case FFI_ARRAY:
        put(t, "array(%u)[", v->u.n.count);
        for (uint32_t i = 0; i < v->u.n.count; i++) {
            if (i) put(t, ",");
            render(t, &v->as.items[i]);
        }
        put(t, "]");
        break;
    case FFI_BLOCK: {
        put(t, "block(%ux%u%s):", v->u.block.element_count, v->u.block.element_size, b);
        const unsigned char* p = v->as.data;
        uint64_t n = (uint64_t)v->u.block.element_count * v->u.block.element_size;
        for (uint64_t i = 0; i < n && i < 16; i++) put(t, "%02x", p[i]);
        break;
    }
    default: put(t, "kind%u", v->kind); break;
    }
}

static FfiValue owned_string(char* s, uint32_t count) {
    FfiValue r = {0};
    r.kind = FFI_STRING;
    r.as.s = s;
    r.u.n.count = count;
    return r;
}

static char* dup_text(const char* s) {
    size_t n = strlen(s);
    char* p = malloc(n + 1);
    memcpy(p, s, n + 1);
    return p;
}

/* "argc=N: kind kind ...": every argument as text, the runtime adopts the buffer. */
TARVIK_EXPORT FfiValue describe(FfiValue* args, uint64_t argc) {
    Text t = {0};
    put(&t, "argc=%llu:", (unsigned long long)argc);
    for (uint64_t i = 0; i < argc; i++) {
        put(&t, " ");
        render(&t, &args[i]);
    }
    return owned_string(t.data, (uint32_t)t.length);
}

/* ---- scalars ---- */

TARVIK_EXPORT FfiValue make_none(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r;
    memset(&r, 0xAB, sizeof r); /* leftover bytes beyond the kind carry no meaning */
    r.kind = FFI_NONE;
    r.flags = 0;
    return r;
}

TARVIK_EXPORT FfiValue make_int(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_INT64;
    r.as.i = -9000000000000000000LL;
    return r;
}

TARVIK_EXPORT FfiValue make_double(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_DOUBLE;
    r.as.d = 2.75;
    return r;
}

TARVIK_EXPORT FfiValue make_char(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_CHAR;
    r.as.c = 0x263A; /* a smiling face */
    return r;
}

TARVIK_EXPORT FfiValue make_bool(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_BOOL;
    r.as.b = 0x100000000ull; /* any non-zero bit is true */
    return r;
}

TARVIK_EXPORT FfiValue add_ints(FfiValue* args, uint64_t argc) {
    FfiValue r = {0};
    r.kind = FFI_INT64;
    for (uint64_t i = 0; i < argc; i++) r.as.i += args[i].kind == FFI_INT64 ? args[i].as.i : 0;
    return r;
}

/* ---- strings in each ownership ---- */

TARVIK_EXPORT FfiValue make_string_short(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    return owned_string(dup_text("abc"), 3);
}

TARVIK_EXPORT FfiValue make_string_long(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    return owned_string(dup_text("twenty bytes of text"), 20);
}

TARVIK_EXPORT FfiValue make_string_measured(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    return owned_string(dup_text("measured up to the NUL"), 0);
}

TARVIK_EXPORT FfiValue make_string_counted_short(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    /* count 5 of a longer text: only 5 bytes are taken */
    return owned_string(dup_text("hello world"), 5);
}

TARVIK_EXPORT FfiValue make_string_borrowed(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    static char text[] = "static text, copied";
    FfiValue r = owned_string(text, 0);
    r.flags = TARVIK_FFI_BORROWED;
    return r;
}

TARVIK_EXPORT FfiValue make_string_null(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    return owned_string(NULL, 0);
}

/* Returns its first argument's text with the case of ASCII letters swapped, as a new string. */
TARVIK_EXPORT FfiValue swap_case(FfiValue* args, uint64_t argc) {
    if (argc < 1 || args[0].kind != FFI_STRING || !args[0].as.s) return owned_string(NULL, 0);
    char* s = dup_text(args[0].as.s);
    for (char* p = s; *p; p++) {
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 32);
        else if (*p >= 'A' && *p <= 'Z') *p = (char)(*p + 32);
    }
    return owned_string(s, (uint32_t)strlen(s));
}

/* ---- containers ---- */

TARVIK_EXPORT FfiValue make_map(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_MAP;
    r.u.n.count = 4;
    r.as.map = calloc(4, sizeof(FfiMapEntry));
    r.as.map[0].key = dup_text("name");
    r.as.map[0].value = owned_string(dup_text("widget"), 6);
    r.as.map[1].key = dup_text("size");
    r.as.map[1].value.kind = FFI_INT64;
    r.as.map[1].value.as.i = 1;
    r.as.map[2].key = NULL; /* reads as "" */
    r.as.map[2].value.kind = FFI_BOOL;
    r.as.map[2].value.as.b = 1;
    r.as.map[3].key = dup_text("size"); /* the later duplicate wins */
    r.as.map[3].value.kind = FFI_INT64;
    r.as.map[3].value.as.i = 2;
    return r;
}

TARVIK_EXPORT FfiValue make_map_borrowed_keys(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    static char k1[] = "alpha", k2[] = "beta";
    FfiValue r = {0};
    r.kind = FFI_MAP;
    r.flags = TARVIK_FFI_BORROWED;
    r.u.n.count = 2;
    r.as.map = calloc(2, sizeof(FfiMapEntry));
    r.as.map[0].key = k1;
    r.as.map[0].value.kind = FFI_INT64;
    r.as.map[0].value.as.i = 10;
    r.as.map[1].key = k2;
    r.as.map[1].value.kind = FFI_DOUBLE;
    r.as.map[1].value.as.d = 0.5;
    return r;
}

TARVIK_EXPORT FfiValue make_doubles(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_ARRAY;
    r.u.n.count = 3;
    r.as.items = calloc(3, sizeof(FfiValue));
    for (int i = 0; i < 3; i++) {
        r.as.items[i].kind = FFI_DOUBLE;
        r.as.items[i].as.d = 0.5 * (i + 1);
    }
    return r;
}

TARVIK_EXPORT FfiValue make_mixed(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_ARRAY;
    r.u.n.count = 3;
    r.as.items = calloc(3, sizeof(FfiValue));
    r.as.items[0].kind = FFI_DOUBLE;
    r.as.items[0].as.d = 1.5;
    r.as.items[1] = owned_string(dup_text("x"), 1);
    r.as.items[2].kind = FFI_NONE;
    return r;
}

TARVIK_EXPORT FfiValue make_empty_array(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_ARRAY;
    r.as.items = malloc(32); /* freed by the runtime even with count 0 */
    return r;
}

TARVIK_EXPORT FfiValue make_table(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_TABLE;
    r.columns = 2;
    r.rows = 3;
    r.as.column_names = calloc(2, sizeof(char*));
    r.as.column_names[0] = dup_text("a");
    r.as.column_names[1] = dup_text("b");
    r.u.cells = calloc(6, sizeof(FfiValue));
    for (int row = 0; row < 3; row++) {
        r.u.cells[row * 2].kind = FFI_INT64;
        r.u.cells[row * 2].as.i = row;
        char text[16];
        snprintf(text, sizeof text, "row%d", row);
        r.u.cells[row * 2 + 1] = owned_string(dup_text(text), (uint32_t)strlen(text));
    }
    return r;
}

/* An array nested `depth` levels deep (default 300) around the int 7. */
TARVIK_EXPORT FfiValue make_nested(FfiValue* args, uint64_t argc) {
    int64_t depth = argc > 0 && args[0].kind == FFI_INT64 ? args[0].as.i : 300;
    FfiValue r = {0};
    r.kind = FFI_INT64;
    r.as.i = 7;
    for (int64_t i = 0; i < depth; i++) {
        FfiValue outer = {0};
        outer.kind = FFI_ARRAY;
        outer.u.n.count = 1;
        outer.as.items = calloc(1, sizeof(FfiValue));
        outer.as.items[0] = r;
        r = outer;
    }
    return r;
}

/* How many array levels the argument has before something else. */
TARVIK_EXPORT FfiValue depth_of(FfiValue* args, uint64_t argc) {
    FfiValue r = {0};
    r.kind = FFI_INT64;
    const FfiValue* v = argc ? &args[0] : NULL;
    while (v && v->kind == FFI_ARRAY && v->u.n.count > 0) {
        r.as.i++;
        v = &v->as.items[0];
    }
    return r;
}

TARVIK_EXPORT FfiValue make_malformed(FfiValue* args, uint64_t argc) {
    int64_t which = argc > 0 ? args[0].as.i : 0;
    FfiValue r = {0};
    if (which == 0) { /* a count past the limit over a real array */
        r.kind = FFI_ARRAY;
        r.u.n.count = 20000000;
        r.as.items = calloc(1, sizeof(FfiValue));
    } else if (which == 1) { /* entries promised, none given */
        r.kind = FFI_MAP;
        r.u.n.count = 2;
    } else { /* a table without cells */
        r.kind = FFI_TABLE;
        r.columns = 1;
        r.rows = 1;
        r.as.column_names = calloc(1, sizeof(char*));
        r.as.column_names[0] = dup_text("c");
    }
    return r;
}

/* ---- blocks ---- */

TARVIK_EXPORT FfiValue make_block_owned(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_BLOCK;
    unsigned char* p = malloc(8);
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(i + 1);
    r.as.data = p;
    r.u.block.element_size = 2;
    r.u.block.element_count = 4;
    return r;
}

/* The first argument's block pointer handed back borrowed, after bumping its first byte. */
TARVIK_EXPORT FfiValue return_block_arg(FfiValue* args, uint64_t argc) {
    FfiValue r = {0};
    if (argc < 1 || args[0].kind != FFI_BLOCK) return r;
    ((unsigned char*)args[0].as.data)[0]++;
    r = args[argc - 1];
    return r;
}

TARVIK_EXPORT FfiValue return_block_elsewhere(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    static unsigned char bytes[3] = {9, 8, 7};
    FfiValue r = {0};
    r.kind = FFI_BLOCK;
    r.flags = TARVIK_FFI_BORROWED;
    r.as.data = bytes;
    r.u.block.element_size = 1;
    r.u.block.element_count = 3;
    return r;
}

/* ---- function handles ---- */

TARVIK_EXPORT FfiValue make_function(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_FUNCTION;
    r.as.function = (void*)add_ints;
    return r;
}

/* ---- callbacks ---- */

/* call_back(name, a, b, ...): calls the script callback `name` with the other arguments (as
 * owned copies) and returns its result; counts the returns from the dispatcher. The argument
 * array lives on the stack: a callback that raises abandons this frame, so nothing here may
 * wait for the dispatcher's return to be freed. */
TARVIK_EXPORT FfiValue call_back(FfiValue* args, uint64_t argc) {
    FfiValue none = {0};
    if (!dispatcher || argc < 1 || args[0].kind != FFI_STRING) return none;
    uint64_t n = argc - 1 > 16 ? 16 : argc - 1;
    FfiValue copies[16];
    memset(copies, 0, sizeof copies);
    for (uint64_t i = 0; i < n; i++) {
        const FfiValue* a = &args[i + 1];
        if (a->kind == FFI_STRING) {
            copies[i] = owned_string(dup_text(a->as.s ? a->as.s : ""), 0);
        } else if (a->kind == FFI_INT64 || a->kind == FFI_DOUBLE || a->kind == FFI_BOOL || a->kind == FFI_CHAR) {
            copies[i] = *a;
        } else {
            copies[i].kind = FFI_NONE;
        }
    }
    FfiValue r = dispatcher(args[0].as.s, copies, n);
    returns_from_dispatcher++;
    return r;
}

TARVIK_EXPORT FfiValue dispatcher_returns(FfiValue* args, uint64_t argc) {
    (void)args, (void)argc;
    FfiValue r = {0};
    r.kind = FFI_INT64;
    r.as.i = returns_from_dispatcher;
    return r;
}

/* sum_callback_block(name): calls the callback `name`, which returns a block, and answers the
 * sum of the block's bytes. The dispatcher's result belongs to the plugin: a block in it is
 * the plugin's own copy, freed here. */
TARVIK_EXPORT FfiValue sum_callback_block(FfiValue* args, uint64_t argc) {
    FfiValue r = {0};
    if (!dispatcher || argc < 1 || args[0].kind != FFI_STRING) return r;
    FfiValue b = dispatcher(args[0].as.s, NULL, 0);
    r.kind = FFI_INT64;
    if (b.kind != FFI_BLOCK) {
        r.as.i = -1;
        return r;
    }
    const unsigned char* p = b.as.data;
    uint64_t n = (uint64_t)b.u.block.element_count * b.u.block.element_size;
    for (uint64_t i = 0; i < n; i++) r.as.i += p[i];
    if (!(b.flags & TARVIK_FFI_BORROWED)) free(b.as.data);
    return r;
}
