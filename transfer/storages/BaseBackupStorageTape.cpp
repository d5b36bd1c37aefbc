/*
 * Stores, finds, fetches and lists files on a tape, each a header block, data padded to whole
 * blocks and a closing filemark. DoOpen loads the medium and reads its label; BeginSession starts
 * a worker that erases the tape or winds it to the end, and PutFile stops it before appending. For
 * reading, FindFirst rewinds, FindNext keeps the accepted header in m_CurrentHeader, and
 * GetFoundFile must follow directly, because it reads on from where the tape stands. m_AtFileStart
 * tells whether the next read begins a tape file, m_NeedFilemark whether a mark must be written
 * before the next file.
 */
#include "transfer/storages/BaseBackupStorageTape.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "backupset/DirInfo.h"
#include "backupset/ConfDatabase.h"
#include "engine/FilesToBackup.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "foundation/Threads.h"

namespace {

// Data moves in pieces of this size through one buffer per call.
constexpr int kPieceSize = 102400;

// Rounds up to whole tape blocks: with 512-byte blocks 100 gives 512, 512 stays 512 and 0 stays 0.
int PaddedLength(int64_t length)
{
    return (int)((length + kTapeBlockSize - 1) / kTapeBlockSize * kTapeBlockSize);
}

void AppendErrorNumber(KStringArray& errors, int error)
{
    errors.Add(GetErrorText(error).GetText());
}

}  // namespace

CBaseBackupStorageTape::CBaseBackupStorageTape(const CBackupStorageInfo& description) : CBackupStorage(description)
{
    memset(m_CurrentHeader, 0, sizeof m_CurrentHeader);
    memset(m_LabelBlock, 0, sizeof m_LabelBlock);
}

// The worker calls device operations, which are pure virtual by now, so a derived destructor has
// to close the storage before this one runs.
CBaseBackupStorageTape::~CBaseBackupStorageTape()
{
    StopWorker();
}

KString CBaseBackupStorageTape::GetDeviceErrorText(int error)
{
    if (error == ENOSPC)
        return CVXConfDatabase::GetText(TXT_TAPE_FULL);
    if (error == EROFS)
        return CVXConfDatabase::GetText(TXT_TAPE_WRITE_PROTECTED);
    return GetErrorText(error);
}

// Without an owner set the name is empty: PutFile then refuses to store, while ReadNextHeader
// accepts files of any set.
const char* CBaseBackupStorageTape::GetSetName() const
{
    CDirInfo* set = GetOwnerSet();
    return set ? set->Desc.GetText() : "";
}

// The result is the device's open flag, read after Close on the failure paths. Drive info, write
// protection and label are read for information only: a failure there does not fail the open.
int CBaseBackupStorageTape::DoOpen(KStringArray& errors)
{
    memset(m_CurrentHeader, 0, sizeof m_CurrentHeader);
    memset(m_LabelBlock, 0, sizeof m_LabelBlock);
    m_DriveInfo = TapeDriveInfo();
    m_AtFileStart = 1;
    m_NeedFilemark = 1;
    m_WorkerThreadId = 0;
    ReportStatusId(TXT_TAPE_LOADING);
    if (!OpenDevice(errors)) {
        Close();
        return IsDeviceOpen();
    }
    if (LoadMediaWithStatus(errors) != 0) {
        Close();
        return IsDeviceOpen();
    }
    GetDriveInfo();
    KStringArray unused;
    CheckWritable(unused);
    ReadLabel();
    return IsDeviceOpen();
}

void CBaseBackupStorageTape::DoClose()
{
    if (!IsOpen())
        return;
    // The rewind in ReleaseMedia needs the device, so it comes before CloseDevice.
    ReleaseMedia();
    CloseDevice();
}

int CBaseBackupStorageTape::LoadMediaWithStatus(KStringArray& errors)
{
    ReportStatusId(TXT_TAPE_LOADING);
    return LoadMedia(errors);
}

int CBaseBackupStorageTape::ReleaseMedia()
{
    ReportStatusId(TXT_TAPE_REWINDING);
    // The worker has to be finished before the rewind, or both threads would move the same tape.
    StopWorker();
    MoveToBegin();
    return UnloadMedia();
}

// Each step runs only when the one before returned 0, so a label is not written on a tape whose
// erase failed.
int CBaseBackupStorageTape::EraseAndLabel(const char* label)
{
    ReportStatusId(TXT_TAPE_ERASING);
    int result = MoveToBegin();
    if (!result)
        result = EraseMedia();
    if (!result)
        result = WriteLabel(label);
    if (!result)
        result = MoveToBegin();
    return result;
}

