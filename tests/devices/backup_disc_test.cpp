// The backup disc recorder against the emulated CD/DVD recorder: every
// medium type through several writing runs (a first session, then archives
// appended run after run), the archive chain's layout on each medium kind,
// the first session read straight from the disc file by xorriso and
// pycdlib, crafted damaged discs that must fail cleanly, and the recorder's
// refusals (wrong write address, missing tracks, full discs, bad texts).
#include "ScsiEmulation.h"

#include "devices/cdrecord/BackupCDRecorder.h"
#include "foundation/ByteOrder.h"
#include "foundation/FdIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Archive {
    std::string name;
    size_t size;
};

class BackupDiscTest : public ScsiEmulationTest {
protected:
    // A recorder with the unit 0.0.0 current, the tray loaded.
    void Open(CBackupCDRecorder& recorder, const char* tag = "set1")
    {
        ASSERT_EQ(recorder.ScanUnits(), 8);
        ASSERT_NE(recorder.SelectUnitByAddress(0, 0, 0), nullptr);
        ASSERT_EQ(recorder.IsRecorder(), 1);
        ASSERT_EQ(recorder.LoadAndLock(), 1);
        ASSERT_EQ(recorder.SetDiscTexts("Backup test", "Backup Disk", tag, "This is a backup disc."), 1);
    }
    std::string Local(const std::string& name, size_t size)
    {
        std::string path = ScratchPath(name);
        testenv::WriteFile(path, testenv::RandomBytes(size, (uint32_t)size + 7));
        return path;
    }
    // One writing run: the archives appended, then the disc closed.
    void WriteRun(const std::vector<Archive>& archives, const char* tag = "set1")
    {
        CBackupCDRecorder recorder;
        Open(recorder, tag);
        ASSERT_EQ(recorder.PrepareDisc(), 1);
        for (const Archive& archive : archives) {
            KStringArray errors;
            ASSERT_EQ(recorder.AppendFile(Local(archive.name, archive.size).c_str(), ("dir/" + archive.name).c_str(),
                                          &errors, nullptr, nullptr),
                      1)
                << (errors.GetSize() ? errors[0].GetText() : "");
        }
        ASSERT_EQ(recorder.Close(), 1);
    }
    // The archives on the disc, each read back and compared with its source.
    std::vector<CBackupCDRecorder::CFileInfo> ListAndCompare(const char* tag = "set1")
    {
        CBackupCDRecorder recorder;
        Open(recorder, tag);
        std::vector<CBackupCDRecorder::CFileInfo> files;
        EXPECT_EQ(recorder.ReadFileList(1), 1);
        CBackupCDRecorder::CFileInfo file;
        while (recorder.GetNextFile(&file)) {
            files.push_back(file);
            std::string copy = ScratchPath("copy");
            KStringArray errors;
            EXPECT_EQ(recorder.ReadCurrentFile(copy.c_str(), &errors), 1) << file.name.GetText();
            EXPECT_EQ(testenv::ReadFile(copy), testenv::ReadFile(ScratchPath(file.name.GetText())))
                << file.name.GetText();
        }
        return files;
    }
    std::string DiscFile() { return Folder() + "/0.0.0.disc-data"; }
    void PatchDisc(uint32_t sector, uint32_t offset, const void* bytes, size_t length)
    {
        int fd = open(DiscFile().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(PWriteFully(fd, bytes, length, (int64_t)sector * CD_SECTOR_SIZE + offset));
        close(fd);
    }
};

struct MediumCase {
    const char* medium;
    uint32_t firstHeader;  // where the first run's first archive lies
    uint32_t headerSectors;
    uint32_t linkSectors;
};

// Medium kinds: CDs chain behind the first session's gap with link
// sectors; DVD-R/+R likewise without link; DVD-RW/+RW grow the first
// session and chain from sector 2000.
const MediumCase kMedia[] = {
    {"cd-r", 0, 1, 7}, {"cd-rw", 0, 1, 7}, {"dvd-r", 0, 16, 0},
    {"dvd+r", 0, 16, 0}, {"dvd-rw", 2000, 16, 0}, {"dvd+rw", 2000, 16, 0},
};

TEST_F(BackupDiscTest, EveryMediumTakesSeveralRunsAndReadsThemBack)
{
    for (const MediumCase& medium : kMedia) {
        SCOPED_TRACE(medium.medium);
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("0 0 0 recorder ") + medium.medium + " 67108864\n");
        // 4,096,001 bytes take two runs of data (2000 + 1 sectors).
        WriteRun({{"a.zip", 5000}, {"b.zip", 4096001}});
        WriteRun({{"c.zip", 1}});
        WriteRun({{"d.zip", 70000}});
        std::vector<CBackupCDRecorder::CFileInfo> files = ListAndCompare();
        ASSERT_EQ(files.size(), 4u);
        const char* names[] = {"a.zip", "b.zip", "c.zip", "d.zip"};
        for (size_t i = 0; i < 4; i++)
            EXPECT_STREQ(files[i].name.GetText(), names[i]);
        EXPECT_EQ(files[1].size, 4096001u);
        // Within one run the chain is header + data + link sectors per run.
        uint32_t dataA = (5000 + 2047) / 2048;
        if (medium.firstHeader)  // grown DVD sessions round the data to 16 sectors
            dataA = (dataA + 15) / 16 * 16;
        EXPECT_EQ(files[1].headerSector, files[0].headerSector + medium.headerSectors + dataA + medium.linkSectors);
        if (medium.firstHeader) {
            EXPECT_EQ(files[0].headerSector, medium.firstHeader);
        }
        // Grown in place: the next run continues the same chain.
        if (medium.firstHeader) {
            uint32_t dataB = (4096001 + 2047) / 2048;
            dataB = (dataB + 15) / 16 * 16;
            EXPECT_EQ(files[2].headerSector, files[1].headerSector + 16 + dataB);
            EXPECT_EQ(files[3].headerSector, files[2].headerSector + 32);
        }
        // The disc never holds more than its first and its archive session.
        CBackupCDRecorder recorder;
        Open(recorder);
        DiscInformation disc;
        ASSERT_EQ(recorder.ReadDiscInformation(&disc), 1);
        EXPECT_LE(disc.sessions, 2);
    }
}

