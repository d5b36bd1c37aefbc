// The zip writer: local headers, entry data, central directory, end record.
#include "engine/ZipFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/BoundedBytes.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"
#include "foundation/StringSearcher.h"

namespace {

// The first value a signed 32-bit number cannot hold. HasWideTime uses it as the limit for times,
// and CreateZipArchive uses it to choose the size fields.
const int64_t kTwoGiB = (int64_t)1 << 31;
// Archive bytes and spilled central records are gathered up to this much
// before they are written: one write for many small entries.
const size_t kGatherSize = 1 << 20;
// The largest value a 4-byte size field holds. Comparisons use >, so a size of exactly 4294967295
// still counts as narrow.
const uint64_t kNarrowLimit = 0xFFFFFFFFull;

// General-purpose flag bits 1 and 2 tell the deflate option used.
int FlagForLevel(int level)
{
    switch (level) {
    case 1: return 6;
    case 2: return 4;
    case 8:
    case 9: return 2;
    default: return 0;
    }
}

// CloseEntry finds the CRC-32 and size fields with this test, while the headers get their layout
// from the version that GetZipHeaderSize picks for the same time. Both must draw the line at the
// same second, or the patches land on the wrong bytes.
bool HasWideTime(int64_t time) { return time >= kTwoGiB; }

}  // namespace

// This stays below 65536, the count at which Close sets the end record's extended flag. CZipFile
// does not enforce it; a caller that wants to stay within it has to count.
int GetMaxZipEntryCount() { return 65000; }

// Takes off one slash at most: "/etc/hosts" gives "etc/hosts", and "//a" gives "/a". The result
// points into path and lives as long as it does; null comes back as null.
const char* SkipLeadingSlash(const char* path)
{
    if (path && *path == '/')
        return path + 1;
    return path;
}

CZipFile::CZipFile() : m_CentralDir(0x8000, 0x8000)
{
    Reset();
}

// The open entry has to go first, because Close refuses to work while one is open. The entries
// closed before it still get their central directory and end record.
CZipFile::~CZipFile()
{
    if (m_EntryOpen)
        AbandonEntry();
    if (IsOpen())
        Close(nullptr);
    Reset();
}

// Returns the writer to its closed state. m_Failure and m_OpenPath are left as they are, so the
// reason for a failed Open or Close outlives the Reset that follows it. Nothing is written here:
// gathered bytes not yet flushed are dropped.
void CZipFile::Reset()
{
    // The compressor must end before the stream is zeroed; the memset would wipe the pointer to
    // its state and leave that memory unreleased.
    if (m_DeflateActive)
        deflateEnd(&m_Stream);
    std::memset(&m_Stream, 0, sizeof(m_Stream));
    m_DeflateActive = 0;
    m_PendingOutput = 0;
    std::free(m_Buffer);
    m_Buffer = nullptr;
    m_LocalHeaderPos = 0;
    std::free(m_CentralRecord);
    m_CentralRecord = nullptr;
    m_CentralRecordLength = 0;
    m_Flag = 0;
    m_Method = 0;
    m_Time = 0;
    m_Crc = 0;
    m_Wide = 0;
    m_Fd.Reset();
    m_CentralDir.SetSize(0);
    m_SpillFd.Reset();
    m_SpillPath.Empty();
    m_EntryOpen = 0;
    m_EntryCount = 0;
    m_RawCopy = 0;
    m_Position = 0;
    m_WriteFailed = 0;
    // The buffers go with the archive: a closed writer holds no memory.
    std::vector<unsigned char>().swap(m_Gathered);
    std::vector<unsigned char>().swap(m_SpillGathered);
}

