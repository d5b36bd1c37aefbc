#include "foundation/FileUtils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "foundation/FdIO.h"
#include "foundation/Clock.h"
#include "foundation/FdOwner.h"

namespace {

const size_t kCopyBlock = 32768;
const size_t kCompareBlock = 16384;
const size_t kZeroBlock = 65536;
// Link texts and program paths longer than this are refused, not cut.
const size_t kLinkTextMax = 4096;

bool IsFolderFollowingLinks(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- the private temporary folder -------------------------------------------------

std::mutex g_tempMutex;
char g_tempFolder[PATH_MAX + 2];  // with a trailing '/', empty until made
pid_t g_tempOwner = 0;

int RemoveTempEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

// The list of files outside the private folder that belong to it
// (NoteTempFileOutside): their paths, each ended by a NUL (a name may hold
// any other byte).
const char kOutsideList[] = "outside.lst";
int g_outsideFd = -1;
// Paths the list holds that were not forgotten since it was last emptied.
size_t g_outsideLive = 0;

// Removes the regular files of this user in the folder open as fd, and
// nothing else: a folder the list names holds what another program wrote
// for this process, never folders of its own.
void RemoveOwnFilesIn(int fd)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent* d = readdir(dir)) {
        struct stat st;
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dirfd(dir), d->d_name, 0);
    }
    closedir(dir);
}

// Removes path when it is still a regular file of this user with a hidden
// name, or a folder of this user with a hidden name together with the
// regular files in it (what the list names and nothing else).
void RemoveNotedOutsideFile(const std::string& path)
{
    size_t slash = path.rfind('/');
    struct stat st;
    if (slash == std::string::npos || path.compare(slash, 2, "/.") != 0 || lstat(path.c_str(), &st) != 0 ||
        st.st_uid != geteuid())
        return;
    if (S_ISREG(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0)
        return;
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(fd);
        return;
    }
    RemoveOwnFilesIn(fd);
    rmdir(path.c_str());
}

