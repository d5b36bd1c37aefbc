/*
 * Keeps one realloc'ed byte buffer described by data pointer, capacity and used size. The append
 * methods write behind the used bytes and raise the size only after the bytes are in place,
 * growing through Reserve when the capacity is too small. Template filling builds on them: it
 * copies plain stretches, swaps known tokens for values or file contents, and ends with a 0 byte.
 */
#include "foundation/MemoryBlock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysinfo.h>

namespace {

// Size of one template read and the tail in which a "$(" without its ')' is
// carried over to the next read.
const size_t kTemplatePiece = 10240;
const size_t kTemplateCarry = 19;
const char kFileBodyPrefix[] = "FILE_BODY_";

// Memory plus swap of the machine: a file larger than that cannot be loaded,
// and trying would only end in the out-of-memory killer on systems that
// overcommit.
uint64_t MachineMemory()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return UINT64_MAX;
    // sysinfo counts memory in units of mem_unit bytes; 0 is taken as single bytes.
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    return ((uint64_t)info.totalram + (uint64_t)info.totalswap) * unit;
}

}  // namespace

CDynamicMemoryBlock::CDynamicMemoryBlock(uint64_t initialSize, int growBy)
    : m_data(nullptr), m_capacity(0), m_size(0), m_growBy(growBy)
{
    if (initialSize)
        Allocate(initialSize);
}

// The fields are set first because the assignment frees m_data, which must be null by then.
CDynamicMemoryBlock::CDynamicMemoryBlock(const CDynamicMemoryBlock& other)
    : m_data(nullptr), m_capacity(0), m_size(0), m_growBy(other.m_growBy)
{
    *this = other;
}

CDynamicMemoryBlock::~CDynamicMemoryBlock()
{
    Free();
}

void CDynamicMemoryBlock::Free()
{
    free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

int CDynamicMemoryBlock::Allocate(uint64_t n)
{
    Free();
    return Reserve(n);
}

int CDynamicMemoryBlock::Reserve(uint64_t n)
{
    uint64_t step = m_growBy > 0 ? (uint64_t)m_growBy : 1024;
    // With step 1024, n = 1000 gives 1 block, n = 1024 gives 2 and n = 0 still gives 1.
    uint64_t blocks = n / step + 1;
    if (blocks > SIZE_MAX / step) {
        errno = ENOMEM;
        return 0;
    }
    uint64_t capacity = blocks * step;
    // realloc keeps the old block when it fails, and can move large blocks
    // without copying, so growing step by step stays cheap.
    unsigned char* data = (unsigned char*)realloc(m_data, (size_t)capacity);
    if (!data)
        return 0;
    m_data = data;
    m_capacity = capacity;
    // Reserve can also shrink: with 5000 bytes used and step 1024, Reserve(100) leaves 1024.
    if (m_size > capacity)
        m_size = capacity;
    return 1;
}

int CDynamicMemoryBlock::Append(const void* bytes, uint64_t length)
{
    // Subtracting avoids the wrap that m_size + length could have, so the sums below are exact.
    if (length > UINT64_MAX - m_size) {
        errno = ENOMEM;
        return 0;
    }
    if (m_capacity < m_size + length && !Reserve(m_size + length))
        return 0;
    // Skipped for length 0, where both pointers may be null.
    if (length)
        memcpy(m_data + m_size, bytes, (size_t)length);
    m_size += length;
    return 1;
}

int CDynamicMemoryBlock::AppendZero()
{
    const unsigned char zero = 0;
    return Append(&zero, 1);
}

int CDynamicMemoryBlock::AppendString(const char* text)
{
    return text ? Append(text, strlen(text)) : 1;
}

int CDynamicMemoryBlock::AppendKString(const KString& text)
{
    return Append((const char*)text, (uint64_t)text.GetLength());
}

CDynamicMemoryBlock& CDynamicMemoryBlock::operator=(const CDynamicMemoryBlock& other)
{
    if (this == &other)
        return *this;
    // Allocate drops the old contents first, so a failure leaves this block empty. m_growBy is not
    // copied, and with equal steps the new capacity is one step larger than other's.
    if (Allocate(other.m_capacity)) {
        if (other.m_size)
            memcpy(m_data, other.m_data, (size_t)other.m_size);
        m_size = other.m_size;
    }
    return *this;
}

int CDynamicMemoryBlock::AppendFile(const char* path)
{
    FILE* file = path ? fopen(path, "rbe") : nullptr;
    if (!file)
        return 0;
    // The size of what was opened (a link's target, not the link itself).
    struct stat info;
    // fopen can open a folder for reading on Linux, so folders have to be refused here.
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        fclose(file);
        return 0;
    }
    uint64_t fileSize = (uint64_t)info.st_size;
    if (fileSize >= MachineMemory() || fileSize > UINT64_MAX - m_size - 1) {
        fclose(file);
        errno = ENOMEM;
        return 0;
    }
    uint64_t needed = m_size + fileSize + 1;
    if (m_capacity < needed && !Reserve(needed)) {
        int error = errno;
        fclose(file);
        errno = error;
        return 0;
    }
    size_t got = fileSize ? fread(m_data + m_size, 1, (size_t)fileSize, file) : 0;
    fclose(file);
    if ((uint64_t)got != fileSize)
        return 0;
    // Moved only after a complete read, so the bytes of a short one stay outside the used size.
    m_size += fileSize;
    return 1;
}

