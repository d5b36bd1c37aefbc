#include "crypto/CryptoFileIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t ReadFully(int fd, void* buffer, size_t n)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int WriteFully(int fd, const void* buffer, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (w == 0)
            return 0;
        done += static_cast<size_t>(w);
    }
    return 1;
}

int64_t GetOpenFileSize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

CCryptoOutputFile::CCryptoOutputFile() : m_Fd(-1), m_Exists(false) {}

CCryptoOutputFile::~CCryptoOutputFile()
{
    Discard();
}

namespace {

// The temporary file must live in the target's folder so that the final
// rename stays on one file system and replaces the target atomically.
std::string TempPattern(const std::string& target)
{
    std::string::size_type slash = target.rfind('/');
    std::string folder = (slash == std::string::npos) ? std::string() : target.substr(0, slash + 1);
    return folder + ".crypt_XXXXXX";
}

}  // namespace

int CCryptoOutputFile::CreateForProgram(const char* target)
{
    Discard();
    if (!target || !*target)
        return 0;
    m_Target = target;
    std::string pattern = TempPattern(m_Target);
    if (!mkdtemp(&pattern[0]))
        return 0;
    m_TempFolder = pattern;
    m_TempPath = pattern + "/output";
    m_Exists = true;
    return 1;
}

int CCryptoOutputFile::Create(const char* target)
{
    Discard();
    if (!target || !*target)
        return 0;
    m_Target = target;
    std::string pattern = TempPattern(m_Target);
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0)
        return 0;
    m_Fd = fd;
    m_TempPath = pattern;
    m_Exists = true;
    return 1;
}

int CCryptoOutputFile::CloseFile()
{
    if (m_Fd < 0)
        return 1;
    int rc = close(m_Fd);
    m_Fd = -1;
    return rc == 0 ? 1 : 0;
}

int CCryptoOutputFile::Commit()
{
    if (!m_Exists)
        return 0;
    if (!CloseFile() || rename(m_TempPath.c_str(), m_Target.c_str()) != 0) {
        int e = errno;
        Discard();
        errno = e;
        return 0;
    }
    if (!m_TempFolder.empty())
        rmdir(m_TempFolder.c_str());
    m_TempFolder.clear();
    m_Exists = false;
    return 1;
}

void CCryptoOutputFile::Discard()
{
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
    if (m_Exists) {
        unlink(m_TempPath.c_str());
        if (!m_TempFolder.empty())
            rmdir(m_TempFolder.c_str());
        m_TempFolder.clear();
        m_Exists = false;
    }
}
