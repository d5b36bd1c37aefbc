// Reading catalogs into the backed-up files list, and loading a set's
// catalogs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "backupset/BackupArchiveInfo.h"
#include "backupset/DirInfo.h"
#include "backupset/RunJournal.h"
#include "backupset/SetFolders.h"
#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/Compression.h"
#include "foundation/MemoryBlock.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

using testenv::Quote;
using testenv::WriteFile;

namespace {

class CatalogReaderTest : public testenv::SandboxTest {
protected:
    // A catalog file made from plain text, compressed as the program does.
    std::string Catalog(const std::string& name, const std::string& text)
    {
        std::string plain = ScratchPath(name + ".txt"), path = ScratchPath(name);
        WriteFile(plain, text);
        EXPECT_EQ(1, CompressFile(plain.c_str(), path.c_str(), nullptr));
        return path;
    }

    int Read(CBackedFilesList& list, const std::string& path, const char* archive, int64_t time)
    {
        return list.ReadCatalogFile(path.c_str(), archive, time);
    }
};

TEST_F(CatalogReaderTest, VersionTwoLinesReadBackAsWritten)
{
    KStringArray lines;
    lines.SetAtExtend(0, FormatCatalogLine((uint64_t)-86400, 5000000000ull, 0, 0100644, "/old & new.txt"));
    lines.SetAtExtend(1, FormatCatalogLine(1079343000, 0, 1, 0120777, "/link"));
    lines.SetAtExtend(2, FormatCatalogLine(1079343000, 0, 0, 040755, "/folder/"));
    lines.SetAtExtend(3, FormatCatalogLine(1079343001, 10, 0, 0100600, "/a.txt.dvpatch"));
    std::string path = ScratchPath("a.cat");
    ASSERT_EQ(1, SaveCatalogFile(lines, path.c_str()));

    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, path, "set_20040315_0930.zip", 1079343000));
    EXPECT_FALSE(testenv::Exists(ScratchPath("temp")));
    EXPECT_EQ(4, list.GetFileCount());
    ASSERT_EQ(1, list.GetArchiveCount());
    EXPECT_STREQ("set_20040315_0930.zip", GetArchiveRecordName(list.GetArchive(0)));
    EXPECT_EQ(1079343000, GetArchiveRecordTime(list.GetArchive(0)));

    CBackedUpFileInfo* file = list.FindFile("/old & new.txt");
    ASSERT_NE(nullptr, file);
    ASSERT_NE(nullptr, file->FirstVersion());
    EXPECT_EQ(-86400, (int64_t)file->FirstVersion()->Time());
    EXPECT_EQ(5000000000ull, file->FirstVersion()->Size());
    EXPECT_EQ(0100644u, file->FirstVersion()->mode);
    EXPECT_EQ(list.GetArchive(0), file->FirstVersion()->Archive());
    EXPECT_EQ(0, file->isFolder);

    file = list.FindFile("/link");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ((uint32_t)BACKED_KIND_SYMLINK, file->LastVersion()->kind);
    file = list.FindFile("/folder/");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(1, file->isFolder);
    // A ".dvpatch" name is a delta of the name without it.
    file = list.FindFile("/a.txt");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(1, file->LastVersion()->isDelta);
    EXPECT_EQ(nullptr, list.FindFile("/a.txt.dvpatch"));
}

TEST_F(CatalogReaderTest, OlderThreeFieldCatalogs)
{
    std::string path = Catalog("old.cat",
                               "100&20&/x&y&z\r\n"
                               "\n"
                               "no fields\n"
                               "200&30\n"
                               "-5&7&/before 1970\n"
                               "300&40&.dvpatch\n"
                               "400&50&b.DVPATCH\n");
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, path, "old.zip", 5));
    EXPECT_EQ(4, list.GetFileCount());
    CBackedUpFileInfo* file = list.FindFile("/x&y&z");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(100u, file->LastVersion()->Time());
    EXPECT_EQ(20u, file->LastVersion()->Size());
    EXPECT_EQ(0u, file->LastVersion()->kind);
    EXPECT_EQ(0u, file->LastVersion()->mode);
    file = list.FindFile("/before 1970");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(-5, (int64_t)file->LastVersion()->Time());
    // ".dvpatch" alone is a file of that name; "b.DVPATCH" a delta of "b".
    ASSERT_NE(nullptr, list.FindFile(".dvpatch"));
    EXPECT_EQ(0, list.FindFile(".dvpatch")->LastVersion()->isDelta);
    ASSERT_NE(nullptr, list.FindFile("b"));
    EXPECT_EQ(1, list.FindFile("b")->LastVersion()->isDelta);
}

// Entries whose kind carries the mark of a file named like a delta
// (engine/DeltaEntryName.h) are files of their own names, of the kind
// without the mark; an unmarked ".dvpatch" name is still a delta, a delta of
// a marked file among them.
TEST_F(CatalogReaderTest, MarkedEntriesAreFilesOfTheirOwnNames)
{
    std::string path = Catalog("marked.cat",
                               "VERSION 2\n"
                               "10&1&8&33188&/n.dvpatch\n"
                               "10&2&9&41471&/l.dvpatch\n"
                               "10&0&12&0&/g.dvpatch\n"
                               "10&3&0&33188&/r.txt\n"
                               "10&4&8&33188&/r.txt.dvpatch\n"
                               "20&5&0&33188&/r.txt.dvpatch.dvpatch\n"
                               "10&6&0&33188&/d.dvpatch0000\n");
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, path, "m.zip", 5));
    struct Expected {
        const char* path;
        uint32_t kind;
        int versions;
        int lastIsDelta;
    } expected[] = {
        {"/n.dvpatch", BACKED_KIND_FILE, 1, 0},    {"/l.dvpatch", BACKED_KIND_SYMLINK, 1, 0},
        {"/g.dvpatch", BACKED_KIND_DELETED, 1, 0}, {"/r.txt", BACKED_KIND_FILE, 1, 0},
        {"/r.txt.dvpatch", BACKED_KIND_FILE, 2, 1}, {"/d.dvpatch0000", BACKED_KIND_FILE, 1, 0},
    };
    EXPECT_EQ(6, list.GetFileCount());
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const CBackedUpFileInfo* file = list.FindFile(e.path);
        ASSERT_NE(nullptr, file);
        int versions = 0;
        for (const CBackedFileVersionInfo* v = file->FirstVersion(); v; v = v->Next())
            ++versions;
        EXPECT_EQ(e.versions, versions);
        EXPECT_EQ(e.kind, (uint32_t)file->FirstVersion()->kind);
        EXPECT_EQ(0, file->FirstVersion()->isDelta);
        EXPECT_EQ(e.lastIsDelta, file->LastVersion()->isDelta);
    }
    for (const char* base : {"/n", "/l", "/g", "/d"})
        EXPECT_EQ(nullptr, list.FindFile(base)) << base;
}

