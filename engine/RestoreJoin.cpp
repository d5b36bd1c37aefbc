// Joining the pieces of a split archive, decrypting them first when they are
// encrypted, into one archive file a restore can open.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "backupset/DirInfo.h"
#include "engine/FileParts.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

namespace {

const unsigned kJoinPiece = 0x4000;       // pieces of split archives

// Copies the file at piece to the end of out. false on a read or write error.
bool AppendFileTo(const char* piece, int out, char* buffer)
{
    CFd in(open(piece, O_RDONLY | O_CLOEXEC));
    if (!in.IsOpen())
        return false;
    for (;;) {
        ssize_t got = ReadSome(in.Get(), buffer, kJoinPiece);
        if (got == 0)
            return true;
        if (got < 0 || !WriteFully(out, buffer, (uint64_t)got))
            return false;
    }
}

// Appends piece n ("<base>.<n>", decrypted first when the pieces are) to
// out. 1 when appended, 0 when the piece is not there, -1 on a failure.
int AppendPiece(CDirInfo* set, CRestoreInfo* info, const KString& base, int n, int encrypted, int out,
                char* buffer)
{
    KString piece;
    piece.Format("%s.%d", base.GetText(), n);
    CTempPath decryptedPiece;
    if (encrypted) {
        KString source = piece + ".pgp";
        if (!FileExists(source))
            return 0;
        KString keys[2] = {info->keyName, info->passphrase};
        KString decrypted;
        if (!set->DecryptArchiveFile(source, decrypted, keys))
            return -1;
        decryptedPiece.Set(decrypted);
        piece = decrypted;
    }
    if (!FileExists(piece))
        return 0;
    CDirInfo::ReportProgress(set, STATUS_TEXT_ID, TXT_RESTORE_JOINING);
    return AppendFileTo(piece, out, buffer) ? 1 : -1;
}

// Pieces are missing: asks for piece n. Anything but "the piece is there"
// ends the join. The pieces are then looked for in the fetch folder.
bool AskForPiece(CDirInfo* set, CRestoreInfo* info, KString& base, int n)
{
    KStringArray missing;
    KString name;
    name.Format("%s.%d", GetFileNamePart(base), n);
    missing.Add(name);
    if (CDirInfo::ReportProgress(set, STATUS_NEXT_MEDIUM, (intptr_t)&missing) != STATUS_ANSWER_MEDIUM_READY)
        return false;
    if (info) {
        KString fetch = info->fetchFolder;
        fetch.AddTrailingSlash();
        base = fetch + GetFileNamePart(base);
    }
    return true;
}

// Joins count pieces "<base>.0" ... into out, asking for missing ones.
bool JoinPieces(CDirInfo* set, CRestoreInfo* info, KString base, int count, int encrypted, int out)
{
    std::unique_ptr<char[]> buffer(new char[kJoinPiece]);
    for (int n = 0; count > 0;) {
        int appended = AppendPiece(set, info, base, n, encrypted, out, buffer.get());
        if (appended < 0)
            return false;
        if (appended > 0) {
            --count;
            ++n;
        } else if (!AskForPiece(set, info, base, n)) {
            return false;  // a partly joined archive is a failure
        }
    }
    return true;
}

}  // namespace

int JoinArchivePieces(CDirInfo* set, const char* path, KString& archive, int* isTemporary, CRestoreInfo* info)
{
    *isTemporary = 0;
    if (!path || !strchr(path, '.'))
        return 0;
    archive = path;
    KString stem(path);
    int encrypted = 0;
    const char* dot = strrchr(path, '.');
    if (strcasecmp(dot, ".pgp") == 0) {
        KString keys[2];
        if (info) {
            keys[0] = info->keyName;
            keys[1] = info->passphrase;
        }
        KString decrypted;
        if (!set->DecryptArchiveFile(path, decrypted, keys))
            return 0;
        archive = decrypted;
        *isTemporary = 1;
        encrypted = 1;
        stem.Truncate(stem.GetLength() - 4);
    }
    if (stem.GetLength() < 4 || strcasecmp(stem.GetText() + stem.GetLength() - 4, ".bat") != 0)
        return 1;

    // A join script: its second line counts the pieces.
    int count = ReadPartCount(archive);
    if (encrypted) {
        RemoveFile(archive);
        *isTemporary = 0;
    }
    KString base(stem.Left(stem.GetLength() - 4));
    KString folder = info ? info->GetWorkFolder() : KString();
    if (count <= 0 || folder.IsEmpty())
        return 0;
    archive = folder + "joined_XXXXXX";
    char* text = archive.GetBuffer(archive.GetLength());
    CFd out(mkostemp(text, O_CLOEXEC));
    archive.ReleaseBuffer();
    if (!out.IsOpen())
        return 0;
    CTempPath joined(archive);
    *isTemporary = 1;
    if (!JoinPieces(set, info, base, count, encrypted, out.Get()) || !out.Close())
        return 0;
    joined.Keep();
    return 1;
}