int CZipFile::Open(const char* path, int centralInMemory)
{
    // An archive still open is finished first, as the destructor would.
    if (m_EntryOpen)
        AbandonEntry();
    if (IsOpen())
        Close(nullptr);
    Reset();
    // Emptied after the old archive is finished, so a failure noted while closing that one is not
    // taken for a failure of this Open.
    m_Failure.Empty();
    if (!path || !*path)
        return 0;
    m_OpenPath = path;
    m_Buffer = static_cast<unsigned char*>(std::malloc(GetZipBufferSize() + 1));
    if (!m_Buffer)
        return 0;
    // O_NOFOLLOW: the archive run builds its archive under a temporary name
    // beside the old one, in a folder others may write to; a link planted
    // under that name must not make us truncate the file it points to.
    m_Fd.Reset(OpenFileHandle(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0, 0));
    if (!m_Fd.IsOpen()) {
        // Noted before Reset, whose closing and freeing may change errno.
        NoteFailure(path);
        Reset();
        return 0;
    }
    if (!centralInMemory) {
        // The spill file lives only while the archive is written.
        m_SpillPath = MakeTempFileName(nullptr);
        // O_EXCL makes the open fail when the name exists already, and 0600 keeps the file to its
        // owner. An empty name yields -1 and so takes the same failure path as a refused open.
        m_SpillFd.Reset(m_SpillPath.GetLength() > 0
                            ? OpenFileHandle(m_SpillPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0, 0600)
                            : -1);
        if (!m_SpillFd.IsOpen()) {
            NoteFailure(m_SpillPath.GetLength() > 0 ? m_SpillPath.GetText() : "the temporary folder");
            Reset();
            return 0;
        }
    }
    return IsOpen();
}

// Keeps the first failure and ignores later ones, which are often just its consequences. It reads
// errno, so it must be called before anything else can change that; an errno of 0 is reported as
// EIO.
void CZipFile::NoteFailure(const char* path)
{
    if (m_Failure.IsEmpty())
        m_Failure.Format("%s (%s)", path, GetErrorText(errno ? errno : EIO).GetText());
}

// Appends to the archive through m_Gathered. With 1048000 bytes gathered, 1000 more exceed
// 1048576, so the buffer is written out first and the new bytes start it afresh. Pieces of 1 MiB
// or more bypass the buffer. It is always empty by then, since any gathered byte plus such a piece
// exceeds the limit, and so the order of the bytes is kept.
int CZipFile::WriteAll(const void* data, uint64_t length)
{
    // After a failed write the file's end is unknown: nothing more goes in.
    if (m_WriteFailed)
        return ZIP_ERRNO;
    if (m_Gathered.size() + length > kGatherSize && FlushGathered() != ZIP_OK)
        return ZIP_ERRNO;
    if (length >= kGatherSize) {
        if (!WriteFully(m_Fd.Get(), data, length)) {
            m_WriteFailed = 1;
            NoteFailure(m_OpenPath);
            return ZIP_ERRNO;
        }
    } else if (length > 0) {
        if (m_Gathered.capacity() < kGatherSize)
            m_Gathered.reserve(kGatherSize);
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_Gathered.insert(m_Gathered.end(), bytes, bytes + length);
    }
    // m_Position is the logical end of the archive and includes bytes still in m_Gathered. The
    // file itself ends at m_Position minus the gathered size, a difference PatchAt and
    // DiscardEntry rely on.
    m_Position += (int64_t)length;
    return ZIP_OK;
}

// The buffer is emptied even when the write fails: part of it may be in the file, so it cannot be
// sent again, and m_WriteFailed stops whatever would follow.
int CZipFile::FlushGathered()
{
    if (m_WriteFailed)
        return ZIP_ERRNO;
    if (m_Gathered.empty())
        return ZIP_OK;
    bool written = WriteFully(m_Fd.Get(), m_Gathered.data(), m_Gathered.size());
    m_Gathered.clear();
    if (!written) {
        m_WriteFailed = 1;
        NoteFailure(m_OpenPath);
        return ZIP_ERRNO;
    }
    return ZIP_OK;
}

// Overwrites bytes already appended, wherever they are now. With m_Position 1000 and 300 bytes
// gathered, the buffer starts at 700: a 12-byte patch at 714 is copied to index 14, while one at
// 690 begins in the file and takes the slower way below. m_Position does not change, and the
// descriptor's offset must stay at the end, because WriteAll appends there.
int CZipFile::PatchAt(const void* data, size_t length, int64_t offset)
{
    if (m_WriteFailed)
        return ZIP_ERRNO;
    int64_t gatheredFrom = m_Position - (int64_t)m_Gathered.size();
    if (offset >= gatheredFrom && offset + (int64_t)length <= m_Position) {
        std::memcpy(m_Gathered.data() + (offset - gatheredFrom), data, length);
        return ZIP_OK;
    }
    // Bytes written already (or partly): the buffer goes out first, so the
    // patch is not overwritten by an older copy of them.
    if (FlushGathered() != ZIP_OK)
        return ZIP_ERRNO;
    if (!PWriteFully(m_Fd.Get(), data, length, offset)) {
        m_WriteFailed = 1;
        NoteFailure(m_OpenPath);
        return ZIP_ERRNO;
    }
    return ZIP_OK;
}