TEST_F(CatalogReaderTest, FinishedAndUnfinishedStreamsReadButPlainTextDoesNot)
{
    std::string finished = ScratchPath("finished.cat");
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 -c " +
                                  Quote("import sys,zlib\n"
                                        "open(sys.argv[1],'wb').write(zlib.compress(b'VERSION 2\\n1&2&0&0&/f\\n'))\n") +
                                  " " + Quote(finished) + " 2>&1",
                              &out))
        << out;
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, finished, "f.zip", 1));
    EXPECT_NE(nullptr, list.FindFile("/f"));

    std::string plain = ScratchPath("plain.cat");
    WriteFile(plain, "VERSION 2\n1&2&0&0&/p\n");
    EXPECT_EQ(0, Read(list, plain, "p.zip", 1));
    EXPECT_EQ(nullptr, list.FindFile("/p"));
}

TEST_F(CatalogReaderTest, VersionsChainInCatalogOrder)
{
    std::string first = Catalog("1.cat", "VERSION 2\n10&1&0&33188&/f\n10&1&0&33188&/g\n");
    std::string second = Catalog("2.cat", "VERSION 2\n20&2&0&33188&/f.dvpatch\n25&0&4&0&/g\n30&3&0&33188&/f\n");
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, first, "s1.zip", 100));
    ASSERT_EQ(1, Read(list, second, "s2.zip", 200));
    EXPECT_EQ(2, list.GetFileCount());
    EXPECT_EQ(5, list.GetVersionCount());

    CBackedUpFileInfo* f = list.FindFile("/f");
    ASSERT_NE(nullptr, f);
    std::vector<uint64_t> times;
    std::vector<std::string> archives;
    for (CBackedFileVersionInfo* v = f->FirstVersion(); v; v = v->Next()) {
        times.push_back(v->Time());
        archives.push_back(GetArchiveRecordName(v->Archive()));
    }
    EXPECT_EQ((std::vector<uint64_t>{10, 20, 30}), times);
    EXPECT_EQ((std::vector<std::string>{"s1.zip", "s2.zip", "s2.zip"}), archives);
    EXPECT_EQ(30u, f->LastVersion()->Time());

    // Full versions leave out deltas and deletion records.
    CDynamicMemoryBlock block;
    ASSERT_EQ(2, f->GetFullVersions(block));
    ASSERT_EQ(2 * sizeof(void*), block.GetSize());
    CBackedFileVersionInfo** full = reinterpret_cast<CBackedFileVersionInfo**>(block.GetData());
    EXPECT_EQ(10u, full[0]->Time());
    EXPECT_EQ(30u, full[1]->Time());
    EXPECT_EQ(1, list.FindFile("/g")->GetFullVersions(block));

    // Entries before any archive record are ignored; Reset empties all.
    list.Reset(nullptr);
    EXPECT_EQ(0, list.GetFileCount());
    EXPECT_EQ(nullptr, list.FindFile("/f"));
    CZipEntryInfo entry;
    std::strcpy(entry.nameBuffer, "/x");
    EXPECT_EQ(0, list.AddEntry(entry));
    EXPECT_EQ(0, list.GetFileCount());
}

// Progress reports of a loading run, by value.
int RecordProgress(const void* userData, int kind, intptr_t value)
{
    auto* seen = static_cast<std::vector<intptr_t>*>(const_cast<void*>(userData));
    if (kind == STATUS_STEP_PROGRESS)
        seen->push_back(value);
    return 1;
}

TEST_F(CatalogReaderTest, LoadsTheSetsCatalogsOldestFirst)
{
    CDirInfo set;
    set.Desc = "Docs";
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.ArxFileName = (ScratchPath("Docs.zip")).c_str();
    CBackedFilesList list;
    // No catalogs yet.
    EXPECT_EQ(0, LoadCatalogFiles(&set, list));

    std::string folder(set.GetCatalogFolder());
    ASSERT_FALSE(folder.empty());
    auto put = [&](const std::string& name, const std::string& text) {
        std::string plain = ScratchPath("plain");
        WriteFile(plain, text);
        ASSERT_EQ(1, CompressFile(plain.c_str(), (folder + name).c_str(), nullptr));
    };
    put("Docs_20040316_1000.zip.z0.cat", "VERSION 2\n2&2&0&33188&/home/f\n");
    put("Docs_20040315_0930.zip.z1.cat", "VERSION 2\n1&1&0&33188&/home/g\n");
    put("Docs_20040315_0930.zip.z0.cat", "VERSION 2\n1&1&0&33188&/home/f\n");
    put("Docs.cat", "VERSION 2\n9&9&0&33188&/unstamped\n");

    std::vector<intptr_t> progress;
    ASSERT_EQ(1, set.BeginRun(&progress, RecordProgress, nullptr));
    EXPECT_EQ(1, LoadCatalogFiles(&set, list));
    set.EndRun();

    EXPECT_EQ(nullptr, list.FindFile("/unstamped"));
    ASSERT_EQ(3, list.GetArchiveCount());
    EXPECT_STREQ("Docs_20040315_0930.zip.z0", GetArchiveRecordName(list.GetArchive(0)));
    EXPECT_STREQ("Docs_20040315_0930.zip.z1", GetArchiveRecordName(list.GetArchive(1)));
    EXPECT_STREQ("Docs_20040316_1000.zip.z0", GetArchiveRecordName(list.GetArchive(2)));
    EXPECT_EQ(GetNameTime("Docs_20040316_1000.zip.z0.cat"), GetArchiveRecordTime(list.GetArchive(2)));
    CBackedUpFileInfo* f = list.FindFile("/home/f");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1u, f->FirstVersion()->Time());
    EXPECT_EQ(2u, f->LastVersion()->Time());
    EXPECT_EQ("/", std::string(list.GetRootPath()));
    // 0 first, then the share done before each catalog, -1 at the end.
    EXPECT_EQ((std::vector<intptr_t>{0, 0, 25, 50, 75, -1}), progress);
}

