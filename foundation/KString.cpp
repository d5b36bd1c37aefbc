// KString: reference-counted copy-on-write strings and the program's one
// printf-style formatter.
#include "foundation/KString.h"

#include "foundation/KStringArray.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace {

// The shared empty text: a header that is never freed and never written,
// with a NUL behind it.
struct KStringEmptyBlock {
    KStringHeader header;
    char text[4];
};

// Its capacity of 0 fails the room test for any text of one byte or more, and its negative count
// keeps copies from counting references on it. Pinned blocks also carry a negative count, so code
// that must tell the two apart asks IsEmptyBlock as well.
KStringEmptyBlock g_emptyBlock = {{-1, 0, 0}, {0, 0, 0, 0}};

static_assert(offsetof(KStringEmptyBlock, text) == sizeof(KStringHeader),
              "the text must follow the header directly");

// Lengths are 32-bit fields; a block must also fit header, text, NUL and the
// three spare bytes.
const int kMaxLength = INT_MAX - 64;

inline char* EmptyText() { return g_emptyBlock.text; }

// The header lies directly in front of the text, so one KStringHeader back from the text start
// reaches it. The argument must be the start of a block's text, not a position inside it.
inline KStringHeader* HeaderOf(const char* text)
{
    return reinterpret_cast<KStringHeader*>(const_cast<char*>(text)) - 1;
}

inline bool IsEmptyBlock(const char* text) { return text == g_emptyBlock.text; }

// A block for n text bytes: refs 1, length n, capacity n + 3, NUL at n.
// n <= 0 yields the shared empty text.
char* AllocText(int64_t n)
{
    if (n <= 0)
        return EmptyText();
    // The length arrives as 64 bits so that a sum of two lengths can be tested before it is
    // narrowed to the 32-bit header fields.
    if (n > kMaxLength)
        throw std::bad_alloc();
    // The n text bytes stay unset for the caller to fill. For n = 5 the text area is 9 bytes and
    // the capacity 8, so a text grown to full capacity still has its NUL at index 8, the last
    // byte.
    void* mem = ::operator new(sizeof(KStringHeader) + static_cast<size_t>(n) + 4);
    KStringHeader* h = static_cast<KStringHeader*>(mem);
    // The memory is raw, so the atomic has to be constructed in place; ReleaseText destroys it
    // before freeing the block.
    new (&h->refs) std::atomic<int32_t>(1);
    h->length = static_cast<int32_t>(n);
    h->capacity = static_cast<int32_t>(n + 3);
    char* text = h->Text();
    text[n] = 0;
    return text;
}

// Drops one reference; frees the block when it was the last one. A pinned
// block (refs -1) has exactly one owner.
void ReleaseText(char* text)
{
    if (IsEmptyBlock(text))
        return;
    KStringHeader* h = HeaderOf(text);
    int32_t refs = h->refs.load(std::memory_order_acquire);
    // A negative count ends the test early, so a pinned block is freed without counting down.
    // Otherwise the one thread that sees the old value 1 frees the block, and acq_rel ordering
    // makes the other holders' use of it finish first.
    if (refs < 0 || h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->refs.~atomic();
        ::operator delete(h);
    }
}

