/*
 * Maps texts to caller-supplied values through a hash table with linear probing. Entries stay in a
 * deque in the order added, while the slots hold entry indexes plus one, so that 0 marks a free
 * slot. Adding hashes the text, grows the slots when they would be more than half full and places
 * the index; both lookups walk the same probe run.
 */
#include "foundation/StringSearcher.h"

#include <cstring>
#include <new>
#include <zlib.h>

CQuickStringSearcher::CQuickStringSearcher(int caseSensitive) : m_caseSensitive(caseSensitive), m_count(0) {}

CQuickStringSearcher::~CQuickStringSearcher()
{
    RemoveAll();
}

uint32_t CQuickStringSearcher::Hash(const char* text) const
{
    // zlib complements the register it is given on entry and on exit, so
    // passing 0xFFFFFFFF starts the register at 0.
    uLong crc = 0xFFFFFFFFUL;
    if (!text)
        return (uint32_t)crc;
    size_t length = strlen(text);
    if (m_caseSensitive)
        return (uint32_t)crc32(crc, (const Bytef*)text, (uInt)length);

    // Folding before hashing gives texts that differ only in case the same hash, hence the same
    // probe run. Feeding each piece's CRC into the next gives the result of one pass over the
    // whole text.
    const unsigned char* upper = (const unsigned char*)GetCaseTable(1);
    unsigned char folded[256];
    while (length > 0) {
        size_t piece = length < sizeof(folded) ? length : sizeof(folded);
        for (size_t i = 0; i < piece; ++i)
            folded[i] = upper[(unsigned char)text[i]];
        crc = crc32(crc, folded, (uInt)piece);
        text += piece;
        length -= piece;
    }
    return (uint32_t)crc;
}

void CQuickStringSearcher::Place(uint32_t index)
{
    size_t mask = m_slots.size() - 1;
    size_t slot = m_entries[index].hash & mask;
    // The loop ends because AddHashed keeps at least half the slots free. With 8 slots, hash 14
    // starts at slot 6; if 6 and 7 are taken, it wraps to 0.
    while (m_slots[slot] != 0)
        slot = (slot + 1) & mask;
    m_slots[slot] = index + 1;
}

bool CQuickStringSearcher::Grow()
{
    size_t size = m_slots.empty() ? (size_t)BUCKET_COUNT : m_slots.size() * 2;
    try {
        // The new slots are allocated before the swap, so a failure leaves the old table usable.
        std::vector<uint32_t> slots(size, 0);
        m_slots.swap(slots);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Entries go back in the order added: of equal texts the one added first
    // stays first in its probe run, so Find keeps returning its value.
    uint32_t count = (uint32_t)m_entries.size();
    for (uint32_t i = 0; i < count; ++i)
        Place(i);
    return true;
}

void* CQuickStringSearcher::Add(const char* text, void* value)
{
    if (!text)
        return nullptr;
    return AddHashed(text, value, Hash(text));
}

// The hash must be what Hash gives for this text, or a later Find starts at another slot and can
// miss the entry.
void* CQuickStringSearcher::AddHashed(const char* text, void* value, uint32_t hash)
{
    if (!text)
        return nullptr;
    // With 8 slots the fifth entry makes 10 > 8 and doubles them first; an empty table gets its
    // first slots here too.
    if ((m_entries.size() + 1) * 2 > m_slots.size() && !Grow())
        return nullptr;
    CInfo info;
    info.name = text;
    info.value = value;
    info.hash = hash;
    try {
        m_entries.push_back(info);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Place((uint32_t)m_entries.size() - 1);
    ++m_count;
    return value;
}

void* CQuickStringSearcher::AddCopy(const char* text, void* value)
{
    if (!text)
        return nullptr;
    int index = m_copies.GetSize();
    m_copies.SetAtExtend(index, text);
    const char* copy = m_copies.GetAt(index);
    // Without a value the stored copy stands in for it, so Find then returns the text as it was
    // added.
    return Add(copy, value ? value : (void*)copy);
}

void* CQuickStringSearcher::Find(const char* text) const
{
    if (!text || m_count == 0)
        return nullptr;
    return FindHashed(text, Hash(text));
}

template <class Visit>
void CQuickStringSearcher::VisitEqual(const char* text, uint32_t hash, Visit visit) const
{
    // An empty table may have no slots at all, and the mask below would then be meaningless.
    if (!text || m_count == 0)
        return;
    // Equal texts share one probe run; Place keeps them there in the order
    // added.
    size_t mask = m_slots.size() - 1;
    for (size_t slot = hash & mask; m_slots[slot] != 0; slot = (slot + 1) & mask) {
        const CInfo& info = m_entries[m_slots[slot] - 1];
        // Different texts can share a run, so the cheap hash test comes first; equal hashes still
        // need the text comparison.
        if (info.hash != hash)
            continue;
        if ((m_caseSensitive ? strcmp(info.name, text) == 0 : StringCompareNoCase(info.name, text) == 0) &&
            !visit(info.value))
            return;
    }
}

void* CQuickStringSearcher::FindHashed(const char* text, uint32_t hash) const
{
    void* found = nullptr;
    VisitEqual(text, hash, [&found](void* value) {
        found = value;
        // Stops at the first match, the entry added earliest.
        return false;
    });
    return found;
}

int CQuickStringSearcher::FindAll(const char* text, std::vector<void*>* values) const
{
    if (!text || !values)
        return 0;
    const size_t before = values->size();
    VisitEqual(text, Hash(text), [values](void* value) {
        values->push_back(value);
        return true;
    });
    // Counts only what this call appended: a list that held 3 values and now holds 5 gives 2.
    return (int)(values->size() - before);
}

void CQuickStringSearcher::RemoveAll()
{
    // Swapping with empty containers gives the memory back, which clear() need not do. Slots refer
    // to entries by index, so both must go together.
    std::deque<CInfo>().swap(m_entries);
    std::vector<uint32_t>().swap(m_slots);
    m_copies.SetSize(0);
    m_count = 0;
}
