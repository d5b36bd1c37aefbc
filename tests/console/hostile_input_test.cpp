// backup-console as a process against hostile input and hostile places:
// damaged and crafted archives and catalogs (every file that is not restored
// is named and the run fails, in bounded time and space), file names that
// hold shell syntax in the user's commands, the copy of the set store that
// goes to the storage, restore targets, a busy set, passwords typed at a
// terminal, a file-size limit, and an installed program run by another user
// through a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "PtyDriver.h"
#include "support/TestEnv.h"

using consoletest::CProgramRun;
using consoletest::Contains;
using consoletest::RunProgram;
using testenv::Quote;

namespace {

// A set on a removable-disk storage with a small tree of files, backed up
// once: its archive lies in the storage folder, its catalog in the data
// folder.
class BackedUpSetTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("src");
        m_storage = ScratchPath("storage");
        m_setFile = ScratchPath("papers.bs");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(m_source + "/docs/sub") + " " + Quote(m_storage)));
        testenv::WriteFile(m_source + "/docs/one.txt", "first file\n");
        testenv::WriteFile(m_source + "/docs/two.txt", "second file\n");
        testenv::WriteFile(m_source + "/docs/sub/three.txt", "third file\n");
    }

    // env: see RunProgram (a second backup of the set runs with its clock
    // ahead, see consoletest::ClockAhead).
    void BackUp(const std::string& extraLines = "", const std::string& env = "")
    {
        consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                                 "REMOVABLE_FOLDER=" + m_storage + "\n" + extraLines);
        CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, env);
        ASSERT_EQ(0, run.code) << run.output;
    }

    // Restores folder from the local catalogs into target.
    CProgramRun Restore(const std::string& target, const std::string& folder, const std::string& inFolder = "")
    {
        std::string answers = "N\n" + target + "\n" + folder + "\n\n";
        return RunProgram("-r " + Quote(m_setFile), answers.c_str(), "", 120, inFolder);
    }

    // The single file the shell pattern names (fails the test otherwise).
    std::string OneFile(const std::string& pattern)
    {
        std::string out;
        testenv::Run("ls -d " + pattern + " 2>/dev/null", &out);
        EXPECT_EQ(1u, std::count(out.begin(), out.end(), '\n')) << pattern << ": " << out;
        if (!out.empty())
            out.pop_back();
        return out;
    }
    std::string Archive() { return OneFile(Quote(m_storage) + "/papers_*.zip.z000"); }
    std::string Catalog() { return OneFile(Quote(DataDir()) + "/Catalogs/papers/papers_*.cat"); }

    // Runs a python script with the arguments (already quoted); 0 on success.
    int Python(const std::string& script, const std::string& args, std::string* out = nullptr)
    {
        testenv::WriteFile(ScratchPath("step.py"), script);
        return testenv::Run("python3 " + Quote(ScratchPath("step.py")) + " " + args + " 2>&1", out);
    }

    // Appends to the catalog one line like its first entry line, naming path.
    void AddCatalogLine(const std::string& path)
    {
        testenv::WriteFile(ScratchPath("name.txt"), path);
        const char* script = R"PY(
import sys, zlib
catalog, name = sys.argv[1], open(sys.argv[2], "rb").read()
text = zlib.decompressobj().decompress(open(catalog, "rb").read())
lines = text.split(b"\n")
entry = next(l for l in lines if l.count(b"&") >= 4)
fields = entry.split(b"&", 4)
fields[4] = name
lines.insert(2, b"&".join(fields))
text = b"\n".join(lines)
# A catalog that carries a check gets a sound one: the line must pass the
# check and reach the restore, as one written by a hostile program would.
if b"\nCHECK CRC32\n" in text:
    body = text[:text.rstrip(b"\n").rfind(b"\n") + 1]
    text = body + b"CRC32 %08x\n" % zlib.crc32(body)
open(catalog, "wb").write(zlib.compress(text))
)PY";
        std::string out;
        ASSERT_EQ(0, Python(script, Quote(Catalog()) + " " + Quote(ScratchPath("name.txt")), &out)) << out;
    }

    std::string m_source, m_storage, m_setFile;
};