// A null text counts as length 0. The limit is tested before the cast, so the int result cannot
// wrap.
inline int SafeLen(const char* text) {
    if (!text)
        return 0;
    size_t n = strlen(text);
    if (n > static_cast<size_t>(kMaxLength))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

// Snapshots toupper and tolower for the 256 byte values, so the comparisons need one lookup per
// byte and keep the same answer if the locale changes later.
struct CaseTables {
    unsigned char upper[256];
    unsigned char lower[256];
    CaseTables()
    {
        // This changes the locale of the whole process, at the first use of the tables. LC_ALL
        // covers LC_NUMERIC too, so the second call has to follow this one or its setting would be
        // overwritten.
        setlocale(LC_ALL, "");
        // Numbers are printed in one form whatever the locale (see the
        // program entry): only the character classes come from it.
        setlocale(LC_NUMERIC, "C");
        for (int i = 0; i < 256; ++i) {
            upper[i] = static_cast<unsigned char>(toupper(i));
            lower[i] = static_cast<unsigned char>(tolower(i));
        }
    }
};

const CaseTables& Tables()
{
    static const CaseTables tables;  // built once, thread-safe
    return tables;
}

// Rewrites a format for vsnprintf: the 64-bit size prefix "I64" of a
// conversion becomes "ll". Only the size position of a conversion is touched,
// so "%%I64" (a literal percent sign followed by "I64") stays as it is.
std::string TranslateFormat(const char* format)
{
    std::string out;
    // The 8 extra bytes only save a reallocation when prefixes change; the string grows further if
    // it must.
    out.reserve(strlen(format) + 8);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // A "%n" conversion would write through its argument; formats may come
        // from a language file, so it is turned into "%.0s", which takes the
        // same pointer argument and prints nothing.
        const size_t start = out.size();
        const char* q = p + 1;
        // Looks ahead over flags, width, precision and size letters, without copying, to learn
        // whether the conversion ends in 'n'.
        while (*q && strchr("-+ 0#'*.0123456789hlLqjzt", *q))
            ++q;
        if (*q == 'n') {
            out.resize(start);
            out += "%.0s";
            p = q + 1;
            continue;
        }
        out += *p++;
        // A "%%" pair is copied whole here. Otherwise its second percent sign would be taken as
        // the start of a conversion on the next round.
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // Flags, width and precision are passed through in that order so that p stands at the size
        // position. For "%08I64d" this copies "0" and "8", then "I64" becomes "ll", and the main
        // loop copies the "d": "%08lld".
        while (*p && strchr("-+ 0#'", *p))
            out += *p++;
        if (*p == '*')
            out += *p++;
        else
            while (isdigit(static_cast<unsigned char>(*p)))
                out += *p++;
        if (*p == '.') {
            out += *p++;
            if (*p == '*')
                out += *p++;
            else
                while (isdigit(static_cast<unsigned char>(*p)))
                    out += *p++;
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out += "ll";
            p += 3;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// construction, assignment, release

KString::KString() : m_text(EmptyText()) {}

KString::KString(const char* text) : m_text(EmptyText())
{
    // Null and "" both keep the shared empty text and allocate nothing.
    int n = SafeLen(text);
    if (n > 0) {
        m_text = AllocText(n);
        memcpy(m_text, text, n);
    }
}

KString::KString(const KString& other) : m_text(EmptyText())
{
    // A negative count cannot be shared by counting: a pinned block has one owner who may write to
    // it in place, so the new string takes its own copy.
    KStringHeader* h = other.GetData();
    if (h->refs.load(std::memory_order_relaxed) < 0) {
        // Pinned block or the shared empty text: copy the text.
        if (h->length > 0) {
            m_text = AllocText(h->length);
            memcpy(m_text, other.m_text, h->length);
        }
    } else {
        // Relaxed order is enough to add a reference, because the other string already holds one
        // and keeps the block alive meanwhile.
        h->refs.fetch_add(1, std::memory_order_relaxed);
        m_text = other.m_text;
    }
}

KString::KString(char c, int count) : m_text(EmptyText())
{
    if (count > 0) {
        m_text = AllocText(count);
        memset(m_text, c, count);
    }
}

KString::KString(double value, int decimals) : m_text(EmptyText())
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > 340)
        decimals = 340;
    char format[32];
    // Builds the format as text: decimals = 2 gives "%.02f", whose precision reads as 2, so 1234.5
    // becomes "1234.50". The clamp above keeps the number to three digits, well within the buffer.
    snprintf(format, sizeof format, "%%.0%df", decimals);
    Format(format, value);
}

KString::~KString()
{
    ReleaseText(m_text);
}

KString& KString::operator=(const KString& other)
{
    // Equal pointers mean self-assignment, two strings already sharing a block, or two empty ones;
    // there is nothing to do in each case.
    if (m_text == other.m_text)
        return *this;
    KStringHeader* src = other.GetData();
    // A pinned target must keep its own block rather than switch to the source's, and a pinned
    // source cannot be shared. Both cases copy the bytes through AssignBytes.
    bool pinned = !IsEmptyBlock(m_text) && GetData()->refs.load(std::memory_order_relaxed) < 0;
    if (pinned || src->refs.load(std::memory_order_relaxed) < 0) {
        AssignBytes(src->length, other.m_text);
        return *this;
    }
    // The new reference is taken before the old block is released, so the source text is held
    // throughout.
    src->refs.fetch_add(1, std::memory_order_relaxed);
    char* old = m_text;
    m_text = other.m_text;
    ReleaseText(old);
    return *this;
}

KString& KString::operator=(const char* text)
{
    AssignBytes(SafeLen(text), text);
    return *this;
}

void KString::AssignBytes(int n, const void* buffer)
{
    if (n < 0 || !buffer)
        n = 0;
    KStringHeader* h = GetData();
    // The acquire load pairs with the release in ReleaseText: once the count reads 1, the former
    // holders are done reading and the text may be overwritten. A pinned block also passes, having
    // a negative count.
    bool own = !IsEmptyBlock(m_text) && h->refs.load(std::memory_order_acquire) <= 1;
    if (own && h->capacity >= n) {
        // The source may lie inside our own text. With nothing to copy the
        // source may be null, which memmove must never be given.
        if (n > 0)
            memmove(m_text, buffer, n);
        h->length = n;
        m_text[n] = 0;
        return;
    }
    // Copy into the new block before the old one (possibly the source) goes.
    char* text = AllocText(n);
    // For n = 0 AllocText returned the shared empty text, which must not be written, so both the
    // copy and the pin mark stay inside this test.
    if (n > 0) {
        memcpy(text, buffer, n);
        if (own && h->refs.load(std::memory_order_relaxed) < 0)
            HeaderOf(text)->refs.store(-1, std::memory_order_relaxed);  // stays pinned
    }
    SetNewBlock(text);
}

void KString::SetNewBlock(char* text)
{
    // The pointer is switched first and the old block released last. Callers rely on this to build
    // the new text from the old one, which stays readable until this call.
    char* old = m_text;
    m_text = text;
    ReleaseText(old);
}

void KString::Release()
{
    SetNewBlock(EmptyText());
}

void KString::Empty()
{
    // A string whose length is already 0 keeps its block, and with it any capacity it has, instead
    // of releasing it.
    if (GetLength() != 0)
        Release();
}

bool KString::PointsInto(const char* p) const
{
    if (!p || IsEmptyBlock(m_text))
        return false;
    // std::less_equal gives a defined order even for pointers into unrelated objects, where the
    // built-in <= does not. The upper bound is included because the byte at index capacity belongs
    // to the block.
    std::less_equal<const char*> le;
    return le(m_text, p) && le(p, m_text + GetData()->capacity);
}

// ---------------------------------------------------------------------------
// direct buffer access

char* KString::OpenText(int n)
{
    KStringHeader* h = GetData();
    if (n < 0)
        n = 0;
    bool shared = h->refs.load(std::memory_order_acquire) > 1;
    // Pinned blocks do not count as shared, so their text is handed out in place while it has
    // room. The shared empty text has capacity 0 and thus gives way to a real block as soon as n
    // is above 0.
    if (shared || h->capacity < n) {
        int len = h->length;
        // The present text is kept, so a request smaller than its length is raised to that length.
        if (n < len)
            n = len;
        if (n == 0) {
            // Nothing to write: the shared empty text serves.
            SetNewBlock(EmptyText());
            return m_text;
        }
        char* text = AllocText(n);
        memcpy(text, m_text, len);
        // AllocText set the length to n, but only len bytes are valid so far. The length goes back
        // to len until CloseText or OpenTextWithLength sets the final one.
        HeaderOf(text)->length = len;
        text[len] = 0;
        if (h->refs.load(std::memory_order_relaxed) < 0 && !IsEmptyBlock(m_text))
            HeaderOf(text)->refs.store(-1, std::memory_order_relaxed);  // stays pinned
        SetNewBlock(text);
    }
    return m_text;
}

void KString::CloseText(int n)
{
    // Copies the text if the block has become shared since OpenText, so that setting the length
    // and NUL does not reach other strings.
    MakeOwnCopy();
    if (IsEmptyBlock(m_text))
        return;  // nothing was written; the shared empty text stays untouched
    KStringHeader* h = GetData();
    // A negative n means the writer left a NUL and the length is to be measured. The search is
    // bounded by the capacity, so it ends inside the block even if no NUL was written.
    if (n < 0)
        n = static_cast<int>(strnlen(m_text, h->capacity));
    if (n > h->capacity)
        n = h->capacity;
    h->length = n;
    m_text[n] = 0;
}

char* KString::OpenTextWithLength(int n)
{
    // Unlike OpenText alone, this sets the length at once. Growing from 3 to 10 keeps the first 3
    // bytes and leaves the 7 after them unset, so the caller has to fill them.
    OpenText(n);
    if (!IsEmptyBlock(m_text)) {
        if (n < 0)
            n = 0;
        GetData()->length = n;
        m_text[n] = 0;
    }
    return m_text;
}

void KString::Compact()
{
    KStringHeader* h = GetData();
    if (IsEmptyBlock(m_text) || h->capacity == h->length)
        return;
    // The pin state is read before the block is replaced, since the new block starts with a count
    // of 1.
    bool pinned = h->refs.load(std::memory_order_relaxed) < 0;
    char* text = AllocText(h->length);
    if (h->length > 0) {
        memcpy(text, m_text, h->length);
        // Lowering the recorded capacity to the length makes a second call return early. Without
        // it the three spare bytes from AllocText would make each call copy again.
        HeaderOf(text)->capacity = h->length;
        if (pinned)
            HeaderOf(text)->refs.store(-1, std::memory_order_relaxed);
    }
    SetNewBlock(text);
}

void KString::PinText()
{
    // OpenText(0) keeps the text but gives a shared string its own block, as a pinned block may
    // have just one owner. An empty string on the shared empty text stays unpinned.
    OpenText(0);
    if (!IsEmptyBlock(m_text))
        GetData()->refs.store(-1, std::memory_order_relaxed);
}

void KString::UnpinText()
{
    // Going back to a count of 1 lets copies share the block again. The shared empty text is also
    // negative and has to be excluded, or it would become countable and writable.
    if (!IsEmptyBlock(m_text) && GetData()->refs.load(std::memory_order_relaxed) < 0)
        GetData()->refs.store(1, std::memory_order_relaxed);
}

void KString::MakeOwnCopy()
{
    // Pinned blocks and the shared empty text pass unchanged because their count is negative.
    // Callers that write afterwards must therefore rule out the empty text themselves, as SetAt
    // does by its range test and MakeUpper by IsEmpty.
    KStringHeader* h = GetData();
    if (h->refs.load(std::memory_order_acquire) > 1) {
        char* text = AllocText(h->length);
        memcpy(text, m_text, h->length);
        SetNewBlock(text);
    }
}

void KString::ReserveOwnBlock(int n)
{
    // The old text is not carried over when a new block is made: its length is then n and its
    // bytes are unset. If the present block serves, its text and length stay as they are.
    KStringHeader* h = GetData();
    if (h->refs.load(std::memory_order_acquire) > 1 || h->capacity < n)
        SetNewBlock(AllocText(n));
}

void KString::Truncate(int n)
{
    if (n < 0)
        n = 0;
    if (n >= GetLength())
        return;
    if (n == 0) {
        Empty();
        return;
    }
    // The copy comes before the length and NUL are written, so strings sharing the old block keep
    // their full text.
    MakeOwnCopy();
    GetData()->length = n;
    m_text[n] = 0;
}

// ---------------------------------------------------------------------------
// access and search

void KString::SetAt(int i, char c)
{
    if (i < 0 || i >= GetLength())
        return;
    MakeOwnCopy();
    m_text[i] = c;
    // A NUL written inside the text ends it there, so the length follows: setting index 2 of
    // "hello" to 0 leaves "he" with length 2.
    if (c == 0)
        GetData()->length = i;
}

int KString::Find(char c) const
{
    // strchr counts the terminator as part of the text, so searching for a NUL returns its
    // position rather than -1.
    const char* p = strchr(m_text, c);
    return p ? static_cast<int>(p - m_text) : -1;
}

int KString::Find(const char* text) const
{
    if (!text)
        return -1;
    const char* p = strstr(m_text, text);
    return p ? static_cast<int>(p - m_text) : -1;
}

int KString::Find(char c, int start) const
{
    if (start < 0)
        start = 0;
    // This also keeps the pointer below from starting past the text. A start equal to the length
    // finds nothing, even for a NUL.
    if (start >= GetLength())
        return -1;
    const char* p = strchr(m_text + start, c);
    return p ? static_cast<int>(p - m_text) : -1;
}

int KString::Find(const char* text, int start) const
{
    if (start < 0)
        start = 0;
    if (!text || start >= GetLength())
        return -1;
    const char* p = strstr(m_text + start, text);
    return p ? static_cast<int>(p - m_text) : -1;
}

int KString::FindLast(char c) const
{
    const char* p = strrchr(m_text, c);
    return p ? static_cast<int>(p - m_text) : -1;
}

KString KString::Left(int n) const
{
    return Mid(0, n);
}

KString KString::Right(int n) const
{
    int len = GetLength();
    if (n < 0)
        n = 0;
    // Asking for the whole text or more returns a copy of this string, which can share the block
    // instead of copying bytes.
    if (n >= len)
        return *this;
    return Mid(len - n, n);
}

KString KString::Mid(int first) const
{
    if (first < 0)
        first = 0;
    return Mid(first, GetLength() - first);
}

KString KString::Mid(int first, int count) const
{
    int len = GetLength();
    if (first < 0)
        first = 0;
    if (count < 0)
        count = 0;
    if (first >= len || count == 0)
        return KString();
    // Comparing with len - first avoids adding first and count, which could overflow when a caller
    // passes a huge count for "the rest".
    if (count > len - first)
        count = len - first;
    if (first == 0 && count == len)
        return *this;
    KString result;
    result.AssignBytes(count, m_text + first);
    return result;
}

KString KString::GetField(const char* separator, int index) const
{
    if (index < 0)
        return KString();
    // An empty separator splits nothing: field 0 is the whole text and higher fields are empty.
    // Searching for it below would match without moving forward.
    int sepLen = SafeLen(separator);
    if (sepLen == 0)
        return index == 0 ? *this : KString();
    const char* start = m_text;
    // Skips index separators. For "a;b;c" and index 1, start moves to position 2, the next
    // separator is at 3, and the field is "b". A missing field and an empty one both come back as
    // empty text.
    for (int i = 0; i < index; ++i) {
        const char* p = strstr(start, separator);
        if (!p)
            return KString();
        start = p + sepLen;
    }
    const char* end = strstr(start, separator);
    KString result;
    result.AssignBytes(end ? static_cast<int>(end - start) : SafeLen(start), start);
    return result;
}

KString KString::GetField(char separator, int index) const
{
    char sep[2] = {separator, 0};
    return GetField(sep, index);
}

bool KString::IsNumber() const
{
    // Accepts digits and '-' in whatever order, and an empty text passes because the loop finds
    // nothing to refuse.
    for (const char* p = m_text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)) && *p != '-')
            return false;
    return true;
}

