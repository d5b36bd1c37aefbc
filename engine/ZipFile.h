// CZipFile writes the program's zip archives: every backup archive volume and
// the zipped log of a mail report. One object writes one archive, one entry at
// a time; CUnzFile (engine/UnzFile.h) reads them back.
//
// The records and the archive dialect are described in engine/ZipFormat.h,
// which the writer and the reader share.
//
// Results. The zip layer speaks in codes, the calls that wrap whole jobs in
// 1/0, and the two must not be mixed up (ZIP_OK is 0, which is "failed" in
// the other convention):
//   - codes, 0 (ZIP_OK / UNZ_OK) on success, negative on failure: the ZIP_*
//     codes below, the UNZ_* codes of engine/UnzFile.h, or a negative zlib
//     code passed through. OpenNewEntry(Ex), WriteEntryData, CloseEntry,
//     Close; every CUnzFile navigation and entry call. ReadCurrentFile gives
//     a byte count (0 at the end) or a negative code; DeflateStep may also
//     give Z_STREAM_END (1).
//   - 1 done / 0 failed: CZipFile::Open, CopyEntriesFrom, CopyRawEntry,
//     CreateZipArchive, CreateZipFromFiles; CUnzFile::Open,
//     ExtractCurrentFile; IsOpen and IsEntryOpen as yes/no.
//   - 0 / -1 (a short write, errno from the system call): FlushWriteBuffer.
//
// Writes are gathered: local headers, entry data and central records go into
// buffers of the object and reach the archive (and the spill file) in large
// writes, so a run of many small files does not cost several system calls
// each. A failed write is therefore reported by the call that flushes it
// (a later entry, CloseEntry or Close), still with the archive's path and the
// system's reason in GetFailure; an archive is complete on disk only after
// Close.
//
// A CZipFile is used by one thread at a time; it holds no lock.
#pragma once

#include <vector>

#include <cstdint>

#include <zlib.h>

#include "engine/ZipFormat.h"
#include "foundation/Compression.h"
#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/MemoryBlock.h"

class CUnzFile;
class CQuickStringSearcher;

// Result codes of the writer.
enum : int {
    ZIP_OK = 0,
    ZIP_ERRNO = -1,          // a write or seek failed
    ZIP_BADCALL = -100,      // no name, entry already open, no entry open, archive not open
    ZIP_NOMEMORY = -101,     // allocation failed, or a central record could not be kept
};

// Entries per archive volume: the archive run starts a new volume here.
int GetMaxZipEntryCount();

// The text past one leading '/'.
const char* SkipLeadingSlash(const char* path);

// The caller's description of a new entry.
struct CZipNewEntryInfo {
    int64_t time = 0;                  // Unix time in seconds
    uint16_t internalAttributes = 0;   // the archive run stores the link kind
    uint32_t externalAttributes = 0;   // the archive run stores st_mode
};

class CZipFile {
public:
    CZipFile();
    virtual ~CZipFile();   // closes without a comment
    CZipFile(const CZipFile&) = delete;
    CZipFile& operator=(const CZipFile&) = delete;

    // Forgets everything (descriptors still open are closed unchecked, no
    // entry, empty directory); Close is the checked end of an archive.
    void Reset();

    // Creates or truncates the archive (mode 0600); a symbolic link at path is
    // refused, never written through. With centralInMemory 0 the
    // central directory is spilled to a temporary file, so memory does not
    // grow with the number of entries. 1 on success, 0 on failure.
    int Open(const char* path, int centralInMemory);
    int IsOpen() const { return m_Fd.IsOpen(); }
    int IsEntryOpen() const { return m_EntryOpen; }
    // The first file operation of this archive that failed, as "<path>
    // (<the system's reason>)": the archive or its spill file, with the errno
    // of the failed call ("No space left on device", "File too large").
    // Empty when none failed; kept past Close, cleared by the next Open.
    const KString& GetFailure() const { return m_Failure; }

    // Opens a new entry: level 0 stores, 1..9 deflate. wide selects 8-byte
    // size fields (the archive run asks for it for files of 2 GiB or more).
    // Names must be below 4096 bytes, extra fields and comments below 65536.
    // 0 or a result code (a negative zlib code when the compressor fails).
    int OpenNewEntry(const char* name, const CZipNewEntryInfo& info, int level, int wide);
    // rawSource (an entry of another archive, or null) marks a raw copy: the
    // method, CRC-32 and sizes come from it and no compressor is set up; the
    // caller writes the already compressed bytes.
    int OpenNewEntryEx(const char* name, const CZipNewEntryInfo& info, const CZipEntryInfo* rawSource,
                       int level, int wide, const void* localExtra, unsigned localExtraLength,
                       const void* centralExtra, unsigned centralExtraLength, const char* comment);
    // Feeds entry data (uncompressed, or raw bytes of a raw copy).
    int WriteEntryData(const void* data, unsigned length);
    // Finishes the entry and patches CRC-32 and sizes into its local header.
    // Pass the same rawSource as to OpenNewEntryEx.
    int CloseEntry(const CZipEntryInfo* rawSource = nullptr);
    // Drops the open entry as if it had never been opened: the archive is
    // cut back to where its local header began. 0 or a result code (the
    // archive is then lost, as after a failed write).
    int DiscardEntry();

