// File, path and process helpers that the rest of the program uses instead of
// calling the operating system directly: thin wrappers with the program's
// result conventions (1 or true for success, 0 for failure, errno kept),
// path arithmetic on KString, folder creation and removal, listings through
// CFileSearcher, temporary and dated names, file copies with progress, the
// program's own path, and CSystemTime. Other programs are started by
// RunProcess (foundation/Process.h) alone.
//
// Threads: every function may be called from any thread. None of them
// changes the process's current folder except ChangeDirectory and
// ChangeToProgramFolder, which exist to do so. "Folder" means an lstat entry that is
// a directory (symbolic links are not followed unless a function says so).
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

#include "foundation/FileSearcher.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// Calendar time as eight unsigned 16-bit fields.
class CSystemTime {
public:
    uint16_t year = 0;       // full year, e.g. 2026
    uint16_t month = 0;      // 1-12
    uint16_t dayOfWeek = 0;  // 0 = Sunday
    uint16_t day = 0;        // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;  // 0 when filled from a time value

    // Local time of t (seconds since 1970); false when it cannot be converted.
    bool FromTimeT(int64_t t);
    // mktime of the fields as local time (a year before 1970 counts as 1980).
    int64_t ToTimeT() const;
    // Year, month, day, then (unless dateOnly) hour, minute, second:
    // 1 when this is later, -1 when earlier, 0 when equal.
    int Compare(const CSystemTime& other, bool dateOnly) const;
    // Month 1-12, day within the month (February always allows 29), and
    // unless dateOnly hour <= 23, minute and second < 60.
    bool IsValid(bool dateOnly) const;
};

// A symbolic link, kept by its path.
class CSoftLinkFile {
public:
    explicit CSoftLinkFile(const char* linkPath);
    virtual ~CSoftLinkFile();

    // The link's target as an absolute, normalised path (a relative target
    // is taken from the link's folder); empty when the link cannot be read.
    KString GetTarget() const;

    KString m_path;
};

// ---- operating-system wrappers ----------------------------------------------

int GetErrno();
void SetErrno(int value);
bool RenameFile(const char* from, const char* to);
bool ChangeDirectory(const char* path);
bool SetEnvironmentValue(const char* name, const char* value);
// Sleeps ms milliseconds (resumes after signals until the time is over).
// Under simulated sleeping (below) it returns at once and only moves the
// monotonic clock on by ms.
void SleepMs(unsigned ms);
// Simulated sleeping, for tests of code that waits in steps (a device that
// becomes ready, retries): while it is on, SleepMs does not sleep but adds
// its time to GetMonotonicMs, so such waits take no real time and still see
// their time pass. Process-wide and atomic; off by default. Loops that poll
// other threads spin while it is on, so tests switch it on only around
// single-threaded waits.
void SetSimulatedSleep(bool on);

// localtime / gmtime / ctime of t. The results live in per-thread buffers
// that the next call on the same thread overwrites; null when t cannot be
// converted.
struct tm* LocalTime64(int64_t t);
struct tm* GmTime64(int64_t t);
const char* CTime64(int64_t t);
// The ctime text without its newline (24 characters).
const char* CTime64NoNewline(int64_t t);
// Sets the access and modification times of path; true on success.
bool SetFileTimes(const char* path, int64_t accessTime, int64_t modificationTime);
bool GetLocalSystemTime(CSystemTime& out);

// Size of an open file (the position is kept); -1 on failure.
int64_t GetFileSizeFd(int fd);
// Grows the file with zero bytes or shrinks it to newSize; the position is
// kept. 0 on success, -1 on failure.
int SetFileSizeFd(int fd, int64_t newSize);
// "drwxr-xr-x" style text of mode into out (10 characters and a NUL).
void FormatPermissions(unsigned mode, char out[11]);
// lstat(); 0 on success, -1 on failure.
int LStat64(const char* path, struct stat* st);
// open(path, flags, 0600), then fchmod(mode) when mode is non-zero.
// Returns the descriptor or -1. share is not used on this platform.
int OpenFileHandle(const char* path, int flags, int share, unsigned mode);
// OpenFileHandle; when that fails, makes the file's folder (MakeFolderOfPath)
// and tries once more.
int OpenFileHandleMakingFolder(const char* path, int flags, int share, unsigned mode);
bool SetFileMode(const char* path, unsigned mode);
// This platform has no attribute bits: both return -1.
int QueryFileAttributes(const char* path);
int ClearFileAttributeBits(const char* path, int mask);
// The free space is not known here: stores UINT64_MAX and returns 1.
int QueryDiskFreeSpace(const char* path, uint64_t* freeBytes);
// Nothing to do on this platform; returns 1.
int SetBusyMode(int on);
// Milliseconds of a monotonic clock (never processor time), the start value
// for IsTimeElapsed; it includes the time that simulated sleeping skipped.
int64_t GetMonotonicMs();
// True when more than limitMs milliseconds have passed since startMs
// (a value of GetMonotonicMs).
bool IsTimeElapsed(int64_t startMs, int64_t limitMs);

