// A restored file under construction: its bytes go to a private temporary
// file beside the target (".<name start>.XXXXXX", mode 0600, see
// CreateTempFileBeside), and only the complete, checked file is renamed over
// the target, its mode and time set just before. Until then the target (a
// new name, or an existing file with its old content) is left as it is, so
// no file under its final name is ever partial, and a temporary that a
// killed run leaves behind is hidden, private and never carries the file's
// time. Each temporary is noted as the process's own (NoteTempFileOutside):
// one that a killed restore left is removed by the next restore or backup.
//
// A file whose data comes in several pieces (a file split across volumes)
// is put aside between its pieces (Suspend: the descriptor closed, the
// temporary kept) and taken up again with ResumeIn.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/FdOwner.h"
#include "foundation/KString.h"

class CFileUnderConstruction {
public:
    CFileUnderConstruction() = default;
    // Abandons a file that was neither committed nor suspended.
    ~CFileUnderConstruction();
    CFileUnderConstruction(const CFileUnderConstruction&) = delete;
    CFileUnderConstruction& operator=(const CFileUnderConstruction&) = delete;

    // A new empty temporary beside target (whose folders must exist). 1, or
    // 0 with errno.
    int Create(const char* target);
    // The same in the folder open as folderFd, which must be target's folder
    // and stay open until the file is committed, suspended or abandoned: the
    // temporary is made, renamed and removed relative to it, never through
    // target's path (a folder replaced by a link meanwhile is not followed).
    int CreateIn(int folderFd, const char* target);
    // Takes up a suspended temporary made by CreateIn again: tempName
    // (GetTempName) in the folder open as folderFd, which must stay open as
    // with CreateIn; open for writing at its end, which must be at size
    // (else 0 with errno EINVAL, the temporary kept). 1, or 0 with errno.
    int ResumeIn(int folderFd, const char* tempName, const char* target, uint64_t size);

    int IsOpen() const { return m_Fd.IsOpen(); }
    // The temporary's descriptor (-1 when none); it stays this object's.
    int GetFd() const { return m_Fd.Get(); }
    const KString& GetTempPath() const { return m_Temp; }
    // The temporary's name in CreateIn's folder (empty after Create).
    const KString& GetTempName() const { return m_TempName; }
    const KString& GetTarget() const { return m_Target; }

    // Cuts the temporary back to size (a piece that failed leaves nothing
    // behind). 1, or 0 with errno.
    int TruncateTo(uint64_t size);
    // Gives the file mode and modification time, closes it and renames it
    // over the target. 1; or 0 with errno, the temporary removed and the
    // target untouched (*closeFailed, when given, tells a failed close, that
    // is a failed write, from a failed rename).
    int Commit(unsigned mode, int64_t modificationTime, int* closeFailed = nullptr);
    // Closes the descriptor and keeps the temporary for a later ResumeIn. 1, or
    // 0 with errno when the close reported a write failure (the temporary is
    // removed then).
    int Suspend();
    // Closes and removes the temporary.
    void Abandon();

    // Removes a suspended temporary (keeping errno).
    static void RemoveSuspended(const char* temp);
    // The same for tempName in the folder open as folderFd.
    static void RemoveSuspendedAt(int folderFd, const char* tempName);

private:
    void Forget();

    CFd m_Fd;
    KString m_Temp;
    KString m_Target;
    int m_FolderFd = -1;     // CreateIn's folder (not ours), else -1
    KString m_TempName;      // with m_FolderFd: the names in that folder
    KString m_TargetName;
};
