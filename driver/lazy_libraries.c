/* Lazily loaded libraries of the tarvikvm executable (x86-64 Linux).
 *
 * zlib, libzip, OpenSSL, libsodium and libargon2 serve a few modules (compression, archives,
 * TLS, cryptography). Linked the usual way, every run maps and relocates all of them before
 * main, which is most of the start-up time and resident memory of a short program. Here each
 * function the runtime calls from them is a small stub in the executable: the first call
 * loads the library with dlopen, looks the function up, stores its address and jumps there;
 * later calls jump straight to the stored address. The executable links with --as-needed, so
 * the libraries no longer appear among its needed objects.
 *
 * A function used from these libraries that is missing from the table below is still found:
 * the linker then keeps that library as a needed object and loads it at start-up as before.
 * Add a row for it to keep the start-up lean. The other executables and the tests link the
 * libraries directly and do not use this file.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

/* The libraries by their run-time names, read from the library files at configure time; the
 * row's number in LAZY is the index here. */
#if !defined(TARVIK_SONAME_Z) || !defined(TARVIK_SONAME_ZIP) || !defined(TARVIK_SONAME_SSL) || \
    !defined(TARVIK_SONAME_CRYPTO) || !defined(TARVIK_SONAME_SODIUM) || !defined(TARVIK_SONAME_ARGON2)
#error "the build names the shared libraries (TARVIK_SONAME_*)"
#endif
static const char* const lazy_libraries[] = {
    TARVIK_SONAME_Z, TARVIK_SONAME_ZIP, TARVIK_SONAME_SSL, TARVIK_SONAME_CRYPTO, TARVIK_SONAME_SODIUM, TARVIK_SONAME_ARGON2,
};
static void* lazy_handles[sizeof lazy_libraries / sizeof lazy_libraries[0]];
static pthread_mutex_t lazy_lock = PTHREAD_MUTEX_INITIALIZER;

/* One function: its address once resolved (first, read by the stub), its library, its name. */
struct lazy_symbol {
    void* address;
    int library;
    char name[60];
};

/* Called by the stubs (through tarvik_lazy_common) on a function's first call: loads its
 * library when needed, resolves the function and returns its address. Several threads may
 * get here at once; the lock makes them load and look up once. A library or function that
 * cannot be found ends the process with a message: the call cannot be made. */
