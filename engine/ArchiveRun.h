// The archive run: turns the files selected for a backup run into archives.
//
// Two zip archives are written at once:
//  - the local archive, a temporary file that finally replaces the set's
//    archive file. It lists every file of the set: the set definition, the
//    files of this run, the entries of the previous local archive that are
//    still valid, and the ownership file. For a set with a storage most
//    entries are empty stubs (name, time and mode only); data is kept there
//    only where a later delta needs it;
//  - the volume archive, only for a set whose storage is configured: a file in
//    the send-queue folder that carries this run's files to the storage. It is
//    cut into volumes (the storage's part size), and each volume is handed to
//    the senders as soon as it is closed. A file too big for one volume
//    continues in the next volumes as continuation pieces: entries named
//    "<name>.dvpatch" whose data begins with a 16-byte head (magic and the
//    offset in the file where the piece begins).
// Each file is read once and compressed once; the same compressed bytes go to
// both archives. In patch mode a changed file goes to the storage as a delta
// against its previous version in the local archive.
//
// CZipOps is the context of one CDirInfo::WriteArchive call (defined in
// ArchiveRun.cpp with the other archive-run operations of CDirInfo). It is
// used by the thread that runs the set.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/DeltaEntryName.h"
#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "foundation/KString.h"

class CArchiveWorkers;
class CPreparedStream;
class CDirInfo;
class CFileToBackupInfo;

// States of a selected file in the archive run, kept in the low bits of the
// flags word of CFileToBackupInfo (the 0x80 mark is kept through every
// change).
enum : unsigned {
    FILE_STATE_NOT_TRIED = 0,
    FILE_STATE_BUSY = 1,
    FILE_STATE_STORED = 2,
    FILE_STATE_FAILED = 3,
    FILE_STATE_MASK = 0x7F,
};
unsigned GetFileState(const CFileToBackupInfo& file);
void SetFileState(CFileToBackupInfo& file, unsigned state);

// Internal attributes of archive entries: the kind of the entry (a file of
// the user's named like a delta also carries ENTRY_NAME_NOT_DELTA, see
// engine/DeltaEntryName.h).
enum : uint16_t {
    ENTRY_KIND_FILE = 0,       // file or folder
    ENTRY_KIND_SYMLINK = 1,    // data: the link's target text
    ENTRY_KIND_HARDLINK = 2,   // data: the path of the file stored first
    ENTRY_KIND_DELETED = 4,    // no data: the file was deleted
};

// Head of a continuation piece: two 32-bit magic words, then the 64-bit
// offset of the piece in the file, all little-endian.
enum : uint32_t {
    CONTINUATION_MAGIC_1 = 0xc92d79a4,
    CONTINUATION_MAGIC_2 = 0x659af3e1,
    CONTINUATION_HEAD_SIZE = 16,
};
// Writes the head for offset into head.
void MakeContinuationHead(unsigned char head[16], uint64_t offset);

// Size of the read buffer and of the compression buffer (120 % of a piece, so
// that the deflate output of one piece always fits).
enum : unsigned {
    ARCHIVE_READ_PIECE = 0x20000,
    ARCHIVE_COMPRESS_BUFFER = 157286,
};

// 1 when fstat of a file after it was read says other than before: its
// size, its modification time or its status change time differ. The bytes
// read may then mix the file before and after a change.
int IsChangedSince(const struct stat& before, const struct stat& after);

// Extension tests (after the last '.', without case).
// Store-only list of the archive run (files that are compressed already).
int IsStoreOnlyExtension(const char* path);
// Files whose deltas are not worth making, kept only on the storage.
int IsNoRecompressExtension(const char* path);

class CZipOps {
public:
    explicit CZipOps(CDirInfo* set);
    ~CZipOps();

    CZipOps(const CZipOps&) = delete;
    CZipOps& operator=(const CZipOps&) = delete;

    // 1 when the read and compression buffers could be had.
    int HasBuffers() const { return m_ReadBuffer && m_CompressBuffer; }

    // Stores one selected file: per-file commands, the storage's mirror
    // offer, the data (patch mode or whole), the owner record. 1 stored, 0
    // failed, 2 fatal (the run stops), 3 busy (the file could not be opened
    // for another reason than that it is gone).
    int BackupFile(CFileToBackupInfo* file);
    // Patch mode or whole file. 1, 0 (gone), 2 (fatal), 3 (busy).
    int StoreFile(CFileToBackupInfo* file);
    // Stores sourcePath (with the status st) as entryName: into the volume
    // archive when toVolume, and into the local archive, with data when
    // localData is 1, as an empty entry when it is 0, not at all when -1. A file bigger than the split
    // threshold goes into the volumes as continuation pieces first. 1, 0
    // (gone), 2 (fatal), 3 (busy); 1 also after a cancel. rebuiltSize (a
    // delta's entry only): the size of the file the delta rebuilds, recorded
    // in the volume entry's extra field; without it entryName is the name of
    // a file of the user's, marked as such when it ends like a delta's
    // (engine/DeltaEntryName.h).
    int AddFile(const char* sourcePath, const char* entryName, const struct stat& st, int toVolume, int localData,
                const uint64_t* rebuiltSize = nullptr);

