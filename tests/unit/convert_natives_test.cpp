// The Convert natives against Python (tests/unit/data/convert_cases.txt, made by
// tests/tools/gen_convert_cases.py): width conversions as ctypes wraps them after the float
// saturation, radix texts and their reading back, and the integer and float parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/native_api.h"

namespace tarvik {
namespace {

Value call(const std::string& name, std::vector<Value> args) {
    const NativeModule* m = BUILTIN_MODULE_TABLE[MODULE_NUMBER_CONVERT];
    for (i64 i = 0; i < m->count; i++)
        if (name == m->names[i]) return native_function(&m->entries[i])(args.data(), u32(args.size()));
    ADD_FAILURE() << "no native " << name;
    return nil_value();
}

std::string unhex(const std::string& h) {
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

f64 hex_double(const std::string& h) {
    const std::string bytes = unhex(h);
    f64 d;
    memcpy(&d, bytes.data(), 8);
    return d;
}

Value make(const std::string& coded) {
    const std::string body = coded.substr(2);
    switch (coded[0]) {
    case 'i': return new_int(std::stoll(body));
    case 'f': return new_float(hex_double(body));
    default: {
        const std::string s = unhex(body);
        return new_string_from(s.data(), u32(s.size()));
    }
    }
}

std::string describe(Value v) {
    if (v == NULL_VALUE) return "<none>";
    if (is_nil(v)) return "nil";
    if (is_int(v)) return "i:" + std::to_string(int_of(v));
    if (is_float(v)) {
        char buf[64];
        snprintf(buf, sizeof buf, "f:%.17g", float_of(v));
        return buf;
    }
    if (is_string(v)) return "s:" + std::string(string_chars(v), string_length(v));
    return "<other>";
}

std::string describe_expected(const std::string& coded) {
    if (coded == "nil") return coded;
    Value v = make(coded);
    std::string out = describe(v);
    release_value(v);
    return out;
}

TEST(ConvertNatives, AgreeWithPython) {
    namespace fs = std::filesystem;
    std::ifstream in(fs::path(TARVIK_SOURCE_DIR "/tests/unit") / "data" / "convert_cases.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string native, argument, expected;
        std::getline(fields, native, '\t');
        std::getline(fields, argument, '\t');
        std::getline(fields, expected, '\t');
        Value a = make(argument);
        std::vector<Value> args{a};
        std::string name = native;
        for (const char* radix_native : {"ToRadixString", "ParseRadix"}) {
            if (native.rfind(radix_native, 0) == 0 && native.size() > strlen(radix_native)) {
                name = radix_native;
                args.push_back(new_int(std::stoll(native.substr(strlen(radix_native)))));
            }
        }
        ScopedErrorTrap trap;
        Value r = call(name, args);
        EXPECT_FALSE(trap.raised()) << line;
        EXPECT_EQ(describe(r), describe_expected(expected)) << line;
        if (r != NULL_VALUE) release_value(r);
        for (Value v : args) release_value(v);
        cases++;
    }
    EXPECT_GT(cases, 1000);
}

}  // namespace
}  // namespace tarvik
