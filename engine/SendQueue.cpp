// Sending files to a set's storage: the send queue, the sender threads,
// catalogs, encryption and file parts.
#include "engine/SendQueue.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunLogState.h"
#include "backupset/SetFolders.h"
#include "backupset/SmallDatabases.h"
#include "backupset/StatusCallback.h"
#include "crypto/SecurityProvider.h"
#include "engine/CatalogFile.h"
#include "engine/EngineRunData.h"
#include "engine/FileParts.h"
#include "engine/QueuedRunName.h"
#include "engine/SetLog.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"
#include "foundation/Threads.h"
#include "foundation/TextIds.h"

namespace {

// Sleep between two looks at a busy sender slot: short, because the run's
// end waits for the last volume through these looks.
const unsigned SENDER_POLL_MS = 2;

// The run-state notes of volumes not yet sent, by local path (the archive
// thread notes, the sender threads read).
std::mutex g_VolumeMarksLock;
std::map<std::string, unsigned> g_VolumeMarks;

unsigned GetVolumeCatalogMarks(const char* localPath)
{
    std::lock_guard<std::mutex> hold(g_VolumeMarksLock);
    auto found = g_VolumeMarks.find(localPath ? localPath : "");
    return found == g_VolumeMarks.end() ? 0 : found->second;
}

void ForgetVolumeCatalogMarks(const char* localPath)
{
    std::lock_guard<std::mutex> hold(g_VolumeMarksLock);
    g_VolumeMarks.erase(localPath ? localPath : "");
}

// One file handed to a sender thread; the thread owns it and deletes it.
struct CSendJob {
    CDirInfo* set;
    KString localPath;
    KString storageName;
    KString text;
    int flag;   // the queue record's flag: 1 = delete the local file once sent
    int async;  // the set's asynchronous-send flag when the job was made
    int before; // the check this one follows (its thread id), 0 when none
};

bool HasPrefixAt(const char* text, const char* prefix)
{
    return StringCompareNoCaseN(text, prefix, (int)std::strlen(prefix)) == 0;
}

bool IsDigits(const char* text, int count)
{
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Logs that storageName could not be sent: a file left in the queue is not
// on the storage, so the run must not end as a success (nor may the version
// history drop the sessions it replaces).
void LogSendFailed(CDirInfo* set, const char* storageName)
{
    KStringArray names;
    names.Add(storageName);
    set->WriteLogListById(LOG_TAG_ERROR, TXT_SENDING_FAILED, &names);
}

// A queued file that is not there has nothing to send. Its record goes at
// once: were the file made later under the same path (the set store is
// written at the end of a run), the record would come back as a failed send.
void DropRecordOfMissingFile(const char* localPath)
{
    CSendQueueDatabase queue;
    queue.RemoveFile(localPath, 0);
}

int TransferNow(CDirInfo* set, const char* localPath, const char* storageName, const char* text, int flag);
int CheckAndHandOn(CDirInfo* set, const char* localPath, const char* storageName, const char* text, int flag,
                   int async, int before);

// Waits until the check with thread id before has ended (ids are never
// reused within a run, so an id that is no longer listed has ended).
void WaitForCheckBefore(int before)
{
    while (before != 0 && CThreadManager::IsThreadRunning(before))
        SleepMs(SENDER_POLL_MS);
}

// Thread procedures of the two slots.
int TransferJobProc(void* arg)
{
    CSendJob* job = static_cast<CSendJob*>(arg);
    TransferNow(job->set, job->localPath, job->storageName, job->text, job->flag);
    delete job;
    return 0;
}

int QueueJobProc(void* arg)
{
    CSendJob* job = static_cast<CSendJob*>(arg);
    CheckAndHandOn(job->set, job->localPath, job->storageName, job->text, job->flag, job->async, job->before);
    // A check that failed ends no sooner than the one before it: the check
    // after it must not hand its file on ahead of that one's.
    WaitForCheckBefore(job->before);
    delete job;
    return 0;
}

// The transfer of one file (the slot 1 job): sends it with its catalog,
// logs it, counts it and removes its queue record (and the local file when
// the flag says so). 1 when sent.
int TransferNow(CDirInfo* set, const char* localPath, const char* storageName, const char* text, int flag)
{
    // A file that is gone was sent already, or never was there.
    if (!FileExists(localPath)) {
        DropRecordOfMissingFile(localPath);
        return 1;
    }
    int64_t size = GetFileSize64(localPath);
    if (!set->SendWithCatalog(localPath, storageName, text)) {
        if (!set->IsAborted())
            LogSendFailed(set, storageName);
        return 0;
    }
    KString sizeText;
    sizeText.FormatThousands((unsigned long long)(size > 0 ? size : 0));
    KString format = CVXConfDatabase::GetText(TXT_SEND_SENT_FILE) + " ( %s )";
    KString line;
    line.Format(format, GetFileNamePart(storageName), sizeText);
    set->m_SentBytes += size > 0 ? size : 0;
    set->WriteLog(LOG_TAG_SENT_FILE, line);
    CSendQueueDatabase queue;
    queue.RemoveFile(localPath, flag);
    return 1;
}

// The check of one file (the slot 0 job): an archive is tested first; then,
// once the check before it (before, a thread id or 0) has ended, the
// transfer runs in slot 1 (async) or at once.
int CheckAndHandOn(CDirInfo* set, const char* localPath, const char* storageName, const char* text, int flag,
                   int async, int before)
{
    if (!set->m_StorageInfo.IsConfigured()) {
        LogSendFailed(set, storageName);
        return 0;
    }
    if (!FileExists(localPath)) {
        DropRecordOfMissingFile(localPath);
        return 1;
    }
    if (CDirInfo::NeedsCatalog(storageName)) {
        if (set->TestArchiveAndLog(localPath) != 0)
            return 0;  // logged as an error by the test
        if (!CDirInfo::ReportProgress(set, STATUS_POLL, 0))
            return 0;
    }
    WaitForCheckBefore(before);
    if (!async)
        return TransferNow(set, localPath, storageName, text, flag);

    // One transfer at a time: wait until the slot's thread has ended.
    while (CThreadManager::IsThreadRunning(set->m_SenderThread[SENDER_SLOT_TRANSFER].load()))
        SleepMs(SENDER_POLL_MS);
    CSendJob* job = new CSendJob{set, localPath, storageName, text, flag, async, 0};
    int id = CThreadManager::StartThread(TransferJobProc, job, 0);
    if (id == 0) {
        delete job;
        set->m_SenderThread[SENDER_SLOT_TRANSFER] = 0;
        LogSendFailed(set, storageName);
        return 0;
    }
    set->m_SenderThread[SENDER_SLOT_TRANSFER] = id;
    return 1;
}

// 1 when a volume of storageName, queued now, belongs to a full run that
// has stored every file of its selection so far.
int IsVolumeOfWholeFullRun(CDirInfo* set, const char* storageName)
{
    return !set->m_Incremental && !GetEngineRunData(*set).filesLeftOut && !set->m_StorageArchiveName.IsEmpty() &&
                   GetRunName(storageName) == set->m_StorageArchiveName
               ? 1
               : 0;
}

// Makes the catalog kept beside the archive volume at localPath
// (GetQueuedCatalogPath), with the run state noted for it: written under a
// temporary name in the queue folder, flushed and renamed, so that a kept
// catalog is whole or not there. 1 when it is kept.
int KeepQueuedCatalog(CDirInfo* set, const char* localPath, const char* storageName)
{
    KString kept = GetQueuedCatalogPath(localPath);
    if (kept.IsEmpty())
        return 0;
    CDirInfo::ReportStatusId(set, TXT_STATUS_MAKING_CATALOG);
    KString temp = MakeTempFileName(localPath);
    if (temp.IsEmpty())
        return 0;
    unsigned marks = GetVolumeCatalogMarks(localPath) |
                     (IsVolumeOfWholeFullRun(set, storageName) ? (unsigned)CATALOG_RUN_FULL : 0u);
    if (!MakeArchiveCatalog(localPath, temp, set->GetSetIdentity(0), marks, storageName) || !FlushFileToDisk(temp) ||
        ::rename(temp, kept) != 0) {
        RemoveFile(temp);
        return 0;
    }
    ForgetVolumeCatalogMarks(localPath);
    return 1;
}

// The queue record's delete flag of localPath; 0 when it has no record.
int GetQueuedDeleteFlag(const char* localPath)
{
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
        if (record->GetSize() > QUEUE_FIELD_DELETE && record->GetAt(QUEUE_FIELD_PATH) == localPath)
            return KStrToInt(record->GetAt(QUEUE_FIELD_DELETE));
    }
    return 0;
}

// After a failed encryption: when keyName is no key's user ID as "-lk" lists
// them (the provider's key list), says so, and names the listed keys whose
// user ID holds keyName (a mail address alone, say). Nothing when the keys
// cannot be listed or the name is listed (the failure lies elsewhere).
void AddKeyNameAdvice(CSecurityProvider& provider, const char* keyName, KStringArray& errors)
{
    char* list = nullptr;
    provider.GetKeyList(&list);
    if (!list)
        return;
    KString wanted = keyName;
    wanted.MakeLower();
    KString holding;
    bool listed = false;
    for (const char* name = list; *name; name += strlen(name) + 1) {
        KString lower = name;
        lower.MakeLower();
        if (strcmp(name, keyName) == 0)
            listed = true;
        else if (!wanted.IsEmpty() && lower.Find(wanted) >= 0)
            holding += KString(holding.IsEmpty() ? "\"" : ", \"") + name + "\"";
    }
    provider.FreeKeyList(&list);
    if (listed)
        return;
    KString text;
    text.Format(CVXConfDatabase::GetText(TXT_SEND_KEY_NAME_NOT_LISTED), keyName);
    errors.Add(text);
    if (!holding.IsEmpty()) {
        text.Format(CVXConfDatabase::GetText(TXT_SEND_KEY_NAME_CANDIDATES), holding.GetText());
        errors.Add(text);
    }
}

}  // namespace

