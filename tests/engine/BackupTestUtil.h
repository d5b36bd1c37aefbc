// Helpers of the backup run tests: a recording status callback, sets that
// store into a disk folder, the set log, archives and catalogs read back
// through our reader and through python3's zipfile and zlib.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/UnzFile.h"
#include "foundation/Clock.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace backuptest {

// Records every report of a run and answers like an unattended front end:
// go on, send queued archives now, no retries, no mail report.
struct CRecorder {
    std::mutex lock;
    std::vector<std::pair<int, intptr_t>> events;
    int queueAnswer = 1;     // answer to status kind 30: send them, then back up
    int cancelAfterPolls = -1;
    int polls = 0;

    int Count(int kind, intptr_t value)
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (auto& e : events)
            n += e.first == kind && e.second == value;
        return n;
    }
    int CountKind(int kind)
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (auto& e : events)
            n += e.first == kind;
        return n;
    }
};

inline int RecordingCallback(const void* userData, int kind, intptr_t value)
{
    CRecorder* r = static_cast<CRecorder*>(const_cast<void*>(userData));
    std::lock_guard<std::mutex> hold(r->lock);
    // Pointer values are only valid during the call: keep numbers only.
    bool isNumber = kind == STATUS_TEXT_ID || kind == STATUS_TEXT_ID_QUIET || kind == STATUS_BYTES_WRITTEN ||
                    kind == STATUS_STEP_PROGRESS || kind == STATUS_BACKUP_START || kind == STATUS_MESSAGE;
    r->events.emplace_back(kind, isNumber ? value : 0);
    switch (kind) {
    case STATUS_POLL:
        r->polls++;
        return r->cancelAfterPolls >= 0 && r->polls > r->cancelAfterPolls ? 0 : 1;
    case STATUS_QUEUED_ARCHIVES:
        return r->queueAnswer;
    default:
        return 0;
    }
}

// A set named name whose archives go into the folder dest, made here when
// it can be (a run never makes a missing storage folder).
inline void MakeDiskSet(CDirInfo& set, const std::string& name, const std::string& dest,
                        const std::vector<std::string>& includes)
{
    MakePath(dest.c_str());
    set.Desc = name.c_str();
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.m_StorageInfo.cdFileName = (dest + "/").c_str();
    set.ArxFileName = set.GetLocalArchivePath();
    set.IncFiles.RemoveAll();
    for (auto& i : includes)
        set.IncFiles.Add(i.c_str());
    // As a front end does: the set is in the set store before it runs.
    set.SaveToStore();
}

inline int RunBackupOf(CDirInfo& set, int type, CRecorder& recorder)
{
    return CDirInfo::RunBackup(&set, type, &recorder, RecordingCallback, 0);
}

// count words of text that deflates and deltas like a document, one line
// every twelve words; the same for the same seed.
inline std::string Words(size_t count, uint32_t seed)
{
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "backup", "archive", "volume", "catalog"};
    std::string text;
    uint32_t x = seed;
    for (size_t i = 0; i < count; i++) {
        x = x * 1103515245 + 12345;
        text += words[(x >> 16) % 8];
        text += (i % 12 == 11) ? '\n' : ' ';
    }
    return text;
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The texts of the log lines with this tag, in file order.
inline std::vector<std::string> LogTexts(const CDirInfo& set, const std::string& tag)
{
    std::vector<std::string> out;
    for (auto& line : SplitLines(testenv::ReadFile(std::string(set.GetLogFilePath()))))
        if (line.compare(0, tag.size() + 1, tag + "\t") == 0)
            out.push_back(line.substr(tag.size() + 1));
    return out;
}

// Sets the modification time of path seconds into the past.
inline void AgeFile(const std::string& path, int64_t seconds)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    struct utimbuf t;
    t.actime = st.st_atime;
    t.modtime = st.st_mtime - seconds;
    utime(path.c_str(), &t);
}