TEST_F(CatalogReaderTest, SetWithoutStorageReadsItsArchive)
{
    std::vector<ziptest::Entry> entries(3);
    entries[0].name = "vxinfo.dsc";
    entries[1].name = "/home/a.txt";
    entries[1].data = "abc";
    entries[1].externalAttributes = 0100600;
    entries[2].name = "/home/a.txt.dvpatch";
    std::string archive = ScratchPath("local.zip");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));

    CDirInfo set;
    set.Desc = "Local";
    set.ArxFileName = archive.c_str();
    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    ASSERT_EQ(1, list.GetArchiveCount());
    EXPECT_STREQ("local.zip", GetArchiveRecordName(list.GetArchive(0)));
    EXPECT_EQ(2, list.GetFileCount());
    CBackedUpFileInfo* file = list.FindFile("/home/a.txt");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(3u, file->FirstVersion()->Size());
    EXPECT_EQ(0100600u, file->FirstVersion()->mode);
    EXPECT_EQ(1, file->LastVersion()->isDelta);

    set.ArxFileName = ScratchPath("missing.zip").c_str();
    EXPECT_EQ(0, LoadCatalogFiles(&set, list));
    EXPECT_EQ(0, list.GetFileCount());
}

// Lines are read with a bound: a line longer than any path a restore could
// write is refused as a name without being held whole, and the lines after
// it are read; an identity line is no entry.
TEST_F(CatalogReaderTest, OverlongLinesAreRefusedAndTheRestIsRead)
{
    const std::string huge(3 * 1024 * 1024, 'x');
    std::string text = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\n1&2&0&0&/" + huge + "\n" +
                       "3&4&0&0&/after\n" + "5&6&0&0&/" + std::string(CATALOG_LINE_MAX - 9, 'y') + "\n";
    std::string path = Catalog("long.cat", text);
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, path, "long.zip", 1));
    EXPECT_EQ(1, list.GetFileCount());
    ASSERT_NE(nullptr, list.FindFile("/after"));
    EXPECT_EQ(4u, list.FindFile("/after")->LastVersion()->Size());
    // Both long names refused: one beyond the line bound, one beyond the
    // path bound within it; each shown cut short.
    ASSERT_EQ(2, list.GetRefusedCount());
    EXPECT_LE(list.GetRefusedNames()[0].GetLength(), CBackedFilesList::REFUSED_NAME_SHOWN + 3);
    EXPECT_TRUE(list.GetUnreadCatalogs().empty());
    EXPECT_EQ("0123456789abcdef0123456789abcdef", std::string(ReadCatalogIdentity(path.c_str()).GetText()));
}

// A catalog zlib cannot decode to its end, and one that is not there, add
// no entries and are named with their archive; the other catalogs still
// load, and each unread catalog gives one error line.
TEST_F(CatalogReaderTest, DamagedAndMissingCatalogsAreNamed)
{
    std::string text = "VERSION 2\n";
    for (int i = 0; i < 300; ++i)
        text += "1&10&0&33188&/data/file" + std::to_string(i * 7919) + ".txt\n";
    std::string good = Catalog("good.cat", text);
    std::string damaged = Catalog("damaged.cat", text);
    ASSERT_EQ("", testenv::DamageWhereZlibNotices(damaged));
    CBackedFilesList list;
    EXPECT_EQ(1, Read(list, good, "good.zip", 1));
    EXPECT_EQ(0, Read(list, damaged, "damaged.zip", 2));
    EXPECT_EQ(0, Read(list, ScratchPath("gone.cat"), "gone.zip", 3));
    EXPECT_EQ(300, list.GetFileCount());
    ASSERT_EQ(2u, list.GetUnreadCatalogs().size());
    EXPECT_EQ(CBackedFilesList::CATALOG_DAMAGED, list.GetUnreadCatalogs()[0].reason);
    EXPECT_EQ(CBackedFilesList::CATALOG_MISSING, list.GetUnreadCatalogs()[1].reason);
    EXPECT_EQ(damaged, std::string(list.GetUnreadCatalogs()[0].catalogPath.GetText()));
    EXPECT_STREQ("gone.zip", list.GetUnreadCatalogs()[1].archiveName.GetText());
    // (The texts of the error lines are checked with the program, which
    // has its language file.)
    KStringArray errors;
    GetUnreadCatalogErrors(list, errors);
    EXPECT_EQ(2, errors.GetSize());
}

