// Tape sets through the built backup-console on an emulated tape drive:
// "-et" erases and labels, a set with STORAGE_TYPE = TAPE backs up in full
// and incrementally several times, and "-r" brings back each point in time
// exactly as the tree was then.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "PtyDriver.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "foundation/LangManager.h"
#include "engine/storage/StorageInfo.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "transfer/net/NetworkSocket.h"
#include "transfer/storages/BaseBackupStorageTape.h"
#include "transfer/storages/TapeStorages.h"

using consoletest::CProgramRun;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

const char kUnitName[] = "EMULATEDTAPE 0.1.0      1.00";

class TapeSetTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_bus = ScratchPath("bus");
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_bus) + " " + Quote(m_source + "/docs")));
        testenv::WriteFile(m_bus + "/units", "0 1 0 tape 16777216\n");
        testenv::WriteFile(m_source + "/docs/notes.txt", "first\n");
        testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(300000, 3));
        ASSERT_EQ(0, testenv::Run("find " + Quote(m_source) + " -exec touch -h -d '1 hour ago' {} +"));
        m_env = "BACKUP_SCSI_EMULATION=" + Quote(m_bus);
    }

    CProgramRun Run(const std::string& args, const char* input, int minutesAhead)
    {
        return RunProgram(args, input, m_env + " " + consoletest::ClockAhead(minutesAhead * 60 + 1), 120);
    }

    // A copy of the source as it is now.
    std::string Snapshot(int n)
    {
        std::string copy = ScratchPath("snapshot" + std::to_string(n));
        testenv::Run("cp -a " + Quote(m_source) + " " + Quote(copy));
        return copy;
    }

    std::string Diff(const std::string& a, const std::string& b)
    {
        std::string out;
        testenv::Run("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " 2>&1", &out);
        return out;
    }

    std::string m_bus, m_source, m_env;
};

TEST_F(TapeSetTest, EraseLabelBackUpAndRestoreEveryPointInTime)
{
    CProgramRun run = Run("-et " + Quote(kUnitName) + " Weekly", nullptr, 0);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Tape was erased and label \"Weekly\" was written OK")) << run.output;

    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    std::string set = Quote(setFile);
    std::vector<std::string> snapshots;
    run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    snapshots.push_back(Snapshot(0));

    for (int i = 1; i <= 2; i++) {
        testenv::WriteFile(m_source + "/docs/notes.txt", "changed " + std::to_string(i) + "\n");
        // Rewrites within one second keep the whole-second time that change
        // detection compares: give each version a time of its own.
        ASSERT_EQ(0, testenv::Run("touch -d @" + std::to_string(time(nullptr) + 60 * i) + " " +
                                  Quote(m_source + "/docs/notes.txt")));
        testenv::WriteFile(m_source + "/docs/new" + std::to_string(i) + ".txt", "new\n");
        run = Run("-bi " + set, nullptr, 3 * i);
        ASSERT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
        snapshots.push_back(Snapshot(i));
    }

    for (size_t point = 0; point < snapshots.size(); point++) {
        SCOPED_TRACE("point " + std::to_string(point + 1));
        std::string target = ScratchPath("restored" + std::to_string(point));
        std::string answers = "N\n" + std::to_string(point + 1) + "\n" + target + "\n" + m_source + "\n\n";
        run = Run("-r " + set, answers.c_str(), 10);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_EQ("", Diff(snapshots[point], target + m_source)) << run.output;
    }
}

