// The zip reader: end record, central directory walk, entry data.
#include "engine/UnzFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backupset/DirInfo.h"
#include "foundation/BoundedBytes.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"

namespace {

// The read window: 256 KB, a size at which sequential reads from the page
// cache cost little per byte. A fill counts as in order when it begins at
// most kWindowGap bytes after the window's end.
const uint64_t kWindowSize = 0x40000;
const uint64_t kWindowGap = 4096;
// ExtractCurrentFile allocates this much when its caller brings no buffer.
const unsigned kExtractBufferSize = 102400;
const uint64_t kCacheChunk = 102400;
const uint64_t kFourGiB = (uint64_t)1 << 32;
// A step of 1024 bytes plus the 4-byte overlap.
const int kSearchWindow = 1028;
const int64_t kSearchLimit = 0xFFFF;

// Finds the last end record within the last 0xFFFF bytes of the file.
// Windows of 1028 bytes are read backwards, each overlapping the one behind
// it by 4 bytes so that no signature is cut. Gives the position, or -1 when
// there is none.
int64_t FindZipEndRecord(int fd)
{
    // The seek only measures the file. The reads that follow name their own positions.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end <= 4)
        return -1;
    int64_t size = (int64_t)end;
    int64_t limit = size < kSearchLimit ? size : kSearchLimit;
    unsigned char window[kSearchWindow];
    // Starting at 4 makes the first window the last 1028 bytes. With a 5000-byte file the windows
    // begin at 3972 and then 2948; the second ends at 3976, 4 bytes into the first.
    int64_t back = 4;
    while (back < limit) {
        back += 1024;
        if (back > limit)
            back = limit;
        int64_t start = size - back;
        int length = back < kSearchWindow ? (int)back : kSearchWindow;
        if (PReadFully(fd, window, (uint64_t)length, start) != length)
            return -1;
        // Scanning from the window's end, with the windows themselves taken from the file's end,
        // makes the last signature in the file win.
        for (int i = length - 4; i >= 0; i--) {
            uint32_t signature = 0;
            GetLittleEndianPtr(window + i, window + length, &signature);
            if (signature == ZIP_END_RECORD_SIGNATURE || signature == ZIP_EXTENDED_END_RECORD_SIGNATURE)
                return start + i;
        }
    }
    return -1;
}

}  // namespace

// Everything needed to go on reading one entry. The sizes, CRC and positions are copies taken by
// OpenCurrentFile, so moving the directory walk does not disturb an open entry. m_State owns the
// object until the archive is closed; m_Read points to it only while an entry is open.
struct CUnzFile::CReadState {
    z_stream stream;
    int inflateActive;            // stream is set up (kept from entry to entry)
    int64_t nextPos;              // next compressed byte, absolute
    int64_t extraPos;             // local extra field, absolute
    uint32_t extraSize;
    uint32_t crc;
    uint32_t expectedCrc;
    // Counted down when bytes are handed to the stream, not when they are consumed. Zero can
    // therefore still leave input waiting in avail_in.
    uint64_t compressedLeft;
    // Bytes still to be delivered. It caps each read, marks the end of the entry and tells
    // CloseCurrentFile whether the CRC covers the whole entry.
    uint64_t uncompressedLeft;
    uint64_t delivered;
    int method;
};

CUnzFile::CUnzFile()
    : m_Cache(0, 1024),
      m_RecordOffsets(nullptr),
      m_LocalOffsets(nullptr),
      m_Read(nullptr),
      m_State(nullptr),
      m_Window(nullptr),
      m_WindowPos(0),
      m_WindowLength(0)
{
    Reset();
}

// Close does not free the window, so one object can open several archives with the same buffer;
// only the destructor releases it.
CUnzFile::~CUnzFile()
{
    Close();
    std::free(m_Window);
}

// Returns the bookkeeping to "no archive" without releasing anything. The table pointers are
// simply dropped, so FreeTables has to run first or their memory is lost to the pool's user.
void CUnzFile::Reset()
{
    m_CurrentValid = 0;
    m_CurrentRefused = 0;
    m_EntryCount = 0;
    m_CurrentIndex = 0;
    m_LeadingOffset = 0;
    m_CurrentLocalOffset = 0;
    m_CurrentRecordSize = 0;
    m_DirectorySize = 0;
    m_DataEnd = 0;
    m_EndRecordPos = 0;
    m_Cache.SetSize(0);
    m_CacheStart = 0;
    m_KnownCount = 0;
    m_NextLocalMinimum = 0;
    m_WindowPos = 0;
    m_WindowLength = 0;
    m_RecordOffsets = nullptr;
    m_LocalOffsets = nullptr;
    m_Comment.Empty();
}

void CUnzFile::FreeTables()
{
    ZLibPoolFree(&m_MemoryManager, m_RecordOffsets);
    ZLibPoolFree(&m_MemoryManager, m_LocalOffsets);
    m_RecordOffsets = nullptr;
    m_LocalOffsets = nullptr;
}

