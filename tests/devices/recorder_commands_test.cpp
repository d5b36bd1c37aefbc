// The recorder's information and track commands (READ TOC, READ BUFFER
// CAPACITY, RESERVE TRACK, REPAIR TRACK, READ FORMAT CAPACITIES) and the
// track copy, against the emulated recorder on every medium it offers, in
// three states: blank, one closed session (an image written track at once),
// and the disc a backup run leaves (its first session and the archives
// after it). The copied first session is read by xorriso and isoinfo.
#include "IsoTestUtil.h"
#include "ScsiEmulation.h"

#include "devices/cdrecord/BackupCDRecorder.h"
#include "devices/scsi/ScsiSense.h"
#include "foundation/ByteOrder.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Medium {
    const char* name;
    const char* testName;
    bool overwritable;  // one track over the whole disc once formatted
    bool erasable;
    uint64_t capacity;  // bytes
};

const Medium kMedia[] = {
    {"cd-r", "CdR", false, false, 67108864},        {"cd-rw", "CdRw", false, true, 67108864},
    {"dvd-r", "DvdMinusR", false, false, 8388608},  {"dvd+r", "DvdPlusR", false, false, 8388608},
    {"dvd-rw", "DvdMinusRw", true, true, 8388608},  {"dvd+rw", "DvdPlusRw", true, false, 8388608},
};

enum DiscState { kBlank, kClosedSession, kBackupRun };
const char* const kStateNames[] = {"blank", "one closed session", "a backup run (open session)"};

class RecorderCommandsTest : public ScsiEmulationTest {
protected:
    void Open(CCDRecorder& recorder)
    {
        ASSERT_EQ(recorder.ScanUnits(), 8);
        ASSERT_NE(recorder.SelectUnitByAddress(0, 0, 0), nullptr);
        ASSERT_EQ(recorder.LoadAndLock(), 1);
    }
    void NewDisc(const Medium& medium)
    {
        testenv::Run("rm -f " + testenv::Quote(Folder()) + "/0.0.0.*");
        WriteUnits(std::string("0 0 0 recorder ") + medium.name + " " + std::to_string(medium.capacity) + "\n");
    }
    std::string DiscFile() { return Folder() + "/0.0.0.disc-data"; }

    // Builds a small Rock Ridge image of its own folder into a file.
    std::string BuildImageFile()
    {
        std::string tree = ScratchPath("tree");
        testenv::Run("rm -rf " + testenv::Quote(tree) + " && mkdir -p " + testenv::Quote(tree + "/docs"));
        testenv::WriteFile(tree + "/docs/notes.txt", "notes of the first session\n");
        testenv::WriteFile(tree + "/data.bin", testenv::RandomBytes(70000, 3));
        std::string image = ScratchPath("session.iso");
        KStringArray errors;
        CIsoImageOptions options("FIRSTSESSION", "TESTS", 0, 1);
        EXPECT_EQ(1, isotest::BuildImage(tree, image, options, 0, &errors)) << isotest::Errors(errors);
        return testenv::ReadFile(image);
    }
    // Writes image as one track-at-once session and closes it, as the
    // image writer of the disc recorder does.
    void WriteClosedSession(const std::string& image)
    {
        CCDRecorderEx recorder;
        Open(recorder);
        CCDRecorderEx::CDirectReadWrite writer(&recorder, 1);
        try {
            writer.Write(image.data(), (int)image.size());
            EXPECT_EQ(1, writer.Finish());
        } catch (const CIsoImageError& error) {
            ADD_FAILURE() << error.GetMessage().GetText();
        }
    }
    // One backup run: the disc's first session, one archive, the disc closed.
    void WriteBackupRun()
    {
        CBackupCDRecorder recorder;
        Open(recorder);
        ASSERT_EQ(recorder.SetDiscTexts("Backup test", "Backup Disk", "set1", "This is a backup disc."), 1);
        ASSERT_EQ(recorder.PrepareDisc(), 1);
        std::string archive = ScratchPath("a.zip");
        testenv::WriteFile(archive, testenv::RandomBytes(50000, 9));
        KStringArray errors;
        ASSERT_EQ(recorder.AppendFile(archive.c_str(), "a.zip", &errors, nullptr, nullptr), 1);
        ASSERT_EQ(recorder.Close(), 1);
    }
    static CScsiSense Sense(CCDRecorder& recorder)
    {
        CScsiSense sense;
        DecodeSense(recorder.GetRequest().sense, sizeof recorder.GetRequest().sense, &sense);
        return sense;
    }
    static std::string SenseText(CCDRecorder& recorder)
    {
        CScsiSense s = Sense(recorder);
        char text[32];
        snprintf(text, sizeof text, "%02X/%02X/%02X", s.key, s.asc, s.ascq);
        return text;
    }
};

