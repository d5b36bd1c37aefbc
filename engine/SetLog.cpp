// The set log: opening with rotation, tagged lines, detail lines and the run
// statistics.
#include "engine/SetLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "backupset/StatusCallback.h"
#include "foundation/Clock.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Process.h"
#include "foundation/TextIds.h"

const char* const LOG_TAG_BEGIN = "BEGIN";
const char* const LOG_TAG_RESULT = "RESULT";
const char* const LOG_TAG_SKIP_WAIT = "SKIP WAIT";
const char* const LOG_TAG_SKIP_TIMEOUT = "SKIP TIMEOUT";
const char* const LOG_TAG_BACKUP_FILE = "BACKUP FILE";
const char* const LOG_TAG_PATCH_INFO = "PATCH_INFO";
const char* const LOG_TAG_DELETED_FILE = "DELETED FILE";
const char* const LOG_TAG_SENT_FILE = "SENT FILE";
const char* const LOG_TAG_ARCHIVE_NAME = "ARCHIVE NAME";
const char* const LOG_TAG_COMMAND_REPORT = "EXT_COMMAND_REPORT";
const char* const LOG_TAG_BACKUP_STAT = "BACKUP_STAT";
const char* const LOG_TAG_VH_BAD_SESSION = "VH_BAD_SESSION";
const char* const LOG_TAG_VH_DELETE_OK = "VH_DELETE_ARCHIVE_OK";
const char* const LOG_TAG_VH_DELETE_ERROR = "VH_DELETE_ARCHIVE_ERROR";
const char* const LOG_DETAIL_PREFIX = "> ";