TEST_F(BackupDiscTest, FirstSessionIsReadableByOutsideTools)
{
    for (const char* medium : {"cd-r", "dvd+rw"}) {
        SCOPED_TRACE(medium);
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("0 0 0 recorder ") + medium + " 67108864\n");
        KString label;
        {
            CBackupCDRecorder recorder;
            Open(recorder);
            ASSERT_EQ(recorder.PrepareDisc(), 1);
            label = recorder.GetDiscLabel();
            KStringArray errors;
            ASSERT_EQ(recorder.AppendFile(Local("x.zip", 3000).c_str(), "x.zip", &errors, nullptr, nullptr), 1);
            ASSERT_EQ(recorder.Close(), 1);
        }
        EXPECT_TRUE(std::regex_match(label.GetText(), std::regex("Backup Disk [0-9]{8} [0-9]{4}"))) << label.GetText();

        std::string out;
        ASSERT_EQ(0, testenv::Run("xorriso -indev " + testenv::Quote(DiscFile()) + " -pvd_info -ls / 2>&1", &out))
            << out;
        EXPECT_NE(out.find(label.GetText()), std::string::npos) << out;
        EXPECT_NE(out.find("README.TXT"), std::string::npos) << out;
        std::string script = "import pycdlib,io,sys\n"
                             "iso=pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
                             "b=io.BytesIO(); iso.get_file_from_iso_fp(b, iso_path='/README.TXT;1')\n"
                             "print(iso.pvd.volume_identifier.decode().rstrip()); print(b.getvalue().decode(), end='')\n";
        testenv::WriteFile(ScratchPath("read.py"), script);
        ASSERT_EQ(0, testenv::Run("/usr/bin/python3 " + testenv::Quote(ScratchPath("read.py")) + " " +
                                      testenv::Quote(DiscFile()) + " 2>&1",
                                  &out))
            << out;
        EXPECT_EQ(out, std::string(label.GetText()) + "\nThis is a backup disc.\n");
    }
}