void NoteVolumeCatalogMarks(const char* localPath, unsigned marks)
{
    if (!localPath || !*localPath)
        return;
    std::lock_guard<std::mutex> hold(g_VolumeMarksLock);
    if (marks)
        g_VolumeMarks[localPath] = marks;
    else
        g_VolumeMarks.erase(localPath);
}

int IsSentDataFileName(const char* name)
{
    const char* file = GetFileNamePart(name ? name : "");
    return StringCompareNoCase(file, "vxinfo.dat") == 0 || StringCompareNoCase(file, "repair.rep") == 0 ? 1 : 0;
}

int IsReportLogFileName(const char* name)
{
    const char* file = GetFileNamePart(name ? name : "");
    if (StringCompareNoCase(file, "log.txt") == 0)
        return 1;
    // "log_" YYYYMMDD "_" hhmm ".txt" [".zip"]
    if (std::strlen(file) < 21 || !HasPrefixAt(file, "log_") || !IsDigits(file + 4, 8) || file[12] != '_' ||
        !IsDigits(file + 13, 4) || !HasPrefixAt(file + 17, ".txt"))
        return 0;
    const char* rest = file + 21;
    return *rest == 0 || StringCompareNoCase(rest, ".zip") == 0 ? 1 : 0;
}

KString MakeReportLogName(int64_t time, int zipped)
{
    CSystemTime local;
    local.FromTimeT(time);
    KString name;
    name.Format("log_%04d%02d%02d_%02d%02d.txt%s", local.year, local.month, local.day, local.hour, local.minute,
                zipped ? ".zip" : "");
    return name;
}