int CBaseBackupStorageTape::FormatAndLabel(const char* label)
{
    ReportStatusId(TXT_TAPE_FORMATTING);
    int result = MoveToBegin();
    if (!result)
        result = FormatMedia();
    if (!result)
        result = WriteLabel(label);
    if (!result)
        result = MoveToBegin();
    return result;
}

int CBaseBackupStorageTape::Tension()
{
    ReportStatusId(TXT_TAPE_RETENSIONING);
    return TensionMedia();
}

int CBaseBackupStorageTape::WriteLabel(const char* label)
{
    unsigned char block[kTapeLabelSize];
    BuildTapeLabelBlock(block, label, MakeTapeLabelId(GetTime64(), rand(), rand()));
    int result = MoveToBegin();
    if (result)
        return result;
    if (!WriteData(block, kTapeLabelSize))
        return GetWriteError();
    // The kept copy changes only after the block was written, so GetMediaLabel does not show a
    // label that failed to reach the tape.
    memcpy(m_LabelBlock, block, kTapeLabelSize);
    return WriteFilemark();
}

// A tape without a readable label is no error: m_LabelBlock simply keeps its content, which DoOpen
// has zeroed. The closing rewind puts the tape back at its start.
void CBaseBackupStorageTape::ReadLabel()
{
    if (MoveToBegin() != 0)
        return;
    unsigned char block[kTapeLabelSize];
    memset(block, 0, sizeof block);
    int filemark = 0, end = 0;
    KString label;
    uint64_t id = 0;
    if (ReadData(block, kTapeLabelSize, &filemark, &end) == kTapeLabelSize && ParseTapeLabelBlock(block, &label, &id))
        memcpy(m_LabelBlock, block, kTapeLabelSize);
    MoveToBegin();
}

int CBaseBackupStorageTape::GetMediaLabel(KString& out)
{
    out = GetTapeLabelText(m_LabelBlock);
    return !out.IsEmpty();
}

// Returns 0 only when the medium reports that it is not write-protected; a medium whose
// information cannot be read counts as protected. No text is added to errors.
int CBaseBackupStorageTape::CheckWritable(KStringArray& errors)
{
    TapeMediaInfo info;
    if (GetMediaInfo(&info) != 0)
        return 1;
    return (int)info.writeProtected;
}

// Answers only when the drive info has bit 0x200 of word 8 set and the media info can be read;
// otherwise returns 0 and leaves *out untouched.
int CBaseBackupStorageTape::GetFreeSpace(uint64_t* out)
{
    TapeMediaInfo info;
    if ((m_DriveInfo.words[8] & 0x200) && GetMediaInfo(&info) == 0) {
        *out = info.remaining;
        return 1;
    }
    return 0;
}

// Either bit of the mask in word 9 is enough to try the change. The other settings are copied from
// the drive info, so only word 1 differs. The result is what the drive info says after being read
// again, which need not be the value asked for.
int CBaseBackupStorageTape::SetHardwareCompression(int on)
{
    if (!(m_DriveInfo.words[9] & 0x80000200u))
        return GetHardwareCompression();
    TapeDriveSettings settings;
    settings.words[0] = m_DriveInfo.words[0];
    settings.words[1] = (uint32_t)on;
    settings.words[2] = m_DriveInfo.words[2];
    settings.words[3] = m_DriveInfo.words[3];
    settings.words[4] = m_DriveInfo.words[10];
    SetDriveInfo(&settings);
    GetDriveInfo();
    return GetHardwareCompression();
}

KString CBaseBackupStorageTape::GetLockName()
{
    // An empty name means that this description takes no storage lock.
    if ((uint32_t)TapeDevicePort == kNoLockPort)
        return KString();
    KString name;
    name.Format("TapeLock_%s_%s", TapeDeviceHost.GetText(), TapeDeviceName.GetText());
    return name;
}

// ---- the tape worker ----

int CBaseBackupStorageTape::TapeWorkerProc(void* arg)
{
    static_cast<CBaseBackupStorageTape*>(arg)->PrepareForAppend();
    return 0;
}

