#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>

namespace tarvik {

namespace {

void copy_error(const char* prefix, char* error, size_t size) {
    if (error == nullptr || size == 0) return;
    const char* text = dlerror();
    snprintf(error, size, "%s: %s", prefix, text ? text : "unknown error");
}

}  // namespace

void* dynlib_open(const char* path, char* error, size_t size) {
    dlerror();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) copy_error("dlopen error", error, size);
    return library;
}

void* dynlib_symbol(void* library, const char* name, char* error, size_t size) {
    if (library == nullptr || name == nullptr) {
        if (error && size) snprintf(error, size, "dlsym error: no library or name");
        return nullptr;
    }
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr) {
        copy_error("dlsym error", error, size);
        return nullptr;
    }
    // dlsym also finds what the library's dependencies define (malloc from the C library):
    // only the library's own definitions count as its exports.
    struct link_map* own = nullptr;
    struct link_map* holder = nullptr;
    Dl_info info;
    if (dlinfo(library, RTLD_DI_LINKMAP, &own) == 0 &&
        dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) != 0 && holder != nullptr &&
        own != nullptr && holder != own) {
        if (error && size) snprintf(error, size, "dlsym error: %s: not defined by this library", name);
        return nullptr;
    }
    return address;
}

void dynlib_close(void* library) {
    if (library != nullptr) dlclose(library);
}

}  // namespace tarvik
