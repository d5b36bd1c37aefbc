// The image sector sink: whole-sector writes in pieces of 16 sectors,
// progress, layout reservation, and the image-file sink and reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/isoimage/ImageFile.h"
#include "support/TestEnv.h"

namespace {

// Records what the builder side asks of a sink.
class CRecordingSink : public COutputImageStorage {
public:
    int GetWritePosition() override { return position; }
    int GetStartSector() override { return start; }
    // Besides recording the call it stores the value in the base class, where GetNextExtent reads
    // it.
    void SetNextExtent(int sector) override
    {
        extents.push_back(sector);
        m_nextExtent = sector;
    }
    void Write(const void* buffer, int bytes) override
    {
        // Counted in sectors. The division is exact because WriteSectors refuses sizes that are
        // not whole sectors before it gets here.
        writes.push_back(bytes / ISO_SECTOR_SIZE);
        position += bytes / ISO_SECTOR_SIZE;
    }
    void OnProgress(int percent) override { progress.push_back(percent); }

    // The tests set start and position directly to play a later session; after that only Write
    // moves the position.
    int start = 0;
    int position = 0;
    std::vector<int> writes, extents, progress;
};

// Returns a std::string so that the tests compare the text and not a pointer.
std::string Message(const CIsoImageError& e)
{
    return e.GetMessage().GetText();
}

}  // namespace

TEST(IsoSinkTest, WritesGoOutInPiecesOfSixteenSectors)
{
    CRecordingSink sink;
    // The end of the layout is what progress is measured against, so it is set before writing.
    // With 40 sectors the pieces end at 16, 32 and 40, which is 40, 80 and 100 percent.
    sink.SetNextExtent(40);
    std::vector<unsigned char> data(40 * ISO_SECTOR_SIZE, 7);
    sink.WriteSectors(data.data(), (int)data.size());
    EXPECT_EQ((std::vector<int>{16, 16, 8}), sink.writes);
    // Reported on the first piece (nothing reported before) and on each change.
    EXPECT_EQ((std::vector<int>{40, 80, 100}), sink.progress);
}

TEST(IsoSinkTest, ProgressIsReportedOnlyWhenThePercentageChanges)
{
    CRecordingSink sink;
    sink.SetNextExtent(1000);
    std::vector<unsigned char> sector(ISO_SECTOR_SIZE);
    for (int i = 0; i < 25; i++)
        sink.WriteSectors(sector.data(), ISO_SECTOR_SIZE);
    // Percentages are rounded down: the first sector of 1000 is reported as 0, the 10th brings 1
    // and the 20th brings 2. The other 22 writes report nothing.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), sink.progress);
}

TEST(IsoSinkTest, ProgressOfALaterSessionRunsFromItsOwnStart)
{
    CRecordingSink sink;
    sink.start = sink.position = 5000;
    sink.SetNextExtent(5032);
    std::vector<unsigned char> data(32 * ISO_SECTOR_SIZE);
    sink.WriteSectors(data.data(), (int)data.size());
    // Measured from the start sector: 16 of 32 sectors are 50 percent. Counted from sector 0, the
    // first piece would already be at 99.
    EXPECT_EQ((std::vector<int>{50, 100}), sink.progress);
}

TEST(IsoSinkTest, SizesThatAreNotWholeSectorsWriteNothing)
{
    // 2049 and 4095 bytes contain a whole sector, but not even that one may be written before the
    // size is refused.
    for (int bytes : {2047, 2049, 1, 4095}) {
        CRecordingSink sink;
        sink.SetNextExtent(10);
        std::vector<unsigned char> data(4096);
        try {
            sink.WriteSectors(data.data(), bytes);
            ADD_FAILURE() << bytes << " bytes were taken";
        } catch (const CIsoImageError& e) {
            EXPECT_EQ("Wrong write size", Message(e));
        }
        EXPECT_TRUE(sink.writes.empty()) << bytes;
    }
    CRecordingSink sink;
    // Zero and a negative multiple of the sector size pass without an exception and without a
    // write, so the null buffer is not read.
    sink.WriteSectors(nullptr, 0);
    sink.WriteSectors(nullptr, -2048);
    EXPECT_TRUE(sink.writes.empty());
    EXPECT_TRUE(sink.progress.empty());
}

TEST(IsoSinkTest, BaseOperations)
{
    CRecordingSink sink;
    sink.SetNextExtent(100);
    sink.ReserveSectors(5);
    // ReserveSectors passes through SetNextExtent with the old end plus the count, so a sink sees
    // each change of the layout.
    EXPECT_EQ((std::vector<int>{100, 105}), sink.extents);
    EXPECT_EQ(105, sink.GetNextExtent());
    // Leaves out ReadSectors and GetStartSector, so the checks below see what the base class does
    // by itself: reading fails and the start is 0.
    struct CBare : COutputImageStorage {
        int GetWritePosition() override { return 0; }
        void SetNextExtent(int) override {}
        void Write(const void*, int) override {}
        void OnProgress(int) override {}
    } bare;
    unsigned char buffer[ISO_SECTOR_SIZE];
    EXPECT_EQ(-1, bare.ReadSectors(0, buffer, 1));
    EXPECT_EQ(0, bare.GetStartSector());
    EXPECT_EQ(0, bare.GetNextExtent());
}

