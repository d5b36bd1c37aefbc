#include "foundation/SafeFileWriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FdIO.h"

CSafeFileWriter::CSafeFileWriter() : m_file(nullptr), m_failed(0), m_targetMode(-1) {}

CSafeFileWriter::~CSafeFileWriter()
{
    Abandon();
}

int CSafeFileWriter::Open(const char* path)
{
    Abandon();
    if (!path || !*path) {
        errno = EINVAL;
        return 0;
    }

    // Write through a symbolic link to the file it names, so that the rename
    // replaces that file instead of the link itself.
    KString target(path);
    struct stat linkInfo;
    if (lstat(path, &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        char* resolved = realpath(path, nullptr);
        if (resolved) {
            target = resolved;
            free(resolved);
        }
    }

    m_targetMode = -1;
    struct stat info;
    if (stat(target, &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return 0;
        }
        m_targetMode = (int)(info.st_mode & 07777);
    }

    KString temp;
    int fd = CreateTempFileBeside(target, temp);
    if (fd < 0)
        return 0;
    FILE* file = fdopen(fd, "w");
    if (!file) {
        int error = errno;
        close(fd);
        unlink(temp);
        errno = error;
        return 0;
    }
    m_target = target;
    m_tempPath = temp;
    m_file = file;
    m_failed = 0;
    return 1;
}

int CSafeFileWriter::Write(const void* data, size_t length)
{
    if (!m_file) {
        errno = EBADF;
        return 0;
    }
    if (length && fwrite(data, 1, length, m_file) != length) {
        m_failed = 1;
        return 0;
    }
    return 1;
}

int CSafeFileWriter::WriteText(const char* text)
{
    return Write(text, text ? strlen(text) : 0);
}

int CSafeFileWriter::Commit()
{
    if (!m_file) {
        errno = EBADF;
        return 0;
    }
    int ok = !m_failed && fflush(m_file) == 0 && !ferror(m_file);
    int error = ok ? 0 : (errno ? errno : EIO);
    if (ok && m_targetMode >= 0 && fchmod(fileno(m_file), (mode_t)m_targetMode) != 0) {
        ok = 0;
        error = errno;
    }
    if (ok && fsync(fileno(m_file)) != 0) {
        ok = 0;
        error = errno;
    }
    if (fclose(m_file) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    m_file = nullptr;
    if (ok && rename(m_tempPath, m_target) != 0) {
        ok = 0;
        error = errno;
    }
    if (!ok) {
        unlink(m_tempPath);
        m_tempPath.Empty();
        errno = error;
        return 0;
    }

    // Make the rename itself durable.
    const char* slash = strrchr((const char*)m_target, '/');
    KString folder;
    if (slash)
        folder.AssignBytes((int)(slash - (const char*)m_target + 1), m_target);
    else
        folder = ".";
    int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    m_tempPath.Empty();
    return 1;
}

void CSafeFileWriter::Abandon()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    if (m_tempPath.GetLength() > 0) {
        int error = errno;
        unlink(m_tempPath);
        errno = error;
        m_tempPath.Empty();
    }
}

int CreateTempFileBeside(const char* path, KString& tempPath)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    KString temp;
    if (slash)
        temp.AssignBytes((int)(slash - path + 1), path);
    // Only the start of the name goes into the temporary one: a name near
    // the file system's limit must still leave room for the dot and the
    // unique suffix.
    KString start;
    start.AssignBytes((int)strnlen(name, TEMP_BESIDE_NAME_PART), name);
    temp += ".";
    temp += start;
    temp += ".XXXXXX";

    char* text = temp.OpenText(temp.GetLength());
    int fd = mkostemp(text, O_CLOEXEC);
    temp.CloseText(-1);
    if (fd >= 0)
        tempPath = temp;
    return fd;
}

int SafeCopyFile(const char* source, const char* target)
{
    int in = source ? open(source, O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0) {
        if (!source)
            errno = EINVAL;
        return 0;
    }
    CSafeFileWriter writer;
    int ok = writer.Open(target);
    char buffer[32768];
    while (ok) {
        ssize_t n = ReadSome(in, buffer, sizeof buffer);
        if (n < 0)
            ok = 0;
        else if (n == 0)
            break;
        else
            ok = writer.Write(buffer, (size_t)n);
    }
    int error = errno;
    close(in);
    if (!ok) {
        writer.Abandon();
        errno = error;
        return 0;
    }
    return writer.Commit();
}
