// .tvx files: the writer's layout and pooling, round trips of every value kind, the loader's
// refusals (each with its message, every truncation, hostile counts), signatures, trusted
// keys, the key tool modes and the --disasm listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bytecode_file/tvx_inspect.h"
#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_signature.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/driver.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/text/hash.h"
#include "runtime/text/sha256.h"
#include "runtime/values/settings.h"
#include "tests/fuzz/tvx_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

// A key pair made from the seed 0x42, 0x43, ... (test material only).
const char* const TEST_SECRET_KEY =
    "42434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f6061"
    "0b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0";
const char* const TEST_PUBLIC_KEY = "0b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0";

const char* const PROGRAM =
    "class Point {\n"
    "    let x = 0;\n"
    "    let y = 0;\n"
    "    fn Constructor(a, b) { this.x = a; this.y = b; }\n"
    "    fn Sum() { return this.x + this.y; }\n"
    "}\n"
    "fn greet(name) { return \"hello \" + name; }\n"
    "fn shout(name) { return \"hello \" + name + \"!\"; }\n"
    "fn Main() {\n"
    "    var p = new Point(3, 4);\n"
    "    Console.WriteLine(greet(\"tvx\"));\n"
    "    return p.Sum();\n"
    "}\n";

std::string temp_path(const std::string& name) {
    return std::string(testing::TempDir()) + "/tvx_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class TvxFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzz::prepare_harness(); }
    static void TearDownTestSuite() { fuzz::release_harness(); }
    void SetUp() override {
        saved_ = settings;
        quiet_diagnostics = 0;
        keys_ = temp_path("trusted_keys");
        setenv("TARVIK_TRUSTED_KEYS", keys_.c_str(), 1);
    }
    void TearDown() override {
        settings = saved_;
        unsetenv("TARVIK_TRUSTED_KEYS");
        unlink(keys_.c_str());
        for (const std::string& p : made_) unlink(p.c_str());
        free_pending_dependencies();
    }

    Chunk* compile(const char* source) {
        Chunk* c = CompileSource(source, "t.tvs", COMPILE_MODULE, nullptr);
        EXPECT_NE(c, nullptr);
        return c;
    }

    // Compiles, writes and reads back the file's bytes.
    Bytes save(const char* source, const std::string& name, const u8* key = nullptr) {
        Chunk* c = compile(source);
        std::string path = temp_path(name);
        made_.push_back(path);
        EXPECT_EQ(save_tvx(c, path.c_str(), nullptr, key), TvxWrite::PUBLISHED);
        free_chunk(c);
        return read_file(path);
    }

    // Loads an image; the chunk (free it) or null, and the messages in err.
    Chunk* load(const Bytes& image, std::string* err = nullptr) {
        TvxHeader h;
        testing::internal::CaptureStderr();
        Chunk* c = load_tvx_buffer(image.data(), image.size(), &h);
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return c;
    }

    std::string refusal(const Bytes& image) {
        std::string err;
        Chunk* c = load(image, &err);
        EXPECT_EQ(c, nullptr) << "loaded";
        free_chunk(c);
        return err;
    }

    void trust(const std::string& lines) {
        std::ofstream(keys_, std::ios::binary) << lines;
    }

    Settings saved_;
    std::string keys_;
    std::vector<std::string> made_;
};

u32 u32_at(const Bytes& b, u32 off) { return load_u32_le(b.data() + off); }
void put_u32(Bytes& b, u32 off, u32 v) { store_u32_le(b.data() + off, v); }

// ---- Writer -------------------------------------------------------------------------------

TEST_F(TvxFile, HeaderFieldsAndPublishing) {
    Chunk* c = compile(PROGRAM);
    const std::string dir = temp_path("out");
    fs::create_directories(dir);
    const std::string path = dir + "/app.tvx";
    u8 digest[32];
    ASSERT_EQ(save_tvx(c, path.c_str(), digest, nullptr), TvxWrite::PUBLISHED);
    free_chunk(c);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    Bytes b = read_file(path);
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, b.data(), b.size());
    u8 whole[32];
    sha256_final(&ctx, whole);
    EXPECT_EQ(memcmp(digest, whole, 32), 0) << "the digest is the published file's";
    EXPECT_EQ(memcmp(b.data(), "TVS2", 4), 0);
    EXPECT_EQ(u32_at(b, 4), 0x01000000u);
    EXPECT_EQ(u32_at(b, 8), TVX_COMPILER_VERSION);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 12), "app");
    EXPECT_EQ(u32_at(b, 44), 0u);
    EXPECT_EQ(load_u64_le(b.data() + 48), HASH_MAIN);
    EXPECT_EQ(u32_at(b, 56), 192u);
    EXPECT_EQ(u32_at(b, 60), 192u);
    EXPECT_EQ(u32_at(b, 64), u32_at(b, 68));
    EXPECT_EQ(u32_at(b, 72), u32(b.size()));
    EXPECT_EQ(u32_at(b, 76), u32(b.size()));
    for (u32 i = 80; i < 192; i++) ASSERT_EQ(b[i], 0) << "byte " << i << " of an unsigned header";
    fs::remove_all(dir);
}

TEST_F(TvxFile, PackageNamesAndEarlyRefusals) {
    struct Row {
        const char* path;
        const char* name;  // null: refused
    };
    const Row rows[] = {
        {"build/app.tvx", "app"},
        {"noext", "noext"},
        {"a.b.c", "a.b"},
        {"dir.v2/prog", "prog"},
        {"1234567890123456789012345678901.tvx", "1234567890123456789012345678901"},
        {"12345678901234567890123456789012.tvx", nullptr},
    };
    for (const Row& row : rows) {
        char name[TVX_NAME_BYTES];
        const bool ok = tvx_package_name(row.path, name);
        EXPECT_EQ(ok, row.name != nullptr) << row.path;
        if (row.name) {
            EXPECT_STREQ(name, row.name) << row.path;
        }
    }
    // A refused name writes nothing at all.
    Chunk* c = compile("fn Main() { return 1; }");
    const std::string path = temp_path("12345678901234567890123456789012.tvx");
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_tvx(c, path.c_str(), nullptr, nullptr), TvxWrite::REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Output filename too long (max 31 chars)\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    free_chunk(c);
    // A program without Main gets entry 0.
    Bytes b = save("fn helper() { return 1; }", "nomain.tvx");
    EXPECT_EQ(load_u64_le(b.data() + 48), 0u);
}

