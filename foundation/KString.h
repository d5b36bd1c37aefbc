// KString: the program's one string type, a reference-counted copy-on-write
// byte string (NUL-terminated, no character set of its own), together with the
// program's one printf-style formatter (KString::Format / KString::FormatV,
// which understands "%I64d", "%I64u" and "%I64x" for 64-bit values), the
// locale case tables, case-insensitive comparisons, small in-place helpers for
// plain C texts and the saturating integer parsers.
//
// Threads: a KString object is used by one thread at a time, but copies that
// share one text block may live in different threads: the reference count is
// atomic, and a shared block is never written (a change first makes an own
// copy). The case tables are built once, thread-safely, on first use.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>

class KStringArray;

// The header that precedes every text block. A KString points at the text;
// the header sits directly before it.
struct KStringHeader {
    // Number of KString objects sharing the block; -1 marks the shared empty
    // text and a pinned (locked) own block.
    std::atomic<int32_t> refs;
    // Bytes of text, not counting the terminating NUL.
    int32_t length;
    // Most text bytes the block holds without a new allocation (NUL excluded).
    int32_t capacity;

    char* Text() { return reinterpret_cast<char*>(this + 1); }
};

class KString {
public:
    // --- construction, assignment, release -------------------------------
    KString();                                  // shared empty text
    KString(const char* text);                  // null or "" -> shared empty text
    KString(const KString& other);              // shares the block (copies a pinned one)
    KString(char c, int count);                 // count copies of c; count <= 0 -> empty
    KString(double value, int decimals);        // "%.<decimals>f"
    ~KString();

    KString& operator=(const KString& other);
    KString& operator=(const char* text);
    // Replaces the text with n bytes from buffer (which may point into this
    // string's own text).
    void AssignBytes(int n, const void* buffer);
    // Drops the block and points at the shared empty text.
    void Release();
    // As Release, but does nothing when the length is already 0.
    void Empty();

    // --- plain access -----------------------------------------------------
    int GetLength() const { return GetData()->length; }
    bool IsEmpty() const { return GetData()->length == 0; }
    operator const char*() const { return m_text; }
    const char* GetText() const { return m_text; }
    KStringHeader* GetData() const { return reinterpret_cast<KStringHeader*>(m_text) - 1; }

    // --- direct buffer access ------------------------------------------------
    // A writable text with room for at least n bytes (plus the NUL); content
    // and length are kept.
    char* OpenText(int n);
    // Ends direct writing: the length becomes n (strlen of the text for -1,
    // never more than the capacity) and a NUL is stored there.
    void CloseText(int n = -1);
    // OpenText(n), then length n with a NUL at n.
    char* OpenTextWithLength(int n);
    // The same pair under the names some callers know.
    char* GetBuffer(int n) { return OpenText(n); }
    void ReleaseBuffer(int n = -1) { CloseText(n); }
    // Moves the text into a block of exactly its length.
    void Compact();
    // Pinned: copies and assignments no longer share the block but copy it.
    void PinText();
    void UnpinText();
    // Gives this object its own copy of a shared block before an in-place change.
    void MakeOwnCopy();
    // Makes sure the object owns a block with room for n bytes; the old
    // content is NOT kept when a new block is needed.
    void ReserveOwnBlock(int n);
    // Cuts the text to n bytes (n below 0 counts as 0; nothing when n >= length).
    void Truncate(int n);

    // --- access and search (0-based byte positions, -1 = not found) --------
    char GetAt(int i) const { return m_text[i]; }
    char operator[](int i) const { return m_text[i]; }
    // Stores c at i (i < length); a NUL cuts the text there.
    void SetAt(int i, char c);
    int Find(char c) const;
    int Find(const char* text) const;
    int Find(char c, int start) const;
    int Find(const char* text, int start) const;
    int FindLast(char c) const;
    KString Left(int n) const;
    KString Right(int n) const;
    KString Mid(int first) const;
    KString Mid(int first, int count) const;
    // The index-th (0-based) field of the text split at separator; empty when
    // there are fewer fields.
    KString GetField(const char* separator, int index) const;
    KString GetField(char separator, int index) const;
    // Every byte is a digit or '-' (an empty string counts as a number).
    bool IsNumber() const;
    // strtod of the text with every ',' removed.
    double ToDouble() const;