TEST(IsoSinkTest, FileSinkWritesAtAbsoluteSectorsAndTheReaderReadsThemBack)
{
    testenv::TempDir dir;
    std::string image = dir / "disc.img";
    // Ten sectors that must still be there afterwards, as the sink is opened to start at sector
    // 10.
    testenv::WriteFile(image, std::string(10 * ISO_SECTOR_SIZE, 'A'));  // an earlier session
    KStringArray errors;
    {
        CFileOutputImageStorage sink;
        ASSERT_EQ(1, sink.Open(image.c_str(), 10, 0, 0, &errors)) << errors.GetCount();
        EXPECT_EQ(10, sink.GetStartSector());
        EXPECT_EQ(10, sink.GetWritePosition());
        sink.SetNextExtent(13);
        // The same size and seed give the same bytes again, which the comparison after closing
        // relies on.
        std::string data = testenv::RandomBytes(3 * ISO_SECTOR_SIZE, 5);
        sink.WriteSectors(data.data(), (int)data.size());
        EXPECT_EQ(13, sink.GetWritePosition());
        EXPECT_EQ(100, sink.GetLastProgress());
        // Closed before the file is read back, so that all data has reached it.
        ASSERT_EQ(1, sink.Close(&errors));
    }
    std::string all = testenv::ReadFile(image);
    ASSERT_EQ((size_t)13 * ISO_SECTOR_SIZE, all.size());
    EXPECT_EQ(std::string(10 * ISO_SECTOR_SIZE, 'A'), all.substr(0, 10 * ISO_SECTOR_SIZE));
    EXPECT_EQ(testenv::RandomBytes(3 * ISO_SECTOR_SIZE, 5), all.substr(10 * ISO_SECTOR_SIZE));

    CImageFileReader reader;
    ASSERT_EQ(1, reader.Open(image.c_str(), 10, &errors));
    EXPECT_EQ(10, reader.GetStartSector());
    std::vector<unsigned char> back(2 * ISO_SECTOR_SIZE);
    // Sector 11 counts from the beginning of the file, not from the start sector 10, and the
    // result is in bytes.
    ASSERT_EQ(2 * ISO_SECTOR_SIZE, reader.ReadSectors(11, back.data(), 2));
    EXPECT_EQ(all.substr(11 * ISO_SECTOR_SIZE, 2 * ISO_SECTOR_SIZE), std::string(back.begin(), back.end()));
    // Past the end, a negative sector or count: failures, never short data.
    EXPECT_EQ(-1, reader.ReadSectors(12, back.data(), 2));
    // The read before this asks for sectors 12 and 13 of a file that ends with 12; one good sector
    // does not make it succeed.
    EXPECT_EQ(-1, reader.ReadSectors(-1, back.data(), 1));
    EXPECT_EQ(-1, reader.ReadSectors(0, back.data(), -1));
    // The reader shares the sink's interface but refuses to write.
    EXPECT_THROW(reader.WriteSectors(back.data(), ISO_SECTOR_SIZE), CIsoImageError);
}

TEST(IsoSinkTest, FileSinkRefusesALayoutBeyondItsCapacityAndReportsOpenFailures)
{
    testenv::TempDir dir;
    KStringArray errors;
    CFileOutputImageStorage sink;
    ASSERT_EQ(1, sink.Open((dir / "small.img").c_str(), 0, 1, 50, &errors));
    // A layout of exactly the capacity is accepted; only the next sector is too many.
    sink.SetNextExtent(50);
    try {
        sink.ReserveSectors(1);
        ADD_FAILURE() << "a layout of 51 sectors was taken";
    } catch (const CIsoImageError& e) {
        EXPECT_EQ("The image needs 51 sectors but the medium holds 50.\n", Message(e));
    }
    // The refused reservation leaves the end of the layout where it was.
    EXPECT_EQ(50, sink.GetNextExtent());

    CFileOutputImageStorage missing;
    // The parent folder does not exist. Opening reports this with a 0 and one message, not with an
    // exception.
    EXPECT_EQ(0, missing.Open((dir / "no/such/folder/x.img").c_str(), 0, 1, 0, &errors));
    ASSERT_EQ(1, errors.GetCount());
    EXPECT_NE(std::string::npos, std::string(errors[0].GetText()).find("Cannot open the image file"));
}