TEST_F(BackupDiscTest, TagsSelectArchivesAndForeignLabelsAreRefused)
{
    WriteUnits("0 0 0 recorder cd-rw 67108864\n");
    WriteRun({{"a.zip", 100}}, "set1");
    WriteRun({{"b.zip", 100}}, "set2");
    EXPECT_EQ(ListAndCompare("set2").size(), 1u);
    // An empty tag lists every archive.
    EXPECT_EQ(ListAndCompare("").size(), 2u);

    // Another label prefix does not recognise the disc; a prefix that leaves
    // no room for the date is refused when it is set.
    CBackupCDRecorder recorder;
    Open(recorder);
    recorder.SetDiscTexts("t", "Other Disk", "", "r");
    EXPECT_EQ(recorder.PrepareDisc(), 0);
    EXPECT_EQ(recorder.SetDiscTexts("t", "A very long disc label prefix", "", "r"), 0);
    EXPECT_EQ(recorder.PrepareDisc(), 0);
    KStringArray errors;
    EXPECT_EQ(recorder.AppendFile(Local("z", 10).c_str(), "z", &errors, nullptr, nullptr), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_STREQ(errors[0].GetText(), "This disc cannot be used to record data");
}

TEST_F(BackupDiscTest, BlankingMakesARewritableDiscNewAgain)
{
    for (const char* medium : {"cd-rw", "dvd-rw", "dvd+rw"}) {
        SCOPED_TRACE(medium);
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("0 0 0 recorder ") + medium + " 67108864\n");
        WriteRun({{"a.zip", 100}});
        CBackupCDRecorder recorder;
        Open(recorder);
        ASSERT_EQ(recorder.Blank(1), 1);
        ASSERT_EQ(recorder.ReadFileList(1), 1);  // a new first session
        CBackupCDRecorder::CFileInfo file;
        EXPECT_EQ(recorder.GetNextFile(&file), 0);
    }
    // Write-once media cannot be blanked.
    testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
    WriteUnits("0 0 0 recorder cd-r 67108864\n");
    CBackupCDRecorder recorder;
    Open(recorder);
    EXPECT_EQ(recorder.Blank(1), 0);
}

TEST_F(BackupDiscTest, AppendRefusalsLeaveTheDiscUsable)
{
    WriteUnits("0 0 0 recorder dvd+rw 8388608\n");  // 4096 sectors
    CBackupCDRecorder recorder;
    Open(recorder);
    ASSERT_EQ(recorder.PrepareDisc(), 1);
    struct {
        std::string path;
        std::string error;
    } cases[] = {
        {Local("empty", 0), "Cannot read " + ScratchPath("empty")},
        {ScratchPath("missing"), "Cannot stat the local file : " + ScratchPath("missing")},
        // 2090 data sectors and 16 header sectors from 2000 do not fit 4096.
        {Local("big", 2090 * 2048), GetErrorText(ENOSPC).GetText()},
    };
    for (auto& c : cases) {
        KStringArray errors;
        EXPECT_EQ(recorder.AppendFile(c.path.c_str(), "x.zip", &errors, nullptr, nullptr), 0) << c.path;
        ASSERT_GE(errors.GetSize(), 1);
        EXPECT_EQ(std::string(errors[0].GetText()), c.error);
    }
    KStringArray errors;
    EXPECT_EQ(recorder.AppendFile(Local("fits.zip", 2000 * 2048).c_str(), "fits.zip", &errors, nullptr, nullptr), 1);
    EXPECT_EQ(recorder.Close(), 1);
    EXPECT_EQ(ListAndCompare().size(), 1u);
}

