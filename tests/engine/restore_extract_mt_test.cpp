// A restore whose plain files are written by worker threads gives what the
// restore on one thread gives: the same tree (modes, times, link groups), the
// same log lines in the same order, the same questions about files that
// cannot be written; a cancelled restore leaves only complete files under
// their names and no temporary files.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/ArchiveWorkers.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "engine/UnzFile.h"
#include "RestoreTestUtil.h"
#include "ZipTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace restoretest;
using testenv::Quote;
using testenv::ReadFile;

using ziptest::MakeEntry;

// A tree of every kind an archive walk meets: folders with their own modes
// and times, many files of mixed sizes (some large enough to keep a worker
// busy while the walk goes on), an empty file, a file met twice (the later
// entry wins), hard links before and after their file, symbolic links.
std::vector<ziptest::Entry> MixedEntries()
{
    std::vector<ziptest::Entry> entries;
    for (int d = 0; d < 6; ++d) {
        const std::string folder = "/t/d" + std::to_string(d) + "/";
        entries.push_back(MakeEntry(folder, "", 0, 040750 + (d % 2) * 5, 1400000000 + d));
        for (int f = 0; f < 30; ++f) {
            const int n = d * 30 + f;
            std::string data = f % 7 == 0 ? testenv::RandomBytes(200000 + n, n)
                                          : std::string(100 + n * 37, (char)('a' + f % 26));
            entries.push_back(MakeEntry(folder + "f" + std::to_string(f), data, 0, 0100600 + (f % 3) * 040,
                                        1450000000 + n));
        }
    }
    entries.push_back(MakeEntry("/t/empty", ""));
    entries.push_back(MakeEntry("/t/twice", "first version"));
    entries.push_back(MakeEntry("/t/h-before", "/t/d2/f3", ENTRY_KIND_HARDLINK));
    entries.push_back(MakeEntry("/t/d5/sym", "../d1/f1", ENTRY_KIND_SYMLINK, 0120777));
    entries.push_back(MakeEntry("/t/twice", "second version, longer", 0, 0100640, 1500000500));
    entries.push_back(MakeEntry("/t/h-after", "/t/d4/f29", ENTRY_KIND_HARDLINK));
    entries.push_back(MakeEntry("/t/last", testenv::RandomBytes(300000, 99)));
    return entries;
}

// Counts the polls and cancels from a given one on.
struct CCancelAfter : CAnswers {
    std::atomic<int> polls{0};
    int cancelAt = 1 << 30;
};

int CancelCallback(const void* userData, int kind, intptr_t value)
{
    CCancelAfter* a = static_cast<CCancelAfter*>(const_cast<void*>(userData));
    if (kind == STATUS_POLL && ++a->polls >= a->cancelAt)
        return 0;
    return AnswerCallback(userData, kind, value);
}

// While the question about an existing /t/d0/f5 is open, another process
// moves the folder aside and puts a link to a folder outside the target in
// its place: the restore has checked /t/d0 already.
struct CSwapFolder : CAnswers {
    std::string folder;    // <target>/t/d0
    std::string outside;
    int swapped = 0;
};

int SwapFolderCallback(const void* userData, int kind, intptr_t value)
{
    CSwapFolder* a = static_cast<CSwapFolder*>(const_cast<void*>(userData));
    if (kind == STATUS_TARGET_EXISTS && !a->swapped) {
        a->swapped = rename(a->folder.c_str(), (a->folder + ".moved").c_str()) == 0 &&
                     symlink(a->outside.c_str(), a->folder.c_str()) == 0;
        return RESTORE_ANSWER_OVERWRITE_ALL;
    }
    return AnswerCallback(userData, kind, value);
}

class RestoreExtractTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallEnglishTexts();
        archive = ScratchPath("mixed.zip");
    }
    void TearDown() override
    {
        SetArchiveWorkerCount(0);
        SandboxTest::TearDown();
    }

    // Restores every file of the archive into target with workers threads;
    // RunRestore's result. The set keeps its log for the caller.
    // fileSizeLimit (when not 0) is the largest file this process may write
    // while it restores: writes beyond it fail as on a full disk.
    int Restore(CDirInfo& set, const std::string& target, int workers, void* answers,
                int (*callback)(const void*, int, intptr_t) = AnswerCallback, rlim_t fileSizeLimit = 0)
    {
        SetArchiveWorkerCount(workers);
        // A copy of the archive for each restore: the set's log lies beside it.
        const std::string copy = ScratchPath("archive" + std::to_string(workers));
        EXPECT_EQ(0, testenv::Run("mkdir -p " + Quote(copy) + " && cp " + Quote(archive) + " " + Quote(copy)));
        set.Desc = "Local";
        set.m_StorageInfo.storageType = STORAGE_NONE;
        set.ArxFileName = (copy + "/mixed.zip").c_str();
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        if (fileSizeLimit) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = saved;
            limited.rlim_cur = fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        int r = RestoreEverything(set, target, answers, callback);
        setrlimit(RLIMIT_FSIZE, &saved);
        return r;
    }

    // The log lines with tag, the target folder taken out of them.
    std::vector<std::string> Lines(const CDirInfo& set, const std::string& tag, const std::string& target)
    {
        std::vector<std::string> lines = LogLines(set, tag);
        for (std::string& line : lines) {
            size_t at = line.find(target);
            if (at != std::string::npos)
                line.erase(at, target.size());
        }
        return lines;
    }

    // Names below root that start with '.': temporaries of files.
    std::string HiddenFiles(const std::string& root)
    {
        std::string out;
        testenv::Run("find " + Quote(root) + " -name '.*' 2>/dev/null", &out);
        return out;
    }

    std::string archive;
};

TEST_F(RestoreExtractTest, WorkersRestoreWhatOneThreadRestores)
{
    ASSERT_EQ("", ziptest::WriteArchive(archive, MixedEntries()));
    const std::string one = ScratchPath("one"), four = ScratchPath("four");
    CDirInfo setOne, setFour;
    CAnswers answersOne, answersFour;
    ASSERT_EQ(0, Restore(setOne, one, 1, &answersOne));
    ASSERT_EQ(0, Restore(setFour, four, 4, &answersFour));

    // Folders the archive has no entry for take the time of the restore.
    EXPECT_EQ("", CompareSnapshots(Snapshot(one, false), Snapshot(four, false)));
    const std::vector<std::string> restored = Lines(setFour, "RESTORED FILE", four);
    EXPECT_EQ(Lines(setOne, "RESTORED FILE", one), restored);
    EXPECT_EQ(193u, restored.size());
    EXPECT_EQ(std::vector<std::string>{"2906"}, LogLines(setFour, "RESULT"));
    EXPECT_TRUE(LogLines(setFour, "ERROR").empty());
    EXPECT_EQ("", HiddenFiles(four));

    // The tree itself, not only its likeness to the one-thread restore.
    EXPECT_EQ("second version, longer", ReadFile(four + "/t/twice"));
    EXPECT_EQ(testenv::RandomBytes(300000, 99), ReadFile(four + "/t/last"));
    struct stat file, before, after, folder;
    ASSERT_EQ(0, stat((four + "/t/d2/f3").c_str(), &file));
    ASSERT_EQ(0, stat((four + "/t/h-before").c_str(), &before));
    EXPECT_EQ(file.st_ino, before.st_ino);
    ASSERT_EQ(0, stat((four + "/t/d4/f29").c_str(), &file));
    ASSERT_EQ(0, stat((four + "/t/h-after").c_str(), &after));
    EXPECT_EQ(file.st_ino, after.st_ino);
    for (int d = 0; d < 6; ++d) {
        ASSERT_EQ(0, stat((four + "/t/d" + std::to_string(d)).c_str(), &folder));
        EXPECT_EQ(d % 2 ? 0755u : 0750u, folder.st_mode & 07777);
        EXPECT_EQ(1400000000 + d, (int64_t)folder.st_mtime);
    }
    EXPECT_EQ(std::string(100 + 31 * 37, 'b'), ReadFile(four + "/t/d5/sym"));
}

