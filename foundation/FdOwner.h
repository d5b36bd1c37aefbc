// Owners of the two resources every file path of the program cleans up by
// hand otherwise: an open descriptor (CFd) and a temporary file on disk
// (CTempPath). Both release what they hold when they go out of scope, so a
// function can return early on any failure without a ladder of close() and
// unlink() calls.
//
// Result legend: Close() is 1/0 with errno, as the rest of the file layer.
//
// An object belongs to one thread at a time; separate objects are independent.
#pragma once

#include "foundation/KString.h"

// Owns one descriptor (-1: none) and closes it in its destructor. Movable,
// not copyable: exactly one owner closes a descriptor.
class CFd {
public:
    CFd() : m_Fd(-1) {}
    explicit CFd(int fd) : m_Fd(fd) {}
    ~CFd();

    CFd(CFd&& other) noexcept : m_Fd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept;
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;

    int Get() const { return m_Fd; }
    bool IsOpen() const { return m_Fd >= 0; }

    // Gives the descriptor up without closing it; the caller owns it now.
    int Release();
    // Closes what is held (errors ignored: a read path) and takes fd.
    void Reset(int fd = -1);
    // The checked close of a write path: close() is where a file system may
    // report written data as lost. 1 when closed cleanly (or nothing was
    // open), 0 with errno. The descriptor is gone either way.
    int Close();

private:
    int m_Fd;
};

// Owns a temporary file's path: the file is removed when the object goes out
// of scope, unless Keep() was called (it became a result, or was renamed
// away). An empty path owns nothing.
class CTempPath {
public:
    CTempPath() : m_Kept(false) {}
    explicit CTempPath(const char* path) : m_Path(path ? path : ""), m_Kept(false) {}
    ~CTempPath();

    CTempPath(const CTempPath&) = delete;
    CTempPath& operator=(const CTempPath&) = delete;

    const char* Get() const { return m_Path.GetText(); }
    const KString& Path() const { return m_Path; }
    bool IsEmpty() const { return m_Path.IsEmpty(); }

    // Removes the file held so far (unless kept) and owns path instead.
    void Set(const char* path);
    // The file stays on disk; the object forgets it.
    void Keep() { m_Kept = true; }
    // Removes the file now (keeping errno) and owns nothing afterwards.
    void Remove();

private:
    KString m_Path;
    bool m_Kept;
};