TEST_F(BackedUpSetTest, DamagedArchivesAndCatalogsNameEveryFileNotRestored)
{
    BackUp();
    const std::string archive = Archive();
    const std::string pristine = testenv::ReadFile(archive);
    const std::string catalog = Catalog();
    const std::string pristineCatalog = testenv::ReadFile(catalog);
    ASSERT_FALSE(pristine.empty());

    // Each case damages the archive or the catalog, then restores the whole
    // tree: the damaged name is reported, the others are restored.
    struct Case {
        const char* what;
        std::string missing;                     // the file named in the result
        std::function<void()> damage;
    };
    const std::string one = m_source + "/docs/one.txt";
    const std::string ghost = m_source + "/docs/ghost.txt";
    std::vector<Case> cases = {
        {"a bit flipped in a name of the central directory", one,
         [&] {
             // The last copy of the name is the central directory's.
             std::string bytes = pristine;
             size_t at = bytes.rfind("docs/one.txt");
             ASSERT_NE(std::string::npos, at);
             bytes[at + 5] ^= 0x01;
             testenv::WriteFile(archive, bytes);
             std::string out;
             EXPECT_NE(0, testenv::Run("unzip -tqq " + Quote(archive) + " 2>&1", &out)) << out;
         }},
        {"a catalog line that no archive entry matches", ghost, [&] { AddCatalogLine(ghost); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::WriteFile(archive, pristine);
        testenv::WriteFile(catalog, pristineCatalog);
        c.damage();
        std::string target = ScratchPath("target" + std::to_string(index++));
        CProgramRun run = Restore(target, m_source);
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(Contains(run.output, "The file " + c.missing + " was not restored")) << run.output;
        EXPECT_FALSE(testenv::Exists(target + c.missing));
        EXPECT_EQ("second file\n", testenv::ReadFile(target + m_source + "/docs/two.txt")) << run.output;
        EXPECT_EQ("third file\n", testenv::ReadFile(target + m_source + "/docs/sub/three.txt")) << run.output;
    }
}

TEST_F(BackedUpSetTest, DamagedAndUndecryptableArchivesSayWhatHappened)
{
    BackUp();
    const std::string archive = Archive();
    std::string bytes = testenv::ReadFile(archive);
    // The end of the archive (its directory) is overwritten.
    for (size_t i = bytes.size() > 200 ? bytes.size() - 200 : 0; i < bytes.size(); ++i)
        bytes[i] = 'Z';
    testenv::WriteFile(archive, bytes);
    std::string answers = "N\n" + ScratchPath("damaged") + "\n" + m_source + "\n\n";
    CProgramRun run = RunProgram("-r " + Quote(m_setFile), answers.c_str());
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "The archive " + archive.substr(m_storage.size() + 1) + " is damaged"))
        << run.output;
    EXPECT_FALSE(Contains(run.output, "Need a new backup medium")) << run.output;
    EXPECT_TRUE(Contains(run.output, "The file " + m_source + "/docs/one.txt was not restored")) << run.output;

    // An encrypted set restored with a wrong passphrase.
    std::string out;
    ASSERT_EQ(0, testenv::Run("mkdir -m 700 -p \"$HOME/.gnupg\" && gpg --batch --pinentry-mode loopback "
                              "--passphrase right-one --quick-gen-key 'Hostile Test Key' default default never "
                              "2>&1 && gpgconf --kill gpg-agent 2>&1",
                              &out))
        << out;
    ASSERT_EQ(0, testenv::Run("rm -f " + Quote(m_storage) + "/*"));
    const std::string later = consoletest::ClockAhead();
    BackUp("KEY_NAME=Hostile Test Key\n", later);
    answers = "N\n" + ScratchPath("wrong") + "\nwrong-one\n" + m_source + "\n\n";
    run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), later, 120);
    testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "could not be decrypted: the key or its passphrase is wrong")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Need a new backup medium")) << run.output;
    EXPECT_TRUE(Contains(run.output, "The file " + m_source + "/docs/one.txt was not restored")) << run.output;
}

