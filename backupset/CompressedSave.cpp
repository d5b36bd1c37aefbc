// Saving compressed data files through a temporary file and a rename.
#include "backupset/CompressedSave.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"

namespace {

int SyncPath(const char* path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

int SaveCompressedFile(const char* plainPath, const char* targetPath)
{
    KString folder = GetFolderOfPath(targetPath);
    if (!folder.IsEmpty())
        MakePath(folder);
    KString pattern = KString(targetPath) + ".XXXXXX";
    char* name = pattern.OpenText(pattern.GetLength());
    int fd = mkstemp(name);
    pattern.CloseText(-1);
    if (fd < 0)
        return 0;
    close(fd);
    if (!CompressFile(plainPath, pattern, nullptr)) {
        int saved = errno;
        unlink(pattern);
        errno = saved;
        return 0;
    }
    if (!SyncPath(pattern, O_RDONLY) || rename(pattern, targetPath) != 0) {
        int saved = errno;
        unlink(pattern);
        errno = saved;
        return 0;
    }
    // The rename itself reaches the disk with the folder.
    SyncPath(folder.IsEmpty() ? "." : folder.GetText(), O_RDONLY | O_DIRECTORY);
    return 1;
}

int SaveCompressedText(const char* targetPath, const char* text, size_t length)
{
    KString plain = MakeTempFileName(nullptr);
    if (plain.IsEmpty())
        return 0;
    int fd = open(plain, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    int ok = 1;
    while (length > 0 && ok) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno != EINTR)
                ok = 0;
            continue;
        }
        text += n;
        length -= (size_t)n;
    }
    if (close(fd) != 0)
        ok = 0;
    if (ok)
        ok = SaveCompressedFile(plain, targetPath);
    int saved = errno;
    unlink(plain);
    errno = saved;
    return ok;
}
