// Helpers shared by every test program: private temporary folders, a sandbox
// HOME, whole-file reads and writes, and running the outside tools (python3,
// unzip, gpg, ...) that check what the program writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testenv {

// A folder made with mkdtemp below $TMPDIR (or /tmp), removed with everything
// in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const char* tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A user name no system can have (':' separates the fields of
// /etc/passwd): the crontab that SandboxTest points BACKUP_CRONTAB_USER at.
constexpr const char* kNoCrontabUser = "bk:no-crontab";

// Fixture: every test gets its own HOME (so the per-user data folder
// "$HOME/Pellarin" is private to it) and its own scratch folder, and
// BACKUP_CRONTAB_USER names kNoCrontabUser (a test that schedules points the
// crontab functions at a throwaway user of its own). The old values are put
// back afterwards.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Home() const { return m_home->path(); }
    std::string DataDir() const { return m_home->path() + "/Pellarin"; }
    std::string Scratch() const { return m_scratch->path(); }
    std::string ScratchPath(const std::string& name) const { return m_scratch->path() + "/" + name; }

private:
    TempDir* m_home = nullptr;
    TempDir* m_scratch = nullptr;
    std::string m_oldHome;
    bool m_hadHome = false;
    std::string m_oldCronUser;
    bool m_hadCronUser = false;
};

// A user made for one test (the tester must be root) and removed again
// when the object goes: "<prefix><pid>" with no home folder. A user of that
// name left by a killed test is removed first.
class ThrowawayUser {
public:
    explicit ThrowawayUser(const std::string& prefix, const std::string& shell = "/bin/sh");
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool Made() const { return m_made; }
    const std::string& Name() const { return m_name; }
    // What useradd said when the user could not be made.
    const std::string& Error() const { return m_error; }

private:
    std::string m_name;
    std::string m_error;
    bool m_made = false;
};

// Runs a shell command line (tests only) and returns its exit status
// (-1 when it could not be started); stdout (and stderr with 2>&1 in the
// command) goes to *out when out is given.
int Run(const std::string& command, std::string* out = nullptr);

// Single-quotes a value for a shell command line.
std::string Quote(const std::string& value);

std::string ReadFile(const std::string& path);
// The names in a folder, hidden ones included, one a line in "ls -A" order.
std::string ListFolder(const std::string& folder);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Every entry below folder, folder itself included, links not followed, one
// a line in path order: "path uid gid mode mtime-ns [link text]", so that
// two listings differ where anything changed an entry. False (with *out
// empty) when the tree could not be walked.
bool ListTreeState(const std::string& folder, std::string* out);

// Damages a file that holds a zlib stream written in sync-flushed chunks
// (as the program writes catalogs) where inflate must notice it: the first
// flush marker in the second half of the file gets a length whose complement
// is wrong, so that inflate refuses the stream there, after every block
// before it inflated to the text it held (damage inside a block may inflate
// to plausible text, which no reader can tell). A file of one chunk ends
// with its only marker. Returns python's output on failure, "" when the file
// was damaged.
std::string DamageWhereZlibNotices(const std::string& path);
// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t size, uint32_t seed);

// Polls condition every 2 ms until it holds (true) or seconds have passed
// on the monotonic clock (false).
bool WaitFor(const std::function<bool()>& condition, int seconds);

// Free bytes on the file system that holds path (0 when unknown).
uint64_t FreeSpace(const std::string& path);

// Locations fixed at configure time.
inline std::string SourceDir() { return BACKUP_SOURCE_DIR; }
inline std::string BinDir() { return BACKUP_BIN_DIR; }

}  // namespace testenv