TEST_F(BackedUpSetTest, DeepAndLongCatalogPathsAreRefusedInBoundedTimeAndSpace)
{
    BackUp();
    std::string deep;
    for (int i = 0; i < 16000; ++i)
        deep += "/a";
    const std::string longName = m_source + "/docs/" + std::string(20000, 'L');
    AddCatalogLine(deep + "/x.txt");
    AddCatalogLine(longName);

    auto start = std::chrono::steady_clock::now();
    std::string target = ScratchPath("target");
    CProgramRun run = Restore(target, m_source);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 60.0) << run.output;
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "A catalog names a path that is too long or has too many folder levels"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "/a/a/a/a")) << run.output;
    EXPECT_TRUE(Contains(run.output, m_source + "/docs/LLLL")) << run.output;
    // The tree of backed-up files shown to the user stays small.
    std::string tree = OneFile(Quote(DataDir()) + "/Catalogs/papers/*.restore");
    struct stat st;
    ASSERT_EQ(0, stat(tree.c_str(), &st));
    EXPECT_LT(st.st_size, 100000);
    // The good files were restored.
    EXPECT_EQ("first file\n", testenv::ReadFile(target + m_source + "/docs/one.txt"));
}

TEST_F(BackedUpSetTest, AnEntryWhoseNameCannotBeReadIsPassedOver)
{
    BackUp();
    const std::string archive = Archive();
    // The archive written again by python's zipfile with an entry of a
    // 20,000-byte name in front of every other.
    const char* script = R"PY(
import os, sys, zipfile
source = sys.argv[1]
with zipfile.ZipFile(source) as old, zipfile.ZipFile(source + ".new", "w") as new:
    new.comment = old.comment
    new.writestr("docs/" + "L" * 20000, b"a name too long to read\n")
    for info in old.infolist():
        new.writestr(info, old.read(info))
os.replace(source + ".new", source)
assert zipfile.ZipFile(source).testzip() is None
)PY";
    std::string out;
    ASSERT_EQ(0, Python(script, Quote(archive), &out)) << out;

    std::string target = ScratchPath("target");
    CProgramRun run = Restore(target, m_source);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "was passed over")) << run.output;
    EXPECT_TRUE(Contains(run.output, "docs/LLLL")) << run.output;
    // The entries after it were reached and restored.
    EXPECT_EQ("first file\n", testenv::ReadFile(target + m_source + "/docs/one.txt")) << run.output;
    EXPECT_EQ("second file\n", testenv::ReadFile(target + m_source + "/docs/two.txt")) << run.output;
    EXPECT_EQ("third file\n", testenv::ReadFile(target + m_source + "/docs/sub/three.txt")) << run.output;
}