// The README's restore with a catalog download from a tape: each question
// is asked once, on a line of its own, so that answers given one per
// question (Y, ENTER at the mount prompt, N for no next tape, the target,
// the folder) restore the backup where they say.
TEST_F(TapeSetTest, CatalogDownloadAsksEachQuestionOnce)
{
    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    CProgramRun run = Run("-bf " + Quote(setFile), nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    const std::string target = ScratchPath("restored");
    run = Run("-r " + Quote(setFile), ("Y\n\nN\n" + target + "\n" + m_source + "\n\n").c_str(), 3);
    EXPECT_EQ(0, run.code) << run.output;
    for (const std::string& line :
         {"\nMount (insert) the first tape with backup archives to " + std::string(kUnitName) +
              ". Press ENTER to continue \n",
          "\nMount (insert) the next tape with backup archives to " + std::string(kUnitName) +
              " and type Y to search it or type N to stop searching catalog files and continue. [Y/N]: \n"})
        EXPECT_NE(std::string::npos, run.output.find(line)) << line << "\n" << run.output;
    const size_t mount = run.output.find("Press ENTER to continue");
    EXPECT_EQ(std::string::npos, run.output.find("Press ENTER to continue", mount + 1)) << run.output;
    EXPECT_EQ("", Diff(m_source, target + m_source)) << run.output;
}

// An autoloader of two small cartridges: the incremental run's archive does
// not fit on the first one, the run asks whether to try again and goes on
// onto the second cartridge.
TEST_F(TapeSetTest, FullTapeAsksForTheNextMediumAndGoesOn)
{
    // 512 positions of which the last 32 are the early-warning zone.
    testenv::WriteFile(m_bus + "/units", "0 1 0 tape 262144 cartridges=2\n");
    testenv::WriteFile(m_source + "/random.bin", testenv::RandomBytes(150000, 4));
    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    std::string set = Quote(setFile);
    CProgramRun run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    EXPECT_FALSE(testenv::Exists(m_bus + "/0.1.0.slot"));

    testenv::WriteFile(m_source + "/more.bin", testenv::RandomBytes(150000, 5));
    run = Run("-bi " + set, "Y\nY\nY\n", 3);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Cannot send a backup archive")) << run.output;
    // The failed write says why, and that the next tape is wanted.
    EXPECT_NE(std::string::npos, run.output.find("The tape is full. Put the next tape in the drive and try again."))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Input/output error")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("Incremental backup - ")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    EXPECT_EQ("1\n", testenv::ReadFile(m_bus + "/0.1.0.slot"));
    // The archive is whole on the second cartridge.
    EXPECT_GT(testenv::ReadFile(m_bus + "/0.1.0.tape1-data").size(), 150000u);
}

// A backup larger than one cartridge of the autoloader, its 50 MB archive
// parts spread over two and over three cartridges, is restored whole by the
// real program in a terminal: the restore reads what the cartridge in the
// drive holds, asks for the archives it lacks, and at each question the
// operator puts in the next cartridge (writes the slot file) and answers Y.
TEST_F(TapeSetTest, BackupAcrossCartridgesRestoresEveryFile)
{
    testenv::WriteFile(ScratchPath("driver.py"), consoletest::kPtyDriver);
    struct Case {
        int cartridges;
        int files;  // of 10 MB each: three parts need a third cartridge
    } cases[] = {{2, 9}, {3, 12}};
    int minutes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cartridges) + " cartridges");
        testenv::Run("rm -rf " + Quote(m_bus) + "/0.1.0.* " + Quote(m_source) + " " + Quote(ScratchPath("restored")));
        // 60 MB cartridges: one 50 MB part each, no room for a second.
        testenv::WriteFile(m_bus + "/units", "0 1 0 tape 62914560 cartridges=" + std::to_string(c.cartridges) + "\n");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source)));
        for (int i = 0; i < c.files; i++)
            testenv::WriteFile(m_source + "/part" + std::to_string(i) + ".bin",
                               testenv::RandomBytes(10000000, 100 * c.cartridges + i));
        std::string setFile = ScratchPath("span" + std::to_string(c.cartridges) + ".bs");
        consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                               kUnitName + "\n");
        CProgramRun run = Run("-bf " + Quote(setFile), "Y\nY\nY\nY\n", minutes);
        minutes += 3;
        ASSERT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("Ended successfully")) << run.output;
        EXPECT_EQ(std::to_string(c.cartridges - 1) + "\n", testenv::ReadFile(m_bus + "/0.1.0.slot"));

        // The restore, the operator taking the cartridges round in turn.
        std::string target = ScratchPath("restored");
        std::string slot = Quote(m_bus + "/0.1.0.slot");
        std::string nextCartridge = "echo $(( ($(cat " + slot + ") + 1) % " + std::to_string(c.cartridges) +
                                    " )) > " + slot;
        std::vector<std::string> steps = {"download the catalog", "", "N", "Enter path to restore", "", target,
                                          "Enter folder to restore", "", m_source, "Enter folder to restore", "", ""};
        for (int i = 1; i < c.cartridges; i++)
            steps.insert(steps.end(), {"Need a new backup medium", nextCartridge, "Y"});
        steps.insert(steps.end(), {"Restore - ", "", "<none>"});
        std::string command = "cd " + Quote(Scratch()) + " && " + m_env + " " +
                              consoletest::ClockAhead(minutes * 60) + " timeout -k 5 250 /usr/bin/python3 " +
                              Quote(ScratchPath("driver.py")) + " " + Quote(consoletest::ProgramPath()) + " -r " +
                              Quote(setFile) + " -- --actions";
        for (const std::string& step : steps)
            command += " " + Quote(step);
        run = CProgramRun();
        run.code = testenv::Run(command + " 2>&1", &run.output);
        size_t end = run.output.rfind("Restore - ");
        printf("  %d cartridges: restore exit %d: %s\n", c.cartridges, run.code,
               end == std::string::npos ? "(no end line)"
                                        : run.output.substr(end, run.output.find('\n', end) - end).c_str());
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("[Ended successfully.]")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("not restored")) << run.output;
        EXPECT_EQ("", Diff(m_source, target + m_source)) << run.output;
    }
}

