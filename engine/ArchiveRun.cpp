// The archive run of a backup: CZipOps and the archive operations of CDirInfo.
#include "engine/ArchiveRun.h"

#include "engine/ArchiveWorkers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunLogState.h"
#include "backupset/SmallDatabases.h"
#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/EngineRunData.h"
#include "engine/FileSelection.h"
#include "engine/DeltaEntryName.h"
#include "engine/FileSecurity.h"
#include "engine/RunLeftovers.h"
#include "engine/RunName.h"
#include "engine/FilesToBackup.h"
#include "engine/Patch.h"
#include "engine/SendQueue.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/StringSearcher.h"
#include "foundation/TextIds.h"

namespace {

// Files of this size or more get 8-byte size fields.
const uint64_t kWideEntrySize = 0x80000000ull;
// Smallest file that is split into continuation pieces.
const uint64_t kMinSplitSize = 0xa00000;
// A delta is tried only when the file grew by no more than this.
const int64_t kMaxDeltaGrowth = 25000000;
// More deltas than this behind a file: store it whole again.
const int kMaxDeltaChain = 19;
// Files changed within this many seconds are stored first.
const int64_t kRecentSeconds = 604800;
// One pass in list order above this many files.
const unsigned kMaxSortedFileCount = 999999;
// A volume is begun early when the recent files made it at least this big.
const uint64_t kEarlyVolumeSize = 0x10000;

const char kStoreOnlyExtensions[] = "zip;rar;arj;lzh;jar;cab;gz;mp3;gif;ace;bz2;lha;taz;tgz";
const char kNoRecompressExtensions[] = "zip;rar;arj;lzh;jar;cab;gz;ace;bz2;lha;taz;tgz;gif;jpeg;jpg;exe;dll;sys;ocx";

KString Text(int id)
{
    return CVXConfDatabase::GetText(id);
}

// 1 when this process can read the file or link at path (status st) now.
bool IsReadableHere(const char* path, const struct stat& st)
{
    if (S_ISLNK(st.st_mode)) {
        char text[1];
        return ::readlink(path, text, sizeof text) >= 0;
    }
    if (!S_ISREG(st.st_mode))
        return true;
    CFd in(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return in.IsOpen();
}

int Poll(CDirInfo* set)
{
    return CDirInfo::ReportProgress(set, STATUS_POLL, 0);
}

int HasExtensionIn(const char* path, const char* list)
{
    if (!path)
        return 0;
    const char* name = GetFileNamePart(path);
    const char* dot = std::strrchr(name, '.');
    if (!dot || !dot[1])
        return 0;
    const char* ext = dot + 1;
    size_t extLength = std::strlen(ext);
    const char* p = list;
    while (*p) {
        size_t n = std::strcspn(p, ";");
        if (n == extLength && StringCompareNoCaseN(p, ext, (int)n) == 0)
            return 1;
        p += n;
        if (*p)
            p++;
    }
    return 0;
}

// The general-purpose flag that marks the deflate level of an entry.
uint32_t FlagForLevel(int level)
{
    if (level >= 8)
        return 2;
    if (level == 2)
        return 4;
    if (level == 1)
        return 6;
    return 0;
}

int64_t NowSeconds()
{
    return GetTime64();
}

// Opens a file for reading: its descriptor, or none with *result 0 (gone) or
// 3 (cannot be opened for another reason).
CFd OpenSource(const char* path, int* result)
{
    CFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsOpen()) {
        *result = (errno == ENOENT || errno == ENOTDIR) ? 0 : 3;
        return fd;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return fd;
}

// Writes a small file (definition, ownership file) as one compressed entry.
int StoreSmallFile(CZipFile& writer, const char* path, const char* name)
{
    CFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen())
        return 0;
    CZipNewEntryInfo info;
    info.time = NowSeconds();
    info.externalAttributes = 0100600;
    int ok = writer.OpenNewEntry(name, info, 6, 0) == ZIP_OK;
    unsigned char buffer[16384];
    while (ok) {
        ssize_t n = ReadSome(fd.Get(), buffer, sizeof(buffer));
        if (n < 0)
            ok = 0;
        if (n <= 0)
            break;
        ok = writer.WriteEntryData(buffer, (unsigned)n) == ZIP_OK;
    }
    if (writer.IsEntryOpen() && writer.CloseEntry(nullptr) != ZIP_OK)
        ok = 0;
    return ok;
}

// Puts the finished archive in place of the old one. The new archive was
// flushed first (flushed: the result of FlushFileToDisk on it) and is then
// renamed over the old one, so the archive path names either the old archive
// or the whole new one; from another file system it is copied (and flushed)
// beside the target first.
int CommitArchiveFile(const char* temp, const char* target, int flushed)
{
    return flushed && MoveFileOrCopy(temp, target);
}

}  // namespace

// ---- Small helpers ----

unsigned GetFileState(const CFileToBackupInfo& file)
{
    return (unsigned)file.status.st_rdev & FILE_STATE_MASK;
}

void SetFileState(CFileToBackupInfo& file, unsigned state)
{
    file.status.st_rdev = (dev_t)(((unsigned)file.status.st_rdev & ~(unsigned)FILE_STATE_MASK) | (state & FILE_STATE_MASK));
}

void MakeContinuationHead(unsigned char head[16], uint64_t offset)
{
    PutLittleEndian(head, CONTINUATION_MAGIC_1, 4);
    PutLittleEndian(head + 4, CONTINUATION_MAGIC_2, 4);
    PutLittleEndian(head + 8, offset, 8);
}

int IsChangedSince(const struct stat& before, const struct stat& after)
{
    return before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
                   before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
                   before.st_ctim.tv_nsec != after.st_ctim.tv_nsec
               ? 1
               : 0;
}

int IsStoreOnlyExtension(const char* path)
{
    return HasExtensionIn(path, kStoreOnlyExtensions);
}

int IsNoRecompressExtension(const char* path)
{
    return HasExtensionIn(path, kNoRecompressExtensions);
}

// ---- One entry into one or two archives ----

// Joins one file to one entry of the local archive and, when given, an entry
// of the same name in the volume archive. The data is compressed once by the
// run's deflate stream and the compressed bytes are written raw into both
// entries; CRC-32 and sizes are counted here and given to the writers when
// the entries are closed. A local entry without data stays empty (stored,
// sizes 0).
class CArchiveEntryWriter {
public:
    CArchiveEntryWriter(CZipOps& ops, CZipFile* local, CZipFile* volume, int localData)
        : m_Ops(ops), m_Local(local), m_Volume(volume), m_LocalData(localData)
    {
    }
    ~CArchiveEntryWriter()
    {
        // An entry left open after a failure is closed so that the writer
        // can still finish its archive.
        if (m_LocalOpen)
            m_Local->CloseEntry(m_LocalData ? &m_Raw : &m_Stub);
        if (m_VolumeOpen)
            m_Volume->CloseEntry(&m_Raw);
    }

    // 0 or a writer or zlib code. rebuiltSize: see CZipOps::AddFile.
    // prepared: the data comes deflated already (WritePrepared), so the
    // run's deflate stream is not set up for it.
    int Open(const char* name, const CZipNewEntryInfo& info, int level, int wide,
             const uint64_t* rebuiltSize = nullptr, bool prepared = false)
    {
        m_Level = prepared ? 0 : level;
        m_Raw.method = level > 0 ? Z_DEFLATED : 0;
        m_Raw.flag = level > 0 ? FlagForLevel(level) : 0;
        m_Stub.method = 0;
        m_Stub.flag = 0;
        if (level > 0 && !prepared) {
            int r = m_Ops.BeginDeflate(level);
            if (r != Z_OK)
                return r;
        }
        if (m_Volume) {
            unsigned char extra[ZIP_EXTRA_FILE_SIZE_LENGTH];
            unsigned extraLength = 0;
            if (rebuiltSize) {
                PutZipFileSizeExtra(extra, extra + sizeof(extra), *rebuiltSize);
                extraLength = sizeof(extra);
            }
            int r = m_Volume->OpenNewEntryEx(name, info, &m_Raw, 0, wide, nullptr, 0, extraLength ? extra : nullptr,
                                             extraLength, nullptr);
            if (r != ZIP_OK)
                return r;
            m_VolumeOpen = 1;
        }
        if (m_Local) {
            int r = m_Local->OpenNewEntryEx(name, info, m_LocalData ? &m_Raw : &m_Stub, 0, m_LocalData ? wide : 0,
                                            nullptr, 0, nullptr, 0, nullptr);
            if (r != ZIP_OK)
                return r;
            m_LocalOpen = 1;
        }
        return ZIP_OK;
    }