// ---- paths and names ----------------------------------------------------------

// The text after the last '/' (all of path when it has none); points into path.
const char* GetFileNamePart(const char* path);
// path up to and including its last '/'; empty when it has none.
KString GetFolderOfPath(const char* path);
// The file-name part without its last '.' and what follows.
void GetFileBaseName(KString& out, const char* path);
// An absolute, normalised path: a relative path is taken from the current
// folder; "." components and repeated '/' are dropped, ".." removes the
// component before it (never going above "/"); no trailing '/' except for
// "/" itself. Purely textual: symbolic links are not resolved.
KString GetAbsolutePath(const char* path);
// getcwd(), without a trailing '/' (except for "/"); empty on failure.
KString GetCurrentFolder();
// The process's private temporary folder, with a trailing '/': made on first
// use with mkdtemp (mode 0700) below $TMPDIR or /tmp, and removed with its
// contents when the process exits. Empty when it cannot be made.
KString GetTempFolder();
// A new file of its own (mode 0600, close-on-exec) in the private temporary
// folder, named from prefix: its descriptor, with its name in path; -1 when
// none can be made.
int MakePrivateTempFile(const char* prefix, KString& path);
// Removes the private temporary folders ("dv-*" below $TMPDIR or /tmp) of
// this user's processes that ended without removing them (killed): a folder
// whose owner lock is free, with the files it noted outside itself
// (NoteTempFileOutside). Folders of running processes, of other users and
// without an owner lock are left alone. Returns how many were removed.
int RemoveLeftoverTempFolders();
// Notes path (absolute), a file this process made outside its private
// temporary folder that must not outlive it: a restored file under
// construction or a data file being saved (".<name>.XXXXXX"), or a hidden
// folder another program writes an output into. When the process ends, and
// when RemoveLeftoverTempFolders removes the folder of a process that was
// killed, the noted files that are still there go with it (only regular files
// of this user whose name begins with '.', and folders of this user whose
// name does, with the regular files in them); a file renamed into place
// meanwhile is no longer there. 1 noted; 0 also for a path of PATH_MAX bytes
// or more and one under /proc (a descriptor of this process), which no later
// process could name.
int NoteTempFileOutside(const char* path);
// One path noted by NoteTempFileOutside is no longer needed (renamed into
// place or removed). Once none is, the list is emptied; a path noted and
// never forgotten (a restored file under construction) keeps it whole.
void ForgetTempFileOutside();
// A new unused name of the form "dv_<numbers>.tmp". Folder: the private
// temporary folder for null (the current folder if that cannot be made), else the folder part of path (the current folder
// when path has no '/'). No file is made; the name is free (no entry of any
// kind) when it is returned. Callers create it with O_EXCL where a race
// matters; in the private folder no other user can.
KString MakeTempFileName(const char* path);
// A new empty folder (mode 0700) made exclusively in the private temporary
// folder, for one job's scratch files; its path with a trailing '/', or empty
// when it cannot be made. The caller removes it (RemoveTree) when done.
KString MakeTempSubFolder();
// Inserts ".YYYYMMDD.hhmmss" (local time) before the last '.' of the file
// name, or appends it when the name has none; while a file of that name
// exists, waits for the next second and stamps again.
void AddTimeStampToFileName(KString& path);
// "hh:mm:ss"; the hours are not bounded.
KString FormatDuration(int64_t seconds);
// text is strictly longer than prefix and starts with it, without case.
bool HasPrefixNoCase(const char* prefix, const char* text);
KString GetErrorText(int errnoValue);
// The environment value "USERNAME" (at most 255 bytes); empty when not set.
KString GetLoginUserName();
// The machine's host name (gethostname), empty when unknown; the mail
// report and the SMTP greeting use it.
KString GetLocalHostName();
// Splits text in place into argv[index], argv[index + 1], ... at blanks; an
// argument opened by a double quote runs to the next double quote (both
// removed). argv[0..maxCount-1] are zeroed first, so the list ends at the
// first null entry. Returns the index of the last argument, or the next free
// entry when the text ends with a separator; -1 when the arguments would
// need entry maxCount.
int SplitArguments(char* text, int index, char** argv, int maxCount);

// ---- files and folders ----------------------------------------------------------

