// Writing catalogs: the line format, the compressed file as python's zlib
// sees it, and the catalog of an archive.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/CatalogFile.h"
#include "engine/CatalogReader.h"
#include "engine/FileSecurity.h"
#include "engine/FileSelection.h"
#include "engine/FilesToBackup.h"
#include "foundation/KStringArray.h"
#include "support/TestEnv.h"
#include "ZipTestUtil.h"

using testenv::Quote;

namespace {

class CatalogFormatTest : public testenv::SandboxTest {
protected:
    // The text of a compressed catalog as python's zlib.decompressobj reads
    // it (the stream has no end: decompress() without flush of a final block).
    std::string PythonText(const std::string& path)
    {
        std::string out;
        int rc = testenv::Run("python3 -c " +
                                  Quote("import sys,zlib\n"
                                        "d=zlib.decompressobj()\n"
                                        "t=d.decompress(open(sys.argv[1],'rb').read())\n"
                                        "sys.stdout.buffer.write(t)\n") +
                                  " " + Quote(path) + " 2>&1",
                              &out);
        EXPECT_EQ(0, rc) << out;
        return out;
    }

    // text followed by its CRC32 line, as a catalog ends.
    static std::string WithCheck(const std::string& text)
    {
        char line[32];
        snprintf(line, sizeof line, "CRC32 %08lx\n",
                 crc32(0L, reinterpret_cast<const Bytef*>(text.data()), (uInt)text.size()));
        return text + line;
    }
};

TEST_F(CatalogFormatTest, LinesHoldAllSixtyFourBitsAndTheNameLast)
{
    struct Case {
        uint64_t time;
        uint64_t size;
        uint32_t kind;
        uint32_t mode;
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {1079343000, 5000000000ull, 0, 0100644, "/home/a.txt", "1079343000&5000000000&0&33188&/home/a.txt"},
        {(uint64_t)-86400, 0, 1, 0120777, "/l&n&k", "18446744073709465216&0&1&41471&/l&n&k"},
        {0, 12, 4, 0, "", "0&12&4&0&"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line, std::string(FormatCatalogLine(c.time, c.size, c.kind, c.mode, c.name)));

    CFileToBackupInfo file;
    file.status.st_mtime = -5;
    file.status.st_size = 4294967296 + 7;
    file.status.st_mode = 0100600;
    EXPECT_EQ("18446744073709551611&4294967303&0&33152&/f", std::string(FormatCatalogLineFor(&file, "/f")));

    time_t before = time(nullptr);
    KString line = FormatCatalogLineFor(nullptr, "/gone");
    time_t after = time(nullptr);
    KStringArray fields;
    line.Split(fields, '&');
    ASSERT_EQ(5, fields.GetSize());
    EXPECT_GE(KStrToInt64(fields.GetAt(0)), (int64_t)before);
    EXPECT_LE(KStrToInt64(fields.GetAt(0)), (int64_t)after);
    EXPECT_EQ("0&4&0&/gone", std::string(line).substr(line.Find('&') + 1));
}

TEST_F(CatalogFormatTest, SavedCatalogIsCompressedVersionTwoText)
{
    KStringArray lines;
    lines.SetAtExtend(0, FormatCatalogLine(1, 2, 0, 0100644, "/a&b"));
    lines.SetAtExtend(1, FormatCatalogLine(3, 4, 4, 0, "/c/"));
    std::string path = ScratchPath("list.cat");
    ASSERT_EQ(1, SaveCatalogFile(lines, path.c_str()));
    EXPECT_EQ(WithCheck("VERSION 2\nCHECK CRC32\n1&2&0&33188&/a&b\n3&4&4&0&/c/\n"), PythonText(path));
    // The caller's array now starts with the version and check lines.
    ASSERT_EQ(4, lines.GetSize());
    EXPECT_EQ("VERSION 2", std::string(lines.GetAt(0)));

    // A line break cannot stand in a line: nothing is written.
    KStringArray bad;
    bad.SetAtExtend(0, FormatCatalogLine(1, 2, 0, 0, "/a\nb"));
    std::string badPath = ScratchPath("bad.cat");
    EXPECT_EQ(0, SaveCatalogFile(bad, badPath.c_str()));
    EXPECT_FALSE(testenv::Exists(badPath));
}

TEST_F(CatalogFormatTest, CreateAndFinishWriteTheFileAndRemoveTheText)
{
    std::string text = ScratchPath("catalog.txt"), path = ScratchPath("out/archive.zip.cat");
    FILE* file = CreateCatalogFile(text.c_str());
    ASSERT_NE(nullptr, file);
    fputs(FormatCatalogLine(7, 8, 2, 0100755, "/x"), file);
    fputs("\n", file);
    ASSERT_EQ(1, FinishCatalogFile(file, text.c_str(), path.c_str()));
    EXPECT_FALSE(testenv::Exists(text));
    EXPECT_EQ(WithCheck("VERSION 2\nCHECK CRC32\n7&8&2&33261&/x\n"), PythonText(path));
    EXPECT_EQ(nullptr, CreateCatalogFile(ScratchPath("no/such/folder/x").c_str()));
}

TEST_F(CatalogFormatTest, CatalogOfAnArchiveLeavesOutTheSetEntries)
{
    std::vector<ziptest::Entry> entries(5);
    entries[0].name = "vxinfo.dsc";
    entries[1].name = "home/user/a&b.txt";
    entries[1].data = std::string(1000, 'a');
    entries[1].time = 1079343000;
    entries[2].name = "home/user/link";
    entries[2].internalAttributes = 1;
    entries[2].externalAttributes = 0120777;
    entries[2].time = -3600;
    entries[3].name = "home/user/";
    entries[3].externalAttributes = 040755;
    entries[3].time = 3000000000;   // wide time field
    entries[4].name = "vxinfo.sec";
    std::string archive = ScratchPath("set_20040315_0930.zip");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    std::string catalog = ScratchPath("set_20040315_0930.zip.cat");
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str()));
    EXPECT_EQ(WithCheck("VERSION 2\n"
                        "CHECK CRC32\n"
                        "1079343000&1000&0&33188&home/user/a&b.txt\n"
                        "18446744073709548016&0&1&41471&home/user/link\n"
                        "3000000000&0&0&16877&home/user/\n"),
              PythonText(catalog));