// A catalog read piece by piece that turns out damaged after many of its
// lines were read, or cut short inside a block, is taken out whole: the files
// it added, the versions it added to files read before, its archive record
// and its refused names. The list then reads on as if it had never been met.
TEST_F(CatalogReaderTest, DamagedOrCutCatalogIsTakenOutWhole)
{
    const int count = 40000;
    auto name = [](int i) { return "/data/d" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".txt"; };
    std::string older = "VERSION 2\n";
    std::string newer = "VERSION 2\n1&1&0&0&/" + std::string(BACKED_PATH_MAX + 1, 'z') + "\n";
    for (int i = 0; i < count; ++i) {
        older += "100&" + std::to_string(i) + "&0&33188&" + name(i) + "\n";
        newer += "200&7+" + std::to_string(i + 1) + "&0&33188&" + name(i) + ".dvpatch\n";
        newer += "200&1&0&33188&/new/" + std::to_string(i) + "\n";
    }
    const std::string good = Catalog("older.cat", older);
    const std::string whole = Catalog("newer.cat", newer);
    const std::string bytes = testenv::ReadFile(whole);

    struct Case {
        const char* what;
        size_t keep;     // bytes kept of the catalog; 0: all, with a byte zlib notices damaged
    };
    const Case cases[] = {
        {"a byte zlib notices", 0},
        {"cut inside a block", bytes.size() * 3 / 4},
        {"cut inside the flush that ends the stream", bytes.size() - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string spoiled = ScratchPath("spoiled.cat");
        WriteFile(spoiled, c.keep ? bytes.substr(0, c.keep) : bytes);
        if (!c.keep) {
            ASSERT_EQ("", testenv::DamageWhereZlibNotices(spoiled));
        }

        CBackedFilesList list;
        ASSERT_EQ(1, Read(list, good, "old.zip", 1));
        EXPECT_EQ(0, Read(list, spoiled, "new.zip", 2));
        EXPECT_EQ(count, list.GetFileCount());
        EXPECT_EQ(count, list.GetVersionCount());
        EXPECT_EQ(1, list.GetArchiveCount());
        EXPECT_EQ(0, list.GetRefusedCount());
        EXPECT_EQ(nullptr, list.FindFile("/new/0"));
        ASSERT_EQ(1u, list.GetUnreadCatalogs().size());
        EXPECT_EQ(CBackedFilesList::CATALOG_DAMAGED, list.GetUnreadCatalogs()[0].reason);
        EXPECT_EQ(spoiled, std::string(list.GetUnreadCatalogs()[0].catalogPath.GetText()));
        for (int i = 0; i < count; i += 997) {
            const CBackedUpFileInfo* f = list.FindFile(name(i).c_str());
            ASSERT_NE(nullptr, f) << i;
            EXPECT_EQ(f->FirstVersion(), f->LastVersion()) << i;
            EXPECT_EQ(nullptr, f->LastVersion()->Next()) << i;
            EXPECT_EQ((uint64_t)i, f->LastVersion()->Size()) << i;
        }

        // The sound catalog adds to the list as to one that never met the
        // damaged one.
        ASSERT_EQ(1, Read(list, whole, "new.zip", 2));
        EXPECT_EQ(2 * count, list.GetFileCount());
        EXPECT_EQ(3 * count, list.GetVersionCount());
        EXPECT_EQ(2, list.GetArchiveCount());
        EXPECT_EQ(1, list.GetRefusedCount());
        for (int i = 0; i < count; i += 997) {
            const CBackedUpFileInfo* f = list.FindFile(name(i).c_str());
            ASSERT_NE(nullptr, f) << i;
            const CBackedFileVersionInfo* first = f->FirstVersion();
            const CBackedFileVersionInfo* last = f->LastVersion();
            ASSERT_EQ(last, first->Next()) << i;
            EXPECT_STREQ("old.zip", GetArchiveRecordName(first->Archive()));
            EXPECT_STREQ("new.zip", GetArchiveRecordName(last->Archive()));
            EXPECT_EQ(1, last->isDelta);
            EXPECT_EQ((uint64_t)i + 1, last->FileSize()) << i;
            ASSERT_NE(nullptr, list.FindFile(("/new/" + std::to_string(i)).c_str())) << i;
        }
        for (int i = 0; i < list.GetFileCount(); ++i)
            ASSERT_EQ((uint32_t)i, list.GetFile(i)->Index());
    }
}

// Lines are cut out of the inflated text wherever its pieces end: long
// lines, lines with a CR, lines too long to keep and a last line without its
// "\n" read the same at any place of the text.
TEST_F(CatalogReaderTest, LinesReadTheSameWhereverThePiecesOfTheTextEnd)
{
    std::string text = "VERSION 2\n";
    std::vector<std::pair<std::string, uint64_t>> expected;
    int tooLong = 0;
    for (int i = 0; i < 800; ++i) {
        const std::string path =
            "/" + std::to_string(i) + "/" + std::string(1000 + (i * 37) % 3000, (char)('a' + i % 26));
        const std::string head = "5&" + std::to_string(i) + "&0&33188&";
        switch (i % 4) {
        case 0:
            text += head + path + "\n";
            expected.emplace_back(path, i);
            break;
        case 1:
            text += head + path + "\r and what follows the CR\n";
            expected.emplace_back(path, i);
            break;
        case 2:
            text += head + path + std::string(CATALOG_LINE_MAX, 'q') + "\n";
            ++tooLong;
            break;
        default:
            text += head + "/short" + std::to_string(i) + "\n";
            expected.emplace_back("/short" + std::to_string(i), i);
        }
    }
    text += "5&9&0&0&/last";
    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, Catalog("pieces.cat", text), "pieces.zip", 1));
    EXPECT_EQ((int)expected.size() + 1, list.GetFileCount());
    EXPECT_EQ(tooLong, list.GetRefusedCount());
    for (const auto& e : expected) {
        const CBackedUpFileInfo* f = list.FindFile(e.first.c_str());
        ASSERT_NE(nullptr, f) << e.second;
        EXPECT_EQ(e.second, f->LastVersion()->Size());
    }
    ASSERT_NE(nullptr, list.FindFile("/last"));
    EXPECT_EQ(9u, list.FindFile("/last")->LastVersion()->Size());
}