    // Feeds uncompressed data. 0 or a code.
    int Write(const unsigned char* data, unsigned length)
    {
        if (length == 0)
            return ZIP_OK;
        m_Crc = (uint32_t)crc32(m_Crc, data, length);
        m_In += length;
        if (m_Level == 0)
            return Emit(data, length);
        z_stream& z = m_Ops.m_Deflate;
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = length;
        while (z.avail_in > 0) {
            int r = Deflate(Z_NO_FLUSH);
            if (r != ZIP_OK)
                return r;
        }
        return ZIP_OK;
    }

    // Finishes the stream and closes both entries. 0 or the first code.
    int Close()
    {
        int err = ZIP_OK;
        if (m_Level > 0) {
            z_stream& z = m_Ops.m_Deflate;
            z.next_in = nullptr;
            z.avail_in = 0;
            for (;;) {
                z.next_out = m_Ops.m_CompressBuffer;
                z.avail_out = ARCHIVE_COMPRESS_BUFFER;
                int r = deflate(&z, Z_FINISH);
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                    err = r;
                    break;
                }
                unsigned produced = ARCHIVE_COMPRESS_BUFFER - z.avail_out;
                if (produced) {
                    err = Emit(m_Ops.m_CompressBuffer, produced);
                    if (err != ZIP_OK)
                        break;
                }
                if (r == Z_STREAM_END)
                    break;
            }
        }
        m_Raw.crc = m_Crc;
        m_Raw.compressedSize = m_Out;
        m_Raw.uncompressedSize = m_In;
        // The run's compression figure counts what was deflated, once per
        // entry whichever archives took it.
        if (err == ZIP_OK && m_Raw.method == Z_DEFLATED && (m_VolumeOpen || (m_LocalOpen && m_LocalData))) {
            m_Ops.m_pSet->m_DeflatedInBytes += (int64_t)m_In;
            m_Ops.m_pSet->m_DeflatedOutBytes += (int64_t)m_Out;
        }
        if (m_VolumeOpen) {
            m_VolumeOpen = 0;
            int r = m_Volume->CloseEntry(&m_Raw);
            if (err == ZIP_OK)
                err = r;
        }
        if (m_LocalOpen) {
            m_LocalOpen = 0;
            int r = m_Local->CloseEntry(m_LocalData ? &m_Raw : &m_Stub);
            if (err == ZIP_OK)
                err = r;
        }
        return err;
    }

    uint64_t GetInputSize() const { return m_In; }
    uint32_t GetInputCrc() const { return m_Crc; }

    // Drops the local archive's entry, open and not finished, from the
    // archive. 0 or a code.
    int DiscardLocal()
    {
        if (!m_LocalOpen)
            return ZIP_OK;
        m_LocalOpen = 0;
        return m_Local->DiscardEntry();
    }

    // Writes a stream that a worker read and deflated at the level the
    // entries were opened with, in place of Write: its bytes go raw into the
    // entries and Close finishes nothing more. onPiece is called for every
    // ARCHIVE_READ_PIECE bytes of source (and the rest), as the reads of
    // Write's caller would be. 0 or a code.
    template <class OnPiece>
    int WritePrepared(CPreparedStream& stream, OnPiece onPiece)
    {
        m_Level = 0;
        m_Crc = stream.crc;
        m_In = stream.sourceSize;
        for (;;) {
            const unsigned char* data = nullptr;
            int64_t n = stream.ReadNext(m_Ops.m_CompressBuffer, ARCHIVE_COMPRESS_BUFFER, &data);
            if (n < 0)
                return Z_ERRNO;
            if (n == 0)
                break;
            int r = Emit(data, (unsigned)n);
            if (r != ZIP_OK)
                return r;
        }
        for (uint64_t done = 0; done < m_In; done += ARCHIVE_READ_PIECE)
            onPiece((intptr_t)std::min<uint64_t>(ARCHIVE_READ_PIECE, m_In - done));
        return ZIP_OK;
    }

private:
    int Deflate(int flush)
    {
        z_stream& z = m_Ops.m_Deflate;
        z.next_out = m_Ops.m_CompressBuffer;
        z.avail_out = ARCHIVE_COMPRESS_BUFFER;
        int r = deflate(&z, flush);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return r;
        unsigned produced = ARCHIVE_COMPRESS_BUFFER - z.avail_out;
        return produced ? Emit(m_Ops.m_CompressBuffer, produced) : ZIP_OK;
    }

    int Emit(const unsigned char* data, unsigned length)
    {
        m_Out += length;
        if (m_VolumeOpen) {
            int r = m_Volume->WriteEntryData(data, length);
            if (r != ZIP_OK)
                return r;
        }
        if (m_LocalOpen && m_LocalData) {
            int r = m_Local->WriteEntryData(data, length);
            if (r != ZIP_OK)
                return r;
        }
        return ZIP_OK;
    }

    CZipOps& m_Ops;
    CZipFile* m_Local;
    CZipFile* m_Volume;
    int m_LocalData;
    int m_Level = 0;
    int m_LocalOpen = 0;
    int m_VolumeOpen = 0;
    uint32_t m_Crc = 0;
    uint64_t m_In = 0;
    uint64_t m_Out = 0;
    CZipEntryInfo m_Raw;
    CZipEntryInfo m_Stub;
};

// ---- CZipOps ----

CZipOps::CZipOps(CDirInfo* set)
    : m_pSet(set), m_LogEachFile(1), m_AgeLimitDays(0), m_PreviousOpen(0), m_PatchMode(0), m_VolumeLimit(0),
      m_VolumeCounter(0), m_ReadBuffer(nullptr), m_CompressBuffer(nullptr),
      m_DeflateLevel(0)
{
    std::memset(&m_Deflate, 0, sizeof(m_Deflate));
    m_ReadBuffer = static_cast<unsigned char*>(std::malloc(ARCHIVE_READ_PIECE + 1));
    m_CompressBuffer = static_cast<unsigned char*>(std::malloc(ARCHIVE_COMPRESS_BUFFER + 1));
    // The previous local archive is read only by an incremental run: a full
    // run replaces it whole. An archive that cannot be read is left alone.
    // Nor is it read while a run that stopped may have put versions on the
    // storage that it does not hold: deltas against it would not apply to
    // what a restore rebuilds, so this run stores whole what it stores.
    if (set->m_Incremental && !set->ArxFileName.IsEmpty() && FileExists(set->ArxFileName)) {
        if (!set->HasNoStorage() && IsLocalArchiveBehind(*set))
            m_PreviousBehind = 1;
        else
            m_PreviousOpen = m_Previous.Open(set->ArxFileName);
    }
}

CZipOps::~CZipOps()
{
    if (m_DeflateLevel)
        deflateEnd(&m_Deflate);
    std::free(m_ReadBuffer);
    std::free(m_CompressBuffer);
    if (m_Local.IsOpen()) {
        if (m_Local.IsEntryOpen())
            m_Local.CloseEntry(nullptr);
        m_Local.Close(nullptr);
    }
    if (!m_LocalTempPath.IsEmpty())
        RemoveFile(m_LocalTempPath);
    if (m_Volume.IsOpen()) {
        if (m_Volume.IsEntryOpen())
            m_Volume.CloseEntry(nullptr);
        m_Volume.Close(nullptr);
    }
    if (m_PreviousOpen)
        m_Previous.Close();
}