// A value with no written form keeps the file from being published: nothing under the output
// name, no temporary file, failure returned.
TEST_F(TvxFile, UnwritableValueIsNeverPublished) {
    Chunk* c = new_chunk();
    emit_byte(c, OP_RETURN_NIL);
    Value cls = new_class();
    class_record(cls)->name = new_string("K");
    add_constant(c, new_instance(cls));
    release_value(cls);
    const std::string path = temp_path("unwritable.tvx");
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_tvx(c, path.c_str(), nullptr, nullptr), TvxWrite::REFUSED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown value type 33554432 while writing bytecode"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    free_chunk(c);
}

// A write that comes up short (a full device) is reported once and returned as a failure to
// the caller, which chooses the exit status: the main section, the header and the fingerprint
// of what was written.
TEST_F(TvxFile, ShortWritesAreReportedToTheCaller) {
    Chunk* c = compile(PROGRAM);
    FILE* full = fopen("/dev/full", "w+b");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);  // every write reaches the device at once
    TvxHeader h{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_main_section(full, c, &h), TvxWrite::FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Failed writing u16 to bytecode file (0 of 2 bytes)\nI/O error: ", 0), 0u) << err;
    EXPECT_EQ(err.find("Failed writing", err.find("Failed writing") + 1), std::string::npos) << err;  // once
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_tvx_header(full, h));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error: Failed writing magic to bytecode file (0 of 4 bytes)\n", 0), 0u) << err;
    fclose(full);
    // A region longer than the file: the fingerprint fails with its message.
    const std::string path = temp_path("short.bin");
    made_.push_back(path);
    std::ofstream(path) << "abc";
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    u8 digest[32];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sha256_file_region(f, 0, 10, digest));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unexpected EOF while reading for SHA256 calculation\n");
    EXPECT_TRUE(sha256_file_region(f, 0, 3, digest));
    fclose(f);
    free_chunk(c);
}

// Strings used twice are pooled once and referenced; strings used once stay in place; a static
// and a heap string with the same bytes are two entries.
TEST_F(TvxFile, StringPooling) {
    Bytes once = save("fn Main() { return \"only-here\"; }", "once.tvx");
    Bytes twice = save(PROGRAM, "twice.tvx");
    auto pool_count = [](const Bytes& b) { return load_u16_le(b.data() + 192); };
    auto occurrences = [](const Bytes& b, const std::string& text) {
        u32 n = 0;
        for (size_t i = 0; i + text.size() <= b.size(); i++)
            if (memcmp(b.data() + i, text.data(), text.size()) == 0) n++;
        return n;
    };
    EXPECT_EQ(occurrences(once, "only-here"), 1u);
    // "hello " occurs in two functions: one pool entry, no copy in place.
    EXPECT_EQ(occurrences(twice, "hello "), 1u);
    EXPECT_GE(pool_count(twice), 1u);
    const u32 pool_end = u32_at(twice, 64);
    size_t at = std::string(reinterpret_cast<const char*>(twice.data()), twice.size()).find("hello ");
    EXPECT_LT(at, pool_end) << "the shared text lives in the pool";

    Chunk* c = new_chunk();
    emit_byte(c, OP_RETURN_NIL);
    Value heap_pair = new_array(2);
    array_push(heap_pair, new_string("dup"), 0);
    array_push(heap_pair, new_string("dup"), 0);
    Value static_a = new_string("dup"), static_b = new_string("dup");
    as_cell(static_a)->flags |= CELL_STATIC;
    as_cell(static_b)->flags |= CELL_STATIC;
    Value static_pair = new_array(2);
    array_push(static_pair, static_a, 0);
    array_push(static_pair, static_b, 0);
    add_constant(c, heap_pair);
    add_constant(c, static_pair);
    const std::string path = temp_path("kinds.tvx");
    made_.push_back(path);
    ASSERT_EQ(save_tvx(c, path.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
    Bytes kinds = read_file(path);
    EXPECT_EQ(pool_count(kinds), 2u);
    EXPECT_EQ(kinds[194], 0) << "first entry: the heap string";
    EXPECT_EQ(kinds[194 + 13 + 3], 1) << "second entry: the static string";
    as_cell(static_a)->flags &= ~u32(CELL_STATIC);
    as_cell(static_b)->flags &= ~u32(CELL_STATIC);
    free_chunk(c);
}

// Every kind of constant reads back as it was written.
TEST_F(TvxFile, ValuesRoundTrip) {
    Chunk* c = new_chunk();
    emit_byte(c, OP_RETURN_NIL);
    const i64 big = i64(1) << 60;
    add_constant(c, new_int(big));
    add_constant(c, new_int(big - 1));
    add_constant(c, new_int(-big));
    add_constant(c, new_float(-2.5));
    add_constant(c, make_char(0x1F600));
    add_constant(c, TRUE_VALUE);
    add_constant(c, new_string(""));
    Value typed = new_typed_array(3);
    array_push(typed, new_float(1.25), 0);
    array_push(typed, new_float(-0.0), 0);
    add_constant(c, typed);
    add_constant(c, new_typed_array(0));
    Value obj = new_object();
    object_table_set(object_table_of(obj), new_string("k1"), name_hash_const("k1"), new_int(1), 1);
    object_table_set(object_table_of(obj), new_string("k2"), name_hash_const("k2"), new_string("v"), 1);
    add_constant(c, obj);
    Value nested = new_array(1);
    Value inner = new_array(1);
    array_push(inner, NIL_VALUE, 1);
    array_push(nested, inner, 0);
    add_constant(c, nested);
    const std::string path = temp_path("values.tvx");
    made_.push_back(path);
    ASSERT_EQ(save_tvx(c, path.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
    free_chunk(c);
    Chunk* r = load(read_file(path));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->constant_count, 11u);
    Value* k = r->constants;
    EXPECT_FALSE(is_immediate_int(k[0])) << "2^60 is a boxed int";
    EXPECT_EQ(int_of(k[0]), big);
    EXPECT_TRUE(is_immediate_int(k[1]));
    EXPECT_EQ(int_of(k[1]), big - 1);
    EXPECT_TRUE(is_immediate_int(k[2]));
    EXPECT_EQ(float_of(k[3]), -2.5);
    EXPECT_EQ(immediate_char(k[4]), 0x1F600u);
    EXPECT_EQ(k[5], TRUE_VALUE);
    EXPECT_EQ(string_length(k[6]), 0u);
    EXPECT_EQ(string_hash(k[6]), 0xef46db3751d8e999ull);
    ASSERT_TRUE(is_typed_array(k[7]));
    EXPECT_EQ(array_count(k[7]), 2u);
    EXPECT_EQ(typed_array_items(k[7])[0], 1.25);
    EXPECT_TRUE(std::signbit(typed_array_items(k[7])[1]));
    ASSERT_TRUE(is_typed_array(k[8]));
    EXPECT_EQ(array_count(k[8]), 0u);
    EXPECT_GE(array_capacity(k[8]), 1u);
    ASSERT_TRUE(is_cell_of(k[9], TYPE_OBJECT));
    EXPECT_EQ(int_of(object_table_get(object_table_of(k[9]), name_hash_const("k1"))), 1);
    EXPECT_STREQ(string_chars(object_table_get(object_table_of(k[9]), name_hash_const("k2"))), "v");
    ASSERT_TRUE(is_array(k[10]));
    EXPECT_TRUE(is_nil(array_items(array_items(k[10])[0])[0]));
    free_chunk(r);
}

// Functions and classes keep their shape; --small keeps names by hash only (lookups by hash
// still work), while class names and string constants keep their bytes.
TEST_F(TvxFile, FunctionsClassesAndSmallOutput) {
    for (int small = 0; small < 2; small++) {
        settings.small_output_enabled = u32(small);
        Bytes b = save(PROGRAM, small ? "small.tvx" : "full.tvx");
        Chunk* r = load(b);
        ASSERT_NE(r, nullptr);
        Value main = 0, point = 0;
        for (u32 i = 0; i < r->constant_count; i++) {
            Value v = r->constants[i];
            if (is_function(v) && value_key(v) == HASH_MAIN) main = v;
            if (is_class(v)) point = v;
        }
        ASSERT_NE(main, 0u);
        ASSERT_NE(point, 0u);
        EXPECT_EQ(string_length(function_record(main)->name), small ? 0u : 4u);
        EXPECT_STREQ(string_chars(class_record(point)->name), "Point") << "class names keep their bytes";
        ClassMember* sum = class_find_member(point, name_hash_const("Sum"));
        ASSERT_NE(sum, nullptr);
        ASSERT_TRUE(is_function(sum->value));
        EXPECT_EQ(function_record(sum->value)->defining_class, point);
        EXPECT_EQ(string_length(sum->name), small ? 0u : 3u);
        EXPECT_NE(std::string(reinterpret_cast<const char*>(b.data()), b.size()).find("hello "), std::string::npos);
        free_chunk(r);
    }
}

// --strip writes no debug names; with debug information on, the reader still gives every
// chunk a (possibly empty) name block, and with it off keeps the names a file carries.
TEST_F(TvxFile, DebugNames) {
    Bytes with = save("fn Main() { var alpha = 1; return alpha; }", "names.tvx");
    settings.debug_info_enabled = 0;
    Bytes without = save("fn Main() { var alpha = 1; return alpha; }", "stripped.tvx");
    EXPECT_LT(without.size(), with.size());
    Chunk* r = load(without);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->debug_names, nullptr);
    free_chunk(r);
    r = load(with);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->debug_names, nullptr) << "names a file carries survive --strip at load";
    free_chunk(r);
    settings.debug_info_enabled = 1;
    r = load(without);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->debug_names, nullptr);
    EXPECT_EQ(r->debug_names->count, 0);
    free_chunk(r);
}

