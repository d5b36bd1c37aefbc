// CUnzFile reads the archives that CZipFile writes (format in
// engine/ZipFormat.h), and plain zip archives without zip64 records: it finds
// the end record, walks the central directory, checks an entry's local header
// against its central record and delivers the entry's bytes with a running
// CRC-32. The archive run uses it to copy unchanged entries and to read
// previous versions; the restore side extracts files with it.
//
// Archives are untrusted input: counts, lengths and offsets read from them are
// checked against the file before they size a buffer or a loop. A damaged
// record gives UNZ_DAMAGED, a CRC mismatch at the end of an entry UNZ_CRCERROR;
// neither is ever reported as success. An entry whose name the reader cannot
// hold (too long, or with a zero byte) is refused by itself: navigation and
// GetCurrentFileInfo give UNZ_REFUSED for it (the name buffer holds the
// name's start, for messages), it cannot be opened, and GoToNextFile goes on
// past it.
//
// Archives past 4 GiB keep only the low 32 bits of their offsets. The reader
// rebuilds the high bits: the central directory ends where the end record
// begins, and local headers rise in central-directory order.
//
// Local headers and entry data are read through a window of the file: a walk
// through the entries in their order (a test of the whole archive) reads the
// file in large sequential pieces, while a reader that jumps to single
// entries reads about what each of them needs. One inflate stream is kept
// from entry to entry.
//
// One thread at a time per object; no lock.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "engine/ZipFormat.h"
#include "foundation/Compression.h"
#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/MemoryBlock.h"

// Result codes of the reader.
enum : int {
    UNZ_OK = 0,
    UNZ_ERRNO = -1,          // a seek or read failed
    UNZ_BADCALL = -100,      // wrong call or bad index
    UNZ_NOMEMORY = -101,
    UNZ_NOMORE = -102,       // no further (or previous) entry
    UNZ_DAMAGED = -103,      // damaged archive or record
    UNZ_CRCERROR = -104,     // CRC mismatch at the end of an entry
    UNZ_REFUSED = -105,      // an entry passed over: its name does not fit the
                             // name buffer or holds a zero byte
};

class CUnzFile {
public:
    CUnzFile();
    virtual ~CUnzFile();   // Close
    CUnzFile(const CUnzFile&) = delete;
    CUnzFile& operator=(const CUnzFile&) = delete;

    // Zeroes counters and positions, empties the cache, forgets the tables.
    void Reset();

    // Opens an archive and makes its first entry current. 1 or 0. An archive
    // without entries does not open.
    int Open(const char* path);
    // Closes an open entry and the archive. Always 1.
    int Close();

    int IsOpen() const { return m_Fd.IsOpen(); }
    int IsEntryOpen() const { return m_Read != nullptr; }
    int GetEntryCount() const { return (int)m_EntryCount; }
    KString GetComment() const { return m_Comment; }
    int GetCurrentFileIndex() const { return (int)m_CurrentIndex; }

    // Navigation; each reads the entry's central record. 0 or a code
    // (UNZ_REFUSED: the entry is current but refused; the walk may go on).
    int GoToFirstFile();
    int GoToNextFile();
    int GoToPreviousFile();
    int GoToFile(int index);
    // Finds an entry by name from the first one (strcmp, or without case).
    // When nothing matches the current entry stays where it was.
    int LocateFile(const char* name, int caseSensitive = 1);

    // Copy of the current entry's record; UNZ_DAMAGED without a current entry.
    int GetCurrentFileInfo(CZipEntryInfo* info) const;

    // Opens the current entry for reading (closing an open one first).
    int OpenCurrentFile();
    // Delivers up to length bytes: the count, 0 at the end, or a code.
    int ReadCurrentFile(void* buffer, unsigned length);
    // 0, UNZ_BADCALL without an open entry, UNZ_CRCERROR when the whole entry
    // was read and its CRC-32 differs.
    int CloseCurrentFile();

    // Writes the current entry into targetPath (folders made when missing).
    // 1 on success; 0 on any failure, including a CRC mismatch or damaged
    // data, and the target is removed then. buffer may be null.
    int ExtractCurrentFile(const char* targetPath, void* buffer, unsigned bufferSize);

    // Entry count, comment, and the sums of all entries' sizes.
    int GetArchiveInfo(int* entryCount, KString* comment, uint64_t* compressedTotal,
                       uint64_t* uncompressedTotal);
    // Bytes delivered from the open entry; -1 without one.
    int64_t TellCurrentFile() const;
    // 1 when no entry is open or nothing is left to deliver.
    int IsEndOfCurrentFile() const;
    // With a null buffer the size of the open entry's local extra field; else
    // reads up to size bytes of it and gives the count (or a code).
    int GetLocalExtraField(void* buffer, unsigned size);

    // Checks the current entry's local header against its central record.
    // Gives the local extra field's position and size and the data position,
    // all as absolute file positions (leading bytes included). 0 or a code.
    int CheckLocalHeader(int64_t* dataPos, int64_t* extraPos, uint32_t* extraSize);
    // The archive descriptor, for raw copies of entry data; it stays this
    // object's, valid until Close.
    int GetFileHandle() const { return m_Fd.Get(); }
    // Bytes in front of the archive proper (a prefix such as a stub).
    int64_t GetLeadingOffset() const { return m_LeadingOffset; }

private:
    struct CReadState;

    int ReadCurrentRecord();
    int LoadDirectoryChunk(uint64_t offset, uint64_t needed);
    void FreeTables();
    // The bytes of the file from absolute position pos on, at least need of
    // them (need <= the window's size), out of the window; when they are not
    // there, the window is filled from pos: a whole window when pos follows
    // closely on the window (the reader goes through the file in order),
    // else want bytes (need <= want). Null when the file holds fewer than
    // need bytes there, or no memory; *available gets the bytes from pos to
    // the end of the window.
    const unsigned char* FetchWindow(int64_t pos, uint64_t need, uint64_t want, uint64_t* available);
    void FreeReadState();

    CFd m_Fd;
    int m_CurrentValid;
    int m_CurrentRefused;              // the current entry is refused (see UNZ_REFUSED)
    uint64_t m_EntryCount;
    uint64_t m_CurrentIndex;
    int64_t m_LeadingOffset;
    int64_t m_CurrentLocalOffset;      // relative to the leading offset, high bits rebuilt
    uint64_t m_CurrentRecordSize;      // fixed part, name, extra field and comment
    uint64_t m_DirectorySize;
    int64_t m_EndRecordPos;
    int64_t m_DataEnd;                 // directory start, relative to the leading offset
    CDynamicMemoryBlock m_Cache;
    uint64_t m_CacheStart;             // directory offset of the cached chunk
    uint32_t* m_RecordOffsets;         // per entry, relative to the directory start
    int64_t* m_LocalOffsets;           // per entry, local header offset with rebuilt high bits
    uint64_t m_KnownCount;             // entries whose offsets are known
    int64_t m_NextLocalMinimum;        // where the next entry's local header may start at the earliest
    CZipEntryInfo m_Current;
    CReadState* m_Read;                // the open entry's state (m_State), null when none is open
    CReadState* m_State;               // kept from entry to entry, with its inflate stream
    unsigned char* m_Window;           // made at the first use
    int64_t m_WindowPos;               // absolute position of m_Window[0]
    uint64_t m_WindowLength;           // bytes valid in m_Window
    CZLibMemoryManager m_MemoryManager;
    KString m_Comment;
};
