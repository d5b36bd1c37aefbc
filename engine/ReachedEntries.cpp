/*
 * Keeps one mark byte for each distinct wanted name, found through an index that stores the mark's
 * place plus one, so that 0 can mean an unknown name. AddWanted fills both, Note and Forget set
 * and clear bits in the marks, and IsReached asks whether a bit is left. Names must be added
 * before a walk reports them, because reports of unknown names are dropped.
 */
#include "engine/ReachedEntries.h"

#include <cstring>
#include <new>

// Paths are compared exactly: "/a/File" and "/a/file" are two files.
CReachedEntries::CReachedEntries() : m_Names(1) {}

bool CReachedEntries::AddWanted(const CEntryNameList& list)
{
    m_Made = 1;
    for (int i = 0; i < list.GetSize(); ++i) {
        const char* name = list[i];
        if (m_Names.Find(name))
            continue;
        try {
            m_Marks.push_back(0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!m_Names.Add(name, (void*)(uintptr_t)m_Marks.size())) {
            m_Marks.pop_back();
            return false;
        }
    }
    return true;
}

void CReachedEntries::MarkOne(const char* wanted, uint8_t bit, bool reached)
{
    uintptr_t index = (uintptr_t)m_Names.Find(wanted);
    if (index == 0)
        return;
    if (reached)
        m_Marks[index - 1] |= bit;
    else
        m_Marks[index - 1] &= (uint8_t)~bit;
}

void CReachedEntries::Mark(const char* name, bool reached)
{
    if (!name)
        name = "";
    // name reached is the wanted name itself, and the wanted name "/" + name
    // spelled without its slash.
    MarkOne(name, REACHED_AS_GIVEN, reached);
    // Reaching "a/b" marks the wanted "a/b" with one bit and the wanted "/a/b" with the other, so
    // Forget takes back only its own spelling.
    m_Scratch.assign(1, '/');
    m_Scratch += name;
    MarkOne(m_Scratch.c_str(), REACHED_WITHOUT_SLASH, reached);
}

void CReachedEntries::Note(const char* name)
{
    Mark(name, true);
}

void CReachedEntries::Forget(const char* name)
{
    Mark(name, false);
}

int CReachedEntries::IsReached(const char* wanted) const
{
    uintptr_t index = wanted ? (uintptr_t)m_Names.Find(wanted) : 0;
    return index != 0 && m_Marks[index - 1] != 0;
}

void CReachedEntries::Clear()
{
    m_Names.RemoveAll();
    // The swap gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(m_Marks);
    m_Made = 0;
}