    // Only the set entries: the version line alone.
    std::vector<ziptest::Entry> setOnly = {entries[0], entries[4]};
    ASSERT_EQ("", ziptest::WriteArchive(archive, setOnly));
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str()));
    EXPECT_EQ(WithCheck("VERSION 2\nCHECK CRC32\n"), PythonText(catalog));

    // A name with a line break, or no archive at all: no catalog.
    std::vector<ziptest::Entry> broken(1);
    broken[0].name = "bad\nname";
    ASSERT_EQ("", ziptest::WriteArchive(archive, broken));
    std::string none = ScratchPath("none.cat");
    EXPECT_EQ(0, MakeArchiveCatalog(archive.c_str(), none.c_str()));
    EXPECT_EQ(0, MakeArchiveCatalog(ScratchPath("missing.zip").c_str(), none.c_str()));
    EXPECT_FALSE(testenv::Exists(none));
}

// The catalog of a volume names its archive in a line inside its check,
// coded so that it holds no '&' and no line break; a reader that follows the
// format's rule for lines without '&' (an older build's reader) passes over
// it and reads the same entries.
TEST_F(CatalogFormatTest, TheArchiveLineNamesTheVolumeAndOlderReadersPassOverIt)
{
    std::vector<ziptest::Entry> entries(2);
    entries[0].name = "vxinfo.dsc";
    entries[1].name = "home/user/a&b.txt";
    entries[1].data = std::string(1000, 'a');
    entries[1].time = 1079343000;
    std::string archive = ScratchPath("volume.zip");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    const std::string name = "50%&off\tset_20040315_0930.zip.z001";
    std::string catalog = ScratchPath("volume.cat");
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str(), "0123456789abcdef0123456789abcdef",
                                    CATALOG_VOLUME_LAST | CATALOG_RUN_FULL, name.c_str()));
    const std::string text = PythonText(catalog);
    EXPECT_EQ(WithCheck("VERSION 2\n"
                        "SETID 0123456789abcdef0123456789abcdef\n"
                        "CHECK CRC32\n"
                        "ARCHIVE 50%25%26off%09set_20040315_0930.zip.z001\n"
                        "RUN FULL\n"
                        "1079343000&1000&0&33188&home/user/a&b.txt\n"
                        "VOLUME LAST\n"),
              text);
    // The rule of every reader since the first: a line is an entry when it
    // holds the fields ('&'), the name last; any other line is passed over.
    testenv::WriteFile(ScratchPath("volume.txt"), text);
    std::string older;
    ASSERT_EQ(0, testenv::Run("python3 -c " +
                                  Quote("import sys\n"
                                        "for line in open(sys.argv[1], 'rb').read().decode().split('\\n')[1:]:\n"
                                        "    if '&' in line: print(line.split('&', 4))\n") +
                                  " " + Quote(ScratchPath("volume.txt")) + " 2>&1",
                              &older))
        << older;
    EXPECT_EQ("['1079343000', '1000', '0', '33188', 'home/user/a&b.txt']\n", older);

    // This build reads it under its own name only.
    CBackedFilesList list;
    list.Reset(nullptr);
    EXPECT_EQ(1, list.ReadCatalogFile(catalog.c_str(), name.c_str(), 1));
    EXPECT_EQ(0, list.ReadCatalogFile(catalog.c_str(), "50%&off\tset_20040315_0930.zip.z000", 1));
    ASSERT_EQ(1u, list.GetUnreadCatalogs().size());
    EXPECT_EQ(name, std::string(list.GetUnreadCatalogs()[0].recordedArchive.GetText()));

    // Names coded and read back; texts that are no coding.
    for (const char* plain : {"set_20040315_0930.zip.z000", "a&b%c", "\x01\x1f\x7f", "caf\xc3\xa9 \"x\"", ""}) {
        KString back;
        KString coded = EncodeCatalogArchiveName(plain);
        EXPECT_EQ(nullptr, std::strpbrk(coded.GetText(), "&\r\n")) << plain;
        ASSERT_EQ(1, DecodeCatalogArchiveName(coded, &back)) << plain;
        EXPECT_STREQ(plain, back.GetText());
    }
    for (const char* bad : {"a&b", "%", "%4", "%zz", "%2f", "%00", "tab\there"}) {
        KString back;
        EXPECT_EQ(0, DecodeCatalogArchiveName(bad, &back)) << bad;
    }
}