// Returns 1 without waiting for the worker, whose own result is not kept; a tape that cannot be
// positioned shows up when PutFile moves to the end itself.
int CBaseBackupStorageTape::BeginSession(KStringArray& errors)
{
    StopWorker();
    // Cleared before the worker starts, so a stop asked for at once is kept.
    m_StopFlag.store(0);
    m_WorkerThreadId = CThreadManager::StartThread(TapeWorkerProc, this, 0);
    return 1;
}

// Runs on the worker thread. The erase does not look at m_StopFlag, so StopWorker then waits until
// erasing and labelling are over.
void CBaseBackupStorageTape::PrepareForAppend()
{
    if (TapeDeviceEraseBeforeBackup) {
        EraseAndLabel(GetSetName());
        return;
    }
    ReportStatusId(TXT_TAPE_MOVING_TO_END);
    for (;;) {
        // Moving one filemark at a time lets a stop take effect between two files. A move that
        // fails is taken as the end of the files, and MoveToEnd then does the final positioning.
        if (MoveFilemarks(1) != 0) {
            MoveToEnd();
            return;
        }
        // The tape is left wherever it stands; PutFile, FindFirst and ReleaseMedia each position
        // it themselves after StopWorker.
        if (m_StopFlag.load())
            return;
    }
}

void CBaseBackupStorageTape::StopWorker()
{
    if (!m_WorkerThreadId)
        return;
    m_StopFlag.store(1);
    CThreadManager::WaitForThread(m_WorkerThreadId);
    // Clearing the id makes a second call return at once and lets BeginSession start a new worker.
    m_WorkerThreadId = 0;
}

// ---- storing ----

// Writes exactly size bytes of the open file, padded to whole blocks. 1, or
// 0 with the error text in *error; a file that is shorter or longer than
// its size at the start is an error, not a short or long entry.
int CBaseBackupStorageTape::WriteFileBody(int fd, uint64_t size, KString* error)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPieceSize]);
    if (!buffer) {
        *error = GetErrorText(12);
        return 0;
    }
    uint64_t done = 0;
    while (done < size) {
        int want = (int)std::min<uint64_t>(kPieceSize, size - done);
        int64_t got = ReadFully(fd, buffer.get(), (uint64_t)want);
        if (got != want) {
            *error = got < 0 ? GetErrorText(5) : KString("The file became shorter while it was written to the tape.");
            return 0;
        }
        // Only the last piece can need padding. A file of 102500 bytes goes out as 102400 bytes,
        // then 100 bytes padded with 412 zeros to 512. The padding fits because the buffer size is
        // itself a multiple of 512.
        int padded = PaddedLength(got);
        memset(buffer.get() + got, 0, (size_t)(padded - got));
        if (!WriteData(buffer.get(), padded)) {
            *error = GetDeviceErrorText(GetWriteError());
            return 0;
        }
        done += (uint64_t)got;
        ReportFileProgress(done);
    }
    // One more byte is asked for because the header already on the tape holds the old size; data
    // added since then would be missing from the entry.
    unsigned char extra;
    if (ReadFully(fd, &extra, 1) != 0) {
        *error = "The file grew while it was written to the tape.";
        return 0;
    }
    return 1;
}

int CBaseBackupStorageTape::PutFile(const char* localPath, const char* storageName, const char* messageText,
                                    KStringArray& errors)
{
    CFd file(localPath ? open(localPath, O_RDONLY | O_CLOEXEC) : -1);
    const int fd = file.Get();
    // Saved at once, since the status report and the wait for the worker may change errno.
    int openError = errno;
    ReportStatusId(TapeDeviceEraseBeforeBackup ? TXT_TAPE_ERASING : TXT_TAPE_MOVING_TO_END);
    StopWorker();

    KString error;
    int result = 0;
    struct stat st;
    const char* setName = GetSetName();
    int setLength = (int)strlen(setName);
    TapeFileHeader header;
    header.setName = setName;
    header.fileName = GetFileNamePart(storageName ? storageName : "");
    unsigned char block[kTapeHeaderSize];
    int deviceError = 0;
    // The checks run in order and the first failure ends the chain. Everything about the local
    // file, the header included, is settled before the tape is moved, so a bad name or missing
    // file writes nothing.
    if (setLength < 1 || setLength >= kTapeHeaderSetSize)
        error = "Invalid Backup Set description.";
    else if (fd < 0)
        error = GetErrorText(openError == ENOENT ? 2 : openError);
    else if (fstat(fd, &st) != 0)
        error = GetErrorText(2);
    else if ((header.size = (uint64_t)st.st_size, header.time = GetTime64(), !BuildTapeFileHeader(block, header)))
        error = "The file name is too long for a tape file header.";
    else if ((deviceError = MoveToEnd()) != 0 || (m_NeedFilemark && (deviceError = WriteFilemark()) != 0))
        error = GetDeviceErrorText(deviceError);
    else {
        ReportStatusId(TXT_STORAGE_STORING_FILE);
        if (!WriteData(block, kTapeHeaderSize))
            error = GetDeviceErrorText(GetWriteError());
        else
            result = WriteFileBody(fd, header.size, &error);
        // From the header on, the tape file is always closed with a filemark.
        int markError = WriteFilemark();
        // When both the data and the mark failed, the data error is added first and the mark's
        // error after it, so neither is lost.
        if (markError) {
            if (!error.IsEmpty())
                errors.Add(error.GetText());
            error = GetDeviceErrorText(markError);
            result = 0;
        } else {
            // DoOpen sets the flag, so a mark goes in front of the first file. It is cleared only
            // when a closing mark was written, which then also separates the next file.
            m_NeedFilemark = 0;
        }
    }
    if (!error.IsEmpty()) {
        errors.Add(error.GetText());
        result = 0;
    }
    return result;
}