TEST_F(BackedUpSetTest, RestoreTargetsRelativeAndInPlaceLeaveNothingStray)
{
    BackUp();
    std::string work = ScratchPath("work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));

    // A relative target is taken from the current folder.
    CProgramRun run = Restore("back", m_source + "/docs", work);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("first file\n", testenv::ReadFile(work + "/back" + m_source + "/docs/one.txt")) << run.output;

    // "*" puts the files back where they were and makes no folder "*".
    ASSERT_EQ(0, unlink((m_source + "/docs/one.txt").c_str()));
    run = Restore("*", m_source + "/docs", work);
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("first file\n", testenv::ReadFile(m_source + "/docs/one.txt")) << run.output;
    EXPECT_FALSE(testenv::Exists(work + "/*"));
    EXPECT_FALSE(testenv::Exists(work + "/*/"));
}

TEST_F(BackedUpSetTest, NamesUpToTheSystemLimitAreRestored)
{
    const std::string longest = std::string(255, 'n');
    const std::string almost = std::string(248, 'a') + ".txt";
    testenv::WriteFile(m_source + "/docs/" + longest, "longest name\n");
    testenv::WriteFile(m_source + "/docs/" + almost, "almost the longest\n");
    BackUp();
    std::string target = ScratchPath("target");
    CProgramRun run = Restore(target, m_source + "/docs");
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("longest name\n", testenv::ReadFile(target + m_source + "/docs/" + longest)) << run.output;
    EXPECT_EQ("almost the longest\n", testenv::ReadFile(target + m_source + "/docs/" + almost)) << run.output;
    // Over the existing files too (the temporary name beside them).
    testenv::WriteFile(target + m_source + "/docs/" + longest, "old\n");
    std::string answers = "N\n" + target + "\n" + m_source + "/docs\n\n2\n";  // overwrite all
    run = RunProgram("-r " + Quote(m_setFile), answers.c_str());
    EXPECT_EQ(0, run.code) << run.output;
    EXPECT_EQ("longest name\n", testenv::ReadFile(target + m_source + "/docs/" + longest)) << run.output;
}

TEST_F(BackedUpSetTest, ABusySetIsReportedBeforeAnyQuestion)
{
    BackUp();
    std::string lock = DataDir() + "/locks/CorbrinBackupSetLock_papers.lock";
    ASSERT_TRUE(testenv::Exists(lock));
    // Another process holds the set's run lock while the restore starts.
    std::string ready = ScratchPath("ready");
    testenv::WriteFile(ScratchPath("hold.py"), "import fcntl, os, sys, time\n"
                                               "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                               "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                               "open(sys.argv[2], 'w').close()\n"
                                               "time.sleep(60)\n");
    std::string command = "python3 " + Quote(ScratchPath("hold.py")) + " " + Quote(lock) + " " + Quote(ready) +
                          " >/dev/null 2>&1 & holder=$!; while [ ! -e " + Quote(ready) +
                          " ]; do sleep 0.05; done; " + Quote(consoletest::ProgramPath()) + " -r " +
                          Quote(m_setFile) + " </dev/null 2>&1; echo \"exit=$?\"; kill $holder";
    std::string out;
    testenv::Run(command, &out);
    EXPECT_TRUE(Contains(out, "exit=1")) << out;
    EXPECT_FALSE(Contains(out, "download the catalog files")) << out;
    EXPECT_FALSE(Contains(out, "Enter path to restore")) << out;
}

TEST_F(BackedUpSetTest, FileNamesNeverRunAsCommands)
{
    // Every quoting context of a command line, with the names of the files
    // that the commands are run for.
    const std::vector<std::string> contexts = {
        "printf '%s\\n' $(CurFile)",
        "printf '%s\\n' \"$(CurFile)\"",
        "printf '%s\\n' '$(CurFile)'",
        "printf '%s\\n' \"$(printf '%s' $(CurFile))\"",
        "printf '%s\\n' \"`printf '%s' \"$(CurFile)\"`\"",
        "echo \"$(echo $(CurFile))\"",
    };
    const std::vector<std::string> names = {
        "x;touch PWNED1;y", "$(touch PWNED2)", "`touch PWNED3`", "q'uo\"te", "sp ace&|*?~!#{}[]<>",
    };
    for (const std::string& name : names)
        testenv::WriteFile(m_source + "/docs/" + name, "hostile\n");
    std::string lines;
    for (size_t i = 0; i < contexts.size(); ++i) {
        std::string out = ScratchPath("out" + std::to_string(i));
        lines += "BEFORE_FILE_COMMAND" + std::to_string(i + 1) + "=" + contexts[i] + " >> " + Quote(out) + "\n";
    }
    std::string work = ScratchPath("work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                             "REMOVABLE_FOLDER=" + m_storage + "\n" + lines);
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, "", 120, work);
    ASSERT_EQ(0, run.code) << run.output;

    std::string found;
    testenv::Run("find " + Quote(Scratch()) + " " + Quote(Home()) + " -name 'PWNED*'", &found);
    EXPECT_EQ("", found);
    for (size_t i = 0; i < contexts.size(); ++i) {
        std::string out = testenv::ReadFile(ScratchPath("out" + std::to_string(i)));
        for (const std::string& name : names)
            EXPECT_TRUE(Contains(out, m_source + "/docs/" + name)) << contexts[i] << "\n" << out;
    }
}

TEST_F(BackedUpSetTest, StorageCopyOfTheSetStoreHoldsNoPasswordAndNoOtherSet)
{
    // Another set of the same user, with passwords of its own, is in the
    // set store first.
    std::string otherStorage = ScratchPath("other storage");
    std::string otherSet = ScratchPath("other.bs");
    ASSERT_EQ(0, mkdir(otherStorage.c_str(), 0755));
    consoletest::WriteSetFile(otherSet, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                            "REMOVABLE_FOLDER=" + otherStorage + "\nFTP_PASSWORD=OtherFtpSecret\n" +
                                            "TAPE_DEVICE_REMOTE_PASSWORD=OtherTapeSecret\n");
    CProgramRun run = RunProgram("-bf " + Quote(otherSet));
    ASSERT_EQ(0, run.code) << run.output;
    BackUp("FTP_PASSWORD=OwnFtpSecret\nTAPE_DEVICE_REMOTE_PASSWORD=OwnTapeSecret\n");

    const char* script = R"PY(
import sys, zlib
print(zlib.decompressobj().decompress(open(sys.argv[1], "rb").read()).decode())
)PY";
    std::string local, copy;
    ASSERT_EQ(0, Python(script, Quote(DataDir() + "/vxinfo.dat"), &local)) << local;
    ASSERT_EQ(0, Python(script, Quote(m_storage + "/vxinfo.dat"), &copy)) << copy;
    // The store itself keeps everything; the copy only this set, no secret.
    EXPECT_TRUE(Contains(local, "OtherFtpSecret") && Contains(local, "OwnTapeSecret")) << local;
    EXPECT_TRUE(Contains(copy, "Desc=papers\n")) << copy;
    for (const char* absent : {"Secret", "Desc=other", "other storage"})
        EXPECT_FALSE(Contains(copy, absent)) << absent << "\n" << copy;
}

