// KStringArray: growable array of KString.
//
// The block is malloc'ed and holds KString objects, each exactly one pointer;
// elements are relocated by copying those pointers bitwise, which never
// touches a reference count. Slots beyond the size hold no objects.
#include "foundation/KStringArray.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

namespace {

// Placement-constructs n empty elements at p.
void MakeEmpty(KString* p, int n)
{
    for (int i = 0; i < n; ++i)
        new (p + i) KString();
}

// The memory stays allocated, but a destroyed slot must be refilled by construction or a raw move;
// assigning to it would release a text block a second time.
void Destroy(KString* p, int n)
{
    for (int i = 0; i < n; ++i)
        p[i].~KString();
}

// Hands ownership of n elements to dst without touching reference counts. The vacated source slots
// still hold the old pointers and must be neither destroyed nor assigned to afterwards. The ranges
// may overlap, hence memmove.
void MoveSlots(KString* dst, const KString* src, int n)
{
    if (n > 0)
        memmove(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(KString) * static_cast<size_t>(n));
}

// Returns raw slots without objects. Callers pass n above 0, since malloc(0) may return null and
// would then look like a failed allocation.
KString* AllocSlots(int n)
{
    void* p = malloc(sizeof(KString) * static_cast<size_t>(n));
    if (!p)
        throw std::bad_alloc();
    return static_cast<KString*>(p);
}

}  // namespace

KStringArray::KStringArray() : m_data(nullptr), m_size(0), m_capacity(0), m_growBy(0) {}

KStringArray::KStringArray(const KStringArray& other)
    : m_data(nullptr), m_size(0), m_capacity(0), m_growBy(0)
{
    // Copy resizes through SetSize, which reads the members, so they have to be initialised first.
    // The growth step is not copied from other.
    Copy(other);
}

KStringArray::~KStringArray()
{
    SetSize(0);
}

KStringArray& KStringArray::operator=(const KStringArray& other)
{
    Copy(other);
    return *this;
}