// Gives 1 with the walk placed on the first entry, or 0 with the object closed. An archive opened
// earlier is closed first, even when the path turns out to be empty. Errors are gathered in err so
// that a single block at the end undoes a partial open.
int CUnzFile::Open(const char* path)
{
    Close();
    if (!path || !*path)
        return 0;
    m_Fd.Reset(OpenFileHandle(path, O_RDONLY, 0, 0));
    if (!m_Fd.IsOpen())
        return 0;

    int err = UNZ_OK;
    int64_t endPos = FindZipEndRecord(m_Fd.Get());
    unsigned char record[ZIP_END_RECORD_SIZE];
    CZipEndRecord end;
    uint64_t count = 0, directoryOffset = 0, commentLength = 0;
    if (endPos < 0 || PReadFully(m_Fd.Get(), record, sizeof(record), endPos) != (int64_t)sizeof(record) ||
        !GetZipEndRecord(record, record + sizeof(record), &end)) {
        err = UNZ_DAMAGED;
    } else {
        m_DirectorySize = end.directorySize;
        directoryOffset = end.directoryOffset;
        commentLength = end.commentLength;
        count = end.entriesTotal;
        // An archive split over several disks is refused: the counts for this disk and for the
        // whole must agree, and both disk numbers must be 0.
        if (end.entriesHere != end.entriesTotal || end.diskNumber != 0 || end.directoryDisk != 0)
            err = UNZ_DAMAGED;
        // Every central record takes at least 46 bytes: a count the directory
        // cannot hold is damage, and must not size the tables.
        if (m_DirectorySize == 0 || count == 0 || count * 46 > m_DirectorySize)
            err = UNZ_DAMAGED;
        // Without this check the unsigned subtraction that finds the directory's start would wrap
        // to a huge position.
        if ((uint64_t)endPos < m_DirectorySize)
            err = UNZ_DAMAGED;
    }
    if (err == UNZ_OK) {
        // The directory lies directly in front of the end record. Its stored
        // offset keeps only the low 32 bits, so the leading offset (bytes in
        // front of the archive) is what remains below 4 GiB.
        uint64_t directoryStart = (uint64_t)endPos - m_DirectorySize;
        if (directoryStart < directoryOffset)
            err = UNZ_DAMAGED;
        else
            m_LeadingOffset = (int64_t)((directoryStart - directoryOffset) & (kFourGiB - 1));
        // Counted from the archive's start, not the file's. A directory found at 5000 with a
        // stored offset of 4000 gives a leading offset of 1000 and a data end of 4000. One found
        // at 4 GiB + 500 with a stored 500 differs by exactly 4 GiB, which the mask turns into 0,
        // so the data end stays 4 GiB + 500.
        m_DataEnd = (int64_t)directoryStart - m_LeadingOffset;
        m_EndRecordPos = endPos;
        m_EntryCount = count;
    }
    // A comment that is shorter in the file than its recorded length fails the whole open.
    if (err == UNZ_OK && commentLength > 0) {
        KString comment;
        char* text = comment.OpenText((int)commentLength);
        if (PReadFully(m_Fd.Get(), text, commentLength, endPos + ZIP_END_RECORD_SIZE) != (int64_t)commentLength) {
            comment.CloseText(0);
            err = UNZ_DAMAGED;
        } else {
            comment.CloseText((int)commentLength);
            m_Comment = comment;
        }
    }
    if (err == UNZ_OK) {
        // One slot per entry in each table. The slots are not filled here: the walk writes them as
        // it reaches the entries, and m_KnownCount tells how many local offsets are valid.
        m_RecordOffsets = static_cast<uint32_t*>(ZLibPoolAlloc(&m_MemoryManager, (size_t)count * sizeof(uint32_t)));
        m_LocalOffsets = static_cast<int64_t*>(ZLibPoolAlloc(&m_MemoryManager, (size_t)count * sizeof(int64_t)));
        if (!m_RecordOffsets || !m_LocalOffsets)
            err = UNZ_NOMEMORY;
    }
    if (err == UNZ_OK) {
        // Reading the first record now proves that the directory really starts where it was
        // computed. A first entry refused for its name is no reason to refuse the archive.
        err = GoToFirstFile();
        if (err == UNZ_REFUSED)
            err = UNZ_OK;
    }
    if (err != UNZ_OK) {
        // The tables go before Reset, which forgets their pointers.
        FreeTables();
        m_Fd.Reset();
        Reset();
        return 0;
    }
    return 1;
}

// Safe order matters here: the open entry is let go, then the read state, then the descriptor and
// tables. The CRC verdict of an entry still open is dropped, so a caller who wants it calls
// CloseCurrentFile first.
int CUnzFile::Close()
{
    if (m_Read)
        CloseCurrentFile();
    FreeReadState();
    m_Fd.Reset();
    FreeTables();
    Reset();
    return 1;
}

