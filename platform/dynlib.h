// Dynamic libraries: loading a shared object, finding its exports and unloading it. Failures
// come back as the loader's own text.
#pragma once

#include <cstddef>

namespace tarvik {

// Loads the library at path with every symbol resolved now and kept local to it. Null on
// failure, with the loader's message copied into error (size bytes, NUL-terminated).
void* dynlib_open(const char* path, char* error, size_t size);

// The address of a symbol the library itself defines (not one of its dependencies), or null,
// with the loader's message in error (which may be null when the caller needs no text).
void* dynlib_symbol(void* library, const char* name, char* error, size_t size);

// Unloads a library loaded by dynlib_open (the loader counts opens of the same file).
void dynlib_close(void* library);

}  // namespace tarvik
