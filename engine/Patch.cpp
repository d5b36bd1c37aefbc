// CPatch: creating, verifying and applying deltas. The pieces it uses are
// beside it: PatchBlockList.cpp, PatchFile.cpp, PatchPreviousVersion.cpp and
// the search, PatchDeltaSearch.cpp with PatchAnchors.cpp.
#include "engine/Patch.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/FileUtils.h"
#include "foundation/SparseWriter.h"

namespace {

// Size of the read buffer in ApplyToSink, and so the most that take asks for in one read.
const uint32_t kApplyPiece = 0x10000;

}  // namespace

CPatch::CPatch() : m_previous(nullptr), m_oldSize(0), m_newSize(0) {}

CPatch::~CPatch() {}

// Compares the two versions, writes the blocks found to patchPath and then proves the delta by
// applying it. PATCH_RESULT_WRITTEN is returned only after that trial; when no differences are
// found, or a later step fails, patchPath is removed.
int CPatch::Create(CPatchPreviousVersionFile* previous, const char* newPath, const char* patchPath, CFd* opened)
{
    if (!previous || !newPath || !patchPath)
        return PATCH_RESULT_FAILED;
    int fileType = GetPatchFileType(newPath);
    m_previous = previous;
    m_oldSize = previous->GetSize();
    if (m_oldSize < 0)
        return PATCH_RESULT_CANNOT_OPEN;
    // An open descriptor is taken over from the caller and closed here on success and failure
    // alike. The returns above this point leave it with the caller.
    if (opened && opened->IsOpen())
        m_fd = std::move(*opened);
    else
        m_fd.Reset(OpenFileHandle(newPath, O_RDONLY, 0, 0));
    if (!m_fd.IsOpen())
        return PATCH_RESULT_CANNOT_OPEN;
    m_newSize = GetFileSizeFd(m_fd.Get());
    if (m_newSize < 0) {
        m_fd.Reset();
        return PATCH_RESULT_CANNOT_OPEN;
    }
    // Positions and lengths of the format are 32-bit: such files are stored
    // whole.
    if (m_oldSize > 0xFFFFFFFFLL || m_newSize > 0xFFFFFFFFLL) {
        // A size of 4294967295 still passes, one byte more does not. Removing patchPath keeps an
        // older delta there from being taken for this file's.
        m_fd.Reset();
        RemoveFile(patchPath);
        return PATCH_RESULT_FAILED;
    }

    CPatchFileHeader header;
    CPatchBlockList list;
    int compared = Compare(&header, &list, fileType);
    int written = 0;
    // Counted now because the list is emptied before the result is decided.
    unsigned blocks = list.GetCount();
    if (compared && blocks)
        written = WritePatchFile(header, &list, patchPath);
    // Frees the blocks before the trial run below, which reads the delta into a list of its own.
    list.Clear();
    m_fd.Reset();

    if (!compared || !blocks) {
        RemoveFile(patchPath);
        return compared ? PATCH_RESULT_NO_DIFFERENCES : PATCH_RESULT_FAILED;
    }
    // The delta is read back from disk and applied without an output, so the rebuilt bytes only
    // feed the CRC that is compared with newCrc.
    if (!written || Apply(previous, patchPath, nullptr) != PATCH_RESULT_APPLIED) {
        RemoveFile(patchPath);
        return PATCH_RESULT_FAILED;
    }
    return PATCH_RESULT_WRITTEN;
}

int CPatch::Apply(CPatchPreviousVersionFile* previous, const char* patchPath, const char* outputPath)
{
    CPatchAPIFile file;
    if (!file.Open(patchPath, 1))
        return PATCH_RESULT_CANNOT_OPEN;
    CPatchFileHeader header;
    CPatchBlockList list;
    if (!file.ReadBlocks(&header, &list))
        return PATCH_RESULT_DAMAGED;
    // The delta file is closed before the output is opened; from here on only the header and the
    // list are used.
    file.Close();
    return ApplyBlocks(previous, outputPath, header, &list);
}

int CPatch::ApplyBlocks(CPatchPreviousVersionFile* previous, const char* outputPath,
                        const CPatchFileHeader& header, CPatchBlockList* list)
{
    return ApplyToSink(previous, header, list, outputPath, nullptr);
}

