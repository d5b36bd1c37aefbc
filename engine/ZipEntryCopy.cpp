// Raw copies of entries from an archive being read into one being written:
// the one place where the zip writer and the zip reader meet.
#include <cstdlib>
#include <new>

#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FileUtils.h"
#include "foundation/StringSearcher.h"

int CZipFile::CopyEntriesFrom(CUnzFile& source, CQuickStringSearcher* skip1, CQuickStringSearcher* skip2,
                              int64_t maxAge)
{
    if (!source.IsOpen() || source.GoToFirstFile() != UNZ_OK)
        return 0;
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(GetZipBufferSize() + 1));
    CZipEntryInfo* info = new (std::nothrow) CZipEntryInfo;
    int result = buffer && info ? 1 : 0;
    while (result) {
        if (source.GetCurrentFileInfo(info) != UNZ_OK) {
            result = 0;
            break;
        }
        bool skip = (skip1 && skip1->Find(info->name)) || (skip2 && skip2->Find(info->name));
        if (!skip && !CopyRawEntry(source, *info, buffer, maxAge)) {
            result = 0;
            break;
        }
        int r = source.GoToNextFile();
        if (r == UNZ_NOMORE)
            break;
        if (r != UNZ_OK)
            result = 0;
    }
    delete info;
    std::free(buffer);
    return result;
}

int CZipFile::CopyRawEntry(CUnzFile& source, const CZipEntryInfo& info, unsigned char* buffer, int64_t maxAge)
{
    if (!buffer || !IsOpen())
        return 0;
    int wide = ZipVersionHasWideSizes((int)info.versionNeeded);
    CZipNewEntryInfo newInfo;
    newInfo.time = info.time;
    newInfo.internalAttributes = (uint16_t)info.internalAttributes;
    newInfo.externalAttributes = info.externalAttributes;

    int64_t age = GetTime64(nullptr) - info.time;
    if (maxAge != 0 && age > maxAge) {
        // Too old to keep its data: the name stays, as an empty stored entry.
        if (OpenNewEntryEx(info.name, newInfo, nullptr, 0, wide, nullptr, 0, nullptr, 0, nullptr) != ZIP_OK)
            return 0;
        return CloseEntry(nullptr) == ZIP_OK ? 1 : 0;
    }

    CZipEntryInfo* raw = new (std::nothrow) CZipEntryInfo(info);
    if (!raw)
        return 0;
    if (raw->uncompressedSize == 0) {
        // An empty entry is copied without data. It is then stored: a
        // deflated entry without a single compressed byte is invalid for
        // other zip readers.
        raw->compressedSize = 0;
        raw->method = 0;
        raw->crc = 0;
    }

    int64_t dataPos = 0, extraPos = 0;
    uint32_t extraSize = 0;
    int result = 0;
    if (source.CheckLocalHeader(&dataPos, &extraPos, &extraSize) == UNZ_OK &&
        OpenNewEntryEx(info.name, newInfo, raw, 0, wide, nullptr, 0, nullptr, 0, nullptr) == ZIP_OK) {
        result = 1;
        uint64_t left = raw->compressedSize;
        int fd = source.GetFileHandle();
        while (left > 0) {
            size_t n = left > GetZipBufferSize() ? GetZipBufferSize() : (size_t)left;
            if (PReadFully(fd, buffer, n, dataPos) != (int64_t)n || WriteEntryData(buffer, (unsigned)n) != ZIP_OK) {
                result = 0;
                break;
            }
            dataPos += (int64_t)n;
            left -= n;
        }
        if (CloseEntry(raw) != ZIP_OK)
            result = 0;
    }
    delete raw;
    return result;
}
