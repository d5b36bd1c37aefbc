// Version-history pruning: which sessions are dropped, which files are
// stored again for them, and that a session leaves the storage only after a
// clean run stored every one of its files again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/EngineRunData.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "engine/UnzFile.h"
#include "engine/VersionHistory.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "StorageTestSupport.h"

using testenv::WriteFile;

namespace {

// The names differ in the day, so s1 is the oldest session and the one the tests expect to be
// dropped.
const char* const S1 = "Hist_20260101_1000.zip";
const char* const S2 = "Hist_20260102_1000.zip";
const char* const S3 = "Hist_20260103_1000.zip";

// One stored version of a file. Versions of the same session must stand next to each other in a
// list, since Load opens a new archive record at each change of session name.
struct Version {
    const char* session;
    std::string path;
    uint32_t kind;
};

// lstat reads the entry itself, so a symbolic link gives its own time and not its target's. The
// result is in whole seconds, or -1 if the entry cannot be read.
int64_t MTime(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int64_t)st.st_mtime : -1;
}

}  // namespace

// Builds a disk storage with three sessions in a scratch folder and a set that keeps two of them.
// A typical test loads the backed-up files list, calls PrepareVersionHistory to fill the run's
// drop list, selects files with the state the run left them in, and calls PruneVersionHistory,
// which judges the drop list against that selection. Results are read from the folder, the log and
// the drop list.
class VersionHistory : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        dest = ScratchPath("dest");
        MakePath(dest.c_str());
        set.Desc = "Hist";
        set.m_StorageInfo.storageType = STORAGE_DISK;
        set.m_StorageInfo.cdFileName = (dest + "/").c_str();
        set.ArxFileName = set.GetLocalArchivePath();
        // Three sessions against a length of 2 leave one too many.
        set.m_VersionHistoryLength = 2;
        set.IncBackupMode = 0;
        events.Attach(set);
        set.OpenLog("history");
        KStringArray errors;
        ASSERT_NE(set.m_StorageInfo.OpenStorage(errors), nullptr);

        f = ScratchPath("data/f.txt");
        g = ScratchPath("data/g.txt");
        MakePath(ScratchPath("data").c_str());
        WriteFile(f, "f");
        WriteFile(g, "g");
        // Each session on the storage with its companions, a name that only
        // begins like s1 and the local copy of s1's catalog.
        for (const char* s : {S1, S2, S3}) {
            // Seven names per session, so with the two look-alikes below the storage starts with 3
            // * 7 + 2 = 23 files.
            for (const char* suffix : {"", ".cat", ".z000", ".z000.cat", ".pgp", ".0", ".bat"})
                WriteFile(dest + "/" + s + suffix, "x");
        }
        WriteFile(dest + "/Hist_20260101_10001.zip", "x");
        WriteFile(dest + "/Hist_20260101_10001.zip.cat", "x");
        // This path must lie outside the files that Storage() lists, or the totals of 23 would be
        // one too high.
        localCatalog = std::string(set.GetCatalogFilePath((std::string(S1) + ".cat").c_str()));
        MakeFolderOfPath(localCatalog.c_str());
        WriteFile(localCatalog, "catalog");
    }
    void TearDown() override
    {
        set.m_StorageInfo.CloseStorage();
        set.CloseLog();
        SandboxTest::TearDown();
    }

    // Fills the set's backed-up files list, session by session.
    void Load(const std::vector<Version>& versions)
    {
        CBackedFilesList& list = GetEngineRunData(set).backedFiles;
        // Tests with several cases load again for each one and rely on this reset to start from an
        // empty list.
        list.Reset(&set);
        const char* current = nullptr;
        int64_t t = 1000;
        for (const Version& v : versions) {
            // With the standard list the sessions get the times 1000, 1001 and 1002; g, the second
            // version in s1, opens no new record.
            if (!current || std::strcmp(current, v.session) != 0) {
                ASSERT_EQ(list.AddArchiveRecord(v.session, t++), 1);
                current = v.session;
            }
            CZipEntryInfo entry;
            std::strncpy(entry.nameBuffer, v.path.c_str(), sizeof entry.nameBuffer - 1);
            entry.name = entry.nameBuffer;
            entry.time = 1000;
            entry.uncompressedSize = 1;
            entry.internalAttributes = v.kind;
            ASSERT_EQ(list.AddEntry(entry), 1);
        }
    }

    // f has versions in s1, s2 and s3; g only in s1 (of kind gKind).
    void LoadStandard(uint32_t gKind = BACKED_KIND_FILE)
    {
        Load({{S1, f, BACKED_KIND_FILE}, {S1, g, gKind}, {S2, f, BACKED_KIND_FILE}, {S3, f, BACKED_KIND_FILE}});
    }

    // The run's selection: the given files with the given state.
    void Select(const std::vector<std::pair<std::string, unsigned>>& stored)
    {
        // Entries are added to what files already holds, so a test that selects more than once
        // empties files first.
        for (auto& s : stored) {
            CFoundFileInfo entry;
            ASSERT_EQ(entry.Set(s.first.c_str()), 1);
            CFileToBackupInfo* item = files.Add(entry, 1);
            ASSERT_NE(item, nullptr);
            SetFileState(*item, s.second);
        }
    }

    std::vector<std::string> DropList()
    {
        std::vector<std::string> names;
        CEngineRunData& run = GetEngineRunData(set);
        // GetNext takes no position, so the list keeps its own cursor; a second walk inside this
        // loop would disturb it.
        for (CVersionHistorySession* s = run.dropList.GetFirst(); s; s = run.dropList.GetNext())
            names.push_back(std::string(s->archiveName));
        return names;
    }

    std::vector<std::string> VhLines()
    {
        std::vector<std::string> out;
        // The log is not restarted between the cases of one test, so the result includes lines of
        // earlier cases too.
        for (auto& line : storagetest::ReadLog(std::string(set.GetLogFilePath())))
            if (line.first.rfind("VH_", 0) == 0)
                out.push_back(line.first + " " + line.second);
        return out;
    }

    // Names of the files on the storage, sorted.
    std::vector<std::string> Storage()
    {
        KStringArray names;
        // Reads the folder directly and not through the set's storage object, so it still works
        // after CloseStorage.
        FindFiles(dest.c_str(), nullptr, &names, FIND_FILES | FIND_CLEAR_OUTPUT);
        names.Sort(1);
        std::vector<std::string> out;
        for (int i = 0; i < names.GetSize(); i++)
            out.push_back(std::string(names[i]));
        return out;
    }

    CDirInfo set;
    storagetest::CEventRecorder events;
    CFilesToBackupArray files;
    std::string dest;
    std::string f;
    std::string g;
    std::string localCatalog;
};

