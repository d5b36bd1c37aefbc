// The backup-set definition: defaults, copying, queries, destination check,
// saving and removal. The section format is in DirInfoSection.cpp.
#include "backupset/DirInfo.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/RunningSets.h"
#include "backupset/SetDatabase.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"

namespace {

// Branding texts fetched through the text-by-id callback.
const int TEXT_ID_DEFAULT_SCHEDULE_BACKUP_TYPES = -13;
const int TEXT_ID_DEFAULT_SCHEDULE_TIME = -14;
const int TEXT_ID_SAVE_SET_FAILED = 393;

// Editor storage choices 0-5.
const int kStorageTypeOfIndex[6] = {STORAGE_NONE, STORAGE_DISK, STORAGE_FTP,
                                    STORAGE_TAPE, STORAGE_MIRROR, STORAGE_FTP_MIRROR};

// Position of the last '.' of the file-name part of path, -1 when it has none.
// A '.' in a folder name is no extension.
int FindExtensionDot(const KString& path)
{
    // For "/a.b/c" the dot is at 2 and the slash at 4, so the result is -1; for "x.zip" there is
    // no slash (-1) and the result is 1. With neither, both are -1 and so is the result.
    int dot = path.FindLast('.');
    int slash = path.FindLast('/');
    return dot > slash ? dot : -1;
}

}  // namespace

// Tells whether name can serve as a single folder name: not empty, not "." or "..", and without a
// slash or control character. DeleteSet relies on this before it removes a whole folder tree.
int IsSafeSetName(const char* name)
{
    if (!name || !*name)
        return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    // Read as unsigned, bytes from 0x80 up, as in UTF-8 names, are not taken for negative values
    // below 0x20.
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        if (*p == '/' || *p < 0x20 || *p == 0x7f)
            return 0;
    }
    return 1;
}

int IsSetInfoEntryName(const char* name)
{
    // The first letter must be a small 'v', while the rest is compared without case: "vXINFO.DSC"
    // passes, "VXINFO.DSC" does not.
    if (!name || name[0] != 'v')
        return 0;
    return StringCompareNoCase(name, "vxinfo.dsc") == 0 || StringCompareNoCase(name, "vxinfo.sec") == 0;
}

CDirInfo::CDirInfo()
    : m_ExclusionSet(1), m_WorkBuffer(2048), m_pEngineRunData(nullptr), m_pRunLock(nullptr)
{
    ApplyDefaults();
}

CDirInfo::CDirInfo(const KStringArray& lines)
    : m_ExclusionSet(1), m_WorkBuffer(2048), m_pEngineRunData(nullptr), m_pRunLock(nullptr)
{
    // The defaults come first because ApplyDefaults would overwrite whatever Serialize had read.
    // Serialize gets a copy, so the caller's lines stay as they are.
    ApplyDefaults();
    KStringArray copy(lines);
    Serialize(copy, 1);
}

CDirInfo::~CDirInfo()
{
    // The engine's data goes first, while the rest of the set is still there, and the pointer is
    // cleared because ResetRunState calls through it when it is not null. The temporary files are
    // deleted before a held run is given up.
    delete m_pEngineRunData;
    m_pEngineRunData = nullptr;
    DeleteTempFiles();
    if (HoldsRun())
        EndRun();
    // A storage still open goes now, while the set it reports to is whole.
    m_StorageInfo.ReleaseCreatedStorage();
    m_FileListFd.Reset();
}