int CZipOps::BeginDeflate(int level)
{
    if (m_DeflateLevel == level)
        return deflateReset(&m_Deflate);
    if (m_DeflateLevel) {
        deflateEnd(&m_Deflate);
        m_DeflateLevel = 0;
    }
    std::memset(&m_Deflate, 0, sizeof(m_Deflate));
    // Raw deflate (no zlib header), as zip entries hold it.
    int r = deflateInit2(&m_Deflate, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (r == Z_OK)
        m_DeflateLevel = level;
    return r;
}

uint64_t CZipOps::GetVolumeSize()
{
    if (!m_Volume.IsOpen())
        return 0;
    return m_Volume.GetWrittenSize();
}

int CZipOps::NeedsNextVolume(uint64_t fileSize)
{
    if (m_VolumeLimit == 0 || !m_Volume.IsOpen())
        return 0;
    uint64_t size = GetVolumeSize();
    if (m_Volume.GetEntryCount() >= GetMaxZipEntryCount())
        return 1;
    if (size > m_VolumeLimit)
        return 1;
    return size > 0x100000 && size + fileSize > 2 * m_VolumeLimit ? 1 : 0;
}

int CZipOps::IsFurtherHardLink(const struct stat& st, KString* firstPath)
{
    if (st.st_nlink <= 1 || S_ISDIR(st.st_mode))
        return 0;
    auto it = m_HardLinks.find(std::make_pair((uint64_t)st.st_dev, (uint64_t)st.st_ino));
    if (it == m_HardLinks.end())
        return 0;
    if (firstPath)
        *firstPath = it->second.c_str();
    return 1;
}

std::unique_ptr<CArchiveWorkers> CZipOps::StartWorkers(const std::vector<CFileToBackupInfo*>& order)
{
    int workerCount = GetArchiveWorkerCount();
    CDirInfo* set = m_pSet;
    // A command run before each file may change it: nothing is read ahead.
    if (workerCount <= 1 || set->aBeforeCommandFile.GetSize() > 0)
        return nullptr;
    int level = set->GetEffectiveCompressLevel();
    bool volumeOpen = m_Volume.IsOpen();
    uint64_t splitAbove = m_VolumeLimit ? std::max(2 * m_VolumeLimit, kMinSplitSize) : UINT64_MAX;
    std::vector<CArchiveWorkers::CJob> jobs;
    std::vector<const void*> keys;
    // At most one job a file: made room for once, a run of a million files
    // does not hold a vector and its doubled copy at its peak.
    jobs.reserve(order.size());
    keys.reserve(order.size());
    std::unordered_map<std::pair<uint64_t, uint64_t>, int, CInodeKeyHash> linked;
    // The files whose data AddFile will deflate, as it will decide: regular,
    // not empty, compressed, not cut into continuation pieces (the writer
    // does those), not a further name of a file before it, with data for one
    // of the archives; and those StoreFile will try a delta for. A guess that
    // turns out wrong only costs work.
    for (CFileToBackupInfo* file : order) {
        const struct stat& st = file->status;
        if (!S_ISREG(st.st_mode) || st.st_size <= 0)
            continue;
        if (st.st_nlink > 1 && !linked.emplace(std::make_pair((uint64_t)st.st_dev, (uint64_t)st.st_ino), 0).second)
            continue;
        int keepLocal = m_PatchMode ? !IsNoRecompressExtension(file->path) : set->HasNoStorage();
        CArchiveWorkers::CJob job;
        job.path = file->path;
        job.size = (uint64_t)st.st_size;
        job.level = level;
        job.wantStream = level > 0 && !(set->fSkipCompressed && IsStoreOnlyExtension(file->path)) &&
                         (volumeOpen || keepLocal);
        CZipEntryInfo previous;
        if (keepLocal && m_PatchMode && volumeOpen && m_PreviousOpen && file->IsInPreviousArchive(m_Previous) &&
            IsDeltaWanted(file, &previous))
            job.previousEntry = m_Previous.GetCurrentFileIndex();
        // Pieces are cut by the writer; with a delta the file is only
        // deflated into the local archive, else it goes to pieces.
        if ((uint64_t)st.st_size > splitAbove)
            job.wantStream = false;
        if (!job.wantStream && job.previousEntry < 0)
            continue;
        jobs.push_back(std::move(job));
        keys.push_back(file);
    }
    if (jobs.empty())
        return nullptr;
    return std::unique_ptr<CArchiveWorkers>(
        new CArchiveWorkers(std::move(jobs), keys, workerCount, std::string((const char*)set->ArxFileName),
                            GetEngineRunData(*set).treeRoots));
}

int CZipOps::AddSplitFile(const char* sourcePath, const char* entryName, const struct stat& st, CFd* opened,
                          uint32_t* readCrc, uint64_t* readSize)
{
    CDirInfo* set = m_pSet;
    // The file starts in a volume of its own.
    if (m_Volume.GetEntryCount() > 1 && !set->NextVolume(*this))
        return 2;
    int result = 1;
    CFd fd = opened && opened->IsOpen() ? std::move(*opened) : OpenSource(sourcePath, &result);
    if (!fd.IsOpen())
        return result;
    int level = set->GetEffectiveCompressLevel();
    if (set->fSkipCompressed && IsStoreOnlyExtension(entryName))
        level = 0;
    uint64_t size = (uint64_t)st.st_size;
    CZipNewEntryInfo info;
    info.time = (int64_t)st.st_mtime;
    info.internalAttributes = GetUserEntryAttributes(entryName, ENTRY_KIND_FILE);
    info.externalAttributes = (uint32_t)st.st_mode;

    KString pieceName = KString(entryName) + kDeltaSuffix;
    // Until its last piece is written the file is cut short in this run.
    KString runName = set->m_StorageArchiveName;
    MarkFileCut(*set, runName, entryName);
    uint64_t offset = 0;
    uint64_t inEntry = 0;
    int readFailed = 0;
    int cancelled = 0;
    CArchiveEntryWriter* writer = new CArchiveEntryWriter(*this, nullptr, &m_Volume, 0);
    if (writer->Open(entryName, info, level, size >= kWideEntrySize) != ZIP_OK)
        result = 2;
    while (result == 1) {
        if (!Poll(set)) {
            cancelled = 1;
            break;
        }
        // The volume is full: this piece ends here and the file goes on in
        // the next volume, in a piece that says where it continues.
        if (inEntry > 0 && GetVolumeSize() > m_VolumeLimit) {
            int r = writer->Close();
            delete writer;
            writer = nullptr;
            // The volume's catalog says that its last file goes on.
            m_PieceContinues = 1;
            if (r != ZIP_OK || !set->NextVolume(*this)) {
                result = 2;
                break;
            }
            writer = new CArchiveEntryWriter(*this, nullptr, &m_Volume, 0);
            // A piece is a delta entry, even of a file whose name looks like one.
            info.internalAttributes = ENTRY_KIND_FILE;
            unsigned char head[CONTINUATION_HEAD_SIZE];
            MakeContinuationHead(head, offset);
            uint64_t rest = size > offset ? size - offset : 0;
            if (writer->Open(pieceName, info, level, rest + CONTINUATION_HEAD_SIZE >= kWideEntrySize) != ZIP_OK ||
                writer->Write(head, CONTINUATION_HEAD_SIZE) != ZIP_OK) {
                result = 2;
                break;
            }
            inEntry = 0;
        }
        ssize_t n = ReadSome(fd.Get(), m_ReadBuffer, ARCHIVE_READ_PIECE);
        if (n < 0) {
            int e = errno;
            set->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_FILE_READ_FAILED), sourcePath));
            set->WriteLog(LOG_TAG_WARNING, "> " + GetErrorText(e));
            readFailed = 1;
            break;
        }
        if (n == 0)
            break;
        if (writer->Write(m_ReadBuffer, (unsigned)n) != ZIP_OK) {
            result = 2;
            break;
        }
        *readCrc = (uint32_t)crc32(*readCrc, m_ReadBuffer, (unsigned)n);
        offset += (uint64_t)n;
        inEntry += (uint64_t)n;
        CDirInfo::ReportProgress(set, STATUS_BYTES_WRITTEN, (intptr_t)n);
    }
    struct stat after;
    const bool changed = result == 1 && !readFailed && !cancelled && fstat(fd.Get(), &after) == 0 &&
                         IsChangedSince(st, after);
    fd.Reset();
    if (writer) {
        if (writer->Close() != ZIP_OK && result == 1)
            result = 2;
        delete writer;
    }
    if (result != 1 || cancelled)
        return result;
    *readSize = offset;
    if (changed)
        NoteChangedWhileRead(sourcePath);
    // The owner goes with the volume of the last piece, which every restore
    // of the file reads: the volume after it may hold nothing the restore
    // wants, or only the run's own files.
    if (!readFailed)
        RecordOwner(sourcePath, st);
    // The next file starts in a volume of its own again.
    if (!set->NextVolume(*this))
        return 2;
    if (readFailed)
        return 0;
    MarkFileWhole(*set, runName, entryName);
    return 1;
}

void CZipOps::NoteChangedWhileRead(const char* path)
{
    if (m_ChangeNoted)
        return;
    m_ChangeNoted = 1;
    m_pSet->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_FILE_CHANGED_WHILE_READ), path));
}

int CZipOps::LeaveOutReplaced(const char* path)
{
    m_pSet->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_ENTRY_REPLACED), path));
    GetEngineRunData(*m_pSet).filesLeftOut = true;
    return 0;
}

