/*
 * Reads language files line by line into one flat entry list and answers look-ups by walking that
 * list. A block is only an index into m_blockNames, stored in each entry. LoadFile goes through
 * LoadFileLocked to ParseLine, which calls LoadFileLocked again for an INCLUDE. The current block
 * is shared by parsing, which files new texts under it, and by look-ups that name no block.
 * Methods call one another while holding m_lock, so it has to be recursive.
 */
#include "foundation/LangManager.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/TextLineReader.h"

LangPathHookFunction g_LangPathHook = nullptr;

namespace {

const char kDefaultBlock[] = "DEFAULT";
const char kMessageBlock[] = "MessageStrings";
const char kAboutBlock[] = "AboutDlg";
const char kVersionId[] = "1198";

// Nested includes deeper than this are refused even without a cycle.
const size_t kMaxIncludeDepth = 32;

// A copy that shares no block with the stored text, so the caller's thread
// never touches the manager's strings.
KString DetachedCopy(const KString& text)
{
    KString copy;
    copy.AssignBytes(text.GetLength(), (const char*)text);
    return copy;
}

int StartsWith(const KString& line, const char* prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// The file a path resolves to, for recognising a file that is already being
// loaded; the path itself when it cannot be resolved.
KString ResolvedPath(const char* path)
{
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return KString(path);
    KString result(resolved);
    free(resolved);
    return result;
}

}  // namespace

CLangManager::CLangManager() : m_currentBlock(-1), m_messageBlock(-1)
{
    Clear();
}

CLangManager::~CLangManager()
{
    Clear();
}

void CLangManager::Clear()
{
    CAutoLock hold(m_lock);
    m_currentBlock = -1;
    m_messageBlock = -1;
    m_blockNames.SetSize(0);
    m_entries.RemoveAll(1);
}

int CLangManager::FindBlock(const char* name)
{
    return name ? m_blockNames.Find(name) : -1;
}

int CLangManager::LoadFile(const char* path)
{
    CAutoLock hold(m_lock);
    return LoadFileLocked(path);
}

int CLangManager::LoadFileLocked(const char* path)
{
    if (!path)
        return 0;
    // Registering the name does not select it: in a fresh manager, lines ahead of the first BLOCK
    // are stored with block index -1.
    if (FindBlock(kDefaultBlock) < 0)
        m_blockNames.Add(kDefaultBlock);

    // Built-in resources do not exist on this platform.
    if (strncmp(path, "RES:", 4) == 0)
        return 0;

    // Taken from the requested path, not from the hook's result, so a cycle is recognised even if
    // the hook names a new copy each time.
    KString source = ResolvedPath(path);
    for (const KString& loading : m_loading) {
        if (loading == source) {
            errno = ELOOP;
            return 0;
        }
    }
    if (m_loading.size() >= kMaxIncludeDepth) {
        errno = ELOOP;
        return 0;
    }

    KString mapped;
    if (g_LangPathHook) {
        char buffer[LANG_PATH_BUFFER_SIZE];
        memset(buffer, 0, sizeof(buffer));
        if (!g_LangPathHook(path, buffer))
            return 0;
        buffer[sizeof(buffer) - 1] = 0;
        mapped = buffer;
    } else {
        mapped = path;
    }

    int result = 0;
    FILE* file = fopen(mapped, "re");
    if (file) {
        m_loading.push_back(source);
        KString line;
        int got;
        result = 1;
        while ((got = ReadTextLine(file, line)) == 1) {
            // Passing the requested path makes an INCLUDE resolve beside the language file, not
            // beside a temporary copy.
            if (!ParseLine(line, path)) {
                result = 0;
                break;
            }
        }
        // Negative means a read error. 0 is the end of the file, and after a break got is still 1.
        if (got < 0)
            result = 0;
        m_loading.pop_back();
        fclose(file);
    }

    // The hook may hand out a temporary copy; it is ours to remove. The
    // comparison is by resolved path, so another spelling of the language
    // file itself is never taken for a copy.
    if (strcmp(mapped, path) != 0 && ResolvedPath(mapped) != source)
        unlink(mapped);
    return result;
}

int CLangManager::ParseLine(const KString& line, const char* path)
{
    if (line.GetLength() == 0 || line[0] == '#')
        return 1;

    if (StartsWith(line, "INCLUDE ")) {
        const char* name = (const char*)line + 8;
        const char* slash = strrchr(path, '/');
        KString includePath;
        // For path "lang/english.lng" and name "common.lng" the slash is at offset 4, so 5 bytes
        // "lang/" are copied and the result is "lang/common.lng".
        if (!slash || strchr(name, '/')) {
            includePath = name;
        } else {
            includePath.AssignBytes((int)(slash - path + 1), path);
            includePath += name;
        }
        // A failed include also ends the including file. A block selected in the included file
        // stays current for the lines after the INCLUDE.
        return LoadFileLocked(includePath);
    }

    if (StartsWith(line, "BLOCK ")) {
        const char* name = (const char*)line + 6;
        // A repeated BLOCK name reopens the existing block, so several files can add to it. Only a
        // new name needs the m_messageBlock check.
        if (SelectBlock(name) < 0) {
            m_currentBlock = m_blockNames.Add(name);
            if (strcmp(name, kMessageBlock) == 0)
                m_messageBlock = m_currentBlock;
        }
        return 1;
    }

    if (StartsWith(line, "SET_LOCALE ")) {
        setlocale(LC_ALL, (const char*)line + 11);
        setlocale(LC_NUMERIC, "C");  // numbers in one form, as everywhere
        return 1;
    }

    // Has to come before the search for '=', which would store this line as a text.
    if (StartsWith(line, "LANGUAGE=")) {
        m_languageName = (const char*)line + 9;
        return 1;
    }

    // The first '=' splits: "12=a=b" gives id "12" and text "a=b". Other lines without '=' are
    // skipped, not errors.
    int equals = line.Find('=');
    if (equals < 0)
        return 1;

    CLangIdentInfo* entry = new CLangIdentInfo;
    entry->id = line.Left(equals);
    // Texts write a line break as the two characters '\' 'n'.
    KString text = line.Mid(equals + 1);
    text.Replace("\\n", "\n");
    entry->text = text;
    entry->block = m_currentBlock;
    entry->numericId = KStrToInt(entry->id);
    // GetMessageV goes by this flag, so code that later puts a '%' into the text must set it
    // again. "%%" counts too and needs the formatter to become "%".
    entry->hasFormat = strchr(entry->text, '%') != nullptr;
    m_entries.Add(entry);
    return 1;
}

void CLangManager::SetLanguageName(const char* name)
{
    CAutoLock hold(m_lock);
    m_languageName = name;
}

KString CLangManager::GetLanguageName()
{
    CAutoLock hold(m_lock);
    return DetachedCopy(m_languageName);
}

KString CLangManager::GetVersionText()
{
    CAutoLock hold(m_lock);
    // Looked up by block index, not through SelectBlock: a worker thread
    // asking for the version must not move another caller's current block.
    int block = FindBlock(kAboutBlock);
    // Without the test, index -1 would search the entries that were read while no block was
    // current.
    CLangIdentInfo* entry = block >= 0 ? FindEntryLocked(block, kVersionId) : nullptr;
    if (!entry)
        return KString("???");
    // "Version 3.2" has its last blank at 7, so Mid(8) gives "3.2".
    int blank = entry->text.FindLast(' ');
    return DetachedCopy(blank >= 0 ? entry->text.Mid(blank + 1) : entry->text);
}

int CLangManager::SelectBlock(const char* name)
{
    CAutoLock hold(m_lock);
    if (m_currentBlock >= 0 && name && strcmp(m_blockNames.GetAt(m_currentBlock), name) == 0)
        return m_currentBlock;
    m_currentBlock = FindBlock(name);
    return m_currentBlock;
}

KString CLangManager::GetString(const char* id)
{
    CAutoLock hold(m_lock);
    CLangIdentInfo* entry = FindEntryLocked(m_currentBlock, id);
    return entry ? DetachedCopy(entry->text) : KString();
}

CLangIdentInfo* CLangManager::FindEntryInBlock(const char* blockName, const char* id)
{
    CAutoLock hold(m_lock);
    // Unlike FindEntry, this leaves the named block selected. The lock spans both steps, so no
    // other thread can change the selection in between.
    if (SelectBlock(blockName) < 0)
        return nullptr;
    return FindEntryLocked(m_currentBlock, id);
}

CLangIdentInfo* CLangManager::FindEntry(int blockIndex, const char* id)
{
    CAutoLock hold(m_lock);
    return FindEntryLocked(blockIndex, id);
}

CLangIdentInfo* CLangManager::FindEntryInCurrentBlock(const char* id)
{
    CAutoLock hold(m_lock);
    return FindEntryLocked(m_currentBlock, id);
}

// The caller holds m_lock: GetNext takes no argument, so the list itself keeps the position and
// two walks at once would disturb each other. Index -1 matches entries read outside a block.
CLangIdentInfo* CLangManager::FindEntryLocked(int blockIndex, const char* id)
{
    if (!id)
        return nullptr;
    for (CLangIdentInfo* entry = m_entries.GetFirst(); entry; entry = m_entries.GetNext())
        if (entry->block == blockIndex && strcmp(entry->id, id) == 0)
            return entry;
    return nullptr;
}

CLangIdentInfo* CLangManager::FindMessageLocked(int id)
{
    // Otherwise -1 would match numbered texts that were read outside a block.
    if (m_messageBlock < 0)
        return nullptr;
    for (CLangIdentInfo* entry = m_entries.GetFirst(); entry; entry = m_entries.GetNext())
        if (entry->block == m_messageBlock && entry->numericId == id)
            return entry;
    return nullptr;
}

KString CLangManager::GetMessage(int id)
{
    CAutoLock hold(m_lock);
    CLangIdentInfo* entry = FindMessageLocked(id);
    return entry ? DetachedCopy(entry->text) : KString();
}

KString CLangManager::GetMessageArgs(int id, ...)
{
    va_list args;
    va_start(args, id);
    KString result = GetMessageV(id, args);
    va_end(args);
    return result;
}

KString CLangManager::GetMessageV(int id, va_list args)
{
    CAutoLock hold(m_lock);
    CLangIdentInfo* entry = FindMessageLocked(id);
    if (!entry)
        return KString();
    if (!entry->hasFormat)
        return DetachedCopy(entry->text);
    KString result;
    // Formatted under the lock, because the stored text itself serves as the format string.
    result.FormatV(entry->text, args);
    return result;
}