// Sets the starting values for both constructors. The constructors must have set m_pEngineRunData
// to null before this, since ResetRunState tests it.
void CDirInfo::ApplyDefaults()
{
    m_pStatusCallback = nullptr;
    m_pUserData = nullptr;
    m_pRestoreInfo = nullptr;
    m_RunMode = 0;
    m_Incremental = 0;
    m_AsyncSend = 0;
    m_SenderThread[0] = 0;
    m_SenderThread[1] = 0;
    m_SenderThread[2] = 0;
    m_VersionHistoryLength = 0;
    m_TotalBytes = 0;
    m_SentBytes = 0;
    m_DeflatedInBytes = 0;
    m_DeflatedOutBytes = 0;

    dLastReserve = 0;
    fContinueCommandFail = 1;
    CompressLevel = 6;
    Priority = 0;
    m_StorageInfo.storageType = STORAGE_NONE;
    m_StorageInfo.SetBackupSet(this);

    // This also sets MaxFileSize, fSkipCompressed and fResolveLinks, which is why they are not
    // among the defaults here.
    ResetRunState();
    m_RunLog.Reset();

    fShowSystem = 1;
    fShowHidden = 1;
    fShowCommpressed = 1;
    fShowNormalFiles = 1;
    fSkipTemporaryFiles = 1;
    fIncludeNTSecurity = 0;
    MaxVersionHistoryLength = 0;
    // "conf.dat" holds no incremental mode of its own: new sets start with 0.
    IncBackupMode = 0;
    StartTime = 0;
    EndTime = 0;

    perType = 0;
    perMonthDay = 0;
    for (int i = 0; i < 7; ++i) {
        perWeekDay[i] = 0;
        perWeekDaysBackupType[i] = 0;
    }
    perWeekDay[0] = perWeekDay[2] = perWeekDay[4] = 1;  // Monday, Wednesday, Friday
    perHours = 0;
    perMinutes = 0;
    perMaxBackupSessionTime = 0;
    perRepeatHour = 1;
    perRepeatMinute = 0;

    // Comes last so that branding texts can replace the days and the start time set above.
    ApplyBrandingSchedule();
}

// Replaces the default schedule with the branding one. A text of another length, such as the empty
// one given when no callback is installed, leaves the matching defaults in place.
void CDirInfo::ApplyBrandingSchedule()
{
    // Seven characters, Monday first: 'F'/'f' a full backup that day, an
    // upper-case letter a day the set runs.
    KString types = CVXConfDatabase::GetText(TEXT_ID_DEFAULT_SCHEDULE_BACKUP_TYPES);
    // "FiIiIii" runs a full backup on Monday and the other type on Wednesday and Friday. A small
    // 'f' sets the full type for a day on which the set does not run.
    if (types.GetLength() == 7) {
        for (int i = 0; i < 7; ++i) {
            // isupper is defined only for unsigned char values and EOF, so a plain negative char
            // must not reach it.
            unsigned char c = (unsigned char)types[i];
            perWeekDaysBackupType[i] = (c == 'F' || c == 'f') ? 1 : 0;
            perWeekDay[i] = isupper(c) ? 1 : 0;
        }
    }
    // "hh:mm".
    KString time = CVXConfDatabase::GetText(TEXT_ID_DEFAULT_SCHEDULE_TIME);
    // "21:30" gives 21 from the first two characters and 30 from position 3 on.
    if (time.GetLength() == 5) {
        perHours = KStrToInt(time.Left(2));
        perMinutes = KStrToInt(time.GetText() + 3);
    }
}