// A queued volume's catalog made the catalog of the name the volume goes
// under instead: only its ARCHIVE line and its check change, it reads
// whole under the new name and no longer under the old one, and a damaged
// catalog is left as it is.
TEST_F(CatalogFormatTest, ARenamedCatalogNamesItsNewArchiveAndReadsWhole)
{
    std::vector<ziptest::Entry> entries(2);
    entries[0].name = "vxinfo.dsc";
    entries[1].name = "home/user/notes.txt";
    entries[1].data = "notes\n";
    entries[1].time = 1079343000;
    std::string archive = ScratchPath("volume.zip");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    const std::string old = "set_20040315_0930.zip.z000";
    const std::string renamed = "set&co_20040315_0931.zip.z000";
    std::string catalog = ScratchPath("volume.cat");
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str(), "0123456789abcdef0123456789abcdef",
                                    CATALOG_VOLUME_MORE, old.c_str()));
    ASSERT_EQ(1, RenameCatalogArchive(catalog.c_str(), renamed.c_str()));
    EXPECT_EQ(WithCheck("VERSION 2\n"
                        "SETID 0123456789abcdef0123456789abcdef\n"
                        "CHECK CRC32\n"
                        "ARCHIVE set%26co_20040315_0931.zip.z000\n"
                        "1079343000&6&0&33188&home/user/notes.txt\n"
                        "VOLUME MORE\n"),
              PythonText(catalog));
    EXPECT_EQ(1, IsCatalogFileWhole(catalog.c_str(), renamed.c_str()));
    EXPECT_EQ(0, IsCatalogFileWhole(catalog.c_str(), old.c_str()));

    const std::string damaged = ScratchPath("damaged.cat");
    std::string bytes = testenv::ReadFile(catalog);
    bytes[bytes.size() / 2] ^= 0x40;
    testenv::WriteFile(damaged, bytes);
    EXPECT_EQ(0, RenameCatalogArchive(damaged.c_str(), old.c_str()));
    EXPECT_EQ(bytes, testenv::ReadFile(damaged));
}

