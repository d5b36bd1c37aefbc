// The run-time binding of the SSL library (libssl).
//
// The program does not link libssl: the first use of the network loads it with
// dlopen ("libssl.so.3", then "libssl.so") and looks up the few functions the
// socket needs. Without the library every network function still works in
// plain text and only the TLS operations fail. This file is the only place of
// the program that calls dlopen/dlsym for libssl; the socket reaches the
// library only through the table returned by GetSSLFunctions.
//
// The binding happens once per process, under a lock, on the first call of
// BindSSLLibrary from any thread; afterwards the table never changes and may
// be read by any thread without a lock.
#pragma once

#include <cstdint>

// Opaque library types; only pointers to them cross this interface.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct ssl_session_st;

// The functions of libssl the program uses. A function the library lacks
// stays null; Available() tells whether TLS can be used at all.
struct CSSLFunctions {
    int (*SSL_shutdown)(ssl_st*);
    int (*SSL_connect)(ssl_st*);
    int (*SSL_accept)(ssl_st*);
    int (*SSL_read)(ssl_st*, void*, int);
    int (*SSL_write)(ssl_st*, const void*, int);
    int (*SSL_use_certificate_file)(ssl_st*, const char*, int);
    int (*SSL_use_PrivateKey_file)(ssl_st*, const char*, int);
    int (*SSL_check_private_key)(const ssl_st*);
    ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st*);
    void (*SSL_CTX_free)(ssl_ctx_st*);
    ssl_st* (*SSL_new)(ssl_ctx_st*);
    void (*SSL_free)(ssl_st*);
    int (*SSL_set_fd)(ssl_st*, int);
    int (*SSL_get_fd)(const ssl_st*);
    const ssl_method_st* (*TLS_server_method)();
    const ssl_method_st* (*TLS_client_method)();
    int (*OPENSSL_init_ssl)(uint64_t, const void*);
    // Beyond the basic set: errors, options, SNI and session reuse.
    int (*SSL_get_error)(const ssl_st*, int);
    uint64_t (*SSL_CTX_set_options)(ssl_ctx_st*, uint64_t);
    long (*SSL_ctrl)(ssl_st*, int, long, void*);
    ssl_session_st* (*SSL_get1_session)(ssl_st*);
    int (*SSL_set_session)(ssl_st*, ssl_session_st*);
    void (*SSL_SESSION_free)(ssl_session_st*);
    int (*SSL_session_reused)(const ssl_st*);
    int (*SSL_pending)(const ssl_st*);

    // 1 when the library was loaded and initialised and every function a TLS
    // connection needs (methods, context, connection, handshakes, read,
    // write, shutdown, free) is bound.
    int Available() const;
};

// Constants of the library's interface that the socket passes.
enum : int {
    SSL_KIND_FILETYPE_PEM = 1,
    SSL_KIND_ERROR_ZERO_RETURN = 6,
    SSL_KIND_ERROR_SYSCALL = 5,
    SSL_KIND_CTRL_SET_TLSEXT_HOSTNAME = 55,
    SSL_KIND_TLSEXT_NAMETYPE_host_name = 0,
};
// Treat a peer that closes the connection without close_notify as a normal
// end of the stream (data connections of FTP servers do that).
const uint64_t SSL_KIND_OP_IGNORE_UNEXPECTED_EOF = uint64_t(1) << 7;

// Loads and initialises the library once per process (later calls return at
// once). 1 when TLS is available afterwards, else 0. Any thread.
int BindSSLLibrary();

// The bound table (all null before BindSSLLibrary, or without the library).
const CSSLFunctions& GetSSLFunctions();

// Test seam: the library file names tried, in order, by the binding; null
// restores the default list. Takes effect only before the first binding of
// the process, so a test that hides the library calls it first thing.
void SetSSLLibraryNames(const char* const* names);