    // --- changing operations ----------------------------------------------
    KString& operator+=(const char* text);
    KString& operator+=(char c);
    KString& operator+=(const KString& text);
    // Appends n bytes (which may come from this string's own text).
    void AppendBytes(const char* bytes, int n);
    // Replaces the text by a new block holding a (na bytes) followed by b (nb bytes).
    void JoinBuffers(const char* a, int na, const char* b, int nb);
    // Inserts one byte at i (clamped to 0..length); returns the new length.
    int Insert(int i, char c);
    // Replaces every occurrence of oldText by newText (case-sensitive); returns
    // the number of replacements. An empty or null oldText changes nothing.
    int Replace(const char* oldText, const char* newText);
    // The same without regard to case (through the upper-case table).
    void ReplaceNoCase(const char* oldText, const char* newText);
    // Replaces every byte a by b; returns the count (0 when a == b).
    int Replace(char a, char b);
    void MakeUpper();
    void MakeLower();
    void TrimLeft();                  // leading ' ' bytes
    void TrimRight();                 // trailing ' ' bytes
    void TrimLeft(char c);
    void TrimRight(char c);
    void TrimRight(const char* set);  // trailing run of bytes found in set
    void RemoveTrailingChar(char c);
    // Removes one trailing '/' when the length is above 1 ("/" stays).
    void RemoveTrailingSlash();
    // Appends '/' to a non-empty text that does not end in '/'.
    void AddTrailingSlash();
    // The text becomes bytes[first - 1] .. bytes[last], both included
    // ((9, 35) takes the 28 bytes 8..35).
    void AssignRange(const void* bytes, int first, int last);
    // Appends the pieces between occurrences of sep to out, empty pieces
    // included (n separators give n + 1 pieces; an empty text adds nothing).
    // Returns out's size afterwards.
    int Split(KStringArray& out, char sep) const;
    int Split(char sep, KStringArray& out) const { return Split(out, sep); }

    // --- formatting -----------------------------------------------------------
    // printf-style into this string; "%I64d", "%I64u", "%I64x" (and "%I64X",
    // "%I64o", "%I64i") take 64-bit values. The output is measured first and
    // can never overflow. Returns this string. The arguments may point into
    // this string's own text.
    // KString arguments are handed on as their text (a class object passed
    // through "..." would arrive as the address of the object, not of its
    // text); other class types are refused at compile time.
    template <class... Args>
    KString& Format(const char* format, const Args&... args)
    {
        return FormatArgs(format, FormatArg(args)...);
    }
    // The same over a C argument list. Callers with a "..." of their own must
    // pass texts as const char*, never as KString objects.
    KString& FormatV(const char* format, va_list args);
    KString& FormatArgs(const char* format, ...);
    // Decimal with ',' between groups of three digits ("1,234,567").
    KString& FormatThousands(unsigned long long value);
    KString& FormatThousands(double value, int decimals);
    // Inserts c every three digits left of the locale's decimal point (or of
    // the end when there is none).
    void InsertThousandsSeparators(char c);
    // This string is strictly shorter than text and equals its start without case.
    bool IsPrefixOfNoCase(const char* text) const;

private:
    static const char* FormatArg(const KString& s) { return s.m_text; }
    template <class T>
    static const T& FormatArg(const T& value)
    {
        static_assert(std::is_trivially_copyable<T>::value,
                      "only numbers, pointers and texts can be formatted");
        return value;
    }

    bool PointsInto(const char* p) const;
    void SetNewBlock(char* text);

    char* m_text;
};

static_assert(sizeof(KString) == sizeof(char*), "a KString is exactly one pointer");

KString operator+(const KString& a, const KString& b);
KString operator+(const KString& a, const char* b);
KString operator+(const char* a, const KString& b);
KString operator+(const KString& a, char c);

bool operator==(const KString& a, const KString& b);
bool operator==(const KString& a, const char* b);
bool operator==(const char* a, const KString& b);
bool operator!=(const KString& a, const KString& b);
bool operator!=(const KString& a, const char* b);
bool operator!=(const char* a, const KString& b);
// Byte order (strcmp), so KString can key ordered containers.
bool operator<(const KString& a, const KString& b);

// --- case tables and comparisons ---------------------------------------------
// 256-entry table: upper case when upper is nonzero, else lower case. The
// first call sets the process locale from the environment (setlocale(LC_ALL, "")).
const unsigned char* GetCaseTable(int upper);
// Byte-by-byte through the upper-case table; -1, 0 or 1. Null counts as "".
int StringCompareNoCase(const char* a, const char* b);
// At most n bytes through the upper-case table; the difference of the first
// unequal mapped bytes, 0 when equal or n is 0.
int StringCompareNoCaseN(const char* a, const char* b, int n);

// --- in-place helpers for plain NUL-terminated texts ---------------------------
char* StrUpperInPlace(char* text);
char* StrLowerInPlace(char* text);
// Removes one trailing "\n", then one trailing "\r".
char* StrTrimLineEnd(char* text);
// Replaces every byte a by b; returns the position of the terminating NUL.
char* StrReplaceChar(char* text, char a, char b);

// --- integer parsing ------------------------------------------------------------
// Leading white space and one sign are skipped, digits are read up to the
// first non-digit; no digits give 0. Values beyond the target type saturate
// at its limits instead of wrapping (a negative text gives 0 for the
// unsigned parser). Null counts as "".
int KStrToInt(const char* text);
unsigned KStrToUInt(const char* text);
int64_t KStrToInt64(const char* text);
uint64_t KStrToUInt64(const char* text);