// A delta entry that records the size of the file it rebuilds keeps it
// through the catalog: its size field goes on with '+' and that size, which
// the backed-up files list reads back; the delta's own size stays first, where
// a reader that does not know the addition takes it.
TEST_F(CatalogFormatTest, DeltaEntriesKeepTheSizeOfTheFileTheyRebuild)
{
    unsigned char field[ZIP_EXTRA_FILE_SIZE_LENGTH];
    PutZipFileSizeExtra(field, field + sizeof(field), 5871);
    std::vector<ziptest::Entry> entries = {
        ziptest::MakeEntry("home/a.txt.dvpatch", std::string(86, 'd'), 0, 0100644, 1079343000),
        ziptest::MakeEntry("home/b.txt.dvpatch", std::string(20, 'd'), 0, 0100644, 1079343000),
        ziptest::MakeEntry("home/c.txt", std::string(30, 'c'), 0, 0100644, 1079343000),
    };
    const std::string archive = ScratchPath("set_20040315_0930.zip");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries, nullptr, 0,
                                        {std::string((const char*)field, sizeof(field))}));
    const std::string catalog = ScratchPath("set_20040315_0930.zip.cat");
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str()));
    EXPECT_EQ(WithCheck("VERSION 2\n"
                        "CHECK CRC32\n"
                        "1079343000&86+5871&0&33188&home/a.txt.dvpatch\n"
                        "1079343000&20&0&33188&home/b.txt.dvpatch\n"
                        "1079343000&30&0&33188&home/c.txt\n"),
              PythonText(catalog));

    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.ReadCatalogFile(catalog.c_str(), "set_20040315_0930.zip", 1079343000));
    const CBackedUpFileInfo* a = list.FindFile("home/a.txt");
    const CBackedUpFileInfo* b = list.FindFile("home/b.txt");
    const CBackedUpFileInfo* c = list.FindFile("home/c.txt");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(1, a->LastVersion()->isDelta);
    EXPECT_EQ(86u, a->LastVersion()->Size());
    EXPECT_EQ(1, a->LastVersion()->hasFileSize);
    EXPECT_EQ(5871u, a->LastVersion()->FileSize());
    EXPECT_EQ(20u, b->LastVersion()->Size());
    EXPECT_EQ(0, b->LastVersion()->hasFileSize);
    EXPECT_EQ(0, c->LastVersion()->hasFileSize);

    struct Case {
        const char* field;
        uint64_t size;
        uint64_t fileSize;
        int found;
    };
    const Case cases[] = {
        {"86", 86, 0, 0},         {"86+5871", 86, 5871, 1}, {" 7+0", 7, 0, 1},
        {"86+", 86, 0, 0},        {"86+-3", 86, 0, 0},      {"", 0, 0, 0},
        {"18446744073709551615+18446744073709551615", UINT64_MAX, UINT64_MAX, 1},
    };
    for (const Case& k : cases) {
        uint64_t size = 1, fileSize = 1;
        EXPECT_EQ(k.found, ParseCatalogSizeField(k.field, &size, &fileSize)) << k.field;
        EXPECT_EQ(k.size, size) << k.field;
        EXPECT_EQ(k.fileSize, fileSize) << k.field;
    }
}

}  // namespace

namespace {

// The owners an archive's "vxinfo.sec" records go into its catalog as OWNER
// lines in front of the entries they own (a delta's under the name of the
// file it rebuilds), written where the owner changes: a reader of the
// earlier builds' rule passes over them and reads the same entries, this
// build reads both, and an incremental run compares them, and the
// permission bits, with a file's status now; a version that records no
// owner or no mode compares neither.
TEST_F(CatalogFormatTest, OwnersGoInLinesOfTheirOwnAndChangesOfModeOrOwnerAreChanges)
{
    CFileSecurityManager owners;
    struct stat st = {};
    st.st_uid = 0;
    st.st_gid = 0;
    ASSERT_EQ(1, owners.AddFile("/home/a.txt", &st));
    st.st_uid = 54321;   // ids without a name here: kept by number
    st.st_gid = 54322;
    ASSERT_EQ(1, owners.AddFile("/home/b.txt", &st));
    ASSERT_EQ(1, owners.AddFile("/home/a2.txt", &st));
    const std::string security = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, owners.WriteFile(security.c_str()));