// ---- Loader refusals --------------------------------------------------------------------

TEST_F(TvxFile, HeaderAndSectionRefusals) {
    const Bytes good = save(PROGRAM, "good.tvx");
    {
        Chunk* c = load(good);
        ASSERT_NE(c, nullptr);
        free_chunk(c);
    }
    struct Row {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* message;  // null: loads
    };
    const Row rows[] = {
        {"191 bytes", [](Bytes& b) { b.resize(191); }, "Error: Invalid bytecode file (too small)\n"},
        {"192 bytes", [](Bytes& b) { b.resize(192); }, "Error: Main section extends past end of file\n"},
        {"magic", [](Bytes& b) { b[3] = '3'; }, "Error: Invalid bytecode signature\n"},
        {"compiler 1.0.0.7", [](Bytes& b) { put_u32(b, 8, 0x01000007); },
         "Error: File was compiled by 1.0.0.7, older than the minimum supported 1.0.0.8 - recompile the source\n"},
        {"compiler 1.0.0.10", [](Bytes& b) { put_u32(b, 8, 0x0100000A); },
         "Error: File was compiled for a newer system! 1.0.0.9 < 1.0.0.10\n"},
        {"compiler 1.0.0.8", [](Bytes& b) { put_u32(b, 8, 0x01000008); }, nullptr},
        {"version field", [](Bytes& b) { put_u32(b, 4, 0x09000000); }, nullptr},
        {"main_start in header", [](Bytes& b) { put_u32(b, 56, 100); }, "Error: Main section starts inside the header\n"},
        {"out of order", [](Bytes& b) { put_u32(b, 64, u32_at(b, 68) + 1); },
         "Error: Main section regions are out of order\n"},
        {"past the end", [](Bytes& b) { put_u32(b, 72, u32(b.size()) + 1); put_u32(b, 76, u32(b.size()) + 1); },
         "Error: Main section extends past end of file\n"},
        {"non-bundle start", [](Bytes& b) { put_u32(b, 56, 193); put_u32(b, 60, 193); },
         "Error: Non-bundle main section must start at the header end\n"},
        {"empty section", [](Bytes& b) { for (u32 o = 56; o < 80; o += 4) put_u32(b, o, 192); },
         "Error: Invalid main section length\n"},
        {"sig_alg 1", [](Bytes& b) { b[82] = 1; },
         "Error: Package uses an unsupported signature scheme (sig_alg=1) - recompile and re-sign with this toolchain\n"},
        {"key bytes without sig_alg", [](Bytes& b) { b[90] = 7; },
         "Error: Package signature was STRIPPED - sig_alg is cleared but the public key and signature are still present\n"},
        {"chunk marker", [](Bytes& b) { b[u32_at(b, 68)] = 0xA4; },
         "Error: Read chunk with invalid magic marker!\nError: Failed to read chunk\n"},
        {"chunk version", [](Bytes& b) { put_u32(b, u32_at(b, 68) + 1, 0x01000007); },
         "Error: Chunk bytecode version 1.0.0.7 is older than the minimum supported 1.0.0.8 - recompile the "
         "source\nError: Failed to read chunk\n"},
        {"chunk code size 0", [](Bytes& b) { put_u32(b, u32_at(b, 68) + 7, 0); },
         "Error: Chunk code size 0 exceeds limit 10485760\nError: Failed to read chunk\n"},
        {"pool string too long", [](Bytes& b) { put_u32(b, 192 + 2 + 9, 0x10000000); },
         "Error: Malformed bytecode: pooled string too long (268435456, limit 268435456)\nError: Failed to read chunk\n"},
    };
    for (const Row& row : rows) {
        Bytes b = good;
        row.change(b);
        std::string err;
        Chunk* c = load(b, &err);
        if (row.message) {
            EXPECT_EQ(c, nullptr) << row.what;
            EXPECT_EQ(err, row.message) << row.what;
        } else {
            EXPECT_NE(c, nullptr) << row.what << ": " << err;
        }
        free_chunk(c);
    }
    // Every truncation of the main section is refused; no prefix reads past its end.
    for (size_t n = 0; n < good.size(); n++) {
        Bytes b(good.begin(), good.begin() + long(n));
        if (n >= 192) {
            for (u32 o = 64; o < 80; o += 4)
                if (u32_at(b, o) > n) put_u32(b, o, u32(n));
            if (u32_at(b, 60) > n) put_u32(b, 60, u32(n));
        }
        Chunk* c = load(b);
        EXPECT_EQ(c, nullptr) << "prefix of " << n << " bytes";
        free_chunk(c);
    }
}

