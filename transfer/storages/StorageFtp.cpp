// The FTP storage (type 3): connection, remote layout, uploads with resume,
// listings, downloads, deletion and the dated folder of a full backup.
#include "transfer/storages/StorageFtp.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/RunLogState.h"
#include "backupset/RunningSets.h"
#include "backupset/SetFolders.h"
#include "backupset/StatusCallback.h"
#include "engine/SendQueue.h"
#include "engine/storage/StorageInfo.h"
#include "engine/storage/StoredNameOwner.h"
#include "foundation/Clock.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "transfer/storages/StorageFtpCopy.h"

namespace {

int g_RetryWaitMs = 30000;
int g_ClientTimeOutMs = 0;

// A failure must never vanish for want of a language text.
KString TextOr(int id, const char* fallback)
{
    KString text = CVXConfDatabase::GetText(id);
    return text.IsEmpty() ? KString(fallback) : text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The 17 characters after the set name in a dated folder name:
// " DD.MM.YYYY hh.mm".
bool IsDatedSuffix(const char* s)
{
    static const char kShape[] = " 99.99.9999 99.99";
    for (int i = 0; i < 17; ++i) {
        if (kShape[i] == '9' ? !IsDigit(s[i]) : s[i] != kShape[i])
            return false;
    }
    return s[17] == 0;
}

// A listed name that may stand for a file of its own in a folder: not
// empty, no '/', not "." or "..", no line break (a command could not carry
// it).
bool IsPlainEntryName(const char* name)
{
    if (!name[0] || strchr(name, '/') || strchr(name, '\n') || strchr(name, '\r'))
        return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The first n characters of a UTF-8 text (bytes that are no valid start
// of a sequence count as characters of their own).
KString LeftCharacters(const KString& text, int n)
{
    int length = text.GetLength();
    int end = 0;
    for (int count = 0; end < length && count < n; ++count) {
        ++end;
        while (end < length && ((unsigned char)text[end] & 0xC0) == 0x80)
            ++end;
    }
    return text.Left(end);
}

// folder + '/' + name, without doubling the '/' of the server's root.
KString JoinRemote(const KString& folder, const char* name)
{
    return folder == "/" ? "/" + KString(name) : folder + "/" + name;
}

int64_t ParseSizeReply(const KString& reply)
{
    const char* p = reply.GetText();
    if (strlen(p) < 5 || strncmp(p, "213 ", 4) != 0 || !IsDigit(p[4]))
        return -1;
    uint64_t value = 0;
    for (p += 4; IsDigit(*p); ++p) {
        if (value > (uint64_t)INT64_MAX / 10)
            return -1;
        value = value * 10 + (uint64_t)(*p - '0');
    }
    return value > (uint64_t)INT64_MAX ? -1 : (int64_t)value;
}

CBackupStorage* CreateFtpStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageFtp(description);
}

CBackupStorage* CreateFtpCopyStorage(const CBackupStorageInfo& description)
{
    return new CBackupStorageFtpCopy(description);
}

// The proxy (firewall) of the program's settings, as the client takes it.
CFTPProxySettings ProxySettingsOf(const CDefaultConfiguration& defaults)
{
    CFTPProxySettings proxy;
    proxy.host = defaults.m_FtpProxyAddress;
    proxy.port = defaults.m_FtpProxyPort;
    proxy.user = defaults.m_FtpProxyUserName;
    proxy.password = defaults.m_FtpProxyPassword;
    proxy.type = defaults.m_FtpProxyType;
    return proxy;
}

}  // namespace

CBackupStorageFtp::CBackupStorageFtp(const CBackupStorageInfo& description)
    : CBackupStorage(description), m_cursor(0), m_found(-1), m_fullNames(0), m_redirectAnswer(-1), m_timeOuts(0),
      m_noRenames(0), m_checking(0)
{
    if (g_ClientTimeOutMs > 0)
        m_client.SetControlTimeOutMs(g_ClientTimeOutMs);
}

CBackupStorageFtp::~CBackupStorageFtp()
{
    Close();
    m_listing.clear();
}

void CBackupStorageFtp::SetRetryWaitMs(int ms)
{
    g_RetryWaitMs = ms < 0 ? 0 : ms;
}

void CBackupStorageFtp::SetClientTimeOutMs(int ms)
{
    g_ClientTimeOutMs = ms < 0 ? 0 : ms;
}

int CBackupStorageFtp::SetFullNames(int flag)
{
    m_fullNames = flag;
    return 1;
}

void CBackupStorageFtp::AppendReplyLog(KStringArray& errors)
{
    if (!m_client.GetFailure().IsEmpty()) {
        KString text;
        text.Format(TextOr(TXT_FTP_WHAT_FAILED, "What failed: %s"), m_client.GetFailure().GetText());
        errors.Add(text);
    }
    KStringArray& log = m_client.GetReplyLog();
    for (int i = 0; i < log.GetSize(); ++i)
        errors.Add(log[i]);
}

KString CBackupStorageFtp::GetLastFailureText()
{
    KString text;
    if (!m_lastFailure.IsEmpty())
        text.Format(TextOr(TXT_FTP_WHAT_FAILED, "What failed: %s"), m_lastFailure.GetText());
    return text;
}

void CBackupStorageFtp::NoteClientFailure()
{
    if (!m_client.GetFailure().IsEmpty())
        m_lastFailure = m_client.GetFailure();
    // Every time-out counts, whatever step met it: a connect, a TLS
    // handshake, a data connection, a reply or a transfer; so does a
    // server that refused the connection or could not be reached.
    int timeOuts = m_client.TakeTimeOuts();
    if (timeOuts > 0 && m_stallFailure.IsEmpty())
        m_stallFailure = m_client.GetFailure();
    m_timeOuts += timeOuts;
}

int CBackupStorageFtp::HasGivenUp(KStringArray* errors)
{
    if (m_timeOuts < MAX_TIME_OUTS)
        return 0;
    KString text;
    text.Format(TextOr(TXT_FTP_SERVER_STALLED, "The FTP server ran into a time-out or could not be reached %d "
                                               "times in this run: no further transfer is tried."),
                m_timeOuts);
    // Several steps of one failed store ask; the reason is given once.
    if (errors && errors->Find(text) < 0) {
        errors->Add(text);
        const KString& failure = m_stallFailure.IsEmpty() ? m_lastFailure : m_stallFailure;
        if (!failure.IsEmpty()) {
            text.Format(TextOr(TXT_FTP_WHAT_FAILED, "What failed: %s"), failure.GetText());
            errors->Add(text);
        }
    }
    return 1;
}

int CBackupStorageFtp::RunTransfer(const KString& remote, const char* localPath, CFTPTransferInfo* info)
{
    if (HasGivenUp(nullptr))
        return 0;
    if (g_ClientTimeOutMs > 0 && info->timeoutMs == 0)
        info->timeoutMs = g_ClientTimeOutMs;
    int done = m_client.Transfer(remote, localPath, info);
    if (!done)
        NoteClientFailure();
    return done;
}

int CBackupStorageFtp::ListFolder(const KString& folder, CFTPclient::CFileList* list, int flags, int logFailure)
{
    int form = 0;
    if (HasGivenUp(nullptr))
        return 0;
    m_client.ClearReplyLog();
    const int entered = m_client.ChangeDir(folder, 0);
    if (entered && m_client.ListDirectory(list, &form, flags))
        return 1;
    NoteClientFailure();
    // The server's answer that it will not or cannot list the folder: the
    // same at every try, so a check that needs it is not made, and the run
    // is told so once, not given an error at every listing.
    const int refused = entered && m_client.IsListingRefused();
    if (refused)
        m_lastListingRefused = 1;
    if (!logFailure)
        return 0;
    if (refused && !m_checking) {
        NoteListingRefused(folder, 1);
        return 0;
    }
    KString text;
    text.Format(TextOr(TXT_FTP_LISTING_FAILED, "The files in %s on the FTP server could not be listed."),
                folder.GetText());
    KStringArray details;
    AppendReplyLog(details);
    if (m_checking) {
        // The final check says it was not made, with these words (the
        // first failure: a reconnect that failed already named the cause).
        if (m_checkFailure.GetSize() == 0) {
            m_checkFailure.Add(text);
            m_checkFailure.Append(details);
        }
        return 0;
    }
    if (m_pOwnerSet) {
        m_pOwnerSet->WriteLog(LOG_TAG_ERROR, text);
        m_pOwnerSet->WriteLogLines(LOG_TAG_ERROR, "> ", &details);
    }
    return 0;
}

void CBackupStorageFtp::NoteListingRefused(const KString& folder, int logIt)
{
    if (!logIt || m_refusalTold || !m_pOwnerSet)
        return;
    m_refusalTold = 1;
    KString text;
    text.Format(TextOr(TXT_FTP_LISTING_REFUSED, "The FTP server does not let this account list the files in %s, "
                                                "or cannot list them (its answer follows). The run goes by what "
                                                "this computer knows: which archive names other runs hold there "
                                                "and whether the files written are there is not checked."),
                folder.GetText());
    KStringArray details;
    AppendReplyLog(details);
    m_pOwnerSet->WriteLog(LOG_TAG_WARNING, text);
    m_pOwnerSet->WriteLogLines(LOG_TAG_WARNING, "> ", &details);
}

int CBackupStorageFtp::TransferProgress(void* storage, const char* remoteName, const char* localPath, uint64_t size,
                                        uint64_t done)
{
    return CopyProgressToStorage(storage, localPath, remoteName, size, done);
}

// ---- remote layout ----

KString CBackupStorageFtp::GetRootFolder() const
{
    KString root = GetFtpRootFolder(m_client.GetHomeFolder(), 1);
    if (root.GetLength() > 1)
        root.RemoveTrailingChar('/');
    return root;
}

KString CBackupStorageFtp::GetSetFolderName() const
{
    KString name = m_pOwnerSet ? LeftCharacters(m_pOwnerSet->GetName(), SET_NAME_CHARS) : KString();
    // The name becomes one folder name on the server: no separators, no
    // line breaks, and never "." or "..".
    KString safe;
    for (int i = 0; i < name.GetLength(); ++i) {
        unsigned char c = (unsigned char)name[i];
        safe += (c == '/' || c < 0x20 || c == 0x7F) ? '_' : (char)c;
    }
    if (safe == "." || safe == "..")
        safe.Replace('.', '_');
    return safe;
}

KString CBackupStorageFtp::GetSetFolder() const
{
    KString root = GetRootFolder();
    KString folder;
    folder.Format(root == "/" ? "%s%s" : "%s/%s", root.GetText(), GetSetFolderName().GetText());
    return folder;
}

KString CBackupStorageFtp::MakeDatedFolderName(int64_t t) const
{
    KString name;
    struct tm* tm = LocalTime64(t);
    if (!tm)
        return GetSetFolderName();
    name.Format("%s %02d.%02d.%04d %02d.%02d", GetSetFolderName().GetText(), tm->tm_mday, tm->tm_mon + 1,
                tm->tm_year + 1900, tm->tm_hour, tm->tm_min);
    return name;
}

int CBackupStorageFtp::IsSetFolderEntry(const char* folder) const
{
    KString setName = GetSetFolderName();
    int n = setName.GetLength();
    if (n == 0 || strncasecmp(folder, setName, (size_t)n) != 0)
        return 0;
    return folder[n] == 0 || IsDatedSuffix(folder + n);
}

uint64_t CBackupStorageFtp::GetPartSize()
{
    if (m_pOwnerSet && (uint64_t)m_pOwnerSet->GetTotalBytes() > LARGE_RUN_BYTES)
        return LARGE_PART_SIZE;
    return PART_SIZE;
}

// ---- connection ----

int CBackupStorageFtp::ConnectToServer()
{
    m_client.Disconnect();
    KStringArray hosts;
    ftp.Host.Split(hosts, ';');
    KString user = CVXConfDatabase::GetText(-10);
    if (user.IsEmpty())
        user = ftp.User;
    else
        user.Replace("$(USER)", ftp.User);
    CFTPProxySettings proxy = ProxySettingsOf(g_DefaultConfiguration);
    for (int i = 0; i < hosts.GetSize(); ++i) {
        m_client.ClearReplyLog();
        if (m_client.Logon(hosts[i], ftp.Port, user, ftp.Password, ftp.Account, proxy,
                           g_DefaultConfiguration.m_FtpPassiveMode)) {
            // Hosts of the list that could not be reached cost nothing
            // while another one answers.
            m_client.ForgetUnreachable();
            return 1;
        }
    }
    return 0;
}

int CBackupStorageFtp::Reconnect()
{
    return ConnectToServer() && m_client.ChangeDir(GetRootFolder(), 1);
}

int CBackupStorageFtp::DoOpen(KStringArray& errors)
{
    int attempts = IsSetRunning(m_pOwnerSet) ? 5 : 1;
    int error = 0;
    // A shortened FTP time-out shortens the pause between attempts too.
    int pauseMs = g_RetryWaitMs;
    if (CFTPclient::GetTimeOutOverrideMs() > 0 && CFTPclient::GetTimeOutOverrideMs() < pauseMs)
        pauseMs = CFTPclient::GetTimeOutOverrideMs();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (HasGivenUp(nullptr)) {
            error = TXT_FTP_SERVER_STALLED;
            break;
        }
        ReportStatusId(TXT_FTP_CONNECTING);
        m_client.ClearReplyLog();
        error = 0;
        if (!ConnectToServer())
            error = m_client.IsTLSRefused()       ? TXT_FTP_TLS_REFUSED
                    : m_client.IsLogonRefused()  ? TXT_FTP_LOGON_REFUSED
                    : m_client.WasReplyTooLong() ? TXT_FTP_REPLY_TOO_LONG
                                                  : TXT_FTP_LOGON_FAILED;
        else if (!m_client.ChangeDir(GetRootFolder(), 1))
            error = TXT_FTP_FOLDER_FAILED;
        if (!error)
            break;
        NoteClientFailure();
        // A refusal or a reply beyond the bounds is the server's answer,
        // not a passing trouble: the next attempt would meet it again.
        if (error == TXT_FTP_LOGON_REFUSED || error == TXT_FTP_TLS_REFUSED || error == TXT_FTP_REPLY_TOO_LONG ||
            HasGivenUp(nullptr))
            break;
        ReportStatusId(TXT_FTP_ATTEMPT_FAILED);
        if (attempt + 1 == attempts)
            break;
        // The pause is cut in steps so that the user can stop it.
        for (int waited = 0; waited < pauseMs && error != TXT_BACKUP_RESULT_STOPPED; waited += 100) {
            SleepMs(100);
            if (ReportProgress(STATUS_POLL, 0) == 0)
                error = TXT_BACKUP_RESULT_STOPPED;
        }
        if (error == TXT_BACKUP_RESULT_STOPPED)
            break;
    }
    ReportStatusId(TXT_FTP_CONNECTING);
    if (!error) {
        m_lastFailure.Empty();
        m_opened.store(1);
        return 1;
    }
    if (error == TXT_FTP_SERVER_STALLED) {
        HasGivenUp(&errors);
    } else {
        errors.Add(TextOr(error, "The FTP server could not be used."));
        AppendReplyLog(errors);
    }
    m_client.Disconnect();
    return 0;
}

void CBackupStorageFtp::DoClose()
{
    m_backupSession = 0;
    m_listingWhole.store(0);
    m_listing.clear();
    m_cursor = 0;
    m_found = -1;
    m_opened.store(0);
    m_client.Disconnect();
}

int CBackupStorageFtp::IsOpen()
{
    // Asks nothing of the server: the control connection belongs to the
    // thread that stores or fetches, and a command from another thread
    // would take that thread's reply. The thread that uses the connection
    // next checks it (UseConnection).
    return m_opened.load();
}

int CBackupStorageFtp::UseConnection(KStringArray& errors)
{
    if (m_client.IsConnected())
        return 1;
    m_client.ClearReplyLog();
    if (!HasGivenUp(&errors) && Reconnect())
        return 1;
    NoteClientFailure();
    if (!HasGivenUp(&errors)) {
        errors.Add(TextOr(TXT_FTP_LOGON_FAILED, "The FTP server could not be used."));
        AppendReplyLog(errors);
    }
    m_client.Disconnect();
    return 0;
}

int CBackupStorageFtp::BeginSession(KStringArray& errors)
{
    m_backupSession = 1;
    m_listingWhole.store(0);
    return CBackupStorage::BeginSession(errors);
}

int CBackupStorageFtp::EndSession()
{
    // The check lists the server once more. What keeps it from listing is
    // the check's own trouble, which it reports as not made: the listing
    // logs no error of its own meanwhile. A connection the server dropped
    // while the run was busy elsewhere is made again first.
    m_checkFailure.RemoveAll();
    // The run's log says already that the server lists nothing here and
    // that the files written go unchecked: the check would only say it
    // again.
    if (m_refusalTold) {
        m_WrittenFiles.RemoveAll(1);
        m_backupSession = 0;
        return 0;
    }
    m_checking = 1;
    if (IsOpen() && m_WrittenFiles.GetCount() > 0)
        UseConnection(m_checkFailure);
    CheckWrittenFiles(TXT_FTP_WRITTEN_CHECK_FAILED);
    m_checking = 0;
    m_backupSession = 0;
    m_movedFolders.RemoveAll();
    return 0;
}

void CBackupStorageFtp::DescribeListingFailure(KStringArray& lines)
{
    if (m_checkFailure.GetSize() > 0)
        lines.Append(m_checkFailure);
    else if (!HasGivenUp(&lines))
        CBackupStorage::DescribeListingFailure(lines);
}

// ---- storing ----

int CBackupStorageFtp::CopyToRedirectFolder(const char* localPath, const KString& folder, int inRoot,
                                            const KString& name)
{
    KString target = folder;
    target.AddTrailingSlash();
    if (!inRoot) {
        target += GetSetFolderName();
        target += '/';
    }
    MakePath(target);
    target += name;
    return CopyFileWithProgress(localPath, target, 0, CopyProgressToStorage, this);
}

int64_t CBackupStorageFtp::GetRemoteSize(const KString& folder, const KString& name)
{
    // SIZE counts bytes only in binary mode on some servers.
    m_client.SendCommand("TYPE I");
    if (m_client.SendCommand("SIZE " + JoinRemote(folder, name)))
        return ParseSizeReply(m_client.GetLastReply());
    if (m_client.HasTimedOut()) {
        NoteClientFailure();
        return -1;
    }
    // 550: no such file. Only a server that does not know the command is
    // asked for the folder's listing (a whole listing for every upload
    // otherwise, since a new name is the common case).
    // (Read before IsConnected, which asks the server with a command of
    // its own.)
    if (m_client.GetReplyCode() == 550 || !m_client.IsConnected())
        return -1;
    // Servers without SIZE: the size in the folder's listing.
    CFTPclient::CFileList list;
    int form = 0;
    int64_t size = -1;
    if (m_client.ChangeDir(folder, 0) && m_client.ListDirectory(&list, &form, CFTPclient::LIST_FILES)) {
        for (CFTPclient::CFileInfo* entry = list.GetFirst(); entry; entry = list.GetNext()) {
            if (entry->name == name)
                size = (int64_t)entry->size;
        }
    }
    CFTPclient::ClearFileList(&list);
    return size;
}

int CBackupStorageFtp::SendFile(const char* localPath, const KString& folder, const KString& name,
                                int prepareFolder, CFTPTransferInfo::ProgressProc progress, void* progressData,
                                KStringArray& errors)
{
    // The size of what the path leads to: a mirrored file comes as the
    // path of its open descriptor (/proc/self/fd/<n>), a link to the file.
    struct stat status;
    if (!localPath || stat(localPath, &status) != 0 || S_ISDIR(status.st_mode)) {
        errors.Add(GetErrorText(localPath && errno ? errno : ENOENT));
        return 0;
    }
    const int64_t size = (int64_t)status.st_size;
    KString remote = JoinRemote(folder, name);
    KStringArray lastLog;
    // Whether the name the bytes go to holds bytes this call sent: only
    // those are resumed (a file of that name from before is no start of
    // this one).
    int resumable = 0;
    for (int attempt = 0; attempt < SEND_TRIES; ++attempt) {
        if (HasGivenUp(&errors))
            return 0;
        if (attempt > 0 && !m_client.IsConnected()) {
            // A dropped connection is made again; the send goes on from
            // the bytes the server holds.
            if (!Reconnect()) {
                NoteClientFailure();
                lastLog.RemoveAll();
                AppendReplyLog(lastLog);
                break;
            }
        }
        // A second try enters the folder first, making it when missing.
        if (attempt > 0)
            prepareFolder = 1;
        if (prepareFolder && !m_client.ChangeDir(folder, 1)) {
            errors.Add(TextOr(TXT_FTP_FOLDER_FAILED, "The folder on the FTP server cannot be entered or made."));
            AppendReplyLog(errors);
            return 0;
        }
        // The bytes go to a name of their own and get the file's name only
        // once the server holds every one of them: an upload cut off (a
        // stop, a kill, a dropped connection) never leaves a part that looks
        // like the file. A server that renames nothing takes them under the
        // file's name.
        KString sendName = m_noRenames ? name : name + PART_SUFFIX;
        KString sendPath = JoinRemote(folder, sendName);
        CFTPTransferInfo info(CFTPTransferInfo::MODE_STOR);
        if (attempt > 0 && resumable) {
            int64_t held = GetRemoteSize(folder, sendName);
            if (held > 0 && held <= size)
                info.offset = (uint64_t)held;
        }
        info.progress = progress;
        info.userData = progressData;
        m_client.ClearReplyLog();
        resumable = 1;
        int sent = RunTransfer(sendPath, localPath, &info);
        int replyClass = m_client.GetReplyClass();
        lastLog.RemoveAll();
        AppendReplyLog(lastLog);
        if (!sent && m_client.HasTimedOut()) {
            // A server that stalled once is likely to stall again: the
            // caller's next attempt is the one retry it gets.
            break;
        }
        if (sent) {
            // Sent means: the server holds every byte, under the name sent to.
            int64_t held = GetRemoteSize(folder, sendName);
            if (held == size) {
                if (sendName == name)
                    return 1;
                int refused = 0;
                if (MoveIntoPlace(folder, sendName, name, &refused))
                    return 1;
                if (refused) {
                    // Sent again under the file's name, without using up a try.
                    NoteRenamesRefused(sendPath);
                    resumable = 0;
                    --attempt;
                    continue;
                }
                NoteClientFailure();
                lastLog.RemoveAll();
                AppendReplyLog(lastLog);
                break;
            }
            KString text;
            text.Format("The server holds %I64d of the %I64d bytes of %s.", held < 0 ? (int64_t)0 : held, size,
                        remote.GetText());
            lastLog.Add(text);
        } else if (replyClass == 5 && prepareFolder) {
            // Refused for good (permissions, a bad name): trying again
            // changes nothing.
            break;
        }
    }
    errors.Append(lastLog);
    return 0;
}

void CBackupStorageFtp::NoteRenamesRefused(const KString& partial)
{
    KStringArray replies = m_client.GetReplyLog();
    m_noRenames = 1;
    // The part stays only where the server deletes nothing either.
    m_client.DeleteFile(partial);
    if (m_pOwnerSet) {
        m_pOwnerSet->WriteLog(LOG_TAG_WARNING,
                              TextOr(TXT_FTP_NO_PART_NAMES, "The FTP server does not let this account rename files: "
                                                            "uploads go straight to their names."));
        m_pOwnerSet->WriteLogLines(LOG_TAG_WARNING, "> ", &replies);
    }
}

int CBackupStorageFtp::MoveIntoPlace(const KString& folder, const KString& partName, const KString& name,
                                     int* refused)
{
    *refused = 0;
    KString partial = JoinRemote(folder, partName);
    KString remote = JoinRemote(folder, name);
    m_client.ClearReplyLog();
    if (m_client.Rename(partial, remote))
        return 1;
    // (The server's words are kept before IsConnected adds an exchange of
    // its own.)
    KStringArray replies = m_client.GetReplyLog();
    if (m_client.GetReplyClass() != 5 || !m_client.IsConnected())
        return 0;
    // Refused while the name is free: the account may not rename at all.
    if (GetRemoteSize(folder, name) < 0) {
        m_client.GetReplyLog() = replies;
        *refused = 1;
        return 0;
    }
    // Servers that rename onto no existing name. The file in place is never
    // deleted before its successor holds the name: it moves aside, the new
    // one takes the name, and only then does the old one go; when the new
    // one cannot take it, the old one moves back. A good copy is on the
    // server throughout, under the name or beside it.
    KString aside = JoinRemote(folder, name + OLD_SUFFIX);
    m_client.DeleteFile(aside);
    m_client.ClearReplyLog();
    if (!m_client.Rename(remote, aside)) {
        replies = m_client.GetReplyLog();
        *refused = m_client.GetReplyClass() == 5 && m_client.IsConnected();
        m_client.GetReplyLog() = replies;
        return 0;
    }
    if (m_client.Rename(partial, remote)) {
        m_client.DeleteFile(aside);
        return 1;
    }
    replies = m_client.GetReplyLog();
    m_client.Rename(aside, remote);
    m_client.GetReplyLog() = replies;
    return 0;
}

int CBackupStorageFtp::PutFile(const char* localPath, const char* storageName, const char* messageText,
                               KStringArray& errors)
{
    KString name = GetFileNamePart(storageName ? storageName : "");
    if (!IsPlainEntryName(name)) {
        errors.Add(GetErrorText(EINVAL));
        return 0;
    }
    int inRoot = IsCatalogFreeFile(name);
    m_listingWhole.store(0);

    KString redirect = CVXConfDatabase::GetValue("RedirectFTPTransfersToDiskFolder");
    if (!redirect.IsEmpty()) {
        if (m_redirectAnswer == -1)
            m_redirectAnswer = ReportProgress(STATUS_FTP_QUESTION, (intptr_t)redirect.GetText()) == 2 ? 1 : 0;
        if (m_redirectAnswer == 1)
            return CopyToRedirectFolder(localPath, redirect, inRoot, name);
    }

    // A connection the server dropped while it was idle is made again.
    if (!UseConnection(errors))
        return 0;
    KString folder = inRoot ? GetRootFolder() : GetSetFolder();
    // The set store copy, the repair information and the report logs are
    // meant to be replaced by the newer copy; an archive or catalog name
    // only when it is free or holds this very file.
    int replaceable = inRoot || IsReportLogFileName(name);
    if (!replaceable && !IsNameFreeOrOurs(localPath, folder, name, errors))
        return 0;
    if (!SendFile(localPath, folder, name, 1, TransferProgress, this, errors))
        return 0;
    if (replaceable || IsCatalogFileName(name))
        RemoveStoppedReplacement(localPath, folder, name, replaceable);
    return 1;
}

void CBackupStorageFtp::RemoveStoppedReplacement(const char* localPath, const KString& folder, const KString& name,
                                                 int replaceable)
{
    // A replacement stopped between "old moved aside" and "new renamed
    // in" (MoveIntoPlace) left the old copy beside the name. It goes once
    // the name holds a whole new copy, where it is provably the old copy of
    // this very name: of a file meant to be replaced, or the same bytes as
    // the file just stored (a catalog stored again for its queued volume is
    // the very catalog first written). Anything else stays.
    KString aside = name + OLD_SUFFIX;
    int64_t held = GetRemoteSize(folder, aside);
    if (held < 0)
        return;
    if (!replaceable) {
        if (held != GetFileSize64(localPath))
            return;
        CStoredCatalogFolder stored{this, folder};
        CPrivateStoredCopy copy(FetchStoredCatalog, &stored, aside);
        if (!copy.IsFetched() || !CompareFiles(copy.Path(), localPath))
            return;
    }
    m_client.DeleteFile(JoinRemote(folder, aside));
}

int CBackupStorageFtp::IsNameFreeOrOurs(const char* localPath, const KString& folder, const KString& name,
                                        KStringArray& errors)
{
    KString run = GetRunOfStoredName(name);
    run.MakeLower();
    auto taken = m_takenRuns.find(run.GetText());
    const bool runTaken = !run.IsEmpty() && taken != m_takenRuns.end() && taken->second != name.GetText();
    m_client.ClearReplyLog();
    const int judged = JudgeStoredName(localPath, folder, name);
    // A run keeps one name: once the server showed a file of its name as
    // another run's, no piece of it goes under that name, or the run would
    // be split between two names when its queued volumes move to a new one.
    if (judged == NAME_FREE_OR_OURS && runTaken) {
        KString text;
        text.Format(TextOr(TXT_FTP_RUN_NAME_TAKEN, "%s was not stored: the server holds a file of the run %s that "
                                                   "this run did not write. It stays queued, and the next run "
                                                   "stores it under a free name."),
                    name.GetText(), GetRunOfStoredName(name).GetText());
        errors.Add(text);
        return 0;
    }
    switch (judged) {
    case NAME_FREE_OR_OURS: return 1;
    case NAME_UNKNOWN:
        // Whether the file is ours is unknown: it is not replaced, and the
        // reason is the failed download, not the name.
        if (!HasGivenUp(&errors))
            AppendReplyLog(errors);
        return 0;
    default: break;
    }
    if (!run.IsEmpty())
        m_takenRuns.emplace(run.GetText(), name.GetText());
    CStoredCatalogFolder stored{this, folder};
    errors.Add(MakeNameTakenText(m_pOwnerSet, name, folder, FetchStoredCatalog, &stored));
    return 0;
}

int CBackupStorageFtp::IsStoredNameTaken(const char* localPath, const char* storageName)
{
    KString name = GetFileNamePart(storageName ? storageName : "");
    KStringArray errors;
    if (!IsPlainEntryName(name) || !UseConnection(errors))
        return 0;
    switch (JudgeStoredName(localPath, GetSetFolder(), name)) {
    case NAME_TAKEN: return 1;
    // A stored file the server refuses to give (an account that may store
    // but not fetch) can never be shown to be this set's: the name is as
    // good as taken. A download that failed for a passing trouble says
    // nothing.
    case NAME_UNKNOWN: return m_client.GetReplyClass() == 5 && !m_client.HasTimedOut() ? 1 : 0;
    default: return 0;
    }
}

int CBackupStorageFtp::JudgeStoredName(const char* localPath, const KString& folder, const KString& name)
{
    // A server that cannot tell (no folder yet, no SIZE and no listing)
    // holds nothing of that name as far as anybody can see.
    int64_t held = GetRemoteSize(folder, name);
    if (held < 0)
        return NAME_FREE_OR_OURS;
    int64_t size = GetFileSize64(localPath);
    if (held <= size) {
        KString copyPath;
        CFd copyFd(MakePrivateTempFile("dv_ftp_", copyPath));
        CTempPath copy(copyFd.IsOpen() ? copyPath.GetText() : nullptr);
        copyFd.Reset();
        if (!copy.IsEmpty()) {
            CFTPTransferInfo info(CFTPTransferInfo::MODE_RETR);
            info.maxBytes = (uint64_t)held;
            m_client.ClearReplyLog();
            if (!RunTransfer(JoinRemote(folder, name), copy.Get(), &info))
                return NAME_UNKNOWN;
            if (GetFileSize64(copy.Get()) == held && IsFileStartOf(copy.Get(), localPath))
                return NAME_FREE_OR_OURS;
        }
    }
    // A piece that an earlier attempt at this set's queued volume stored
    // (encrypted again, its bytes differ): the catalog went to the server
    // before any piece of the volume and proves whose it is.
    CStoredCatalogFolder stored{this, folder};
    if (IsPieceOfOwnQueuedVolume(m_pOwnerSet, name, FetchStoredCatalog, &stored))
        return NAME_FREE_OR_OURS;
    return NAME_TAKEN;
}

int CBackupStorageFtp::FetchStoredCatalog(void* context, const char* catalogName, const char* localPath)
{
    CStoredCatalogFolder* stored = static_cast<CStoredCatalogFolder*>(context);
    CBackupStorageFtp* self = stored->storage;
    int64_t held = self->GetRemoteSize(stored->folder, catalogName);
    if (held < 0)
        return 0;
    CFTPTransferInfo info(CFTPTransferInfo::MODE_RETR);
    info.maxBytes = (uint64_t)held;
    self->m_client.ClearReplyLog();
    return self->RunTransfer(JoinRemote(stored->folder, catalogName), localPath, &info) &&
                   GetFileSize64(localPath) == held
               ? 1
               : 0;
}

// ---- listing ----

int CBackupStorageFtp::ListFolderFiles(const KString& folder)
{
    CFTPclient::CFileList list;
    int listed = ListFolder(folder, &list, CFTPclient::LIST_FILES);
    for (CFTPclient::CFileInfo* entry = listed ? list.GetFirst() : nullptr; entry; entry = list.GetNext()) {
        if (!IsPlainEntryName(entry->name))
            continue;
        CStoredFile file;
        file.remotePath = JoinRemote(folder, entry->name);
        file.name = file.remotePath;
        file.size = entry->size;
        file.time = entry->time;
        m_listing.push_back(file);
    }
    CFTPclient::ClearFileList(&list);
    return listed;
}

int CBackupStorageFtp::FindFirstForRunNames()
{
    return FindFirst(m_listingWhole.load() ? 0 : 1);
}

int CBackupStorageFtp::FindFirst(int refresh)
{
    m_cursor = 0;
    m_found = -1;
    if (!refresh)
        return 1;
    m_listingWhole.store(0);
    m_listing.clear();
    m_lastListingRefused = 0;
    // A connection the server dropped after an earlier step (a listing that
    // ran into its time-out) is made again, as a store makes it.
    KStringArray errors;
    if (!UseConnection(errors)) {
        if (m_pOwnerSet)
            m_pOwnerSet->WriteLogLines(LOG_TAG_ERROR, "", &errors);
        return 0;
    }

    KString root = GetRootFolder();
    const bool datedToo = !m_checking && !(m_backupSession && m_pOwnerSet && m_pOwnerSet->m_Incremental);
    int flags = CFTPclient::LIST_FILES | CFTPclient::LIST_CLEAR;
    if (!GetSetFolderName().IsEmpty())
        flags |= CFTPclient::LIST_FOLDERS | CFTPclient::LIST_DOT_FOLDERS;
    CFTPclient::CFileList list;
    if (!ListFolder(root, &list, flags)) {
        CFTPclient::ClearFileList(&list);
        return 0;
    }
    KStringArray folders;
    KString prefix = root == "/" ? KString("/") : root + "/";
    for (CFTPclient::CFileInfo* entry = list.GetFirst(); entry; entry = list.GetNext()) {
        if (!IsPlainEntryName(entry->name))
            continue;
        if (entry->folder) {
            if (IsSetFolderEntry(entry->name) && (datedToo || GetSetFolderName() == entry->name))
                folders.Add(entry->name);
            continue;
        }
        CStoredFile file;
        file.name = entry->name;
        file.remotePath = prefix + entry->name;
        file.size = entry->size;
        file.time = entry->time;
        m_listing.push_back(file);
    }
    CFTPclient::ClearFileList(&list);
    for (int i = 0; i < folders.GetSize(); ++i) {
        if (!ListFolderFiles(prefix + folders[i]))
            return 0;
    }
    for (int i = 0; m_checking && i < m_movedFolders.GetSize(); ++i) {
        const size_t from = m_listing.size();
        if (!ListFolderFiles(m_movedFolders[i]))
            return 0;
        for (size_t f = from; f < m_listing.size(); ++f)
            m_listing[f].moved = 1;
    }
    m_listingWhole.store(m_checking ? 0 : 1);
    return 1;
}

int CBackupStorageFtp::FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData)
{
    for (;;) {
        if (m_cursor >= m_listing.size())
            return 0;
        m_found = (long)m_cursor++;
        if (cancel && cancel(userData))
            return 0;
        const CStoredFile& file = m_listing[(size_t)m_found];
        if (file.folder)
            continue;
        out.Clear();
        out.m_Name = file.moved ? file.remotePath.GetText()
                                : m_fullNames ? file.name.GetText() : GetFileNamePart(file.name);
        out.m_Stat.st_size = (off_t)file.size;
        out.m_Stat.st_mode = 0;
        out.m_Stat.st_mtime = (time_t)file.time.ToTimeT();
        return 1;
    }
}

