// Packing and unpacking language files.
#include "backupset/PackedTextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "backupset/CompressedSave.h"
#include "backupset/Config.h"
#include "foundation/Base64.h"
#include "foundation/Compression.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/TextLineReader.h"

namespace {

// Reads every line of path; 0 when it cannot be opened or read whole.
int ReadAllLines(const char* path, std::vector<KString>& lines)
{
    FILE* file = fopen(path, "re");
    if (!file)
        return 0;
    KString line;
    int r;
    while ((r = ReadTextLine(file, line)) > 0)
        lines.push_back(line);
    fclose(file);
    // The loop ends with 0 at the end of the file and with a negative value on a read error; only
    // the first counts as success.
    return r == 0;
}

int WriteAll(FILE* file, const char* data, size_t length)
{
    return length == 0 || fwrite(data, 1, length, file) == length;
}

// Writes lines (each followed by '\n') to a new private file (mode 0600).
int WriteNewFile(const char* path, const std::vector<KString>& lines)
{
    // O_TRUNC lets the hook write the decoded lines over its own unpacked file. O_NOFOLLOW makes
    // the open fail if the last part of the path is a symbolic link.
    CFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen())
        return 0;
    FILE* file = fdopen(fd.Get(), "w");
    if (!file)
        return 0;
    // Without this both the stream and fd would close the same descriptor. If fdopen fails, fd
    // still owns it and closes it.
    fd.Release();  // the stream owns the descriptor now
    int ok = 1;
    for (size_t i = 0; i < lines.size() && ok; ++i)
        ok = WriteAll(file, lines[i], (size_t)lines[i].GetLength()) && WriteAll(file, "\n", 1);
    // Buffered data may reach the disk only here, so a full disk can show up first as a failing
    // fclose.
    if (fclose(file) != 0)
        ok = 0;
    return ok;
}

int CopyPathOut(const char* path, char* mappedPath)
{
    size_t length = strlen(path);
    // The buffer must also hold the terminating zero, so the longest path accepted is
    // LANG_PATH_BUFFER_SIZE - 1 bytes. A longer one is refused, not cut.
    if (length >= LANG_PATH_BUFFER_SIZE)
        return 0;
    memcpy(mappedPath, path, length + 1);
    return 1;
}

}  // namespace

int PackTextFile(const char* src, const char* dst)
{
    std::vector<KString> lines;
    if (!ReadAllLines(src, lines))
        return 0;
    std::vector<KString> encoded;
    encoded.reserve(lines.size());
    std::vector<char> buffer;
    for (const KString& line : lines) {
        unsigned length = (unsigned)line.GetLength();
        // Base64 turns each started group of 3 bytes into 4 characters. A line of 10 bytes needs
        // 16, and the formula gives 4 * (3 + 1) + 2 = 18.
        buffer.resize(4 * ((size_t)length / 3 + 1) + 2);
        int count = Base64Encode(line.GetText(), buffer.data(), &length, BASE64_ALPHABET_BASE64);
        KString text;
        text.AssignBytes(count, buffer.data());
        encoded.push_back(text);
    }
    KString plain = MakeTempFileName(nullptr);
    if (plain.IsEmpty())
        return 0;
    int ok = WriteNewFile(plain, encoded) && SaveCompressedFile(plain, dst);
    // The temporary file goes whether or not packing succeeded.
    RemoveFile(plain);
    return ok;
}

namespace {

// Why the last call of the hook on this thread failed.
thread_local KString t_HookFailure;

int HookFails(const char* format, const char* path, int error)
{
    // Not every failure sets errno; 0 is reported as EIO so that the message still names an error.
    t_HookFailure.Format(format, path, GetErrorText(error ? error : EIO).GetText());
    return 0;
}

}  // namespace

KString GetLanguageFileHookFailure()
{
    return t_HookFailure;
}

int LanguageFileHook(const char* sourcePath, char* mappedPath)
{
    t_HookFailure.Empty();
    if (!sourcePath || !mappedPath)
        return 0;
    // Opened only to learn from errno why the file can't be read, before it is unpacked by path.
    CFd probe(open(sourcePath, O_RDONLY | O_CLOEXEC));
    if (!probe.IsOpen())
        return HookFails("Can't attach language file %s (%s)", sourcePath, errno);
    probe.Reset();
    KString unpacked = MakeTempFileName(nullptr);
    if (unpacked.IsEmpty())
        return HookFails("Cannot make a temporary file for %s (%s)", sourcePath, errno);
    // Decoded first without writing, so that a failed write of the unpacked
    // copy (a full disk, a file-size limit) is told from a damaged file.
    bool packed = DecompressFile(sourcePath, nullptr, nullptr) != 0;
    // Cleared so that an old error isn't reported as the cause if the writing pass fails.
    errno = 0;
    if (packed && !DecompressFile(sourcePath, unpacked, nullptr))
        return HookFails("Cannot write %s (%s)", unpacked, errno);
    if (packed) {
        std::vector<KString> lines;
        if (!ReadAllLines(unpacked, lines)) {
            // Saved first, because RemoveFile may change errno.
            int error = errno;
            RemoveFile(unpacked);
            return HookFails("Cannot read %s (%s)", unpacked, error);
        }
        std::vector<char> buffer;
        for (KString& line : lines) {
            int length = line.GetLength();
            // Four characters decode to at most 3 bytes: 16 characters give up to 12, and the
            // buffer has 3 * 4 + 4 = 16.
            buffer.resize(3 * ((size_t)length / 4) + 4);
            int count = Base64Decode(line.GetText(), length, buffer.data());
            line.AssignBytes(count, buffer.data());
        }
        errno = 0;
        if (!WriteNewFile(unpacked, lines)) {
            int error = errno;
            RemoveFile(unpacked);
            return HookFails("Cannot write %s (%s)", unpacked, error);
        }
        if (!CopyPathOut(unpacked, mappedPath)) {
            RemoveFile(unpacked);
            return HookFails("The path %s is too long (%s)", unpacked, ENAMETOOLONG);
        }
        // On success the unpacked file stays, since the caller gets its path to read from.
        return 1;
    }
    // Not packed: a plain file is taken only where the program's folder
    // says so.
    if (FileExists(GetProgramFolderFilePath("dbglng")))
        return CopyPathOut(sourcePath, mappedPath);
    t_HookFailure.Format("Can't attach language file %s (it is damaged, or not a packed language file)", sourcePath);
    return 0;
}
