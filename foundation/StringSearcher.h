// CQuickStringSearcher: a text-to-pointer hash set for large sets of names
// (the selected files of a run by path, restored hard links by name and target)
// that are built once and looked up many times.
//
// An open-addressing table keyed by a CRC-32 of the text that doubles as it
// fills (at most half full), so a lookup costs the same at a million entries
// as at ten; optionally case-insensitive (texts folded through the
// upper-case table). Texts given to Add are NOT
// copied: they must outlive the searcher (keep them in an arena). AddCopy keeps
// its own copy. Entries are never removed singly; a text added twice is found
// with the value given first.
//
// Not locked: a searcher is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CQuickStringSearcher {
public:
    // One entry: the text pointer as given, its value and its hash.
    struct CInfo {
        const char* name = nullptr;
        void* value = nullptr;
        uint32_t hash = 0;
    };

    // Slots of the first table (made at the first Add); the table doubles
    // whenever it would become more than half full.
    enum { BUCKET_COUNT = 4096, BUCKET_MASK = 0xFFF };

    explicit CQuickStringSearcher(int caseSensitive);
    virtual ~CQuickStringSearcher();

    // CRC-32 (zlib's polynomial and table) over the text's bytes, started from
    // a zero register and complemented at the end; bytes are upper-cased first
    // when the searcher is not case-sensitive. The empty text hashes to
    // 0xFFFFFFFF. The first slot looked at is given by the low bits.
    uint32_t Hash(const char* text) const;

    // Adds an entry for text (the pointer is kept, not the text) and returns
    // value; null (nothing added) when memory runs out.
    void* Add(const char* text, void* value);
    // Adds a copy of text owned by the searcher; with a null value the copy
    // itself becomes the value. Returns the value stored.
    void* AddCopy(const char* text, void* value);

    // The value of the first entry equal to text (exact, or without case);
    // null when there is none.
    void* Find(const char* text) const;
    // The values of every entry equal to text, in the order added, appended
    // to values (a text added several times, such as a path restored under
    // two names). How many were appended.
    int FindAll(const char* text, std::vector<void*>* values) const;

    // Find and Add with the text's Hash given: a caller that looks a text up
    // and adds it when it is missing hashes it once.
    void* FindHashed(const char* text, uint32_t hash) const;
    void* AddHashed(const char* text, void* value, uint32_t hash);

    // Drops every entry and every owned copy.
    void RemoveAll();

    const KStringArray& GetStrings() const { return m_copies; }
    int GetCount() const { return m_count; }

    // Assignment copies nothing: an object that holds a searcher keeps its own.
    CQuickStringSearcher& operator=(const CQuickStringSearcher&) { return *this; }
    CQuickStringSearcher(const CQuickStringSearcher&) = delete;

private:
    // Calls visit(value) for each entry equal to text, in the order added,
    // until it returns false.
    template <class Visit>
    void VisitEqual(const char* text, uint32_t hash, Visit visit) const;
    // Puts the entry at index into the first free slot of its probe run.
    void Place(uint32_t index);
    // Doubles the slot table (or makes the first one); false when memory
    // runs out.
    bool Grow();

    // Entries in the order added (a deque: they never move, and growing it
    // copies none of them); slots hold an entry's index + 1, 0 when free.
    std::deque<CInfo> m_entries;
    std::vector<uint32_t> m_slots;
    KStringArray m_copies;
    int m_caseSensitive;
    int m_count;
};