// Copies the definition and the plain run state, field by field. A new member has to be added here
// by hand, or copies keep their old value of it; one that owns a resource belongs with those left
// out below.
CDirInfo& CDirInfo::operator=(const CDirInfo& other)
{
    if (this == &other)
        return *this;

    // Definition. The storage description takes the other's settings; it
    // stays this set's, with this set's created storage.
    m_StorageInfo = other.m_StorageInfo;
    ArxFileName = other.ArxFileName;
    Desc = other.Desc;
    VisualGroup = other.VisualGroup;
    fContinueCommandFail = other.fContinueCommandFail;
    aBeforeCommand = other.aBeforeCommand;
    aAfterCommand = other.aAfterCommand;
    CompressLevel = other.CompressLevel;
    Priority = other.Priority;
    perType = other.perType;
    perMonthDay = other.perMonthDay;
    for (int i = 0; i < 7; ++i) {
        perWeekDay[i] = other.perWeekDay[i];
        perWeekDaysBackupType[i] = other.perWeekDaysBackupType[i];
    }
    perHours = other.perHours;
    perMinutes = other.perMinutes;
    perMaxBackupSessionTime = other.perMaxBackupSessionTime;
    perRepeatHour = other.perRepeatHour;
    perRepeatMinute = other.perRepeatMinute;
    dLastReserve = other.dLastReserve;
    IncFiles = other.IncFiles;
    ExcFiles = other.ExcFiles;
    IncExts = other.IncExts;
    ExcExts = other.ExcExts;
    StartTime = other.StartTime;
    EndTime = other.EndTime;
    fShowSystem = other.fShowSystem;
    fShowHidden = other.fShowHidden;
    fShowCommpressed = other.fShowCommpressed;
    fShowNormalFiles = other.fShowNormalFiles;
    fSkipCompressed = other.fSkipCompressed;
    fSkipTemporaryFiles = other.fSkipTemporaryFiles;
    MaxFileSize = other.MaxFileSize;
    aStartCommand = other.aStartCommand;
    aBeforeCommandFile = other.aBeforeCommandFile;
    aAfterCommandFile = other.aAfterCommandFile;
    fResolveLinks = other.fResolveLinks;
    fIncludeNTSecurity = other.fIncludeNTSecurity;
    MaxVersionHistoryLength = other.MaxVersionHistoryLength;
    IncBackupMode = other.IncBackupMode;
    KeyName = other.KeyName;

    // Run state. Descriptors, sender threads, temporary files, the send lock,
    // the exclusion set, the archive list, the engine's run data and a held
    // run registration stay with the object that owns them.
    m_pStatusCallback = other.m_pStatusCallback;
    m_pUserData = other.m_pUserData;
    m_pRestoreInfo = other.m_pRestoreInfo;
    // An atomic cannot be assigned from another atomic, so the value is loaded first. Each one is
    // loaded separately, so counters copied during a run need not belong to the same moment.
    m_StatusMode = other.m_StatusMode.load();
    m_RunMode = other.m_RunMode;
    m_RunLog = other.m_RunLog;
    m_Incremental = other.m_Incremental;
    m_AsyncSend = other.m_AsyncSend;
    m_VersionHistoryLength = other.m_VersionHistoryLength;
    m_VolumePath = other.m_VolumePath;
    m_StorageArchiveName = other.m_StorageArchiveName;
    m_DefinitionFilePath = other.m_DefinitionFilePath;
    m_FileListPath = other.m_FileListPath;
    m_ExclusionEndings = other.m_ExclusionEndings;
    m_ResolvedLinks = other.m_ResolvedLinks;
    m_TotalBytes = other.m_TotalBytes.load();
    m_SentBytes = other.m_SentBytes.load();
    m_DeflatedInBytes = other.m_DeflatedInBytes.load();
    m_DeflatedOutBytes = other.m_DeflatedOutBytes.load();
    m_WorkBuffer = other.m_WorkBuffer;
    return *this;
}

// Assignment also brings over the callback and its user data. Clearing the user data is enough to
// keep the copy silent, since ReportProgress calls back only when both are set.
void CDirInfo::CopyFrom(const CDirInfo& other)
{
    *this = other;
    // The copy was never registered: it carries no job's user data.
    m_pUserData = nullptr;
    m_pRestoreInfo = nullptr;
    m_StorageInfo.SetOwnerSet(this);
}

int CDirInfo::IsValidName() const
{
    int length = Desc.GetLength();
    if (length < 2 || length > 50)
        return 0;
    // strchr also finds the ending zero of this list, so a zero character inside Desc is refused
    // as well.
    static const char kForbidden[] = "\n\r\t\\/:*?\"<>|&";
    for (int i = 0; i < length; ++i) {
        if (strchr(kForbidden, Desc[i]))
            return 0;
    }
    return 1;
}

// ext brings its own dot: with ".cat", "/d/a.zip" becomes "/d/a.cat" and "/d.1/a" becomes
// "/d.1/a.cat". ArxFileName itself is not changed.
KString CDirInfo::GetArchivePathWithExtension(const char* ext) const
{
    int dot = FindExtensionDot(ArxFileName);
    KString path = dot >= 0 ? ArxFileName.Left(dot) : ArxFileName;
    path += ext;
    return path;
}

int CDirInfo::IsSameSet(const char* name) const
{
    if (!name)
        name = "";
    // Without a storage the whole archive path identifies the set. With one, only the base name of
    // name counts and is compared with Desc, so its folder makes no difference.
    if (HasNoStorage())
        return StringCompareNoCase(name, ArxFileName) == 0;
    KString base;
    GetFileBaseName(base, name);
    return StringCompareNoCase(Desc, base) == 0;
}

int CDirInfo::HasNoCompressedSize() const
{
    int type = m_StorageInfo.storageType;
    return type == STORAGE_NONE || type == STORAGE_MIRROR || type == STORAGE_FTP_MIRROR;
}

int CDirInfo::IsFtpStorageReady() const
{
    return m_StorageInfo.storageType == STORAGE_FTP && m_StorageInfo.IsConfigured();
}