// The versions of one file keep the order of their lines and catalogs,
// however many there are, each with its archive (archives without entries
// between them own none), its kind, its size and time
// (values beyond what a version holds itself included) and, for a delta
// that records it, the size of the file it rebuilds.
TEST_F(CatalogReaderTest, ManyVersionsOfOneFileKeepTheirOrderAndValues)
{
    struct Expected {
        uint64_t time, size, fileSize;
        uint32_t kind;
        int delta;  // 0 whole, 1 delta with the rebuilt size, 2 delta without it
        std::string archive;
    };
    std::vector<Expected> expected;
    CBackedFilesList list;
    for (int run = 0; run < 3; ++run) {
        std::string text = "VERSION 2\n";
        const std::string archive = "run" + std::to_string(run) + ".zip";
        for (int j = 0; j < 5000; ++j) {
            const int k = run * 5000 + j;
            Expected e;
            e.time = k % 7 == 0 ? (uint64_t)(int64_t)-k : k % 11 == 0 ? ((uint64_t)1 << 45) + k : 1000 + (uint64_t)k;
            e.size = k % 13 == 0 ? ((uint64_t)1 << 50) + k : (uint64_t)k;
            e.delta = k % 3;
            e.fileSize = e.delta == 1 ? (uint64_t)k * 1000 + 1 : 0;
            e.kind = k % 17 == 0 ? 4 : k % 19 == 0 ? 70000 : 0;
            e.archive = archive;
            const std::string name = e.delta ? "/f.dvpatch" : "/f";
            const KString line = e.delta == 1
                                     ? FormatDeltaCatalogLine(e.time, e.size, e.fileSize, e.kind, 0100644, name.c_str())
                                     : FormatCatalogLine(e.time, e.size, e.kind, 0100644, name.c_str());
            text += line.GetText();
            text += "\n";
            text += FormatCatalogLine(1, 1, 0, 0100644, ("/other" + std::to_string(k)).c_str()).GetText();
            text += "\n";
            expected.push_back(e);
        }
        ASSERT_EQ(1, Read(list, Catalog(archive + ".cat", text), archive.c_str(), 100 + run));
        // An archive without entries between two runs owns no version.
        const std::string empty = Catalog("empty" + std::to_string(run) + ".cat", "VERSION 2\n");
        ASSERT_EQ(1, Read(list, empty, "empty.zip", 100 + run));
    }
    EXPECT_EQ(6, list.GetArchiveCount());
    const CBackedUpFileInfo* f = list.FindFile("/f");
    ASSERT_NE(nullptr, f);
    size_t k = 0;
    for (const CBackedFileVersionInfo* v = f->FirstVersion(); v && k < expected.size(); v = v->Next(), ++k) {
        const Expected& e = expected[k];
        ASSERT_EQ(e.time, v->Time()) << k;
        ASSERT_EQ(e.size, v->Size()) << k;
        ASSERT_EQ(e.delta != 0, v->isDelta != 0) << k;
        ASSERT_EQ(e.delta == 1, v->hasFileSize != 0) << k;
        ASSERT_EQ(e.fileSize, v->FileSize()) << k;
        ASSERT_EQ(e.kind == 70000 ? BACKED_KIND_OTHER : e.kind, (uint32_t)v->kind) << k;
        ASSERT_EQ(0100644u, v->mode) << k;
        ASSERT_STREQ(e.archive.c_str(), GetArchiveRecordName(v->Archive())) << k;
        if (k + 1 == expected.size()) {
            EXPECT_EQ(f->LastVersion(), v);
        }
    }
    EXPECT_EQ(expected.size(), k);
    EXPECT_EQ(nullptr, f->LastVersion()->Next());
    EXPECT_EQ(2 * (int)expected.size(), list.GetVersionCount());
}

}  // namespace

// Odd names go through a catalog and come back byte for byte, each found by
// its path and by the walk's lookup that tries the next file first; that
// lookup falls back to the index when the hint is wrong, stale or out of
// range, and a name holding a line break cannot be written at all.
TEST_F(CatalogReaderTest, OddNamesRoundTripAndAreFoundInAnyOrder)
{
    std::string deep;
    for (int i = 0; i < BACKED_PATH_DEPTH_MAX - 1; i++)
        deep += "/d";
    const std::vector<std::string> names = {
        "/plain.txt",
        "/" + std::string(BACKED_PATH_MAX - 1, 'l'),
        "/latin1-\xe9\xe8\xff-name",
        "/tab\tand & amp&&",
        deep + "/leaf",
        "/folder/",
        "/with space /x.dvpatch",
    };
    KStringArray lines;
    for (size_t i = 0; i < names.size(); i++)
        lines.SetAtExtend((int)i, FormatCatalogLine(1000 + i, i, 0, 0100644, names[i].c_str()));
    std::string path = ScratchPath("odd.cat");
    ASSERT_EQ(1, SaveCatalogFile(lines, path.c_str()));
    KStringArray broken;
    broken.SetAtExtend(0, FormatCatalogLine(1, 1, 0, 0100644, "/new\nline"));
    EXPECT_EQ(0, IsCatalogNameWritable("/new\nline"));
    EXPECT_EQ(0, SaveCatalogFile(broken, ScratchPath("broken.cat").c_str()));

    CBackedFilesList list;
    ASSERT_EQ(1, Read(list, path, "odd.zip", 5));
    ASSERT_EQ((int)names.size(), list.GetFileCount());
    EXPECT_EQ(0, list.GetRefusedCount());
    for (size_t i = 0; i < names.size(); i++) {
        std::string stored = names[i];
        if (stored.size() > 8 && stored.compare(stored.size() - 8, 8, ".dvpatch") == 0)
            stored.resize(stored.size() - 8);
        CBackedUpFileInfo* file = list.FindFile(stored.c_str());
        ASSERT_NE(nullptr, file) << i;
        EXPECT_EQ(stored, std::string(file->path)) << i;
        EXPECT_EQ(i, file->Index()) << i;
        EXPECT_EQ(list.GetFile((int)i), file) << i;
        EXPECT_EQ(1000 + (int64_t)i, (int64_t)file->LastVersion()->Time()) << i;
        // Hint right, hint pointing elsewhere, no hint, hints past either end.
        for (int64_t hint : {(int64_t)i - 1, (int64_t)i, (int64_t)-1, (int64_t)-7, (int64_t)names.size(),
                             (int64_t)1 << 40})
            EXPECT_EQ(file, list.FindFileAfter(hint, stored.c_str())) << i << " hint " << hint;
    }
    EXPECT_EQ(nullptr, list.FindFileAfter(0, "/missing"));
    EXPECT_EQ(nullptr, list.FindFileAfter(0, nullptr));
    // The last name of the list followed by nothing, after a reset: no file.
    list.Reset(nullptr);
    EXPECT_EQ(nullptr, list.FindFileAfter(2, "/plain.txt"));
}