// Hand-made main sections: one chunk whose constants exercise each refusal of the value
// reader. The section is a pool of `pool` and a chunk of the given version with the given
// constant bytes and the code RETURN_NIL.
Bytes image_with(const Bytes& pool, u16 constants, const Bytes& values, u16 flags = 0, const Bytes& tail = {},
                 u32 version = TVX_COMPILER_VERSION) {
    Bytes s = pool;
    s.push_back(TVX_CHUNK_MARKER);
    u8 w[8];
    store_u32_le(w, version);
    s.insert(s.end(), w, w + 4);
    store_u16_le(w, constants);
    s.insert(s.end(), w, w + 2);
    store_u32_le(w, 1);
    s.insert(s.end(), w, w + 4);
    store_u16_le(w, flags);
    s.insert(s.end(), w, w + 2);
    s.insert(s.end(), values.begin(), values.end());
    s.push_back(OP_RETURN_NIL);
    s.insert(s.end(), tail.begin(), tail.end());
    TvxHeader h{};
    memcpy(h.magic, TVX_MAGIC, 4);
    h.compiler = TVX_COMPILER_VERSION;
    h.main_start = h.pool_start = 192;
    h.pool_end = h.code_start = 192 + u32(pool.size());
    h.code_end = h.main_end = 192 + u32(s.size());
    Bytes image(192);
    encode_tvx_header(h, image.data());
    image.insert(image.end(), s.begin(), s.end());
    return image;
}

struct ValueBytes {
    Bytes b;
    ValueBytes& u8v(u8 v) { b.push_back(v); return *this; }
    ValueBytes& u16v(u16 v) { u8 w[2]; store_u16_le(w, v); b.insert(b.end(), w, w + 2); return *this; }
    ValueBytes& u32v(u32 v) { u8 w[4]; store_u32_le(w, v); b.insert(b.end(), w, w + 4); return *this; }
    ValueBytes& u64v(u64 v) { u8 w[8]; store_u64_le(w, v); b.insert(b.end(), w, w + 8); return *this; }
    ValueBytes& tag(u32 t) { return u32v(t).u8v(0); }
    ValueBytes& str(const char* s) {
        tag(TYPE_STRING).u64v(0).u32v(u32(strlen(s)));
        b.insert(b.end(), s, s + strlen(s));
        return *this;
    }
};