TEST_F(VersionHistory, CleanRunDropsTheSessionWithItsCompanions)
{
    LoadStandard();
    // Both times must be taken before PrepareVersionHistory, which moves them on by one second.
    int64_t fBefore = MTime(f);
    int64_t gBefore = MTime(g);
    set.PrepareVersionHistory();
    ASSERT_EQ(DropList(), std::vector<std::string>{S1});
    // Both files of s1 are stored again in this run.
    EXPECT_EQ(MTime(f), fBefore + 1);
    EXPECT_EQ(MTime(g), gBefore + 1);
    CEngineRunData& run = GetEngineRunData(set);
    // f is listed as well as g, although s2 and s3 hold newer versions of it.
    ASSERT_EQ(run.dropList.GetFirst()->paths.GetSize(), 2);

    Select({{f, FILE_STATE_STORED}, {g, FILE_STATE_STORED}});
    set.PruneVersionHistory(files);

    std::vector<std::string> left = Storage();
    // The look-alike passes this check: "Hist_20260101_10001.zip" has a 1 where s1's name has the
    // dot before "zip".
    for (const std::string& name : left)
        EXPECT_NE(name.rfind(S1, 0), 0u) << name << " should be gone";
    EXPECT_EQ(left.size(), 2u * 7 + 2);  // s2, s3 and the look-alike stay
    EXPECT_TRUE(testenv::Exists(dest + "/Hist_20260101_10001.zip"));
    EXPECT_FALSE(testenv::Exists(localCatalog));
    std::vector<std::string> lines = VhLines();
    // One line for each of the seven files of s1 on the storage; removing the local catalog adds
    // no VH_ line.
    EXPECT_EQ(lines.size(), 7u);
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(std::string("VH_DELETE_ARCHIVE_OK ") + S1, 0), 0u) << line;
    EXPECT_TRUE(DropList().empty());
}