// Fills the cache from this directory offset with at least the needed bytes, and up to 102400 when
// the directory has them. With 50000 bytes left it loads 50000; with plenty left it loads 102400
// for a need of 256 and 150000 for a need of 150000. The buffer may move, so pointers into the
// cache must be taken again afterwards.
int CUnzFile::LoadDirectoryChunk(uint64_t offset, uint64_t needed)
{
    // Compared by subtraction, so a large need cannot overflow a sum and pass.
    if (offset > m_DirectorySize || needed > m_DirectorySize - offset)
        return UNZ_DAMAGED;
    uint64_t length = m_DirectorySize - offset;
    if (length > kCacheChunk)
        length = needed > kCacheChunk ? needed : kCacheChunk;
    if (m_Cache.GetCapacity() < length && !m_Cache.Allocate(length))
        return UNZ_NOMEMORY;
    int64_t pos = m_EndRecordPos - (int64_t)m_DirectorySize + (int64_t)offset;
    if (PReadFully(m_Fd.Get(), m_Cache.GetData(), length, pos) != (int64_t)length) {
        // The failed read may have overwritten part of the old bytes. An empty cache keeps later
        // lookups from using them.
        m_Cache.SetSize(0);
        return UNZ_DAMAGED;
    }
    m_Cache.SetSize(length);
    m_CacheStart = offset;
    return UNZ_OK;
}

// Decodes the record at m_RecordOffsets[m_CurrentIndex] into m_Current; the callers set both index
// and offset beforehand. A refused entry still becomes the valid current one, because its size is
// known. After damage m_CurrentValid stays 0, which stops GoToNextFile.
int CUnzFile::ReadCurrentRecord()
{
    m_CurrentValid = 0;
    m_CurrentRefused = 0;
    if (!m_Fd.IsOpen() || m_CurrentIndex >= m_EntryCount)
        return UNZ_BADCALL;
    uint64_t offset = m_RecordOffsets[m_CurrentIndex];
    // 46 bytes is the smallest central record, so the first look at the cache covers at least that
    // much.
    if (offset > m_DirectorySize || m_DirectorySize - offset < 46)
        return UNZ_DAMAGED;
    uint64_t remaining = m_DirectorySize - offset;

    // Captures by reference, so it tests the cache as it stands at each call, including after a
    // reload.
    auto cached = [&](uint64_t n) {
        return offset >= m_CacheStart && offset + n <= m_CacheStart + m_Cache.GetSize();
    };
    // 256 bytes take in the fixed part and the usual short name with one lookup; near the
    // directory's end only what remains is asked for.
    uint64_t want = remaining < 256 ? remaining : 256;
    if (!cached(want)) {
        int err = LoadDirectoryChunk(offset, want);
        if (err != UNZ_OK)
            return err;
    }
    // The fixed part of the record, read within the directory bytes at hand:
    // a record cut short by the end of the directory is damage.
    const unsigned char* p = m_Cache.GetData() + (offset - m_CacheStart);
    const unsigned char* limit = p + want;
    uint32_t signature = 0;
    uint16_t versionMadeBy = 0, versionNeeded = 0, commentLength = 0, diskNumberStart = 0, internalAttributes = 0;
    uint32_t externalAttributes = 0, localOffset32 = 0;
    CZipHeaderFields fields;
    const unsigned char* q = GetLittleEndianPtr(p, limit, &signature);
    if (!q || signature != ZIP_CENTRAL_HEADER_SIGNATURE)
        return UNZ_DAMAGED;
    q = GetLittleEndianPtr(q, limit, &versionMadeBy);
    q = GetLittleEndianPtr(q, limit, &versionNeeded);
    q = GetZipHeaderFields(q, limit, versionNeeded, &fields);
    q = GetLittleEndianPtr(q, limit, &commentLength);
    q = GetLittleEndianPtr(q, limit, &diskNumberStart);
    q = GetLittleEndianPtr(q, limit, &internalAttributes);
    q = GetLittleEndianPtr(q, limit, &externalAttributes);
    q = GetLittleEndianPtr(q, limit, &localOffset32);
    if (!q)
        return UNZ_DAMAGED;
    // Measured instead of assumed to be 46, since the version needed decides the width of some
    // fields.
    int fixed = (int)(q - p);

    CZipEntryInfo& e = m_Current;
    e.versionMadeBy = versionMadeBy;
    e.versionNeeded = versionNeeded;
    e.flag = fields.flag;
    e.method = fields.method;
    e.time = fields.time;
    e.crc = fields.crc;
    e.compressedSize = fields.compressedSize;
    e.uncompressedSize = fields.uncompressedSize;
    e.nameLength = fields.nameLength;
    e.extraLength = fields.extraLength;
    e.commentLength = commentLength;
    e.diskNumberStart = diskNumberStart;
    e.internalAttributes = internalAttributes;
    e.externalAttributes = externalAttributes;

    // A record running past the directory is damage. A name that does not
    // fit the name buffer, or that holds a zero byte (it would read as a
    // shorter name), refuses only its own entry: the record's size is known,
    // so the walk goes on past it. The buffer then holds the name's start.
    uint64_t recordSize = (uint64_t)fixed + e.nameLength + e.extraLength + e.commentLength;
    if (recordSize > remaining)
        return UNZ_DAMAGED;
    // Leaves room for the closing zero. A name of exactly UNZ_NAME_BUFFER_SIZE bytes already loses
    // its last byte and is refused.
    const uint32_t kept = e.nameLength < (uint32_t)UNZ_NAME_BUFFER_SIZE ? e.nameLength
                                                                         : (uint32_t)UNZ_NAME_BUFFER_SIZE - 1;
    if (!cached((uint64_t)fixed + kept)) {
        int err = LoadDirectoryChunk(offset, (uint64_t)fixed + kept);
        if (err != UNZ_OK)
            return err;
        // The reload changed the cache's start and perhaps its buffer, so the old pointer no
        // longer leads to this record.
        p = m_Cache.GetData() + (offset - m_CacheStart);
    }
    if (!GetBytesPtr(p + fixed, m_Cache.GetData() + m_Cache.GetSize(), e.nameBuffer, kept))
        return UNZ_DAMAGED;
    e.nameBuffer[kept] = 0;
    e.name = e.nameBuffer;
    const int refused = kept < e.nameLength || std::memchr(e.nameBuffer, 0, kept) != nullptr;
    e.fileSize = 0;
    e.hasFileSize = 0;
    // A refused entry keeps hasFileSize at 0; its extra field is not looked at.
    if (!refused && e.extraLength > 0) {
        const uint64_t extraEnd = (uint64_t)fixed + e.nameLength + e.extraLength;
        if (!cached(extraEnd)) {
            int err = LoadDirectoryChunk(offset, extraEnd);
            if (err != UNZ_OK)
                return err;
            p = m_Cache.GetData() + (offset - m_CacheStart);
        }
        const unsigned char* extra = p + fixed + e.nameLength;
        e.hasFileSize = (uint32_t)FindZipFileSizeExtra(extra, extra + e.extraLength, &e.fileSize);
    }

    // Offsets keep only their low 32 bits. Local headers rise in directory
    // order, each at or after the end of the entry before it, so the first
    // value with these low bits from there on is the header's position. An
    // entry's position is rebuilt when the walk first reaches it.
    int64_t local;
    // The rebuilding below relies on a minimum that only moves forward, so an entry visited again
    // must take its stored position.
    if (m_CurrentIndex < m_KnownCount) {
        local = m_LocalOffsets[m_CurrentIndex];
    } else {
        local = (int64_t)localOffset32;
        // Up to 4 GiB of data the stored 32 bits are the whole position.
        if ((uint64_t)m_DataEnd > kFourGiB) {
            uint64_t minimum = (uint64_t)m_NextLocalMinimum;
            uint64_t candidate = (minimum & ~(kFourGiB - 1)) | localOffset32;
            // With a minimum of 0x1FFFFFF00 and stored bits 0x10, the first candidate is
            // 0x100000010. It lies below the minimum, so 4 GiB are added, giving 0x200000010,
            // provided that is still below the data's end.
            if (candidate < minimum && candidate + kFourGiB < (uint64_t)m_DataEnd)
                candidate += kFourGiB;
            local = (int64_t)candidate;
        }
        m_LocalOffsets[m_CurrentIndex] = local;
        m_KnownCount = m_CurrentIndex + 1;
        // A lower bound for the next header: the local extra field's length is not known here and
        // is left out. The compressed size is capped at m_DataEnd so that a damaged value cannot
        // overflow the signed sum.
        m_NextLocalMinimum = local + GetZipHeaderSizeOfVersion(0, (int)e.versionNeeded) + (int64_t)e.nameLength +
                             (int64_t)(e.compressedSize < (uint64_t)m_DataEnd ? e.compressedSize : (uint64_t)m_DataEnd);
    }
    m_CurrentLocalOffset = local;
    m_CurrentRecordSize = recordSize;
    m_CurrentValid = 1;
    m_CurrentRefused = refused;
    return refused ? UNZ_REFUSED : UNZ_OK;
}