// Size by lstat; -1 for null, a missing path or a folder.
int64_t GetFileSize64(const char* path);
// Exists and is not a folder.
bool FileExists(const char* path);
// remove(); a null or empty path counts as removed.
bool RemoveFile(const char* path);
// Moves src to dst: renames it over dst in one step (dst is never removed
// first), and only when the two lie on different file systems copies it
// beside dst (with src's permission bits and times), flushes the copy to the
// disk, renames it over dst and removes src. 0 when src does not exist or
// anything fails (src and dst are then as they were).
int MoveFileOrCopy(const char* src, const char* dst);
// fsync of the file at path, so that its contents are on the disk before a
// rename makes them the current file. 1 on success, 0 with errno.
int FlushFileToDisk(const char* path);
// CopyFileWithProgress without progress.
int CopyFile(const char* src, const char* dst, int failIfExists);

// Progress of a copy: called after each block with the total and the bytes
// done; a 0 result stops the copy.
typedef int (*CopyProgressProc)(void* ctx, const char* src, const char* dst, uint64_t total, uint64_t done);
// Copies src to dst (created with mode 0600, or truncated). Refused with
// EEXIST when dst is src itself (same text, or the same file reached by
// another name or a hard link; the file is left untouched) or when
// failIfExists is set and dst exists. A stopped or failed copy removes dst.
// Returns 1 on success, else 0; errno is the error (0 on success).
int CopyFileWithProgress(const char* src, const char* dst, int failIfExists, CopyProgressProc progress, void* ctx);
// Gives dst the access and modification times of src; 0 when src cannot be
// examined or dst not changed.
int CopyFileTimes(const char* src, const char* dst);
// 1 when both files have the same size and the same bytes.
int CompareFiles(const char* a, const char* b);
// 1 when the bytes of prefix are the first bytes of whole (all of them when
// both are as long).
int IsFileStartOf(const char* prefix, const char* whole);
// Creates path and its missing parents with mode 0700 (an existing folder is
// fine). 1 on success, 0 with errno set.
int MakePath(const char* path);
// MakePath of the folder part of filePath; 0 when it has none.
int MakeFolderOfPath(const char* filePath);
// Removes a folder with everything in it (links are removed, not followed).
// Stops with 1 as soon as *cancel (when given) becomes non-zero. 0 when an
// entry or the folder itself cannot be removed; a missing folder counts as
// removed.
int RemoveTree(const char* path, int* cancel);
// Makes dstFolder and copies every file (overwriting) and subfolder of
// srcFolder into it, recursively. 0 at the first failure.
int CopyTree(const char* srcFolder, const char* dstFolder);
// Sum of the sizes of the folder's entries that are not folders, with its
// subfolders' when recurse is set.
int64_t GetFolderSize(const char* folder, bool recurse);

// Flag of FindFiles / FindFilesMasks: empty out before listing.
enum : int { FIND_CLEAR_OUTPUT = 0x10 };
// Appends to out the paths of the folder's entries that match mask (null:
// every name) or any of masks (null: every name) with the FIND_* flags of
// CFileSearcher. 1 when anything was
// found; otherwise 1 when the folder was read, 0 when it cannot be read.
int FindFiles(const char* folder, const char* mask, KStringArray* out, int flags);
int FindFilesMasks(const char* folder, const KStringArray* masks, KStringArray* out, int flags);

// Called for each entry (full path and lstat data); 0 stops the walk.
typedef int (*ForEachFileProc)(CFoundFileInfo* entry, void* ctx);
// Calls callback for every file and folder of folder that matches mask
// (null: every name), then, when recurse is set, walks every subfolder the
// same way. 0 when a callback stopped the walk, else 1.
int ForEachFile(const char* folder, const char* mask, bool recurse, ForEachFileProc callback, void* ctx);
int ForEachFileMasks(const char* folder, const KStringArray* masks, bool recurse, ForEachFileProc callback, void* ctx);

// ---- the program's own location ------------------------------------------------------

// The program's executable: the path stored by SetProgramPath, else read from
// /proc/<pid>/exe; empty when unknown.
KString GetProgramPath();
// Stores the real path of path (absolute, every symbolic link resolved) as the
// program's path when that file exists; 1 when stored. The program entry
// calls it with argv[0] only when /proc cannot say where the executable is:
// a symbolic link to the program (say in /usr/local/bin) must not move its
// folder, where its language file lies.
int SetProgramPath(const char* path);
// Folder of GetProgramPath, with a trailing '/'.
KString GetProgramFolder();
KString GetProgramFolderPath(const char* name);
// chdir to GetProgramFolder; 1 on success.
int ChangeToProgramFolder();
int FindFilesInProgramFolder(const char* mask, KStringArray* out, int flags);

