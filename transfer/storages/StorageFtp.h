// The two storages on an FTP server:
// CBackupStorageFtp (storage type 3) keeps a set's archives and catalogs in a
// folder of its own on the server; CBackupStorageFtpCopy (type 8,
// transfer/storages/StorageFtpCopy.h) uploads every backed-up file unpacked
// into a mirror of its local path there.
//
// Remote layout, below the root folder (GetFtpRootFolder of the client's home
// folder, engine/storage/StorageInfo.h):
//   <root>/<set>                     archives, catalogs, everything else
//   <root>/<set> DD.MM.YYYY hh.mm    the set folder's files as they were
//                                    when a full backup started
//   <root>/vxinfo.dat, repair.rep    the set store copy, repair information
// <set> is the first 50 characters of the set name, with '/' and control
// characters replaced by '_', so that no name leaves the root folder.
// The mirror storage puts /home/u/doc.txt at <root>/<set>/home/u/doc.txt.
//
// Results follow CBackupStorage (engine/storage/BackupStorage.h). Every
// failure that involves the server appends the client's reply log to the
// caller's errors, so users see the server's own words.
//
// Threads: one storage object is used by one thread at a time (the run's
// thread or a sender thread); only that thread speaks on the control
// connection. IsOpen, GetPartSize and the other queries the archive thread
// makes while a sender thread stores send nothing. The client's watchdog
// thread lives as long as the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/FileParts.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "transfer/net/FTPClient.h"

class CBackupStorageFtp : public CBackupStorage {
public:
    // Characters of the set name used for remote folder names.
    static const int SET_NAME_CHARS = 50;
    // Part sizes: the normal one, and the one for runs of more than
    // LARGE_RUN_BYTES.
    static const uint64_t PART_SIZE = 3000000;
    static const uint64_t LARGE_PART_SIZE = 10000000;
    static const uint64_t LARGE_RUN_BYTES = 1000000000000ull;
    // Tries of one upload: a send the server drops is resumed from the bytes
    // the server holds.
    static const int SEND_TRIES = 3;
    // Time-outs (a stalled transfer, a reply that never ended) and
    // connections refused or unreachable one storage object takes; beyond
    // them it tries no further transfer or logon, so a server that stalls
    // or is gone costs a run the same time however many files it has.
    static const int MAX_TIME_OUTS = 2;
    // An upload is sent as "<name>" PART_SUFFIX and renamed to its name
    // once the server holds every byte.
    static constexpr const char* PART_SUFFIX = kUploadPartSuffix;
    // Where a server that renames onto no existing name gets the file an
    // upload replaces moved to ("<name>" OLD_SUFFIX) until the new one holds
    // the name.
    static constexpr const char* OLD_SUFFIX = ".dvold";

    explicit CBackupStorageFtp(const CBackupStorageInfo& description);
    // Closes the connection.
    ~CBackupStorageFtp() override;