// Removes the files that the list in folder (a private temporary folder,
// with its trailing '/') names and that are still there. The list is read
// in pieces, whatever its length; a path longer than a piece names nothing
// the program made.
void RemoveNotedOutsideFiles(const char* folder)
{
    CFd fd(open((std::string(folder) + kOutsideList).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.IsOpen())
        return;
    char buffer[65536];
    std::string pending;
    // Set while the rest of a path too long to keep is passed over: its
    // end alone must never pass for a path of its own.
    bool skipping = false;
    for (ssize_t n; (n = read(fd.Get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        pending.append(buffer, (size_t)n);
        size_t at = 0;
        for (size_t end; (end = pending.find('\0', at)) != std::string::npos; at = end + 1) {
            if (!skipping)
                RemoveNotedOutsideFile(pending.substr(at, end - at));
            skipping = false;
        }
        pending.erase(0, at);
        if (pending.size() > sizeof buffer) {
            pending.clear();
            skipping = true;
        }
    }
}

void RemovePrivateTempFolder()
{
    // A child forked without exec must not take its parent's folder away.
    if (g_tempFolder[0] && getpid() == g_tempOwner) {
        RemoveNotedOutsideFiles(g_tempFolder);
        nftw(g_tempFolder, RemoveTempEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::once_flag g_seedOnce;

void SeedRandomOnce()
{
    std::call_once(g_seedOnce, [] {
        srand((unsigned)time(nullptr) + (unsigned)rand() + (unsigned)getpid() * 7919u);
    });
}

// ---- the program's path -----------------------------------------------------------

std::mutex g_programPathMutex;
KString* g_programPath = nullptr;  // never freed: read until the very end

}  // namespace

// ---- CSystemTime ---------------------------------------------------------------------

bool CSystemTime::FromTimeT(int64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    if (!localtime_r(&tt, &tm))
        return false;
    int y = tm.tm_year;
    if (y < 1900)
        y += 1900;
    year = (uint16_t)y;
    month = (uint16_t)(tm.tm_mon + 1);
    dayOfWeek = (uint16_t)tm.tm_wday;
    day = (uint16_t)tm.tm_mday;
    hour = (uint16_t)tm.tm_hour;
    minute = (uint16_t)tm.tm_min;
    second = (uint16_t)tm.tm_sec;
    milliseconds = 0;
    return true;
}

int64_t CSystemTime::ToTimeT() const
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year >= 1970 ? year - 1900 : 80;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm);
}

int CSystemTime::Compare(const CSystemTime& other, bool dateOnly) const
{
    const uint16_t a[] = {year, month, day, hour, minute, second};
    const uint16_t b[] = {other.year, other.month, other.day, other.hour, other.minute, other.second};
    int n = dateOnly ? 3 : 6;
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

bool CSystemTime::IsValid(bool dateOnly) const
{
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return false;
    if (day > kDays[month - 1])
        return false;
    if (dateOnly)
        return true;
    return hour <= 23 && minute < 60 && second < 60;
}

// ---- CSoftLinkFile ---------------------------------------------------------------------

CSoftLinkFile::CSoftLinkFile(const char* linkPath) : m_path(linkPath)
{
}

CSoftLinkFile::~CSoftLinkFile()
{
}

KString CSoftLinkFile::GetTarget() const
{
    char buf[kLinkTextMax];
    ssize_t n = readlink(m_path, buf, sizeof buf);
    if (n <= 0 || (size_t)n >= sizeof buf)
        return KString();
    KString target;
    target.AssignBytes((int)n, buf);
    if (target[0] == '/')
        return target;
    int slash = m_path.FindLast('/');
    if (slash < 0)
        return KString();
    return GetAbsolutePath(m_path.Left(slash + 1) + target);
}

// ---- operating-system wrappers ----------------------------------------------------

int GetErrno()
{
    return errno;
}

void SetErrno(int value)
{
    errno = value;
}

bool RenameFile(const char* from, const char* to)
{
    return rename(from, to) == 0;
}

bool ChangeDirectory(const char* path)
{
    return chdir(path) == 0;
}

bool SetEnvironmentValue(const char* name, const char* value)
{
    return setenv(name, value, 1) == 0;
}

namespace {

// Simulated sleeping: SleepMs only moves the monotonic clock (tests).
std::atomic<bool> g_SimulatedSleep{false};
std::atomic<int64_t> g_SkippedSleepMs{0};

}  // namespace

void SetSimulatedSleep(bool on)
{
    g_SimulatedSleep.store(on);
}

void SleepMs(unsigned ms)
{
    if (g_SimulatedSleep.load()) {
        g_SkippedSleepMs.fetch_add(ms);
        return;
    }
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

struct tm* LocalTime64(int64_t t)
{
    static thread_local struct tm result;
    time_t tt = (time_t)t;
    return localtime_r(&tt, &result);
}

struct tm* GmTime64(int64_t t)
{
    static thread_local struct tm result;
    time_t tt = (time_t)t;
    return gmtime_r(&tt, &result);
}

const char* CTime64(int64_t t)
{
    static thread_local char result[64];
    time_t tt = (time_t)t;
    return ctime_r(&tt, result);
}

const char* CTime64NoNewline(int64_t t)
{
    static thread_local char result[32];
    const char* text = CTime64(t);
    if (!text)
        return nullptr;
    snprintf(result, sizeof result, "%.24s", text);
    return result;
}

bool SetFileTimes(const char* path, int64_t accessTime, int64_t modificationTime)
{
    struct utimbuf times;
    times.actime = (time_t)accessTime;
    times.modtime = (time_t)modificationTime;
    return utime(path, &times) == 0;
}

bool GetLocalSystemTime(CSystemTime& out)
{
    return out.FromTimeT(GetTime64());
}

int64_t GetFileSizeFd(int fd)
{
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, pos, SEEK_SET);
    return end < 0 ? -1 : (int64_t)end;
}

int SetFileSizeFd(int fd, int64_t newSize)
{
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        lseek(fd, pos, SEEK_SET);
        return -1;
    }
    int result = 0;
    if (newSize > (int64_t)end) {
        // Real zero bytes, not a hole: the space is taken now, so a full disc
        // shows here and not in the middle of a later write.
        static const char zeros[kZeroBlock] = {};
        int64_t left = newSize - (int64_t)end;
        while (left > 0) {
            size_t n = left > (int64_t)kZeroBlock ? kZeroBlock : (size_t)left;
            if (!WriteFully(fd, zeros, n)) {
                result = -1;
                break;
            }
            left -= (int64_t)n;
        }
    } else if (newSize < (int64_t)end) {
        if (ftruncate(fd, (off_t)newSize) != 0)
            result = -1;
    }
    if (lseek(fd, pos, SEEK_SET) < 0)
        result = -1;
    return result;
}

void FormatPermissions(unsigned mode, char out[11])
{
    static const char kLetters[] = "rwxrwxrwx";
    out[0] = S_ISDIR(mode) ? 'd' : '-';
    for (int i = 0; i < 9; ++i)
        out[1 + i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
    out[10] = '\0';
}

int LStat64(const char* path, struct stat* st)
{
    return lstat(path, st);
}

int OpenFileHandle(const char* path, int flags, int, unsigned mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && mode != 0)
        fchmod(fd, (mode_t)mode);
    return fd;
}

int OpenFileHandleMakingFolder(const char* path, int flags, int share, unsigned mode)
{
    int fd = OpenFileHandle(path, flags, share, mode);
    if (fd >= 0)
        return fd;
    int saved = errno;
    if (!MakeFolderOfPath(path)) {
        errno = saved;
        return -1;
    }
    return OpenFileHandle(path, flags, share, mode);
}

bool SetFileMode(const char* path, unsigned mode)
{
    return chmod(path, (mode_t)mode) == 0;
}

int QueryFileAttributes(const char*)
{
    return -1;
}

int ClearFileAttributeBits(const char* path, int)
{
    return QueryFileAttributes(path) == -1 ? -1 : 0;
}

int QueryDiskFreeSpace(const char*, uint64_t* freeBytes)
{
    if (freeBytes)
        *freeBytes = UINT64_MAX;
    return 1;
}

int SetBusyMode(int)
{
    return 1;
}

int64_t GetMonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + g_SkippedSleepMs.load();
}

bool IsTimeElapsed(int64_t startMs, int64_t limitMs)
{
    return GetMonotonicMs() - startMs > limitMs;
}

// ---- paths and names ---------------------------------------------------------------------

const char* GetFileNamePart(const char* path)
{
    if (!path)
        return "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

KString GetFolderOfPath(const char* path)
{
    if (!path)
        return KString();
    const char* slash = strrchr(path, '/');
    if (!slash)
        return KString();
    KString folder;
    folder.AssignBytes((int)(slash - path + 1), path);
    return folder;
}

void GetFileBaseName(KString& out, const char* path)
{
    out = GetFileNamePart(path);
    int dot = out.FindLast('.');
    if (dot >= 0)
        out = out.Left(dot);
}

KString GetAbsolutePath(const char* path)
{
    KString full;
    if (path && path[0] == '/') {
        full = path;
    } else {
        full = GetCurrentFolder();
        if (path && *path) {
            full += "/";
            full += path;
        }
    }

    // Walk the components, keeping a stack of the kept ones as (start,
    // length) pairs into full.
    const char* text = full;
    int length = full.GetLength();
    int* starts = new int[length / 2 + 2];
    int* lengths = new int[length / 2 + 2];
    int depth = 0;
    int i = 0;
    while (i < length) {
        while (i < length && text[i] == '/')
            ++i;
        int start = i;
        while (i < length && text[i] != '/')
            ++i;
        int n = i - start;
        if (n == 0 || (n == 1 && text[start] == '.'))
            continue;
        if (n == 2 && text[start] == '.' && text[start + 1] == '.') {
            if (depth > 0)
                --depth;
            continue;
        }
        starts[depth] = start;
        lengths[depth] = n;
        ++depth;
    }

    KString result;
    if (depth == 0) {
        result = "/";
    } else {
        for (int k = 0; k < depth; ++k) {
            result += '/';
            result.AppendBytes(text + starts[k], lengths[k]);
        }
    }
    delete[] starts;
    delete[] lengths;
    return result;
}

KString GetCurrentFolder()
{
    size_t size = 260;
    for (;;) {
        char* buf = static_cast<char*>(malloc(size));
        if (!buf)
            return KString();
        if (getcwd(buf, size)) {
            KString folder(buf);
            free(buf);
            folder.RemoveTrailingSlash();
            return folder;
        }
        int err = errno;
        free(buf);
        if (err != ERANGE)
            return KString();
        size += 260;
    }
}

namespace {

// The lock file of a private temporary folder: held (flock) by the process
// that owns the folder as long as it lives, so that the folder of a process
// that was killed can be told from one in use.
const char kTempOwnerLock[] = "owner.lock";

const char* TempFolderBase()
{
    const char* base = getenv("TMPDIR");
    return base && base[0] == '/' ? base : "/tmp";
}

// Makes folder's owner lock and holds it for the rest of the process. The
// file gets its name only once it is locked: a look at the folder meanwhile
// finds no lock file and leaves the folder alone.
void HoldTempFolderLock(const char* folder)
{
    std::string pattern = std::string(folder) + kTempOwnerLock + ".XXXXXX";
    CFd fd(mkostemp(&pattern[0], O_CLOEXEC));
    if (!fd.IsOpen())
        return;
    if (flock(fd.Get(), LOCK_EX) != 0 ||
        rename(pattern.c_str(), (std::string(folder) + kTempOwnerLock).c_str()) != 0) {
        unlink(pattern.c_str());
        return;
    }
    // Kept open (and locked) until the process ends: the process owns it.
    fd.Release();
}

}  // namespace

int RemoveLeftoverTempFolders()
{
    KString own = GetTempFolder();
    const char* base = TempFolderBase();
    DIR* dir = opendir(base);
    if (!dir)
        return 0;
    int removed = 0;
    while (struct dirent* d = readdir(dir)) {
        if (strncmp(d->d_name, "dv-", 3) != 0)
            continue;
        std::string folder = std::string(base) + "/" + d->d_name + "/";
        struct stat st;
        if (folder == (const char*)own || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        CFd fd(open((folder + kTempOwnerLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.IsOpen())
            continue;  // no owner lock: not ours to judge
        // The owner's lock is free only when the owner is gone.
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        RemoveNotedOutsideFiles(folder.c_str());
        if (RemoveTree(folder.c_str(), nullptr))
            removed++;
    }
    closedir(dir);
    return removed;
}

int NoteTempFileOutside(const char* path)
{
    // A path the removal cannot name later is not noted: one of PATH_MAX
    // bytes or more, or one through a descriptor of this process.
    if (!path || path[0] != '/' || strlen(path) >= PATH_MAX || strncmp(path, "/proc/", 6) == 0)
        return 0;
    KString folder = GetTempFolder();
    if (folder.IsEmpty())
        return 0;
    std::lock_guard<std::mutex> guard(g_tempMutex);
    if (g_outsideFd < 0)
        g_outsideFd = open((std::string(folder.GetText()) + kOutsideList).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (g_outsideFd < 0)
        return 0;
    // One write per path: a process killed half way leaves at most one
    // path without its NUL, which names nothing.
    std::string record(path);
    record += '\0';
    if (write(g_outsideFd, record.data(), record.size()) != (ssize_t)record.size())
        return 0;
    g_outsideLive++;
    return 1;
}

void ForgetTempFileOutside()
{
    std::lock_guard<std::mutex> guard(g_tempMutex);
    if (g_outsideLive == 0 || --g_outsideLive > 0 || g_outsideFd < 0)
        return;
    // Nothing the list names is still needed: it starts again empty, so
    // that a process that lives long does not add to it for good.
    if (ftruncate(g_outsideFd, 0) != 0)
        g_outsideLive = 0;   // nothing more to do: it only grows on
}

int MakePrivateTempFile(const char* prefix, KString& path)
{
    KString folder = GetTempFolder();
    if (folder.IsEmpty())
        return -1;
    std::string pattern = std::string(folder.GetText()) + prefix + "XXXXXX";
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd >= 0)
        path = pattern.c_str();
    return fd;
}

KString GetTempFolder()
{
    std::lock_guard<std::mutex> guard(g_tempMutex);
    if (!g_tempFolder[0]) {
        const char* base = TempFolderBase();
        char pattern[PATH_MAX];
        int n = snprintf(pattern, sizeof pattern, "%s/dv-XXXXXX", base);
        if (n <= 0 || (size_t)n >= sizeof pattern - 1 || !mkdtemp(pattern))
            return KString();
        // mkdtemp makes the folder with mode 0700: only this user can add
        // names to it, so names made in it cannot be taken over by others.
        snprintf(g_tempFolder, sizeof g_tempFolder, "%s/", pattern);
        g_tempOwner = getpid();
        HoldTempFolderLock(g_tempFolder);
        atexit(RemovePrivateTempFolder);
    }
    return KString(g_tempFolder);
}

KString MakeTempFileName(const char* path)
{
    KString folder;
    if (!path) {
        folder = GetTempFolder();
        if (folder.IsEmpty())
            folder = GetCurrentFolder();
    } else if (strchr(path, '/')) {
        folder = GetFolderOfPath(path);
    } else {
        folder = GetCurrentFolder();
    }
    folder.AddTrailingSlash();

    SeedRandomOnce();
    clock_t ticks = clock();
    // High half: the calling thread, so that two threads never race for one
    // name; low half: the sign of the clock value.
    uint64_t threadPart = (uint64_t)(uint32_t)(uintptr_t)pthread_self() << 32;
    uint64_t number = threadPart | (ticks < 0 ? 0xFFFFFFFFull : 0ull);
    KString name;
    for (;;) {
        name.Format("%s%s_%u%I64u%u.tmp", (const char*)folder, "dv", (unsigned)ticks,
                    (unsigned long long)number, (unsigned)rand());
        // Any entry, a folder or a dangling link included, makes the name taken.
        struct stat st;
        if (lstat(name, &st) != 0)
            return name;
    }
}

KString MakeTempSubFolder()
{
    KString base = GetTempFolder();
    if (base.IsEmpty())
        return KString();
    KString pattern = base + "work_XXXXXX";
    char* text = pattern.OpenText(pattern.GetLength());
    bool made = mkdtemp(text) != nullptr;
    pattern.CloseText(-1);
    if (!made)
        return KString();
    pattern.AddTrailingSlash();
    return pattern;
}

void AddTimeStampToFileName(KString& path)
{
    KString original = path;
    const char* namePart = GetFileNamePart(original);
    int nameStart = (int)(namePart - (const char*)original);
    for (;;) {
        CSystemTime now;
        GetLocalSystemTime(now);
        KString stamp;
        stamp.Format(".%04d%02d%02d.%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                     now.second);
        // Only a dot of the file name counts: one in a folder name would put
        // the stamp into the folder.
        int dot = original.FindLast('.');
        if (dot >= nameStart)
            path = original.Left(dot) + stamp + original.Mid(dot);
        else
            path = original + stamp;
        struct stat st;
        if (lstat(path, &st) != 0)
            return;
        SleepMs(100);
    }
}

KString FormatDuration(int64_t seconds)
{
    KString text;
    text.Format("%02lld:%02d:%02d", (long long)(seconds / 3600), (int)((seconds / 60) % 60),
                (int)(seconds % 60));
    return text;
}

bool HasPrefixNoCase(const char* prefix, const char* text)
{
    if (!prefix || !text)
        return false;
    size_t n = strlen(prefix);
    return strlen(text) > n && StringCompareNoCaseN(prefix, text, (int)n) == 0;
}

KString GetErrorText(int errnoValue)
{
    char buf[256];
    return KString(strerror_r(errnoValue, buf, sizeof buf));
}

KString GetLoginUserName()
{
    const char* name = getenv("USERNAME");
    if (!name)
        return KString();
    KString result;
    result.AssignBytes((int)strnlen(name, 255), name);
    return result;
}

KString GetLocalHostName()
{
    char name[256];
    if (::gethostname(name, sizeof name - 1) != 0)
        return KString();
    name[sizeof name - 1] = 0;
    return KString(name);
}

int SplitArguments(char* text, int index, char** argv, int maxCount)
{
    for (int i = 0; i < maxCount; ++i)
        argv[i] = nullptr;
    if (index < 0 || index >= maxCount)
        return -1;
    if (!text)
        return index;

    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    char* p = text;
    bool inArgument = false;
    bool quoted = false;
    while (*p) {
        if (!inArgument) {
            if (isBlank(*p)) {
                ++p;
                continue;
            }
            quoted = *p == '"';
            argv[index] = quoted ? p + 1 : p;
            inArgument = true;
            ++p;
            continue;
        }
        if (quoted ? *p == '"' : isBlank(*p)) {
            *p++ = '\0';
            inArgument = false;
            if (++index >= maxCount)
                return -1;
            // After a closing quote the separating blank goes as well.
            if (quoted && *p)
                ++p;
            continue;
        }
        ++p;
    }
    return index;
}

// ---- files and folders ---------------------------------------------------------------------

int64_t GetFileSize64(const char* path)
{
    if (!path)
        return -1;
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    return (int64_t)st.st_size;
}

bool FileExists(const char* path)
{
    return GetFileSize64(path) != -1;
}

bool RemoveFile(const char* path)
{
    if (!path || !*path)
        return true;
    return remove(path) == 0;
}

int MoveFileOrCopy(const char* src, const char* dst)
{
    if (!FileExists(src))
        return 0;
    // rename replaces dst in one step; removing dst first would leave
    // nothing at all when the rename then fails.
    if (rename(src, dst) == 0)
        return 1;
    if (errno != EXDEV)
        return 0;

    // Different file systems: copy beside dst and rename the copy over it,
    // so dst is either the old file or the whole new one.
    KString temp = MakeTempFileName(dst);
    if (!CopyFileWithProgress(src, temp, 1, nullptr, nullptr))
        return 0;
    struct stat st;
    if (stat(src, &st) == 0)
        chmod(temp, st.st_mode & 07777);
    CopyFileTimes(src, temp);
    if (!FlushFileToDisk(temp) || rename(temp, dst) != 0) {
        int saved = errno;
        remove(temp);
        errno = saved;
        return 0;
    }
    remove(src);
    return 1;
}

int FlushFileToDisk(const char* path)
{
    CFd fd(path ? open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd.IsOpen()) {
        if (!path)
            errno = EINVAL;
        return 0;
    }
    return fsync(fd.Get()) == 0;  // fsync's errno survives the close
}

int CopyFile(const char* src, const char* dst, int failIfExists)
{
    return CopyFileWithProgress(src, dst, failIfExists, nullptr, nullptr);
}

int CopyFileWithProgress(const char* src, const char* dst, int failIfExists, CopyProgressProc progress, void* ctx)
{
    if (!src || !dst) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    if (strcmp(src, dst) == 0 || (failIfExists && lstat(dst, &st) == 0)) {
        errno = EEXIST;
        return 0;
    }
    uint64_t freeBytes = 0;
    int64_t srcSize = GetFileSize64(src);
    if (QueryDiskFreeSpace(dst, &freeBytes) && freeBytes != UINT64_MAX && srcSize > 0 &&
        freeBytes < (uint64_t)srcSize) {
        errno = ENOSPC;
        return 0;
    }

    CFd in(OpenFileHandle(src, O_RDONLY, 0, 0));
    if (!in.IsOpen()) {
        int err = errno ? errno : EINVAL;
        errno = err;
        return 0;
    }
    struct stat srcStat;
    if (fstat(in.Get(), &srcStat) != 0)
        return 0;
    // dst is opened without truncation first: only when it proves to be
    // another file than src may its contents go. Truncating first would
    // destroy src when dst is the same file under another name.
    CFd out(OpenFileHandle(dst, O_RDWR | O_CREAT | (failIfExists ? O_EXCL : 0), 0, 0));
    if (!out.IsOpen()) {
        int err = errno ? errno : EINVAL;
        errno = err;
        return 0;
    }
    struct stat dstStat;
    if (fstat(out.Get(), &dstStat) != 0 || (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino)) {
        errno = (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) ? EEXIST : errno;
        return 0;
    }

    int error = 0;
    if (ftruncate(out.Get(), 0) != 0)
        error = errno;
    char* buf = error ? nullptr : static_cast<char*>(malloc(kCopyBlock));
    if (!error && !buf)
        error = ENOMEM;
    uint64_t total = (uint64_t)srcStat.st_size;
    uint64_t done = 0;
    // The kernel copies from file to file where it can, without passing the
    // bytes through this process; where it cannot (another file system on
    // an old kernel, a special file) the blocks are read and written.
    bool inKernel = true;
    while (!error) {
        ssize_t n;
        if (inKernel) {
            n = copy_file_range(in.Get(), nullptr, out.Get(), nullptr, kCopyBlock, 0);
            // Nothing at the first call may also be a file whose size the
            // kernel does not know (procfs): reads say whether it is empty.
            if ((n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) ||
                (n == 0 && done == 0)) {
                inKernel = false;
                continue;
            }
            if (n < 0) {
                error = errno ? errno : EIO;
                break;
            }
            if (n == 0)
                break;
        } else {
            n = ReadSome(in.Get(), buf, kCopyBlock);
            if (n < 0) {
                error = errno ? errno : EIO;
                break;
            }
            if (n == 0)
                break;
            if (!WriteFully(out.Get(), buf, (uint64_t)n)) {
                error = errno ? errno : ENOSPC;
                break;
            }
        }
        done += (uint64_t)n;
        if (progress && !progress(ctx, src, dst, total, done)) {
            error = EINTR;
            break;
        }
    }
    free(buf);
    in.Reset();
    if (!out.Close() && !error)
        error = errno ? errno : EIO;
    if (error)
        remove(dst);
    errno = error;
    return error ? 0 : 1;
}

int CopyFileTimes(const char* src, const char* dst)
{
    struct stat st;
    if (lstat(src, &st) != 0)
        return 0;
    return SetFileTimes(dst, (int64_t)st.st_atime, (int64_t)st.st_mtime) ? 1 : 0;
}

int CompareFiles(const char* a, const char* b)
{
    int64_t size = GetFileSize64(a);
    if (size < 0 || size != GetFileSize64(b))
        return 0;
    return IsFileStartOf(a, b);
}

int IsFileStartOf(const char* prefix, const char* whole)
{
    int64_t size = GetFileSize64(prefix);
    int64_t wholeSize = GetFileSize64(whole);
    if (size < 0 || wholeSize < size)
        return 0;
    FILE* fa = fopen(prefix, "rbe");
    FILE* fb = fopen(whole, "rbe");
    int equal = fa && fb;
    if (equal) {
        char* ba = static_cast<char*>(malloc(kCompareBlock));
        char* bb = static_cast<char*>(malloc(kCompareBlock));
        equal = ba && bb;
        while (equal) {
            size_t na = fread(ba, 1, kCompareBlock, fa);
            if (ferror(fa)) {
                equal = 0;
                break;
            }
            if (na == 0)
                break;
            size_t nb = fread(bb, 1, na, fb);
            if (nb != na || memcmp(ba, bb, na) != 0)
                equal = 0;
        }
        free(ba);
        free(bb);
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return equal ? 1 : 0;
}

int MakePath(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return 0;
    }
    KString p(path);
    while (p.GetLength() > 1 && p[p.GetLength() - 1] == '/')
        p.Truncate(p.GetLength() - 1);

    if (mkdir(p, 0700) == 0)
        return 1;
    if (errno == EEXIST && IsFolderFollowingLinks(p))
        return 1;

    // Make the missing levels from the top down. Each prefix is examined by
    // its path (relative ones from the current folder, which is never
    // changed here), so other threads are not disturbed.
    const char* text = p;
    int length = p.GetLength();
    for (int i = 1; i <= length; ++i) {
        if (i < length && text[i] != '/')
            continue;
        if (text[i - 1] == '/')
            continue;  // "a//b": the prefix "a/" was handled as "a"
        KString prefix = p.Left(i);
        if (IsFolderFollowingLinks(prefix))
            continue;
        if (mkdir(prefix, 0700) == 0)
            continue;
        if (errno == EEXIST) {
            if (IsFolderFollowingLinks(prefix))
                continue;  // made by someone else meanwhile
            errno = ENOTDIR;
        }
        return 0;
    }
    return 1;
}

int MakeFolderOfPath(const char* filePath)
{
    KString folder = GetFolderOfPath(filePath);
    if (folder.IsEmpty())
        return 0;
    return MakePath(folder);
}

int RemoveTree(const char* path, int* cancel)
{
    if (!path || !*path) {
        errno = ENOENT;
        return 0;
    }
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 1 : 0;
    // A link to a folder is removed as a link: following it would empty a
    // folder outside the tree.
    if (!S_ISDIR(st.st_mode))
        return remove(path) == 0 ? 1 : 0;

    CFileSearcher searcher;
    CFoundFileInfo entry;
    for (int found = searcher.FindFirst(path, "*.*", FIND_FILES | FIND_FOLDERS | FIND_FULL_PATHS, &entry); found;
         found = searcher.FindNext(&entry)) {
        if (cancel && *cancel)
            return 1;
        if (entry.IsFolder()) {
            if (!RemoveTree(entry.path, cancel))
                return 0;
        } else if (remove(entry.path) != 0) {
            return 0;
        }
    }
    searcher.Close();
    if (rmdir(path) != 0 && errno != ENOENT)
        return 0;
    return 1;
}

int CopyTree(const char* srcFolder, const char* dstFolder)
{
    if (!MakePath(dstFolder))
        return 0;
    KString src(srcFolder);
    src.RemoveTrailingSlash();
    KString dst(dstFolder);
    dst.RemoveTrailingSlash();

    CFileSearcher searcher;
    CFoundFileInfo entry;
    for (int found = searcher.FindFirst(srcFolder, "*.*", FIND_FILES | FIND_FOLDERS, &entry); found;
         found = searcher.FindNext(&entry)) {
        KString from = src + "/" + entry.path;
        KString to = dst + "/" + entry.path;
        if (entry.IsFolder()) {
            if (!CopyTree(from, to))
                return 0;
        } else if (!CopyFile(from, to, 0)) {
            return 0;
        }
    }
    return 1;
}

int64_t GetFolderSize(const char* folder, bool recurse)
{
    int64_t total = 0;
    CFileSearcher searcher;
    CFoundFileInfo entry;
    int flags = FIND_FILES | FIND_FULL_PATHS | (recurse ? FIND_FOLDERS : 0);
    for (int found = searcher.FindFirst(folder, "*.*", flags, &entry); found; found = searcher.FindNext(&entry)) {
        if (entry.IsFolder())
            total += GetFolderSize(entry.path, true);
        else
            total += (int64_t)entry.stat.st_size;
    }
    return total;
}

int FindFiles(const char* folder, const char* mask, KStringArray* out, int flags)
{
    KStringArray masks;
    masks.SetAtExtend(0, mask ? mask : "*.*");
    return FindFilesMasks(folder, &masks, out, flags);
}

int FindFilesMasks(const char* folder, const KStringArray* masks, KStringArray* out, int flags)
{
    if (out && (flags & FIND_CLEAR_OUTPUT))
        out->SetSize(0);
    CFileSearcher searcher;
    CFoundFileInfo entry;
    int any = 0;
    for (int found = searcher.FindFirst(folder, masks, flags, &entry); found; found = searcher.FindNext(&entry)) {
        any = 1;
        if (out)
            out->SetAtExtend(out->GetSize(), entry.path);
    }
    return any ? 1 : searcher.IsEndReached();
}

int ForEachFile(const char* folder, const char* mask, bool recurse, ForEachFileProc callback, void* ctx)
{
    KStringArray masks;
    masks.SetAtExtend(0, mask ? mask : "*.*");
    return ForEachFileMasks(folder, &masks, recurse, callback, ctx);
}

int ForEachFileMasks(const char* folder, const KStringArray* masks, bool recurse, ForEachFileProc callback, void* ctx)
{
    {
        CFileSearcher searcher;
        CFoundFileInfo entry;
        for (int found = searcher.FindFirst(folder, masks, FIND_FILES | FIND_FOLDERS | FIND_FULL_PATHS, &entry); found;
             found = searcher.FindNext(&entry)) {
            if (!callback(&entry, ctx))
                return 0;
        }
    }
    if (!recurse)
        return 1;
    CFileSearcher searcher;
    CFoundFileInfo entry;
    for (int found = searcher.FindFirst(folder, "*.*", FIND_FOLDERS | FIND_FULL_PATHS, &entry); found;
         found = searcher.FindNext(&entry)) {
        if (!ForEachFileMasks(entry.path, masks, true, callback, ctx))
            return 0;
    }
    return 1;
}

// ---- the program's own location -----------------------------------------------------------

KString GetProgramPath()
{
    std::lock_guard<std::mutex> guard(g_programPathMutex);
    if (!g_programPath)
        g_programPath = new KString;
    if (g_programPath->IsEmpty()) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%d/exe", (int)getpid());
        char buf[kLinkTextMax];
        ssize_t n = readlink(link, buf, sizeof buf);
        if (n > 0 && (size_t)n < sizeof buf)
            g_programPath->AssignBytes((int)n, buf);
    }
    return *g_programPath;
}

int SetProgramPath(const char* path)
{
    if (!path || !*path)
        return 0;
    char* real = realpath(path, nullptr);
    if (!real)
        return 0;
    KString full(real);
    free(real);
    if (!FileExists(full))
        return 0;
    std::lock_guard<std::mutex> guard(g_programPathMutex);
    if (!g_programPath)
        g_programPath = new KString;
    *g_programPath = full;
    return 1;
}

KString GetProgramFolder()
{
    return GetFolderOfPath(GetProgramPath());
}

KString GetProgramFolderPath(const char* name)
{
    return GetProgramFolder() + (name ? name : "");
}

int ChangeToProgramFolder()
{
    return chdir(GetProgramFolder()) == 0 ? 1 : 0;
}

int FindFilesInProgramFolder(const char* mask, KStringArray* out, int flags)
{
    return FindFiles(GetProgramFolder(), mask, out, flags);
}