    std::vector<ziptest::Entry> entries = {
        ziptest::MakeEntry("vxinfo.dsc", "set"),
        ziptest::MakeEntry("/home/a.txt", "a", 0, 0100600),
        ziptest::MakeEntry("/home/b.txt.dvpatch", "delta", 0, 0100640),
        ziptest::MakeEntry("/home/a2.txt", "a2", 0, 0100600),
        ziptest::MakeEntry("/home/c.txt", "c", 0, 0100644),
        ziptest::MakeEntry("vxinfo.sec", testenv::ReadFile(security)),
    };
    const std::string archive = ScratchPath("volume.zip"), catalog = ScratchPath("volume.cat");
    ASSERT_EQ("", ziptest::WriteArchive(archive, entries));
    ASSERT_EQ(1, MakeArchiveCatalog(archive.c_str(), catalog.c_str(), "0123456789abcdef0123456789abcdef",
                                    CATALOG_VOLUME_LAST, "set_20040315_0930.zip"));
    const std::string text = PythonText(catalog);
    EXPECT_EQ(WithCheck("VERSION 2\n"
                        "SETID 0123456789abcdef0123456789abcdef\n"
                        "CHECK CRC32\n"
                        "ARCHIVE set_20040315_0930.zip\n"
                        "OWNER 0 0\n"
                        "1500000000&1&0&33152&/home/a.txt\n"
                        "OWNER 54321 54322\n"
                        "1500000000&5&0&33184&/home/b.txt.dvpatch\n"
                        "1500000000&2&0&33152&/home/a2.txt\n"
                        "OWNER NONE\n"
                        "1500000000&1&0&33188&/home/c.txt\n"
                        "VOLUME LAST\n"),
              text);
    // The rule of every reader since the first: a line is an entry when it
    // holds the fields ('&'); the earlier builds pass over any other line
    // after CHECK CRC32.
    testenv::WriteFile(ScratchPath("volume.txt"), text);
    std::string older;
    ASSERT_EQ(0, testenv::Run("python3 -c " +
                                  Quote("import sys\n"
                                        "for line in open(sys.argv[1], 'rb').read().decode().split('\\n')[1:]:\n"
                                        "    if '&' in line: print(line.split('&', 4)[3])\n") +
                                  " " + Quote(ScratchPath("volume.txt")) + " 2>&1",
                              &older))
        << older;
    EXPECT_EQ("33152\n33184\n33152\n33188\n", older);

    CBackedFilesList list;
    list.Reset(nullptr);
    ASSERT_EQ(1, list.ReadCatalogFile(catalog.c_str(), "set_20040315_0930.zip", 1));
    // OWNER lines in front of the check are no part of the format: damaged.
    const std::string early = ScratchPath("early.cat");
    ASSERT_EQ(0, testenv::Run("python3 -c " +
                              Quote("import sys, zlib\n"
                                    "open(sys.argv[1], 'wb').write(zlib.compress(b'VERSION 2\\nOWNER 0 0\\n1&1&0&33188&/x\\n'))\n") +
                              " " + Quote(early)));
    CBackedFilesList other;
    other.Reset(nullptr);
    EXPECT_EQ(0, other.ReadCatalogFile(early.c_str(), "", 1));
    // A version of a catalog of the first builds: no mode, no owner.
    ASSERT_EQ(1, list.AddArchiveRecord("old.zip", 2));
    CZipEntryInfo old;
    std::strcpy(old.nameBuffer, "/home/old.txt");
    old.externalAttributes = 0;
    ASSERT_EQ(1, list.AddEntry(old));

    struct Case {
        const char* path;
        mode_t mode;
        uid_t user;
        gid_t group;
        int changed;
    } cases[] = {
        {"/home/a.txt", 0100600, 0, 0, 0},
        {"/home/a.txt", 0100644, 0, 0, 1},        // permissions alone
        {"/home/a.txt", 0104600, 0, 0, 1},        // set-user-ID alone
        {"/home/a.txt", 0100600, 1000, 0, 1},     // owner alone
        {"/home/a.txt", 0100600, 0, 1000, 1},     // group alone
        {"/home/b.txt", 0100640, 54321, 54322, 0},
        {"/home/b.txt", 0100640, 0, 54322, 1},
        {"/home/a2.txt", 0100600, 54321, 54322, 0},
        {"/home/a2.txt", 0100600, 0, 0, 1},
        {"/home/c.txt", 0100644, 1000, 1000, 0},  // no owner recorded
        {"/home/c.txt", 0100664, 0, 0, 1},
        {"/home/old.txt", 0100600, 1000, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode) + " " + std::to_string(c.user));
        CBackedUpFileInfo* file = list.FindFile(c.path);
        ASSERT_NE(nullptr, file);
        struct stat now = {};
        now.st_mode = c.mode;
        now.st_uid = c.user;
        now.st_gid = c.group;
        EXPECT_EQ(c.changed, HasNewModeOrOwner(*file->LastVersion(), now));
    }
}

}  // namespace