int CBackupStorageFtp::GetFoundFile(const char* localPath, KStringArray& errors)
{
    if (m_found < 0 || (size_t)m_found >= m_listing.size())
        return 0;
    const CStoredFile& file = m_listing[(size_t)m_found];
    if (HasGivenUp(&errors))
        return 0;
    m_client.ClearReplyLog();
    CFTPTransferInfo info(CFTPTransferInfo::MODE_RETR);
    info.progress = TransferProgress;
    info.userData = this;
    // The listed size is all a stored file may bring: a server that sends
    // more is cut off at once instead of filling the disk.
    info.maxBytes = file.size;
    if (!RunTransfer(file.remotePath, localPath, &info)) {
        if (!HasGivenUp(&errors))
            AppendReplyLog(errors);
        return 0;
    }
    // A download cut short is no copy of the stored file.
    int64_t size = GetFileSize64(localPath);
    if (size != (int64_t)file.size) {
        KString text;
        text.Format("%s: %I64d of the %I64u bytes were received.", file.remotePath.GetText(), size, file.size);
        errors.Add(text);
        // The server's word on it (it may have said the transfer was whole).
        AppendReplyLog(errors);
        return 0;
    }
    return 1;
}

int CBackupStorageFtp::DeleteFoundFile()
{
    if (m_found < 0 || (size_t)m_found >= m_listing.size())
        return 0;
    m_listingWhole.store(0);
    return m_client.DeleteFile(m_listing[(size_t)m_found].remotePath);
}

