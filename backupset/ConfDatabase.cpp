// Settings lines "lng.dat" and texts by id.
#include "backupset/ConfDatabase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backupset/Config.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextLineReader.h"

TextByIdCallbackFn g_TextByIdCallback = nullptr;
CVXConfDatabase::CHashList* g_ConfigDatabase = nullptr;

namespace {

// A failed read is tried again at once this many times in all.
const int kReadTries = 6;

// Guards the items of every configuration list.
std::mutex& ListLock()
{
    static std::mutex lock;
    return lock;
}

// The list used for a null list while the program entry has made none.
CVXConfDatabase::CHashList& FallbackList()
{
    static CVXConfDatabase::CHashList list;
    return list;
}

// Serialises the writers of this process; the flock on "lng.dat.lock"
// serialises them against other processes.
CLockSemaphore& WriteLock()
{
    static CLockSemaphore lock("LngDatWriteLock");
    return lock;
}

KString LngDatPath()
{
    return GetDataFilePath("lng.dat");
}

// Reads every line of "lng.dat". *exists 0 and no lines when there is no
// such file. 0 when it exists but could not be read whole in any try.
int ReadLngLines(KStringArray& lines, int* exists)
{
    KString path = LngDatPath();
    lines.RemoveAll();
    *exists = FileExists(path) ? 1 : 0;
    if (!*exists)
        return 1;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        lines.RemoveAll();
        FILE* file = fopen(path, "re");
        if (!file) {
            if (errno == ENOENT) {
                *exists = 0;
                return 1;
            }
            continue;
        }
        KString line;
        int r;
        while ((r = ReadTextLine(file, line)) > 0)
            lines.Add(line);
        fclose(file);
        if (r == 0)
            return 1;
    }
    lines.RemoveAll();
    return 0;
}

// Index of the line of key (text before the first '=' equal to key), the
// first one in the file; -1 when none.
int FindKeyLine(const KStringArray& lines, const char* key, int start)
{
    size_t keyLength = strlen(key);
    for (int i = start; i < lines.GetSize(); ++i) {
        int eq = lines[i].Find('=');
        if (eq >= 0 && (size_t)eq == keyLength && strncmp(lines[i], key, keyLength) == 0)
            return i;
    }
    return -1;
}

KString ReadValue(const char* key)
{
    KStringArray lines;
    int exists;
    ReadLngLines(lines, &exists);
    int i = FindKeyLine(lines, key, 0);
    if (i < 0)
        return KString();
    KString value = lines[i].Mid(lines[i].Find('=') + 1);
    value.Replace("\\n", "\n");
    return value;
}

int IsWritableKey(const char* key)
{
    return key && *key && !strchr(key, '=') && !strchr(key, '\n') && !strchr(key, '\r');
}

int WriteValue(const char* key, const char* value)
{
    if (!IsWritableKey(key) || !value || strchr(value, '\r'))
        return 0;
    if (!*value)
        return 1;  // an empty value leaves the setting as it is

    CAutoLock inProcess(WriteLock());
    KString path = LngDatPath();
    CProcessFileLock fileLock((path + ".lock").GetText());
    if (!fileLock.Lock(-1))
        return 0;
    KStringArray lines;
    int exists;
    // A file that exists but cannot be read is not rewritten: its other
    // settings would be lost.
    if (!ReadLngLines(lines, &exists))
        return 0;
    for (int i = FindKeyLine(lines, key, 0); i >= 0; i = FindKeyLine(lines, key, i))
        lines.RemoveAt(i);
    KString escaped(value);
    escaped.Replace("\n", "\\n");
    lines.Add(KString(key) + "=" + escaped);

    CSafeFileWriter writer;
    if (!writer.Open(path))
        return 0;
    for (int i = 0; i < lines.GetSize(); ++i) {
        if (!writer.WriteText(lines[i]) || !writer.WriteText("\n"))
            return 0;
    }
    return writer.Commit();
}

}  // namespace

KString CVXConfDatabase::GetValue(CHashList* list, const char* key)
{
    if (!key)
        key = "";
    KString value = ReadValue(key);
    std::lock_guard<std::mutex> guard(ListLock());
    if (!list)
        list = g_ConfigDatabase ? g_ConfigDatabase : &FallbackList();
    CHashItem* item = list->GetFirst();
    while (item && item->key != key)
        item = list->GetNext();
    if (!item) {
        item = new CHashItem;
        item->key = key;
        list->Add(item);
    }
    item->value = value;
    return item->value;
}

int CVXConfDatabase::SetValue(CHashList* list, const char* key, const char* value)
{
    return WriteValue(key, value);
}

KString CVXConfDatabase::GetText(CHashList* list, int id)
{
    TextByIdCallbackFn callback = g_TextByIdCallback;
    if (!callback)
        return KString();
    return callback(id);
}

int ReadWriteLngDat(int count, int stride, char* keys, char* values, int read)
{
    if (count <= 0 || stride <= 0 || !keys || !values)
        return 1;
    int result = 1;
    for (int i = 0; i < count; ++i) {
        const char* key = keys + (size_t)i * (size_t)stride;
        char* slot = values + (size_t)i * (size_t)stride;
        if (read) {
            KString value = ReadValue(key);
            size_t length = (size_t)value.GetLength();
            if (length > (size_t)stride - 1)
                length = (size_t)stride - 1;
            memcpy(slot, value.GetText(), length);
            slot[length] = 0;
        } else {
            // The value slot is a text of at most stride bytes.
            KString value;
            value.AssignBytes((int)strnlen(slot, (size_t)stride), slot);
            if (!WriteValue(key, value))
                result = 0;
        }
    }
    return result;
}