// ---- listing and fetching ----

int CBaseBackupStorageTape::FindFirst(int refresh)
{
    StopWorker();
    return MoveToBegin() == 0;
}

// A result of 0 with *endHit set means that nothing more can be read; 0 without it means that this
// tape file is not wanted and the next one may be tried.
int CBaseBackupStorageTape::ReadNextHeader(unsigned char* header, int* filemarkHit, int* endHit)
{
    // After a header was read the tape stands inside that file, so its data is skipped up to the
    // filemark. If the last read already hit the mark, skipping again would lose a whole file.
    if (!m_AtFileStart && MoveFilemarks(1) != 0) {
        *endHit = 1;
        return 0;
    }
    int n = ReadData(header, kTapeHeaderSize, filemarkHit, endHit);
    if (n == -1) {
        *endHit = 1;
        return 0;
    }
    if (n != kTapeHeaderSize)
        return 0;
    TapeFileHeader parsed;
    if (!ParseTapeFileHeader(header, &parsed) || !IsSafeTapeFileName(parsed.fileName.GetText()))
        return 0;
    const char* setName = GetSetName();
    return !*setName || strcmp(setName, parsed.setName.GetText()) == 0;
}

int CBaseBackupStorageTape::FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData)
{
    if (cancel && cancel(userData))
        return 0;
    // Goes past labels, foreign sets and unreadable headers until a file fits, the tape ends or
    // the caller cancels. The cancel callback is asked again after each rejected file.
    for (;;) {
        int filemark = 0, end = 0;
        if (ReadNextHeader(m_CurrentHeader, &filemark, &end)) {
            TapeFileHeader parsed;
            ParseTapeFileHeader(m_CurrentHeader, &parsed);
            out.Clear();
            out.m_Name = parsed.fileName;
            out.m_Stat.st_size = (off_t)parsed.size;
            out.m_Stat.st_atime = out.m_Stat.st_mtime = out.m_Stat.st_ctime = (time_t)parsed.time;
            return 1;
        }
        if ((cancel && cancel(userData)) || end)
            return 0;
    }
}

// Needs a preceding FindNext that returned 1, with the tape not moved since. On failure the local
// file stays behind with whatever was written.
int CBaseBackupStorageTape::GetFoundFile(const char* localPath, KStringArray& errors)
{
    TapeFileHeader parsed;
    if (!ParseTapeFileHeader(m_CurrentHeader, &parsed)) {
        AppendErrorNumber(errors, 2);
        return 0;
    }
    uint64_t remaining = parsed.size;
    CFd file(OpenFileHandle(localPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0, 0600));
    if (!file.IsOpen()) {
        AppendErrorNumber(errors, 2);
        return 0;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPieceSize]);
    int error = buffer ? 0 : 12;
    while (!error && remaining > 0) {
        int filemark = 0, end = 0;
        int n = ReadData(buffer.get(), kPieceSize, &filemark, &end);
        if (n < 0) {
            error = 5;
            break;
        }
        // Cuts off the padding: for 102500 bytes the second read may return 512, of which the last
        // 100 are written.
        uint64_t take = std::min<uint64_t>((uint64_t)n, remaining);
        if (!WriteFully(file.Get(), buffer.get(), take)) {
            error = 5;
            break;
        }
        remaining -= take;
        // Running into a filemark or the end, or getting nothing, stops the loop even when bytes
        // are still owed; the check below turns that into error 2.
        if (n == 0 || filemark || end)
            break;
    }
    if (!error && remaining > 0)
        error = 2;
    // The close is where a file system may report written data as lost.
    if (!file.Close() && !error)
        error = 5;
    if (error) {
        errors.Add(GetDeviceErrorText(error).GetText());
        return 0;
    }
    return 1;
}