int IsSentUnencrypted(const char* name)
{
    const char* file = GetFileNamePart(name ? name : "");
    return IsCatalogFileName(file) || IsReportLogFileName(file) || StringCompareNoCase(file, "repair.rep") == 0 ? 1
                                                                                                              : 0;
}

// ---- CDirInfo: sending ----

int CDirInfo::NeedsCatalog(const char* name)
{
    // Only the program's own data files and report logs go without one; an
    // archive always gets its catalog, whatever the set's name holds.
    return IsSentDataFileName(name) || IsReportLogFileName(name) ? 0 : 1;
}

int CDirInfo::SendFile(const char* localPath, const char* storageName, int deleteAfter)
{
    if (!m_StorageInfo.IsConfigured()) {
        if (deleteAfter)
            RemoveFile(localPath);
        return 1;
    }
    // Nothing to send, and nothing to queue (see DropRecordOfMissingFile).
    if (!localPath || !FileExists(localPath))
        return 1;
    // An archive's catalog is made now, once, with where the run stands: a
    // later run that sends the volume sends these very bytes, which an
    // earlier attempt may have put on the storage already. It is made
    // before the record, so that a record never stands without it.
    if (NeedsCatalog(storageName))
        KeepQueuedCatalog(this, localPath, storageName);
    CSendQueueDatabase queue;
    queue.AddFile(ArxFileName, SEND_QUEUE_RECORD_KIND, localPath, deleteAfter ? 1 : 0, storageName, storageName);

    CAutoLock hold(m_SendLock);
    int async = m_AsyncSend;
    if (!async) {
        WaitForSender(SENDER_SLOT_QUEUE);
        return CheckAndHandOn(this, localPath, storageName, storageName, deleteAfter ? 1 : 0, 0, 0);
    }
    // This check may run beside the newest one, not beside two.
    WaitForSender(SENDER_SLOT_QUEUE_BEFORE);
    int before = m_SenderThread[SENDER_SLOT_QUEUE].load();
    CSendJob* job = new CSendJob{this, localPath, storageName, storageName, deleteAfter ? 1 : 0, async, before};
    int id = CThreadManager::StartThread(QueueJobProc, job, 0);
    if (id == 0) {
        delete job;
        LogSendFailed(this, storageName);
        return 0;
    }
    m_SenderThread[SENDER_SLOT_QUEUE_BEFORE] = before;
    m_SenderThread[SENDER_SLOT_QUEUE] = id;
    return 1;
}