TEST_F(BackupDiscTest, CraftedHeadersEndTheWalkCleanly)
{
    WriteUnits("0 0 0 recorder dvd+rw 67108864\n");
    WriteRun({{"a.zip", 100}, {"b.zip", 100}});
    // b's header lies at 2032 (a: 16 header + 16 data sectors from 2000).
    struct Patch {
        const char* what;
        uint32_t offset;
        std::vector<unsigned char> bytes;
        size_t listed;
    };
    auto le32 = [](uint32_t v) {
        std::vector<unsigned char> b(4);
        PutLittleEndian32(b.data(), v);
        return b;
    };
    const Patch patches[] = {
        {"run length 0", 16, le32(0), 1},
        {"run length 2001", 16, le32(2001), 1},
        {"data sectors below the size", 12, le32(0), 1},
        {"chain past the track end", 12, le32(0xFFFFFFF0), 1},
        {"name ..", 1020, {'.', '.', 0}, 1},
        {"name with /", 1020, {'a', '/', 'b', 0}, 1},
        {"empty name", 1020, {0}, 1},
        {"control character", 1020, {'a', '\n', 0}, 1},
        {"broken end magic", 2044, {0, 0, 0, 0}, 1},
    };
    std::string pristine = testenv::ReadFile(DiscFile());
    for (const Patch& patch : patches) {
        SCOPED_TRACE(patch.what);
        testenv::WriteFile(DiscFile(), pristine);
        PatchDisc(2032, patch.offset, patch.bytes.data(), patch.bytes.size());
        EXPECT_EQ(ListAndCompare().size(), patch.listed);
    }
}

TEST_F(BackupDiscTest, RecorderRefusesWritesOffTheNextWritableAddress)
{
    WriteUnits("0 0 0 recorder cd-r 67108864\n");
    CBackupCDRecorder recorder;
    Open(recorder);
    std::vector<unsigned char> sectors(4 * CD_SECTOR_SIZE, 0x5A);
    ASSERT_EQ(recorder.SetWriteParameters(0, 1, 0), 1);
    EXPECT_EQ(recorder.WriteBlocks(1, sectors.data(), 4), 0);
    ASSERT_EQ(recorder.WriteBlocks(0, sectors.data(), 4), 1);
    EXPECT_EQ(recorder.WriteBlocks(0, sectors.data(), 4), 0);
    TrackInformation track;
    ASSERT_EQ(recorder.ReadTrackInformation(1, &track), 1);
    EXPECT_EQ(track.nextWritable, 4u);
    EXPECT_EQ(recorder.ReadTrackInformation(2, &track), 0);  // no such track
    EXPECT_EQ(recorder.ReadTrackInformation(0, &track), 0);
    DVDPhysicalFormat format;
    EXPECT_EQ(recorder.GetDVDPhysicalFormat(&format), 0);  // a CD

    // The first session is laid out from the track start: a partly written
    // track makes the image writer fail instead of shifting the session.
    CCDRecorderEx::CDirectReadWrite writer(&recorder, 1);
    std::vector<unsigned char> image(16 * CD_SECTOR_SIZE, 0);
    EXPECT_THROW(writer.Write(image.data(), (int)image.size()), CIsoImageError);
    EXPECT_EQ(recorder.CloseTrackSession(5, 1), 0);  // no such track
}

TEST_F(BackupDiscTest, LargeWritesAreSplitOnceTheBusRefusesThem)
{
    WriteUnits("0 0 0 recorder cd-r 67108864 maxtransfer=65536\n");
    CBackupCDRecorder recorder;
    Open(recorder);
    ASSERT_EQ(recorder.SetWriteParameters(0, 1, 0), 1);
    std::vector<unsigned char> sectors(100 * CD_SECTOR_SIZE);
    for (size_t i = 0; i < sectors.size(); i++)
        sectors[i] = (unsigned char)(i / CD_SECTOR_SIZE);
    ASSERT_EQ(recorder.WriteBlocks(0, sectors.data(), 100), 1);
    EXPECT_EQ(recorder.GetSplitTransfers(), 1);
    std::vector<unsigned char> back(sectors.size());
    ASSERT_EQ(recorder.ReadBlocks(0, back.data(), 100), 1);
    EXPECT_EQ(back, sectors);
}

}  // namespace