int CUnzFile::GoToFirstFile()
{
    if (!m_Fd.IsOpen())
        return UNZ_BADCALL;
    m_CurrentIndex = 0;
    m_RecordOffsets[0] = 0;
    return ReadCurrentRecord();
}

// Finds the next record by adding the current record's size, so it needs a valid current entry.
// The new offset is stored before the index moves, because ReadCurrentRecord looks it up there. If
// that read fails, the index has already advanced and the entry is not valid.
int CUnzFile::GoToNextFile()
{
    if (!m_Fd.IsOpen() || !m_CurrentValid || m_CurrentIndex + 1 >= m_EntryCount)
        return UNZ_NOMORE;
    uint64_t next = m_RecordOffsets[m_CurrentIndex] + m_CurrentRecordSize;
    if (next > m_DirectorySize)
        return UNZ_DAMAGED;
    m_RecordOffsets[m_CurrentIndex + 1] = (uint32_t)next;
    m_CurrentIndex++;
    return ReadCurrentRecord();
}

// Needs no computation: the walk forward has already stored the offset of every earlier record.
int CUnzFile::GoToPreviousFile()
{
    if (!m_Fd.IsOpen() || m_CurrentIndex == 0)
        return UNZ_NOMORE;
    m_CurrentIndex--;
    return ReadCurrentRecord();
}

