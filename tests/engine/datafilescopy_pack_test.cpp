// The repair information: which data files are packed, the pack's bytes,
// putting the files back (and refusing damaged or hostile packs).
#include <unistd.h>

#include <string>
#include <vector>

#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/SetDatabase.h"
#include "backupset/SetFolders.h"
#include "engine/DataFilesCopy.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"

using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// The shift and the narrowing cast pick one byte at a time, lowest first, so the result does not
// depend on the byte order of the machine: 5000 (0x1388) becomes 88 13 00 00.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[(size_t)i] = (char)(v >> (8 * i));
    return s;
}

// One pack entry: path length, path, data length, data. Neither string has a terminator, so a
// reader depends on the two lengths; Entry("/x/a.dat", "a") takes 4 + 8 + 4 + 1 = 17 bytes.
std::string Entry(const std::string& path, const std::string& data)
{
    return Le32((uint32_t)path.size()) + path + Le32((uint32_t)data.size()) + data;
}

// The two marks differ in their first byte alone. The first opens a pack whose entries hold plain
// data, the second one whose entries are compressed singly, see PackWithCompressedEntries.
const std::string kMagic("\x37\xAF\x91\xE4", 4);
const std::string kMagicCompressed("\x34\xAF\x91\xE4", 4);

}  // namespace

// Points the process-wide store, configuration and program paths at folders of the test, so that
// packing and unpacking touch no real files, and resets them afterwards.
class RepairPack : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        g_SetStorePath = GetDataFilePath("vxinfo.dat");
        g_ConfDatPath = GetDataFilePath("conf.dat");
        // The program folder is a folder of the test's own.
        programFolder = ScratchPath("program");
        MakePath(programFolder.c_str());
        // Read before SetProgramPath replaces it; taken later, TearDown would put back the test's
        // own path.
        savedProgram = std::string(GetProgramPath());
        WriteFile(programFolder + "/backup-console", "");
        ASSERT_EQ(SetProgramPath((programFolder + "/backup-console").c_str()), 1);
    }
    // Undoes SetUp in reverse, with the base class last. The program path outlives the fixture, so
    // without this a later test would still see the scratch folder.
    void TearDown() override
    {
        SetProgramPath(savedProgram.c_str());
        g_SetStorePath.Empty();
        g_ConfDatPath.Empty();
        SandboxTest::TearDown();
    }

    // Compresses a raw pack into a repair file.
    std::string MakeRepairFile(const std::string& raw)
    {
        // The scratch names are fixed, so a second call overwrites the first repair file: use the
        // returned file before making another. The check is an EXPECT because ASSERT macros cannot
        // be used in a function that returns a value.
        std::string plain = ScratchPath("raw.pack");
        std::string packed = ScratchPath("crafted.rep");
        WriteFile(plain, raw);
        EXPECT_EQ(CompressFile(plain.c_str(), packed.c_str(), nullptr), 1);
        return packed;
    }

    // The decompressed pack of a repair file.
    std::string RawPack(const std::string& repair)
    {
        // The bytes are returned by value, so they stay valid when the next call overwrites the
        // scratch file.
        std::string plain = ScratchPath("unpacked.raw");
        EXPECT_EQ(DecompressFile(repair.c_str(), plain.c_str(), nullptr), 1);
        return ReadFile(plain);
    }

    std::string Data(const char* name) { return std::string(GetDataFilePath(name)); }

    std::string programFolder;
    std::string savedProgram;
};