int CZipOps::LookAgain(const char* path, const struct stat& selected, int level, struct stat* now, CFd* fd,
                       std::unique_ptr<CPreparedStream>* prepared)
{
    CTreeOpener& tree = GetEngineRunData(*m_pSet).tree;
    if (S_ISREG(selected.st_mode)) {
        // A worker may have read and deflated it already, through a
        // descriptor of its own opened the same way.
        if (m_Workers && level > 0)
            *prepared = m_Workers->Take(path, level);
        if (*prepared) {
            *now = (*prepared)->status;
            return 1;
        }
        // Not blocking: a file replaced by a pipe must not stop the run.
        fd->Reset(tree.Open(path, O_RDONLY | O_NONBLOCK));
        if (fd->IsOpen()) {
            if (fstat(fd->Get(), now) != 0)
                return 3;
            if (!S_ISREG(now->st_mode)) {
                fd->Reset();
                return LeaveOutReplaced(path);
            }
#ifdef POSIX_FADV_SEQUENTIAL
            if ((uint64_t)now->st_size > ARCHIVE_READ_PIECE)
                posix_fadvise(fd->Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
            return 1;
        }
        // ELOOP: a link now, stored as the link it is.
        if (errno != ELOOP)
            return errno == ENOENT ? 0 : errno == ENOTDIR ? LeaveOutReplaced(path) : 3;
    }
    if (tree.Stat(path, now) != 0)
        return errno == ENOENT ? 0 : errno == ENOTDIR ? LeaveOutReplaced(path) : 3;
    const mode_t was = selected.st_mode & S_IFMT;
    if ((now->st_mode & S_IFMT) == was || (was == S_IFREG && S_ISLNK(now->st_mode)))
        return 1;
    return LeaveOutReplaced(path);
}

int CZipOps::AddFile(const char* sourcePath, const char* entryName, const struct stat& selected, int toVolume,
                     int localData, const uint64_t* rebuiltSize)
{
    CDirInfo* set = m_pSet;
    int volumeOpen = toVolume && m_Volume.IsOpen();
    int localOpen = localData >= 0;
    if (localData < 0)
        localData = 0;
    int level = S_ISDIR(selected.st_mode) ? 0 : set->GetEffectiveCompressLevel();
    if (set->fSkipCompressed && IsStoreOnlyExtension(entryName))
        level = 0;
    // What is stored of an entry of the tree is what was opened now; a
    // delta (rebuiltSize) is the run's own temporary file.
    struct stat st = selected;
    CFd fd;
    std::unique_ptr<CPreparedStream> prepared;
    if (!rebuiltSize) {
        int looked = LookAgain(sourcePath, selected, level, &st, &fd, &prepared);
        if (looked != 1)
            return looked;
    } else if (S_ISREG(st.st_mode)) {
        int result = 1;
        fd = OpenSource(sourcePath, &result);
        if (!fd.IsOpen())
            return result;
    }
    bool isFolder = S_ISDIR(st.st_mode);
    bool isLink = S_ISLNK(st.st_mode);
    KString firstPath;
    bool isHardLink = !isLink && !isFolder && IsFurtherHardLink(st, &firstPath);
    uint64_t size = isFolder ? 0 : (uint64_t)st.st_size;

    // What the volumes took of a file cut into pieces, read for them alone.
    bool split = false;
    uint32_t splitCrc = 0;
    uint64_t splitSize = UINT64_MAX;
    if (volumeOpen && m_VolumeLimit && !isFolder && !isLink && !isHardLink &&
        size > std::max(2 * m_VolumeLimit, kMinSplitSize) && !rebuiltSize) {
        if (prepared) {
            // The pieces are read by this thread, from the file as it is.
            prepared.reset();
            fd.Reset(GetEngineRunData(*set).tree.Open(sourcePath, O_RDONLY | O_NONBLOCK));
            struct stat again;
            if (!fd.IsOpen() || fstat(fd.Get(), &again) != 0 || !S_ISREG(again.st_mode))
                return fd.IsOpen() ? LeaveOutReplaced(sourcePath) : errno == ENOENT ? 0 : 3;
        }
        int r = AddSplitFile(sourcePath, entryName, st, &fd, &splitCrc, &splitSize);
        if (r != 1 || set->IsAborted())
            return r;
        split = true;
        volumeOpen = 0;   // the volumes have it; the local archive follows
        if (localData && localOpen) {
            fd.Reset(GetEngineRunData(*set).tree.Open(sourcePath, O_RDONLY | O_NONBLOCK));
            if (!fd.IsOpen())
                return errno == ENOENT ? 0 : 3;
        }
    }
    if (!volumeOpen && !localOpen)
        return 1;

    CZipNewEntryInfo info;
    info.time = (int64_t)st.st_mtime;
    info.internalAttributes = isLink ? ENTRY_KIND_SYMLINK : isHardLink ? ENTRY_KIND_HARDLINK : ENTRY_KIND_FILE;
    // A delta (rebuiltSize given) carries its name; a file of the user's
    // whose name ends like a delta's is marked as a file.
    if (!rebuiltSize)
        info.internalAttributes = GetUserEntryAttributes(entryName, info.internalAttributes);
    info.externalAttributes = (uint32_t)st.st_mode;

    // The data of a link entry is a text; a file was opened before any
    // entry, so a file that cannot be read leaves no entry behind.
    KString linkText;
    bool needsData = volumeOpen || localData;
    if (isLink) {
        fd.Reset();
        char target[4096];
        ssize_t n = GetEngineRunData(*set).tree.ReadLink(sourcePath, target, sizeof(target) - 1);
        if (n < 0)
            return (errno == ENOENT || errno == ENOTDIR) ? 0 : 3;
        linkText.AssignBytes((int)n, target);
    } else if (isHardLink) {
        fd.Reset();
        prepared.reset();
        linkText = firstPath;
    } else if (!needsData) {
        fd.Reset();
        prepared.reset();
    }

    CArchiveEntryWriter writer(*this, localOpen ? &m_Local : nullptr, volumeOpen ? &m_Volume : nullptr, localData);
    bool changed = false;
    int wide = size >= kWideEntrySize ? 1 : 0;
    if (writer.Open(entryName, info, level, wide, rebuiltSize, prepared != nullptr) != ZIP_OK)
        return 2;
    int result = 1;
    if (isLink || isHardLink) {
        if (writer.Write((const unsigned char*)(const char*)linkText, (unsigned)linkText.GetLength()) != ZIP_OK)
            result = 2;
        // Progress counts the file's size, which the data does not carry.
        uint64_t rest = size;
        while (result == 1 && rest > 0) {
            uint64_t step = std::min<uint64_t>(rest, 1000000);
            CDirInfo::ReportProgress(set, STATUS_BYTES_WRITTEN, (intptr_t)step);
            rest -= step;
        }
    } else if (prepared) {
        // Polls and progress as the reads below would make them; a cancel
        // during the copy ends the run after this entry, as it does there.
        bool cancelled = false;
        auto onPiece = [set, &cancelled](intptr_t n) {
            cancelled = cancelled || !Poll(set);
            if (!cancelled)
                CDirInfo::ReportProgress(set, STATUS_BYTES_WRITTEN, n);
        };
        if (writer.WritePrepared(*prepared, onPiece) != ZIP_OK)
            result = 2;
        changed = prepared->changedWhileRead;
    } else if (fd.IsOpen()) {
        for (;;) {
            if (!Poll(set))
                break;
            ssize_t n = ReadSome(fd.Get(), m_ReadBuffer, ARCHIVE_READ_PIECE);
            if (n < 0) {
                int e = errno;
                set->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_FILE_READ_FAILED), sourcePath));
                set->WriteLog(LOG_TAG_WARNING, "> " + GetErrorText(e));
                result = 0;
                break;
            }
            if (n == 0)
                break;
            if (writer.Write(m_ReadBuffer, (unsigned)n) != ZIP_OK) {
                result = 2;
                break;
            }
            CDirInfo::ReportProgress(set, STATUS_BYTES_WRITTEN, (intptr_t)n);
        }
        struct stat after;
        changed = result == 1 && !rebuiltSize && fstat(fd.Get(), &after) == 0 && IsChangedSince(st, after);
        fd.Reset();
    }
    // The local archive's copy of a file cut into pieces is read a second
    // time. The next run's delta is made against it: unless it holds what the
    // volumes hold, it is left without data, and the next run stores the
    // file whole.
    if (split && localData &&
        (result != 1 || writer.GetInputCrc() != splitCrc || writer.GetInputSize() != splitSize)) {
        if (writer.DiscardLocal() != ZIP_OK)
            return 2;
        CArchiveEntryWriter stub(*this, &m_Local, nullptr, 0);
        if (stub.Open(entryName, info, level, 0) != ZIP_OK || stub.Close() != ZIP_OK)
            return 2;
        return result;
    }
    if (writer.Close() != ZIP_OK)
        result = 2;
    // What was read is stored; that it may not be the file as it was at one
    // moment is said.
    if (result == 1 && changed)
        NoteChangedWhileRead(sourcePath);
    // The owner is the one of what was read.
    if (result == 1 && !rebuiltSize && !m_OwnerRecorded)
        RecordOwner(sourcePath, st);
    return result;
}