// Which paths of earlier runs a set's last run leaves deleted, by how its
// catalogs are marked and read. A full run lists /home/kept, /home/gone,
// /home/old/ with files in it and /home/was-deleted, which an incremental
// run then records as deleted; the last run is read from its volume
// catalogs (text by volume; "DAMAGED" stands for a catalog zlib cannot
// read), and the set's journal may name it as unfinished.
struct CFullRunCase {
    const char* name;
    std::vector<std::string> volumes;
    bool unfinished;
    std::vector<std::string> deleted;   // paths whose newest version is a deletion
};

void PrintTo(const CFullRunCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullRunDeletionsTest : public CatalogReaderTest, public ::testing::WithParamInterface<CFullRunCase> {};

TEST_P(FullRunDeletionsTest, PathsAFinishedFullRunLeftOutAreDeleted)
{
    const CFullRunCase& c = GetParam();
    CDirInfo set;
    set.Desc = "Docs";
    set.m_StorageInfo.storageType = STORAGE_DISK;
    set.ArxFileName = (ScratchPath("Docs.zip")).c_str();
    std::string folder(set.GetCatalogFolder());
    ASSERT_FALSE(folder.empty());
    // A catalog in the set's folder; damaged, one zlib cannot read.
    auto put = [&](const std::string& name, const std::string& text, bool damaged) {
        std::string path = Catalog(name, text);
        ASSERT_EQ(0, testenv::Run("cp " + Quote(path) + " " + Quote(folder + name)));
        if (damaged) {
            ASSERT_EQ("", testenv::DamageWhereZlibNotices(folder + name));
        }
    };
    std::string first = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\nRUN FULL\n"
                        "10&1&0&16877&/home/old/\n10&1&0&33188&/home/kept\n10&1&0&33188&/home/gone\n"
                        "10&1&0&33188&/home/was-deleted\n";
    for (int i = 0; i < 200; ++i)
        first += "10&1&0&33188&/home/old/file" + std::to_string(i * 7919) + "\n";
    put("Docs_20040315_0930.zip.z000.cat", first, false);
    put("Docs_20040315_0940.zip.z000.cat", "VERSION 2\n11&0&4&0&/home/was-deleted\n", false);
    for (size_t i = 0; i < c.volumes.size(); ++i) {
        const bool damaged = c.volumes[i] == "DAMAGED";
        std::string text = c.volumes[i];
        if (damaged) {
            text = "VERSION 2\nRUN FULL\n";
            for (int j = 0; j < 300; ++j)
                text += "20&1&0&33188&/home/new" + std::to_string(j * 7919) + "\n";
        }
        put("Docs_20040316_1000.zip.z00" + std::to_string(i) + ".cat", text, damaged);
    }
    if (c.unfinished) {
        ASSERT_EQ(1, MarkRunBegun(set, "Docs_20040316_1000.zip"));
    }

    CBackedFilesList list;
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    std::vector<std::string> deleted;
    for (int i = 0; i < list.GetFileCount(); ++i) {
        CBackedUpFileInfo* file = list.GetFile(i);
        if (file->LastVersion() && file->LastVersion()->kind == BACKED_KIND_DELETED &&
            std::strncmp(file->path, "/home/old/file", 14) != 0)
            deleted.push_back(file->path);
    }
    EXPECT_EQ(c.deleted, deleted);

    // The points before the last run are as the runs before left them; at
    // the last run's time a deletion it implied queues no entry, whatever is
    // done with deleted files.
    CBackedUpFileInfo* gone = list.FindFile("/home/gone");
    ASSERT_NE(nullptr, gone);
    for (int mode : {1, 0}) {
        CRestoreInfo info;
        info.deletedFilesMode = mode;
        info.restoreTime = GetNameTime("Docs_20040315_0940.zip.z000.cat");
        CBackedFileVersionInfo* chosen = info.AddFileVersions(gone);
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(BACKED_KIND_FILE, chosen->kind);
        info.ClearArchiveList();
        info.restoreTime = GetNameTime("Docs_20040316_1000.zip.z000.cat");
        chosen = info.AddFileVersions(gone);
        ASSERT_NE(nullptr, chosen);
        std::string queued;
        for (CBackupArchiveInfo* a = info.archives.GetFirst(); a; a = info.archives.GetNext())
            for (int i = 0; i < a->entryNames.GetSize(); ++i)
                queued += std::string(a->name.GetText()) + ":" + a->entryNames[i] + " ";
        if (chosen->implied) {
            EXPECT_EQ(BACKED_KIND_DELETED, chosen->kind);
            // Kept (mode 0): the last version stored, from the first run.
            EXPECT_EQ(mode == 0 ? "Docs_20040315_0930.zip.z000:/home/gone " : "", queued) << mode;
        }
        info.ClearArchiveList();
    }
}

const char kMarkedKept[] = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\nRUN FULL\n20&2&0&33188&/home/kept\n";

// The catalog of the last run's only volume as this build writes it: checked,
// and saying whether the run went on after it (a run killed there, its
// catalogs downloaded where no journal of it is kept).
std::string CheckedMarkedKept(const char* state)
{
    std::string text = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\nCHECK CRC32\nRUN FULL\n"
                       "20&2&0&33188&/home/kept\n" + std::string(state);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), (uInt)text.size());
    return text + std::string(FormatCatalogCheckLine((uint32_t)crc)) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullRunDeletionsTest,
    ::testing::Values(
        CFullRunCase{"Marked", {kMarkedKept}, false, {"/home/old/", "/home/gone", "/home/was-deleted"}},
        // A catalog written before the line existed deletes nothing it does
        // not record.
        CFullRunCase{"Unmarked", {"VERSION 2\n20&2&0&33188&/home/kept\n"}, false, {"/home/was-deleted"}},
        CFullRunCase{"EveryVolumeMarked",
                     {kMarkedKept, "VERSION 2\nRUN FULL\n20&1&0&33188&/home/gone\n"},
                     false,
                     {"/home/old/", "/home/was-deleted"}},
        // A volume made after the run met an error.
        CFullRunCase{"OneVolumeUnmarked",
                     {kMarkedKept, "VERSION 2\n20&1&0&33188&/home/other\n"},
                     false,
                     {"/home/was-deleted"}},
        CFullRunCase{"Unfinished", {kMarkedKept}, true, {"/home/was-deleted"}},
        CFullRunCase{"DamagedVolume", {kMarkedKept, "DAMAGED"}, false, {"/home/was-deleted"}},
        CFullRunCase{"CheckedLastVolume",
                     {CheckedMarkedKept("VOLUME LAST\n")},
                     false,
                     {"/home/old/", "/home/gone", "/home/was-deleted"}},
        // Killed after its first volume: the journal is not there, but the
        // catalog says more volumes were to follow.
        CFullRunCase{"CheckedRunWithoutItsLastVolume", {CheckedMarkedKept("VOLUME MORE\n")}, false, {"/home/was-deleted"}}),
    [](const ::testing::TestParamInfo<CFullRunCase>& info) { return info.param.name; });