TEST_F(RestoreExtractTest, FilesThatCannotBeWrittenMeetTheQuestionsOfOneThread)
{
    ASSERT_EQ("", ziptest::WriteArchive(archive, MixedEntries()));
    ASSERT_EQ("", ziptest::DamageEntry(archive, "/t/d3/f7"));
    const std::string one = ScratchPath("one"), four = ScratchPath("four");
    // A folder where a file goes: the file cannot take its name.
    for (const std::string& root : {one, four})
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(root + "/t/d1/f4/x") + " " + Quote(root + "/t/d4/f10")));
    CDirInfo setOne, setFour;
    CAnswers answersOne, answersFour;
    EXPECT_EQ(RESTORE_RESULT_ERRORS, Restore(setOne, one, 1, &answersOne));
    EXPECT_EQ(RESTORE_RESULT_ERRORS, Restore(setFour, four, 4, &answersFour));

    EXPECT_EQ(3, answersFour.Count(STATUS_RESTORE_FAILED));
    EXPECT_EQ(answersOne.failedMessages, answersFour.failedMessages);
    EXPECT_EQ(Lines(setOne, "ERROR", one), Lines(setFour, "ERROR", four));
    EXPECT_EQ(Lines(setOne, "RESTORED FILE", one), Lines(setFour, "RESTORED FILE", four));
    EXPECT_TRUE(LogHas(setFour, "ERROR", "/t/d3/f7"));
    EXPECT_EQ(std::vector<std::string>{"2907"}, LogLines(setFour, "RESULT"));
    // Folders the archive has no entry for take the time of the restore.
    EXPECT_EQ("", CompareSnapshots(Snapshot(one, false), Snapshot(four, false)));
    EXPECT_FALSE(testenv::Exists(four + "/t/d3/f7"));
    EXPECT_EQ("", HiddenFiles(four));
}

// Writes that fail half way, as on a full disk: each large file fails alone,
// with the question and the log of one thread, and leaves nothing behind.
TEST_F(RestoreExtractTest, WritesFailingHalfWayLeaveNothingBehind)
{
    ASSERT_EQ("", ziptest::WriteArchive(archive, MixedEntries()));
    const std::string one = ScratchPath("one"), four = ScratchPath("four");
    const rlim_t limit = 150000;
    CDirInfo setOne, setFour;
    CAnswers answersOne, answersFour;
    EXPECT_EQ(RESTORE_RESULT_ERRORS, Restore(setOne, one, 1, &answersOne, AnswerCallback, limit));
    EXPECT_EQ(RESTORE_RESULT_ERRORS, Restore(setFour, four, 4, &answersFour, AnswerCallback, limit));

    // The 31 files above the limit: f0, f7, f14, f21, f28 of every folder,
    // and /t/last.
    EXPECT_EQ(31, answersFour.Count(STATUS_RESTORE_FAILED));
    EXPECT_EQ(answersOne.failedMessages, answersFour.failedMessages);
    EXPECT_EQ(Lines(setOne, "ERROR", one), Lines(setFour, "ERROR", four));
    EXPECT_EQ(Lines(setOne, "RESTORED FILE", one), Lines(setFour, "RESTORED FILE", four));
    EXPECT_EQ("", CompareSnapshots(Snapshot(one, false), Snapshot(four, false)));
    EXPECT_FALSE(testenv::Exists(four + "/t/last"));
    EXPECT_FALSE(testenv::Exists(four + "/t/d2/f7"));
    EXPECT_EQ("", HiddenFiles(four));
}