int CDirInfo::QueueSend(const char* localPath, const char* storageName, const char* text, int flag)
{
    return CheckAndHandOn(this, localPath, storageName, text, flag, m_AsyncSend, 0);
}

int CDirInfo::TransferFile(const char* localPath, const char* storageName)
{
    return TransferNow(this, localPath, storageName, storageName, GetQueuedDeleteFlag(localPath));
}

int CDirInfo::SendWithCatalog(const char* localPath, const char* storageName, const char* text)
{
    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (!storage || !localPath || !storageName)
        return 0;
    int64_t size = GetFileSize64(localPath);
    if (size < 0)
        return 0;
    uint64_t part = storage->GetPartSize();
    uint64_t limit = part + 4 * (part / 10);
    const bool whole = part == 0 || (uint64_t)size <= limit || !storage->CanSplitFiles();

    // Parts of exactly the part size, the last one holding the rest; the
    // join script goes first.
    KStringArray parts;
    KString script;
    if (!whole) {
        int64_t count = GetPartCount((uint64_t)size, part);
        for (int64_t i = 0; i < count; i++)
            parts.Add(MakePartName(storageName, i));
        if (WriteJoinScript(localPath, storageName, parts) != 1)
            return 0;
        script = parts.GetAt(parts.GetSize() - 1);
        parts.RemoveAt(parts.GetSize() - 1);
    }
    // The first file to go is made ready (encrypted) before the catalog
    // goes: a volume that cannot be encrypted (a key gpg does not find)
    // leaves no catalog on the storage that promises files nobody can get.
    const KString firstLocal = whole ? KString(localPath) : script;
    const KString firstStorageName = whole ? KString(storageName) : KString(storageName) + ".bat";
    KString firstPath, firstName;
    if (!PrepareForSending(firstLocal, firstStorageName, firstPath, firstName)) {
        if (!whole)
            RemoveFile(script);
        return 0;
    }
    auto dropPrepared = [&]() {
        if (firstPath != firstLocal)
            RemoveFile(firstPath);
        if (!whole)
            RemoveFile(script);
    };

    if (NeedsCatalog(storageName)) {
        KString catalogName = KString(storageName) + ".cat";
        KString kept = GetQueuedCatalogPath(localPath);
        int stored = 0;
        if (!kept.IsEmpty() && FileExists(kept)) {
            // The catalog made when the volume was queued, by this run or an
            // earlier one: it goes as it is, and goes with the record.
            stored = storage->StoreFile(kept, catalogName, catalogName);
        } else {
            // A volume queued without one (by an older version): its
            // catalog is made now, with what this process knows of it.
            KString catalog = MakeCatalog(localPath, IsVolumeOfWholeFullRun(this, storageName), storageName);
            if (catalog.GetLength() == 0) {
                dropPrepared();
                return 0;
            }
            stored = storage->StoreFile(catalog, catalogName, catalogName);
            RemoveFile(catalog);
        }
        if (!stored) {
            dropPrepared();
            return 0;
        }
        ForgetVolumeCatalogMarks(localPath);
    }

    int result = storage->StoreFile(firstPath, firstName, text);
    if (firstPath != firstLocal)
        RemoveFile(firstPath);
    if (whole)
        return result;
    if (!result) {
        RemoveFile(script);
        return 0;
    }

    int64_t offset = 0;
    for (int index = 0; offset < size && index < parts.GetSize(); index++) {
        KString piece = MakeTempFileName(nullptr);
        int64_t copied = CopyFileRange(localPath, offset, (int64_t)part, piece);
        if (copied <= 0) {
            RemoveFile(piece);
            result = 0;
            break;
        }
        result = SendMaybeEncrypted(piece, parts.GetAt(index), text);
        RemoveFile(piece);
        if (!result)
            break;
        offset += copied;
    }
    if (result && offset < size)
        result = 0;  // the file shrank under us: its parts are incomplete
    RemoveFile(script);
    return result;
}

