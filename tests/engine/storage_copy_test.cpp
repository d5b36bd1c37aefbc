// The mirror copy storage: a fixture tree mirrored file by file, its list
// file, and the list of the whole mirror.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/StorageCopy.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "BackupTestUtil.h"
#include "StorageTestSupport.h"

using backuptest::CFastClock;
using storagetest::CEventRecorder;
using testenv::Quote;


namespace {

int CollectEntry(CFoundFileInfo* entry, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(entry->path.GetText());
    return 1;
}

// Python reads a compressed list file and prints its text.
std::string DecompressWithPython(const std::string& path)
{
    std::string out;
    int rc = testenv::Run("python3 -c 'import sys,zlib; d=zlib.decompressobj(); "
                 "sys.stdout.write((d.decompress(open(sys.argv[1],\"rb\").read())+d.flush()).decode())' " +
                     Quote(path),
                 &out);
    EXPECT_EQ(rc, 0);
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

class MirrorStorage : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storagetest::InstallTexts();
        set.Desc = "Mirror";
        set.ArxFileName = set.GetLocalArchivePath();
        set.m_StorageInfo.storageType = STORAGE_MIRROR;
        // The part after the destination's last '/' is not used.
        set.m_StorageInfo.cdFileName = (ScratchPath("mirror") + "/x").c_str();
        // The mirror folder is there: a run never makes it.
        MakePath(ScratchPath("mirror").c_str());
        events.Attach(set);
        source = ScratchPath("src");
        mirrorOfSource = ScratchPath("mirror") + source;
    }

    // A tree of nested folders, modes 0600/0755/0444, a symbolic link, an
    // empty file and a larger one, with distinct times.
    void MakeTree()
    {
        std::string s = Quote(source);
        ASSERT_EQ(testenv::Run("set -e; mkdir -p " + s + "/home/a/nested/deep " + s + "/etc; cd " + s +
                      "; printf 'text\\n' > home/a/b.txt; printf 'secret' > home/a/secret; chmod 600 home/a/secret;"
                      " printf '#!/bin/sh\\n' > home/a/run.sh; chmod 755 home/a/run.sh;"
                      " printf 'read only' > home/a/ro.txt; : > home/a/empty;"
                      " head -c 300000 /dev/urandom > home/a/nested/deep/file.bin;"
                      " ln -s b.txt home/a/link; printf 'x=1' > etc/conf;"
                      " touch -h -d '2001-02-03 04:05:06' home/a/link; touch -d '2002-03-04 05:06:07' home/a/b.txt;"
                      " touch -d '1999-12-31 23:59:59' home/a/ro.txt; chmod 444 home/a/ro.txt"),
                  0);
    }

    // Offers every entry of the tree to the storage, as the engine does.
    void MirrorTree(CBackupStorage& storage)
    {
        std::vector<std::string> paths;
        ForEachFile(source.c_str(), nullptr, true, CollectEntry, &paths);
        for (const std::string& path : paths) {
            CFoundFileInfo found;
            ASSERT_EQ(found.Set(path.c_str()), 1);
            CFileToBackupInfo* file = files.Add(found, 1);
            std::string name = path + (found.IsFolder() ? "/" : "");
            int putIntoArchive = -1;
            KStringArray errors;
            ASSERT_EQ(storage.MirrorFile(path.c_str(), name.c_str(), file, &putIntoArchive, errors), 1) << path;
            EXPECT_EQ(putIntoArchive, 0);
        }
        mirrored = (int)paths.size();
    }

    std::string StatOf(const std::string& folder)
    {
        std::string out;
        EXPECT_EQ(testenv::Run("cd " + Quote(folder) +
                          " && find . \\( -type f -o -type l \\) -exec stat -c '%n %a %s %Y %u %g' {} + | sort",
                      &out),
                  0);
        return out;
    }

    CDirInfo set;
    CEventRecorder events;
    CFilesToBackupArray files;
    std::string source;
    std::string mirrorOfSource;
    int mirrored = 0;
};