TEST_F(RepairPack, FileListInPackOrder)
{
    // None of the listed files exists yet, and files that do not exist are left out of the list.
    KStringArray list;
    GetConfigurationFileList(list);
    EXPECT_EQ(list.GetSize(), 0);

    // Two sets: only the tape set's catalogs and labels are packed.
    CDirInfo tape;
    tape.Desc = "Tape Set";
    tape.ArxFileName = "/backup/Tape Set.zip";
    tape.m_StorageInfo.storageType = STORAGE_TAPE;
    tape.m_StorageInfo.TapeDeviceName = "/dev/nst0";
    // Saving also creates vxinfo.dat, which heads the expected list although the test never writes
    // it directly.
    ASSERT_EQ(tape.SaveToStore(), 1) << tape.GetLastSaveError().GetText();
    CDirInfo disk;
    disk.Desc = "Disk Set";
    disk.ArxFileName = "/backup/Disk Set.zip";
    disk.m_StorageInfo.storageType = STORAGE_DISK;
    disk.m_StorageInfo.cdFileName = "/mnt/disk/";
    ASSERT_EQ(disk.SaveToStore(), 1) << disk.GetLastSaveError().GetText();
    // Both sets get the same files, so the storage type decides what is listed. The b catalog is
    // written before the a catalog to show that the list is sorted, and notes.txt must not appear.
    for (CDirInfo* s : {&tape, &disk}) {
        std::string folder = std::string(s->GetCatalogFolder());
        MakePath(folder.c_str());
        WriteFile(folder + "/b_20260102_1200.zip.cat", "b");
        WriteFile(folder + "/a_20260101_1200.zip.cat", "a");
        WriteFile(folder + "/notes.txt", "n");
        WriteFile(std::string(s->GetLabelsFilePath()), "labels");
    }
    // Written in the reverse of the expected order, so a list that merely followed creation order
    // would fail.
    for (const char* name : {"bsgroups.dat", "hints.dat", "conf.dat", "hotkeys.dat", "filetype.dat"})
        WriteFile(Data(name), name);
    WriteFile(programFolder + "/z.vxt", "t");
    WriteFile(programFolder + "/b.vxl", "l");
    WriteFile(programFolder + "/a.vxl", "l");

    GetConfigurationFileList(list);
    std::string tapeFolder = std::string(tape.GetCatalogFolder());
    // The folder may come with or without its final slash; the expected paths need exactly one.
    tapeFolder = tapeFolder.back() == '/' ? tapeFolder : tapeFolder + "/";
    std::vector<std::string> expected = {
        Data("vxinfo.dat"),
        Data("filetype.dat"),
        Data("hotkeys.dat"),
        Data("conf.dat"),
        Data("hints.dat"),
        Data("bsgroups.dat"),
        programFolder + "/a.vxl",
        programFolder + "/b.vxl",
        programFolder + "/z.vxt",
        tapeFolder + "a_20260101_1200.zip.cat",
        tapeFolder + "b_20260102_1200.zip.cat",
        std::string(tape.GetLabelsFilePath()),
    };
    std::vector<std::string> got;
    for (int i = 0; i < list.GetSize(); i++)
        got.push_back(std::string(list[i]));
    // Comparing whole vectors catches a missing file, an extra one such as backup-console, and a
    // wrong order.
    EXPECT_EQ(got, expected);
}

TEST_F(RepairPack, PackBytesAndEmptyPack)
{
    CBackupRestoreConfiguration config;
    // Having nothing to pack is no failure: the result is still a file, holding just the four
    // bytes of the mark. An empty path is what reports failure.
    KString empty = config.PackRepairInformation();
    ASSERT_FALSE(empty.IsEmpty());
    EXPECT_EQ(RawPack(std::string(empty)), kMagic);
    RemoveFile(empty);

    WriteFile(Data("hotkeys.dat"), "K1");
    // The explicit length 3 keeps the leading zero byte; built from the bare literal, the string
    // would be empty and binary data would go untested.
    WriteFile(Data("hints.dat"), std::string("\0\1\2", 3));
    KString packed = config.PackRepairInformation();
    ASSERT_FALSE(packed.IsEmpty());
    EXPECT_EQ(RawPack(std::string(packed)),
              kMagic + Entry(Data("hotkeys.dat"), "K1") + Entry(Data("hints.dat"), std::string("\0\1\2", 3)));
    RemoveFile(packed);
}

