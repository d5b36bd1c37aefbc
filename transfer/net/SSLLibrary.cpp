/*
 * Loads libssl at run time into one process-wide table of function pointers. BindSSLLibrary runs
 * the whole path once: open a library, look up the functions, initialise it, then record whether
 * the set needed for TLS is complete. GetSSLFunctions binds nothing itself, so BindSSLLibrary has
 * to come before it, and SetSSLLibraryNames before both.
 */
#include "transfer/net/SSLLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace {

const char* const kDefaultLibraryNames[] = {"libssl.so.3", "libssl.so", nullptr};

// Library set-up flags of OPENSSL_init_ssl: load the crypto and SSL error
// strings.
const uint64_t kInitLoadStrings = 0x00000002u | 0x00200000u;

CSSLFunctions g_functions;
const char* const* g_libraryNames = kDefaultLibraryNames;
std::once_flag g_bindOnce;
int g_available = 0;

void* OpenLibrary()
{
    // The first name that loads wins, even if some functions turn out to be missing from that
    // library.
    for (const char* const* name = g_libraryNames; name && *name; ++name) {
        void* handle = ::dlopen(*name, RTLD_LAZY | RTLD_LOCAL);
        if (handle)
            return handle;
    }
    return nullptr;
}

// Looks a function up under its current name, then under the name older
// releases of the library used.
template <typename F>
void Bind(void* handle, F& slot, const char* name, const char* oldName = nullptr)
{
    void* address = ::dlsym(handle, name);
    if (!address && oldName)
        address = ::dlsym(handle, oldName);
    // Null when neither name exists, so a slot also tells whether the function is there.
    slot = reinterpret_cast<F>(address);
}

void BindAll(void* handle)
{
    CSSLFunctions& f = g_functions;
    Bind(handle, f.SSL_shutdown, "SSL_shutdown");
    Bind(handle, f.SSL_connect, "SSL_connect");
    Bind(handle, f.SSL_accept, "SSL_accept");
    Bind(handle, f.SSL_read, "SSL_read");
    Bind(handle, f.SSL_write, "SSL_write");
    Bind(handle, f.SSL_use_certificate_file, "SSL_use_certificate_file");
    Bind(handle, f.SSL_use_PrivateKey_file, "SSL_use_PrivateKey_file");
    Bind(handle, f.SSL_check_private_key, "SSL_check_private_key");
    Bind(handle, f.SSL_CTX_new, "SSL_CTX_new");
    Bind(handle, f.SSL_CTX_free, "SSL_CTX_free");
    Bind(handle, f.SSL_new, "SSL_new");
    Bind(handle, f.SSL_free, "SSL_free");
    Bind(handle, f.SSL_set_fd, "SSL_set_fd");
    Bind(handle, f.SSL_get_fd, "SSL_get_fd");
    Bind(handle, f.TLS_server_method, "TLS_server_method", "SSLv23_server_method");
    Bind(handle, f.TLS_client_method, "TLS_client_method", "SSLv23_client_method");
    Bind(handle, f.OPENSSL_init_ssl, "OPENSSL_init_ssl");
    Bind(handle, f.SSL_get_error, "SSL_get_error");
    Bind(handle, f.SSL_CTX_set_options, "SSL_CTX_set_options");
    // The server name goes through SSL_ctrl because the library offers SSL_set_tlsext_host_name
    // only as a macro, which dlsym can't find.
    Bind(handle, f.SSL_ctrl, "SSL_ctrl");
    Bind(handle, f.SSL_get1_session, "SSL_get1_session");
    Bind(handle, f.SSL_set_session, "SSL_set_session");
    Bind(handle, f.SSL_SESSION_free, "SSL_SESSION_free");
    Bind(handle, f.SSL_session_reused, "SSL_session_reused");
    Bind(handle, f.SSL_pending, "SSL_pending");
}

// Releases before 1.1 need SSL_library_init and SSL_load_error_strings; the
// current ones set themselves up in OPENSSL_init_ssl.
int InitialiseLibrary(void* handle)
{
    if (g_functions.OPENSSL_init_ssl)
        return g_functions.OPENSSL_init_ssl(kInitLoadStrings, nullptr) == 1;
    int (*libraryInit)() = nullptr;
    void (*loadStrings)() = nullptr;
    Bind(handle, libraryInit, "SSL_library_init");
    Bind(handle, loadStrings, "SSL_load_error_strings");
    if (!libraryInit)
        return 0;
    libraryInit();
    if (loadStrings)
        loadStrings();
    return 1;
}

void BindOnce()
{
    void* handle = OpenLibrary();
    if (!handle)
        return;
    BindAll(handle);
    // The handle stays open for the life of the process: bound pointers
    // point into it.
    if (!InitialiseLibrary(handle)) {
        // Clears the pointers already bound, so nobody calls into a library that failed to set
        // itself up; g_available is still 0.
        g_functions = CSSLFunctions();
        return;
    }
    g_available = g_functions.Available();
}

}  // namespace

int CSSLFunctions::Available() const
{
    // The slots left out here, such as those for certificates, options and session reuse, may be
    // null even when this returns 1.
    return SSL_shutdown && SSL_connect && SSL_accept && SSL_read && SSL_write && SSL_CTX_new && SSL_CTX_free &&
           SSL_new && SSL_free && SSL_set_fd && TLS_server_method && TLS_client_method;
}

int BindSSLLibrary()
{
    // A failed binding also counts as done: later calls return the same 0 without trying again.
    // Threads that arrive during the first call wait for its result.
    std::call_once(g_bindOnce, BindOnce);
    return g_available;
}

const CSSLFunctions& GetSSLFunctions()
{
    return g_functions;
}

void SetSSLLibraryNames(const char* const* names)
{
    // Keeps the pointer, not a copy, so the array must live until the binding and end with a null
    // entry.
    g_libraryNames = names ? names : kDefaultLibraryNames;
}