// Collects central records for the spill file in the order the entries are closed. A failed write
// gives the same code as a failed append to m_CentralDir, so CloseEntry reports both kinds of
// directory storage alike.
int CZipFile::SpillCentralRecord(const unsigned char* record, unsigned length)
{
    if (m_SpillGathered.size() + length > kGatherSize && FlushSpill() != ZIP_OK)
        return ZIP_NOMEMORY;
    if (m_SpillGathered.capacity() < kGatherSize)
        m_SpillGathered.reserve(kGatherSize);
    m_SpillGathered.insert(m_SpillGathered.end(), record, record + length);
    return ZIP_OK;
}

int CZipFile::FlushSpill()
{
    if (m_SpillGathered.empty())
        return ZIP_OK;
    bool written = WriteFully(m_SpillFd.Get(), m_SpillGathered.data(), m_SpillGathered.size());
    m_SpillGathered.clear();
    if (!written) {
        NoteFailure(m_SpillPath);
        return ZIP_NOMEMORY;
    }
    return ZIP_OK;
}

int CZipFile::OpenNewEntry(const char* name, const CZipNewEntryInfo& info, int level, int wide)
{
    return OpenNewEntryEx(name, info, nullptr, level, wide, nullptr, 0, nullptr, 0, nullptr);
}

namespace {

// Lengths are 2-byte fields, and the reader takes names up to
// ZIP_MAX_NAME_LENGTH bytes:
// anything longer would give an archive that cannot be read back.
bool EntryFieldsFit(size_t nameLength, const void* localExtra, unsigned localExtraLength, const void* centralExtra,
                    unsigned centralExtraLength, size_t commentLength)
{
    if (nameLength > (size_t)ZIP_MAX_NAME_LENGTH || localExtraLength > (unsigned)ZIP_MAX_FIELD_LENGTH ||
        centralExtraLength > (unsigned)ZIP_MAX_FIELD_LENGTH || commentLength > (size_t)ZIP_MAX_FIELD_LENGTH)
        return false;
    // A length without a pointer is refused, since the bytes would be read through null. A pointer
    // with length 0 is accepted and adds nothing.
    return !(localExtraLength && !localExtra) && !(centralExtraLength && !centralExtra);
}

}  // namespace

// Builds the central record in memory, writes the local header and prepares the stream. A non-null
// rawSource means the data arrives already in its final form, so no compressor is started and no
// CRC-32 is computed. m_EntryOpen is set last, so after a failure there is no entry to close or
// discard.
int CZipFile::OpenNewEntryEx(const char* name, const CZipNewEntryInfo& info, const CZipEntryInfo* rawSource,
                             int level, int wide, const void* localExtra, unsigned localExtraLength,
                             const void* centralExtra, unsigned centralExtraLength, const char* comment)
{
    if (!name || m_EntryOpen || !IsOpen() || !m_Buffer)
        return ZIP_BADCALL;
    size_t nameLength = std::strlen(name);
    size_t commentLength = comment ? std::strlen(comment) : 0;
    if (!EntryFieldsFit(nameLength, localExtra, localExtraLength, centralExtra, centralExtraLength, commentLength))
        return ZIP_BADCALL;
    // A copied entry may need 8-byte sizes even when the caller asked for narrow ones; its sizes
    // are known here, so the layout can still be chosen to fit.
    if (rawSource && (rawSource->compressedSize > kNarrowLimit || rawSource->uncompressedSize > kNarrowLimit))
        wide = 1;
    wide = wide ? 1 : 0;

    int version = 20;
    // Called for the version it selects from the width and the time; the returned size is not
    // used. Both headers take their layout from this version.
    GetZipHeaderSize(1, wide, info.time, &version);
    // Must come before both headers: it sets the flag and method they carry, and records
    // m_LocalHeaderPos while m_Position still points at the entry's start.
    BeginEntryState(info, rawSource, level, wide);

    // A raw copy knows its CRC-32 and sizes now; any other entry gets them
    // when it is closed.
    CZipHeaderFields fields;
    fields.flag = (uint16_t)m_Flag;
    fields.method = (uint16_t)m_Method;
    fields.time = info.time;
    fields.crc = rawSource ? rawSource->crc : 0;
    fields.compressedSize = rawSource ? rawSource->compressedSize : 0;
    fields.uncompressedSize = rawSource ? rawSource->uncompressedSize : 0;
    fields.nameLength = (uint16_t)nameLength;

    int err = MakeCentralRecord(version, fields, info, name, centralExtra, centralExtraLength, comment, commentLength);
    if (err != ZIP_OK)
        return err;
    err = WriteLocalHeader(version, fields, name, localExtra, localExtraLength);

    // The totals must start at 0 for stored entries too, because CloseEntry reads the entry's
    // sizes from total_in and total_out whether or not a compressor ran.
    std::memset(&m_Stream, 0, sizeof(m_Stream));
    m_Stream.next_out = m_Buffer;
    m_Stream.avail_out = GetZipBufferSize();
    if (err == ZIP_OK && m_Method == Z_DEFLATED && !rawSource)
        err = StartCompressor(level);
    if (err != ZIP_OK) {
        std::free(m_CentralRecord);
        m_CentralRecord = nullptr;
        return err;
    }
    m_EntryOpen = 1;
    return ZIP_OK;
}

