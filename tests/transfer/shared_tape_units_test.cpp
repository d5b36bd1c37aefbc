// "shared_tape_units.dat": read from the per-user data folder, refused when
// others may read it (it holds passwords), written anew with mode 0600.
#include <sys/stat.h>

#include "support/TestEnv.h"
#include "transfer/storages/SharedTapeUnits.h"

namespace {

class SharedTapeUnitsTest : public testenv::SandboxTest {};

// Both reads use the same bytes and differ only in the file's mode, so the change from refused to
// accepted can only come from the chmod between them.
TEST_F(SharedTapeUnitsTest, ReadOnlyWhenPrivate)
{
    ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(DataDir())));
    std::string path = DataDir() + "/shared_tape_units.dat";
    testenv::WriteFile(path, "ShareTapePort=5370\r\nunit one=secret\r\nline without equals\n");
    KStringArray names, passwords, errors;
    unsigned port = 0;
    chmod(path.c_str(), 0644);
    EXPECT_EQ(ReadWriteSharedTapeUnits(&names, &passwords, &port, 1, &errors), 0);
    // A refused read must leave the caller's port as it was, here 0, as well as return 0 and add
    // one error.
    EXPECT_EQ(port, 0u);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_NE(std::string(errors[0].GetText()).find("readable by others"), std::string::npos);

    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadWriteSharedTapeUnits(&names, &passwords, &port, 1), 1);
    EXPECT_EQ(port, 5370u);
    // Of the three lines, ShareTapePort goes to port and the line without an equals sign is
    // dropped, which leaves one unit. "secret" without a trailing CR shows that CRLF ends are
    // stripped.
    ASSERT_EQ(names.GetSize(), 1);
    EXPECT_STREQ(names[0].GetText(), "unit one");
    EXPECT_STREQ(passwords[0].GetText(), "secret");
}

TEST_F(SharedTapeUnitsTest, WrittenAnewAndPrivate)
{
    KStringArray names, passwords;
    names.Add("a");
    passwords.Add("pw");
    unsigned port = 6000;
    // The fourth argument picks the direction: 0 writes the file, 1 reads it.
    ASSERT_EQ(ReadWriteSharedTapeUnits(&names, &passwords, &port, 0), 1);
    std::string path = DataDir() + "/shared_tape_units.dat";
    EXPECT_EQ(testenv::ReadFile(path), "ShareTapePort=6000\na=pw\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    KStringArray back;
    unsigned readPort = 0;
    EXPECT_EQ(ReadWriteSharedTapeUnits(&back, nullptr, &readPort, 1), 1);
    EXPECT_EQ(readPort, 6000u);
    EXPECT_EQ(back.GetSize(), 1);
}

}  // namespace
