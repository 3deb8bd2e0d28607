// The pool variants of the File natives, called without a current fiber so that the work
// half and the completion half run at once, one after the other: the results they hand back
// to an awaiting fiber. Also the refusals the synchronous natives share with them: a file
// copied onto itself is left whole, a directory is never read as a file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/string.h"
#include "runtime/natives/builtin_modules.h"

namespace tarvik {
namespace {

enum : u32 { COPY = 8, READ_TEXT_ASYNC = 16, READ_BYTES_ASYNC = 17, WRITE_TEXT_ASYNC = 18, COPY_ASYNC = 19, SHA_ASYNC = 20 };

Value call(u32 fn, std::vector<Value> args) {
    NativeEntry* e = &BUILTIN_MODULE_TABLE[MODULE_NUMBER_FILE]->entries[fn];
    return native_function(e)(args.data(), u32(args.size()));
}

std::string text_of(Value v) { return is_string(v) ? std::string(string_chars(v), string_length(v)) : "<not a string>"; }

class FileAsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        dir_ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/fileasyncXXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    Value path(const char* name) { return new_string((dir_ + "/" + name).c_str()); }
    std::string dir_;
};

TEST_F(FileAsyncTest, WorkAndCompletionHalves) {
    Value a = path("a.txt"), b = path("b.txt"), missing = path("none"), text = new_string("abc");
    Value w = call(WRITE_TEXT_ASYNC, {a, text});
    EXPECT_EQ(w, make_bool(true));
    Value r = call(READ_TEXT_ASYNC, {a});
    EXPECT_EQ(text_of(r), "abc");
    Value bytes = call(READ_BYTES_ASYNC, {a});
    ASSERT_TRUE(is_block(bytes));
    EXPECT_EQ(block_count(bytes), 3u);
    EXPECT_EQ(call(COPY_ASYNC, {a, b}), make_bool(true));
    Value sha = call(SHA_ASYNC, {b});
    EXPECT_EQ(text_of(sha), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Value raw = call(SHA_ASYNC, {b, make_bool(true)});
    ASSERT_TRUE(is_block(raw));
    EXPECT_EQ(block_count(raw), 32u);
    EXPECT_TRUE(is_nil(call(READ_TEXT_ASYNC, {missing})));
    EXPECT_TRUE(is_nil(call(SHA_ASYNC, {missing})));
    // Copying onto itself is refused and loses nothing.
    EXPECT_TRUE(is_nil(call(COPY_ASYNC, {a, a})));
    EXPECT_TRUE(is_nil(call(COPY, {a, a})));
    EXPECT_EQ(text_of(call(READ_TEXT_ASYNC, {a})), "abc");
    // A hard link to the source is the source too.
    Value link = path("link.txt");
    ASSERT_EQ(::link((dir_ + "/a.txt").c_str(), (dir_ + "/link.txt").c_str()), 0);
    EXPECT_TRUE(is_nil(call(COPY, {a, link})));
    EXPECT_EQ(text_of(call(READ_TEXT_ASYNC, {a})), "abc");
    // A directory is not a file.
    Value d = new_string(dir_.c_str());
    EXPECT_TRUE(is_nil(call(READ_TEXT_ASYNC, {d})));
    EXPECT_TRUE(is_nil(call(SHA_ASYNC, {d})));
    EXPECT_EQ(call(WRITE_TEXT_ASYNC, {d, text}), make_bool(false));
    for (Value v : {a, b, missing, text, r, bytes, sha, raw, link, d}) release_value(v);
}

}  // namespace
}  // namespace tarvik
