#include "foundation/DurableFile.h"

#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

KString FolderOf(const char* path)
{
    const char* slash = strrchr(path, '/');
    KString folder;
    if (slash)
        folder.AssignBytes((int)(slash - path + 1), path);
    else
        folder = ".";
    return folder;
}

}  // namespace

int SyncFolderOf(const char* path)
{
    CFd folder(open(FolderOf(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen())
        return 0;
    return fsync(folder.Get()) == 0 ? 1 : 0;
}

CDurableFile::CDurableFile() : m_Flags(0), m_TargetMode(-1) {}

CDurableFile::~CDurableFile()
{
    Discard();
}

int CDurableFile::ResolveTarget(const char* target, int flags)
{
    if (!target || !*target) {
        errno = EINVAL;
        return 0;
    }
    m_Flags = flags;
    m_Target = target;
    m_TargetMode = -1;
    if (!(flags & DURABLE_FOLLOW_TARGET))
        return 1;
    // The rename must replace the file a link names, not the link itself.
    struct stat info;
    if (lstat(target, &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = realpath(target, nullptr)) {
            m_Target = resolved;
            free(resolved);
        }
    }
    if (stat(m_Target, &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return 0;
        }
        m_TargetMode = (int)(info.st_mode & 07777);
    }
    return 1;
}

int CDurableFile::Create(const char* target, int flags)
{
    Discard();
    if (!ResolveTarget(target, flags))
        return 0;
    KString temp;
    int fd = CreateTempFileBeside(m_Target, temp);
    if (fd < 0)
        return 0;
    m_Fd.Reset(fd);
    m_Temp.Set(temp);
    // A process killed before the rename leaves the file: the next one
    // that clears the leftovers of dead processes removes it.
    m_Noted = NoteTempFileOutside(temp);
    return 1;
}

int CDurableFile::CreateForProgram(const char* target, int flags)
{
    Discard();
    if (!ResolveTarget(target, flags))
        return 0;
    // Beside the target, so that the rename stays on one file system.
    KString pattern = FolderOf(m_Target);
    if (strchr(m_Target, '/') == nullptr)
        pattern.Empty();
    pattern += ".crypt_XXXXXX";
    char* name = pattern.OpenText(pattern.GetLength());
    bool made = mkdtemp(name) != nullptr;
    pattern.CloseText(-1);
    if (!made)
        return 0;
    m_Folder = pattern;
    m_Temp.Set(pattern + "/output");
    m_Noted = NoteTempFileOutside(pattern);
    return 1;
}

// The data first: a rename that reaches the disk before the data would
// leave an empty or partial target after a crash.
int CDurableFile::SyncFile()
{
    if (!m_Fd.IsOpen())
        m_Fd.Reset(open(m_Temp.Get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_Fd.IsOpen())
        return 0;
    if (m_TargetMode >= 0 && fchmod(m_Fd.Get(), (mode_t)m_TargetMode) != 0)
        return 0;
    if (fsync(m_Fd.Get()) != 0)
        return 0;
    return m_Fd.Close();
}

int CDurableFile::RenameOverTarget()
{
    if (m_Flags & DURABLE_NO_REPLACE)
        return renameat2(AT_FDCWD, m_Temp.Get(), AT_FDCWD, m_Target, RENAME_NOREPLACE) == 0 ? 1 : 0;
    return rename(m_Temp.Get(), m_Target) == 0 ? 1 : 0;
}

int CDurableFile::Commit()
{
    if (m_Temp.IsEmpty()) {
        errno = EBADF;
        return 0;
    }
    if (!SyncFile() || !RenameOverTarget()) {
        int error = errno;
        Discard();
        errno = error;
        return 0;
    }
    m_Temp.Keep();
    m_Temp.Set(nullptr);
    // The rename itself; the data is already safe, so a folder that cannot
    // be synced (some file systems refuse) does not undo the save.
    SyncFolderOf(m_Target);
    if (!m_Folder.IsEmpty())
        rmdir(m_Folder);
    m_Folder.Empty();
    Forget();
    return 1;
}

void CDurableFile::Forget()
{
    if (m_Noted)
        ForgetTempFileOutside();
    m_Noted = 0;
}

void CDurableFile::Discard()
{
    int error = errno;
    m_Fd.Reset();
    m_Temp.Remove();
    // A folder that stays (something else was put in it) stays noted.
    bool gone = m_Folder.IsEmpty() || rmdir(m_Folder) == 0 || errno == ENOENT;
    m_Folder.Empty();
    if (gone)
        Forget();
    m_Noted = 0;
    errno = error;
}