TEST_F(RepairPack, UnpackPutsFilesBackByTheirFlags)
{
    CDirInfo set;
    set.Desc = "Stored";
    set.ArxFileName = "/backup/Stored.zip";
    set.m_StorageInfo.storageType = STORAGE_TAPE;
    set.m_StorageInfo.TapeDeviceName = "/dev/nst0";
    ASSERT_EQ(set.SaveToStore(), 1);
    // Kept in memory because the loop below deletes the file before each unpacking.
    std::string store = ReadFile(Data("vxinfo.dat"));
    std::string catalog = std::string(set.GetCatalogFilePath("Stored_20260101_1200.zip.cat"));
    MakeFolderOfPath(catalog.c_str());
    WriteFile(catalog, "catalog bytes");
    WriteFile(Data("filetype.dat"), "types");
    WriteFile(Data("conf.dat"), "conf");
    WriteFile(Data("hints.dat"), "hints");
    WriteFile(programFolder + "/english.vxl", "lang");
    // A data file over 1 MiB must come back whole too.
    std::string big = testenv::RandomBytes(1500000, 4);
    WriteFile(Data("bsgroups.dat"), big);

    CBackupRestoreConfiguration config;
    // Packed once, before the loop removes the sources, then unpacked four times: unpacking must
    // leave the pack usable.
    KString packed = config.PackRepairInformation();
    ASSERT_FALSE(packed.IsEmpty());

    // The flags work independently: settings governs the data files, store governs vxinfo.dat. The
    // language file and the catalog come back with either flag at 0 or 1.
    struct Case {
        int settings;
        int store;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "settings " << c.settings << " store " << c.store);
        // Whatever exists after the call must come from this round. Without the removal,
        // filetype.dat put back by round {1, 0} would still be there in round {0, 1}, where it
        // must be absent.
        for (const char* name : {"vxinfo.dat", "filetype.dat", "conf.dat", "hints.dat", "bsgroups.dat"})
            RemoveFile(Data(name).c_str());
        RemoveTree(GetCatalogsRootFolder(), nullptr);
        RemoveFile((programFolder + "/english.vxl").c_str());

        EXPECT_EQ(config.UnpackRepairInformation(packed, c.settings, c.store), 0);
        EXPECT_EQ(testenv::Exists(Data("vxinfo.dat")), c.store == 1);
        if (c.store) {
            EXPECT_EQ(ReadFile(Data("vxinfo.dat")), store);
        }
        EXPECT_EQ(testenv::Exists(Data("filetype.dat")), c.settings == 1);
        EXPECT_EQ(testenv::Exists(Data("conf.dat")), c.settings == 1);
        EXPECT_EQ(testenv::Exists(Data("bsgroups.dat")), c.settings == 1);
        if (c.settings) {
            EXPECT_EQ(ReadFile(Data("bsgroups.dat")), big);
        }
        EXPECT_FALSE(testenv::Exists(Data("hints.dat")));  // never put back
        EXPECT_EQ(ReadFile(programFolder + "/english.vxl"), "lang");
        EXPECT_EQ(ReadFile(catalog), "catalog bytes");
    }
    RemoveFile(packed);
}

TEST_F(RepairPack, UnreadableListedFileFailsThePackAndLeavesNothing)
{
    WriteFile(Data("hotkeys.dat"), "K");
    // Listed (it exists as a link) but cannot be opened.
    ASSERT_EQ(symlink(ScratchPath("nowhere").c_str(), Data("hints.dat").c_str()), 0);
    KStringArray before;
    // Taken before the configuration object exists, and counting folders as well as files, so that
    // a leftover working folder shows up too.
    FindFiles(GetTempFolder(), nullptr, &before, FIND_FILES | FIND_FOLDERS | FIND_CLEAR_OUTPUT);
    {
        // The inner scope destroys the object before the second listing, as its working folder is
        // removed along with it.
        CBackupRestoreConfiguration config;
        EXPECT_TRUE(config.PackRepairInformation().IsEmpty());
    }
    KStringArray after;
    FindFiles(GetTempFolder(), nullptr, &after, FIND_FILES | FIND_FOLDERS | FIND_CLEAR_OUTPUT);
    EXPECT_EQ(after.GetSize(), before.GetSize());
}