int CPatch::ApplyToSink(CPatchPreviousVersionFile* previous, const CPatchFileHeader& header, CPatchBlockList* list,
                        const CSink& sink)
{
    // An empty sink is refused because the call below, with neither path nor sink, would be a mere
    // check and could report success without delivering a byte.
    return sink ? ApplyToSink(previous, header, list, nullptr, &sink) : PATCH_RESULT_FAILED;
}

// Rebuilds the new version in one forward pass over the old one, into a file, a sink or, with
// neither, just the CRC. A sink gets its bytes before the CRC is known, so its owner must wait for
// the result before relying on them.
int CPatch::ApplyToSink(CPatchPreviousVersionFile* previous, const CPatchFileHeader& header, CPatchBlockList* list,
                        const char* outputPath, const CSink* sink)
{
    if (!previous || !list)
        return PATCH_RESULT_FAILED;
    CFd out;
    if (outputPath) {
        out.Reset(OpenFileHandle(outputPath, O_RDWR | O_CREAT | O_TRUNC, 0, 0));
        if (!out.IsOpen())
            return PATCH_RESULT_CANNOT_OPEN;
    }
    const int fd = out.Get();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kApplyPiece]);
    uint32_t crc = 0;
    // Runs of zeros of the rebuilt file become holes, as in a sparse original.
    CSparseWriter sparse(fd);

    // Emits bytes to the output and its CRC.
    auto emit = [&](const unsigned char* data, uint64_t length) -> bool {
        crc = (uint32_t)crc32_z(crc, data, (size_t)length);
        if (sink)
            return (*sink)(data, length);
        return fd < 0 || sparse.Write(data, length);
    };
    // Takes count bytes of the old version (fewer at its end, which is not
    // an error by itself: the CRC decides), copying them when keep is set.
    auto take = [&](uint64_t count, bool keep) -> bool {
        while (count > 0) {
            uint32_t piece = (uint32_t)std::min<uint64_t>(count, kApplyPiece);
            int got = previous->Read(0, buffer.get(), piece);
            if (got < 0)
                return false;
            // The end of the old version. This lets the final call ask for UINT64_MAX bytes and
            // simply get the rest.
            if (got == 0)
                return true;
            if (keep && !emit(buffer.get(), (uint64_t)got))
                return false;
            count -= (uint64_t)got;
        }
        return true;
    };

    // Stands for every failure before the CRC comparison: no buffer, a failed rewind, read or
    // write, a sink that returns false, or blocks out of order.
    int result = PATCH_RESULT_DAMAGED;
    // The old version may have been read already, as Create does before its trial, and the pass
    // must start at its first byte.
    if (buffer && previous->Rewind()) {
        list->SortByPosition();
        uint64_t current = 0;
        bool ok = true;
        for (CPatchBlock* b = list->GetFirst(); b && ok; b = list->GetNext()) {
            // Blocks apply in one pass: one that starts behind the position
            // reached would need old bytes already consumed.
            if (b->position < current) {
                ok = false;
                break;
            }
            // For a replace of 4 at 10 and an insert at 20, this copies 10 bytes, then drops 4 and
            // emits the new data, then copies 6 up to 20 and emits the insert.
            ok = take(b->position - current, true);
            current = b->position;
            if (ok && b->kind != PATCH_BLOCK_INSERT) {
                // Replaced and removed bytes are read and discarded, which keeps the reader in
                // step with current.
                ok = take(b->length, false);
                current += b->length;
            }
            if (ok && b->kind != PATCH_BLOCK_REMOVE)
                ok = emit(b->data, b->length);
        }
        if (ok)
            ok = take(UINT64_MAX, true);
        if (ok && fd >= 0)
            ok = sparse.Finish();
        if (ok)
            result = crc == header.newCrc ? PATCH_RESULT_APPLIED : PATCH_RESULT_CRC_MISMATCH;
    }
    if (fd >= 0) {
        // A failed close can mean that data was not written, so it cancels a success; a CRC
        // mismatch found earlier keeps its own code.
        if (!out.Close() && result == PATCH_RESULT_APPLIED)
            result = PATCH_RESULT_DAMAGED;
        if (result != PATCH_RESULT_APPLIED)
            RemoveFile(outputPath);
    }
    return result;
}
