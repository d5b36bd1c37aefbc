/*
 * Builds an output under a temporary name and moves it to the target only once it is complete.
 * Either create call starts an output, Commit renames it over the target, and Discard, which the
 * destructor also runs, removes what was not committed. m_Exists marks a pending output, so a
 * repeated Discard does nothing.
 */
#include "crypto/CryptoFileIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/SafeFileWriter.h"

CCryptoOutputFile::CCryptoOutputFile() : m_Fd(-1), m_Exists(false) {}

CCryptoOutputFile::~CCryptoOutputFile()
{
    Discard();
}

namespace {

// The private folder for a program's output lives in the target's folder so
// that the final rename stays on one file system and replaces the target
// atomically.
std::string TempPattern(const std::string& target)
{
    // "/a/b.txt" gives "/a/.crypt_XXXXXX"; a bare "b.txt" gives a pattern in the current folder.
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
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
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
    KString temp;
    int fd = CreateTempFileBeside(target, temp);
    if (fd < 0)
        return 0;
    m_Fd = fd;
    m_TempPath = temp.GetText();
    m_Exists = true;
    return 1;
}

int CCryptoOutputFile::CloseFile()
{
    // After CreateForProgram no descriptor is open, and Commit goes straight on to the rename.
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
        // Saved because unlink and rmdir in Discard can overwrite the errno the caller needs.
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
