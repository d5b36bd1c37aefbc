#include "foundation/SafeFileWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/FdIO.h"

CSafeFileWriter::CSafeFileWriter() : m_file(nullptr), m_failed(0) {}

CSafeFileWriter::~CSafeFileWriter()
{
    Abandon();
}

int CSafeFileWriter::Open(const char* path)
{
    Abandon();
    if (!m_out.Create(path, CDurableFile::DURABLE_FOLLOW_TARGET))
        return 0;
    // The stream gets its own descriptor, so that closing the stream leaves
    // the durable file's one for the sync before the rename.
    CFd copy(fcntl(m_out.GetFd(), F_DUPFD_CLOEXEC, 0));
    FILE* file = copy.IsOpen() ? fdopen(copy.Get(), "w") : nullptr;
    if (!file) {
        m_out.Discard();
        return 0;
    }
    copy.Release();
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
    if (fclose(m_file) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    m_file = nullptr;
    if (!ok) {
        m_out.Discard();
        errno = error;
        return 0;
    }
    return m_out.Commit();
}

void CSafeFileWriter::Abandon()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_out.Discard();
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

int CreateTempFileAt(int folderFd, const char* name, KString& tempName)
{
    if (folderFd < 0 || !name || !*name || strchr(name, '/')) {
        errno = EINVAL;
        return -1;
    }
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    KString start;
    start.AssignBytes((int)strnlen(name, TEMP_BESIDE_NAME_PART), name);
    // mkostemp has no variant relative to a folder: the same six letters,
    // drawn from the kernel's random source, and O_EXCL against a name that
    // is taken (or a link planted under it).
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random)
            return -1;
        char suffix[7];
        for (int i = 0; i < 6; ++i)
            suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
        suffix[6] = 0;
        KString temp = "." + start + "." + suffix;
        int fd = openat(folderFd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempName = temp;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int SafeCopyFile(const char* source, const char* target)
{
    CFd in(source ? open(source, O_RDONLY | O_CLOEXEC) : -1);
    if (!in.IsOpen()) {
        if (!source)
            errno = EINVAL;
        return 0;
    }
    CSafeFileWriter writer;
    int ok = writer.Open(target);
    char buffer[32768];
    while (ok) {
        ssize_t n = ReadSome(in.Get(), buffer, sizeof buffer);
        if (n < 0)
            ok = 0;
        else if (n == 0)
            break;
        else
            ok = writer.Write(buffer, (size_t)n);
    }
    if (!ok) {
        int error = errno;
        writer.Abandon();
        errno = error;
        return 0;
    }
    return writer.Commit();
}
