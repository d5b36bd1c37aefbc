// File parts: cutting a file into numbered parts and the script that joins
// them again.
#include "engine/FileParts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <strings.h>

#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/ShellQuote.h"
#include "foundation/TextIds.h"

namespace {

// Parts named on one "cat" line of the join script.
const int PARTS_PER_CAT_LINE = 10;
// Longest line ReadPartCount takes (longer lines are cut there).
const int SCRIPT_LINE_MAX = 2599;
// Pieces of CopyFileRange and of SplitFileIntoParts.
const int RANGE_COPY_PIECE = 32768;
const int SPLIT_COPY_PIECE = 50000;
// Limits of SplitFileIntoParts.
const uint64_t SPLIT_MAX_PART_SIZE = 100000000;
const uint64_t SPLIT_MIN_PART_SIZE = 10000;
const int SPLIT_OLD_PARTS = 999;

// Reads one line of at most SCRIPT_LINE_MAX characters (the rest of a longer
// line is left for the next read, as a fixed line buffer would). false at the
// end of the file.
bool ReadScriptLine(FILE* file, KString& line)
{
    char buffer[SCRIPT_LINE_MAX + 1];
    if (!std::fgets(buffer, sizeof buffer, file))
        return false;
    line = buffer;
    return true;
}

// A file name in double quotes, as the join script's lines write them.
KString DoubleQuoted(const char* name)
{
    return KString("\"") + ShellQuote(name, SHELL_QUOTE_IN_DOUBLE) + "\"";
}

}  // namespace

int64_t GetPartCount(uint64_t size, uint64_t partSize)
{
    if (partSize == 0)
        return 1;
    if (size == 0)
        return 1;
    // The ceiling: a size that is an exact multiple of the part size gets no
    // empty part at the end.
    return (int64_t)(size / partSize + (size % partSize != 0 ? 1 : 0));
}

KString MakePartName(const char* storageName, int64_t index)
{
    KString name;
    name.Format("%s.%I64d", storageName ? storageName : "", (long long)index);
    return name;
}

int IsArchivePieceName(const char* fileName, const char* archiveName)
{
    if (!fileName || !archiveName || !*archiveName)
        return 0;
    const size_t length = strlen(archiveName);
    if (strncmp(fileName, archiveName, length) != 0)
        return 0;
    std::string tail(fileName + length);
    if (tail.size() >= 4 && strcasecmp(tail.c_str() + tail.size() - 4, ".pgp") == 0)
        tail.resize(tail.size() - 4);
    if (tail.empty() || strcasecmp(tail.c_str(), ".bat") == 0)
        return 1;
    // A part: '.' and its number as MakePartName writes it.
    return tail.size() > 1 && tail[0] == '.' && tail.find_first_not_of("0123456789", 1) == std::string::npos;
}