int CZipOps::IsDeltaWanted(CFileToBackupInfo* file, CZipEntryInfo* previous)
{
    CDirInfo* set = m_pSet;
    if (m_Previous.GetCurrentFileInfo(previous) != UNZ_OK || previous->uncompressedSize == 0)
        return 0;
    int64_t size = (int64_t)file->status.st_size;
    // The delta format counts in 32 bits.
    if (size >= (int64_t)0xFFFFFFFFll || previous->uncompressedSize >= 0xFFFFFFFFull)
        return 0;
    if (size > (int64_t)previous->uncompressedSize + kMaxDeltaGrowth)
        return 0;

    // Deltas behind the newest whole version: a long or heavy chain makes
    // restores slow, so the file is stored whole again.
    CBackedUpFileInfo* known = GetEngineRunData(*set).backedFiles.FindFile(file->path);
    // New permissions or a new owner and the time of the newest version: the
    // bytes are taken for the same, and a delta of them would be thrown away
    // for the file stored whole (see TryDelta).
    const CBackedFileVersionInfo* newest = known ? known->LastVersion() : nullptr;
    if (newest && (int64_t)newest->Time() == (int64_t)file->status.st_mtime &&
        HasNewModeOrOwner(*newest, file->status))
        return 0;
    if (known) {
        std::vector<CBackedFileVersionInfo*> versions;
        for (CBackedFileVersionInfo* v = known->FirstVersion(); v; v = v->Next())
            versions.push_back(v);
        int deltas = 0;
        uint64_t deltaBytes = 0;
        for (size_t i = versions.size(); i-- > 0;) {
            if (!versions[i]->isDelta || versions[i]->kind == BACKED_KIND_DELETED)
                break;
            deltas++;
            deltaBytes += versions[i]->Size();
        }
        if (deltas > kMaxDeltaChain || deltaBytes > 2 * (uint64_t)size)
            return 0;
    }
    return 1;
}

int CZipOps::TryDelta(CFileToBackupInfo* file, const char* entryName, int* result)
{
    CDirInfo* set = m_pSet;
    CZipEntryInfo previous;
    if (!IsDeltaWanted(file, &previous))
        return 0;
    int64_t size = (int64_t)file->status.st_size;

    CDirInfo::ReportStatusId(set, TXT_BACKUP_STATUS_MAKING_DELTA);
    KString deltaPath;
    int64_t createMs = 0;
    bool changed = false;
    struct stat read = {};
    // A worker may have made it already.
    int made = m_Workers ? m_Workers->TakeDelta(file->path, &deltaPath, &createMs, &changed, &read) : -1;
    if (made < 0) {
        deltaPath = GetTempFolder() + GetFileNamePart(file->path) + kDeltaSuffix;
        int64_t startMs = GetMonotonicMs();
        CPatchPreviousVersionCompressedFile old(&m_Previous, &previous);
        made = MakeDeltaOfTreeFile(GetEngineRunData(*set).tree, file->path, &old, deltaPath, &read, &changed);
        createMs = GetMonotonicMs() - startMs;
    }
    CDirInfo::ReportStatus703(set);
    // A delta that read the file while it changed, or the file as it is no
    // longer selected, describes a version that no single moment held, or
    // one whose status this entry would not record: the file is read once
    // more, for both archives, and stored whole.
    // (The selection keeps no change time: size and time are compared.)
    const bool selectedAsRead = read.st_size == file->status.st_size &&
                                read.st_mtim.tv_sec == file->status.st_mtim.tv_sec &&
                                read.st_mtim.tv_nsec == file->status.st_mtim.tv_nsec;
    if ((made == PATCH_RESULT_WRITTEN || made == PATCH_RESULT_NO_DIFFERENCES) && (changed || !selectedAsRead)) {
        RemoveFile(deltaPath);
        if (changed)
            NoteChangedWhileRead(file->path);
        return 0;
    }

    int64_t now = NowSeconds();
    if (made == PATCH_RESULT_NO_DIFFERENCES) {
        RemoveFile(deltaPath);
        // The same bytes with new permissions or a new owner: the storage
        // must learn them, so the file goes there whole.
        CBackedUpFileInfo* known = GetEngineRunData(*set).backedFiles.FindFile(file->path);
        const CBackedFileVersionInfo* newest = known ? known->LastVersion() : nullptr;
        if (newest && HasNewModeOrOwner(*newest, file->status))
            return 0;
        set->WriteLog("PATCH_INFO", KString().Format(Text(TXT_BACKUP_DELTA_UNCHANGED), entryName));
        *result = AddRebuiltLocalCopy(file, entryName, previous, nullptr);
        return 1;
    }
    if (made != PATCH_RESULT_WRITTEN) {
        RemoveFile(deltaPath);
        set->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_DELTA_FAILED), entryName,
                                                        (const char*)deltaPath));
        return 0;
    }
    int64_t deltaSize = GetFileSize64(deltaPath);
    if (deltaSize < 0 || deltaSize > size * 3 / 4) {
        RemoveFile(deltaPath);
        return 0;
    }

    // The delta carries the file's time, and its entry the file's size: the
    // catalogs then show the file unchanged since this version, and a later
    // change of size alone is seen as in a file stored whole.
    SetFileTimes(deltaPath, now, (int64_t)file->status.st_mtime);
    struct stat deltaStat = file->status;
    deltaStat.st_size = deltaSize;
    deltaStat.st_nlink = 1;
    int64_t startMs = GetMonotonicMs();
    KString deltaName = KString(entryName) + kDeltaSuffix;
    const uint64_t rebuiltSize = (uint64_t)size;
    int stored = AddFile(deltaPath, deltaName, deltaStat, 1, -1, &rebuiltSize);
    if (stored != 1) {
        RemoveFile(deltaPath);
        *result = 2;
        return 1;
    }
    *result = AddRebuiltLocalCopy(file, entryName, previous, deltaPath);
    RemoveFile(deltaPath);
    int64_t storeMs = GetMonotonicMs() - startMs;
    KString fileSize, patchSize;
    fileSize.Format("%I64d", size);
    patchSize.Format("%I64d", deltaSize);
    set->WriteLog("PATCH_INFO", KString().Format(Text(TXT_BACKUP_DELTA_STORED), entryName, (const char*)fileSize,
                                                 (const char*)patchSize, (int)createMs, (int)storeMs));
    return 1;
}

int CZipOps::AddRebuiltLocalCopy(CFileToBackupInfo* file, const char* entryName, const CZipEntryInfo& previous,
                                 const char* deltaPath)
{
    CDirInfo* set = m_pSet;
    CPatchFileHeader header;
    CPatchBlockList edits;
    if (deltaPath) {
        CPatchAPIFile delta;
        if (!delta.Open(deltaPath, 1) || !delta.ReadBlocks(&header, &edits))
            return 2;
    } else {
        header.oldCrc = header.newCrc = previous.crc;
    }
    const struct stat& st = file->status;
    int level = set->GetEffectiveCompressLevel();
    if (set->fSkipCompressed && IsStoreOnlyExtension(entryName))
        level = 0;
    CZipNewEntryInfo info;
    info.time = (int64_t)st.st_mtime;
    info.internalAttributes = GetUserEntryAttributes(entryName, ENTRY_KIND_FILE);
    info.externalAttributes = (uint32_t)st.st_mode;
    int result = 1;
    {
        CArchiveEntryWriter writer(*this, &m_Local, nullptr, 1);
        if (writer.Open(entryName, info, level, (uint64_t)st.st_size >= kWideEntrySize ? 1 : 0) != ZIP_OK)
            return 2;
        CPatchPreviousVersionCompressedFile old(&m_Previous, &previous);
        CPatch patch;
        int applied = patch.ApplyToSink(&old, header, &edits, [&](const unsigned char* data, uint64_t length) {
            while (length > 0) {
                unsigned piece = (unsigned)std::min<uint64_t>(length, ARCHIVE_READ_PIECE);
                if (writer.Write(data, piece) != ZIP_OK)
                    return false;
                CDirInfo::ReportProgress(set, STATUS_BYTES_WRITTEN, (intptr_t)piece);
                data += piece;
                length -= piece;
            }
            return true;
        });
        if (writer.Close() != ZIP_OK || applied != PATCH_RESULT_APPLIED)
            result = 2;
    }
    if (result == 1 && !m_OwnerRecorded)
        RecordOwner(file->path, st);
    return result;
}

int CZipOps::StoreFile(CFileToBackupInfo* file)
{
    CDirInfo* set = m_pSet;
    KString entryName = m_CurrentEntryName.IsEmpty() ? KString(file->path) : m_CurrentEntryName;
    bool isFolder = S_ISDIR(file->status.st_mode);
    uint64_t size = isFolder ? 0 : (uint64_t)file->status.st_size;

    if (NeedsNextVolume(size) && !set->NextVolume(*this))
        return 2;

    int keepLocal = set->HasNoStorage();
    if (m_PatchMode)
        keepLocal = !IsNoRecompressExtension(file->path);

    if (!isFolder && keepLocal && m_PatchMode && m_Volume.IsOpen() && S_ISREG(file->status.st_mode) &&
        !IsFurtherHardLink(file->status, nullptr) && m_PreviousOpen && file->IsInPreviousArchive(m_Previous)) {
        int result = 1;
        if (TryDelta(file, entryName, &result))
            return result;
    }

    int localData = keepLocal;
    if (localData && m_AgeLimitDays > 0 &&
        (int64_t)file->status.st_mtime < NowSeconds() - (int64_t)m_AgeLimitDays * 86400)
        localData = 0;
    return AddFile(file->path, entryName, file->status, 1, localData);
}