namespace {

// What the first read of a tape file showed it to be.
enum class TapeFileKind { kUnnamed, kNamed, kLabel };

// Tries the header first, then the label. A label block counts only while nothing has been listed
// yet; later on the tape it is an unnamed file. kLabel is also the answer for an empty file, since
// both are left out of the list.
TapeFileKind ClassifyFirstRead(const unsigned char* data, int n, int filemarkHit, bool listEmpty,
                               CFoundFileInfo* entry)
{
    TapeFileHeader header;
    if (n >= kTapeHeaderSize && ParseTapeFileHeader(data, &header)) {
        entry->path.Format("%s/%s", header.setName.GetText(), header.fileName.GetText());
        entry->stat.st_size = (off_t)header.size;
        entry->stat.st_atime = entry->stat.st_mtime = entry->stat.st_ctime = (time_t)header.time;
        return TapeFileKind::kNamed;
    }
    KString label;
    uint64_t id = 0;
    if (n == kTapeLabelSize && listEmpty && ParseTapeLabelBlock(data, &label, &id))
        return TapeFileKind::kLabel;
    // A filemark straight away: an empty file, nothing to list.
    if (n == 0 && filemarkHit)
        return TapeFileKind::kLabel;
    return TapeFileKind::kUnnamed;
}

}  // namespace

int CBaseBackupStorageTape::ListTapeContents(int readWholeFiles, CFilesToBackupArray& list)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPieceSize]());
    if (!buffer)
        return 12;
    int error = MoveToBegin();
    if (error != 0)
        return error;
    ReportProgress(STATUS_TEXT_ID, TXT_RESTORE_READING_TAPE);
    for (;;) {
        CFoundFileInfo entry;
        entry.path = CVXConfDatabase::GetText(TXT_TAPE_UNNAMED_FILE);
        memset(&entry.stat, 0, sizeof entry.stat);
        TapeFileKind kind = TapeFileKind::kUnnamed;
        int64_t total = 0;
        int filemark = 0, end = 0;
        for (bool first = true;; first = false) {
            // A stop returns from inside the file, so the entry being read is not added, while
            // those before it stay in the list.
            if (ReportProgress(STATUS_POLL, 0) == 0)
                return 0;
            int n = ReadData(buffer.get(), kPieceSize, &filemark, &end);
            if (n < 0) {
                // An unreadable stretch: the rest of this file is skipped.
                // A tape that cannot even skip ends here (no endless loop).
                filemark = 1;
                // The filemark flag is set by hand because the skip has put the tape behind the
                // mark; a failed skip sets end instead and finishes the listing after this entry.
                end = MoveFilemarks(1) != 0;
                break;
            }
            // Nothing at all before the end of the data: no file there.
            if (first && n == 0 && end && !filemark)
                return 0;
            if (first)
                kind = ClassifyFirstRead(buffer.get(), n, filemark, list.GetCount() == 0, &entry);
            total += n;
            if (filemark || end)
                break;
            // One read is enough for the header. The skip is needed only when that read did not
            // reach the filemark itself, since the check above has then already left the loop.
            if (!readWholeFiles) {
                filemark = 1;
                end = MoveFilemarks(1) != 0;
                break;
            }
        }
        if (kind == TapeFileKind::kUnnamed) {
            time_t now = (time_t)GetTime64();
            // The count is of bytes on the tape, so it includes any padding and can be larger than
            // the file once was.
            entry.stat.st_size = readWholeFiles ? (off_t)total : 0;
            entry.stat.st_atime = entry.stat.st_mtime = entry.stat.st_ctime = now;
        }
        if (kind != TapeFileKind::kLabel)
            list.Add(entry, 0);
        // Goes on only from behind a filemark; without one there is no further file to start
        // reading.
        if (!filemark || end)
            return 0;
    }
}