// This numbering differs from the editor's 0-5 choices: disk is 0 here but 1 in
// kStorageTypeOfIndex. Mirrors and sets without a storage give -1.
int CDirInfo::GetStorageKindIndex() const
{
    switch (m_StorageInfo.storageType) {
    case STORAGE_DISK:
        return 0;
    case STORAGE_FTP:
        return 1;
    case STORAGE_TAPE:
        return 2;
    default:
        return -1;
    }
}

KString CDirInfo::AddTempFile(const char* folder)
{
    KString name = MakeTempFileName(folder);
    // Only the change of the list needs the lock, so the name is made before it is taken. The name
    // stays listed until DeleteTempFiles, which the destructor calls at the latest.
    std::lock_guard<std::mutex> guard(m_TempFilesLock);
    m_TempFiles.Add(name);
    return name;
}

void CDirInfo::DeleteTempFiles()
{
    std::lock_guard<std::mutex> guard(m_TempFilesLock);
    m_TempFiles.DeleteListedFiles(1, 1);
}

int CDirInfo::GetStorageTypeOfIndex(int index)
{
    // An index outside the table means disk, just as GetIndexOfStorageType answers 1, the index of
    // disk, for a type it does not find.
    if (index < 0 || index > 5)
        return STORAGE_DISK;
    return kStorageTypeOfIndex[index];
}

int CDirInfo::GetIndexOfStorageType(int type)
{
    for (int i = 0; i < 6; ++i) {
        if (kStorageTypeOfIndex[i] == type)
            return i;
    }
    return 1;
}

// Throws what CheckDestination throws, a text id as an int. The new type is stored before the
// check and stays when the check fails.
void CDirInfo::SetStorageTypeByIndex(int index)
{
    m_StorageInfo.storageType = GetStorageTypeOfIndex(index);
    CheckDestination();
}

namespace {

// Makes sure the archive path can be written: ".zip" appended, a file name
// of more than 4 characters, its folder created, no drive-letter path, and
// the file readable or creatable. Throws the text id of the failure.
void EnsureArchivePathCreatable(KString& path)
{
    // The ending is compared without case, so "a.ZIP" stays as it is while "a.tar" becomes
    // "a.tar.zip".
    int length = path.GetLength();
    if (length < 4 || StringCompareNoCase(path.GetText() + length - 4, ".zip") != 0)
        path += ".zip";
    // After the step above, a name of four characters is a bare ".zip": the path "/d/" has become
    // "/d/.zip" and is refused.
    if (strlen(GetFileNamePart(path)) <= 4)
        throw 1469;
    MakeFolderOfPath(path);
    if (path.GetLength() >= 4 && path[1] == ':' && path[2] != '/')
        throw 2540;
    // Opening for reading leaves an archive that is already there untouched.
    FILE* file = fopen(path, "re");
    if (file) {
        fclose(file);
        return;
    }
    if (errno != ENOENT)
        return;
    // The file was not there, so creating it shows whether the folder can be written. It is
    // removed again below, so that the check leaves no empty archive behind.
    file = fopen(path, "ae");
    if (!file)
        throw 1469;
    fclose(file);
    remove(path);
}

}  // namespace

// Settles the archive path first, then checks the storage settings and last tries the path on the
// disk. ArxFileName may therefore have changed even when this throws. The text id thrown for
// missing settings depends on the kind of storage.
void CDirInfo::CheckDestination()
{
    if (m_StorageInfo.HasStorageType())
        ArxFileName = GetLocalArchivePath();
    switch (m_StorageInfo.storageType) {
    case STORAGE_DISK:
    case STORAGE_MIRROR:
        if (!m_StorageInfo.IsConfigured())
            throw 2575;
        break;
    case STORAGE_TAPE:
        if (!m_StorageInfo.IsConfigured())
            throw 2901;
        break;
    case STORAGE_FTP:
    case STORAGE_FTP_MIRROR:
        if (!m_StorageInfo.IsConfigured())
            throw 2775;
        break;
    default:
        break;
    }
    EnsureArchivePathCreatable(ArxFileName);
}

void CDirInfo::PrepareForStore()
{
    // A set marked for removal goes to the store with its archive path unchanged.
    if (dLastReserve == SET_REMOVAL_MARK)
        return;
    // The name "docs" becomes "docs.zip" here and then, having no folder, a path in the data
    // folder. When there is a storage type, the local archive path replaces both results.
    if (FindExtensionDot(ArxFileName) < 0)
        ArxFileName += ".zip";
    if (ArxFileName.Find('/') < 0)
        ArxFileName = GetDataFilePath(ArxFileName);
    if (m_StorageInfo.HasStorageType())
        ArxFileName = GetLocalArchivePath();
}