int CDynamicMemoryBlock::SaveToFile(const char* path) const
{
    FILE* file = path ? fopen(path, "wbe") : nullptr;
    if (!file)
        return 0;
    int ok = m_size > 0 && fwrite(m_data, 1, (size_t)m_size, file) == m_size;
    // Buffered bytes may reach the disk only now, so a full disk can show up here.
    if (fclose(file) != 0)
        ok = 0;
    return ok;
}

int CDynamicMemoryBlock::AppendTemplateFile(const char* path, const KStringArray* names,
                                            const KStringArray* values)
{
    FILE* file = path ? fopen(path, "rbe") : nullptr;
    if (!file)
        return 0;

    char* piece = (char*)malloc(kTemplatePiece);
    if (!piece) {
        fclose(file);
        return 0;
    }
    int result = 1;
    int64_t position = 0;
    for (;;) {
        // Seeks on every pass, because the next piece starts right behind the last token handled,
        // not where fread stopped.
        if (fseeko(file, (off_t)position, SEEK_SET) != 0) {
            result = 0;
            break;
        }
        size_t got = fread(piece, 1, kTemplatePiece, file);
        if (got == 0) {
            result = ferror(file) ? 0 : 1;
            break;
        }

        const char* open = (const char*)memmem(piece, got, "$(", 2);
        if (!open) {
            // No token in this piece.
            if (!Append(piece, got)) {
                result = 0;
                break;
            }
            position += (int64_t)got;
            continue;
        }

        size_t start = (size_t)(open - piece);
        // In "Hi $(NAME)!" start is 3, the ')' is at 9 and end is 10: the token is the 7 bytes
        // "$(NAME)" and the next read begins at "!".
        const char* close = (const char*)memchr(open + 2, ')', got - start - 2);
        if (close) {
            size_t end = (size_t)(close - piece) + 1;  // just behind the ')'
            if (!Append(piece, start)) {
                result = 0;
                break;
            }
            KString token;
            token.AssignBytes((int)(end - start), open);
            int index = names ? names->Find(token) : -1;
            if (index >= 0 && values && index < values->GetSize()) {
                const KString& value = values->GetAt(index);
                size_t prefix = sizeof(kFileBodyPrefix) - 1;
                // Inserted values and files go straight to the buffer and are not searched for
                // tokens.
                if (strncmp(value, kFileBodyPrefix, prefix) == 0)
                    AppendFile((const char*)value + prefix);  // a missing file adds nothing
                else if (!AppendKString(value)) {
                    result = 0;
                    break;
                }
            } else if (!Append(open, end - start)) {
                result = 0;
                break;
            }
            position += (int64_t)end;
        } else if (got == kTemplatePiece && got - start <= kTemplateCarry) {
            // The token may go on in the next piece: read again from "$(".
            if (!Append(piece, start)) {
                result = 0;
                break;
            }
            // With "$(" at 10230 only 10 bytes are left, so the next read starts there. The "$("
            // is then at offset 0 of its piece, so a full piece cannot take this branch again and
            // the loop moves on.
            position += (int64_t)start;
        } else {
            // An unclosed "$(" stays as text.
            if (!Append(piece, got)) {
                result = 0;
                break;
            }
            position += (int64_t)got;
        }
    }
    free(piece);
    fclose(file);
    // After a failure no 0 byte is added, and what was appended so far stays.
    if (result)
        result = AppendZero();
    return result;
}