int WriteJoinScript(const char* localPath, const char* storageName, KStringArray& parts)
{
    KString scriptPath;
    scriptPath.Format("%s.%s", localPath ? localPath : "", "bat");
    KString target = DoubleQuoted(GetFileNamePart(storageName ? storageName : ""));

    KString text("#!/bin/sh\n");
    KString countLine;
    countLine.Format("# %d\n", parts.GetSize());
    text += countLine;
    for (int first = 0; first < parts.GetSize(); first += PARTS_PER_CAT_LINE) {
        text += "cat";
        for (int i = first; i < parts.GetSize() && i < first + PARTS_PER_CAT_LINE; i++) {
            text += ' ';
            text += DoubleQuoted(GetFileNamePart(parts.GetAt(i)));
        }
        // The first line creates the target; later lines add their parts to
        // what the earlier lines wrote.
        text += first == 0 ? " > " : " >> ";
        text += target;
        text += '\n';
    }

    RemoveFile(scriptPath);
    CFd fd(::open(scriptPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd.IsOpen())
        return TXT_PARTS_SCRIPT_NOT_WRITTEN;
    bool written = WriteFully(fd.Get(), text.GetText(), (size_t)text.GetLength());
    // The mode is set explicitly: the umask may have taken bits of 0700.
    if (::fchmod(fd.Get(), 0700) != 0)
        written = false;
    if (!fd.Close())
        written = false;
    if (!written) {
        RemoveFile(scriptPath);
        return TXT_PARTS_SCRIPT_NOT_WRITTEN;
    }
    parts.Add(scriptPath);
    return 1;
}

int ReadPartCount(const char* scriptPath)
{
    if (!scriptPath || !*scriptPath)
        return -1;
    FILE* file = std::fopen(scriptPath, "re");
    if (!file)
        return -1;
    KString first;
    KString second;
    bool haveLines = ReadScriptLine(file, first) && ReadScriptLine(file, second);
    std::fclose(file);
    if (!haveLines)
        return -1;
    StrTrimLineEnd(second.OpenText(second.GetLength()));
    second.CloseText();
    int blank = second.Find(' ');
    if (blank < 0)
        return -1;
    const char* number = second.GetText() + blank + 1;
    while (*number == ' ' || *number == '\t')
        ++number;
    if (*number < '0' || *number > '9')
        return -1;
    return KStrToInt(number);
}

int64_t CopyFileRange(const char* source, int64_t offset, int64_t length, const char* target)
{
    if (!source || !target || offset < 0 || length < 0)
        return -1;
    CFd in(::open(source, O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        return -1;
    CFd out(::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.IsOpen())
        return -1;
    bool failed = ::lseek(in.Get(), (off_t)offset, SEEK_SET) != (off_t)offset;
    int64_t copied = 0;
    std::unique_ptr<char[]> buffer(new char[RANGE_COPY_PIECE]);
    while (!failed && copied < length) {
        size_t want = (size_t)(length - copied < RANGE_COPY_PIECE ? length - copied : RANGE_COPY_PIECE);
        ssize_t n = ReadSome(in.Get(), buffer.get(), want);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;  // the source ended before length bytes
        if (!WriteFully(out.Get(), buffer.get(), (size_t)n)) {
            failed = true;
            break;
        }
        copied += n;
    }
    in.Reset();
    if (!out.Close())
        failed = true;
    if (failed) {
        RemoveFile(target);
        return -1;
    }
    return copied;
}

int SplitFileIntoParts(const char* path, const char* folder, uint64_t partSize, int partCount,
                       PartsProgressProc progress, void* context)
{
    int64_t size = GetFileSize64(path);
    if (size < 0)
        return TXT_PARTS_SIZE_UNKNOWN;
    if (partCount > 0) {
        partSize = GetPartCount((uint64_t)size, (uint64_t)partCount);
        if (partSize < SPLIT_MIN_PART_SIZE)
            return TXT_PARTS_BAD_PART_SIZE;
    }
    if (partSize == 0 || partSize > SPLIT_MAX_PART_SIZE)
        return TXT_PARTS_BAD_PART_SIZE;

    KString base(folder ? folder : "");
    base.AddTrailingSlash();
    base += GetFileNamePart(path);
    for (int i = 0; i < SPLIT_OLD_PARTS; i++)
        RemoveFile(MakePartName(base, i));

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[SPLIT_COPY_PIECE]);
    if (!buffer)
        return TXT_PARTS_NO_BUFFER;
    CFd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        return TXT_PARTS_SIZE_UNKNOWN;

    int64_t parts = GetPartCount((uint64_t)size, partSize);
    int64_t done = 0;
    int result = 0;
    int64_t made = 0;
    for (int64_t index = 0; index < parts && result == 0; index++) {
        KString partPath = MakePartName(base, index);
        CFd out(::open(partPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.IsOpen()) {
            result = TXT_PARTS_PART_NOT_WRITTEN;
            break;
        }
        made = index + 1;
        uint64_t left = partSize;
        while (left > 0) {
            size_t want = (size_t)(left < (uint64_t)SPLIT_COPY_PIECE ? left : (uint64_t)SPLIT_COPY_PIECE);
            ssize_t n = ReadSome(in.Get(), buffer.get(), want);
            if (n < 0) {
                result = TXT_PARTS_PART_NOT_WRITTEN;
                break;
            }
            if (n == 0)
                break;
            if (!WriteFully(out.Get(), buffer.get(), (size_t)n)) {
                result = TXT_PARTS_PART_NOT_WRITTEN;
                break;
            }
            left -= (uint64_t)n;
            done += n;
            if (progress)
                progress(context, size > 0 ? (int)(done * 100 / size) : 100);
        }
        if (!out.Close() && result == 0)
            result = TXT_PARTS_PART_NOT_WRITTEN;
    }
    in.Reset();
    if (result != 0) {
        for (int64_t index = 0; index < made; index++)
            RemoveFile(MakePartName(base, index));
        return result;
    }
    if (progress && size == 0)
        progress(context, 100);
    return 0;
}
