// Saving a data file without ever leaving a half-written one behind.
//
// The new contents go to a temporary file created exclusively (mode 0600) in
// the same folder as the target; Commit flushes it to the disk and renames it
// over the target in one step (a CDurableFile underneath: file and folder are
// synced). Until then the old file stays as it was, and a
// failed or abandoned save removes the temporary file. An existing target
// keeps its permission bits; a symbolic link as target is followed, so the file
// it points to is replaced and the link stays.
//
// CreateTempFileBeside makes such a temporary file for code that finishes
// the rename itself; SafeCopyFile saves a copy of a file this way.
//
// One object writes one file from one thread; the functions may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdio>

#include "foundation/DurableFile.h"
#include "foundation/KString.h"

class CSafeFileWriter {
public:
    CSafeFileWriter();
    // Abandons a save that was not committed.
    ~CSafeFileWriter();

    CSafeFileWriter(const CSafeFileWriter&) = delete;
    CSafeFileWriter& operator=(const CSafeFileWriter&) = delete;

    // Creates the temporary file beside path. 1 on success, 0 with errno set.
    int Open(const char* path);

    // The open temporary file for writing (null when not open).
    FILE* GetFile() const { return m_file; }
    // Path of the temporary file, for a writer that fills it by name (a
    // compressor): it writes there, then Commit goes on as usual. Empty when
    // not open.
    const char* GetTempPath() const { return m_out.GetTempPath(); }

    // Writes bytes / a NUL-terminated text; 1 on success, 0 when the write
    // failed (the save is then marked failed and Commit will refuse).
    int Write(const void* data, size_t length);
    int WriteText(const char* text);

    // Flushes, syncs and closes the temporary file, then renames it over the
    // target. 1 when the target now holds exactly what was written; 0 (errno
    // set) when anything failed, the target then being untouched.
    int Commit();

    // Drops the temporary file; the target stays untouched.
    void Abandon();

private:
    CDurableFile m_out;
    FILE* m_file;  // buffers the writes into a copy of m_out's descriptor
    int m_failed;
};

// Creates a new empty file beside path, exclusively (O_EXCL, so never through
// a link) with mode 0600 and close-on-exec, under the hidden name
// "<folder>/.<name>.XXXXXX", of the name only its first TEMP_BESIDE_NAME_PART
// bytes (so that every name the file system takes has a temporary name that
// fits too): in the target's folder, so that a rename moves it over the
// target in one step, and a name no "*.dat" style mask picks up.
// Returns the descriptor and stores the name in tempPath; -1 with errno.
enum : int { TEMP_BESIDE_NAME_PART = 64 };
int CreateTempFileBeside(const char* path, KString& tempPath);
// The same in the folder open as folderFd (a descriptor of a folder, O_PATH
// will do): name is the target's name in that folder, and tempName gets the
// temporary's name in it (".<name>.XXXXXX"). Nothing is looked up by path,
// so a folder renamed or replaced by a link meanwhile cannot send the file
// elsewhere. Returns the descriptor; -1 with errno.
int CreateTempFileAt(int folderFd, const char* name, KString& tempName);

// Replaces target by a copy of source through a CSafeFileWriter: target is
// either as it was or a whole copy. 1, or 0 with errno.
int SafeCopyFile(const char* source, const char* target);