// Every size increase goes through here, and so does freeing the block on clearing. The first
// allocation is exactly newSize slots; later ones beyond the capacity go to Grow. Shrinking to a
// size above 0 destroys the surplus elements but keeps the block.
void KStringArray::SetSize(int newSize, int growBy)
{
    if (growBy != -1)
        m_growBy = growBy;
    if (newSize < 0)
        newSize = 0;
    if (newSize == 0) {
        Destroy(m_data, m_size);
        free(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
        return;
    }
    if (!m_data) {
        m_data = AllocSlots(newSize);
        MakeEmpty(m_data, newSize);
        m_size = m_capacity = newSize;
        return;
    }
    if (newSize <= m_capacity) {
        if (newSize > m_size)
            MakeEmpty(m_data + m_size, newSize - m_size);
        else
            Destroy(m_data + newSize, m_size - newSize);
        m_size = newSize;
        return;
    }
    Grow(newSize);
}

// SetSize calls this only with a block present and newSize above the capacity. In automatic mode,
// appending one by one gives capacities 1, 5, 9 and so on, because size / 8 stays below the
// minimum step of 4 until size 40; at size 1600 the step is 200.
void KStringArray::Grow(int newSize)
{
    int step = m_growBy;
    if (step == 0) {
        step = m_size / 8;
        if (step < 4)
            step = 4;
        if (step > 1024)
            step = 1024;
    }
    int64_t capacity = static_cast<int64_t>(m_capacity) + step;
    if (capacity < newSize)
        capacity = newSize;
    // Computed in 64 bits so that the addition cannot wrap; the limit keeps the block within
    // 0x7fffffff bytes and the capacity within an int.
    if (capacity > 0x7fffffff / static_cast<int64_t>(sizeof(KString)))
        throw std::bad_alloc();
    // realloc moves the element pointers bitwise; for big arrays it can grow
    // the mapping in place, which keeps long appends from going quadratic.
    void* grown = realloc(static_cast<void*>(m_data), sizeof(KString) * static_cast<size_t>(capacity));
    // A failed realloc leaves the old block intact, and no member has changed yet, so the array
    // remains usable after the throw.
    if (!grown)
        throw std::bad_alloc();
    m_data = static_cast<KString*>(grown);
    MakeEmpty(m_data + m_size, newSize - m_size);
    m_size = newSize;
    m_capacity = static_cast<int>(capacity);
}

void KStringArray::Compact()
{
    if (m_size == m_capacity)
        return;
    // The size can be 0 while a block is still held, for example after RemoveAt took the last
    // element; SetSize(0) frees that block.
    if (m_size == 0) {
        SetSize(0);
        return;
    }
    KString* data = AllocSlots(m_size);
    MoveSlots(data, m_data, m_size);
    free(m_data);
    m_data = data;
    m_capacity = m_size;
}

void KStringArray::SetAtExtend(int i, const char* text)
{
    if (i < 0)
        return;
    // Growing relocates only the KString pointers, not the text blocks, so a text pointer taken
    // from one of this array's elements stays valid here.
    if (i >= m_size)
        SetSize(i + 1);
    m_data[i] = text;
}

void KStringArray::SetAtExtend(int i, const KString& text)
{
    if (i < 0)
        return;
    if (i >= m_size) {
        // text may be one of our own elements, which growing relocates.
        KString keep(text);
        SetSize(i + 1);
        m_data[i] = keep;
        return;
    }
    m_data[i] = text;
}

int KStringArray::Append(const KStringArray& other)
{
    int old = m_size;
    // Read before SetSize, because when other is this array its size changes with the resize.
    int n = other.m_size;
    if (n == 0)
        return old;
    // other may be this array itself.
    KStringArray copy;
    const KStringArray* src = &other;
    if (src == this) {
        copy.Copy(other);
        src = &copy;
    }
    SetSize(old + n);
    for (int i = 0; i < n; ++i)
        m_data[old + i] = src->m_data[i];
    return old;
}

void KStringArray::Copy(const KStringArray& other)
{
    if (&other == this)
        return;
    // A smaller source leaves this array's capacity as it is, while an empty source frees the
    // block.
    SetSize(other.m_size);
    for (int i = 0; i < other.m_size; ++i)
        m_data[i] = other.m_data[i];
}

void KStringArray::InsertEmptyAt(int i, int n)
{
    if (n <= 0 || i < 0)
        return;
    // Slots between the old end and i become empty elements too: with size 5, i = 7 and n = 2 the
    // new size is 9.
    if (i >= m_size) {
        SetSize(i + n);
        return;
    }
    int old = m_size;
    SetSize(old + n);
    // The new empty elements at the end hold the shared empty text and own
    // nothing: drop them, move the tail up and make the gap empty.
    Destroy(m_data + old, n);
    // With size 5, i = 1 and n = 2, elements 1..4 move to slots 3..6. Slots 1 and 2 then hold
    // stale pointers, so the gap is constructed anew instead of assigned.
    MoveSlots(m_data + i + n, m_data + i, old - i);
    MakeEmpty(m_data + i, n);
}

void KStringArray::InsertAt(int i, const char* text, int n)
{
    KString value(text);
    InsertAt(i, value, n);
}

void KStringArray::InsertAt(int i, const KString& text, int n)
{
    if (n <= 0 || i < 0)
        return;
    KString value(text);  // text may be one of our own elements
    InsertEmptyAt(i, n);
    for (int k = 0; k < n; ++k)
        m_data[i + k] = value;
}

int KStringArray::InsertArrayAt(int i, const KStringArray* other)
{
    if (!other || other->m_size == 0 || i < 0)
        return 0;
    KStringArray copy(*other);  // other may be this array itself
    int n = copy.m_size;
    InsertEmptyAt(i, n);
    for (int k = 0; k < n; ++k)
        m_data[i + k] = copy.m_data[k];
    return n;
}

void KStringArray::RemoveAt(int i, int n)
{
    if (i < 0 || n <= 0 || i >= m_size)
        return;
    // Comparing with m_size - i avoids the sum i + n, which could overflow for a huge n. With size
    // 5, i = 3 and n = 10, two elements are removed.
    if (n > m_size - i)
        n = m_size - i;
    Destroy(m_data + i, n);
    MoveSlots(m_data + i, m_data + i + n, m_size - i - n);
    m_size -= n;
}

int KStringArray::Find(const char* text, int start) const
{
    if (!text)
        text = "";
    if (start < 0)
        start = 0;
    int len = static_cast<int>(strlen(text));
    // The length test rejects most mismatches cheaply and also keeps an element with an embedded
    // NUL from matching just its first part. A null or empty text finds the first empty element.
    for (int i = start; i < m_size; ++i)
        if (m_data[i].GetLength() == len && strcmp(m_data[i], text) == 0)
            return i;
    return -1;
}

int KStringArray::FindNoCase(const char* text, int start) const
{
    if (!text)
        text = "";
    if (start < 0)
        start = 0;
    int len = static_cast<int>(strlen(text));
    for (int i = start; i < m_size; ++i)
        if (m_data[i].GetLength() == len && StringCompareNoCase(m_data[i], text) == 0)
            return i;
    return -1;
}

int KStringArray::FindSubstring(const char* text, int start) const
{
    if (!text)
        return -1;
    if (start < 0)
        start = 0;
    // An empty text is contained in every string, so it matches the first element at or after
    // start; null finds nothing, unlike in Find.
    for (int i = start; i < m_size; ++i)
        if (strstr(m_data[i], text))
            return i;
    return -1;
}

int KStringArray::IsEqual(const KStringArray& other) const
{
    if (m_size != other.m_size)
        return 0;
    for (int i = 0; i < m_size; ++i)
        if (strcmp(m_data[i], other.m_data[i]) != 0)
            return 0;
    return 1;
}

int64_t KStringArray::GetTotalLength() const
{
    // Counts text bytes only. WriteToFile adds one "\n" per element, so "ab" and "" give 2 here
    // but 4 bytes in a file.
    int64_t total = 0;
    for (int i = 0; i < m_size; ++i)
        total += m_data[i].GetLength();
    return total;
}

namespace {

int CompareCase(const void* a, const void* b)
{
    // qsort passes the addresses of the slots, so each argument is a pointer to a KString, not to
    // its text.
    return strcmp(*static_cast<const KString*>(a), *static_cast<const KString*>(b));
}

int CompareNoCase(const void* a, const void* b)
{
    return StringCompareNoCase(*static_cast<const KString*>(a), *static_cast<const KString*>(b));
}

}  // namespace

void KStringArray::Sort(int caseSensitive)
{
    SortWith(caseSensitive ? CompareCase : CompareNoCase);
}

void KStringArray::SortWith(int (*compare)(const void*, const void*))
{
    // qsort moves the one-pointer elements bitwise, leaving reference counts alone. It is not
    // guaranteed stable: elements that compare equal, such as "a" and "A" without case, may end up
    // in either order.
    if (m_size > 1 && compare)
        qsort(static_cast<void*>(m_data), m_size, sizeof(KString), compare);
}

int KStringArray::RemoveDuplicates(int caseSensitive)
{
    // One pass with a set of the texts seen so far (upper-cased through the
    // case table when case does not matter), so long file lists do not cost
    // quadratic time. The first occurrence stays; the order is kept.
    const unsigned char* upper = GetCaseTable(1);
    std::unordered_set<std::string> seen;
    seen.reserve(static_cast<size_t>(m_size));
    int kept = 0;
    for (int i = 0; i < m_size; ++i) {
        std::string key(m_data[i].GetText(), m_data[i].GetLength());
        if (!caseSensitive)
            for (char& c : key)
                c = static_cast<char>(upper[static_cast<unsigned char>(c)]);
        // insert reports whether the key was new. Without case, "a", "B", "A", "c" keeps slots 0
        // and 1, destroys slot 2 and moves "c" from 3 to 2; the result is 1. Whenever kept differs
        // from i, slot kept has already been vacated, so the raw move overwrites no live element.
        if (seen.insert(std::move(key)).second) {
            if (kept != i)
                MoveSlots(m_data + kept, m_data + i, 1);
            ++kept;
        } else {
            m_data[i].~KString();
        }
    }
    int removed = m_size - kept;
    m_size = kept;
    return removed;
}

int KStringArray::WriteToFile(const char* path, int append) const
{
    if (!path || !*path)
        return 0;
    // The "e" in the mode opens the file close-on-exec, so child programs do not inherit the
    // handle.
    FILE* f = fopen(path, append ? "a+e" : "we");
    if (!f)
        return 0;
    bool ok = true;
    for (int i = 0; i < m_size && ok; ++i) {
        const KString& s = m_data[i];
        int len = s.GetLength();
        if ((len > 0 && fwrite(s.GetText(), 1, len, f) != static_cast<size_t>(len)) || fputc('\n', f) == EOF)
            ok = false;
    }
    // Buffered output may fail only when it reaches the disk, for instance when that is full, so
    // flush and close count towards the result. The file is closed after a failed write too; what
    // was written until then remains.
    if (fflush(f) != 0)
        ok = false;
    if (fclose(f) != 0)
        ok = false;
    return ok ? 1 : 0;
}

int KStringArray::ReadFromFile(const char* path, int lineBufferSize, int clearFirst)
{
    if (clearFirst)
        SetSize(0);
    if (!path || !*path)
        return 0;
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    size_t capacity = lineBufferSize > 0 ? static_cast<size_t>(lineBufferSize) + 1 : 256;
    char* line = static_cast<char*>(malloc(capacity));
    if (!line) {
        fclose(f);
        throw std::bad_alloc();
    }
    ssize_t got;
    // getline may reallocate line and updates capacity with it, so the pointer to free is the one
    // left after the loop. A last line without "\n" still becomes an element.
    while ((got = getline(&line, &capacity, f)) >= 0) {
        // A NUL inside a line ends its text, as for any C text.
        StrTrimLineEnd(line);
        SetAtExtend(m_size, line);
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
    // Lines read before an error stay in the array.
    bool ok = !ferror(f);
    free(line);
    fclose(f);
    return ok ? 1 : 0;
}

void KStringArray::DeleteListedFiles(int doDelete, int dropDeleted)
{
    if (!doDelete)
        return;
    // Going backwards, RemoveAt shifts only elements already visited, so none is skipped. An
    // element whose removal fails stays in the list. On POSIX systems remove also deletes an empty
    // directory.
    for (int i = m_size - 1; i >= 0; --i)
        if (remove(m_data[i]) == 0 && dropDeleted)
            RemoveAt(i);
}