    // Connects, logs on (every host of the ';'-separated host text in turn)
    // and enters the root folder, creating it. While the set runs a backup,
    // 5 attempts with a pause between them that the user can cancel (357);
    // a refused logon or TLS, a reply beyond the bounds or the time-outs
    // (MAX_TIME_OUTS) end the attempts at once. 1, or 0 with the error's
    // text, what failed and the reply log in errors.
    int DoOpen(KStringArray& errors) override;
    // Forgets the listing; QUIT when connected.
    void DoClose() override;
    // 1 from a successful DoOpen to DoClose. Nothing is sent: any thread
    // may ask while another uses the connection.
    int IsOpen() override;
    // Uploads localPath as the last component of storageName into the set
    // folder (the root folder for the set store copy and repair
    // information), resuming a dropped send; 1 only when the server holds
    // every byte. With "RedirectFTPTransfersToDiskFolder" set and the user
    // agreeing, copies into that folder instead.
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override;
    // Downloads the entry last returned by FindNext into localPath.
    int GetFoundFile(const char* localPath, KStringArray& errors) override;
    // refresh: lists the root folder's files, the set folder's and the
    // dated folders' files; else walks the last listing again. 1/0. The
    // dated folders are left out where only the newest runs matter: in the
    // final check (the files this run wrote are in the set and root
    // folders, or in the dated folder its move put them in, which the
    // check lists too) and in an incremental backup run, which builds on the runs
    // since the last full one (the set folder) and names itself after them
    // (a full run names itself after every run it lists, the dated folders'
    // too, so theirs sort before it).
    int FindFirst(int refresh) override;
    // 1: the server is listed for names.
    int IsListedForRunNames() override { return 1; }
    // The last whole listing (FindFirst(1)) of this connection again when
    // nothing was stored, moved or deleted since: a run lists the set's
    // folders for its catalogs seconds before it chooses its name, and a
    // server that keeps years of dated folders takes a LIST for each.
    int FindFirstForRunNames() override;
    // The next listed file (folders and names no local file may carry are
    // passed over): name without folder unless full names are on; in the
    // final check, the remote path of a file of a folder the session's
    // move filled.
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override;
    // Moves the set folder's files into a new dated folder when the user
    // agrees (question 18): the whole folder in one rename where it can,
    // else file by file; a failed move becomes question 2921. 0 skips the
    // run. Files this session wrote into the set folder before (queued
    // volumes sent again) are then written files of the dated folder.
    int BeforeFullBackup(KStringArray& errors) override;
    // Deletes the entry last returned by FindNext; 1/0.
    int DeleteFoundFile() override;
    // The remote folder of the found file (the set folder or a dated one).
    int GetFoundFileFolder(KString& out) override;
    int NeedsNetwork() override { return 1; }
    int IsSequential() override { return 0; }
    int GetWriteAttempts() override { return 2; }
    int CanChangeMedium() override { return 0; }
    int SetHardwareCompression(int) override { return 0; }
    int GetHardwareCompression() override { return 0; }
    uint64_t GetPartSize() override;
    int GetFreeSpace(uint64_t*) override { return 0; }
    // A backup run's session begins (BeginSession): see FindFirst.
    int BeginSession(KStringArray& errors) override;
    // Checks that the server lists every file written (3378), making a
    // dropped connection again first; a listing that cannot be made is a
    // check not made (a warning naming the cause, no file called missing).
    // 0.
    int EndSession() override;
    // The failure of the final check's listing: the reconnect's or the
    // listing's words.
    void DescribeListingFailure(KStringArray& lines) override;
    // 1 when the last FindFirst met a folder the server will not or cannot
    // list (CFTPclient::IsListingRefused). The first such listing of a
    // storage object outside the final check writes one warning (4670)
    // with the server's words; the final check is then not tried.
    int IsListingRefused() override { return m_lastListingRefused; }
    // The name check of PutFile on the set folder: 1 when it finds
    // storageName another run's (see IsNameFreeOrOurs).
    int IsStoredNameTaken(const char* localPath, const char* storageName) override;
    // 1 once the server refused to rename an upload into place: uploads
    // then go straight to their names.
    int RefusesRenames() const { return m_noRenames; }
    // What failed last in this storage's dealings with the server (the
    // step and the server's reply or the time-out), one line; empty when
    // nothing failed. Kept until the next failure; an attempt to open that
    // a later one overcame is forgotten once the storage is open.
    const KString& GetLastFailure() const { return m_lastFailure; }
    // GetLastFailure as "What failed: ..." (4191); empty when nothing failed.
    KString GetLastFailureText() override;
    // Time-outs this storage object ran into (see MAX_TIME_OUTS).
    int GetTimeOutCount() const { return m_timeOuts; }

    // FindNext returns whole listed names (flag 1) or names without folders.
    int SetFullNames(int flag);
    CFTPclient& GetClient() { return m_client; }

    // Logs on to the first host of the host text that accepts; 1/0.
    int ConnectToServer();
    // <root>, <root>/<set>, <set> as described above (root without a
    // trailing '/'); the client must be logged on.
    KString GetRootFolder() const;
    KString GetSetFolder() const;
    KString GetSetFolderName() const;
    // The dated folder name for local time t.
    KString MakeDatedFolderName(int64_t t) const;

    // The pause between two attempts to open while a backup runs (30 s);
    // tests shorten it. Process-wide.
    static void SetRetryWaitMs(int ms);
    // The time-out of the client's control connection and transfers of
    // storages made from now on (0: the client's defaults); tests shorten it.
    static void SetClientTimeOutMs(int ms);

protected:
    // One listed file: the name FindNext shows, the full remote path every
    // command uses.
    struct CStoredFile {
        KString name;
        KString remotePath;
        uint64_t size = 0;
        int folder = 0;
        int moved = 0;  // listed from a folder the session's move filled
        CSystemTime time;
    };