namespace {

// Moves the log aside to "<log>.old" when it has grown beyond "MaxLogSize"
// kilobytes (0 or less: never).
void RotateLog(const KString& path)
{
    int64_t limit = KStrToInt64(CVXConfDatabase::GetValue("MaxLogSize"));
    if (limit <= 0)
        return;
    int64_t size = GetFileSize64(path);
    if (size <= limit * 1024)
        return;
    // rename replaces an old ".old" in one step.
    RenameFile(path, path + ".old");
}

int OpenLogFile(const KString& path)
{
    return open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

KString CDirInfo::GetLogFilePath() const
{
    return GetArchivePathWithExtension(".log");
}

void CDirInfo::OpenLog(const char* title)
{
    KString path = GetLogFilePath();
    RotateLog(path);
    CloseLog();
    m_RunLog.writeError = 0;
    m_RunLog.startTime = GetTime64();
    m_RunLog.title = title;

    CFd fd(OpenLogFile(path));
    if (!fd.IsOpen()) {
        MakeFolderOfPath(path);
        fd.Reset(OpenLogFile(path));
    }
    if (!fd.IsOpen()) {
        m_RunLog.logStartOffset = -1;
        return;
    }
    int64_t end = GetFileSizeFd(fd.Get());
    m_RunLog.logStartOffset = end < 0 ? 0 : end;
    m_RunLog.fd = std::move(fd);
    // A signal that ends the program before the run's own result line still
    // leaves the run's verdict in its log: stopped.
    KString verdict;
    verdict.Format("%s\t%d\n", LOG_TAG_RESULT, (int)TXT_BACKUP_RESULT_STOPPED);
    SetSignalVerdict(this, m_RunLog.fd.Get(), verdict);

    KString text;
    struct tm* tm = LocalTime64(m_RunLog.startTime);
    if (tm) {
        text.Format("%s - %02d.%02d.%04d %02d:%02d:%02d", m_RunLog.title.GetText(), tm->tm_mday, tm->tm_mon + 1,
                    tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
    } else {
        text = m_RunLog.title;
    }
    WriteLog(LOG_TAG_BEGIN, text);
}

void CDirInfo::OpenLogById(int textId)
{
    OpenLog(CVXConfDatabase::GetText(textId));
}

void CDirInfo::CloseLog()
{
    ClearSignalVerdict(this);
    m_RunLog.title.Empty();
    // The log cannot take its own failure: the front end is told instead.
    // The run's result stays as its lines made it.
    int error = m_RunLog.CloseFile() ? m_RunLog.writeError.exchange(0) : errno;
    if (error == 0)
        return;
    KString text;
    text.Format(CVXConfDatabase::GetText(TXT_LOG_NOT_WRITTEN), GetLogFilePath().GetText(),
                GetErrorText(error).GetText());
    ReportProgress(this, STATUS_ERROR_TEXT, (intptr_t)text.GetText());
}

void CDirInfo::WriteLog(const char* tag, const char* text)
{
    m_RunLog.WriteLine(tag, text);
    // The run's own verdict is written: a signal from now on adds none.
    if (tag && strcmp(tag, LOG_TAG_RESULT) == 0)
        ClearSignalVerdict(this);
}

int CDirInfo::WriteLogById(const char* tag, int textId)
{
    WriteLog(tag, CVXConfDatabase::GetText(textId));
    return 0;
}

void CDirInfo::WriteLogLines(const char* tag, const char* prefix, const KStringArray* texts)
{
    if (!prefix)
        prefix = "";
    if (texts) {
        for (int i = 0; i < texts->GetSize(); ++i) {
            KStringArray lines;
            texts->GetAt(i).Split(lines, '\n');
            for (int j = 0; j < lines.GetSize(); ++j) {
                KString line = lines[j];
                line.RemoveTrailingChar('\r');
                if (line.IsEmpty())
                    continue;
                WriteLog(tag, prefix + line);
            }
        }
    }
    WriteLog(tag, " ");
}

void CDirInfo::WriteLogListById(const char* tag, int textId, const KStringArray* texts)
{
    WriteLogById(tag, textId);
    WriteLogLines(tag, LOG_DETAIL_PREFIX, texts);
}

int CDirInfo::ReportStatusTextById(int textId)
{
    KString text = CVXConfDatabase::GetText(textId);
    return ReportProgress(this, STATUS_TEXT, (intptr_t)text.GetText());
}

void CDirInfo::WriteBackupStat(int fileCount)
{
    int64_t elapsed = GetTime64() - m_RunLog.startTime;
    int64_t total = m_TotalBytes.load();
    int64_t sent = m_SentBytes.load();
    KString text;

    text.Format(CVXConfDatabase::GetText(TXT_LOG_STAT_TIME), (int)(elapsed / 3600), (int)((elapsed / 60) % 60),
                (int)(elapsed % 60));
    WriteLog(LOG_TAG_BACKUP_STAT, text);

    text.Format(CVXConfDatabase::GetText(TXT_LOG_STAT_FILES), fileCount);
    WriteLog(LOG_TAG_BACKUP_STAT, text);

    // The byte total is a 64-bit number: the text's "%d" takes it as a
    // number text.
    KString format = CVXConfDatabase::GetText(TXT_LOG_STAT_BYTES);
    format.Replace("%d", "%s");
    KString number;
    number.FormatThousands((unsigned long long)(total > 0 ? total : 0));
    text.Format(format, number.GetText());
    WriteLog(LOG_TAG_BACKUP_STAT, text);

    // A cancelled run stored only some of the files it counted: a figure of
    // bytes sent against bytes read would compare unlike things.
    const bool cancelled = IsAborted() || ReportProgress(this, STATUS_POLL, 0) == 0;
    if (cancelled) {
        WriteLog(LOG_TAG_BACKUP_STAT, CVXConfDatabase::GetText(TXT_LOG_RUN_CANCELLED_STAT));
    } else if (!HasNoCompressedSize()) {
        if (sent > 0) {
            number.FormatThousands((unsigned long long)sent);
            text.Format(CVXConfDatabase::GetText(TXT_LOG_STAT_SENT), number.GetText());
            WriteLog(LOG_TAG_BACKUP_STAT, text);
        }
        // What compression saved is told by the data it compressed, not by
        // the archives sent: those carry the program's own entries and
        // headers, and a volume that could not be sent would count as saved.
        // Where nothing was compressed (no data, or data that compression
        // made no smaller: a few bytes, random bytes) there is no figure.
        const int64_t deflatedIn = m_DeflatedInBytes.load();
        const int64_t deflatedOut = m_DeflatedOutBytes.load();
        if (deflatedIn > 0 && deflatedOut < deflatedIn) {
            text.Format("%s - %.02f %%", CVXConfDatabase::GetText(TXT_LOG_STAT_SAVING).GetText(),
                        100.0 - (double)deflatedOut / (double)deflatedIn * 100.0);
            WriteLog(LOG_TAG_BACKUP_STAT, text);
        }
    }

    if (total != 0 && elapsed > 0) {
        KString speed = CVXConfDatabase::GetText(TXT_LOG_STAT_SPEED) + " - %.03f MB/min";
        text.Format(speed, (double)total / (double)elapsed * 60.0 / 1048576.0);
        WriteLog(LOG_TAG_BACKUP_STAT, text);
    }
}