// "-et" on a tape it cannot label says why and exits 0 ("not labelled"):
// the README's write-protected unit line, and a medium error whose text
// comes from the drive.
TEST_F(TapeSetTest, EraseTapeThatCannotBeLabelledSaysWhy)
{
    struct Case {
        const char* units;
        const char* why;
    } cases[] = {
        {"0 1 0 tape 1073741824 writeprotect", "The tape is write-protected."},
        {"0 1 0 tape 1073741824 mediumerror=0", "The tape drive reported: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        testenv::Run("rm -f " + Quote(m_bus) + "/0.1.0.*");
        testenv::WriteFile(m_bus + "/units", std::string(c.units) + "\n");
        CProgramRun run = Run("-et " + Quote(kUnitName) + " Weekly", nullptr, 0);
        std::string line = std::string("The tape in ") + kUnitName + " was not erased or labelled: " + c.why;
        size_t at = run.output.find(line);
        printf("  %s: exit %d: %s\n", c.units, run.code,
               at == std::string::npos ? "(no line)" : run.output.substr(at, run.output.find('\n', at) - at).c_str());
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, at) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("was written OK")) << run.output;
    }
}

CLangManager* g_TestLanguage = nullptr;

KString TestText(int id)
{
    return g_TestLanguage->GetMessage(id);
}

