// The send queue "queue.dat": records, missing files, refusals, clearing and
// several processes adding at once.
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backupset/ConfDatabase.h"
#include "backupset/SmallDatabases.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

using testenv::SandboxTest;

// Checks the send queue by comparing queue.dat, and the queued files themselves, after each
// change. A record is one line of six fields joined by "&", and AddFile and RemoveFile write the
// file at once, while records dropped during a walk leave it only with Save. MakeQueueFilePath
// hands out paths in the folder named by the QueueFolder setting, or in the default one without
// it, and ClearSendQueue has to tell the queue's files there from the user's. The last test adds
// from several processes to show that simultaneous writers keep each other's records.
class SendQueue : public SandboxTest {
protected:
    std::string QueueFile() const { return DataDir() + "/queue.dat"; }
    // The file must really exist, since a walk passes over records whose file is missing.
    std::string MakeFile(const std::string& name)
    {
        std::string path = ScratchPath(name);
        testenv::WriteFile(path, "data");
        return path;
    }
};

TEST_F(SendQueue, RecordsAreWrittenInTheirLineFormatAndWalkedWithoutMissingFiles)
{
    std::string a = MakeFile("a.zip");
    std::string b = MakeFile("b.zip");
    std::string gone = ScratchPath("gone.zip");
    CSendQueueDatabase queue;
    EXPECT_EQ(queue.AddFile("/x/Docs.zip", 3, a.c_str(), 1, "Docs_1.zip", "Docs_1.zip"), 1);
    EXPECT_EQ(queue.AddFile("/x/Docs.zip", 3, gone.c_str(), 0, "Docs_2.zip", "Docs_2.zip"), 1);
    EXPECT_EQ(queue.AddFile("/y/Other.zip", 3, b.c_str(), 0, "Other_1.zip", "Other_1.zip"), 1);
    // Records stay in the order of adding, and AddFile does not check that the file exists: the
    // record for gone.zip is written like the others.
    EXPECT_EQ(testenv::ReadFile(QueueFile()), "/x/Docs.zip&3&" + a + "&1&Docs_1.zip&Docs_1.zip\n" +
                                                  "/x/Docs.zip&3&" + gone + "&0&Docs_2.zip&Docs_2.zip\n" +
                                                  "/y/Other.zip&3&" + b + "&0&Other_1.zip&Other_1.zip\n");

    // A walk starts from the current file and passes over the missing file.
    CSendQueueDatabase walker;
    KStringArray* record = walker.GetFirst();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->GetAt(QUEUE_FIELD_PATH), a.c_str());
    record = walker.GetNext();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->GetAt(QUEUE_FIELD_PATH), b.c_str());
    // Null marks the end of the walk.
    EXPECT_EQ(walker.GetNext(), nullptr);

    // The missing file's record leaves the file with the next save of the walked table.
    EXPECT_EQ(walker.Save(), 1);
    EXPECT_EQ(testenv::ReadFile(QueueFile()), "/x/Docs.zip&3&" + a + "&1&Docs_1.zip&Docs_1.zip\n" +
                                                  "/y/Other.zip&3&" + b + "&0&Other_1.zip&Other_1.zip\n");
    // The second argument decides about the file on disk: 1 deletes it along with its record, 0
    // removes the record alone, as the call for b shows. Both calls update queue.dat without a
    // Save.
    EXPECT_EQ(walker.RemoveFile(a.c_str(), 1), 1);
    EXPECT_FALSE(testenv::Exists(a));
    EXPECT_EQ(testenv::ReadFile(QueueFile()), "/y/Other.zip&3&" + b + "&0&Other_1.zip&Other_1.zip\n");
    EXPECT_EQ(walker.RemoveFile(b.c_str(), 0), 1);
    EXPECT_TRUE(testenv::Exists(b));
    EXPECT_EQ(testenv::ReadFile(QueueFile()), "");
}

TEST_F(SendQueue, ValuesTheRecordCannotHoldAreRefused)
{
    std::string a = MakeFile("a.zip");
    // "&" is legal in a file name, so such a file can exist and still be impossible to queue.
    std::string amp = MakeFile("a&b.zip");
    CSendQueueDatabase queue;
    ASSERT_EQ(queue.AddFile("/x/Docs.zip", 3, a.c_str(), 0, "n", "n"), 1);
    std::string before = testenv::ReadFile(QueueFile());
    // A refusal returns -1. The calls below put a forbidden character into one field at a time,
    // and a lone carriage return counts as one too.
    EXPECT_EQ(queue.AddFile("/x/Docs.zip", 3, amp.c_str(), 0, "n", "n"), -1);
    EXPECT_EQ(queue.AddFile("/x/Do&cs.zip", 3, a.c_str(), 0, "n", "n"), -1);
    EXPECT_EQ(queue.AddFile("/x/Docs.zip", 3, a.c_str(), 0, "line\nbreak", "n"), -1);
    EXPECT_EQ(queue.AddFile("/x/Docs.zip", 3, a.c_str(), 0, "n", "cr\r"), -1);
    // A refused call must leave the file exactly as it was, with no partial line.
    EXPECT_EQ(testenv::ReadFile(QueueFile()), before);
}