TEST_F(TvxFile, ValueRefusals) {
    const Bytes no_pool = {0, 0};
    ValueBytes deep;
    for (int i = 0; i < 70; i++) deep.tag(TYPE_ARRAY).u32v(1).u8v(0);
    struct Row {
        const char* what;
        Bytes pool;
        ValueBytes values;
        const char* message;
    };
    std::vector<Row> rows;
    rows.push_back({"pool index", no_pool, ValueBytes().u32v(POOL_REF_TAG).u16v(0),
                    "Malformed bytecode: string pool index out of range (0, limit 0)"});
    rows.push_back({"two-bit tag", no_pool, ValueBytes().tag(0x3), "Unknown type 3 while reading value"});
    rows.push_back({"fiber tag", no_pool, ValueBytes().tag(TYPE_FIBER), "Unknown type 4194304 while reading value"});
    rows.push_back({"instance tag", no_pool, ValueBytes().tag(TYPE_INSTANCE), "Unknown type 33554432 while reading value"});
    rows.push_back({"nesting", no_pool, deep, "Nested levels for chunks/value too deep"});
    rows.push_back({"object key", no_pool, ValueBytes().tag(TYPE_OBJECT).u32v(1).tag(TYPE_INT).u64v(5).tag(TYPE_NIL),
                    "Malformed bytecode: object key is not a string (8, limit 16)"});
    rows.push_back({"object count", no_pool, ValueBytes().tag(TYPE_OBJECT).u32v(10000000),
                    "Malformed bytecode: object property count too large (10000000, limit 10000000)"});
    rows.push_back({"array count", no_pool, ValueBytes().tag(TYPE_ARRAY).u32v(9999999).u8v(0),
                    "Unexpected end of buffer while reading bytecode"});
    rows.push_back({"flat array count", no_pool, ValueBytes().tag(TYPE_ARRAY).u32v(1000).u8v(1),
                    "Unexpected end of buffer while reading bytecode"});
    rows.push_back({"string length", no_pool, ValueBytes().tag(TYPE_STRING).u64v(0).u32v(0x0FFFFFFF),
                    "Unexpected end of buffer while reading bytecode"});
    rows.push_back({"class kind", no_pool,
                    ValueBytes().tag(TYPE_CLASS).u32v(1).u64v(0).str("C").u8v(3).str("m").tag(TYPE_NIL),
                    "Malformed bytecode: invalid class member kind (3, limit 2)"});
    rows.push_back({"class name", no_pool, ValueBytes().tag(TYPE_CLASS).u32v(0).u64v(0).tag(TYPE_BOOL).u8v(1),
                    "Malformed bytecode: class name is not a string (128, limit 16)"});
    rows.push_back({"member name", no_pool,
                    ValueBytes().tag(TYPE_CLASS).u32v(1).u64v(0).str("C").u8v(1).tag(TYPE_CHAR).u32v(65).tag(TYPE_NIL),
                    "Malformed bytecode: class member name is not a string (2, limit 16)"});
    rows.push_back({"class members", no_pool, ValueBytes().tag(TYPE_CLASS).u32v(70000).u64v(0),
                    "Malformed bytecode: class member count too large (70000, limit 65535)"});
    rows.push_back({"function name", no_pool,
                    ValueBytes().tag(TYPE_FUNCTION).u8v(0).u8v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0)
                        .u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0).u32v(0)
                        .u32v(0).tag(TYPE_INT).u64v(1),
                    "Malformed bytecode: function name is not a string (8, limit 16)"});
    for (const Row& row : rows) {
        std::string err;
        Chunk* c = load(image_with(row.pool, 1, row.values.b), &err);
        EXPECT_EQ(c, nullptr) << row.what;
        EXPECT_NE(err.find(row.message), std::string::npos) << row.what << ": " << err;
        free_chunk(c);
    }
    // A hash-only name keeps its stored hash; a pooled string keeps the hash the file gives
    // even when its bytes hash otherwise; an in-place string gets its hash computed.
    ValueBytes pool;
    pool.u16v(1).u8v(0).u64v(0x1234).u32v(2).u8v('h').u8v('i');
    ValueBytes values;
    values.tag(TYPE_STRING).u64v(name_hash_const("Main")).u32v(0);
    values.u32v(POOL_REF_TAG).u16v(0);
    values.tag(TYPE_STRING).u64v(0x99).u32v(2).u8v('y').u8v('o');
    std::string err;
    Chunk* c = load(image_with(pool.b, 3, values.b), &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(string_hash(c->constants[0]), HASH_MAIN);
    EXPECT_EQ(string_hash(c->constants[1]), 0x1234u);
    EXPECT_EQ(string_hash(c->constants[2]), name_hash_const("yo"));
    // Written again, every string keeps its hash: the one whose hash is not its bytes' goes
    // into the pool although it is used once.
    const std::string again = temp_path("again.tvx");
    made_.push_back(again);
    ASSERT_EQ(save_tvx(c, again.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
    free_chunk(c);
    c = load(read_file(again), &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(string_hash(c->constants[0]), HASH_MAIN);
    EXPECT_EQ(string_hash(c->constants[1]), 0x1234u);
    EXPECT_EQ(string_hash(c->constants[2]), name_hash_const("yo"));
    free_chunk(c);
    // Debug names: more than 128 is refused.
    err.clear();
    c = load(image_with(no_pool, 0, {}, TVX_CHUNK_DEBUG_NAMES, {200}), &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(err.find("Debug local count 200 exceeds MAX_LOCALS 128"), std::string::npos) << err;
}

// The scopes of a chunk's locals: read from a chunk of the version that brought them (an older
// chunk has no such block, whatever its flags say), each checked against the chunk's code.
TEST_F(TvxFile, LocalScopesBlock) {
    const u16 flags = TVX_CHUNK_DEBUG_NAMES | TVX_CHUNK_LOCAL_SCOPES;
    struct Scope {
        const char* name;
        u8 slot;
        u32 start, end;
    };
    // The name block (one register, v), then the scopes block.
    auto tail = [](u32 count, std::initializer_list<Scope> scopes) {
        ValueBytes b;
        b.u8v(1).u32v(1).u8v('v').u32v(count);
        for (const Scope& s : scopes) {
            b.u32v(u32(strlen(s.name)));
            for (const char* c = s.name; *c; c++) b.u8v(u8(*c));
            b.u8v(s.slot).u32v(s.start).u32v(s.end);
        }
        return b.b;
    };
    std::string err;
    Chunk* c = load(image_with({0, 0}, 0, {}, flags, tail(2, {{"v", 0, 0, 1}, {"w", 1, 0, 1}}),
                               TVX_LOCAL_SCOPES_VERSION), &err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_EQ(c->debug_names->scope_count, 2u);
    EXPECT_STREQ(c->debug_names->scopes[1].name, "w");
    EXPECT_EQ(c->debug_names->scopes[1].slot, 1u);
    EXPECT_EQ(c->debug_names->scopes[1].end, 1u);
    free_chunk(c);
    // The names block alone: were a scopes block read, the chunk would end too soon.
    c = load(image_with({0, 0}, 0, {}, flags, Bytes{1, 1, 0, 0, 0, 'v'}), &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(c->debug_names->scope_count, 0u) << "a chunk of 1.0.0.9 carries no scopes block";
    free_chunk(c);

    struct Row {
        const char* what;
        u32 version;
        Bytes tail;
        const char* message;
    };
    const Row rows[] = {
        {"newer chunk", TVX_LOCAL_SCOPES_VERSION + 1, tail(0, {}),
         "Chunk bytecode version 1.0.0.11 is newer than this VM supports"},
        {"empty name", TVX_LOCAL_SCOPES_VERSION, tail(1, {{"", 0, 0, 1}, {"pad", 0, 0, 1}}),
         "Malformed bytecode: local scope name length (0, limit 268435456)"},
        {"register", TVX_LOCAL_SCOPES_VERSION, tail(1, {{"v", 128, 0, 1}}),
         "Malformed bytecode: local scope register (128, limit 127)"},
        {"empty stretch", TVX_LOCAL_SCOPES_VERSION, tail(1, {{"v", 0, 1, 1}}),
         "Malformed bytecode: local scope end (1, limit 1)"},
        {"past the code", TVX_LOCAL_SCOPES_VERSION, tail(1, {{"v", 0, 0, 2}}),
         "Malformed bytecode: local scope end (2, limit 1)"},
        {"count", TVX_LOCAL_SCOPES_VERSION, tail(1000, {{"v", 0, 0, 1}}),
         "Unexpected end of buffer while reading bytecode"},
    };
    for (const Row& row : rows) {
        EXPECT_NE(refusal(image_with({0, 0}, 0, {}, flags, row.tail, row.version)).find(row.message), std::string::npos)
            << row.what;
    }
    // Cut short inside a scope.
    Bytes cut = tail(1, {{"v", 0, 0, 1}});
    cut.resize(cut.size() - 3);
    EXPECT_NE(refusal(image_with({0, 0}, 0, {}, flags, cut, TVX_LOCAL_SCOPES_VERSION))
                  .find("Unexpected end of buffer while reading bytecode"),
              std::string::npos);
}

// A JIT IR block is skipped without the JIT; with it, IR that the verifier refuses (here an
// instruction cut short) is dropped with a message and the chunk loads without IR, and IR it
// accepts is kept with the verifier's register count, not the writer's.
TEST_F(TvxFile, JitIrBlock) {
    const Bytes refused_block = {3, 4, 0, 0, 0, 1, 2, 3, 4};  // IMM8 r2, 3; then a cut-off MOV
    const Bytes image = image_with({0, 0}, 0, {}, TVX_CHUNK_JIT_IR, refused_block);
    std::string err;
    Chunk* c = load(image, &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(c->jit_ir_length, 0u);
    free_chunk(c);
    settings.jit_enabled = 1;
    c = load(image, &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(err, "Error: Ignoring invalid JIT IR (4 bytes) - function will run interpreted\n");
    EXPECT_EQ(c->jit_ir_length, 0u);
    free_chunk(c);
    const Bytes valid_ir = {IR_IMM8, 6, 0, IR_RET_NIL};  // IMM8 r6, 0; RET_NIL
    Bytes valid_block = {3, 4, 0, 0, 0};
    valid_block.insert(valid_block.end(), valid_ir.begin(), valid_ir.end());
    c = load(image_with({0, 0}, 0, {}, TVX_CHUNK_JIT_IR, valid_block), &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(c->jit_ir_length, 4u);
    EXPECT_EQ(Bytes(c->jit_ir, c->jit_ir + 4), valid_ir);
    EXPECT_EQ(c->jit_register_count, 7u);
    free_chunk(c);
    Bytes too_long = {0, 0x01, 0x00, 0xA0, 0x00};
    c = load(image_with({0, 0}, 0, {}, TVX_CHUNK_JIT_IR, too_long), &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(err.find("JIT IR length 10485761 exceeds limit"), std::string::npos) << err;
}

// A bundle's table becomes the pending list; a region outside the file is reported and kept
// without bytes, and the load goes on.
TEST_F(TvxFile, BundleTable) {
    const Bytes plain = save("fn Main() { return 3; }", "dep.tvx");
    const Bytes main(plain.begin() + 192, plain.end());
    Bytes h(plain.begin(), plain.begin() + 192);
    const u32 start = 194 + 2 * 152;
    put_u32(h, 44, 1);
    for (u32 o = 56; o < 80; o += 4) put_u32(h, o, u32_at(h, o) - 192 + start);
    Bytes b = h;
    b.push_back(2);
    b.push_back(0);
    for (int i = 0; i < 2; i++) {
        Bytes e(152, 0);
        memcpy(e.data(), i ? "far" : "near", i ? 3 : 4);
        store_u32_le(e.data() + 64, 0x01020304);
        store_u64_le(e.data() + 68, i ? 1u << 30 : start + main.size());
        store_u32_le(e.data() + 76, u32(main.size()));
        b.insert(b.end(), e.begin(), e.end());
    }
    b.insert(b.end(), main.begin(), main.end());
    b.insert(b.end(), main.begin(), main.end());
    std::string err;
    Chunk* c = load(b, &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(err, "Error: [Bundle] Dep 'far' region out of buffer bounds\n");
    ASSERT_EQ(pending_dependencies.count, 2);
    EXPECT_STREQ(pending_dependencies.items[0].name, "near");
    EXPECT_EQ(pending_dependencies.items[0].version, 0x01020304u);
    EXPECT_EQ(pending_dependencies.items[0].size, main.size());
    EXPECT_EQ(memcmp(pending_dependencies.items[0].bytes, main.data(), main.size()), 0);
    EXPECT_EQ(pending_dependencies.items[1].bytes, nullptr);
    free_chunk(c);
    b[192] = 0x01;
    b[193] = 0x04;  // 1025 entries
    err.clear();
    c = load(b, &err);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, "Error: [Bundle] TOC declares 1025 deps, limit is 1024\n");
}

// ---- Signatures and trusted keys ----------------------------------------------------------

TEST_F(TvxFile, SigningKeysAreCheckedWhenParsed) {
    u8 key[64];
    EXPECT_EQ(parse_signing_key(TEST_SECRET_KEY, key), 1);
    std::string upper = TEST_SECRET_KEY;
    for (char& ch : upper) ch = char(toupper(ch));
    EXPECT_EQ(parse_signing_key(upper.c_str(), key), 1);
    const std::string file = temp_path("key.txt");
    made_.push_back(file);
    std::ofstream(file) << TEST_SECRET_KEY << "\r\n";
    EXPECT_EQ(parse_signing_key(file.c_str(), key), 1) << "a key file with a line end";
    char hex[129];
    bytes_to_hex(key, 64, hex);
    EXPECT_STREQ(hex, TEST_SECRET_KEY);
    const std::string short_key = std::string(TEST_SECRET_KEY).substr(0, 126);
    EXPECT_EQ(parse_signing_key(short_key.c_str(), key), 0);
    for (u8 b : key) ASSERT_EQ(b, 0) << "a refused key leaves zeros";
    EXPECT_EQ(parse_signing_key("", key), 0);
    std::string bad = TEST_SECRET_KEY;
    bad[10] = 'g';
    EXPECT_EQ(parse_signing_key(bad.c_str(), key), 0);
    // A public half that does not belong to the seed could only make files that never verify.
    std::string mismatched = TEST_SECRET_KEY;
    mismatched[127] = mismatched[127] == '0' ? '1' : '0';
    EXPECT_EQ(parse_signing_key(mismatched.c_str(), key), 0);
}

TEST_F(TvxFile, SignatureStatuses) {
    u8 key[64];
    ASSERT_EQ(parse_signing_key(TEST_SECRET_KEY, key), 1);
    const Bytes signed_file = save(PROGRAM, "signed.tvx", key);
    EXPECT_EQ(signed_file[82], TVX_SIG_EDDSA);
    auto status = [](const Bytes& b, std::string* key_hex = nullptr, std::string* name = nullptr) {
        TvxHeader h;
        ByteReader r = byte_reader(b.data(), b.size());
        EXPECT_TRUE(read_tvx_header(&r, &h));
        char k[65], n[64];
        SignatureStatus s = verify_package_signature(b.data(), b.size(), h, k, n);
        if (key_hex) *key_hex = k;
        if (name) *name = n;
        return s;
    };
    std::string k, n;
    EXPECT_EQ(status(signed_file, &k, &n), SIG_VALID_UNTRUSTED);
    EXPECT_EQ(k, TEST_PUBLIC_KEY);
    EXPECT_EQ(n, "");
    trust(std::string("# comment\n\n") + TEST_PUBLIC_KEY + "\tthe tester\n");
    EXPECT_EQ(status(signed_file, &k, &n), SIG_VALID_TRUSTED);
    EXPECT_EQ(n, "the tester");
    Bytes b = signed_file;
    b[b.size() - 3] ^= 1;
    EXPECT_EQ(status(b), SIG_INVALID);
    b = signed_file;
    b[130] ^= 0x80;
    EXPECT_EQ(status(b), SIG_INVALID) << "a change inside the signature field";
    b = signed_file;
    b[82] = 0;
    EXPECT_EQ(status(b), SIG_STRIPPED);
    b[82] = 1;
    EXPECT_EQ(status(b), SIG_UNSUPPORTED);

    // Loading: untrusted and unsigned files load unless --require-signed; with a trusted key,
    // every single-byte change of the signed file is refused.
    const Bytes unsigned_file = save(PROGRAM, "unsigned.tvx");
    settings.require_signed = 1;
    EXPECT_EQ(refusal(unsigned_file), "Error: Package is unsigned but --require-signed is set\n");
    Chunk* c = load(signed_file);
    EXPECT_NE(c, nullptr);
    free_chunk(c);
    quiet_diagnostics = 1;
    for (size_t i = 0; i < signed_file.size(); i++) {
        b = signed_file;
        b[i] ^= 0x5A;
        c = load(b);
        EXPECT_EQ(c, nullptr) << "byte " << i;
        free_chunk(c);
    }
    quiet_diagnostics = 0;
    trust("");
    EXPECT_EQ(refusal(signed_file),
              std::string("Error: Package signed by untrusted key ") + TEST_PUBLIC_KEY + " (not in trusted_keys)\n");
    settings.require_signed = 0;
    c = load(signed_file);
    EXPECT_NE(c, nullptr);
    free_chunk(c);
    b = signed_file;
    b[b.size() - 1] ^= 1;
    EXPECT_EQ(refusal(b), "Error: Package signature is INVALID - file may be tampered or corrupt\n");
}

TEST_F(TvxFile, TrustedKeyFile) {
    u8 key[32];
    ASSERT_TRUE(hex_to_bytes(TEST_PUBLIC_KEY, 32, key));
    char name[64];
    EXPECT_EQ(lookup_trusted_key(key, name), 0) << "no key file";
    std::string upper = TEST_PUBLIC_KEY;
    for (char& ch : upper) ch = char(toupper(ch));
    struct Row {
        std::string text;
        int trusted;
        const char* name;
    };
    const std::vector<Row> rows = {
        {"  " + upper + "  Upper Case  \r\n", 1, "Upper Case"},
        {std::string(TEST_PUBLIC_KEY) + "\n", 1, ""},
        {std::string("#") + TEST_PUBLIC_KEY + " commented\n", 0, ""},
        {std::string(TEST_PUBLIC_KEY).substr(0, 62) + " short\n", 0, ""},
        {std::string(TEST_PUBLIC_KEY).substr(0, 63) + "x bad digit\n", 0, ""},
    };
    for (const Row& row : rows) {
        trust(row.text);
        EXPECT_EQ(lookup_trusted_key(key, name), row.trusted) << row.text;
        if (row.trusted) {
            EXPECT_STREQ(name, row.name);
        }
    }
    // Only the first 256 key lines count.
    std::string many;
    for (int i = 0; i < 256; i++) {
        char line[80];
        snprintf(line, sizeof line, "%064x k%d\n", i + 1, i);
        many += line;
    }
    trust(many + TEST_PUBLIC_KEY + " late\n");
    EXPECT_EQ(lookup_trusted_key(key, name), 0);
    // The built-in key is trusted under its own name.
    u8 builtin[32];
    ASSERT_TRUE(hex_to_bytes(BUILTIN_TRUSTED_KEY_HEX, 32, builtin));
    EXPECT_EQ(lookup_trusted_key(builtin, name), 1);
    EXPECT_STREQ(name, BUILTIN_TRUSTED_KEY_NAME);
    // An empty TARVIK_TRUSTED_KEYS falls back to the user's folder.
    setenv("TARVIK_TRUSTED_KEYS", "", 1);
    const char* home = getenv("HOME");
    setenv("USERPROFILE", "/profile", 1);
    char path[TRUSTED_KEYS_PATH_BYTES];
    ASSERT_TRUE(trusted_keys_path(path));
    EXPECT_STREQ(path, "/profile/.tarvik/trusted_keys");
    unsetenv("USERPROFILE");
    setenv("HOME", "/home/someone", 1);
    ASSERT_TRUE(trusted_keys_path(path));
    EXPECT_STREQ(path, "/home/someone/.tarvik/trusted_keys");
    unsetenv("HOME");
    EXPECT_FALSE(trusted_keys_path(path));
    if (home) setenv("HOME", home, 1);
}

TEST_F(TvxFile, KeyToolModes) {
    const std::string dir = temp_path("keys_home");
    fs::remove_all(dir);
    const std::string keys = dir + "/trusted_keys";
    setenv("TARVIK_TRUSTED_KEYS", keys.c_str(), 1);
    std::string upper = TEST_PUBLIC_KEY;
    for (char& ch : upper) ch = char(toupper(ch));
    testing::internal::CaptureStdout();
    EXPECT_EQ(import_trusted_key("me", upper.c_str()), 0);
    EXPECT_EQ(import_trusted_key("again", TEST_PUBLIC_KEY), 0);
    list_trusted_keys();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Trusted key for 'me' added to " + keys + "\nKey already trusted in " + keys +
                       "\nBuilt-in keys:\n  " + BUILTIN_TRUSTED_KEY_HEX + "  " + BUILTIN_TRUSTED_KEY_NAME +
                       "  (built-in)\n\nTrusted keys in " + keys + ":\n  " + TEST_PUBLIC_KEY + "   me\n");
    Bytes stored = read_file(keys);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), std::string(TEST_PUBLIC_KEY) + "  me\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(import_trusted_key("x", "abc"), 1);
    EXPECT_EQ(import_trusted_key("x", std::string(64, 'z').c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Key must be 64 hex chars (Ed25519 public key)\nKey must be hexadecimal\n");
    // --sig-info lines.
    u8 key[64];
    ASSERT_EQ(parse_signing_key(TEST_SECRET_KEY, key), 1);
    const Bytes signed_file = save(PROGRAM, "info.tvx", key);
    struct Row {
        std::function<void(Bytes&)> change;
        std::string out;
        int status;
    };
    const std::string pk = TEST_PUBLIC_KEY;
    const std::vector<Row> rows = {
        {[](Bytes&) {}, "signed|trusted|" + pk + "|me\n", 0},
        {[](Bytes& b) { b.back() ^= 1; }, "signed|invalid||\n", 0},
        {[](Bytes& b) { b[82] = 0; }, "signed|stripped||\n", 0},
        {[](Bytes& b) { b[82] = 1; }, "signed|unsupported||\n", 0},
        {[](Bytes& b) { b[82] = 0; memset(b.data() + 84, 0, 96); }, "unsigned\n", 0},
        {[](Bytes& b) { b.resize(100); }, "error\n", 1},
        {[](Bytes& b) { b[0] = 'X'; }, "error\n", 1},
    };
    const std::string path = temp_path("info_copy.tvx");
    made_.push_back(path);
    for (const Row& row : rows) {
        Bytes b = signed_file;
        row.change(b);
        write_file(path, b);
        testing::internal::CaptureStdout();
        EXPECT_EQ(print_signature_info(path.c_str()), row.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
    }
    fs::remove_all(dir);
}

// ---- Inspection ---------------------------------------------------------------------------

std::string data_dir() { return (fs::path(TARVIK_SOURCE_DIR "/tests/unit") / "data" / "tvx").string(); }

// The listing of a file; *read_all is false when a part of it could not be read (the command
// line ends with status 4 then).
std::string inspect(const std::string& path, std::string* err = nullptr, bool* read_all = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool all = inspect_tvx(path.c_str());
    if (read_all) *read_all = all;
    fflush(stdout);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return testing::internal::GetCapturedStdout();
}

TEST_F(TvxFile, DisasmGolden) {
    settings.jit_enabled = 1;
    const std::string path = data_dir() + "/small.tvx";
    std::string out = inspect(path);
    for (size_t at = out.find(path); at != std::string::npos; at = out.find(path)) out.replace(at, path.size(), "small.tvx");
    Bytes golden = read_file(data_dir() + "/small.disasm");
    EXPECT_EQ(out, std::string(golden.begin(), golden.end()));
    // A program without functions has no "functions" heading.
    const Bytes none = save("global counter = 1;", "plain.tvx");
    EXPECT_EQ(inspect(made_.back()).find("╠══ functions"), std::string::npos);
}

TEST_F(TvxFile, DisasmOfOtherFiles) {
    std::string err;
    const std::string text = temp_path("notes.txt");
    made_.push_back(text);
    std::ofstream(text) << "just some text that is longer than a header would be, and more besides; "
                           "it goes on for a while so that it is longer than one hundred and ninety two "
                           "bytes, which is the size of the header of a bytecode file.\n";
    EXPECT_EQ(inspect(text, &err), "");
    EXPECT_EQ(err, "Invalid magic\n");
    EXPECT_EQ(inspect(temp_path("missing.tvx"), &err), "");
    EXPECT_EQ(err, "Failed to open bytecode file: " + temp_path("missing.tvx") + "\n");
    // A broken signature shows INVALID and the code is still listed; a stripped one STRIPPED.
    u8 key[64];
    ASSERT_EQ(parse_signing_key(TEST_SECRET_KEY, key), 1);
    Bytes b = save(PROGRAM, "broken.tvx", key);
    b[185] ^= 1;  // a reserved header byte: the code stays readable
    const std::string path = temp_path("broken_copy.tvx");
    made_.push_back(path);
    write_file(path, b);
    std::string out = inspect(path);
    EXPECT_NE(out.find("║  Signature   : Ed25519 (INVALID)\n║  Signed by   : " + std::string(TEST_PUBLIC_KEY)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("╠══ top-level bytecode"), std::string::npos);
    b[82] = 0;
    write_file(path, b);
    bool read_all = false;
    out = inspect(path, &err, &read_all);
    EXPECT_NE(out.find("║  Signature   : Ed25519 (STRIPPED)\n"), std::string::npos) << out;
    EXPECT_TRUE(read_all);
    // A main section that does not read: the header is listed, then the failure goes back to
    // the caller.
    Bytes unreadable = save(PROGRAM, "unreadable.tvx");
    store_u16_le(unreadable.data() + 192, 0xFFFF);  // more pooled strings than bytes
    write_file(path, unreadable);
    out = inspect(path, &err, &read_all);
    EXPECT_FALSE(read_all);
    EXPECT_NE(out.find("║  Signature   : (unsigned)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("╠══ top-level bytecode"), std::string::npos) << out;
    EXPECT_EQ(err.rfind("Error: Unexpected end of buffer while reading bytecode", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("\nFailed to read main chunk\n")) << err;
}

// ---- Fuzzer inputs ------------------------------------------------------------------------

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    return files;
}

// The seeds load and survive the round trip; saved crashing inputs replay without a crash.
TEST_F(TvxFile, FuzzSeedsAndRegressions) {
    const fs::path fuzz = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz";
    const int saved_quiet = quiet_diagnostics;
    fuzz::prepare_tvx_fuzzing();
    std::vector<fs::path> seeds = files_in(fuzz / "corpus" / "tvx");
    EXPECT_GE(seeds.size(), 5u);
    for (const fs::path& p : seeds) {
        Bytes b = read_file(p.string());
        TvxHeader h;
        Chunk* c = load_tvx_buffer(b.data(), b.size(), &h);
        EXPECT_NE(c, nullptr) << p;
        free_chunk(c);
        free_pending_dependencies();
        fuzz::check_tvx_input(b.data(), b.size());
    }
    for (const fs::path& p : files_in(fuzz / "regressions" / "tvx_loader")) {
        Bytes b = read_file(p.string());
        fuzz::check_tvx_input(b.data(), b.size());
    }
    error_trap = {0, 0, 0};
    quiet_diagnostics = saved_quiet;
}

}  // namespace
}  // namespace tarvik