// Three runs onto a labelled tape, then the whole tape listed in this
// process: every archive, catalog and set store the runs stored, in tape
// order, with its size (the size of what fetching it brings back); the
// label file is no entry. A header damaged on the tape turns its file into a named entry of
// its own, not a gap in the list.
TEST_F(TapeSetTest, ListTapeContentsAfterThreeRuns)
{
    CProgramRun run = Run("-et " + Quote(kUnitName) + " Weekly", nullptr, 0);
    ASSERT_EQ(1, run.code) << run.output;
    std::string setFile = ScratchPath("tape set.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\n");
    for (int i = 0; i < 3; i++) {
        testenv::WriteFile(m_source + "/new" + std::to_string(i) + ".bin", testenv::RandomBytes(20000 * (i + 1), i));
        run = Run((i == 0 ? "-bf " : "-bi ") + Quote(setFile), nullptr, 3 * i);
        ASSERT_EQ(0, run.code) << run.output;
    }

    setenv("BACKUP_SCSI_EMULATION", m_bus.c_str(), 1);
    RegisterTapeStorages();
    CLangManager language;
    ASSERT_TRUE(language.LoadFile((testenv::SourceDir() + "/lang/english.txt").c_str()));
    g_TestLanguage = &language;
    g_TextByIdCallback = TestText;
    struct Listed {
        std::string name;
        int64_t size;
    };
    // Opens the tape anew (a set without a name reads every set's files).
    auto list = [&](int readWholeFiles, std::string* label, bool fetchEach) {
        CDirInfo set;
        set.m_StorageInfo.SetOwnerSet(&set);
        set.m_StorageInfo.storageType = STORAGE_TAPE;
        set.m_StorageInfo.TapeDeviceName = kUnitName;
        KStringArray errors;
        auto* tape = dynamic_cast<CBaseBackupStorageTape*>(set.m_StorageInfo.OpenStorage(errors));
        std::vector<Listed> out;
        EXPECT_NE(tape, nullptr) << (errors.GetSize() ? errors[0].GetText() : "");
        if (!tape)
            return out;
        KString text;
        tape->GetMediaLabel(text);
        *label = text.GetText();
        CFilesToBackupArray files;
        EXPECT_EQ(0, tape->ListTapeContents(readWholeFiles, files));
        for (unsigned i = 0; i < files.GetCount(); i++)
            out.push_back({files.GetAt(i)->path, (int64_t)files.GetAt(i)->status.st_size});
        // What the storage's own listing fetches, file by file, in order.
        if (fetchEach && tape->FindFirst(1) == 1) {
            CDiskFileInfo info;
            for (size_t i = 0; tape->FindNext(info, nullptr, nullptr); i++) {
                std::string back = ScratchPath("fetched");
                EXPECT_EQ(1, tape->GetFoundFile(back.c_str(), errors)) << info.m_Name.GetText();
                if (i < out.size()) {
                    EXPECT_EQ(out[i].name, std::string("tape set/") + info.m_Name.GetText());
                    EXPECT_EQ(out[i].size, (int64_t)testenv::ReadFile(back).size()) << out[i].name;
                }
            }
        }
        set.m_StorageInfo.CloseStorage();
        return out;
    };

    std::string label;
    std::vector<Listed> listed = list(1, &label, true);
    EXPECT_EQ("Weekly", label);
    printf("  tape \"%s\":\n", label.c_str());
    for (const Listed& entry : listed)
        printf("    %-50s %lld\n", entry.name.c_str(), (long long)entry.size);
    // Each run stores its catalog, its archive and the set store, in the
    // order of the runs.
    ASSERT_EQ(9u, listed.size());
    std::string previousArchive;
    for (size_t i = 0; i < listed.size(); i += 3) {
        const std::string& archive = listed[i + 1].name;
        EXPECT_EQ(0u, archive.find("tape set/tape set_")) << archive;
        EXPECT_EQ(".zip.z000", archive.substr(archive.size() - 9)) << archive;
        EXPECT_EQ(archive + ".cat", listed[i].name);
        EXPECT_EQ("tape set/vxinfo.dat", listed[i + 2].name);
        EXPECT_LT(previousArchive, archive);
        previousArchive = archive;
        for (size_t j = i; j < i + 3; j++)
            EXPECT_GT(listed[j].size, 0) << listed[j].name;
    }

    // Damage the magic of the second file's header on the tape.
    std::string dataPath = m_bus + "/0.1.0.tape-data";
    std::string data = testenv::ReadFile(dataPath);
    // (The magic starts a header block; the second magic of a header is
    // the same value 24 bytes in.)
    const std::string magic("\x61\xC5\xB8\xA4\x12\x9F\x73\xE4", 8);
    std::vector<size_t> headers;
    for (size_t at = data.find(magic); at != std::string::npos; at = data.find(magic, at + 1))
        if (at % 512 == 0)
            headers.push_back(at);
    ASSERT_EQ(listed.size(), headers.size());
    data[headers[1]] ^= 0x55;
    testenv::WriteFile(dataPath, data);

    std::vector<Listed> damaged = list(1, &label, false);
    printf("  after the damage:\n");
    for (const Listed& entry : damaged)
        printf("    %-50s %lld\n", entry.name.c_str(), (long long)entry.size);
    ASSERT_EQ(listed.size(), damaged.size());
    EXPECT_EQ("(file without a header)", damaged[1].name);
    // Read whole: the header block and the data padded to whole blocks.
    EXPECT_EQ(1536 + (listed[1].size + 511) / 512 * 512, damaged[1].size);
    for (size_t i = 0; i < listed.size(); i++)
        if (i != 1) {
            EXPECT_EQ(listed[i].name, damaged[i].name);
        }
    std::vector<Listed> skipped = list(0, &label, false);
    ASSERT_EQ(listed.size(), skipped.size());
    EXPECT_EQ("(file without a header)", skipped[1].name);
    EXPECT_EQ(0, skipped[1].size);
    EXPECT_EQ(listed[7].size, skipped[7].size);
    g_TextByIdCallback = nullptr;
    unsetenv("BACKUP_SCSI_EMULATION");
}

}  // namespace