// Gives root and everything below it (links themselves, not their targets)
// the modification time `time`; 0 on success, as testenv::Run.
inline int SetTreeTime(const std::string& root, int64_t time)
{
    return testenv::Run("find " + testenv::Quote(root) + " -exec touch -h -d @" + std::to_string(time) + " {} +");
}

// Archives of one run are named after the minute of the run: two runs of a
// set need two minutes. The program's clock is moved two minutes on, so the
// next run names its archive after another minute and finds the local
// archive settled (120 s old by that clock) without waiting. File times stay
// real: the test then lets the real clock pass into the next second, so a
// file it writes from now on differs in its modification time from the
// version the last run recorded.
inline void PrepareNextRun(const CDirInfo&)
{
    AdvanceClock(120);
    int64_t start = time(nullptr);
    while (time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs the program's clock fast while it lives (a second every 10 ms), so a
// wait for the next minute takes about a second of real time.
class CFastClock {
public:
    CFastClock()
        : m_Thread([this] {
              while (!m_Stop) {
                  AdvanceClock(1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    ~CFastClock()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// Names of the files of folder (sorted).
inline std::vector<std::string> ListFolder(const std::string& folder)
{
    std::string out;
    testenv::Run("ls -1 " + testenv::Quote(folder), &out);
    return SplitLines(out);
}

struct CEntry {
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t kind = 0;
    uint32_t mode = 0;
    uint32_t version = 0;
    int64_t time = 0;
};

// Every entry of an archive through our reader; empty when it cannot be
// opened.
inline std::vector<CEntry> ReadEntries(const std::string& path)
{
    std::vector<CEntry> out;
    CUnzFile zip;
    if (!zip.Open(path.c_str()))
        return out;
    CZipEntryInfo info;
    for (int r = zip.GoToFirstFile(); r == UNZ_OK; r = zip.GoToNextFile()) {
        if (zip.GetCurrentFileInfo(&info) != UNZ_OK)
            break;
        CEntry e;
        e.name = info.name;
        e.size = info.uncompressedSize;
        e.compressedSize = info.compressedSize;
        e.kind = info.internalAttributes;
        e.mode = info.externalAttributes;
        e.version = info.versionNeeded;
        e.time = info.time;
        out.push_back(e);
    }
    zip.Close();
    return out;
}

// The data of one entry; "<failed>" when it cannot be read or its CRC-32
// does not match.
inline std::string ReadEntryData(const std::string& path, const std::string& name)
{
    CUnzFile zip;
    if (!zip.Open(path.c_str()) || zip.LocateFile(name.c_str()) != UNZ_OK || zip.OpenCurrentFile() != UNZ_OK)
        return "<failed>";
    std::string data;
    std::vector<char> buffer(1 << 17);
    for (;;) {
        int n = zip.ReadCurrentFile(buffer.data(), (unsigned)buffer.size());
        if (n < 0)
            return "<failed>";
        if (n == 0)
            break;
        data.append(buffer.data(), (size_t)n);
    }
    if (zip.CloseCurrentFile() != UNZ_OK)
        return "<failed>";
    return data;
}

// The text of a catalog, decompressed by python3's zlib (a stream without
// its end, as the program writes it); "<failed>" when python cannot.
inline std::string PythonCatalogText(const std::string& catalogPath)
{
    std::string out;
    int rc = testenv::Run("python3 -c 'import sys,zlib; d=zlib.decompressobj(); "
                          "sys.stdout.buffer.write(d.decompress(open(sys.argv[1],\"rb\").read()))' " +
                              testenv::Quote(catalogPath),
                          &out);
    return rc == 0 ? out : "<failed>";
}

// Tests an archive with python3's zipfile: "" when every entry reads back
// with its CRC-32, else python's complaint.
inline std::string PythonZipTest(const std::string& archivePath)
{
    std::string out;
    int rc = testenv::Run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); bad=z.testzip(); "
                          "print(bad if bad else \"\", end=\"\")' " +
                              testenv::Quote(archivePath) + " 2>&1",
                          &out);
    return rc == 0 ? out : "python: " + out;
}

}  // namespace backuptest

namespace backuptest {

// The texts of the lines with this tag in the last run's block of the log.
inline std::vector<std::string> LastRunTexts(const CDirInfo& set, const std::string& tag)
{
    std::vector<std::string> out;
    for (auto& line : SplitLines(testenv::ReadFile(std::string(set.GetLogFilePath())))) {
        if (line.compare(0, 6, "BEGIN\t") == 0)
            out.clear();
        else if (line.compare(0, tag.size() + 1, tag + "\t") == 0)
            out.push_back(line.substr(tag.size() + 1));
    }
    return out;
}

// Volumes (not catalogs, parts or scripts) in folder, sorted.
inline std::vector<std::string> ListVolumes(const std::string& folder)
{
    std::vector<std::string> out;
    for (const std::string& name : ListFolder(folder)) {
        size_t at = name.find(".zip.z");
        if (at != std::string::npos && name.find_last_of('.') == at + 4)
            out.push_back(folder + "/" + name);
    }
    return out;
}

}  // namespace backuptest

namespace backuptest {

// Streams every byte of one entry into fd from byte skip of the entry on;
// returns the bytes written, -1 on a read failure or CRC mismatch. The first
// bytes (up to 16) are kept in head.
inline int64_t CopyEntry(CUnzFile& zip, int fd, unsigned skip, unsigned char* head)
{
    if (zip.OpenCurrentFile() != UNZ_OK)
        return -1;
    std::vector<unsigned char> buffer(1 << 17);
    int64_t total = 0;
    uint64_t seen = 0;
    for (;;) {
        int n = zip.ReadCurrentFile(buffer.data(), (unsigned)buffer.size());
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        unsigned from = 0;
        for (; seen < 16 && from < (unsigned)n; from++, seen++) {
            if (head)
                head[seen] = buffer[from];
        }
        unsigned start = skip > (unsigned)n ? (unsigned)n : skip;
        skip -= start;
        if (write(fd, buffer.data() + start, (size_t)n - start) != (ssize_t)(n - start))
            return -1;
        total += n - start;
    }
    return zip.CloseCurrentFile() == UNZ_OK ? total : -1;
}

// Rebuilds name from the volumes: its entry, then every continuation piece in
// volume order, each of which must say where it continues. "" on success.
inline std::string RebuildFromVolumes(const std::vector<std::string>& volumes, const std::string& name,
                               const std::string& target)
{
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return "cannot create " + target;
    std::string error;
    int64_t length = -1;
    int pieces = 0;
    for (const std::string& volume : volumes) {
        CUnzFile zip;
        if (!zip.Open(volume.c_str()))
            continue;
        if (length < 0 && zip.LocateFile(name.c_str()) == UNZ_OK) {
            length = CopyEntry(zip, fd, 0, nullptr);
            if (length < 0)
                error = "entry unreadable in " + volume;
        }
        if (length >= 0 && zip.LocateFile((name + ".dvpatch").c_str()) == UNZ_OK) {
            unsigned char head[16] = {};
            int64_t n = CopyEntry(zip, fd, 16, head);
            uint64_t magic1 = 0, magic2 = 0, offset = 0;
            for (int i = 3; i >= 0; i--) {
                magic1 = magic1 << 8 | head[i];
                magic2 = magic2 << 8 | head[4 + i];
            }
            for (int i = 7; i >= 0; i--)
                offset = offset << 8 | head[8 + i];
            if (n < 0 || magic1 != CONTINUATION_MAGIC_1 || magic2 != CONTINUATION_MAGIC_2 ||
                offset != (uint64_t)length)
                error = "bad continuation piece in " + volume;
            else
                length += n;
            pieces++;
        }
        zip.Close();
    }
    close(fd);
    if (length < 0)
        return "no entry " + name;
    if (pieces == 0)
        return "no continuation pieces for " + name;
    return error;
}

}  // namespace backuptest
