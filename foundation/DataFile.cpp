#include "foundation/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "foundation/SafeFileWriter.h"
#include "foundation/TextLineReader.h"

namespace {

// Removes leading and trailing blanks (the space character only).
KString TrimBlanks(const char* text, int length)
{
    int start = 0;
    while (start < length && text[start] == ' ')
        ++start;
    while (length > start && text[length - 1] == ' ')
        --length;
    KString result;
    result.AssignBytes(length - start, text + start);
    return result;
}

// Why a key or value cannot be written as one readable "key=value" line; null
// when it can.
const char* KeyProblem(const char* key)
{
    if (strpbrk(key, "\r\n"))
        return "a line break";
    if (strchr(key, '='))
        return "'='";
    if (key[0] == '#')
        return "a leading '#'";
    return nullptr;
}

const char* ValueProblem(const char* value)
{
    return strpbrk(value, "\r\n") ? "a line break" : nullptr;
}

}  // namespace

CDataFile::CDataFile() {}

CDataFile::~CDataFile() {}

int CDataFile::Load(const char* path)
{
    m_lastError.Empty();
    // Opened without waiting, so that a fifo named by mistake cannot hold the
    // program before it is refused below.
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    if (fd < 0) {
        m_lastError = strerror(path ? errno : EINVAL);
        return 0;
    }
    // A settings file is a few kilobytes that the reader keeps whole: a
    // device, a pipe or a huge file named by mistake is refused before a byte
    // of it is read, and a file that grows while it is read is cut off at the
    // bound rather than read on for ever.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        m_lastError = "it is not a regular file";
        close(fd);
        return 0;
    }
    if (info.st_size > DATA_FILE_MAX_BYTES) {
        m_lastError.Format("it holds %lld bytes, more than the %lld a settings file may hold",
                           (long long)info.st_size, (long long)DATA_FILE_MAX_BYTES);
        close(fd);
        return 0;
    }
    FILE* file = fdopen(fd, "r");
    if (!file) {
        m_lastError = strerror(errno);
        close(fd);
        return 0;
    }

    KStringArray keys;
    KStringArray values;
    std::vector<CKeptLine> kept;
    KString line;
    int result;
    bool first = true;
    while ((result = ReadTextLine(file, line)) == 1) {
        if (ftello(file) > DATA_FILE_MAX_BYTES) {
            m_lastError.Format("it grew beyond the %lld bytes a settings file may hold while it was read",
                               (long long)DATA_FILE_MAX_BYTES);
            result = -1;
            break;
        }
        // An editor's UTF-8 byte-order mark in front of the first line is no
        // part of its key.
        if (first && line.GetLength() >= 3 && memcmp((const char*)line, "\xEF\xBB\xBF", 3) == 0)
            line = line.Mid(3);
        first = false;
        const char* text = line;
        if (line.GetLength() == 0 || text[0] == '#')
            continue;
        // A comment the user indented is no key "# ...": it is written back
        // as it was read, like every other line that holds no pair.
        const char* start = text + strspn(text, " \t");
        const char* equals = strchr(text, '=');
        if (!equals || *start == '#') {
            kept.push_back(CKeptLine{keys.GetSize(), line});
            continue;
        }
        int keyLength = (int)(equals - text);
        keys.SetAtExtend(keys.GetSize(), TrimBlanks(text, keyLength));
        values.SetAtExtend(values.GetSize(), TrimBlanks(equals + 1, line.GetLength() - keyLength - 1));
    }
    fclose(file);
    if (result < 0) {
        if (m_lastError.IsEmpty())
            m_lastError = "it could not be read to its end";
        return 0;  // not read to its end: keep what we had
    }

    m_keys = keys;
    m_values = values;
    m_keptLines.swap(kept);
    return 1;
}