int CBackupStorageFtp::GetFoundFileFolder(KString& out)
{
    out.Empty();
    if (m_found < 0 || (size_t)m_found >= m_listing.size())
        return 0;
    const KString& path = m_listing[(size_t)m_found].remotePath;
    int slash = path.FindLast('/');
    out = slash > 0 ? path.Left(slash) : KString("/");
    return 1;
}

// ---- full backup ----

int CBackupStorageFtp::BeforeFullBackup(KStringArray& errors)
{
    KString dated = MakeDatedFolderName(GetTime64());
    KString root = GetRootFolder();
    KString setFolder = GetSetFolder();
    KString target = (root == "/" ? KString() : root) + "/" + dated;

    CFTPclient::CFileList list;
    int flags = CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS | CFTPclient::LIST_CLEAR;
    // A set folder that is not there yet (the first full backup) is no
    // failure: nothing is logged.
    if (!ListFolder(setFolder, &list, flags, 0)) {
        CFTPclient::ClearFileList(&list);
        return 1;
    }
    KStringArray names;
    for (CFTPclient::CFileInfo* entry = list.GetFirst(); entry; entry = list.GetNext()) {
        if (IsPlainEntryName(entry->name))
            names.Add(entry->name);
    }
    CFTPclient::ClearFileList(&list);
    if (names.GetSize() == 0)
        return 1;
    if (ReportProgress(STATUS_FTP_FULL_QUESTION, (intptr_t)dated.GetText()) != 1)
        return 1;

    m_client.ClearReplyLog();
    m_listingWhole.store(0);
    ReportProgress(STATUS_TEXT_ID, TXT_FTP_MOVING_TO_DATED);
    // The set folder becomes the dated folder in one rename: a run stopped
    // at any moment leaves the earlier runs whole, all in the set folder or
    // all in the dated one, never a volume's pieces split between them. The
    // set folder is made again for this run's files.
    if (MoveSetFolderWhole(root, setFolder, target)) {
        NoteWrittenFilesMoved(names, target);
        return 1;
    }
    m_client.ClearReplyLog();
    // A folder of that minute may be there already (a full backup just
    // before), or the server renames no folders: the files move one by one
    // (a stop half way leaves a volume in two folders, which the restore
    // joins by its catalog).
    int moved = m_client.MakeDirPath(target) || m_client.ChangeDir(target, 0);
    KStringArray movedNames;
    for (int i = 0; moved && i < names.GetSize(); ++i) {
        if (m_client.Rename(setFolder + "/" + names[i], target + "/" + names[i])) {
            movedNames.Add(names[i]);
            continue;
        }
        moved = 0;
        if (m_pOwnerSet) {
            KString text;
            text.Format(TextOr(TXT_FTP_MOVE_FAILED, "%s could not be moved to %s."), names[i].GetText(),
                        target.GetText());
            m_pOwnerSet->WriteLog(LOG_TAG_ERROR, text);
            m_pOwnerSet->WriteLogLines(LOG_TAG_ERROR, "> ", &m_client.GetReplyLog());
        }
    }
    NoteWrittenFilesMoved(movedNames, target);
    if (moved)
        return 1;
    return ReportProgress(STATUS_ASK_YES_NO, TXT_FTP_FULL_BACKUP_QUESTION) == 1 ? 1 : 0;
}