TEST_F(VersionHistory, ASessionStaysUnlessEveryFileWasStoredAgain)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, unsigned>> selection;
    };
    // f is stored in every case, so g alone decides. A file missing from the selection keeps the
    // session just as a failed one does.
    std::vector<Case> cases = {
        {"g failed", {{f, FILE_STATE_STORED}, {g, FILE_STATE_FAILED}}},
        {"g busy", {{f, FILE_STATE_STORED}, {g, FILE_STATE_BUSY}}},
        {"g never tried", {{f, FILE_STATE_STORED}, {g, FILE_STATE_NOT_TRIED}}},
        {"g not selected", {{f, FILE_STATE_STORED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadStandard();
        set.PrepareVersionHistory();
        ASSERT_EQ(DropList().size(), 1u);
        files.RemoveAll();
        Select(c.selection);
        set.PruneVersionHistory(files);
        // Nothing was deleted, which also lets the next case start from the same storage.
        EXPECT_EQ(Storage().size(), 3u * 7 + 2);
        EXPECT_TRUE(VhLines().empty());
        EXPECT_TRUE(testenv::Exists(localCatalog));
        EXPECT_TRUE(DropList().empty());
    }
}

TEST_F(VersionHistory, FilesThatCannotBeStoredAgainKeepTheirSession)
{
    // What counts is whether g is on the disk now, not the kind recorded for it: under either kind
    // s1 is dropped if g exists and kept if it is gone.
    struct Case {
        const char* what;
        bool gExists;
        uint32_t gKind;
        size_t dropped;
    } cases[] = {
        {"g still there", true, BACKED_KIND_FILE, 1},
        {"g gone", false, BACKED_KIND_FILE, 0},
        {"g recorded deleted and gone", false, BACKED_KIND_DELETED, 0},
        {"g recorded deleted and back", true, BACKED_KIND_DELETED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.gExists)
            WriteFile(g, "g");
        else
            RemoveFile(g.c_str());
        LoadStandard(c.gKind);
        set.PrepareVersionHistory();
        // No pruning runs here to empty the drop list, so a new preparation must not carry old
        // sessions over: the first case leaves one and the second expects none.
        EXPECT_EQ(DropList().size(), c.dropped);
    }
}

TEST_F(VersionHistory, AnyWarningKeepsEverySession)
{
    LoadStandard();
    set.PrepareVersionHistory();
    ASSERT_EQ(DropList().size(), 1u);
    // The warning comes after the drop list is made, and both files are stored, so it is the one
    // thing that holds the deletion back.
    set.WriteLog("WARNING", "something went wrong");
    Select({{f, FILE_STATE_STORED}, {g, FILE_STATE_STORED}});
    set.PruneVersionHistory(files);
    EXPECT_EQ(VhLines(), std::vector<std::string>{std::string("VH_BAD_SESSION ") + S1});
    EXPECT_EQ(Storage().size(), 3u * 7 + 2);
}

TEST_F(VersionHistory, UnlistableStorageDeletesNothing)
{
    LoadStandard();
    set.PrepareVersionHistory();
    Select({{f, FILE_STATE_STORED}, {g, FILE_STATE_STORED}});
    set.m_StorageInfo.CloseStorage();
    set.PruneVersionHistory(files);
    // The failed listing gives a single line for the whole session, not one for each of its files.
    EXPECT_EQ(VhLines(), std::vector<std::string>{std::string("VH_DELETE_ARCHIVE_ERROR ") + S1});
    EXPECT_EQ(Storage().size(), 3u * 7 + 2);
}

TEST_F(VersionHistory, NoLengthPatchModeAndExcludedFilesDropNothing)
{
    struct Case {
        const char* what;
        int length;
        int patchMode;
        bool markNotApplicable;
    } cases[] = {
        {"length 0", 0, 0, false},
        // Deltas need their base: patch mode never drops a session.
        {"patch mode", 2, 1, false},
        {"f not applicable", 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadStandard();
        // Both settings are written in every case because the fixture is shared; the third case
        // needs patch mode switched off again.
        set.m_VersionHistoryLength = c.length;
        set.IncBackupMode = c.patchMode;
        // The mark sits on the loaded record, so it is set after LoadStandard has rebuilt the
        // list. One such file is enough to keep s1, although g could be stored again.
        if (c.markNotApplicable)
            GetEngineRunData(set).backedFiles.FindFile(f.c_str())->mark = BACKED_MARK_NOT_APPLICABLE;
        int64_t before = MTime(f);
        set.PrepareVersionHistory();
        EXPECT_TRUE(DropList().empty());
        // A session that is not dropped must not cause its files to be touched.
        EXPECT_EQ(MTime(f), before);
        files.RemoveAll();
        // Both files count as stored, so the empty drop list is what leaves pruning with nothing
        // to do.
        Select({{f, FILE_STATE_STORED}, {g, FILE_STATE_STORED}});
        set.PruneVersionHistory(files);
        EXPECT_TRUE(VhLines().empty());
        EXPECT_EQ(Storage().size(), 3u * 7 + 2);
    }
}

TEST_F(VersionHistory, TouchMovesOnlyTheModificationTimeOfTheEntryItself)
{
    std::string target = ScratchPath("target");
    std::string link = ScratchPath("link");
    WriteFile(target, "t");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct stat before;
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    int64_t linkBefore = MTime(link);

    ASSERT_EQ(TouchFile(target.c_str()), 1);
    struct stat after;
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_EQ((int64_t)after.st_mtime, (int64_t)before.st_mtime + 1);
    // The access time must match to the nanosecond, not just to the second.
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

    // The target is already one second on. Had this call followed the link, the target would end
    // up two seconds on.
    ASSERT_EQ(TouchFile(link.c_str()), 1);
    EXPECT_EQ(MTime(link), linkBefore + 1);
    EXPECT_EQ(MTime(target), (int64_t)before.st_mtime + 1);  // the target is not touched again

    EXPECT_EQ(TouchFile(ScratchPath("missing").c_str()), 0);
}

// The cases fit one rule: a name belongs if it equals the session name or continues it with a dot.
// "zipx" fails at the x, and case matters.
TEST_F(VersionHistory, SessionFileNames)
{
    struct Case {
        const char* name;
        int belongs;
    } cases[] = {
        {"Hist_20260101_1000.zip", 1},     {"Hist_20260101_1000.zip.cat", 1}, {"Hist_20260101_1000.zip.z000", 1},
        {"Hist_20260101_1000.zip.pgp", 1}, {"Hist_20260101_10001.zip", 0},    {"Hist_20260101_1000.zipx", 0},
        {"hist_20260101_1000.zip", 0},     {"Hist_20260101_1000", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSessionFileName(c.name, S1), c.belongs) << c.name;
}
