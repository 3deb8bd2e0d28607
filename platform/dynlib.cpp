#include "platform/dynlib.h"

#include <dlfcn.h>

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
    if (address == nullptr) copy_error("dlsym error", error, size);
    return address;
}

void dynlib_close(void* library) {
    if (library != nullptr) dlclose(library);
}

}  // namespace tarvik