// "-tapeserver" in one process serves the emulated drive to a set backed up
// and restored by another process through the tape host settings; a wrong
// password is refused and the tape stays readable afterwards.
TEST_F(TapeSetTest, NetworkTapeServerServesAnotherProcess)
{
    CProgramRun run = Run("-et " + Quote(kUnitName) + " Remote", nullptr, 0);
    ASSERT_EQ(1, run.code) << run.output;
    int port = testenv::FreePort();
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    std::string units = DataDir() + "/shared_tape_units.dat";
    testenv::WriteFile(units, "ShareTapePort=" + std::to_string(port) + "\r\n" + kUnitName + "=s3cret\r\n");
    ASSERT_EQ(0, testenv::Run("chmod 600 " + Quote(units)));
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({"env", "BACKUP_SCSI_EMULATION=" + m_bus, consoletest::ProgramPath(), "-tapeserver"},
                             port))
        << server.Log();

    auto writeSet = [&](const std::string& name, const std::string& password) {
        std::string setFile = ScratchPath(name);
        consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                               kUnitName + "\nTAPE_DEVICE_REMOTE_HOST=127.0.0.1\n" +
                                               "TAPE_DEVICE_REMOTE_PORT=" + std::to_string(port) +
                                               "\nTAPE_DEVICE_REMOTE_PASSWORD=" + password + "\n");
        return Quote(setFile);
    };
    std::string set = writeSet("remote.bs", "s3cret");
    run = Run("-bf " + set, nullptr, 0);
    ASSERT_EQ(0, run.code) << run.output << server.Log();
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
    std::string snapshot = Snapshot(0);

    run = Run("-bf " + writeSet("wrong.bs", "guess"), nullptr, 2);
    EXPECT_NE(std::string::npos,
              run.output.find("The tape server at 127.0.0.1:" + std::to_string(port) +
                              " refused the login to the unit \"" + kUnitName + "\": wrong password"))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Operation not permitted")) << run.output;

    // Another client holds the unit: the run says so, and the server's log
    // names each login and refusal, never a password.
    {
        CNetworkSocket holder;
        ASSERT_EQ(1, holder.Connect("127.0.0.1", port));
        std::string login = "0|LOGIN|" + std::string(kUnitName) + "|s3cret\r\n";
        ASSERT_EQ((int)login.size(), holder.Send(login.data(), (int)login.size()));
        unsigned char status[4] = {9, 9, 9, 9};
        ASSERT_EQ(1, holder.ReceiveExact(status, 4));
        ASSERT_EQ(0, status[0]);
        run = Run("-bf " + set, nullptr, 4);
        EXPECT_NE(std::string::npos, run.output.find("The tape unit \"" + std::string(kUnitName) +
                                                     "\" on the tape server at 127.0.0.1:" + std::to_string(port) +
                                                     " is in use by another client"))
            << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("Permission denied")) << run.output;
        printf("  unit in use: exit %d, %s\n", run.code,
               run.output.substr(run.output.find("The tape unit")).substr(0, 120).c_str());
    }
    std::string log = server.Log();
    printf("  server log:\n%s", log.c_str());
    EXPECT_NE(std::string::npos, log.find("Tape server listening at port " + std::to_string(port) + "."));
    EXPECT_NE(std::string::npos, log.find("Tape server: 127.0.0.1 logged in to the unit \"" + std::string(kUnitName)));
    EXPECT_NE(std::string::npos, log.find("Tape server: 127.0.0.1 was refused the unit \"" + std::string(kUnitName) +
                                          "\": wrong or empty password"));
    EXPECT_NE(std::string::npos, log.find("it is in use by another client"));
    EXPECT_EQ(std::string::npos, log.find("s3cret"));
    EXPECT_EQ(std::string::npos, log.find("guess"));

    std::string target = ScratchPath("restored");
    std::string answers = "N\n" + target + "\n" + m_source + "\n\n";
    run = Run("-r " + set, answers.c_str(), 10);
    EXPECT_EQ(0, run.code) << run.output << server.Log();
    EXPECT_EQ("", Diff(snapshot, target + m_source)) << run.output;
    EXPECT_TRUE(server.IsRunning()) << server.Log();
}