TEST_F(BackedUpSetTest, RepairFilesHoldNoPassword)
{
    // Two sets and the default configuration, all with passwords.
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(DataDir())));
    const char* confScript = R"PY(
import sys, zlib
values = [""] * 44
values[16], values[18], values[19] = "proxy.example", "proxyuser", "ProxySecret"
values[22], values[23], values[25] = "serveruser", "ServerSecret", "server.example"
values[31], values[33], values[35], values[36] = "smtp.example", "pop.example", "popuser", "PopSecret"
text = "[DefaultConfiguration]\n" + "".join("=" + v + "\n" for v in values)
open(sys.argv[1], "wb").write(zlib.compress(text.encode()))
)PY";
    std::string out;
    ASSERT_EQ(0, Python(confScript, Quote(DataDir() + "/conf.dat"), &out)) << out;
    std::string otherSet = ScratchPath("other.bs");
    std::string otherStorage = ScratchPath("other storage");
    ASSERT_EQ(0, mkdir(otherStorage.c_str(), 0755));
    consoletest::WriteSetFile(otherSet, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                            "REMOVABLE_FOLDER=" + otherStorage + "\nFTP_PASSWORD=OtherFtpSecret\n");
    CProgramRun run = RunProgram("-bf " + Quote(otherSet));
    ASSERT_EQ(0, run.code) << run.output;

    // The repair file saved to the set's storage, then to a folder of the
    // user's: read back with python's zlib, entry by entry.
    const char* readScript = R"PY(