    // Appends what failed and the reply log to errors.
    void AppendReplyLog(KStringArray& errors);
    // After a client operation failed: keeps the client's failure as the
    // last one and counts a time-out.
    void NoteClientFailure();
    // 1 once the storage took MAX_TIME_OUTS time-outs; then errors (when
    // given) get the text that says so.
    int HasGivenUp(KStringArray* errors);
    // The client's Transfer under the time-out budget.
    int RunTransfer(const KString& remote, const char* localPath, CFTPTransferInfo* info);
    // ChangeDir and ListDirectory under the time-out budget; with logFailure
    // a failure is written to the set log naming the folder and what failed.
    int ListFolder(const KString& folder, CFTPclient::CFileList* list, int flags, int logFailure = 1);
    // The file-progress adapter of transfers (context: the storage).
    static int TransferProgress(void* storage, const char* remoteName, const char* localPath, uint64_t size,
                                uint64_t done);
    // 1 when folder (a root-folder entry) is the set folder or a dated one.
    int IsSetFolderEntry(const char* folder) const;
    // Appends the files of the folder (full path) to the listing; 1/0.
    int ListFolderFiles(const KString& folder);
    // Uploads localPath as folder/name (entering folder first, creating it,
    // with prepareFolder; else only before a second try), resuming a send
    // the server dropped; 1 only when the server then holds every byte
    // under that name. The bytes go to name + PART_SUFFIX first, renamed
    // into place; where the server refuses the rename, the part is deleted
    // and the file sent again under its name, as every later upload of the
    // storage is (NoteRenamesRefused).
    int SendFile(const char* localPath, const KString& folder, const KString& name, int prepareFolder,
                 CFTPTransferInfo::ProgressProc progress, void* progressData, KStringArray& errors);
    // Renames the finished upload folder/partName to folder/name, replacing
    // a file of that name without ever deleting it before the new one holds
    // the name (see the .cpp). 1 done; 0 not, with *refused 1 when the
    // server refuses this account renames (a 5xx reply, the connection
    // standing), the reply log then holding its words.
    int MoveIntoPlace(const KString& folder, const KString& partName, const KString& name, int* refused);
    // After a refused rename: uploads go straight to their names from now
    // on, the part is deleted, and the run's log says once (a warning, with
    // the server's reply) that uploads here are not protected by part names.
    void NoteRenamesRefused(const KString& partial);
    // The size the server gives for path (SIZE, else a listing); -1 when
    // it cannot tell.
    int64_t GetRemoteSize(const KString& folder, const KString& name);
    // 1 when folder/name is free on the server, or holds the start of
    // localPath (a copy of this very file from an earlier attempt); else 0
    // with the reason in errors (MakeNameTakenText: whose catalog it has).
    // A piece of a volume this set still has queued is ours too
    // (IsPieceOfOwnQueuedVolume).
    int IsNameFreeOrOurs(const char* localPath, const KString& folder, const KString& name, KStringArray& errors);
    // After name was stored in folder from localPath: deletes a copy that a
    // stopped replacement of that name moved aside (name + OLD_SUFFIX)
    // when it is the old copy of a replaceable file, or holds the bytes of
    // localPath.
    void RemoveStoppedReplacement(const char* localPath, const KString& folder, const KString& name,
                                  int replaceable);
    // What IsNameFreeOrOurs finds: NAME_FREE_OR_OURS, NAME_TAKEN (another
    // run's), or NAME_UNKNOWN (the stored file could not be fetched to
    // compare; the reply log holds why).
    enum { NAME_UNKNOWN = -1, NAME_TAKEN = 0, NAME_FREE_OR_OURS = 1 };
    int JudgeStoredName(const char* localPath, const KString& folder, const KString& name);
    // After a listing the server refused outside the final check: notes it
    // and writes the warning 4670 once (with logIt).
    void NoteListingRefused(const KString& folder, int logIt);
    // The folder the name check fetches catalogs from.
    struct CStoredCatalogFolder {
        CBackupStorageFtp* storage;
        KString folder;
    };
    // The catalog fetch step of the stored-name questions (context: a
    // CStoredCatalogFolder): downloads folder/catalogName, no more bytes
    // than the server says it holds, into localPath; 1/0.
    static int FetchStoredCatalog(void* context, const char* catalogName, const char* localPath);
    // The full backup's move of the earlier runs in one step: the set
    // folder renamed to target (a dated folder in root that is not there
    // yet) and made again. 1 done; 0 nothing moved (target exists, or the
    // server refused), the files are then moved one by one.
    int MoveSetFolderWhole(const KString& root, const KString& setFolder, const KString& target);
    // The written files of these names (the set folder's, just moved into
    // target) are looked for in target by the final check.
    void NoteWrittenFilesMoved(const KStringArray& names, const KString& target);
    // Logs on again and enters the root folder after a dropped connection.
    int Reconnect();
    // Before the calling thread uses the connection: 1 while the server
    // answers (one PWD exchange), else after one new logon; 0 with what
    // failed in errors.
    int UseConnection(KStringArray& errors);
    int CopyToRedirectFolder(const char* localPath, const KString& folder, int inRoot, const KString& name);

    CFTPclient m_client;
    std::vector<CStoredFile> m_listing;
    size_t m_cursor;
    long m_found;  // index of the entry FindNext returned last, -1 none
    int m_fullNames;
    int m_redirectAnswer;
    int m_timeOuts;
    int m_noRenames;  // see RefusesRenames
    int m_checking;   // 1 during the final check (EndSession)
    // The dated folders the session's move put files it wrote into; the
    // final check lists them too.
    KStringArray m_movedFolders;
    int m_backupSession = 0;  // 1 from BeginSession to EndSession
    // 1 while m_listing is all that FindFirst(1) would list now (not the
    // final check's listing) and nothing was stored, moved or deleted since
    // it was made.
    std::atomic<int> m_listingWhole{0};
    int m_lastListingRefused = 0;  // see IsListingRefused
    // Runs (lower case) one of whose names the server held as another
    // run's, and that name: no other piece of such a run is stored under
    // its name, so that its queued volumes can all go under a new one
    // together.
    std::map<std::string, std::string> m_takenRuns;
    int m_refusalTold = 0;         // the warning 4670 is in the run's log
    KStringArray m_checkFailure;
    KString m_lastFailure;
    // What failed at the run's first time-out: the step that stalled, which
    // the run names once it gives up (later steps only met a stalled server).
    KString m_stallFailure;
    std::atomic<int> m_opened{0};  // see IsOpen
};

// Registers the types 3 and 8 with the storage factory.
void RegisterFtpStorages();