__attribute__((visibility("hidden"))) void* tarvik_lazy_resolve(struct lazy_symbol* s) {
    pthread_mutex_lock(&lazy_lock);
    void* address = s->address;
    if (address == NULL) {
        void* handle = lazy_handles[s->library];
        if (handle == NULL) {
            handle = dlopen(lazy_libraries[s->library], RTLD_NOW | RTLD_LOCAL);
            lazy_handles[s->library] = handle;
        }
        if (handle != NULL) address = dlsym(handle, s->name);
        if (address == NULL) {
            const char* why = dlerror();
            fprintf(stderr, "%s: cannot load %s from %s: %s\n", program_invocation_short_name, s->name, lazy_libraries[s->library],
                    why ? why : "not found");
            fflush(stderr);
            _exit(127);
        }
        __atomic_store_n(&s->address, address, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&lazy_lock);
    return address;
}

/* The shared slow path of the stubs. %r11 holds the lazy_symbol. The argument registers
 * (integer, vector, and %al for variadic calls) are saved around the resolver and the
 * function is entered with the caller's stack exactly as the stub received it. */
__asm__(
    ".pushsection .text\n"
    "\t.p2align 4\n"
    "\t.type tarvik_lazy_common, @function\n"
    "tarvik_lazy_common:\n"
    "\tpushq %rbp\n"
    "\tmovq %rsp, %rbp\n"
    "\tsubq $192, %rsp\n"
    "\tmovq %rdi, 0(%rsp)\n"
    "\tmovq %rsi, 8(%rsp)\n"
    "\tmovq %rdx, 16(%rsp)\n"
    "\tmovq %rcx, 24(%rsp)\n"
    "\tmovq %r8, 32(%rsp)\n"
    "\tmovq %r9, 40(%rsp)\n"
    "\tmovq %rax, 48(%rsp)\n"
    "\tmovq %r10, 56(%rsp)\n"
    "\tmovdqu %xmm0, 64(%rsp)\n"
    "\tmovdqu %xmm1, 80(%rsp)\n"
    "\tmovdqu %xmm2, 96(%rsp)\n"
    "\tmovdqu %xmm3, 112(%rsp)\n"
    "\tmovdqu %xmm4, 128(%rsp)\n"
    "\tmovdqu %xmm5, 144(%rsp)\n"
    "\tmovdqu %xmm6, 160(%rsp)\n"
    "\tmovdqu %xmm7, 176(%rsp)\n"
    "\tmovq %r11, %rdi\n"
    "\tcall tarvik_lazy_resolve\n"
    "\tmovq %rax, %r11\n"
    "\tmovq 0(%rsp), %rdi\n"
    "\tmovq 8(%rsp), %rsi\n"
    "\tmovq 16(%rsp), %rdx\n"
    "\tmovq 24(%rsp), %rcx\n"
    "\tmovq 32(%rsp), %r8\n"
    "\tmovq 40(%rsp), %r9\n"
    "\tmovq 48(%rsp), %rax\n"
    "\tmovq 56(%rsp), %r10\n"
    "\tmovdqu 64(%rsp), %xmm0\n"
    "\tmovdqu 80(%rsp), %xmm1\n"
    "\tmovdqu 96(%rsp), %xmm2\n"
    "\tmovdqu 112(%rsp), %xmm3\n"
    "\tmovdqu 128(%rsp), %xmm4\n"
    "\tmovdqu 144(%rsp), %xmm5\n"
    "\tmovdqu 160(%rsp), %xmm6\n"
    "\tmovdqu 176(%rsp), %xmm7\n"
    "\tleave\n"
    "\tjmp *%r11\n"
    "\t.size tarvik_lazy_common, .-tarvik_lazy_common\n"
    ".popsection\n");

/* A stub: jump to the stored address, or take the slow path the first time. */
#define LAZY(library, fn)                                                                          \
    __attribute__((visibility("hidden"))) struct lazy_symbol lazy_##fn = {NULL, library, #fn};   \
    __asm__(".pushsection .text\n"                                                                 \
            "\t.p2align 4\n"                                                                       \
            "\t.globl " #fn "\n"                                                                   \
            "\t.type " #fn ", @function\n" #fn ":\n"                                               \
            "\tendbr64\n"                                                                          \
            "\tmovq lazy_" #fn "(%rip), %r11\n"                                                    \
            "\ttestq %r11, %r11\n"                                                                 \
            "\tjz 1f\n"                                                                            \
            "\tjmp *%r11\n"                                                                        \
            "1:\tleaq lazy_" #fn "(%rip), %r11\n"                                                  \
            "\tjmp tarvik_lazy_common\n"                                                           \
            "\t.size " #fn ", .-" #fn "\n"                                                         \
            ".popsection\n");

LAZY(0, adler32)
LAZY(0, adler32_combine)
LAZY(0, adler32_z)
LAZY(0, compressBound)
LAZY(0, crc32)
LAZY(0, crc32_z)
LAZY(0, deflate)
LAZY(0, deflateBound)
LAZY(0, deflateEnd)
LAZY(0, deflateInit2_)
LAZY(0, inflate)
LAZY(0, inflateEnd)
LAZY(0, inflateInit2_)
LAZY(1, zip_close)
LAZY(1, zip_dir_add)
LAZY(1, zip_discard)
LAZY(1, zip_error_fini)
LAZY(1, zip_error_init)
LAZY(1, zip_fclose)
LAZY(1, zip_file_add)
LAZY(1, zip_file_get_external_attributes)
LAZY(1, zip_fopen_index)
LAZY(1, zip_fread)
LAZY(1, zip_get_name)
LAZY(1, zip_get_num_entries)
LAZY(1, zip_name_locate)
LAZY(1, zip_open_from_source)
LAZY(1, zip_set_file_compression)
LAZY(1, zip_source_buffer)
LAZY(1, zip_source_buffer_create)
LAZY(1, zip_source_close)
LAZY(1, zip_source_free)
LAZY(1, zip_source_function_create)
LAZY(1, zip_source_keep)
LAZY(1, zip_source_open)
LAZY(1, zip_source_read)
LAZY(1, zip_source_stat)
LAZY(1, zip_stat_index)
LAZY(1, zip_stat_init)
LAZY(2, SSL_CTX_ctrl)
LAZY(2, SSL_CTX_new)
LAZY(2, SSL_CTX_set_default_verify_paths)
LAZY(2, SSL_CTX_set_options)
LAZY(2, SSL_CTX_set_verify)
LAZY(2, SSL_connect)
LAZY(2, SSL_ctrl)
LAZY(2, SSL_free)
LAZY(2, SSL_get0_param)
LAZY(2, SSL_get1_peer_certificate)
LAZY(2, SSL_get_error)
LAZY(2, SSL_get_verify_result)
LAZY(2, SSL_new)
LAZY(2, SSL_read)
LAZY(2, SSL_set_fd)
LAZY(2, SSL_write)
LAZY(2, TLS_client_method)
LAZY(3, ASN1_STRING_get0_data)
LAZY(3, ASN1_STRING_length)
LAZY(3, ASN1_STRING_to_UTF8)
LAZY(3, CRYPTO_free)
LAZY(3, ERR_clear_error)
LAZY(3, ERR_peek_last_error)
LAZY(3, GENERAL_NAMES_free)
LAZY(3, OPENSSL_sk_num)
LAZY(3, OPENSSL_sk_value)
LAZY(3, X509_NAME_ENTRY_get_data)
LAZY(3, X509_NAME_get_entry)
LAZY(3, X509_NAME_get_index_by_NID)
LAZY(3, X509_VERIFY_PARAM_set1_host)
LAZY(3, X509_VERIFY_PARAM_set1_ip_asc)
LAZY(3, X509_VERIFY_PARAM_set_hostflags)
LAZY(3, X509_free)
LAZY(3, X509_get_ext_d2i)
LAZY(3, X509_get_subject_name)
LAZY(3, i2d_X509)
LAZY(4, crypto_aead_xchacha20poly1305_ietf_decrypt_detached)
LAZY(4, crypto_aead_xchacha20poly1305_ietf_encrypt_detached)
LAZY(4, crypto_core_ed25519_is_valid_point)
LAZY(4, crypto_core_ed25519_scalar_add)
LAZY(4, crypto_core_ed25519_scalar_mul)
LAZY(4, crypto_core_ed25519_scalar_reduce)
LAZY(4, crypto_core_ed25519_sub)
LAZY(4, crypto_scalarmult_curve25519)
LAZY(4, crypto_scalarmult_curve25519_base)
LAZY(4, crypto_scalarmult_ed25519_base_noclamp)
LAZY(4, crypto_scalarmult_ed25519_noclamp)
LAZY(4, sodium_init)
LAZY(4, sodium_memcmp)
LAZY(4, sodium_memzero)
LAZY(5, argon2id_hash_raw)