// Tape servers that accept and then fall silent, each a python listener: one
// that never answers, one that answers the login and nothing after it, one
// that trickles its answer a byte a second. With the time-out set short each
// run ends in a moment, says the server did not answer, ends with errors and
// leaves no lock behind: the next run of the set against a real tape server
// at the same port is clean.
TEST_F(TapeSetTest, SilentTapeServerEndsTheRunWhichSaysSo)
{
    const char* script = R"PY(
import socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
kept = []
while True:
    connection, _ = listener.accept()
    kept.append(connection)
    if mode == "never answers":
        continue
    line = b""
    while b"\r\n" not in line:
        more = connection.recv(4096)
        if not more:
            break
        line += more
    if mode == "answers the login only":
        connection.sendall(b"\0\0\0\0")
    else:
        for byte in b"\0\0\0\0":
            try:
                connection.send(bytes([byte]))
            except OSError:
                break
            time.sleep(1)
)PY";
    testenv::WriteFile(ScratchPath("silent_server.py"), script);
    int port = testenv::FreePort();
    std::string setFile = ScratchPath("remote.bs");
    consoletest::WriteSetFile(setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=TAPE\nTAPE_DEVICE=" +
                                           kUnitName + "\nTAPE_DEVICE_REMOTE_HOST=127.0.0.1\n" +
                                           "TAPE_DEVICE_REMOTE_PORT=" + std::to_string(port) +
                                           "\nTAPE_DEVICE_REMOTE_PASSWORD=s3cret\n");
    std::string noAnswer =
        "The tape server at 127.0.0.1:" + std::to_string(port) + " did not answer within 2 seconds";
    for (const char* mode : {"never answers", "answers the login only", "trickles its answer"}) {
        SCOPED_TRACE(mode);
        testenv::ServerProcess silent;
        ASSERT_TRUE(silent.Start({"python3", ScratchPath("silent_server.py"), mode, std::to_string(port)}, port))
            << silent.Log();
        // The real clock: these runs store nothing, and the time-outs are
        // on the monotonic clock that libfaketime would shift.
        consoletest::CMeasuredRun run =
            consoletest::RunMeasured("-bf " + Quote(setFile), "", m_env + " BACKUP_TAPE_TIMEOUT_MS=1500", Scratch());
        std::string tail = run.output.substr(run.output.size() > 600 ? run.output.size() - 600 : 0);
        printf("  server %s: exit %d after %.1f s, peak %ld MB; last lines:\n%s\n", mode, run.code, run.seconds,
               run.maxRssKb / 1024, tail.c_str());
        EXPECT_NE(0, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(noAnswer)) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("errors")) << run.output;
        EXPECT_LT(run.seconds, 60);
        silent.Stop();
    }

    // The same set at the same port, now served by a real tape server.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    std::string units = DataDir() + "/shared_tape_units.dat";
    testenv::WriteFile(units, "ShareTapePort=" + std::to_string(port) + "\n" + kUnitName + "=s3cret\n");
    ASSERT_EQ(0, testenv::Run("chmod 600 " + Quote(units)));
    testenv::ServerProcess server;
    ASSERT_TRUE(server.Start({"env", "BACKUP_SCSI_EMULATION=" + m_bus, consoletest::ProgramPath(), "-tapeserver"},
                             port))
        << server.Log();
    CProgramRun run = Run("-bf " + Quote(setFile), nullptr, 0);
    printf("  the next run against the real server: exit %d\n", run.code);
    EXPECT_EQ(0, run.code) << run.output << server.Log();
    EXPECT_EQ(std::string::npos, run.output.find("errors")) << run.output;
}