TEST_F(SendQueue, QueueFilePathsLieInTheQueueFolder)
{
    KString first = MakeQueueFilePath();
    KString second = MakeQueueFilePath();
    std::string folder = DataDir() + "/queue/";
    EXPECT_EQ(std::string(GetFolderOfPath(first).GetText()), folder);
    EXPECT_EQ(std::string(GetFileNamePart(first)).substr(0, 3), "dv_");
    EXPECT_EQ(std::string(first.GetText()).substr(first.GetLength() - 4), ".dat");
    // Two calls in a row must give different names even though no file was created at the first
    // path.
    EXPECT_STRNE(first, second);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared; the folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string chosen = ScratchPath("my queue");
    // The setting takes effect with the next call. The space in the name is kept and the closing
    // slash is added.
    ASSERT_EQ(CVXConfDatabase::SetValue("QueueFolder", chosen.c_str()), 1);
    EXPECT_EQ(std::string(GetFolderOfPath(MakeQueueFilePath()).GetText()), chosen + "/");
}

TEST_F(SendQueue, ClearingRemovesOnlyTheQueuesOwnFiles)
{
    // A queue folder the user chose, holding files of the user's own.
    std::string chosen = ScratchPath("shared");
    ASSERT_EQ(CVXConfDatabase::SetValue("QueueFolder", chosen.c_str()), 1);
    KString queued = MakeQueueFilePath();
    testenv::WriteFile(queued.GetText(), "archive");
    // This copy gets no record of its own; clearing has to find it through the name of the file it
    // belongs to.
    testenv::WriteFile(std::string(queued.GetText()) + ".pgp", "encrypted copy");
    // The name lacks the "dv_" start of generated queue files, so its record is what marks it as
    // the queue's.
    std::string recorded = chosen + "/Docs_20050101_1200.zip";  // recorded by the sender
    testenv::WriteFile(recorded, "archive");
    std::string own = chosen + "/notes.txt";
    std::string ownSub = chosen + "/sub/keep.dat";
    testenv::WriteFile(own, "mine");
    ASSERT_EQ(MakePath((chosen + "/sub").c_str()), 1);
    testenv::WriteFile(ownSub, "mine");
    // This file has a record too, but it lies outside the queue folder and was added with 0, and
    // it must survive.
    std::string elsewhere = MakeFile("elsewhere.zip");
    {
        CSendQueueDatabase queue;
        ASSERT_EQ(queue.AddFile("/x/Docs.zip", 3, queued, 1, "a", "a"), 1);
        ASSERT_EQ(queue.AddFile("/x/Docs.zip", 3, recorded.c_str(), 1, "b", "b"), 1);
        ASSERT_EQ(queue.AddFile("/x/Docs.zip", 3, elsewhere.c_str(), 0, "c", "c"), 1);
    }
    EXPECT_EQ(ClearSendQueue(), 1);
    EXPECT_FALSE(testenv::Exists(QueueFile()));
    EXPECT_FALSE(testenv::Exists(queued.GetText()));
    EXPECT_FALSE(testenv::Exists(std::string(queued.GetText()) + ".pgp"));
    EXPECT_FALSE(testenv::Exists(recorded));
    EXPECT_TRUE(testenv::Exists(own));
    EXPECT_TRUE(testenv::Exists(ownSub));
    // A chosen folder stays, with the user's notes.txt and sub/keep.dat still in it.
    EXPECT_TRUE(testenv::Exists(chosen));
    EXPECT_TRUE(testenv::Exists(elsewhere));

    // The default folder goes with its files.
    ASSERT_EQ(testenv::Run("sed -i '/^QueueFolder=/d' " + testenv::Quote(DataDir() + "/lng.dat")), 0);
    KString defaultQueued = MakeQueueFilePath();
    testenv::WriteFile(defaultQueued.GetText(), "archive");
    EXPECT_EQ(ClearSendQueue(), 1);
    EXPECT_FALSE(testenv::Exists(DataDir() + "/queue"));
}

TEST_F(SendQueue, ProcessesAddingAtOnceLoseNoRecord)
{
    const int processes = 4;
    const int perProcess = 40;
    std::string file = MakeFile("queued.zip");
    pid_t children[processes];
    for (int p = 0; p < processes; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            int failures = 0;
            for (int i = 0; i < perProcess; ++i) {
                // A new object for every record makes each addition open the queue afresh, in
                // competition with the other processes.
                CSendQueueDatabase queue;
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (queue.AddFile("/x/Docs.zip", 3, file.c_str(), 0, name.c_str(), name.c_str()) != 1)
                    ++failures;
            }
            // _exit ends the child here, so it neither runs the rest of the test nor the exit
            // handlers inherited from the parent. A failed EXPECT in a child would not reach the
            // parent, so the exit code reports the failures.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (int p = 0; p < processes; ++p) {
        int status = 0;
        // All children must have ended before the records are counted.
        ASSERT_EQ(waitpid(children[p], &status, 0), children[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CSendQueueDatabase queue;
    // 4 processes with 40 records each must leave 160; a writer that overwrote another's addition
    // would make the count smaller.
    EXPECT_EQ(queue.GetRecordCount(), processes * perProcess);
}
