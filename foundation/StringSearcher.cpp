#include "foundation/StringSearcher.h"

#include <cstring>
#include <zlib.h>

CQuickStringSearcher::CQuickStringSearcher(int caseSensitive)
    : m_buckets(new CBucket[BUCKET_COUNT]), m_caseSensitive(caseSensitive), m_count(0)
{
}

CQuickStringSearcher::~CQuickStringSearcher()
{
    RemoveAll();
    delete[] m_buckets;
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

void* CQuickStringSearcher::Add(const char* text, void* value)
{
    if (!text)
        return nullptr;
    uint32_t hash = Hash(text);
    CInfo* info = m_buckets[hash & BUCKET_MASK].NewItem();
    if (!info)
        return nullptr;
    info->name = text;
    info->value = value;
    info->hash = hash;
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
    return Add(copy, value ? value : (void*)copy);
}

void* CQuickStringSearcher::Find(const char* text) const
{
    if (!text || m_count == 0)
        return nullptr;
    uint32_t hash = Hash(text);
    CBucket& bucket = m_buckets[hash & BUCKET_MASK];
    unsigned count = bucket.GetCount();
    for (unsigned i = 0; i < count; ++i) {
        const CInfo* info = bucket.GetAt(i);
        if (info->hash != hash)
            continue;
        if (m_caseSensitive ? strcmp(info->name, text) == 0 : StringCompareNoCase(info->name, text) == 0)
            return info->value;
    }
    return nullptr;
}

void CQuickStringSearcher::RemoveAll()
{
    for (int i = 0; i < BUCKET_COUNT; ++i)
        m_buckets[i].RemoveAll();
    m_copies.SetSize(0);
    m_count = 0;
}
