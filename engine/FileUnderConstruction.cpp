// A restored file built under a temporary name and renamed when complete.
#include "engine/FileUnderConstruction.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"

CFileUnderConstruction::~CFileUnderConstruction()
{
    // After a successful Commit or Suspend the names are already empty, so this deletes nothing;
    // in any other state the unfinished temporary file is removed.
    Abandon();
}

// Drops the state without touching any file on disk. The folder descriptor is borrowed, so it is
// only set to -1, not closed; the caller must keep it open until the file is committed, suspended
// or abandoned.
void CFileUnderConstruction::Forget()
{
    m_Fd.Reset();
    m_Temp.Empty();
    m_Target.Empty();
    m_FolderFd = -1;
    m_TempName.Empty();
    m_TargetName.Empty();
}

int CFileUnderConstruction::CreateIn(int folderFd, const char* target)
{
    Abandon();
    const char* slash = target ? strrchr(target, '/') : nullptr;
    // A target without a slash, or one ending in a slash, has no file name to rename to.
    if (!slash || !slash[1]) {
        errno = EINVAL;
        return 0;
    }
    KString tempName;
    int fd = CreateTempFileAt(folderFd, slash + 1, tempName);
    if (fd < 0)
        return 0;
    m_Fd.Reset(fd);
    // For "/a/b.txt" the first 3 bytes, "/a/", are kept and the temporary name is appended, while
    // m_TargetName becomes "b.txt".
    m_Temp.AssignBytes((int)(slash - target + 1), target);
    m_Temp += tempName;
    m_Target = target;
    m_FolderFd = folderFd;
    m_TempName = tempName;
    m_TargetName = slash + 1;
    NoteTempFileOutside(m_Temp);
    return 1;
}

int CFileUnderConstruction::Create(const char* target)
{
    Abandon();
    KString temp;
    int fd = CreateTempFileBeside(target, temp);
    if (fd < 0)
        return 0;
    m_Fd.Reset(fd);
    m_Temp = temp;
    // m_FolderFd stays -1 after Abandon, which makes Commit and Abandon work by full path.
    m_Target = target;
    NoteTempFileOutside(m_Temp);
    return 1;
}

int CFileUnderConstruction::ResumeIn(int folderFd, const char* tempName, const char* target, uint64_t size)
{
    Abandon();
    const char* slash = target ? strrchr(target, '/') : nullptr;
    if (folderFd < 0 || !tempName || !*tempName || strchr(tempName, '/') || !slash || !slash[1]) {
        errno = EINVAL;
        return 0;
    }
    CFd fd(openat(folderFd, tempName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen())
        return 0;
    struct stat st;
    // The partial file is accepted only if it is a regular file of exactly the expected size; the
    // seek to its end makes further writes append.
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != size ||
        lseek(fd.Get(), 0, SEEK_END) != (off_t)size) {
        fd.Reset();
        // Set after the close, which could itself change errno.
        errno = EINVAL;
        return 0;
    }
    m_Fd = std::move(fd);
    m_Temp.AssignBytes((int)(slash - target + 1), target);
    m_Temp += tempName;
    m_Target = target;
    m_FolderFd = folderFd;
    m_TempName = tempName;
    m_TargetName = slash + 1;
    return 1;
}

int CFileUnderConstruction::TruncateTo(uint64_t size)
{
    if (!m_Fd.IsOpen()) {
        errno = EBADF;
        return 0;
    }
    // ftruncate leaves the write position alone. Cutting 100 bytes to 60 without the seek would
    // make the next write start at 100 and leave a 40-byte gap of zeros.
    return ftruncate(m_Fd.Get(), (off_t)size) == 0 && lseek(m_Fd.Get(), 0, SEEK_END) == (off_t)size;
}

int CFileUnderConstruction::Commit(unsigned mode, int64_t modificationTime, int* closeFailed)
{
    if (closeFailed)
        *closeFailed = 0;
    if (!m_Fd.IsOpen()) {
        errno = EBADF;
        return 0;
    }
    // Mode and times are set while the descriptor is open and before the rename, so the target
    // never appears under its name without these steps having run. The times come after all
    // writes, which would otherwise move the modification time.
    fchmod(m_Fd.Get(), mode);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = (time_t)modificationTime;
    times[1].tv_nsec = 0;
    futimens(m_Fd.Get(), times);
    int closed = m_Fd.Close();
    if (!closed && closeFailed)
        *closeFailed = 1;
    // A file whose close failed never replaces its target.
    const int renamed = closed && (m_FolderFd >= 0 ? renameat(m_FolderFd, m_TempName, m_FolderFd, m_TargetName) == 0
                                                   : rename(m_Temp, m_Target) == 0);
    if (!renamed) {
        // Saved because the unlink may overwrite the reason for the failure.
        int e = errno;
        if (m_FolderFd >= 0)
            unlinkat(m_FolderFd, m_TempName, 0);
        else
            unlink(m_Temp);
        Forget();
        errno = e;
        return 0;
    }
    Forget();
    return 1;
}

// Closes the file but leaves it on disk under its temporary name, for ResumeIn to continue. If the
// close fails, the contents can't be relied on, so the file is deleted and 0 returned.
int CFileUnderConstruction::Suspend()
{
    if (!m_Fd.IsOpen())
        return 1;
    if (!m_Fd.Close()) {
        if (m_FolderFd >= 0 && !m_TempName.IsEmpty())
            RemoveSuspendedAt(m_FolderFd, m_TempName);
        else
            RemoveSuspended(m_Temp);
        Forget();
        return 0;
    }
    Forget();
    return 1;
}

void CFileUnderConstruction::Abandon()
{
    m_Fd.Reset();
    if (m_FolderFd >= 0 && !m_TempName.IsEmpty()) {
        int e = errno;
        unlinkat(m_FolderFd, m_TempName, 0);
        errno = e;
    } else if (!m_Temp.IsEmpty()) {
        RemoveSuspended(m_Temp);
    }
    Forget();
}

void CFileUnderConstruction::RemoveSuspended(const char* temp)
{
    int e = errno;
    if (temp && *temp)
        unlink(temp);
    errno = e;
}

void CFileUnderConstruction::RemoveSuspendedAt(int folderFd, const char* tempName)
{
    int e = errno;
    if (folderFd >= 0 && tempName && *tempName)
        unlinkat(folderFd, tempName, 0);
    errno = e;
}