TEST_F(MirrorStorage, AMirroredTreeEqualsItsSource)
{
    MakeTree();
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    MirrorTree(*storage);
    std::string out;
    EXPECT_EQ(testenv::Run("diff -r --no-dereference " + Quote(source) + " " + Quote(mirrorOfSource) + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(StatOf(mirrorOfSource), StatOf(source));
    EXPECT_GT(events.CountKind(STATUS_BYTES_WRITTEN), 0);

    // A second run over a changed tree replaces the copies, read-only ones too.
    ASSERT_EQ(testenv::Run("cd " + Quote(source) + " && chmod 644 home/a/ro.txt && printf 'changed' > home/a/ro.txt"
                  " && chmod 400 home/a/ro.txt && rm home/a/link && ln -s nested home/a/link"),
              0);
    files.RemoveAll();
    MirrorTree(*storage);
    EXPECT_EQ(testenv::Run("diff -r --no-dereference " + Quote(source) + " " + Quote(mirrorOfSource) + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(StatOf(mirrorOfSource), StatOf(source));
    // No temporary copies are left behind.
    EXPECT_EQ(testenv::Run("find " + Quote(ScratchPath("mirror")) + " -name 'dv_*' | grep -q .") == 0, false);
    set.m_StorageInfo.CloseStorage();
}

TEST_F(MirrorStorage, TheListOfMirroredFilesBecomesTheRunsCatalog)
{
    MakeTree();
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    MirrorTree(*storage);
    int putIntoArchive = -1;
    // A name that is only recorded (a deleted file).
    ASSERT_EQ(storage->MirrorFile(nullptr, "/gone/file.txt", nullptr, &putIntoArchive, errors), 1);
    // Names that would leave the mirror or break the list are refused.
    EXPECT_EQ(storage->MirrorFile(nullptr, "/a/../../escape", nullptr, &putIntoArchive, errors), 0);
    EXPECT_EQ(storage->MirrorFile(nullptr, "/a/two\nlines", nullptr, &putIntoArchive, errors), 0);

    // An archive is accepted without being written anywhere.
    std::string archive = ScratchPath("Mirror_20050101_1200.zip");
    testenv::WriteFile(archive, "archive");
    EXPECT_EQ(storage->StoreFile(archive.c_str(), "Mirror_20050101_1200.zip", nullptr), 1);
    EXPECT_FALSE(testenv::Exists(ScratchPath("mirror/Mirror_20050101_1200.zip")));

    // The run's catalog is replaced by the list and kept in the catalog folder.
    std::string catalog = ScratchPath("made.cat");
    testenv::WriteFile(catalog, "catalog of the archive");
    EXPECT_EQ(storage->StoreFile(catalog.c_str(), "Mirror_20050101_1200.zip.cat", nullptr), 1);
    std::string kept = DataDir() + "/Catalogs/Mirror/Mirror_20050101_1200.zip.cat";
    EXPECT_EQ(testenv::ReadFile(kept), testenv::ReadFile(catalog));
    std::vector<std::string> lines = Lines(DecompressWithPython(kept));
    ASSERT_EQ(lines.size(), (size_t)mirrored + 2);
    EXPECT_EQ(lines[0], "VERSION 2");
    struct stat st;
    ASSERT_EQ(lstat((source + "/home/a/b.txt").c_str(), &st), 0);
    std::string bLine = std::to_string(st.st_mtime) + "&5&0&" + std::to_string(st.st_mode) + "&" + source +
                        "/home/a/b.txt";
    EXPECT_NE(std::find(lines.begin(), lines.end(), bLine), lines.end()) << bLine;
    ASSERT_EQ(lstat((source + "/home/a/nested").c_str(), &st), 0);
    std::string folderLine = "&0&" + std::to_string(st.st_mode) + "&" + source + "/home/a/nested/";
    int folders = 0;
    for (const std::string& line : lines)
        folders += line.size() > folderLine.size() && line.compare(line.size() - folderLine.size(),
                                                                   folderLine.size(), folderLine) == 0;
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(lines.back().substr(lines.back().find('&')), "&0&4&0&/gone/file.txt");
    EXPECT_EQ(static_cast<CBackupStorageCopy*>(storage)->GetListLines().GetSize(), 0);

    // A mirror is not restored through the storage.
    errors.RemoveAll();
    EXPECT_EQ(storage->GetFoundFile(ScratchPath("x").c_str(), errors), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_STREQ(errors[0], "No implemented");
    set.m_StorageInfo.CloseStorage();
}

TEST_F(MirrorStorage, TheListOfTheWholeMirrorStopsAFolderWhenThePollSaysSo)
{
    MakeTree();
    KStringArray errors;
    CBackupStorage* storage = set.m_StorageInfo.OpenStorage(errors);
    ASSERT_NE(storage, nullptr);
    MirrorTree(*storage);
    std::string extra = ScratchPath("extra.txt");
    testenv::WriteFile(extra, "extra");
    int putIntoArchive = 0;
    ASSERT_EQ(storage->MirrorFile(extra.c_str(), "/zz/extra.txt", nullptr, &putIntoArchive, errors), 1);
    set.IncFiles.Add(("1 " + source + "&*.*&").c_str());
    set.IncFiles.Add("0 /zz/extra.txt");
    set.IncFiles.Add(("1 " + source + "/home").c_str());  // the same top folder again

    // The third poll answers 2: the first top folder's walk ends there, the
    // second is walked whole.
    // Once the storage says it waits, the program's clock runs fast.
    int polls = 0;
    std::unique_ptr<CFastClock> clock;
    events.answer = [&polls, &clock](int kind, intptr_t value) {
        if (kind == STATUS_STEP_PROGRESS && value == TXT_STATUS_WAITING_ARCHIVE_FILE && !clock)
            clock.reset(new CFastClock);
        return kind == STATUS_POLL && ++polls == 3 ? 2 : 1;
    };
    int64_t started = GetTime64();
    auto realStart = std::chrono::steady_clock::now();
    EXPECT_EQ(storage->UpdateCatalogs(0), 0);
    clock.reset();
    // The next list cannot get a name of the same minute: the wait lasted
    // until the clock had passed it, and ended then.
    EXPECT_GE(GetTime64() - started, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
    EXPECT_EQ(events.Count(STATUS_STEP_PROGRESS, TXT_STATUS_MAKING_CATALOG), 1);
    EXPECT_EQ(events.Count(STATUS_STEP_PROGRESS, TXT_STATUS_WAITING_ARCHIVE_FILE), 1);

    KStringArray catalogs;
    set.ListCatalogFiles(catalogs);
    ASSERT_EQ(catalogs.GetSize(), 1);
    std::string name = GetFileNamePart(catalogs[0]);
    EXPECT_EQ(name.rfind("Mirror_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 13), ".zip.z000.cat");
    std::vector<std::string> lines = Lines(DecompressWithPython(catalogs[0].GetText()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "VERSION 2");
    std::string top = source.substr(0, source.find('/', 1));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find("&/") + 1, top.size()), top) << lines[i];
    struct stat st;
    ASSERT_EQ(lstat((ScratchPath("mirror") + "/zz/extra.txt").c_str(), &st), 0);
    EXPECT_EQ(lines[4], std::to_string(st.st_mtime) + "&5&0&" + std::to_string(st.st_mode) + "&/zz/extra.txt");
    set.m_StorageInfo.CloseStorage();
}