int CDataFile::Save(const char* path)
{
    m_lastError.Empty();
    for (int i = 0; i < m_keys.GetSize(); ++i) {
        const char* problem = KeyProblem(m_keys.GetAt(i));
        const char* what = "key";
        if (!problem) {
            problem = ValueProblem(m_values.GetAt(i));
            what = "value";
        }
        if (problem) {
            m_lastError.Format("The %s of \"%s\" holds %s, which a settings file cannot store",
                               what, (const char*)m_keys.GetAt(i), problem);
            errno = EINVAL;
            return 0;
        }
    }

    CSafeFileWriter writer;
    int ok = writer.Open(path);
    size_t kept = 0;
    for (int i = 0; ok && i <= m_keys.GetSize(); ++i) {
        for (; kept < m_keptLines.size() && m_keptLines[kept].before <= i; ++kept) {
            writer.WriteText(m_keptLines[kept].line);
            writer.WriteText("\n");
        }
        if (i == m_keys.GetSize())
            break;
        writer.WriteText(m_keys.GetAt(i));
        writer.WriteText("=");
        writer.WriteText(m_values.GetAt(i));
        writer.WriteText("\n");
    }
    // Lines anchored behind the end (they never are after Load, but be sure
    // nothing is lost).
    for (; ok && kept < m_keptLines.size(); ++kept) {
        writer.WriteText(m_keptLines[kept].line);
        writer.WriteText("\n");
    }
    if (!ok || !writer.Commit()) {
        int error = errno;
        m_lastError.Format("Cannot write \"%s\": %s", path ? path : "", strerror(error));
        errno = error;
        return 0;
    }
    return 1;
}

int CDataFile::FindKey(const char* key) const
{
    if (!key)
        return -1;
    for (int i = 0; i < m_keys.GetSize(); ++i)
        if (strcmp(m_keys.GetAt(i), key) == 0)
            return i;
    return -1;
}

const KString& CDataFile::GetValue(const char* key) const
{
    int index = FindKey(key);
    return index >= 0 ? m_values.GetAt(index) : m_empty;
}

int CDataFile::GetInt(const char* key) const
{
    return KStrToInt(GetValue(key));
}

const KString& CDataFile::GetValueF(const char* keyFormat, ...) const
{
    va_list args;
    va_start(args, keyFormat);
    KString key;
    key.FormatV(keyFormat, args);
    va_end(args);
    return GetValue(key);
}

int CDataFile::SetValue(const char* key, const char* value)
{
    int index = FindKey(key);
    if (index >= 0) {
        m_values.SetAt(index, value ? value : "");
        return 1;
    }
    m_keys.SetAtExtend(m_keys.GetSize(), key ? key : "");
    m_values.SetAtExtend(m_values.GetSize(), value ? value : "");
    return 0;
}

int CDataFile::SetInt(const char* key, int number)
{
    KString text;
    text.Format("%u", (unsigned)number);
    return SetValue(key, text);
}

int CDataFile::Remove(const char* key)
{
    int index = FindKey(key);
    if (index < 0)
        return 0;
    m_keys.RemoveAt(index);
    m_values.RemoveAt(index);
    // Unparsed lines behind the removed pair now stand in front of the pair
    // that took its place.
    for (CKeptLine& kept : m_keptLines)
        if (kept.before > index)
            --kept.before;
    return 1;
}

int WriteDataFileTemplate(const char* path, const CDataFileTemplateEntry* entries, int count,
                          KString* error)
{
    for (int i = 0; i < count; ++i) {
        const char* problem = KeyProblem(entries[i].key);
        const char* what = "key";
        if (!problem) {
            problem = ValueProblem(entries[i].value);
            what = "value";
        }
        if (!problem) {
            problem = ValueProblem(entries[i].comment);
            what = "comment";
        }
        if (problem) {
            if (error)
                error->Format("The %s of \"%s\" holds %s, which a settings file cannot store", what,
                              (const char*)entries[i].key, problem);
            errno = EINVAL;
            return 0;
        }
    }

    CSafeFileWriter writer;
    if (!writer.Open(path)) {
        if (error)
            error->Format("Cannot write \"%s\": %s", path ? path : "", strerror(errno));
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        writer.WriteText("\n\n# ");
        writer.WriteText(entries[i].comment);
        writer.WriteText("\n");
        writer.WriteText(entries[i].key);
        writer.WriteText("=");
        writer.WriteText(entries[i].value);
        writer.WriteText("\n");
    }
    if (!writer.Commit()) {
        int code = errno;
        if (error)
            error->Format("Cannot write \"%s\": %s", path ? path : "", strerror(code));
        errno = code;
        return 0;
    }
    return 1;
}
