// The .tvx layout's fixed records, field by field: the header and the bundle table's entries.
// Every writer and reader of the format encodes and decodes them here (never as structs).
#include <cstring>

#include "bytecode_file/tvx_format.h"

namespace tarvik {

void encode_tvx_header(const TvxHeader& h, u8 out[TVX_HEADER_SIZE]) {
    memset(out, 0, TVX_HEADER_SIZE);
    memcpy(out, h.magic, 4);
    store_u32_le(out + 4, h.version);
    store_u32_le(out + 8, h.compiler);
    memcpy(out + 12, h.name, TVX_NAME_BYTES);
    store_u32_le(out + 44, h.flags);
    store_u64_le(out + 48, h.entry);
    store_u32_le(out + 56, h.main_start);
    store_u32_le(out + 60, h.pool_start);
    store_u32_le(out + 64, h.pool_end);
    store_u32_le(out + 68, h.code_start);
    store_u32_le(out + 72, h.code_end);
    store_u32_le(out + 76, h.main_end);
    out[TVX_SIG_ALG_OFFSET] = h.sig_alg;
    memcpy(out + TVX_PUBLIC_KEY_OFFSET, h.public_key, 32);
    memcpy(out + TVX_SIGNATURE_OFFSET, h.signature, 64);
}

void decode_tvx_header(const u8 in[TVX_HEADER_SIZE], TvxHeader* h) {
    memcpy(h->magic, in, 4);
    h->version = load_u32_le(in + 4);
    h->compiler = load_u32_le(in + 8);
    memcpy(h->name, in + 12, TVX_NAME_BYTES);
    h->name[TVX_NAME_BYTES - 1] = '\0';
    h->flags = load_u32_le(in + 44);
    h->entry = load_u64_le(in + 48);
    h->main_start = load_u32_le(in + 56);
    h->pool_start = load_u32_le(in + 60);
    h->pool_end = load_u32_le(in + 64);
    h->code_start = load_u32_le(in + 68);
    h->code_end = load_u32_le(in + 72);
    h->main_end = load_u32_le(in + 76);
    h->sig_alg = in[TVX_SIG_ALG_OFFSET];
    memcpy(h->public_key, in + TVX_PUBLIC_KEY_OFFSET, 32);
    memcpy(h->signature, in + TVX_SIGNATURE_OFFSET, 64);
}

void encode_bundle_entry(const BundleTocEntry& e, u8 out[TVX_BUNDLE_ENTRY_SIZE]) {
    memset(out, 0, TVX_BUNDLE_ENTRY_SIZE);
    memcpy(out, e.name, TVX_BUNDLE_NAME_BYTES);
    store_u32_le(out + 64, e.version);
    store_u64_le(out + 68, e.offset);
    store_u32_le(out + 76, e.size);
    memcpy(out + 80, e.digest, 32);
    out[112] = e.signed_alg;
    memcpy(out + 113, e.public_key, 32);
}

void decode_bundle_entry(const u8 in[TVX_BUNDLE_ENTRY_SIZE], BundleTocEntry* e) {
    memcpy(e->name, in, TVX_BUNDLE_NAME_BYTES);
    e->name[TVX_BUNDLE_NAME_BYTES - 1] = '\0';
    e->version = load_u32_le(in + 64);
    e->offset = load_u64_le(in + 68);
    e->size = load_u32_le(in + 76);
    memcpy(e->digest, in + 80, 32);
    e->signed_alg = in[112];
    memcpy(e->public_key, in + 113, 32);
}

}  // namespace tarvik
