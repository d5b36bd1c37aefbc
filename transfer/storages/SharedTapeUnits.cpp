/*
 * Loads and saves the tape server's port and its units with their passwords as one small text
 * file. A read takes the file from the data folder or, failing that, the program's folder, and
 * checks it before parsing; a write goes to the data folder whichever file was read. So after the
 * first write the data folder's file hides the one beside the program. Nothing is kept between
 * calls.
 */
#include "transfer/storages/SharedTapeUnits.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backupset/Config.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "transfer/net/TapeProtocol.h"

namespace {

const char kFileName[] = "shared_tape_units.dat";
// A settings file of a few units; anything larger is not ours.
constexpr off_t kMaxFileSize = 1024 * 1024;

int ReadUnits(KStringArray* names, KStringArray* passwords, unsigned* port, KStringArray* errors)
{
    KString path = GetSharedTapeUnitsPath();
    // A symbolic link under this name fails to open and counts as no file. The checks below ask
    // the open descriptor, so they judge the very file that is read.
    CFd fd(open(path.GetText(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0)
        return 0;
    // Mode 0640 leaves 0040 under the mask and is refused, 0600 leaves 0. Only this refusal adds a
    // text; the others return 0 silently.
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize || (st.st_mode & 0077)) {
        if (errors && (st.st_mode & 0077)) {
            KString text;
            text.Format("%s holds passwords and is readable by others: it is not used (chmod 600 it).",
                        path.GetText());
            errors->Add(text.GetText());
        }
        return 0;
    }
    std::string text((size_t)st.st_size, '\0');
    int64_t got = ReadFully(fd.Get(), &text[0], text.size());
    fd.Reset();
    if (got < 0)
        return 0;
    text.resize((size_t)got);
    std::vector<std::string> unitNames, unitPasswords;
    ParseSharedTapeUnits(text, &unitNames, &unitPasswords, port);
    // Cleared only now, so a failed read leaves the caller's lists as they were.
    if (names)
        names->RemoveAll();
    if (passwords)
        passwords->RemoveAll();
    for (size_t i = 0; i < unitNames.size(); i++) {
        if (names)
            names->Add(unitNames[i].c_str());
        if (passwords)
            passwords->Add(unitPasswords[i].c_str());
    }
    return 1;
}

int WriteUnits(KStringArray* names, KStringArray* passwords, unsigned* port)
{
    CSafeFileWriter writer;
    if (!writer.Open(GetDataFilePath(kFileName).GetText()))
        return 0;
    KString line;
    if (port) {
        line.Format("%s=%u\n", "ShareTapePort", *port);
        writer.WriteText(line.GetText());
    }
    // Without two lists of equal length the new file holds no units, whatever the old one had.
    if (names && passwords && names->GetSize() == passwords->GetSize())
        for (int i = 0; i < names->GetSize(); i++) {
            line.Format("%s=%s\n", (*names)[i].GetText(), (*passwords)[i].GetText());
            writer.WriteText(line.GetText());
        }
    return writer.Commit();
}

}  // namespace

KString GetSharedTapeUnitsPath()
{
    KString userPath = GetDataFilePath(kFileName);
    // Existence alone decides: a file here that ReadUnits refuses still hides the program
    // folder's.
    if (access(userPath.GetText(), F_OK) == 0)
        return userPath;
    KString programPath = GetProgramFolderPath(kFileName);
    if (access(programPath.GetText(), F_OK) == 0)
        return programPath;
    return userPath;
}

int ReadWriteSharedTapeUnits(KStringArray* names, KStringArray* passwords, unsigned* port, int read,
                             KStringArray* errors)
{
    return read ? ReadUnits(names, passwords, port, errors) : WriteUnits(names, passwords, port);
}