int CDirInfo::PrepareForSending(const char* localPath, const char* storageName, KString& sendPath,
                                KString& sendName)
{
    sendPath = localPath;
    sendName = storageName;
    if (KeyName.GetLength() == 0 || IsSentUnencrypted(storageName))
        return 1;
    sendPath = KString(localPath) + ".pgp";
    sendName = KString(storageName) + ".pgp";
    if (EncryptForSending(localPath, sendPath, KeyName))
        return 1;
    RemoveFile(sendPath);
    return 0;
}

int CDirInfo::SendMaybeEncrypted(const char* localPath, const char* storageName, const char* text)
{
    CBackupStorage* storage = m_StorageInfo.GetStorage();
    if (!storage)
        return 0;
    KString sendPath, sendName;
    if (!PrepareForSending(localPath, storageName, sendPath, sendName))
        return 0;
    int result = storage->StoreFile(sendPath, sendName, text);
    if (sendPath != localPath)
        RemoveFile(sendPath);
    return result;
}

int CDirInfo::EncryptForSending(const char* source, const char* target, const char* keyName)
{
    ReportStatusId(this, TXT_SEND_ENCRYPTING);
    KStringArray errors;
    int result = 0;
    {
        // One encryption at a time across all sets.
        CAutoLock hold(g_EncryptionLock);
        CSecurityProvider* provider = CreateSecurityProvider(nullptr);
        if (!provider) {
            errors.Add(CVXConfDatabase::GetText(TXT_SEND_NO_PROVIDER));
        } else {
            result = provider->EncryptFile(source, target, keyName, "") ? 1 : 0;
            if (!result) {
                const char* message = provider->GetLastMessage();
                KString(message ? message : "").Split(errors, '\n');
                AddKeyNameAdvice(*provider, keyName, errors);
            }
            delete provider;
        }
    }
    if (!result) {
        KString line;
        line.Format("%s: %s <-- %s", CVXConfDatabase::GetText(TXT_SEND_ENCRYPT_FAILED), target, source);
        WriteLog(LOG_TAG_ERROR, line);
        WriteLogLines(LOG_TAG_ERROR, "> ", &errors);
    }
    return result;
}

KString CDirInfo::MakeCatalog(const char* archivePath, int fullRun, const char* storageName)
{
    ReportStatusId(this, TXT_STATUS_MAKING_CATALOG);
    KString catalog = MakeTempFileName(nullptr);
    if (catalog.GetLength() == 0)
        return KString();
    unsigned marks = GetVolumeCatalogMarks(archivePath) | (fullRun ? CATALOG_RUN_FULL : 0u);
    if (!MakeArchiveCatalog(archivePath, catalog, GetSetIdentity(0), marks, storageName)) {
        RemoveFile(catalog);
        return KString();
    }
    return catalog;
}