// An entry reached before is read directly; a later one is reached by walking record by record,
// since a record's offset follows only from those before it. The result is the target's own, so
// UNZ_REFUSED means the walk arrived at a refused entry.
int CUnzFile::GoToFile(int index)
{
    if (!m_Fd.IsOpen() || index < 0 || (uint64_t)index >= m_EntryCount)
        return UNZ_BADCALL;
    if ((uint64_t)index < m_KnownCount) {
        m_CurrentIndex = (uint64_t)index;
        return ReadCurrentRecord();
    }
    // Walk on from the furthest entry whose offset is known.
    m_CurrentIndex = m_KnownCount > 0 ? m_KnownCount - 1 : 0;
    if (m_KnownCount == 0)
        m_RecordOffsets[0] = 0;
    int err = ReadCurrentRecord();
    // Refused entries on the way are stepped over; anything else ends the walk.
    while ((err == UNZ_OK || err == UNZ_REFUSED) && m_CurrentIndex < (uint64_t)index)
        err = GoToNextFile();
    return err;
}

// Searches from the first entry and stops on the first match, leaving the walk there. Without a
// match it returns to the entry that was current before and gives UNZ_NOMORE, also when damage cut
// the search short.
int CUnzFile::LocateFile(const char* name, int caseSensitive)
{
    if (!m_Fd.IsOpen() || !m_CurrentValid)
        return UNZ_NOMORE;
    if (!name)
        return UNZ_BADCALL;
    uint64_t saved = m_CurrentIndex;
    int err = GoToFirstFile();
    while (err == UNZ_OK || err == UNZ_REFUSED) {
        int cmp = caseSensitive ? std::strcmp(m_Current.name, name) : StringCompareNoCase(m_Current.name, name);
        // A refused entry may hold only the start of its name, so an equal text is not taken as a
        // match.
        if (err == UNZ_OK && cmp == 0)
            return UNZ_OK;
        err = GoToNextFile();
    }
    GoToFile((int)saved);
    return UNZ_NOMORE;
}

// A refused entry is copied out too; UNZ_REFUSED tells the caller that its name is not to be
// relied on.
int CUnzFile::GetCurrentFileInfo(CZipEntryInfo* info) const
{
    if (!info)
        return UNZ_BADCALL;
    if (!m_Fd.IsOpen() || !m_CurrentValid)
        return UNZ_DAMAGED;
    *info = m_Current;
    return m_CurrentRefused ? UNZ_REFUSED : UNZ_OK;
}

// Checks the current entry's local header against its central record and gives the absolute file
// positions of its data and local extra field. Each output may be null.
int CUnzFile::CheckLocalHeader(int64_t* dataPos, int64_t* extraPos, uint32_t* extraSize)
{
    if (!m_Fd.IsOpen() || !m_CurrentValid)
        return UNZ_BADCALL;
    int version = (int)m_Current.versionNeeded;
    int fixed = GetZipHeaderSizeOfVersion(0, version);
    unsigned char header[64];
    int64_t headerPos = m_LeadingOffset + m_CurrentLocalOffset;
    // zlib's next_in may still point into the window, and a refill would replace the bytes it has
    // not read yet.
    if (m_Read) {
        // The open entry reads out of the window: it stays as it is.
        if (PReadFully(m_Fd.Get(), header, (uint64_t)fixed, headerPos) != (int64_t)fixed)
            return UNZ_DAMAGED;
    } else {
        // The header, its name and the entry's data are read at once, and a
        // few bytes more for the header of the entry after it.
        uint64_t want = (uint64_t)fixed + m_Current.nameLength + m_Current.extraLength + 64;
        want += m_Current.compressedSize < kWindowSize ? m_Current.compressedSize : kWindowSize;
        uint64_t available = 0;
        const unsigned char* at =
            FetchWindow(headerPos, (uint64_t)fixed, want < kWindowSize ? want : kWindowSize, &available);
        if (!at)
            return UNZ_DAMAGED;
        std::memcpy(header, at, (size_t)fixed);
    }
    // The field widths are the central record's: its version-needed value is
    // the one the entry was written with.
    const unsigned char* limit = header + fixed;
    uint32_t signature = 0;
    CZipHeaderFields local;
    const unsigned char* q = GetLittleEndianPtr(header, limit, &signature);
    q = SkipBytesPtr(q, limit, 2);   // version needed
    q = GetZipHeaderFields(q, limit, version, &local);
    if (!q || signature != ZIP_LOCAL_HEADER_SIGNATURE)
        return UNZ_DAMAGED;
    uint64_t nameLength = local.nameLength;
    uint64_t localExtra = local.extraLength;
    // The local header must repeat the central values. An entry that leaves its local CRC and
    // sizes at zero, with the real ones in a data descriptor, does not pass. The extra lengths are
    // not compared, as the two headers may carry different extra fields.
    if (local.method != m_Current.method || local.crc != m_Current.crc ||
        local.compressedSize != m_Current.compressedSize || local.uncompressedSize != m_Current.uncompressedSize ||
        nameLength != m_Current.nameLength)
        return UNZ_DAMAGED;
    int64_t extraAt = m_CurrentLocalOffset + fixed + (int64_t)nameLength;
    // Uses the local extra length: the central one could point into the middle of the data or the
    // extra field.
    int64_t dataAt = extraAt + (int64_t)localExtra;
    // The data must end before the central directory begins.
    if (dataAt > m_DataEnd || m_Current.compressedSize > (uint64_t)(m_DataEnd - dataAt))
        return UNZ_DAMAGED;
    if (dataPos)
        *dataPos = m_LeadingOffset + dataAt;
    if (extraPos)
        *extraPos = m_LeadingOffset + extraAt;
    if (extraSize)
        *extraSize = (uint32_t)localExtra;
    return UNZ_OK;
}