double KString::ToDouble() const
{
    // Commas are dropped wherever they stand, so "1,234.5" is read as 1234.5. strtod stops at the
    // first character it cannot use and yields 0 if it finds no number.
    std::string digits;
    digits.reserve(GetLength());
    for (const char* p = m_text; *p; ++p)
        if (*p != ',')
            digits += *p;
    return strtod(digits.c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// changing operations

KString& KString::operator+=(const char* text)
{
    AppendBytes(text, SafeLen(text));
    return *this;
}

KString& KString::operator+=(char c)
{
    AppendBytes(&c, 1);
    return *this;
}

KString& KString::operator+=(const KString& text)
{
    AppendBytes(text.m_text, text.GetLength());
    return *this;
}

void KString::AppendBytes(const char* bytes, int n)
{
    if (!bytes || n <= 0)
        return;
    KStringHeader* h = GetData();
    int len = h->length;
    // The sum is taken in 64 bits and tested first, so len + n below cannot overflow an int.
    if (static_cast<int64_t>(len) + n > kMaxLength)
        throw std::bad_alloc();
    bool own = !IsEmptyBlock(m_text) && h->refs.load(std::memory_order_acquire) < 2;
    // A fresh block has three spare bytes: a 5-byte text takes three more single characters in
    // place, and the fourth goes through JoinBuffers to a new block.
    if (own && h->capacity >= len + n) {
        memmove(m_text + len, bytes, n);
        h->length = len + n;
        m_text[len + n] = 0;
        return;
    }
    JoinBuffers(m_text, len, bytes, n);
}

void KString::JoinBuffers(const char* a, int na, const char* b, int nb)
{
    if (na < 0)
        na = 0;
    if (nb < 0)
        nb = 0;
    // Both sources are copied before SetNewBlock releases the old text, so a or b may lie in it,
    // as when a string is appended to itself.
    char* text = AllocText(static_cast<int64_t>(na) + nb);
    if (na > 0)
        memcpy(text, a, na);
    if (nb > 0)
        memcpy(text + na, b, nb);
    SetNewBlock(text);
}

int KString::Insert(int i, char c)
{
    int len = GetLength();
    if (i < 0)
        i = 0;
    if (i > len)
        i = len;
    KString result;
    // The new text is built in a separate string and then assigned, so strings sharing the old
    // block are unaffected. The clamped index makes i = 0 a prepend and i = len an append.
    result.OpenText(len + 1);
    memcpy(result.m_text, m_text, i);
    result.m_text[i] = c;
    memcpy(result.m_text + i + 1, m_text + i, len - i);
    result.CloseText(len + 1);
    *this = result;
    return GetLength();
}

int KString::Replace(const char* oldText, const char* newText)
{
    int oldLen = SafeLen(oldText);
    if (oldLen == 0 || GetLength() == 0)
        return 0;
    // Keep private copies when the arguments point into our own text.
    KString oldCopy, newCopy;
    if (PointsInto(oldText))
        oldText = oldCopy = oldText;
    if (PointsInto(newText))
        newText = newCopy = newText;
    int newLen = SafeLen(newText);

    std::string out;
    int count = 0;
    const char* p = m_text;
    const char* match;
    // The search resumes after each match and does not look at inserted text, so replacing "aa" by
    // "b" in "aaa" gives "ba" with a count of 1, and a new text containing the old one cannot
    // loop.
    while ((match = strstr(p, oldText)) != nullptr) {
        out.append(p, match - p);
        if (newLen)
            out.append(newText, newLen);
        p = match + oldLen;
        ++count;
    }
    if (count == 0)
        return 0;
    out.append(p);
    if (out.size() > static_cast<size_t>(kMaxLength))
        throw std::bad_alloc();
    AssignBytes(static_cast<int>(out.size()), out.data());
    return count;
}

void KString::ReplaceNoCase(const char* oldText, const char* newText)
{
    int oldLen = SafeLen(oldText);
    int len = GetLength();
    if (oldLen == 0 || len < oldLen)
        return;
    KString oldCopy, newCopy;
    if (PointsInto(oldText))
        oldText = oldCopy = oldText;
    if (PointsInto(newText))
        newText = newCopy = newText;
    int newLen = SafeLen(newText);

    std::string out;
    bool changed = false;
    int i = 0;
    // Stops where fewer than oldLen characters remain; that tail cannot match and is appended
    // after the loop. The test len < oldLen above keeps the bound from going negative.
    while (i <= len - oldLen) {
        if (StringCompareNoCaseN(m_text + i, oldText, oldLen) == 0) {
            if (newLen)
                out.append(newText, newLen);
            i += oldLen;
            changed = true;
        } else {
            out += m_text[i++];
        }
    }
    if (!changed)
        return;
    out.append(m_text + i, len - i);
    if (out.size() > static_cast<size_t>(kMaxLength))
        throw std::bad_alloc();
    AssignBytes(static_cast<int>(out.size()), out.data());
}

int KString::Replace(char a, char b)
{
    if (a == b)
        return 0;
    int len = GetLength();
    int count = 0;
    // Counting comes first so that a text without the character keeps sharing its block; only a
    // real change pays for a copy.
    for (int i = 0; i < len; ++i)
        if (m_text[i] == a)
            ++count;
    if (count == 0)
        return 0;
    MakeOwnCopy();
    for (int i = 0; i < len; ++i)
        if (m_text[i] == a)
            m_text[i] = b;
    // Replacing by NUL ends the text at the first replaced position, so the length is measured
    // again.
    if (b == 0)
        GetData()->length = static_cast<int>(strlen(m_text));
    return count;
}

void KString::MakeUpper()
{
    if (IsEmpty())
        return;
    MakeOwnCopy();
    for (char* p = m_text; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void KString::MakeLower()
{
    if (IsEmpty())
        return;
    MakeOwnCopy();
    for (char* p = m_text; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void KString::TrimLeft()
{
    TrimLeft(' ');
}

void KString::TrimRight()
{
    TrimRight(' ');
}

void KString::TrimLeft(char c)
{
    int len = GetLength();
    int i = 0;
    while (i < len && m_text[i] == c)
        ++i;
    // The source lies in this string's own text. AssignBytes allows that, by memmove in place or
    // by copying to a new block before the old one goes.
    if (i > 0)
        AssignBytes(len - i, m_text + i);
}

void KString::TrimRight(char c)
{
    int len = GetLength();
    int n = len;
    while (n > 0 && m_text[n - 1] == c)
        --n;
    if (n < len)
        Truncate(n);
}

void KString::TrimRight(const char* set)
{
    if (!set || !*set)
        return;
    int len = GetLength();
    int n = len;
    while (n > 0 && strchr(set, m_text[n - 1]))
        --n;
    if (n < len)
        Truncate(n);
}

void KString::RemoveTrailingChar(char c)
{
    int len = GetLength();
    if (len > 0 && m_text[len - 1] == c)
        Truncate(len - 1);
}

void KString::RemoveTrailingSlash()
{
    int len = GetLength();
    // A lone "/" is kept, so the root path does not turn into an empty one. Only one slash goes:
    // "a//" becomes "a/".
    if (len > 1 && m_text[len - 1] == '/')
        Truncate(len - 1);
}

void KString::AddTrailingSlash()
{
    int len = GetLength();
    // Empty text stays empty, since adding a slash would turn "no path" into the root.
    if (len > 0 && m_text[len - 1] != '/')
        *this += '/';
}

void KString::AssignRange(const void* bytes, int first, int last)
{
    if (!bytes) {
        Empty();
        return;
    }
    // Bytes first - 1 through last, both included: (9, 35) takes the 28
    // bytes 8..35 (the identification fields of a SCSI INQUIRY answer).
    if (first < 1)
        first = 1;
    int n = last - first + 2;
    AssignBytes(n > 0 ? n : 0, static_cast<const char*>(bytes) + first - 1);
}

int KString::Split(KStringArray& out, char sep) const
{
    int len = GetLength();
    // Empty text adds no element, while separators in other text do yield empty pieces: "a,,b"
    // gives "a", "" and "b", and "a," gives "a" and "".
    if (len == 0)
        return 0;
    const char* start = m_text;
    const char* end = m_text + len;
    for (;;) {
        const char* p = static_cast<const char*>(memchr(start, sep, end - start));
        KString piece;
        piece.AssignBytes(static_cast<int>((p ? p : end) - start), start);
        out.SetAtExtend(out.GetSize(), piece);
        if (!p)
            break;
        start = p + 1;
    }
    // Pieces are added behind what the array already holds, so this is the total size, not the
    // number of pieces from this call.
    return out.GetSize();
}

// ---------------------------------------------------------------------------
// formatting

KString& KString::FormatArgs(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
    return *this;
}

KString& KString::FormatV(const char* format, va_list args)
{
    if (!format) {
        Empty();
        return *this;
    }
    std::string fmt = TranslateFormat(format);

    // vsnprintf uses up the argument list it is given, so the measuring pass and the writing pass
    // each work on their own copy.
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, fmt.c_str(), measure);
    va_end(measure);
    // The string is emptied only after the measuring pass has read the arguments, which may point
    // into it.
    if (n <= 0) {
        // Nothing to write, or a conversion vsnprintf refuses.
        Empty();
        return *this;
    }
    if (n > kMaxLength)
        throw std::bad_alloc();

    // The arguments may point into our own text (path.Format("%s/%s", path,
    // name)), so the output is never written over the text being read: small
    // results go through a stack buffer into our own block, others into a
    // fresh block that replaces it afterwards.
    KStringHeader* h = GetData();
    bool own = !IsEmptyBlock(m_text) && h->refs.load(std::memory_order_acquire) <= 1;
    char small[512];
    // The result must fit both the present block and the stack buffer with its NUL, so the longest
    // text taken this way is 511 bytes.
    if (own && h->capacity >= n && n < static_cast<int>(sizeof small)) {
        va_list again;
        va_copy(again, args);
        vsnprintf(small, sizeof small, fmt.c_str(), again);
        va_end(again);
        memcpy(m_text, small, n);
        h->length = n;
        m_text[n] = 0;
        return *this;
    }
    char* text = AllocText(n);
    va_list again;
    va_copy(again, args);
    int written = vsnprintf(text, static_cast<size_t>(n) + 1, fmt.c_str(), again);
    va_end(again);
    if (written < 0)
        written = 0;
    // Should the second pass write less than was measured, the length is corrected so that it does
    // not cover unset bytes.
    if (written < n) {
        HeaderOf(text)->length = written;
        text[written] = 0;
    }
    if (own && h->refs.load(std::memory_order_relaxed) < 0)
        HeaderOf(text)->refs.store(-1, std::memory_order_relaxed);  // stays pinned
    SetNewBlock(text);
    return *this;
}

KString& KString::FormatThousands(unsigned long long value)
{
    // FormatV turns "I64" into "ll" before vsnprintf sees it.
    Format("%I64u", value);
    InsertThousandsSeparators(',');
    return *this;
}

KString& KString::FormatThousands(double value, int decimals)
{
    *this = KString(value, decimals);
    InsertThousandsSeparators(',');
    return *this;
}

void KString::InsertThousandsSeparators(char c)
{
    const struct lconv* lc = localeconv();
    char point = (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
    int end = Find(point);
    if (end < 0)
        end = GetLength();
    // Walks back from the decimal point, or from the end, over the digits of the whole part. A
    // sign in front stops the walk and is copied unchanged.
    int start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(m_text[start - 1])))
        --start;
    if (end - start <= 3)
        return;
    std::string out(m_text, start);
    // The first group takes what is left over from groups of three. For "1234567" that is 7 % 3 =
    // 1, giving "1", ",234" and ",567"; six digits leave 0, which becomes a full group of 3 so
    // that no separator comes first.
    int first = (end - start) % 3;
    if (first == 0)
        first = 3;
    out.append(m_text + start, first);
    for (int i = start + first; i < end; i += 3) {
        out += c;
        out.append(m_text + i, 3);
    }
    out.append(m_text + end);
    AssignBytes(static_cast<int>(out.size()), out.data());
}

bool KString::IsPrefixOfNoCase(const char* text) const
{
    int len = GetLength();
    // The length test is strict: a text equal to this string does not count, while an empty string
    // is a prefix of any text that is not empty.
    return text && len < SafeLen(text) && StringCompareNoCaseN(m_text, text, len) == 0;
}

// ---------------------------------------------------------------------------
// free operators

KString operator+(const KString& a, const KString& b)
{
    // The result may start out sharing a's block. The append then sees a count above 1 and builds
    // a new block, so a is not changed.
    KString result(a);
    result += b;
    return result;
}

KString operator+(const KString& a, const char* b)
{
    KString result(a);
    result += b;
    return result;
}

KString operator+(const char* a, const KString& b)
{
    KString result(a);
    result += b;
    return result;
}

KString operator+(const KString& a, char c)
{
    KString result(a);
    result += c;
    return result;
}

bool operator==(const KString& a, const KString& b)
{
    // Comparing the stored lengths first settles most unequal pairs without reading the texts.
    return a.GetLength() == b.GetLength() && strcmp(a, b) == 0;
}

bool operator==(const KString& a, const char* b)
{
    return strcmp(a, b ? b : "") == 0;
}

bool operator==(const char* a, const KString& b)
{
    return b == a;
}

bool operator!=(const KString& a, const KString& b) { return !(a == b); }
bool operator!=(const KString& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const KString& b) { return !(b == a); }

bool operator<(const KString& a, const KString& b)
{
    // Plain byte order, so case matters: "B" sorts before "a".
    return strcmp(a, b) < 0;
}

// ---------------------------------------------------------------------------
// case tables and comparisons

const unsigned char* GetCaseTable(int upper)
{
    return upper ? Tables().upper : Tables().lower;
}

int StringCompareNoCase(const char* a, const char* b)
{
    const unsigned char* up = GetCaseTable(1);
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++pa, ++pb) {
        // Both bytes go through the upper-case table as unsigned values, so characters above 127
        // index it correctly. A null text was replaced by "" and so equals an empty one.
        unsigned char ca = up[*pa], cb = up[*pb];
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (*pa == 0)
            return 0;
    }
}

int StringCompareNoCaseN(const char* a, const char* b, int n)
{
    const unsigned char* up = GetCaseTable(1);
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (int i = 0; i < n; ++i) {
        // Returns the difference of the upper-cased bytes, not just -1 or 1, so callers should
        // test only its sign. The loop ends early when both texts end before n.
        int diff = static_cast<int>(up[pa[i]]) - static_cast<int>(up[pb[i]]);
        if (diff != 0)
            return diff;
        if (pa[i] == 0)
            return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// in-place helpers

char* StrUpperInPlace(char* text)
{
    if (text)
        for (char* p = text; *p; ++p)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* StrLowerInPlace(char* text)
{
    if (text)
        for (char* p = text; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

char* StrTrimLineEnd(char* text)
{
    if (!text)
        return text;
    size_t n = strlen(text);
    // Takes off at most one "\n" and then one "\r", in that order: "abc\r\n" becomes "abc", while
    // "abc\n\n" keeps its first newline.
    if (n > 0 && text[n - 1] == '\n')
        text[--n] = 0;
    if (n > 0 && text[n - 1] == '\r')
        text[--n] = 0;
    return text;
}

char* StrReplaceChar(char* text, char a, char b)
{
    if (!text)
        return text;
    char* p = text;
    for (; *p; ++p)
        if (*p == a)
            *p = b;
    // The result is the end of the text as it was on entry, not its start, so a caller can go on
    // from there.
    return p;
}

// ---------------------------------------------------------------------------
// integer parsing

namespace {

// Reads sign and magnitude; the magnitude sticks at UINT64_MAX once it would
// overflow.
const char* ParseMagnitude(const char* text, bool* negative, uint64_t* magnitude)
{
    *negative = false;
    *magnitude = 0;
    if (!text)
        return text;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+' || *p == '-')
        *negative = (*p++ == '-');
    uint64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a digit 5
        // gives exactly UINT64_MAX and a digit 6 sticks there; later digits fail the same test and
        // leave the value unchanged.
        if (value > (UINT64_MAX - digit) / 10)
            value = UINT64_MAX;
        else
            value = value * 10 + digit;
    }
    *magnitude = value;
    return p;
}

int64_t ParseSigned(const char* text, int64_t minValue, int64_t maxValue)
{
    bool negative;
    uint64_t m;
    ParseMagnitude(text, &negative, &m);
    if (negative) {
        // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
        // afterwards as unsigned. For INT_MIN this gives 2147483648, and "-3000000000" is held at
        // INT_MIN.
        uint64_t limit = static_cast<uint64_t>(-(minValue + 1)) + 1;
        return m >= limit ? minValue : -static_cast<int64_t>(m);
    }
    return m >= static_cast<uint64_t>(maxValue) ? maxValue : static_cast<int64_t>(m);
}

uint64_t ParseUnsigned(const char* text, uint64_t maxValue)
{
    bool negative;
    uint64_t m;
    ParseMagnitude(text, &negative, &m);
    // A minus sign yields 0 instead of wrapping to a large value.
    if (negative)
        return 0;
    return m > maxValue ? maxValue : m;
}

}  // namespace

int KStrToInt(const char* text)
{
    // Reading stops at the first character that is not a digit, so "12abc" gives 12. Null or text
    // without digits gives 0, and values out of range are held at the int limits, so the cast
    // loses nothing.
    return static_cast<int>(ParseSigned(text, INT_MIN, INT_MAX));
}

unsigned KStrToUInt(const char* text)
{
    return static_cast<unsigned>(ParseUnsigned(text, UINT_MAX));
}

int64_t KStrToInt64(const char* text)
{
    return ParseSigned(text, INT64_MIN, INT64_MAX);
}

uint64_t KStrToUInt64(const char* text)
{
    return ParseUnsigned(text, UINT64_MAX);
}