int CDirInfo::ResendQueue(int* backupType)
{
    int savedAsync = m_AsyncSend;
    // Queued files are sent in place, before the backup begins.
    m_AsyncSend = 0;

    int asked = 0;
    int answer = STATUS_ANSWER_QUEUE_KEEP;
    int stopOnFailure = 0;
    int failed = 0;
    // Records dealt with in this walk: a record whose removal did not reach
    // the file is not offered twice.
    std::set<std::string> handled;
    // Runs whose queued volumes were given a new name in this walk.
    std::set<std::string> renamedRuns;
    bool walking = true;
    while (walking) {
        walking = false;
        KString path;
        KString storageName;
        KString text;
        int flag = 0;
        {
            CSendQueueDatabase queue;
            for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext()) {
                if (record->GetSize() < QUEUE_FIELD_COUNT || !IsSameSet(record->GetAt(QUEUE_FIELD_SET)))
                    continue;
                if (handled.count(record->GetAt(QUEUE_FIELD_PATH).GetText()))
                    continue;
                path = record->GetAt(QUEUE_FIELD_PATH);
                flag = KStrToInt(record->GetAt(QUEUE_FIELD_DELETE));
                storageName = record->GetAt(QUEUE_FIELD_TEXT1);
                text = record->GetAt(QUEUE_FIELD_TEXT2);
                break;
            }
        }
        if (path.GetLength() == 0)
            break;
        if (!asked) {
            asked = 1;
            answer = ReportProgress(this, STATUS_QUEUED_ARCHIVES, (intptr_t)&stopOnFailure);
            if (answer == STATUS_ANSWER_QUEUE_CANCEL) {
                // The user called the run off at the question: it ends as
                // one stopped by the user, not as a run that found nothing
                // to back up.
                m_RunLog.abortedFlag = 1;
                m_AsyncSend = savedAsync;
                return 0;
            }
        }
        if ((answer == STATUS_ANSWER_QUEUE_SEND || answer == 1) &&
            RenameQueuedRunIfTaken(*this, path, storageName, renamedRuns)) {
            // The record now has the run's new name: it is taken up again.
            walking = true;
            continue;
        }
        handled.insert(path.GetText());
        if (answer == STATUS_ANSWER_QUEUE_SEND || answer == 1) {
            ReportStatusId(this, TXT_SEND_WAITING);
            if (QueueSend(path, storageName, text, flag)) {
                CSendQueueDatabase queue;
                queue.RemoveFile(path, 0);
                walking = true;
            } else {
                failed = 1;
            }
        } else if (answer == STATUS_ANSWER_QUEUE_DROP) {
            CSendQueueDatabase queue;
            queue.RemoveFile(path, 1);
            if (backupType)
                *backupType = 0;
            walking = true;
        }
        // Any other answer keeps the queue as it is.
    }
    WaitForSenders(1);
    m_AsyncSend = savedAsync;

    if (!asked)
        return 1;
    // A failed resend has logged its error (LogSendFailed, or the archive
    // test): the run ends with an error result whatever follows.
    if (answer == STATUS_ANSWER_QUEUE_SEND)
        return 0;
    if (stopOnFailure && failed) {
        ReportProgress(this, STATUS_MESSAGE, TXT_SENDING_FAILED);
        return 0;
    }
    return 1;
}

void CDirInfo::WaitForSender(int slot)
{
    if (slot < SENDER_SLOT_QUEUE || slot > SENDER_SLOT_QUEUE_BEFORE)
        return;
    int id = m_SenderThread[slot].load();
    if (id != 0 && CThreadManager::IsThreadRunning(id)) {
        ReportStatusId(this, TXT_SEND_WAITING);
        while (CThreadManager::IsThreadRunning(id)) {
            ReportProgress(this, STATUS_POLL, 0);
            SleepMs(SENDER_POLL_MS);
        }
    }
    // Only the thread waited for leaves the slot; one started meanwhile stays.
    m_SenderThread[slot].compare_exchange_strong(id, 0);
}

void CDirInfo::WaitForSenders(int both)
{
    // The newest check ends after the one it follows.
    WaitForSender(SENDER_SLOT_QUEUE);
    WaitForSender(SENDER_SLOT_QUEUE_BEFORE);
    if (both)
        WaitForSender(SENDER_SLOT_TRANSFER);
}