// Prepares the read state for the current entry without reading its data into the caller's hands.
// An entry still open is closed first and its CRC verdict dropped. m_Read is set last, so a
// failure leaves no entry open.
int CUnzFile::OpenCurrentFile()
{
    if (!m_Fd.IsOpen() || !m_CurrentValid)
        return UNZ_BADCALL;
    if (m_CurrentRefused)
        return UNZ_REFUSED;
    if (m_Read)
        CloseCurrentFile();
    if (m_Current.method != 0 && m_Current.method != Z_DEFLATED)
        return UNZ_DAMAGED;
    int64_t dataPos = 0, extraPos = 0;
    uint32_t extraSize = 0;
    int err = CheckLocalHeader(&dataPos, &extraPos, &extraSize);
    if (err != UNZ_OK)
        return UNZ_DAMAGED;

    // Created once per open archive and reused, so the inflate memory serves entry after entry.
    // The zeroed stream gives inflateInit2 defined fields to start from.
    if (!m_State) {
        void* memory = ZLibPoolAlloc(&m_MemoryManager, sizeof(CReadState));
        if (!memory)
            return UNZ_NOMEMORY;
        m_State = new (memory) CReadState;
        std::memset(&m_State->stream, 0, sizeof(m_State->stream));
        m_State->inflateActive = 0;
    }
    CReadState* state = m_State;
    // Drops input left from the previous entry; the first read then fetches from the new nextPos.
    state->stream.next_in = nullptr;
    state->stream.avail_in = 0;
    state->nextPos = dataPos;
    state->extraPos = extraPos;
    state->extraSize = extraSize;
    state->crc = 0;
    state->expectedCrc = m_Current.crc;
    state->compressedLeft = m_Current.compressedSize;
    state->uncompressedLeft = m_Current.uncompressedSize;
    state->delivered = 0;
    state->method = (int)m_Current.method;
    if (state->method == Z_DEFLATED) {
        int r;
        if (state->inflateActive) {
            r = inflateReset(&state->stream);
        } else {
            state->stream.zalloc = ZLibPoolCalloc;
            state->stream.zfree = ZLibPoolFree;
            state->stream.opaque = &m_MemoryManager;
            // Negative window bits select raw deflate data: zip entries carry no zlib header or
            // trailer.
            r = inflateInit2(&state->stream, -MAX_WBITS);
            // Set only on success, so that inflateEnd is not called for a stream that was never
            // set up.
            state->inflateActive = r == Z_OK;
        }
        // Never read through a stream that was not set up.
        if (r != Z_OK)
            return r == Z_MEM_ERROR ? UNZ_NOMEMORY : UNZ_DAMAGED;
    }
    m_Read = state;
    return UNZ_OK;
}