void CZipOps::RecordOwner(const char* path, const struct stat& st)
{
    m_OwnerRecorded = 1;
    CFileSecurityManager* owners = GetEngineRunData(*m_pSet).securityManager;
    if (!owners)
        return;
    // The path is the selection's, which outlives the run's ownership
    // records: they keep it without a copy.
    if (!owners->AddFile(path, &st, 1)) {
        int e = errno;
        m_pSet->WriteLog(LOG_TAG_WARNING, KString().Format(Text(TXT_BACKUP_OWNER_NOT_RECORDED), path));
        m_pSet->WriteLog(LOG_TAG_WARNING, "> " + GetErrorText(e));
        m_pSet->WriteLog(LOG_TAG_WARNING, " ");
    }
}

int CZipOps::BackupFile(CFileToBackupInfo* file)
{
    CDirInfo* set = m_pSet;
    m_OwnerRecorded = 0;
    m_ChangeNoted = 0;
    // The processor clock is a system call: read only for the per-file log.
    clock_t started = m_LogEachFile ? clock() : 0;
    const char* path = file->path;
    KString entryName = m_CurrentEntryName.IsEmpty() ? KString(path) : m_CurrentEntryName;

    int result = set->RunUserCommands(set->aBeforeCommandFile, 0, path) ? 1 : 0;
    int putIntoArchive = 1;
    CBackupStorage* storage = set->m_StorageInfo.GetStorage();
    // A mirror copies a file by the path it is given: for a file of the
    // tree, the path of its descriptor opened below the tree's root, so that
    // what it copies is what was opened, never what a link leads to.
    CFd mirrored;
    KString mirrorPath(path);
    const int type = set->m_StorageInfo.storageType;
    bool replaced = false;
    int unopened = 0;   // why the entry could not be opened in the tree
    if (storage && storage->IsOpen() && (type == STORAGE_MIRROR || type == STORAGE_FTP_MIRROR) &&
        S_ISREG(file->status.st_mode)) {
        mirrored.Reset(GetEngineRunData(*set).tree.Open(path, O_RDONLY | O_NONBLOCK));
        struct stat now;
        if (mirrored.IsOpen() && fstat(mirrored.Get(), &now) == 0 && S_ISREG(now.st_mode))
            mirrorPath.Format("/proc/self/fd/%d", mirrored.Get());
        else if (mirrored.IsOpen() || errno == ENOTDIR || errno == ELOOP)
            replaced = true;
        else
            unopened = errno;
    } else if (storage && storage->IsOpen() && (type == STORAGE_MIRROR || type == STORAGE_FTP_MIRROR) &&
               S_ISLNK(file->status.st_mode)) {
        // A link's text is read by its name in its opened folder: a folder
        // above it swapped for a link cannot lead the read elsewhere.
        const char* slash = strrchr(path, '/');
        if (slash && slash[1]) {
            const std::string folder(path, (size_t)(slash - path + 1));
            mirrored.Reset(GetEngineRunData(*set).tree.Open(folder.c_str(), O_PATH | O_DIRECTORY));
            if (mirrored.IsOpen())
                mirrorPath.Format("/proc/self/fd/%d/%s", mirrored.Get(), slash + 1);
            else if (errno == ENOTDIR || errno == ELOOP)
                replaced = true;
            else
                unopened = errno;
        }
    }
    if (replaced) {
        result = LeaveOutReplaced(path);
        putIntoArchive = 0;
    } else if (unopened == ENOENT) {
        // Gone since it was selected: nothing to copy.
        result = 0;
        putIntoArchive = 0;
    } else if (unopened != 0) {
        // Never copied by its path, which might lead out of the tree now:
        // tried again as a busy file.
        SetFileState(*file, FILE_STATE_BUSY);
        return 3;
    } else if (storage && storage->IsOpen()) {
        KStringArray errors;
        if (!storage->MirrorFile(mirrorPath, entryName, file, &putIntoArchive, errors)) {
            struct stat st;
            if (LStat64(path, &st) == 0 && !IsReadableHere(path, st)) {
                SetFileState(*file, FILE_STATE_BUSY);
                return 3;
            }
            // The file is here and readable: the storage failed it (a full
            // server, a refused name, no data connection). An error with the
            // storage's own words, as for an archive it could not store.
            set->WriteLog(LOG_TAG_ERROR, KString().Format(Text(TXT_STORAGE_STORE_FAILED), path,
                                                          (const char*)entryName));
            set->WriteLogLines(LOG_TAG_ERROR, "> ", &errors);
            result = 0;
        }
    }
    if (result == 1 && putIntoArchive)
        result = StoreFile(file);

    if (result == 0 || result == 2) {
        SetFileState(*file, FILE_STATE_FAILED);
        GetEngineRunData(*set).filesLeftOut = true;
    } else if (result == 3) {
        SetFileState(*file, FILE_STATE_BUSY);
    } else if (GetFileState(*file) != FILE_STATE_FAILED) {
        if (!m_OwnerRecorded)
            RecordOwner(path, file->status);
        if (m_LogEachFile) {
            double seconds = (double)(clock() - started) / CLOCKS_PER_SEC;
            set->WriteLog("BACKUP FILE", KString().Format("%s ( %.03f sec. )", (const char*)entryName, seconds));
        }
        if (file->status.st_nlink > 1 && !S_ISDIR(file->status.st_mode)) {
            auto key = std::make_pair((uint64_t)file->status.st_dev, (uint64_t)file->status.st_ino);
            if (m_HardLinks.find(key) == m_HardLinks.end())
                m_HardLinks.emplace(key, std::string(path));
        }
        SetFileState(*file, FILE_STATE_STORED);
        CDirInfo::ReportProgress(set, STATUS_FILE_DONE, 0);
        set->RunUserCommands(set->aAfterCommandFile, 0, path);
    }
    return result;
}

// ---- CDirInfo: archive operations ----

namespace {

// Says that the set's journal could not be saved, with the system's reason,
// in a line of that tag.
void NoteJournalNotWritten(CDirInfo& set, const char* tag)
{
    int e = errno ? errno : EIO;
    set.WriteLog(tag, KString().Format(Text(TXT_BACKUP_JOURNAL_NOT_WRITTEN), GetErrorText(e).GetText()));
}

// Enters the run as ahead of the local archive before its first volume is
// queued: from then on the storage may hold versions the local archive does
// not until this run puts its own in place. 1, or 0 when the journal could
// not be saved (the volume must not be queued then).
int MarkRunAheadOnce(CDirInfo& set, CZipOps& context)
{
    if (context.m_RunAheadMarked)
        return 1;
    if (!MarkRunAhead(set, set.m_StorageArchiveName)) {
        NoteJournalNotWritten(set, LOG_TAG_ERROR);
        return 0;
    }
    context.m_RunAheadMarked = 1;
    return 1;
}

}  // namespace

void CDirInfo::MakeArchiveName(int64_t runTime)
{
    m_VolumePath.Empty();
    m_StorageArchiveName.Empty();
    if (!m_StorageInfo.IsConfigured())
        return;
    KString base;
    GetFileBaseName(base, ArxFileName);
    m_StorageArchiveName = FormatRunName(base, runTime);
    if (m_StorageArchiveName.IsEmpty())
        return;
    m_VolumePath = MakeQueueFilePath();
}

int CDirInfo::OpenArchive(CZipOps& context, const char* path, CZipFile& writer)
{
    RemoveFile(path);
    if (!writer.Open(path, 0))
        return 0;
    if (!StoreSmallFile(writer, m_DefinitionFilePath, "vxinfo.dsc")) {
        writer.Close(nullptr);
        RemoveFile(path);
        return 0;
    }
    return 1;
}