import struct, sys, zlib
pack = zlib.decompressobj().decompress(open(sys.argv[1], "rb").read())
assert pack[:4] == bytes([0x37, 0xAF, 0x91, 0xE4]), pack[:4]
at = 4
while at < len(pack):
    (length,) = struct.unpack_from("<I", pack, at)
    path = pack[at + 4:at + 4 + length].decode()
    (size,) = struct.unpack_from("<I", pack, at + 4 + length)
    data = pack[at + 8 + length:at + 8 + length + size]
    at += 8 + length + size
    if path.endswith(".dat"):
        data = zlib.decompressobj().decompress(data)
    print("==", path)
    print(data.decode(errors="replace"))
)PY";
    const std::string folder = ScratchPath("repair folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    struct Case {
        std::string setting;
        std::string repairFile;
    } cases[] = {{"storage", m_storage + "/repair.rep"}, {folder, folder + "/repair0.rep"}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        testenv::WriteFile(DataDir() + "/lng.dat", "AutoSaveRepairInformationFolder=" + c.setting + "\n");
        BackUp("FTP_PASSWORD=OwnFtpSecret\nTAPE_DEVICE_REMOTE_PASSWORD=OwnTapeSecret\n",
               index++ == 0 ? "" : consoletest::ClockAhead());
        std::string repair;
        ASSERT_EQ(0, Python(readScript, Quote(c.repairFile), &repair)) << repair;
        // The sets and the settings are there to rebuild an installation,
        // without a single password.
        for (const char* present : {"Desc=other", "IncArchiveMI_ftp_Password=\n", "serveruser", "server.example",
                                    "pop.example", "popuser"})
            EXPECT_TRUE(Contains(repair, present)) << present << "\n" << repair;
        EXPECT_FALSE(Contains(repair, "Secret")) << repair;
        testenv::WriteFile(ScratchPath("last repair"), repair);
    }
    // The second repair file came after the set itself was stored.
    EXPECT_TRUE(Contains(testenv::ReadFile(ScratchPath("last repair")), "Desc=papers"));
    // The data folder itself keeps the passwords.
    for (const char* file : {"/vxinfo.dat", "/conf.dat"}) {
        std::string text;
        EXPECT_EQ(0, Python("import sys, zlib\nprint(zlib.decompressobj().decompress("
                            "open(sys.argv[1], 'rb').read()).decode())\n",
                            Quote(DataDir() + file), &text));
        out += text;
    }
    for (const char* secret : {"OwnFtpSecret", "OtherFtpSecret", "ServerSecret", "PopSecret"})
        EXPECT_TRUE(Contains(out, secret)) << secret << "\n" << out;
}

TEST_F(BackedUpSetTest, PasswordsTypedAtATerminalAreNotEchoed)
{
    BackUp();
    // A key in the user's key ring makes the restore ask for its passphrase.
    std::string out;
    ASSERT_EQ(0, testenv::Run("gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                              "'Terminal Test Key' default default never 2>&1",
                              &out))
        << out;
    testenv::WriteFile(ScratchPath("terminal_driver.py"), consoletest::kPtyDriver);
    std::string target = ScratchPath("target");
    const std::string typed = "Typed-Passphrase-7319";
    std::vector<std::string> steps = {
        "[Y/N]:", "n",
        "Enter path to restore:", target,
        "Enter password for", typed,
        "Enter folder to restore or ENTER to continue:", m_source,
        "Enter folder to restore or ENTER to continue:", "",
    };
    std::string command = "python3 " + Quote(ScratchPath("terminal_driver.py")) + " " +
                          Quote(consoletest::ProgramPath()) + " -r " + Quote(m_setFile) + " --";
    for (const std::string& step : steps)
        command += " " + Quote(step);
    int code = testenv::Run(command + " 2>&1", &out);
    testenv::Run("gpgconf --kill gpg-agent >/dev/null 2>&1");
    EXPECT_EQ(0, code) << out;
    EXPECT_TRUE(Contains(out, "Enter password for")) << out;
    EXPECT_FALSE(Contains(out, typed)) << out;
    // The target the user typed was echoed as usual.
    EXPECT_TRUE(Contains(out, target)) << out;
    EXPECT_EQ("first file\n", testenv::ReadFile(target + m_source + "/docs/one.txt")) << out;
}