void PrintTo(const Medium& medium, std::ostream* out)
{
    *out << medium.name;
}

// A TOC answer of format 0, decoded.
struct Toc {
    int first = 0, last = 0;
    std::vector<std::pair<int, uint32_t>> tracks;  // number, start (0xAA: lead-out)
};

Toc DecodeToc(const unsigned char* answer)
{
    Toc toc;
    toc.first = answer[2];
    toc.last = answer[3];
    size_t length = GetBigEndian(answer, 2) + 2;
    for (size_t at = 4; at + 8 <= length; at += 8)
        toc.tracks.push_back({answer[at + 2], (uint32_t)GetBigEndian(answer + at + 4, 4)});
    return toc;
}

}  // namespace

class RecorderMediumTest : public RecorderCommandsTest, public ::testing::WithParamInterface<Medium> {};

TEST_P(RecorderMediumTest, EveryCommandInEveryState)
{
    const Medium& medium = GetParam();
    for (DiscState state : {kBlank, kClosedSession, kBackupRun}) {
        SCOPED_TRACE(std::string(medium.name) + ", " + kStateNames[state]);
        NewDisc(medium);
        uint32_t capacity = (uint32_t)(medium.capacity / CD_SECTOR_SIZE);
        std::string image;
        if (state == kClosedSession) {
            image = BuildImageFile();
            WriteClosedSession(image);
        } else if (state == kBackupRun) {
            WriteBackupRun();
        }
        CCDRecorderEx recorder;
        Open(recorder);

        // READ BUFFER CAPACITY: the drive's buffer, all of it free.
        uint32_t buffer[2] = {0, 0};
        ASSERT_EQ(1, recorder.ReadBufferCapacity(buffer));
        EXPECT_EQ(4194304u, buffer[0]);
        EXPECT_EQ(buffer[0], buffer[1]);

        // READ FORMAT CAPACITIES: the current capacity, then what can be formatted.
        bool formatted = medium.overwritable && state != kBlank;
        FormatCapacityDescriptor formats[8];
        unsigned count = 8;
        ASSERT_EQ(1, recorder.ReadFormatCapacities(&count, formats));
        std::vector<int> types;
        for (unsigned i = 0; i < count; i++) {
            EXPECT_EQ(capacity, formats[i].blockCount);
            types.push_back(formats[i].type);
        }
        int current = formatted || !(medium.overwritable || medium.erasable) ? 2 : 1;
        std::vector<int> expected = {current};
        if (std::string(medium.name) == "dvd+rw")
            expected.push_back(0x26);
        if (std::string(medium.name) == "dvd-rw") {
            expected.insert(expected.end(), {0x10, 0x15});
            if (formatted)
                expected.push_back(0x13);
        }
        EXPECT_EQ(expected, types);
        EXPECT_EQ(2048u, formats[0].parameter);

        // READ TOC: none on a blank disc; else the complete sessions.
        unsigned char answer[804];
        if (state == kBlank) {
            EXPECT_EQ(0, recorder.ReadTOC(0, 0, answer, sizeof answer));
            EXPECT_EQ("05/24/00", SenseText(recorder));
        } else {
            ASSERT_EQ(1, recorder.ReadTOC(0, 0, answer, sizeof answer));
            Toc toc = DecodeToc(answer);
            TrackInformation first;
            ASSERT_EQ(1, recorder.ReadTrackInformation(1, &first));
            EXPECT_EQ(1, toc.first);
            EXPECT_EQ(1, toc.last);  // a backup run's archive session stays open
            ASSERT_EQ(2u, toc.tracks.size());
            EXPECT_EQ(std::make_pair(1, 0u), toc.tracks[0]);
            EXPECT_EQ(0xAA, toc.tracks[1].first);
            EXPECT_EQ(first.trackStart + first.trackSize, toc.tracks[1].second);
            if (medium.overwritable) {
                EXPECT_EQ(capacity, toc.tracks[1].second);
            }
            // Session information: the last complete session starts with track 1 at 0.
            ASSERT_EQ(1, recorder.ReadTOC(1, 0, answer, sizeof answer));
            EXPECT_EQ(10u, GetBigEndian(answer, 2));
            EXPECT_EQ(1, answer[3]);
            EXPECT_EQ(1, answer[6]);
            EXPECT_EQ(0u, GetBigEndian(answer + 8, 4));
            EXPECT_EQ(0, recorder.ReadTOC(0, 5, answer, sizeof answer));  // no track 5
            EXPECT_EQ(0, recorder.ReadTOC(7, 0, answer, sizeof answer));  // a format the drive does not give
        }

        // REPAIR TRACK: a complete track or a missing one cannot be repaired.
        EXPECT_EQ(0, recorder.RepairTrack(1));
        EXPECT_EQ(0, recorder.RepairTrack(60));
        EXPECT_EQ("05/24/00", SenseText(recorder));

        // RESERVE TRACK: only on media written in tracks.
        DiscInformation disc;
        ASSERT_EQ(1, recorder.ReadDiscInformation(&disc));
        bool sequential = !formatted && std::string(medium.name) != "dvd+rw";
        EXPECT_EQ(sequential ? 1 : 0, recorder.ReserveTrack(64)) << SenseText(recorder);
        if (sequential) {
            TrackInformation reserved;
            ASSERT_EQ(1, recorder.ReadTrackInformation(disc.lastTrackLastSession, &reserved));
            EXPECT_EQ(64u, reserved.trackSize);
            EXPECT_EQ(64u, reserved.freeBlocks);
            EXPECT_EQ(1, reserved.blank);
        } else {
            EXPECT_EQ("05/30/05", SenseText(recorder));
        }

        // The first track copied to a file.
        std::string copy = ScratchPath("track1.iso");
        if (state == kBlank) {
            EXPECT_EQ(0, recorder.CopyTrackToFile(1, copy.c_str(), nullptr, nullptr));
            struct stat st;
            EXPECT_NE(0, stat(copy.c_str(), &st));  // no partial copy left behind
            continue;
        }
        TrackInformation first;
        ASSERT_EQ(1, recorder.ReadTrackInformation(1, &first));
        ASSERT_EQ(1, recorder.CopyTrackToFile(1, copy.c_str(), nullptr, nullptr));
        std::string copied = testenv::ReadFile(copy);
        ASSERT_EQ((size_t)first.trackSize * CD_SECTOR_SIZE, copied.size());
        // Byte for byte what the disc holds (its file is sparse: unwritten sectors read as zeros).
        std::string onDisc = testenv::ReadFile(DiscFile());
        onDisc.resize(std::max(onDisc.size(), copied.size()), '\0');
        EXPECT_TRUE(onDisc.compare(0, copied.size(), copied) == 0);
        if (state == kClosedSession) {
            // A DVD-R/+R track is the image itself; a CD track adds the
            // link sectors of its closing, a formatted DVD is one track
            // over the whole disc: the image and zeros behind it.
            std::string medium_name = medium.name;
            if (medium_name == "dvd-r" || medium_name == "dvd+r") {
                EXPECT_TRUE(copied == image) << copied.size() << " " << image.size();
            }
            ASSERT_GE(copied.size(), image.size());
            EXPECT_TRUE(copied.compare(0, image.size(), image) == 0);
            EXPECT_EQ(std::string(copied.size() - image.size(), '\0'), copied.substr(image.size()));
            isotest::Listing rr = isotest::ListIsoinfo(copy, "-R");
            EXPECT_EQ(27, rr["docs/notes.txt"]);
            EXPECT_EQ(70000, rr["data.bin"]);
            isotest::Listing x = isotest::ListXorriso(copy);
            EXPECT_EQ(27, x["docs/notes.txt"]);
            EXPECT_EQ(70000, x["data.bin"]);
        } else {
            std::string out;
            ASSERT_EQ(0, testenv::Run("xorriso -indev " + testenv::Quote(copy) + " -pvd_info -ls / 2>&1", &out));
            EXPECT_NE(std::string::npos, out.find("Backup Disk ")) << out;
            EXPECT_NE(std::string::npos, out.find("README.TXT")) << out;
            isotest::Listing listing = isotest::ListIsoinfo(copy);
            EXPECT_EQ(23, listing["README.TXT;1"]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, RecorderMediumTest, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.testName); });

TEST_F(RecorderCommandsTest, AReservedTrackIsFilledByTheNextWrites)
{
    for (const char* name : {"cd-r", "dvd-r", "dvd-rw"}) {
        SCOPED_TRACE(name);
        NewDisc({name, name, false, false, 67108864});
        CCDRecorder recorder;
        Open(recorder);
        ASSERT_EQ(1, recorder.SetWriteParameters(1, 1, 0));
        ASSERT_EQ(1, recorder.ReserveTrack(100));
        ASSERT_EQ(1, recorder.ReserveTrack(100));  // a second one behind it
        DiscInformation disc;
        ASSERT_EQ(1, recorder.ReadDiscInformation(&disc));
        ASSERT_EQ(3, disc.lastTrackLastSession);
        TrackInformation open;
        ASSERT_EQ(1, recorder.ReadTrackInformation(3, &open));
        EXPECT_EQ(200u, open.trackStart);  // behind both reservations
        std::string data = testenv::RandomBytes(100 * CD_SECTOR_SIZE, 5);
        // Half of it, a repair of the incomplete track, then the rest.
        ASSERT_EQ(1, recorder.WriteBlocks(0, data.data(), 50));
        EXPECT_EQ(1, recorder.RepairTrack(1));
        EXPECT_EQ(0, recorder.WriteBlocks(60, data.data(), 10));  // off the next writable address
        EXPECT_EQ("05/21/02", SenseText(recorder));
        ASSERT_EQ(1, recorder.WriteBlocks(50, data.data() + 50 * CD_SECTOR_SIZE, 30));
        EXPECT_EQ(0, recorder.WriteBlocks(80, data.data(), 21));  // past the reservation
        EXPECT_EQ("05/21/02", SenseText(recorder));
        ASSERT_EQ(1, recorder.WriteBlocks(80, data.data() + 80 * CD_SECTOR_SIZE, 20));
        TrackInformation track;
        ASSERT_EQ(1, recorder.ReadTrackInformation(1, &track));
        EXPECT_EQ(100u, track.trackSize);
        EXPECT_EQ(0u, track.freeBlocks);
        EXPECT_EQ(0, track.nextWritableValid);
        EXPECT_EQ(0, recorder.WriteBlocks(99, data.data(), 1));  // full: complete
        EXPECT_EQ(0, recorder.RepairTrack(1));                    // complete tracks need no repair
        EXPECT_EQ("05/2C/00", SenseText(recorder));
        std::string copy = ScratchPath("reserved.bin");
        ASSERT_EQ(1, recorder.CopyTrackToFile(1, copy.c_str(), nullptr, nullptr));
        EXPECT_TRUE(testenv::ReadFile(copy) == data);
        // The second reservation is still blank and keeps the session open.
        EXPECT_EQ(0, recorder.CloseTrackSession(1, 0));
        EXPECT_EQ("05/2C/00", SenseText(recorder));
    }
}

TEST_F(RecorderCommandsTest, RefusedAndStoppedRequestsLeaveNothingBehind)
{
    NewDisc(kMedia[2]);  // dvd-r
    WriteClosedSession(BuildImageFile());
    CCDRecorder recorder;
    Open(recorder);

    // Format capacities: the room given is bounded; the count says what the drive offers.
    FormatCapacityDescriptor formats[40];
    unsigned count = 32;
    EXPECT_EQ(0, recorder.ReadFormatCapacities(&count, formats));
    count = 0;
    ASSERT_EQ(1, recorder.ReadFormatCapacities(&count, formats));
    EXPECT_EQ(1u, count);

    // A copy stopped by its progress function, into a folder that does not
    // exist, or of a missing track: no file remains.
    struct Stop {
        int calls = 0;
        static int Proc(void* context, int track, const char*, uint64_t total, uint64_t done)
        {
            Stop* stop = (Stop*)context;
            EXPECT_EQ(1, track);
            EXPECT_LE(done, total);
            return ++stop->calls < 2;  // the start, then stop after the first piece
        }
    } stop;
    std::string copy = ScratchPath("stopped.iso");
    testenv::WriteFile(copy, "an older file of that name");
    EXPECT_EQ(0, recorder.CopyTrackToFile(1, copy.c_str(), &Stop::Proc, &stop));
    EXPECT_EQ(2, stop.calls);
    struct stat st;
    EXPECT_NE(0, stat(copy.c_str(), &st));
    EXPECT_EQ(0, recorder.CopyTrackToFile(1, ScratchPath("missing/x.iso").c_str(), nullptr, nullptr));
    EXPECT_EQ(0, recorder.CopyTrackToFile(9, copy.c_str(), nullptr, nullptr));
    EXPECT_NE(0, stat(copy.c_str(), &st));

    // A sector never written answers as a drive does past the recorded area.
    TrackInformation open;
    ASSERT_EQ(1, recorder.ReadTrackInformation(2, &open));
    std::vector<unsigned char> sector(CD_SECTOR_SIZE);
    EXPECT_EQ(0, recorder.ReadBlocks(open.trackStart, sector.data(), 1));
    EXPECT_EQ("05/21/00", SenseText(recorder));
}
