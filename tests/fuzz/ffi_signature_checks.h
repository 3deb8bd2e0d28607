// Checks over the signature texts of plugin functions, shared by the fuzz target and the unit
// test that replays its saved inputs: the parser reads nothing past the text (the input sits in
// a buffer of its exact size), accepts at most 16 parameters, and gives the same answer and
// masks for the text with blanks around it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/system/ffi_signature.h"

namespace tarvik::fuzz {

inline void fresh_signature_record(FfiFunctionRecord* rec) {
    memset(rec, 0, sizeof *rec);
    rec->return_mask = 0xFFFFFFFFu;
}

// Null when every check holds, else what failed.
inline const char* ffi_signature_check_input(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr) return nullptr;
    if (size) memcpy(text, data, size);
    text[size] = '\0';
    FfiFunctionRecord plain, padded;
    fresh_signature_record(&plain);
    fresh_signature_record(&padded);
    const bool accepted = ffi_parse_signature(text, &plain);
    const std::string wrapped = std::string(" \t\r\n") + text + "\n ";
    free(text);
    const bool accepted_padded = ffi_parse_signature(wrapped.c_str(), &padded);
    if (accepted != accepted_padded) return "blanks around the text changed the answer";
    if (!accepted) return nullptr;
    if (plain.param_count > 16) return "more than 16 parameters accepted";
    if (plain.param_count != padded.param_count || plain.return_mask != padded.return_mask) return "padded masks differ";
    for (u32 i = 0; i < plain.param_count; i++)
        if (plain.param_masks[i] != padded.param_masks[i] || plain.param_masks[i] == 0) return "parameter mask";
    if (plain.return_mask == 0) return "empty return mask";
    return nullptr;
}

}  // namespace tarvik::fuzz