TEST_F(RestoreExtractTest, CancelLeavesOnlyCompleteFiles)
{
    const std::vector<ziptest::Entry> entries = MixedEntries();
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    std::map<std::string, std::string> data;
    for (const ziptest::Entry& e : entries)
        if (e.internalAttributes == 0 && e.name.back() != '/')
            data[e.name] = e.data;
    const std::string target = ScratchPath("target");
    CDirInfo set;
    CCancelAfter answers;
    answers.cancelAt = 60;
    Restore(set, target, 4, &answers, CancelCallback);

    EXPECT_EQ(std::vector<std::string>{"357"}, LogLines(set, "RESULT"));
    EXPECT_EQ("", HiddenFiles(target));
    std::string listing;
    testenv::Run("cd " + Quote(target) + " && find . -type f | sed 's/^.//' | sort", &listing);
    std::vector<std::string> files;
    for (size_t at = 0, end; at < listing.size(); at = end + 1) {
        end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        if (end > at)
            files.push_back(listing.substr(at, end - at));
    }
    EXPECT_LT(files.size(), data.size());
    for (const std::string& name : files) {
        auto want = data.find(name);
        ASSERT_NE(want, data.end()) << name;
        EXPECT_TRUE(ReadFile(target + name) == want->second) << name;
    }
    // Every file logged as restored is there.
    for (const std::string& line : LogLines(set, "RESTORED FILE")) {
        if (line.back() != '/') {
            EXPECT_TRUE(testenv::Exists(line)) << line;
        }
    }
}

// The folders of the target are checked once and then written through
// descriptors of them: neither a link planted before the run nor a folder
// replaced by a link while the run goes on lets a file out of the target.
TEST_F(RestoreExtractTest, LinksInTheTargetsFoldersLeadNoFileOutside)
{
    ASSERT_EQ("", ziptest::WriteArchive(archive, MixedEntries()));
    for (int workers : {1, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string target = ScratchPath("planted" + std::to_string(workers));
        const std::string outside = ScratchPath("outside-planted" + std::to_string(workers));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(target + "/t") + " " + Quote(outside)));
        ASSERT_EQ(0, symlink(outside.c_str(), (target + "/t/d2").c_str()));
        CDirInfo set;
        CAnswers answers;
        EXPECT_EQ(RESTORE_RESULT_ERRORS, Restore(set, target, workers, &answers));
        std::string found;
        testenv::Run("find " + Quote(outside) + " -mindepth 1", &found);
        EXPECT_EQ("", found);
        EXPECT_TRUE(LogHas(set, "ERROR", "/t/d2/f3"));
        // The other folders are restored whole.
        EXPECT_EQ(std::string(100 + 31 * 37, 'b'), ReadFile(target + "/t/d1/f1"));
    }
}

TEST_F(RestoreExtractTest, FolderReplacedByALinkMidRunKeepsItsFilesInsideTheTarget)
{
    ASSERT_EQ("", ziptest::WriteArchive(archive, MixedEntries()));
    for (int workers : {1, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string target = ScratchPath("swapped" + std::to_string(workers));
        CSwapFolder answers;
        answers.folder = target + "/t/d0";
        answers.outside = ScratchPath("outside-swapped" + std::to_string(workers));
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(answers.folder) + " " + Quote(answers.outside) +
                                  " && echo old > " + Quote(answers.folder + "/f5")));
        CDirInfo set;
        Restore(set, target, workers, &answers, SwapFolderCallback);
        ASSERT_EQ(1, answers.swapped);
        std::string found;
        testenv::Run("find " + Quote(answers.outside) + " -mindepth 1", &found);
        EXPECT_EQ("", found);
        // What the walk had checked is where the folder's files went.
        for (int f : {4, 5, 6, 29})
            EXPECT_EQ(std::string(100 + f * 37, (char)('a' + f % 26)),
                      ReadFile(target + "/t/d0.moved/f" + std::to_string(f)))
                << f;
        EXPECT_EQ("", HiddenFiles(target));
    }
}

}  // namespace