// Returns the result of UpdateSet: 1 is success, and only 0 brings an error text into
// m_LastSaveError. That text is emptied first, so an earlier failure is not reported for this
// save.
int CDirInfo::SaveToStore()
{
    m_LastSaveError.Empty();
    PrepareForStore();
    CUniversalBackupSetDatabase store(1);
    int result = store.UpdateSet(this);
    if (result == 0)
        m_LastSaveError = store.GetLastError();
    return result;
}

// The same save for callers that expect exceptions: result 2 becomes text id 50, any other failure
// 51.
int CDirInfo::SaveToStoreOrThrow()
{
    int result = SaveToStore();
    if (result == 2)
        throw 50;
    if (result != 1)
        throw 51;
    return 1;
}

int CDirInfo::FinishRun()
{
    // After errors the earlier time stays, so dLastReserve tells when the set last ran without
    // them. The set is saved in both cases.
    if (!HasErrors())
        dLastReserve = GetTime64() - SET_TIME_BASE;
    // A failed save shows only in the run log, as the result is 0 either way. The second line
    // appears only when the store gave a text.
    if (SaveToStore() != 1) {
        m_RunLog.WriteLine(LOG_TAG_ERROR, CVXConfDatabase::GetText(TEXT_ID_SAVE_SET_FAILED));
        if (!m_LastSaveError.IsEmpty())
            m_RunLog.WriteLine(LOG_TAG_ERROR, "> " + m_LastSaveError);
    }
    return 0;
}

int CDirInfo::DeleteSet()
{
    // The removal goes through the normal save, with this mark in place of a time. The catalogs
    // are deleted only after the store has accepted it, so a failed removal keeps them.
    dLastReserve = SET_REMOVAL_MARK;
    if (SaveToStore() != 1)
        return 0;
    // The catalog folder is named after the set: without a usable name it
    // would be the catalogs root (or worse), which holds every other set's
    // catalogs.
    if (IsSafeSetName(Desc))
        RemoveTree(GetCatalogFolder(), nullptr);
    return 1;
}

int CDirInfo::ReportProgress(CDirInfo* set, int kind, intptr_t value)
{
    // With nobody to ask, the answer is 1, which lets the work go on.
    if (!set || !set->m_pStatusCallback || !set->m_pUserData)
        return 1;
    int answer = set->m_pStatusCallback(set->m_pUserData, kind, value);
    // Only a 0 in answer to STATUS_POLL marks the run as aborted. For other kinds the answer just
    // goes back to the caller.
    if (kind == STATUS_POLL && answer == 0)
        set->m_RunLog.abortedFlag = 1;
    return answer;
}

int CDirInfo::ReportStatusId(CDirInfo* set, int textId)
{
    if (!set)
        return 1;
    return ReportProgress(set, set->m_StatusMode ? STATUS_TEXT_ID : STATUS_TEXT_ID_QUIET, textId);
}

// Clears what one run leaves in the set but keeps the callback, its user data and the byte
// counters. It also resets three filter fields, so values for those must be set after this call.
void CDirInfo::ResetRunState()
{
    m_VolumePath.Empty();
    m_StorageArchiveName.Empty();
    m_StatusMode = 1;
    MaxFileSize = 0;
    fSkipCompressed = 1;
    fResolveLinks = 0;
    m_ExclusionSet.RemoveAll();
    m_DefinitionFilePath.Empty();
    m_FileListPath.Empty();
    m_FileListFd.Reset();
    // The engine's data is told last, when the set's own fields already have their new values.
    if (m_pEngineRunData)
        m_pEngineRunData->OnResetRunState(*this);
}

int CDirInfo::BeginRun(const void* userData, StatusCallback callback, CRestoreInfo* restoreInfo)
{
    return RegisterRunningSet(this, 1, userData, callback, restoreInfo);
}

int CDirInfo::EndRun()
{
    return RegisterRunningSet(this, 0, nullptr, nullptr, nullptr);
}

int CDirInfo::IsBusy()
{
    // A run already under way must be caught here, or the EndRun below could end it.
    if (IsSetRunning(this))
        return 1;
    // Takes the run as a trial and gives it straight back, so a refused registration counts as
    // busy too. No callback or user data is passed, as there is no job to report to.
    if (BeginRun(nullptr, nullptr, nullptr) != 1)
        return 1;
    EndRun();
    return 0;
}