void CBackupStorageFtp::NoteWrittenFilesMoved(const KStringArray& names, const KString& target)
{
    std::set<std::string> movedNames;
    for (int i = 0; i < names.GetSize(); ++i)
        movedNames.insert(names[i].GetText());
    bool any = false;
    for (CDiskFileInfo* file = m_WrittenFiles.GetFirst(); file; file = m_WrittenFiles.GetNext()) {
        if (movedNames.count(file->m_Name.GetText())) {
            file->m_Name = JoinRemote(target, file->m_Name);
            any = true;
        }
    }
    if (any && m_movedFolders.Find(target) < 0)
        m_movedFolders.Add(target);
}

int CBackupStorageFtp::MoveSetFolderWhole(const KString& root, const KString& setFolder, const KString& target)
{
    // A name that is there already is never renamed onto: some servers
    // would replace it, others move the folder into it.
    if (m_client.ChangeDir(target, 0) || !m_client.ChangeDir(root, 0))
        return 0;
    if (!m_client.Rename(setFolder, target))
        return 0;
    // Made again at once; where that fails, the first store makes it.
    m_client.ChangeDir(setFolder, 1);
    return 1;
}

void RegisterFtpStorages()
{
    RegisterBackupStorageType(STORAGE_FTP, CreateFtpStorage);
    RegisterBackupStorageType(STORAGE_FTP_MIRROR, CreateFtpCopyStorage);
}
