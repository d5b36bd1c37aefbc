#include "support/TestEnv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {

TempDir::TempDir(const char* tag)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bk-" + tag + "-XXXXXX";
    std::string buf = pattern;
    if (!mkdtemp(&buf[0]))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = buf;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        // Folders made read-only by a test must still go away.
        Run("chmod -R u+rwx " + Quote(m_path) + " 2>/dev/null; rm -rf " + Quote(m_path));
    }
}

void SandboxTest::SetUp()
{
    m_home = new TempDir("home");
    m_scratch = new TempDir("scratch");
    const char* h = getenv("HOME");
    m_hadHome = h != nullptr;
    if (h)
        m_oldHome = h;
    setenv("HOME", m_home->path().c_str(), 1);
    // The crontab functions and the programs a test starts work on the
    // crontab of a user who does not exist, so that a schedule saved
    // without a throwaway user of its own fails instead of touching the
    // crontab of whoever runs the tests.
    const char* cronUser = getenv("BACKUP_CRONTAB_USER");
    m_hadCronUser = cronUser != nullptr;
    if (cronUser)
        m_oldCronUser = cronUser;
    setenv("BACKUP_CRONTAB_USER", kNoCrontabUser, 1);
}

void SandboxTest::TearDown()
{
    if (m_hadHome)
        setenv("HOME", m_oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    if (m_hadCronUser)
        setenv("BACKUP_CRONTAB_USER", m_oldCronUser.c_str(), 1);
    else
        unsetenv("BACKUP_CRONTAB_USER");
    delete m_scratch;
    delete m_home;
    m_scratch = m_home = nullptr;
}

namespace {

// The file that "python3" names on PATH, looked up without starting anything.
std::string Python3OnPath()
{
    const char* path = getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = (end > at ? folders.substr(at, end - at) : std::string(".")) + "/python3";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return std::string();
}

// The interpreter "python3" stands for, asked of python3 itself.
std::string AskPythonForItsExecutable()
{
    FILE* p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r");
    if (!p)
        return std::string();
    char buf[4096] = {};
    bool got = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    if (!got)
        return std::string();
    std::string exe(buf);
    while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r'))
        exe.pop_back();
    return exe;
}

// Where python3 is a version manager's shim script, every call of it costs a
// few shells before the interpreter starts; the tests call it often, so the
// interpreter's own folder is put first on PATH once. The build asked when
// it was configured; while PATH still leads to the same python3, no test
// program pays for asking again.
void PutRealPythonFirstOnPath()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string exe = BACKUP_PYTHON3_EXECUTABLE;
        if (exe.empty() || access(exe.c_str(), X_OK) != 0 || Python3OnPath() != BACKUP_PYTHON3_ON_PATH)
            exe = AskPythonForItsExecutable();
        size_t slash = exe.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        const char* path = getenv("PATH");
        std::string newPath = exe.substr(0, slash) + ":" + (path ? path : "");
        setenv("PATH", newPath.c_str(), 1);
    });
}

}  // namespace

int Run(const std::string& command, std::string* out)
{
    PutRealPythonFirstOnPath();
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        data.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = data;
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ListFolder(const std::string& folder)
{
    std::string out;
    Run("ls -A " + Quote(folder), &out);
    return out;
}

namespace {
thread_local std::vector<std::string>* t_treeLines = nullptr;

int NoteTreeEntry(const char* path, const struct stat* st, int, struct FTW*)
{
    char line[128];
    snprintf(line, sizeof line, " %u %u %o %lld", (unsigned)st->st_uid, (unsigned)st->st_gid,
             (unsigned)st->st_mode, (long long)st->st_mtim.tv_sec * 1000000000LL + st->st_mtim.tv_nsec);
    std::string entry = path + std::string(line);
    if (S_ISLNK(st->st_mode)) {
        char text[4096];
        const ssize_t n = readlink(path, text, sizeof text);
        if (n >= 0)
            entry += " " + std::string(text, (size_t)n);
    }
    t_treeLines->push_back(entry);
    return 0;
}
}  // namespace

bool ListTreeState(const std::string& folder, std::string* out)
{
    std::vector<std::string> lines;
    t_treeLines = &lines;
    const int walked = nftw(folder.c_str(), NoteTreeEntry, 32, FTW_PHYS);
    t_treeLines = nullptr;
    out->clear();
    if (walked != 0)
        return false;
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        *out += line + "\n";
    return true;
}

ThrowawayUser::ThrowawayUser(const std::string& prefix, const std::string& shell)
    : m_name(prefix + std::to_string(getpid() % 100000))
{
    Run("userdel " + m_name + " >/dev/null 2>&1");
    m_made = Run("useradd -M -d /nonexistent -s " + shell + " " + m_name + " 2>&1", &m_error) == 0;
}

ThrowawayUser::~ThrowawayUser()
{
    if (m_made)
        Run("userdel " + m_name + " >/dev/null 2>&1");
}

std::string Quote(const std::string& value)
{
    std::string r = "'";
    for (char c : value) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string RandomBytes(size_t size, uint32_t seed)
{
    std::string r(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        r[i] = (char)(x >> 24);
    }
    return r;
}

uint64_t FreeSpace(const std::string& path)
{
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0)
        return 0;
    return (uint64_t)vfs.f_bavail * vfs.f_frsize;
}

std::string DamageWhereZlibNotices(const std::string& path)
{
    // The marker of a sync flush is an empty stored block, whose length
    // 0000 and its complement FFFF are byte-aligned; one inflate checks that
    // the bytes found were such a marker.
    std::string out;
    int rc = Run("python3 -c " +
                     Quote("import sys,zlib\n"
                           "p=sys.argv[1];o=open(p,'rb').read()\n"
                           "i=o.find(b'\\0\\0\\xff\\xff',len(o)//2)\n"
                           "while i>=0:\n"
                           "  b=bytearray(o);b[i+3]^=0xff\n"
                           "  try: zlib.decompressobj().decompress(bytes(b))\n"
                           "  except zlib.error:\n"
                           "    open(p,'wb').write(b);sys.exit(0)\n"
                           "  i=o.find(b'\\0\\0\\xff\\xff',i+1)\n"
                           "sys.exit('no flush marker in the second half')\n") +
                     " " + Quote(path) + " 2>&1",
                 &out);
    return rc == 0 ? std::string() : "no damage made in " + path + ": " + out;
}

bool WaitFor(const std::function<bool()>& condition, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testenv