// Gives the number of bytes delivered, 0 at the end of the entry, or an error. A 250-byte entry
// read with a 100-byte buffer gives 100, 100, 50 and then 0. Input left in the stream is carried
// over to the next call. The CRC is only accumulated here; CloseCurrentFile judges it.
int CUnzFile::ReadCurrentFile(void* buffer, unsigned length)
{
    CReadState* s = m_Read;
    if (!s)
        return UNZ_BADCALL;
    if (length == 0)
        return 0;
    if (!buffer)
        return UNZ_BADCALL;
    // Never more than fits an int result.
    if (length > 0x40000000u)
        length = 0x40000000u;
    // The recorded size is a hard limit: a stream that would inflate to more cannot write past it.
    if ((uint64_t)length > s->uncompressedLeft)
        length = (unsigned)s->uncompressedLeft;
    if (length == 0)
        return 0;

    unsigned char* out = static_cast<unsigned char*>(buffer);
    s->stream.next_out = out;
    s->stream.avail_out = length;
    unsigned delivered = 0;
    while (s->stream.avail_out > 0) {
        if (s->stream.avail_in == 0 && s->compressedLeft > 0) {
            // zlib reads straight out of the window: what it holds from here
            // on, else a fill from here.
            uint64_t want = s->compressedLeft < kWindowSize ? s->compressedLeft : kWindowSize;
            uint64_t available = 0;
            // Asking for a single byte accepts whatever the window still holds. A refill happens
            // only when avail_in is 0, so no unread input is overwritten.
            const unsigned char* at = FetchWindow(s->nextPos, 1, want, &available);
            if (!at)
                return UNZ_ERRNO;
            // The window may run on into the next entry's header; those bytes must not reach the
            // stream.
            uint64_t n = available < s->compressedLeft ? available : s->compressedLeft;
            s->nextPos += (int64_t)n;
            s->compressedLeft -= n;
            s->stream.next_in = const_cast<unsigned char*>(at);
            s->stream.avail_in = (uInt)n;
        }
        if (s->method == 0) {
            // Stored data that ends before its size is reached is damage.
            if (s->stream.avail_in == 0)
                return UNZ_DAMAGED;
            // Stored data uses the stream's pointers and counters merely as cursors, so both
            // methods share the same refill code.
            unsigned n = s->stream.avail_in < s->stream.avail_out ? s->stream.avail_in : s->stream.avail_out;
            std::memcpy(s->stream.next_out, s->stream.next_in, n);
            s->crc = (uint32_t)crc32(s->crc, s->stream.next_out, n);
            s->stream.next_in += n;
            s->stream.avail_in -= n;
            s->stream.next_out += n;
            s->stream.avail_out -= n;
            s->uncompressedLeft -= n;
            s->delivered += n;
            delivered += n;
            continue;
        }
        // Remembered to compute the CRC over just the bytes this call produces and to recognise a
        // call that made no progress.
        unsigned char* before = s->stream.next_out;
        uInt inBefore = s->stream.avail_in;
        int r = inflate(&s->stream, Z_SYNC_FLUSH);
        unsigned produced = (unsigned)(s->stream.next_out - before);
        if (produced > 0)
            s->crc = (uint32_t)crc32(s->crc, before, produced);
        s->uncompressedLeft -= produced;
        s->delivered += produced;
        delivered += produced;
        if (r == Z_STREAM_END) {
            // The stream ended before the recorded size: damaged sizes or data.
            if (s->uncompressedLeft > 0)
                return UNZ_DAMAGED;
            return (int)delivered;
        }
        if (r == Z_BUF_ERROR || (r == Z_OK && produced == 0 && inBefore == s->stream.avail_in)) {
            // No progress: more input is needed, or the compressed bytes ran
            // out before the end of the stream.
            if (s->stream.avail_in == 0 && s->compressedLeft > 0)
                continue;
            return UNZ_DAMAGED;
        }
        // Negative zlib codes go to the caller unchanged. A positive one, such as a request for a
        // preset dictionary, is damage.
        if (r != Z_OK)
            return r < 0 ? r : UNZ_DAMAGED;
    }
    return (int)delivered;
}

// The CRC is judged only when the entry was read to its end. After 400 of 1000 bytes the running
// value covers just a part, so closing then gives UNZ_OK.
int CUnzFile::CloseCurrentFile()
{
    CReadState* s = m_Read;
    if (!s)
        return UNZ_BADCALL;
    int err = UNZ_OK;
    if (s->uncompressedLeft == 0 && s->crc != s->expectedCrc)
        err = UNZ_CRCERROR;
    // The stream lets go of the window, which other reads may now refill. m_State stays for the
    // next entry.
    s->stream.next_in = nullptr;
    s->stream.avail_in = 0;
    m_Read = nullptr;
    return err;
}

// Ends the inflate stream before its memory goes, as inflateEnd releases zlib's own blocks through
// the same memory manager. The explicit destructor call matches the placement new in
// OpenCurrentFile.
void CUnzFile::FreeReadState()
{
    CReadState* s = m_State;
    if (!s)
        return;
    if (s->inflateActive)
        inflateEnd(&s->stream);
    s->~CReadState();
    ZLibPoolFree(&m_MemoryManager, s);
    m_State = nullptr;
}

// Gives a pointer to at least "need" bytes at an absolute position, or null; "available" tells how
// many there are, which can exceed "want". The pointer holds only until the next fill.
const unsigned char* CUnzFile::FetchWindow(int64_t pos, uint64_t need, uint64_t want, uint64_t* available)
{
    *available = 0;
    if (pos < 0 || need > kWindowSize)
        return nullptr;
    const int64_t windowEnd = m_WindowPos + (int64_t)m_WindowLength;
    // With a window of 500 bytes at 1000, position 1400 and a need of 30 are served from memory
    // with 100 available. A need of 200 causes a new fill beginning at 1400.
    if (m_WindowLength > 0 && pos >= m_WindowPos && pos < windowEnd && (uint64_t)(windowEnd - pos) >= need) {
        *available = (uint64_t)(windowEnd - pos);
        return m_Window + (pos - m_WindowPos);
    }
    if (!m_Window) {
        m_Window = static_cast<unsigned char*>(std::malloc(kWindowSize));
        if (!m_Window)
            return nullptr;
    }
    // After a window over bytes 0 to 262144, position 265000 is a gap of 2856 and gets a full
    // fill. Position 300000 counts as a jump and reads only what is wanted.
    const bool inOrder = m_WindowLength > 0 && pos >= m_WindowPos && pos <= windowEnd + (int64_t)kWindowGap;
    uint64_t length = inOrder ? kWindowSize : (want < need ? need : want);
    if (length > kWindowSize)
        length = kWindowSize;
    // Nothing past the end record is ever needed.
    const int64_t fileEnd = m_EndRecordPos + ZIP_END_RECORD_SIZE;
    if (pos < fileEnd && (uint64_t)(fileEnd - pos) < length)
        length = (uint64_t)(fileEnd - pos);
    // Close to the end the cap can fall below the need; the read itself then decides whether the
    // bytes exist.
    if (length < need)
        length = need;
    // The read overwrites the buffer, so the window counts as empty until it has succeeded.
    m_WindowLength = 0;
    int64_t n = PReadFully(m_Fd.Get(), m_Window, length, pos);
    if (n < 0 || (uint64_t)n < need)
        return nullptr;
    m_WindowPos = pos;
    m_WindowLength = (uint64_t)n;
    *available = (uint64_t)n;
    return m_Window;
}