int CDirInfo::CloseArchive(CZipOps& context, CZipFile& writer)
{
    int ok = 1;
    KString securityPath = MakeTempFileName(nullptr);
    CFileSecurityManager* owners = GetEngineRunData(*this).securityManager;
    int written = 0;
    if (owners) {
        written = owners->WriteFile(securityPath);
        const std::vector<CFileSecurityManager::CWarning>& warnings = owners->GetWarnings();
        for (size_t i = 0; i < warnings.size(); i++)
            WriteLog(LOG_TAG_WARNING, KString().Format(Text(warnings[i].textId), (const char*)warnings[i].subject));
        owners->Clear();
    }
    // Every archive carries "vxinfo.sec", an empty one when no owner was
    // recorded: the restore looks for it. One that could not be written is
    // a failure, not an archive without owners.
    if (written < 0)
        ok = 0;
    else if (!written) {
        CFd empty(::open(securityPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!empty.IsOpen())
            ok = 0;
    }
    if (ok && !StoreSmallFile(writer, securityPath, "vxinfo.sec"))
        ok = 0;
    RemoveFile(securityPath);

    KString comment = Desc;
    comment.Replace("\r\n", "\n");
    comment.Replace("\n", "\r\n");
    if (writer.IsEntryOpen())
        writer.CloseEntry(nullptr);
    if (writer.Close(comment) != ZIP_OK)
        ok = 0;
    return ok;
}

int CDirInfo::NextVolume(CZipOps& context)
{
    int closed = CloseArchive(context, context.m_Volume);
    if (!closed) {
        RemoveFile(m_VolumePath);
        return 0;
    }
    // Entered first: a volume that is not queued leaves no marks for its
    // catalog behind.
    if (!MarkRunAheadOnce(*this, context)) {
        RemoveFile(m_VolumePath);
        return 0;
    }
    KString name;
    name.Format("%s.z%03d", (const char*)m_StorageArchiveName, context.m_VolumeCounter);
    NoteVolumeCatalogMarks(m_VolumePath,
                           CATALOG_VOLUME_MORE | (context.m_PieceContinues ? (unsigned)CATALOG_PIECE_CONTINUES : 0u));
    context.m_PieceContinues = 0;
    SendFile(m_VolumePath, name, 1);
    context.m_VolumeCounter++;
    // Every volume of the run keeps the name chosen for it at its start;
    // only the local file the next volume is written into is new.
    m_VolumePath.Empty();
    if (!m_StorageArchiveName.IsEmpty())
        m_VolumePath = MakeQueueFilePath();
    ReportStatus703(this);
    if (m_VolumePath.IsEmpty())
        return 0;
    return OpenArchive(context, m_VolumePath, context.m_Volume);
}

int CDirInfo::BackupFileList(CZipOps& context, CFilesToBackupArray& files, int flag)
{
    int64_t t0 = GetTime64();
    int64_t startMs = GetMonotonicMs();
    unsigned count = files.GetCount();
    int64_t limitMs = flag && perMaxBackupSessionTime > 0 ? (int64_t)perMaxBackupSessionTime * 60000 : 0;
    int64_t recent = t0 - kRecentSeconds;

    // Workers compress ahead of this thread, in the order of the passes below.
    std::vector<CFileToBackupInfo*> order;
    for (int which = count > kMaxSortedFileCount ? 0 : 1; which <= 2; which++) {
        for (unsigned i = 0; i < count; i++) {
            CFileToBackupInfo* file = files.GetAt(i);
            if (!file)
                break;
            bool isRecent = (int64_t)file->status.st_mtime > recent;
            if (file->IsMarked() && (which == 0 || (which == 1) == isRecent))
                order.push_back(file);
        }
        if (which == 0)
            break;
    }
    std::unique_ptr<CArchiveWorkers> workers = context.StartWorkers(order);
    order.clear();
    order.shrink_to_fit();
    context.m_Workers = workers.get();
    struct CWorkersDetach {
        CZipOps& context;
        ~CWorkersDetach() { context.m_Workers = nullptr; }
    } detach{context};

    // which: 0 every file, 1 the recent ones, 2 the older ones. 1 go on, 0
    // fatal, -1 cancelled.
    auto pass = [&](int which) -> int {
        for (unsigned i = 0; i < count; i++) {
            CFileToBackupInfo* file = files.GetAt(i);
            if (!file)
                break;
            bool isRecent = (int64_t)file->status.st_mtime > recent;
            if ((which == 1 && !isRecent) || (which == 2 && isRecent))
                continue;
            if (limitMs > 0 && IsTimeElapsed(startMs, limitMs))
                break;
            if (!file->IsMarked())
                continue;
            context.m_CurrentEntryName.Empty();
            if (context.m_Workers)
                context.m_Workers->Reached(file);
            int r = context.BackupFile(file);
            if (r == 2)
                return 0;
            if (!Poll(this))
                return -1;
        }
        return 1;
    };

    int r;
    if (count > kMaxSortedFileCount) {
        r = pass(0);
    } else {
        r = pass(1);
        if (r == 1) {
            bool olderLeft = false;
            for (unsigned i = 0; i < count && !olderLeft; i++) {
                CFileToBackupInfo* file = files.GetAt(i);
                olderLeft = file && file->IsMarked() && (int64_t)file->status.st_mtime <= recent;
            }
            // The recent files go to the storage in a volume of their own, sent
            // while the older ones are still being archived.
            if (olderLeft && context.m_Volume.IsOpen() &&
                (context.GetVolumeSize() > kEarlyVolumeSize || GetEngineRunData(*this).dropList.GetCount() > 0)) {
                if (!NextVolume(context))
                    return 0;
            }
            r = pass(2);
        }
    }
    if (r == 0)
        return 0;
    if (r < 0)
        return 1;

    ReportStatusId(this, TXT_BACKUP_STATUS_CHECKING_SKIPPED);
    for (unsigned i = 0; i < count; i++) {
        CFileToBackupInfo* file = files.GetAt(i);
        if (!file || !file->IsMarked())
            continue;
        unsigned state = GetFileState(*file);
        if (state == FILE_STATE_STORED)
            continue;
        // The run's last volume is queued after this: its catalog says that
        // the run did not store every selected file.
        GetEngineRunData(*this).filesLeftOut = true;
        WriteLog(state == FILE_STATE_NOT_TRIED ? "SKIP TIMEOUT" : "SKIP WAIT", file->path);
        // A file the run meant to store and could not: the run is not clean.
        if (state != FILE_STATE_NOT_TRIED)
            m_RunLog.warningFlag = 1;
        if (!S_ISDIR(file->status.st_mode))
            m_TotalBytes -= (int64_t)file->status.st_size;
    }
    return 1;
}

namespace {

// Steps of CDirInfo::WriteArchive.

// Where the new local archive is built: beside the old one when its folder
// has room for a copy and a tenth more (the final rename is then one step),
// else in the temporary folder.
bool BuildsBesideOldArchive(const KString& archivePath)
{
    int64_t oldSize = GetFileSize64(archivePath);
    if (oldSize < 0)
        oldSize = 0;
    MakeFolderOfPath(archivePath);
    uint64_t freeBytes = UINT64_MAX;
    KString folder = GetFolderOfPath(archivePath);
    if (!QueryDiskFreeSpace(folder.IsEmpty() ? "." : (const char*)folder, &freeBytes))
        freeBytes = UINT64_MAX;
    return freeBytes >= (uint64_t)oldSize + (uint64_t)oldSize / 10;
}

// Temporary files of runs that ended abruptly.
void RemoveLeftoverTempFiles(const CDirInfo& set)
{
    KStringArray leftovers;
    FindFiles(set.GetCatalogFolder(), "*.tmp", &leftovers, FIND_FILES | FIND_FULL_PATHS);
    for (int i = 0; i < leftovers.GetSize(); i++)
        RemoveFile(leftovers[i]);
}

// Previous versions that a delta may be made against: entries with data
// whose file is selected again, except files that the version history
// stores again to free an old session.
void MarkDeltaBases(CZipOps& context, CFilesToBackupArray& files, CEngineRunData& run)
{
    CQuickStringSearcher dropped(1);
    for (CVersionHistorySession* s = run.dropList.GetFirst(); s; s = run.dropList.GetNext())
        for (int i = 0; i < s->paths.GetSize(); i++)
            dropped.Add(s->paths[i], s);
    CZipEntryInfo info;
    for (int r = context.m_Previous.GoToFirstFile(); r == UNZ_OK; r = context.m_Previous.GoToNextFile()) {
        if (context.m_Previous.GetCurrentFileInfo(&info) != UNZ_OK)
            break;
        if (info.uncompressedSize == 0 || dropped.Find(info.name))
            continue;
        CFileToBackupInfo* file = files.Find(info.name);
        if (file)
            file->SetPreviousEntryIndex(context.m_Previous);
    }
}

// The volume archive, for a set whose storage is configured. 1, or 0 when
// it cannot be opened.
int OpenVolumeArchive(CDirInfo& set, CZipOps& context, CFilesToBackupArray& files)
{
    if (set.m_VolumePath.IsEmpty())
        return 1;
    context.m_PatchMode = set.IncBackupMode == 1 && !set.HasNoStorage() ? 1 : 0;
    if (context.m_PatchMode && context.m_PreviousBehind)
        set.WriteLog("PATCH_INFO", Text(TXT_BACKUP_LOCAL_ARCHIVE_BEHIND));
    if (context.m_PatchMode && set.m_Incremental && context.m_PreviousOpen)
        MarkDeltaBases(context, files, GetEngineRunData(set));
    CBackupStorage* storage = set.m_StorageInfo.GetStorage();
    if (!storage) {
        set.m_VolumePath.Empty();   // nothing to send it to
        return 1;
    }
    context.m_VolumeLimit = storage->GetPartSize();
    return set.OpenArchive(context, set.m_VolumePath, context.m_Volume);
}

// Deletions reach the storage as empty entries of kind "deleted", one per
// file under the name its versions carry. 1, or 0 when an entry cannot be
// written.
int WriteDeletionEntries(CDirInfo& set, CZipOps& context, CQuickStringSearcher& deletedNames)
{
    CBackupStorage* storage = set.m_StorageInfo.GetStorage();
    const KStringArray& names = deletedNames.GetStrings();
    int64_t now = GetTime64();
    for (int i = 0; i < names.GetSize(); i++) {
        if (deletedNames.Find(names[i]) != (void*)DELETED_NAME_ENTRY)
            continue;
        if (storage) {
            int put = 1;
            KStringArray errors;
            storage->MirrorFile(nullptr, names[i], nullptr, &put, errors);
        }
        CZipNewEntryInfo info;
        info.time = now;
        info.internalAttributes = GetUserEntryAttributes(names[i], ENTRY_KIND_DELETED);
        info.externalAttributes = 0;
        if (context.m_Volume.OpenNewEntry(names[i], info, 0, 0) != ZIP_OK ||
            context.m_Volume.CloseEntry(nullptr) != ZIP_OK)
            return 0;
    }
    return 1;
}

// The still valid entries of the previous local archive go into the new one.
// Entries of files stored again in this run are left out; a file that could
// not be stored this time keeps its previous entry. 1 or 0.
int CopyPreviousEntries(CDirInfo& set, CZipOps& context, CFilesToBackupArray& files,
                        CQuickStringSearcher& deletedNames)
{
    CDirInfo::ReportStatusId(&set, TXT_BACKUP_STATUS_COPYING_PREVIOUS);
    AddDeletedName(deletedNames, "vxinfo.dsc");
    AddDeletedName(deletedNames, "vxinfo.sec");
    CQuickStringSearcher stored(1);
    unsigned count = files.GetCount();
    for (unsigned i = 0; i < count; i++) {
        CFileToBackupInfo* file = files.GetAt(i);
        if (!file || !file->IsMarked() || GetFileState(*file) != FILE_STATE_STORED)
            continue;
        stored.Add(file->path, file);
        const char* bare = SkipLeadingSlash(file->path);
        if (bare != file->path)
            stored.Add(bare, file);
    }
    if (!context.m_Local.CopyEntriesFrom(context.m_Previous, &stored, &deletedNames,
                                         (int64_t)context.m_AgeLimitDays * 86400))
        return 0;
    CDirInfo::ReportStatus703(&set);
    return 1;
}

// Hands the last volume to the senders, named as the storage expects it
// (".z001"... when the archive is cut into parts). 1, or 0 when the run
// could not be entered as ahead of the local archive (nothing is queued).
int SendLastVolume(CDirInfo& set, CZipOps& context)
{
    if (set.m_VolumePath.IsEmpty())
        return 1;
    if (!MarkRunAheadOnce(set, context))
        return 0;
    KString name = set.m_StorageArchiveName;
    if (context.m_VolumeLimit != 0)
        name.Format("%s.z%03d", (const char*)set.m_StorageArchiveName, context.m_VolumeCounter);
    // Only a run that wrote all its volumes gets here: its last catalog says
    // so, and a restore from downloaded catalogs can tell a run that stopped.
    NoteVolumeCatalogMarks(set.m_VolumePath, CATALOG_VOLUME_LAST);
    set.SendFile(set.m_VolumePath, name, 1);
    set.m_VolumePath.Empty();
    return 1;
}

}  // namespace

int CDirInfo::WriteArchive(CFilesToBackupArray& files, CQuickStringSearcher& deletedNames, int flag)
{
    CEngineRunData& run = GetEngineRunData(*this);
    bool beside = BuildsBesideOldArchive(ArxFileName);

    CZipOps context(this);
    if (!context.HasBuffers())
        return TXT_BACKUP_NO_MEMORY;
    // After a failure nothing of this run stays: the temporary local archive
    // goes with the context, the volume file here. The old archive is kept.
    run.archiveFailure.Empty();
    auto fail = [&](int error) {
        context.m_Local.Close(nullptr);
        context.m_Volume.Close(nullptr);
        // The reason goes with the error: the first archive that failed.
        run.archiveFailure = context.m_Volume.GetFailure().IsEmpty() ? context.m_Local.GetFailure()
                                                                      : context.m_Volume.GetFailure();
        if (!m_VolumePath.IsEmpty())
            RemoveFile(m_VolumePath);
        m_VolumePath.Empty();
        return error;
    };
    int previousUnreadable =
        m_Incremental && FileExists(ArxFileName) && !context.m_PreviousOpen && !context.m_PreviousBehind;

    RemoveLeftoverTempFiles(*this);
    // Beside the archive under a name of the set's own, so that the set's
    // next run can tell a half-written one of a killed run.
    if (beside)
        context.m_LocalTempPath = MakeLocalArchiveTempPath(ArxFileName);
    if (context.m_LocalTempPath.IsEmpty())
        context.m_LocalTempPath = MakeTempFileName(beside ? (const char*)ArxFileName : nullptr);
    if (!OpenArchive(context, context.m_LocalTempPath, context.m_Local)) {
        run.archiveFailure = context.m_Local.GetFailure();
        return TXT_BACKUP_ARCHIVE_FAILED;
    }
    if (!OpenVolumeArchive(*this, context, files))
        return fail(TXT_BACKUP_ARCHIVE_FAILED);
    // The run is unfinished until its archive is complete: its volumes go to
    // the storage one by one meanwhile.
    KString runName = context.m_Volume.IsOpen() ? m_StorageArchiveName : KString();
    // Not entered, a run that stops is offered as a finished one; it goes
    // on, and says so.
    if (!runName.IsEmpty() && !MarkRunBegun(*this, runName))
        NoteJournalNotWritten(*this, LOG_TAG_WARNING);

    context.m_AgeLimitDays = !HasNoStorage() && context.m_PatchMode ? 20 : 0;
    context.m_LogEachFile = KStrToInt(CVXConfDatabase::GetValue("FullBackupProtocol"));
    if (context.m_Volume.IsOpen() && !WriteDeletionEntries(*this, context, deletedNames))
        return fail(TXT_BACKUP_ARCHIVE_FAILED);

    int loop = BackupFileList(context, files, flag);

    if (context.m_Volume.IsOpen()) {
        if (!CloseArchive(context, context.m_Volume))
            return fail(TXT_BACKUP_ARCHIVE_FAILED);
    }
    if (run.securityManager)
        run.securityManager->Clear();

    if (!loop || !Poll(this))
        return fail(loop ? 0 : TXT_BACKUP_ARCHIVE_FAILED);

    ReportStatus703(this);
    if (context.m_PreviousOpen && !CopyPreviousEntries(*this, context, files, deletedNames))
        return fail(TXT_BACKUP_ARCHIVE_CLOSE_FAILED);
    if (!CloseArchive(context, context.m_Local))
        return fail(TXT_BACKUP_ARCHIVE_CLOSE_FAILED);

    if (!SendLastVolume(*this, context))
        return fail(TXT_BACKUP_ARCHIVE_FAILED);
    // The local archive reaches the disk while the last volume is tested.
    int flushed = FlushFileToDisk(context.m_LocalTempPath);
    int flushError = flushed ? 0 : errno;
    WaitForSenders(1);
    if (context.m_PreviousOpen) {
        context.m_Previous.Close();
        context.m_PreviousOpen = 0;
    }

    // An archive that could not be read is kept aside rather than lost.
    if (previousUnreadable)
        ::rename(ArxFileName, ArxFileName + ".bad");
    if (!CommitArchiveFile(context.m_LocalTempPath, ArxFileName, flushed)) {
        int e = flushError ? flushError : errno;
        run.archiveFailure.Format("%s (%s)", (const char*)ArxFileName, GetErrorText(e ? e : EIO).GetText());
        return TXT_BACKUP_ARCHIVE_FAILED;
    }
    context.m_LocalTempPath.Empty();
    // Left entered, the run is offered as one that did not finish, and the
    // next run makes no deltas: nothing is lost, but it is said.
    if ((!runName.IsEmpty() || context.m_PreviousBehind) && !MarkRunFinished(*this, runName))
        NoteJournalNotWritten(*this, LOG_TAG_WARNING);
    return 0;
}

int CDirInfo::WriteArchiveOnly(CQuickStringSearcher& deletedNames)
{
    ResetRunState();
    KString definition = AddTempFile(nullptr);
    int result = TXT_BACKUP_ARCHIVE_FAILED;
    if (SaveDefinitionFile(definition, nullptr)) {
        m_DefinitionFilePath = definition;
        CFilesToBackupArray none;
        result = WriteArchive(none, deletedNames, 0);
    }
    ResetRunState();
    delete m_pEngineRunData;
    m_pEngineRunData = nullptr;
    return result;
}
