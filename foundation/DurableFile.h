// The durable output of the program: a new file is written under a private
// temporary name beside its target and replaces the target in one step only
// when complete, with the data and the rename both on the disk first (fsync
// of the file, rename, fsync of the folder). A crash or a failure at any point
// leaves either the old target or the whole new one, never a mix. Data files
// (CSafeFileWriter) and the outputs of the encryption providers are written
// through it.
//
// Result legend: every int result is 1 on success, 0 on failure with errno
// set. On a failed Commit the target is as it was and the temporary file is
// gone.
//
// One object writes one file from one thread; objects are independent.
#pragma once

#include "foundation/FdOwner.h"
#include "foundation/KString.h"

class CDurableFile {
public:
    enum {
        // Writes through a symbolic link to the file it names, keeps the
        // permission bits of an existing target, refuses a folder (EISDIR).
        DURABLE_FOLLOW_TARGET = 1,
        // Commit fails with EEXIST instead of replacing a target that exists.
        DURABLE_NO_REPLACE = 2,
    };

    CDurableFile();
    // Discards what was not committed.
    ~CDurableFile();

    CDurableFile(const CDurableFile&) = delete;
    CDurableFile& operator=(const CDurableFile&) = delete;

    // Creates the temporary file beside target, exclusively, mode 0600,
    // close-on-exec, under the hidden name "<folder>/.<name>.XXXXXX".
    int Create(const char* target, int flags = 0);
    // For another program that writes the file itself: makes a private
    // folder (mode 0700) beside target, ".crypt_XXXXXX", and names a file in
    // it that does not exist yet (GetFd stays -1). Commit then syncs what
    // that program wrote.
    // Both note what they make as the process's own (NoteTempFileOutside):
    // what a killed process leaves goes with its private temporary folder.
    int CreateForProgram(const char* target, int flags = 0);

    // Descriptor of the open temporary file (-1 when none is open).
    int GetFd() const { return m_Fd.Get(); }
    const char* GetTempPath() const { return m_Temp.Get(); }
    const char* GetTarget() const { return m_Target.GetText(); }

    // Syncs and closes the temporary file, renames it over the target and
    // syncs the folder, so that the new target survives a crash.
    int Commit();
    // Closes and removes the temporary file (and the private folder); the
    // target stays untouched.
    void Discard();

private:
    int ResolveTarget(const char* target, int flags);
    int SyncFile();
    int RenameOverTarget();

    KString m_Target;
    KString m_Folder;      // private folder of CreateForProgram, else empty
    int m_Noted = 0;       // the temporary is noted as the process's own
    // The note of the temporary is no longer needed (ForgetTempFileOutside).
    void Forget();
    CTempPath m_Temp;
    CFd m_Fd;
    int m_Flags;
    int m_TargetMode;      // permission bits to keep, -1 for none
};

// Flushes a folder's entries (a rename or a new file in it) to the disk.
// 1, or 0 with errno.
int SyncFolderOf(const char* path);