    // 1 when the volume archive must change before a file of fileSize bytes.
    int NeedsNextVolume(uint64_t fileSize);
    // Bytes written to the open volume so far.
    uint64_t GetVolumeSize();
    // 1 when a file of this status is a further name of a file stored
    // earlier in this run (same device and inode); *firstPath gets that
    // file's path.
    int IsFurtherHardLink(const struct stat& st, KString* firstPath);

    CDirInfo* m_pSet;
    // When not empty, the next entry is stored under this name.
    KString m_CurrentEntryName;
    int m_LogEachFile;
    // Local entries older than this many days get no data (0: no limit).
    int m_AgeLimitDays;
    CZipFile m_Local;
    CZipFile m_Volume;
    CUnzFile m_Previous;
    int m_PreviousOpen;
    // The previous local archive is there but left unread: a run that
    // stopped may have stored more than it holds (backupset/RunJournal.h).
    int m_PreviousBehind = 0;
    // This run is entered as ahead of the local archive (before its first
    // volume was queued).
    int m_RunAheadMarked = 0;
    int m_PatchMode;
    KString m_LocalTempPath;
    uint64_t m_VolumeLimit;
    int m_VolumeCounter;
    // The volume being closed ends inside a file that goes on in the next
    // one (its catalog says so); NextVolume clears it.
    int m_PieceContinues = 0;
    unsigned char* m_ReadBuffer;
    unsigned char* m_CompressBuffer;
    // Workers compressing ahead of this thread, or null (one thread).
    CArchiveWorkers* m_Workers = nullptr;

    // Starts the workers of a run on the files it will store in this order
    // (after the volume archive is open); null when the run has one thread
    // or nothing for them.
    std::unique_ptr<CArchiveWorkers> StartWorkers(const std::vector<CFileToBackupInfo*>& order);

private:
    friend class CArchiveEntryWriter;
    // opened: the file's descriptor, taken over (null: opened by path).
    // *readCrc and *readSize get the CRC-32 (updated from its value) and
    // size of what the pieces hold.
    int AddSplitFile(const char* sourcePath, const char* entryName, const struct stat& st, CFd* opened,
                     uint32_t* readCrc, uint64_t* readSize);
    // Looks at a selected entry of the tree again, below its root and
    // through no link (foundation/TreeOpener.h): *now gets its status from
    // what was opened, a regular file its descriptor in *fd or a worker's
    // stream (deflated at level) in *prepared. A file that became a link is
    // taken as the link; an entry that became something else, or whose
    // folder did, is left out with a warning. 1, 0 (gone or left out), 3
    // (cannot be opened).
    int LookAgain(const char* path, const struct stat& selected, int level, struct stat* now, CFd* fd,
                  std::unique_ptr<CPreparedStream>* prepared);
    // Warns that path was replaced while the run read it; 0.
    int LeaveOutReplaced(const char* path);
    // Records the owner of the file at path (the selection's text, kept
    // without a copy) with the open volume; a failure is a warning.
    void RecordOwner(const char* path, const struct stat& st);
    // The owner of the file being backed up is recorded already.
    int m_OwnerRecorded = 0;
    // Warns, once for the file being backed up, that path changed while it
    // was read (it is stored as read).
    void NoteChangedWhileRead(const char* path);
    // The file being backed up was named as changed while it was read.
    int m_ChangeNoted = 0;
    // Prepares the run's deflate stream for a new entry at level 1..9.
    int BeginDeflate(int level);
    int TryDelta(CFileToBackupInfo* file, const char* entryName, int* result);
    // The local archive's entry of a file whose delta was stored (or that
    // had none: deltaPath null) rebuilt from the previous entry and the
    // delta, not read from the file again: the next run's delta is then
    // made against the very bytes a restore rebuilds. 1 or 2 (fatal).
    int AddRebuiltLocalCopy(CFileToBackupInfo* file, const char* entryName, const CZipEntryInfo& previous,
                            const char* deltaPath);
    // 1 when StoreFile's delta for file (its previous entry current in
    // m_Previous) is worth trying; *previous gets that entry's record.
    int IsDeltaWanted(CFileToBackupInfo* file, CZipEntryInfo* previous);

    z_stream m_Deflate;
    int m_DeflateLevel;   // level the stream was made for, 0 when none
    struct CInodeKeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const
        {
            return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
        }
    };
    // Files of this run with more than one link: (device, inode) -> path.
    std::unordered_map<std::pair<uint64_t, uint64_t>, std::string, CInodeKeyHash> m_HardLinks;
};
