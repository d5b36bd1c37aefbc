// Saving compressed data files through a temporary file and a rename.
#include "backupset/CompressedSave.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/Compression.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "foundation/SafeFileWriter.h"

int SaveCompressedFile(const char* plainPath, const char* targetPath)
{
    // The temporary file is made beside the target, so the target's folder must be there before
    // Open.
    KString folder = GetFolderOfPath(targetPath);
    if (!folder.IsEmpty())
        MakePath(folder);
    CSafeFileWriter writer;
    if (!writer.Open(targetPath))
        return 0;
    // The compressor writes the temporary file by its name.
    if (!CompressFile(plainPath, writer.GetTempPath(), nullptr)) {
        // Abandon can change errno, so the compressor's error is kept for the caller.
        int saved = errno;
        writer.Abandon();
        errno = saved;
        return 0;
    }
    return writer.Commit();
}

int SaveCompressedText(const char* targetPath, const char* text, size_t length)
{
    KString plain = MakeTempFileName(nullptr);
    if (plain.IsEmpty())
        return 0;
    // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a link, and mode 0600 keeps
    // the plain text to its owner.
    CFd fd(open(plain, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return 0;
    int ok = WriteFully(fd.Get(), text, length) ? 1 : 0;
    // A late write error can show only at close, and a cut text must not replace the target.
    if (!fd.Close())
        ok = 0;
    if (ok)
        ok = SaveCompressedFile(plain, targetPath);
    // The plain file goes after success and failure alike, with errno kept across unlink.
    int saved = errno;
    unlink(plain);
    errno = saved;
    return ok;
}
