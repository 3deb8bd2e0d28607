// The plugin header from C++: its layout holds (the header's own static assertions), the
// macro defines the ABI export, and a test plugin built from C exports what it declares.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ffi_object.h"

namespace {

TEST(FfiObjectHeader, LayoutAndKinds) {
    FfiValue v;
    memset(&v, 0, sizeof v);
    v.kind = FFI_BLOCK;
    v.u.block.element_size = 4;
    v.u.block.element_count = 10;
    unsigned char raw[32];
    memcpy(raw, &v, 32);
    EXPECT_EQ(raw[0], 8);
    EXPECT_EQ(raw[16], 4);
    EXPECT_EQ(raw[20], 10);
    EXPECT_EQ(FFI_TABLE, 10);
    EXPECT_EQ(TARVIK_FFI_ABI_VERSION, 1u);
}

TEST(FfiObjectHeader, CPluginExports) {
    const std::string path = std::string(TARVIK_TEST_BINARY_DIR) + "/plugins/abi_plugin.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto abi = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "tarvik_abi_version"));
    auto version = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "tarvik_version"));
    auto echo = reinterpret_cast<TarvikPluginFn>(dlsym(lib, "echo_first"));
    ASSERT_TRUE(abi && version && echo);
    EXPECT_EQ(abi(), 1u);
    EXPECT_EQ(version(), 7u);
    FfiValue arg;
    memset(&arg, 0, sizeof arg);
    arg.kind = FFI_INT64;
    arg.as.i = -42;
    const FfiValue r = echo(&arg, 1);
    EXPECT_EQ(r.kind, uint32_t(FFI_INT64));
    EXPECT_EQ(r.as.i, -42);
    dlclose(lib);
}

}  // namespace