TEST_F(BackedUpSetTest, AFileSizeLimitIsAFailedWriteNotASignal)
{
    testenv::WriteFile(m_source + "/docs/big.bin", testenv::RandomBytes(300000, 27));
    consoletest::WriteSetFile(m_setFile, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=REMOVABLE\n" +
                                             "REMOVABLE_FOLDER=" + m_storage + "\n");
    // 96 blocks of 512 bytes: more than the unpacked language file takes,
    // less than the archive needs.
    const std::string limit = "ulimit -f 96;";
    CProgramRun run = RunProgram("-bf " + Quote(m_setFile), nullptr, limit);
    EXPECT_EQ(1, run.code) << run.output;  // not 128 + SIGXFSZ
    EXPECT_TRUE(Contains(run.output, "The archive could not be written")) << run.output;

    // Restored under the limit: the archive is read where it stands on the
    // storage, the file too large to write fails with the system's reason
    // and the others are restored.
    BackUp();
    std::string target = ScratchPath("target");
    std::string answers = "N\n" + target + "\n" + m_source + "\n\n";
    run = RunProgram("-r " + Quote(m_setFile), answers.c_str(), limit);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Contains(run.output, "Cannot restore " + target + m_source + "/docs/big.bin")) << run.output;
    EXPECT_TRUE(Contains(run.output, "File too large")) << run.output;
    EXPECT_FALSE(testenv::Exists(target + m_source + "/docs/big.bin")) << run.output;
    EXPECT_EQ("first file\n", testenv::ReadFile(target + m_source + "/docs/one.txt")) << run.output;
}

// The installed program (the executable and its language file copied to a
// folder of their own), started by an ordinary user through a symbolic link
// from another folder.
TEST(InstalledProgramTest, AnotherUserRunsItThroughASymbolicLink)
{
    testenv::TempDir root("install");
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    const std::string program = root / "opt";
    const std::string links = root / "bin";
    const std::string home = root / "home";
    const std::string user = "bk27u" + std::to_string(getpid());
    std::string out;
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(program) + " " + Quote(links) + " " + Quote(home + "/src") + " " +
                              Quote(home + "/storage") + " && cp " +
                              Quote(consoletest::ProgramPath()) + " " + Quote(testenv::BinDir() + "/english.lng") +
                              " " + Quote(program) + " && ln -s ../opt/backup-console " +
                              Quote(links + "/backup-console") + " && useradd -M -d " + Quote(home) +
                              " -s /bin/sh " + user + " 2>&1",
                              &out))
        << out;
    testenv::WriteFile(home + "/src/note.txt", "a note\n");
    testenv::WriteFile(home + "/mine.bs", "INCLUDE_FILES1=" + home + "/src\nSTORAGE_TYPE=REMOVABLE\n" +
                                              "REMOVABLE_FOLDER=" + home + "/storage\n");
    testenv::Run("chown -R " + user + " " + Quote(home));

    // LeakSanitizer cannot stop the world without ptrace rights, which an
    // ordinary user lacks in some containers: leaks are checked elsewhere.
    std::string as = "cd " + Quote(home) + " && runuser -u " + user + " -- env HOME=" + Quote(home) +
                     " ASAN_OPTIONS=detect_leaks=0 " + Quote(links + "/backup-console");
    int usage = testenv::Run(as + " </dev/null 2>&1", &out);
    std::string usageOut = out;
    int backup = testenv::Run(as + " -bf " + Quote(home + "/mine.bs") + " </dev/null 2>&1", &out);
    testenv::Run("userdel " + user + " 2>&1");
    EXPECT_EQ(0, usage) << usageOut;
    EXPECT_FALSE(Contains(usageOut, "Can't attach language file")) << usageOut;
    EXPECT_EQ(0, backup) << out;
    std::string archives;
    testenv::Run("ls " + Quote(home + "/storage"), &archives);
    EXPECT_TRUE(Contains(archives, "mine_")) << archives;
}

}  // namespace