void CZipFile::BeginEntryState(const CZipNewEntryInfo& info, const CZipEntryInfo* rawSource, int level, int wide)
{
    if (rawSource) {
        m_Method = (int)rawSource->method;
        // Only the deflate-option bits mean anything for a copied entry.
        m_Flag = (int)(rawSource->flag & 6);
    } else if (level == 0) {
        m_Method = 0;
        m_Flag = 0;
    } else {
        m_Method = Z_DEFLATED;
        m_Flag = FlagForLevel(level);
    }
    m_Time = info.time;
    m_Wide = wide;
    m_Crc = 0;
    m_PendingOutput = 0;
    m_RawCopy = rawSource ? 1 : 0;
    m_LocalHeaderPos = m_Position;
}

// Builds the whole record in one block of exact length and leaves it in m_CentralRecord.
// CloseEntry later overwrites the method, CRC-32 and sizes in place and hands the record to the
// directory. The casts to 2 bytes lose nothing, as EntryFieldsFit has checked the lengths.
int CZipFile::MakeCentralRecord(int version, CZipHeaderFields fields, const CZipNewEntryInfo& info,
                                const char* name, const void* extra, unsigned extraLength, const char* comment,
                                size_t commentLength)
{
    m_CentralRecordLength =
        (unsigned)(GetZipHeaderSizeOfVersion(1, version) + fields.nameLength + extraLength + commentLength);
    m_CentralRecord = static_cast<unsigned char*>(std::malloc(m_CentralRecordLength));
    if (!m_CentralRecord) {
        m_CentralRecordLength = 0;
        return ZIP_NOMEMORY;
    }
    fields.extraLength = (uint16_t)extraLength;
    unsigned char* c = m_CentralRecord;
    const unsigned char* limit = m_CentralRecord + m_CentralRecordLength;
    c = PutLittleEndianPtr(c, limit, 4, ZIP_CENTRAL_HEADER_SIGNATURE);
    c = PutLittleEndianPtr(c, limit, 2, 0);                             // version made by
    c = PutLittleEndianPtr(c, limit, 2, (uint64_t)version);
    c = PutZipHeaderFields(c, limit, version, fields);
    c = PutLittleEndianPtr(c, limit, 2, commentLength);
    c = PutLittleEndianPtr(c, limit, 2, 0);                             // disk number start
    c = PutLittleEndianPtr(c, limit, 2, info.internalAttributes);
    c = PutLittleEndianPtr(c, limit, 4, info.externalAttributes);
    // An entry at 5 GiB (5368709120) is recorded as 1073741824. CUnzFile can rebuild the high bits
    // because local headers rise in directory order, so records must be added in the order their
    // entries were written.
    c = PutLittleEndianPtr(c, limit, 4, (uint64_t)m_LocalHeaderPos & 0xFFFFFFFFu);   // low 32 bits only
    c = PutBytesPtr(c, limit, name, fields.nameLength);
    c = PutBytesPtr(c, limit, extra, extraLength);
    c = PutBytesPtr(c, limit, comment, commentLength);
    // The length was computed separately from the fields, so ending anywhere but at limit means
    // the two disagree about the layout, and the record is dropped.
    if (c != limit) {
        std::free(m_CentralRecord);
        m_CentralRecord = nullptr;
        m_CentralRecordLength = 0;
        return ZIP_BADCALL;
    }
    return ZIP_OK;
}