// Gives 1 only when the data was read, written, closed and matched its CRC. The target is created
// or emptied before the entry is opened, and a failure after that removes it, so an existing file
// there is not kept.
int CUnzFile::ExtractCurrentFile(const char* targetPath, void* buffer, unsigned bufferSize)
{
    if (!targetPath || !*targetPath || !m_Fd.IsOpen() || !m_CurrentValid)
        return 0;
    CFd fd(OpenFileHandleMakingFolder(targetPath, O_RDWR | O_CREAT | O_TRUNC, 0, 0));
    if (!fd.IsOpen())
        return 0;
    void* own = nullptr;
    if (!buffer || bufferSize == 0) {
        own = std::malloc(kExtractBufferSize);
        buffer = own;
        bufferSize = kExtractBufferSize;
    }
    // Also catches the case where the buffer could not be allocated.
    bool ok = buffer != nullptr && OpenCurrentFile() == UNZ_OK;
    while (ok) {
        int n = ReadCurrentFile(buffer, bufferSize);
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else if (!WriteFully(fd.Get(), buffer, (uint64_t)n))
            ok = false;
    }
    // A CRC mismatch is a failed extraction, never a success.
    if (m_Read && CloseCurrentFile() != UNZ_OK)
        ok = false;
    // Closing can be the first point at which a write error shows, so its result counts. It runs
    // after a failure too.
    if (!fd.Close())
        ok = false;
    std::free(own);
    if (!ok) {
        RemoveFile(targetPath);
        return 0;
    }
    return 1;
}

// Sums the sizes by walking the whole directory, refused entries included, then returns to the
// entry that was current. After damage the totals cover only the entries read up to there, and the
// error is returned. Each output may be null.
int CUnzFile::GetArchiveInfo(int* entryCount, KString* comment, uint64_t* compressedTotal,
                             uint64_t* uncompressedTotal)
{
    if (entryCount)
        *entryCount = (int)m_EntryCount;
    if (comment)
        *comment = m_Comment;
    uint64_t compressed = 0, uncompressed = 0;
    int err = UNZ_OK;
    if (m_Fd.IsOpen()) {
        uint64_t saved = m_CurrentIndex;
        err = GoToFirstFile();
        while (err == UNZ_OK || err == UNZ_REFUSED) {
            compressed += m_Current.compressedSize;
            uncompressed += m_Current.uncompressedSize;
            err = GoToNextFile();
        }
        // Running out of entries is the walk's normal end.
        if (err == UNZ_NOMORE)
            err = UNZ_OK;
        GoToFile((int)saved);
    }
    if (compressedTotal)
        *compressedTotal = compressed;
    if (uncompressedTotal)
        *uncompressedTotal = uncompressed;
    return err;
}

int64_t CUnzFile::TellCurrentFile() const
{
    return m_Read ? (int64_t)m_Read->delivered : -1;
}

// With no entry open this also gives 1, and an empty entry is at its end from the start.
int CUnzFile::IsEndOfCurrentFile() const
{
    return !m_Read || m_Read->uncompressedLeft == 0 ? 1 : 0;
}

// A null buffer asks for the size, so a caller can measure first and then read. A smaller buffer
// gets the field's beginning. The read bypasses the window, which the open entry may still be
// using.
int CUnzFile::GetLocalExtraField(void* buffer, unsigned size)
{
    CReadState* s = m_Read;
    if (!s)
        return UNZ_BADCALL;
    if (!buffer)
        return (int)s->extraSize;
    unsigned n = size < s->extraSize ? size : s->extraSize;
    if (n == 0)
        return 0;
    if (PReadFully(m_Fd.Get(), buffer, n, s->extraPos) != (int64_t)n)
        return UNZ_ERRNO;
    return (int)n;
}

int IsSetArchive(const char* path)
{
    // An archive of a set begins with the set's definition.
    CUnzFile zip;
    if (!path || !zip.Open(path))
        return 0;
    CZipEntryInfo* info = new CZipEntryInfo;
    // Open has already placed the walk on the first entry. The name must match exactly, case
    // included, and a refused first entry gives 0.
    int result = zip.GetCurrentFileInfo(info) == UNZ_OK && std::strcmp(info->name, "vxinfo.dsc") == 0 ? 1 : 0;
    delete info;
    return result;
}