namespace {

// text ended by its CRC32 line, as this build writes a catalog.
std::string WithCheck(const std::string& text)
{
    return text + std::string(FormatCatalogCheckLine(
                      (uint32_t)crc32(0L, reinterpret_cast<const Bytef*>(text.data()), (uInt)text.size()))) +
           "\n";
}

// A catalog that announces its check is read only when the check holds and
// nothing follows it; one without the check reads as before.
TEST_F(CatalogReaderTest, CheckedCatalogsReadOnlyWhenTheirCheckHolds)
{
    const std::string body = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\nCHECK CRC32\n"
                             "1&10&0&33188&/data/a.txt\n2&20&0&33188&/data/b.txt\n";
    const std::string sound = WithCheck(body);
    struct Case {
        const char* what;
        std::string text;
        int read;
    };
    std::string changed = sound;
    changed[body.find("10&")] = '9';
    const Case cases[] = {
        {"sound", sound, 1},
        {"written before the check", "VERSION 2\n1&10&0&33188&/data/a.txt\n2&20&0&33188&/data/b.txt\n", 1},
        {"an entry changed", changed, 0},
        {"its CRC32 line lost", body, 0},
        {"its announcement lost", WithCheck(body).replace(body.find("CHECK"), 5, "CHECX"), 0},
        {"a line after the check", sound + "3&30&0&33188&/data/c.txt\n", 0},
        {"the check in capitals", body + "CRC32 " + [&] {
             std::string hex = WithCheck(body).substr(body.size() + 6, 8);
             for (char& c : hex)
                 c = (char)toupper(c);
             return hex;
         }() + "\n", 0},
        {"the check without its line end", sound.substr(0, sound.size() - 1), 0},
        // A change that puts a '&' in the version line would make the rest an
        // older catalog, whose check lines are passed over; one in both check
        // lines (a repeated string in the compressed text) leaves none.
        {"the version line with a field", "VES7&EcE 2" + sound.substr(9), 0},
        {"both check lines with a field",
         [&] {
             std::string text = sound;
             text.replace(text.find("CHECK CRC32"), 11, "CHECK CR04&");
             text.replace(text.rfind("CRC32 "), 6, "CR04& ");
             return text;
         }(),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CBackedFilesList list;
        list.Reset(nullptr);
        EXPECT_EQ(c.read, Read(list, Catalog("c.cat", c.text), "set_20260101_1200.zip.z000", 1));
        EXPECT_EQ(c.read ? 2 : 0, list.GetFileCount());
        EXPECT_EQ(c.read ? 0u : 1u, list.GetUnreadCatalogs().size());
        if (!c.read && !list.GetUnreadCatalogs().empty()) {
            EXPECT_EQ(CBackedFilesList::CATALOG_DAMAGED, list.GetUnreadCatalogs()[0].reason);
        }
    }
}

// A catalog holds at least its first line whole, and one that names its
// archive is read only under that archive's name; lines this reader does not
// know are passed over once the check is announced (it covers them), and
// make a catalog damaged before that.
TEST_F(CatalogReaderTest, EmptyCatalogsAndCatalogsOfAnotherArchiveAreDamaged)
{
    const std::string archive = "set_20260101_1200.zip.z001";
    const std::string head = "VERSION 2\nSETID 0123456789abcdef0123456789abcdef\nCHECK CRC32\n";
    const std::string entries = "1&10&0&33188&/data/a.txt\n2&20&0&33188&/data/b.txt\n";
    const int OTHER = CBackedFilesList::CATALOG_OTHER_ARCHIVE, EMPTY = CBackedFilesList::CATALOG_EMPTY,
              DAMAGED = CBackedFilesList::CATALOG_DAMAGED;
    struct Case {
        const char* what;
        std::string file;       // compressed unless raw
        bool raw;
        int reason;             // 0: reads
        int files;
        const char* recorded;   // the archive an OTHER_ARCHIVE catalog names
    };
    const Case cases[] = {
        {"an empty file", "", true, EMPTY, 0, ""},
        {"a zlib header alone", "\x78\xda", true, EMPTY, 0, ""},
        {"an empty text", "", false, EMPTY, 0, ""},
        {"a version line that does not end", "VERSION 2", false, EMPTY, 0, ""},
        {"an older catalog's entry that does not end", "1&10&/data/a.txt", false, EMPTY, 0, ""},
        {"an older catalog of nothing", "VERSION 2\n", false, 0, 0, ""},
        {"its own name", WithCheck(head + "ARCHIVE " + archive + "\n" + entries), false, 0, 2, ""},
        {"no name (written before the line)", WithCheck(head + entries), false, 0, 2, ""},
        {"another volume's name", WithCheck(head + "ARCHIVE set_20260101_1200.zip.z000\n" + entries), false, OTHER,
         0, "set_20260101_1200.zip.z000"},
        {"another run's name", WithCheck(head + "ARCHIVE set_20260101_1203.zip.z001\n" + entries), false, OTHER, 0,
         "set_20260101_1203.zip.z001"},
        {"a coded name of another set", WithCheck(head + "ARCHIVE s%26t_20260101_1200.zip.z001\n" + entries), false,
         OTHER, 0, "s&t_20260101_1200.zip.z001"},
        {"a name coded wrongly", WithCheck(head + "ARCHIVE set_2026%2\n" + entries), false, DAMAGED, 0, ""},
        {"two names", WithCheck(head + "ARCHIVE " + archive + "\nARCHIVE " + archive + "\n" + entries), false,
         DAMAGED, 0, ""},
        {"a line of a later build", WithCheck(head + "ARCHIVE " + archive + "\nSOMETHING NEW 12\n" + entries), false, 0,
         2, ""},
        {"an unknown line before the check", WithCheck("VERSION 2\nSOMETHING NEW\nCHECK CRC32\n" + entries), false,
         DAMAGED, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = ScratchPath("c.cat");
        if (c.raw)
            WriteFile(path, c.file);
        else
            path = Catalog("c.cat", c.file);
        CBackedFilesList list;
        list.Reset(nullptr);
        EXPECT_EQ(c.reason == 0 ? 1 : 0, Read(list, path, archive.c_str(), 1));
        EXPECT_EQ(c.files, list.GetFileCount());
        EXPECT_EQ(c.reason == 0 ? 1 : 0, list.GetArchiveCount());
        ASSERT_EQ(c.reason == 0 ? 0u : 1u, list.GetUnreadCatalogs().size());
        if (c.reason != 0) {
            EXPECT_EQ(c.reason, list.GetUnreadCatalogs()[0].reason);
            EXPECT_EQ(std::string(c.recorded), std::string(list.GetUnreadCatalogs()[0].recordedArchive.GetText()));
        }
        // The download's check says the same, and why.
        int reason = -1;
        KString recorded;
        EXPECT_EQ(c.reason == 0 ? 1 : 0, IsCatalogFileWhole(path.c_str(), archive.c_str(), &reason, &recorded));
        EXPECT_EQ(c.reason, reason);
        EXPECT_EQ(std::string(c.recorded), std::string(recorded.GetText()));
    }
    // The identity a catalog records goes into its archive record.
    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, Read(list, Catalog("c.cat", WithCheck(head + entries)), archive.c_str(), 1));
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", GetArchiveRecordIdentity(list.GetArchive(0)));
    // Where only one set's runs are wanted, another set's catalog is left
    // out without an error.
    list.Reset(nullptr);
    list.KeepOnlyIdentity("fedcba9876543210fedcba9876543210");
    EXPECT_EQ(2, Read(list, Catalog("c.cat", WithCheck(head + entries)), archive.c_str(), 1));
    EXPECT_EQ(0, list.GetFileCount());
    EXPECT_EQ(0, list.GetArchiveCount());
    EXPECT_TRUE(list.GetUnreadCatalogs().empty());
    EXPECT_EQ(1, Read(list, Catalog("c.cat", "VERSION 2\n" + entries), archive.c_str(), 1));
    EXPECT_EQ(2, list.GetFileCount());
}

// The run-state lines of a run's volume catalogs: a run none of whose
// catalogs is its last volume did not finish, and a file whose piece goes on
// in a volume whose catalog is not there is cut short in that run. Catalogs
// without the check are not trusted with these lines.
TEST_F(CatalogReaderTest, VolumeCatalogsTellUnfinishedRunsAndCutFiles)
{
    const std::string run = "set_20260101_1200.zip";
    auto volume = [&](const std::string& entries, const std::string& state, bool checked = true) {
        std::string text = "VERSION 2\n" + std::string(checked ? "CHECK CRC32\n" : "") + entries + state;
        return checked ? WithCheck(text) : text;
    };
    const std::string first = volume("5&10000000&0&33188&/big\n", "VOLUME MORE\nPIECE CONTINUES\n");
    const std::string middle = volume("5&10000000&0&33188&/big.dvpatch\n", "VOLUME MORE\nPIECE CONTINUES\n");
    const std::string end = volume("5&700&0&33188&/big.dvpatch\n", "VOLUME MORE\n");
    const std::string last = volume("5&9&0&33188&/small\n", "VOLUME LAST\n");
    struct Case {
        const char* what;
        std::vector<std::string> volumes;   // z000, z001, ...; "" for one not there
        int unfinished;
        int cut;
    };
    const Case cases[] = {
        {"finished", {first, middle, end, last}, 0, 0},
        {"killed after its first volume", {first}, 1, 1},
        {"killed inside the file's third piece", {first, middle}, 1, 1},
        {"killed after the file was whole", {first, middle, end}, 1, 0},
        {"a middle volume's catalog missing", {first, "", end, last}, 0, 1},
        {"a middle volume sent without run state",
         {first, volume("5&10000000&0&33188&/big.dvpatch\n", ""), end, last}, 0, 0},
        {"catalogs written before the check",
         {volume("5&10000000&0&33188&/big\n", "VOLUME MORE\nPIECE CONTINUES\n", false)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CBackedFilesList list;
        list.Reset(nullptr);
        for (size_t i = 0; i < c.volumes.size(); ++i) {
            if (c.volumes[i].empty())
                continue;
            char name[64];
            snprintf(name, sizeof name, "%s.z%03zu", run.c_str(), i);
            ASSERT_EQ(1, Read(list, Catalog(std::string(name) + ".cat", c.volumes[i]), name, 1767268800));
        }
        list.JudgeRunsFromCatalogs();
        EXPECT_EQ(c.unfinished, list.IsUnfinishedAt(1767268800));
        EXPECT_EQ(0, list.IsUnfinishedAt(1767268860));
        const CBackedUpFileInfo* big = list.FindFile("/big");
        ASSERT_NE(nullptr, big);
        for (const CBackedFileVersionInfo* v = big->FirstVersion(); v; v = v->Next())
            EXPECT_EQ(c.cut, (int)v->cutShort);
    }
}

}  // namespace
