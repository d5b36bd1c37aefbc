// KStringArray: the growable array of KString that carries lists of paths,
// masks, messages and the lines of text files, and reads and writes whole text
// files one line per element.
//
// Threads: an array is used by one thread at a time; copies share their texts
// with the source (KString's atomic reference counts make that safe across
// threads).
#pragma once

#include "foundation/KString.h"

#include <cstdint>

class KStringArray {
public:
    KStringArray();
    KStringArray(const KStringArray& other);
    virtual ~KStringArray();
    KStringArray& operator=(const KStringArray& other);

    int GetSize() const { return m_size; }
    int GetCount() const { return m_size; }
    // Element access; i must be below the size (no bounds check).
    const KString& GetAt(int i) const { return m_data[i]; }
    KString& GetAt(int i) { return m_data[i]; }
    const KString& operator[](int i) const { return m_data[i]; }
    KString& operator[](int i) { return m_data[i]; }
    void SetAt(int i, const char* text) { m_data[i] = text; }
    void SetAt(int i, const KString& text) { m_data[i] = text; }

    // Resizes to newSize elements (new ones empty). growBy other than -1 sets
    // the growth step (0 = automatic: size / 8, clamped to 4..1024).
    // newSize 0 frees the block.
    void SetSize(int newSize, int growBy = -1);
    // Moves the elements into a block of exactly size slots.
    void Compact();
    // Grows the array to i + 1 when i is at or beyond the size, then assigns
    // element i (i == size appends).
    void SetAtExtend(int i, const char* text);
    void SetAtExtend(int i, const KString& text);
    void SetAtGrow(int i, const char* text) { SetAtExtend(i, text); }
    void SetAtGrow(int i, const KString& text) { SetAtExtend(i, text); }
    // Appends one element; returns its index.
    int Add(const char* text) { SetAtExtend(m_size, text); return m_size - 1; }
    int Add(const KString& text) { SetAtExtend(m_size, text); return m_size - 1; }
    // Appends other's elements; returns the index of the first appended one.
    int Append(const KStringArray& other);
    void Copy(const KStringArray& other);
    // Makes n empty elements at i (grows to i + n when i is at or beyond the size).
    void InsertEmptyAt(int i, int n);
    void InsertAt(int i, const char* text, int n = 1);
    void InsertAt(int i, const KString& text, int n = 1);
    // Inserts all of other's elements at i; returns their number (0 for null).
    int InsertArrayAt(int i, const KStringArray* other);
    // Removes elements i .. i + n - 1 (the capacity stays).
    void RemoveAt(int i, int n = 1);
    void RemoveAll() { SetSize(0); }

    // First index >= start whose element equals text exactly; -1 when none.
    int Find(const char* text, int start = 0) const;
    int Lookup(const char* text, int start = 0) const { return Find(text, start); }
    // The same without regard to case.
    int FindNoCase(const char* text, int start = 0) const;
    // First index >= start whose element contains text (case-sensitive).
    int FindSubstring(const char* text, int start = 0) const;
    // 1 when both arrays have the same size and equal elements, else 0.
    int IsEqual(const KStringArray& other) const;
    bool operator==(const KStringArray& other) const { return IsEqual(other) != 0; }
    bool operator!=(const KStringArray& other) const { return IsEqual(other) == 0; }
    // Sum of the lengths of all elements.
    int64_t GetTotalLength() const;

    // Sorts ascending: strcmp when caseSensitive is nonzero, else without case.
    void Sort(int caseSensitive);
    void SortCaseSensitive() { Sort(1); }
    // Sorts with a qsort-style compare function; its arguments point at the
    // KString elements (const KString*).
    void SortWith(int (*compare)(const void*, const void*));
    // Removes every later element equal to an earlier one (first occurrence
    // stays, order otherwise kept); returns how many were removed.
    int RemoveDuplicates(int caseSensitive);

    // Writes every element followed by "\n"; append nonzero appends to the
    // file, else it is created or truncated. 1 on success, 0 when the file
    // cannot be opened or a write fails.
    int WriteToFile(const char* path, int append) const;
    // Reads the file line by line, one element per line (lines of any length;
    // lineBufferSize is only the initial buffer size). One trailing "\n" and
    // then one "\r" are removed from each line. clearFirst nonzero empties the
    // array first, even when the path turns out to be unusable. 1 when the
    // file was read to its end, 0 for a null/empty path, an unreadable file
    // or a read error.
    int ReadFromFile(const char* path, int lineBufferSize, int clearFirst);
    // With doDelete, removes the file named by each element, last to first;
    // with dropDeleted, elements whose file was removed leave the array.
    void DeleteListedFiles(int doDelete, int dropDeleted);

private:
    void Grow(int newSize);

    KString* m_data;
    int m_size;
    int m_capacity;
    int m_growBy;
};