    // Entries written so far (an entry whose closing failed counts too).
    int GetEntryCount() const { return m_EntryCount; }
    // The archive's size as it stands: every byte handed to it so far,
    // written or still gathered, and the open entry's pending output.
    uint64_t GetWrittenSize() const { return (uint64_t)m_Position + m_PendingOutput; }

    // Appends the central directory and the end record, closes the archive
    // and resets the object (also on failure). A comment too long for the
    // reader's search window is cut. -100 with an entry open (then nothing is
    // closed).
    int Close(const char* comment = nullptr);

    // Copies raw every entry of source whose name is in neither skip set (a
    // null set skips nothing). Entries older than maxAge seconds (0: no
    // limit) become empty stubs. 1 on success, 0 on failure.
    int CopyEntriesFrom(CUnzFile& source, CQuickStringSearcher* skip1, CQuickStringSearcher* skip2,
                        int64_t maxAge);
    // Copies one entry, the current entry of source described by info.
    int CopyRawEntry(CUnzFile& source, const CZipEntryInfo& info, unsigned char* buffer, int64_t maxAge);

    // Lower-level steps, public because the archive run drives an open
    // entry's stream, buffer and counters itself when it feeds one file into
    // two archives.
    // Writes the whole output buffer when it is full. 0 or -1.
    int FlushWriteBuffer();
    // One compressor step over m_Stream's input (deflate, or a plain copy for
    // a stored entry). 0, Z_STREAM_END, or a negative code.
    int DeflateStep(int flush);

    // The open entry's stream. total_in and total_out are the entry's
    // uncompressed and compressed sizes (64-bit on this platform).
    z_stream m_Stream = {};
    int m_DeflateActive = 0;
    uint64_t m_PendingOutput = 0;      // bytes waiting in m_Buffer
    unsigned char* m_Buffer = nullptr; // GetZipBufferSize() + 1 bytes while open
    int64_t m_LocalHeaderPos = 0;      // position of the open entry's local header
    unsigned char* m_CentralRecord = nullptr;   // the open entry's central record
    unsigned m_CentralRecordLength = 0;
    int m_Flag = 0;
    int m_Method = 0;
    int64_t m_Time = 0;
    uint32_t m_Crc = 0;                // running CRC-32 of the uncompressed data
    int m_Wide = 0;
    CFd m_Fd;                          // the archive; owns none when closed
    CDynamicMemoryBlock m_CentralDir;  // central records kept in memory
    CFd m_SpillFd;                     // central records spilled to a file, or none
    KString m_SpillPath;
    int m_EntryOpen = 0;
    int m_EntryCount = 0;
    CZLibMemoryManager m_MemoryManager;

private:
    // Appends to the archive through the gather buffer. 0 or ZIP_ERRNO.
    int WriteAll(const void* data, uint64_t length);
    // Writes the gathered bytes out. 0 or ZIP_ERRNO.
    int FlushGathered();
    // Writes length bytes at offset of the archive, in the gather buffer
    // when they are still there. 0 or ZIP_ERRNO.
    int PatchAt(const void* data, size_t length, int64_t offset);
    // Appends a central record to the spill buffer (and the spill file when
    // it is full). 0 or ZIP_NOMEMORY.
    int SpillCentralRecord(const unsigned char* record, unsigned length);
    int FlushSpill();
    // Records the first failure on path with errno as it stands.
    void NoteFailure(const char* path);

    KString m_OpenPath;   // the archive's path while it is open
    KString m_Failure;
    // Steps of OpenNewEntryEx. Method, flag, time, widths and counters of
    // the new entry.
    void BeginEntryState(const CZipNewEntryInfo& info, const CZipEntryInfo* rawSource, int level, int wide);
    // The entry's central record in m_CentralRecord (completed by
    // CloseEntry). 0 or ZIP_NOMEMORY.
    int MakeCentralRecord(int version, CZipHeaderFields fields, const CZipNewEntryInfo& info, const char* name,
                          const void* extra, unsigned extraLength, const char* comment, size_t commentLength);
    // Local header, name and local extra field. 0 or ZIP_ERRNO.
    int WriteLocalHeader(int version, CZipHeaderFields fields, const char* name, const void* extra,
                         unsigned extraLength);
    // The raw deflate stream of a compressed entry. 0 or a zlib code.
    int StartCompressor(int level);
    // Drops an open entry without finishing it (destructor only).
    void AbandonEntry();
    int m_RawCopy = 0;                 // the open entry is a raw copy
    int64_t m_Position = 0;            // where the next byte of the archive goes
    int m_WriteFailed = 0;             // a write failed: the archive is lost
    // Bytes handed to the archive and not yet written: the last
    // m_Gathered.size() bytes before m_Position.
    std::vector<unsigned char> m_Gathered;
    std::vector<unsigned char> m_SpillGathered;   // central records not yet spilled
};

// Writes files into a new archive (central directory in memory, level 5,
// narrow sizes). names gives the entry names, one per file; stripLeadingSlash
// drops one leading '/' from each. The archive is removed after any failure.
// 1 or 0.
int CreateZipArchive(const char* archivePath, const KStringArray& files, const KStringArray& names,
                     int stripLeadingSlash, const char* comment);
// The same with the file paths as names, leading '/' stripped.
int CreateZipFromFiles(const char* archivePath, const KStringArray& files, const char* comment);
