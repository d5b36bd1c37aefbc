// CBackupStorageFtpCopy: storage type 8, a mirror copy on an FTP server
// (engine/storage/StorageMirror.h), below the set folder of the FTP storage
// (transfer/storages/StorageFtp.h): /home/u/doc.txt lands at
// <root>/<set>/home/u/doc.txt. It connects as the FTP storage does.
//
// Threads: as the FTP storage.
#pragma once

#include <string>
#include <unordered_set>

#include "engine/storage/StorageMirror.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "transfer/storages/StorageFtp.h"

class CBackupStorageFtpCopy : public CBackupStorageMirror<CBackupStorageFtp> {
public:
    // Remote folders deeper than this below the set folder are not walked.
    static const int MAX_TREE_DEPTH = 64;

    explicit CBackupStorageFtpCopy(const CBackupStorageInfo& description);
    // The connection ends here.
    ~CBackupStorageFtpCopy() override;

private:
    // The back end. Failures carry the client's reply log.
    KString GetMirrorRoot() override;
    void MakeMirrorFolder(const KString& target) override;
    // Uploads into the target's folder; the first file of a run that goes
    // into a folder enters it first, making it when it is missing.
    int CopyIntoMirror(const char* localPath, const KString& target, CFileToBackupInfo* file,
                       KStringArray& errors) override;
    // "SITE SYMLINK". A server that makes no links gets no copy of the
    // link's target: the run warns, naming the link, and its line is still
    // recorded. 0 with the reply log only when the connection was lost.
    int LinkIntoMirror(const char* localPath, const KString& linkText, const KString& target,
                       CFileToBackupInfo* file, KStringArray& errors) override;
    // The remote tree below the set folder, each entry under its local path
    // with its local time where the file is here.
    void ListMirror(CMirrorList& list) override;
    // The lines of the entries below folder, depth levels deep. 0 when the
    // user stopped the walk.
    int ListRemoteTree(CMirrorList& list, const KString& folder, int depth);

    KString m_SetFolder;
    // The folders this storage object (one run) entered or made and stored
    // a file into.
    std::unordered_set<std::string> m_ReadyFolders;
};