int CZipFile::WriteLocalHeader(int version, CZipHeaderFields fields, const char* name, const void* extra,
                               unsigned extraLength)
{
    fields.extraLength = (uint16_t)extraLength;
    unsigned char header[64];
    const unsigned char* limit = header + GetZipHeaderSizeOfVersion(0, version);
    unsigned char* h = PutLittleEndianPtr(header, limit, 4, ZIP_LOCAL_HEADER_SIGNATURE);
    h = PutLittleEndianPtr(h, limit, 2, (uint64_t)version);
    h = PutZipHeaderFields(h, limit, version, fields);
    // Checked before the first WriteAll, so a header that does not match its computed size leaves
    // the archive untouched.
    if (h != limit)
        return ZIP_BADCALL;
    int err = WriteAll(header, (uint64_t)(limit - header));
    if (err == ZIP_OK)
        err = WriteAll(name, fields.nameLength);
    if (err == ZIP_OK && extraLength)
        err = WriteAll(extra, extraLength);
    return err;
}

int CZipFile::StartCompressor(int level)
{
    // The allocators have to be in place before deflateInit2, which already allocates through
    // them.
    m_Stream.zalloc = ZLibPoolCalloc;
    m_Stream.zfree = ZLibPoolFree;
    m_Stream.opaque = &m_MemoryManager;
    // Raw deflate (negative window bits: no zlib header or trailer).
    int err = deflateInit2(&m_Stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    if (err != Z_OK)
        return err;
    // Set only after success, because this flag decides whether deflateEnd is called and whether
    // WriteEntryData compresses.
    m_DeflateActive = 1;
    return ZIP_OK;
}

// Empties m_Buffer once it is completely full and does nothing before that, so the archive
// receives whole buffers. What is left in a partly filled one is written by CloseEntry.
int CZipFile::FlushWriteBuffer()
{
    if (m_Stream.avail_out != 0)
        return ZIP_OK;
    int err = ZIP_OK;
    if (m_PendingOutput > 0)
        err = WriteAll(m_Buffer, m_PendingOutput);
    m_PendingOutput = 0;
    m_Stream.next_out = m_Buffer;
    m_Stream.avail_out = GetZipBufferSize();
    return err;
}

int CZipFile::DeflateStep(int flush)
{
    if (m_DeflateActive) {
        uLong before = m_Stream.total_out;
        int r = deflate(&m_Stream, flush);
        // m_PendingOutput counts the bytes waiting in m_Buffer, so the growth of total_out in this
        // step is added to it.
        m_PendingOutput += (uint64_t)(m_Stream.total_out - before);
        return r;
    }
    unsigned n = m_Stream.avail_in < m_Stream.avail_out ? m_Stream.avail_in : m_Stream.avail_out;
    if (n > 0)
        std::memcpy(m_Stream.next_out, m_Stream.next_in, n);
    m_Stream.next_in += n;
    m_Stream.avail_in -= n;
    m_Stream.next_out += n;
    m_Stream.avail_out -= n;
    m_Stream.total_in += n;
    m_Stream.total_out += n;
    m_PendingOutput += n;
    return Z_OK;
}

int CZipFile::WriteEntryData(const void* data, unsigned length)
{
    if (!m_EntryOpen)
        return ZIP_BADCALL;
    if (length == 0)
        return ZIP_OK;
    if (!data)
        return ZIP_BADCALL;
    // The CRC-32 covers the uncompressed bytes. A raw copy passes compressed ones here, so its
    // checksum comes from the source record instead.
    if (!m_RawCopy)
        m_Crc = (uint32_t)crc32(m_Crc, static_cast<const Bytef*>(data), length);
    if (!m_DeflateActive && m_PendingOutput == 0) {
        // Stored or raw bytes go straight to the archive, not through the
        // compressor's buffer first.
        int err = WriteAll(data, length);
        if (err != ZIP_OK)
            return err;
        // No compressor counts these bytes, so the totals are advanced by hand for CloseEntry.
        m_Stream.total_in += length;
        m_Stream.total_out += length;
        return ZIP_OK;
    }
    m_Stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
    m_Stream.avail_in = length;
    // Runs until the input is consumed, not until it has reached the archive: output may remain in
    // m_Buffer or inside zlib until a later call. Flushing before each step guarantees deflate
    // some room, without which it could make no progress.
    while (m_Stream.avail_in > 0) {
        int err = FlushWriteBuffer();
        if (err != ZIP_OK)
            return err;
        err = DeflateStep(Z_NO_FLUSH);
        if (err != Z_OK)
            return err;
    }
    return ZIP_OK;
}

// Forgets the entry without touching the archive: bytes already appended stay there, with no
// central record pointing to them, and the entry count is unchanged. DiscardEntry builds on this
// and cuts the bytes off as well.
void CZipFile::AbandonEntry()
{
    if (m_DeflateActive)
        deflateEnd(&m_Stream);
    m_DeflateActive = 0;
    std::free(m_CentralRecord);
    m_CentralRecord = nullptr;
    m_CentralRecordLength = 0;
    m_EntryOpen = 0;
}

int CZipFile::DiscardEntry()
{
    if (!m_EntryOpen)
        return ZIP_BADCALL;
    AbandonEntry();
    m_RawCopy = 0;
    m_PendingOutput = 0;
    if (m_WriteFailed)
        return ZIP_ERRNO;
    int64_t gatheredFrom = m_Position - (int64_t)m_Gathered.size();
    if (m_LocalHeaderPos >= gatheredFrom) {
        // With m_LocalHeaderPos 900, m_Position 1000 and 300 bytes gathered, the buffer starts at
        // 700 and shrinks to 200 bytes, exactly those in front of the entry.
        m_Gathered.resize((size_t)(m_LocalHeaderPos - gatheredFrom));
    } else {
        // Some of the entry is in the file already.
        m_Gathered.clear();
        // ftruncate does not move the file offset. Without the lseek the next write would land
        // past the new end and leave a gap of zeros.
        if (ftruncate(m_Fd.Get(), (off_t)m_LocalHeaderPos) != 0 ||
            lseek(m_Fd.Get(), (off_t)m_LocalHeaderPos, SEEK_SET) != (off_t)m_LocalHeaderPos) {
            m_WriteFailed = 1;
            NoteFailure(m_OpenPath);
            return ZIP_ERRNO;
        }
    }
    m_Position = m_LocalHeaderPos;
    return ZIP_OK;
}

// Finishes the compressed data, completes the central record and passes it on, then patches the
// local header. For a raw copy the source record must be passed again, as CopyRawEntry does,
// because its CRC-32 and sizes replace the counted ones.
int CZipFile::CloseEntry(const CZipEntryInfo* rawSource)
{
    if (!m_EntryOpen)
        return ZIP_BADCALL;
    int err = ZIP_OK;

    if (!rawSource && m_DeflateActive) {
        for (;;) {
            err = FlushWriteBuffer();
            if (err != ZIP_OK)
                break;
            // Z_OK means the output buffer ran full before the stream was finished, so the loop
            // writes it out and calls again. Only Z_STREAM_END shows that the last block is
            // complete.
            int r = DeflateStep(Z_FINISH);
            if (r == Z_STREAM_END) {
                err = ZIP_OK;
                break;
            }
            if (r != Z_OK) {
                err = r;
                break;
            }
        }
    }
    if (err == ZIP_OK && m_PendingOutput > 0) {
        err = WriteAll(m_Buffer, m_PendingOutput);
        m_PendingOutput = 0;
    }
    if (m_DeflateActive) {
        deflateEnd(&m_Stream);
        m_DeflateActive = 0;
    }

    uint32_t crc = m_Crc;
    uint64_t compressedSize = (uint64_t)m_Stream.total_out;
    uint64_t uncompressedSize = (uint64_t)m_Stream.total_in;
    int method = m_Method;
    if (rawSource) {
        method = (int)rawSource->method;
        crc = rawSource->crc;
        compressedSize = rawSource->compressedSize;
        uncompressedSize = rawSource->uncompressedSize;
    }
    // Narrow size fields cannot hold 4 GiB; writing the low bits would give a
    // damaged entry, so the entry fails instead.
    if (err == ZIP_OK && !m_Wide && (compressedSize > kNarrowLimit || uncompressedSize > kNarrowLimit))
        err = ZIP_BADCALL;

    bool wideTime = HasWideTime(m_Time);
    int timeWidth = wideTime ? 8 : 4;
    if (m_CentralRecord) {
        // Method at 10, CRC-32 and sizes behind the time field.
        const unsigned char* limit = m_CentralRecord + m_CentralRecordLength;
        // The method follows the signature (4 bytes) and three 2-byte fields, hence 10, and the
        // time starts at 12. The CRC-32 is therefore at 16 with a 4-byte time and at 20 with an
        // 8-byte one.
        PutLittleEndianPtr(m_CentralRecord + 10, limit, 2, (uint64_t)method);
        if (!PutZipSizeFields(m_CentralRecord + 12 + timeWidth, limit, m_Wide, crc, compressedSize,
                              uncompressedSize) &&
            err == ZIP_OK)
            err = ZIP_BADCALL;
        if (err == ZIP_OK) {
            if (m_SpillFd.IsOpen()) {
                err = SpillCentralRecord(m_CentralRecord, m_CentralRecordLength);
            } else if (!m_CentralDir.Append(m_CentralRecord, m_CentralRecordLength)) {
                err = ZIP_NOMEMORY;
            }
        }
        std::free(m_CentralRecord);
        m_CentralRecord = nullptr;
        m_CentralRecordLength = 0;
    }

    if (err == ZIP_OK) {
        // No data descriptors: CRC-32 and sizes go into the local header.
        unsigned char patch[20];
        // The patch is 4 bytes of CRC-32 plus two sizes: 12 bytes when narrow, 20 when wide.
        unsigned char* end = PutZipSizeFields(patch, patch + sizeof(patch), m_Wide, crc, compressedSize,
                                              uncompressedSize);
        // The local header lacks the 2-byte "version made by" field, so its CRC-32 sits 2 bytes
        // earlier than in the central record: at 14 or, with a wide time, at 18.
        int64_t at = m_LocalHeaderPos + (wideTime ? 18 : 14);
        if (!end || PatchAt(patch, (size_t)(end - patch), at) != ZIP_OK)
            err = ZIP_ERRNO;
    }

    m_EntryCount++;
    m_EntryOpen = 0;
    m_RawCopy = 0;
    return err;
}

// Appends the central directory, the end record and the comment, then flushes and closes the file.
// It refuses while an entry is open. Otherwise the writer ends up closed whatever the result, so a
// failed Close cannot be repeated.
int CZipFile::Close(const char* comment)
{
    if (!IsOpen() || m_EntryOpen)
        return ZIP_BADCALL;
    int err = ZIP_OK;
    // Taken before the directory is appended, as m_Position moves with it.
    int64_t directoryOffset = m_Position;
    uint64_t directorySize = 0;

    if (m_SpillFd.IsOpen()) {
        // Records still in memory must reach the spill file first. The rewind is needed because
        // writing left the offset at its end, where a read would find nothing.
        if (FlushSpill() != ZIP_OK || ::lseek(m_SpillFd.Get(), 0, SEEK_SET) != 0)
            err = ZIP_ERRNO;
        while (err == ZIP_OK) {
            ssize_t n = ReadSome(m_SpillFd.Get(), m_Buffer, GetZipBufferSize());
            if (n < 0) {
                err = ZIP_ERRNO;
                break;
            }
            if (n == 0)
                break;
            err = WriteAll(m_Buffer, (uint64_t)n);
            directorySize += (uint64_t)n;
        }
        // The spill file is closed and removed even when copying it failed.
        m_SpillFd.Reset();
        RemoveFile(m_SpillPath);
    } else if (m_CentralDir.GetSize() > 0) {
        err = WriteAll(m_CentralDir.GetData(), m_CentralDir.GetSize());
        directorySize = m_CentralDir.GetSize();
    }

    if (err == ZIP_OK) {
        size_t commentLength = comment ? std::strlen(comment) : 0;
        // An overlong comment is cut to the limit, not refused, so it cannot cost the whole
        // archive.
        if (commentLength > (size_t)ZIP_MAX_COMMENT_LENGTH)
            commentLength = ZIP_MAX_COMMENT_LENGTH;
        CZipEndRecord record;
        record.extended = m_EntryCount < 0x10000 ? 0 : 1;
        record.entriesHere = record.entriesTotal = (uint32_t)m_EntryCount;
        record.directorySize = (uint32_t)directorySize;
        record.directoryOffset = (uint32_t)((uint64_t)directoryOffset & 0xFFFFFFFFu);   // low 32 bits only
        record.commentLength = (uint16_t)commentLength;
        unsigned char end[ZIP_END_RECORD_SIZE];
        err = PutZipEndRecord(end, end + sizeof(end), record) == end + sizeof(end) ? ZIP_OK : ZIP_BADCALL;
        if (err == ZIP_OK)
            err = WriteAll(end, sizeof(end));
        if (err == ZIP_OK && commentLength)
            err = WriteAll(comment, commentLength);
    }

    if (err == ZIP_OK)
        err = FlushGathered();
    // The file is closed even after an earlier error, since the call stands first in the
    // condition. A failing close counts as an error of its own only if nothing failed before.
    if (!m_Fd.Close() && err == ZIP_OK) {
        NoteFailure(m_OpenPath);
        err = ZIP_ERRNO;
    }
    Reset();
    return err;
}

// Packs the files in order; names pairs with files by index, and a file without a partner is
// stored under its own path. The first failure ends the loop and the archive is removed, so the
// caller gets a complete archive or none.
int CreateZipArchive(const char* archivePath, const KStringArray& files, const KStringArray& names,
                     int stripLeadingSlash, const char* comment)
{
    CZipFile zip;
    if (!zip.Open(archivePath, 1))
        return 0;
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(GetZipBufferSize() + 1));
    bool ok = buffer != nullptr;
    for (int i = 0; ok && i < files.GetSize(); i++) {
        const char* name = i < names.GetSize() ? (const char*)names.GetAt(i) : (const char*)files.GetAt(i);
        if (stripLeadingSlash)
            name = SkipLeadingSlash(name);
        struct stat st;
        if (::lstat(files.GetAt(i), &st) != 0) {
            ok = false;
            break;
        }
        // The "e" opens the file close-on-exec, so programs started meanwhile do not inherit it.
        FILE* in = std::fopen(files.GetAt(i), "rbe");
        if (!in) {
            ok = false;
            break;
        }
        CZipNewEntryInfo info;
        info.time = (int64_t)st.st_mtime;
        // Wide sizes only where narrow ones could not hold the file.
        int wide = (int64_t)st.st_size >= kTwoGiB ? 1 : 0;
        // A file below 2 GiB gets narrow fields, which reach 4294967295. One that grows while
        // being read therefore still fits up to that size; beyond it CloseEntry fails and the
        // archive is given up.
        if (zip.OpenNewEntry(name, info, 5, wide) != ZIP_OK) {
            std::fclose(in);
            ok = false;
            break;
        }
        for (;;) {
            size_t n = std::fread(buffer, 1, GetZipBufferSize(), in);
            if (n > 0 && zip.WriteEntryData(buffer, (unsigned)n) != ZIP_OK) {
                ok = false;
                break;
            }
            // A short read means the end or an error, and ferror tells which. A file whose size is
            // an exact multiple of the buffer needs one more read, of 0 bytes, to get here.
            if (n < GetZipBufferSize()) {
                if (std::ferror(in))
                    ok = false;
                break;
            }
        }
        std::fclose(in);
        // Called even after a failed write, because Close refuses to finish the archive while an
        // entry is open.
        if (zip.CloseEntry(nullptr) != ZIP_OK)
            ok = false;
    }
    std::free(buffer);
    if (!ok) {
        zip.Close(nullptr);
        RemoveFile(archivePath);
        return 0;
    }
    if (zip.Close(comment) != ZIP_OK) {
        RemoveFile(archivePath);
        return 0;
    }
    return 1;
}

int CreateZipFromFiles(const char* archivePath, const KStringArray& files, const char* comment)
{
    return CreateZipArchive(archivePath, files, files, 1, comment);
}