TEST_F(RepairPack, DamagedOrHostilePacks)
{
    std::string root = std::string(GetCatalogsRootFolder());
    // Each case breaks one rule of the format. "truncated data" announces 100 bytes where 5
    // follow; "truncated head" ends with fewer than the four bytes a length needs. A pack of the
    // mark alone is valid and gives 0.
    struct Case {
        const char* what;
        std::string raw;
        bool compress;
        int result;
    } cases[] = {
        {"not compressed", kMagic + Entry("/x/a.dat", "a"), false, TXT_REPAIR_NOT_A_PACK},
        {"wrong magic", std::string("\x38\xAF\x91\xE4", 4) + Entry("/x/a.dat", "a"), true, TXT_REPAIR_NOT_A_PACK},
        {"empty path", kMagic + Le32(0) + Le32(1) + "a", true, TXT_REPAIR_DAMAGED_ENTRY},
        {"path too long", kMagic + Le32(5000) + std::string(5000, 'p'), true, TXT_REPAIR_DAMAGED_ENTRY},
        {"truncated data", kMagic + Le32(8) + "/x/a.dat" + Le32(100) + "short", true, TXT_REPAIR_DAMAGED_ENTRY},
        {"truncated head", kMagic + Entry("/x/a.dat", "a") + "\x05\x00", true, TXT_REPAIR_DAMAGED_ENTRY},
        {"only magic", kMagic, true, 0},
    };
    for (const Case& c : cases) {
        std::string raw = c.raw;
        std::string file = c.compress ? MakeRepairFile(raw) : ScratchPath("plain.rep");
        if (!c.compress)
            WriteFile(file, raw);
        CBackupRestoreConfiguration config;
        // Entries are put back as they are read, so a damaged one does not undo those before it.
        // The packed folder is dropped: /x/a.dat lands in the current data folder.
        EXPECT_EQ(config.UnpackRepairInformation(file.c_str(), 1, 1), c.result) << c.what;
    }
    // "a.dat" of the first good entry before the truncation was put back.
    EXPECT_EQ(ReadFile(Data("a.dat")), "a");

    // Catalog paths may not climb out of the catalogs root.
    std::string hostile = kMagic + Entry("/home/u/Pellarin/Catalogs/../../evil.cat", "evil") +
                          Entry("/x/../labels.dsk", "evil") + Entry("/y/Set/./x.ocf", "evil") +
                          Entry("x.cat", "too short") + Entry("/h/Catalogs/Set/ok.cat", "good");
    CBackupRestoreConfiguration config;
    // Refused paths are skipped without failing the call, so the result is 0 and the good entry
    // after them still arrives. Its last folder and name are kept: /h/Catalogs/Set/ok.cat becomes
    // Set/ok.cat under the catalogs root.
    EXPECT_EQ(config.UnpackRepairInformation(MakeRepairFile(hostile).c_str(), 1, 1), 0);
    EXPECT_FALSE(testenv::Exists(Home() + "/Pellarin/evil.cat"));
    EXPECT_FALSE(testenv::Exists(root + "/../evil.cat"));
    EXPECT_FALSE(testenv::Exists(root + "/../labels.dsk"));
    EXPECT_EQ(ReadFile(root + "/Set/ok.cat"), "good");
    std::string listing;
    // The checks above look where the climbing paths would lead; this search covers the rest of
    // the home folder, in case an entry landed somewhere else.
    testenv::Run("find " + testenv::Quote(Home()) + " -name 'evil*' -o -name labels.dsk -o -name x.ocf", &listing);
    EXPECT_EQ(listing, "");
}

TEST_F(RepairPack, PackWithCompressedEntries)
{
    // Entries compressed one by one, except catalogs.
    std::string plain = ScratchPath("entry.plain");
    std::string compressed = ScratchPath("entry.z");
    WriteFile(plain, "file types");
    ASSERT_EQ(CompressFile(plain.c_str(), compressed.c_str(), nullptr), 1);
    // MakeRepairFile compresses the whole pack again, so filetype.dat has to be decompressed twice
    // and the catalog once. Treating the catalog like the other entry would fail, as its bytes are
    // plain text.
    std::string raw = kMagicCompressed + Entry("/old/home/Pellarin/filetype.dat", ReadFile(compressed)) +
                      Entry("/old/home/Pellarin/Catalogs/Set/s.cat", "catalog stays as it is");
    CBackupRestoreConfiguration config;
    EXPECT_EQ(config.UnpackRepairInformation(MakeRepairFile(raw).c_str(), 1, 0), 0);
    EXPECT_EQ(ReadFile(Data("filetype.dat")), "file types");
    EXPECT_EQ(ReadFile(std::string(GetCatalogsRootFolder()) + "/Set/s.cat"), "catalog stays as it is");
}

TEST_F(RepairPack, WorkingFolderGoesWithTheObject)
{
    std::string folder;
    {
        CBackupRestoreConfiguration config;
        // Copied into a string declared outside the scope, so the path can still be checked once
        // the object is gone.
        folder = std::string(config.GetWorkFolder());
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(testenv::Exists(folder));
        // The path already ends in a slash, so this lands inside the folder. It makes the folder
        // non-empty, so the clean-up has to delete contents as well.
        WriteFile(folder + "leftover", "x");
    }
    EXPECT_FALSE(testenv::Exists(folder));
}
