// The ownership file: golden bytes, a tree owned by several system accounts
// recorded and given back with lchown, records that cannot be written or
// resolved, damaged files.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/FileSecurity.h"
#include "foundation/TextIds.h"
#include "support/TestEnv.h"

using testenv::Quote;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

class FileSecurityTest : public testenv::SandboxTest {
protected:
    struct stat Stat(const std::string& path)
    {
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st;
    }
    // "user:group" of path by stat(1), not following links.
    std::string Owner(const std::string& path)
    {
        std::string out;
        testenv::Run("stat -c '%U:%G' " + Quote(path), &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    int Add(CFileSecurityManager& m, const std::string& path)
    {
        struct stat st = Stat(path);
        return m.AddFile(path.c_str(), &st);
    }
    void Chown(const std::string& path, const char* owner)
    {
        ASSERT_EQ(0, testenv::Run("chown -h " + std::string(owner) + " " + Quote(path)));
    }
};

std::string Hex8(uint32_t v)
{
    char s[9];
    snprintf(s, sizeof s, "%08X", v);
    return s;
}

// One file of root:root.
TEST_F(FileSecurityTest, GoldenRootRecord)
{
    std::string file = ScratchPath("f");
    WriteFile(file, "x");
    Chown(file, "root:root");
    CFileSecurityManager m;
    ASSERT_EQ(1, Add(m, file));
    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    unsigned char zeros[16] = {};
    uint32_t key = (uint32_t)crc32(0, zeros, 16);
    std::string expected = "DVFS-1\nBLOCK-00000001-00000019-" + Hex8(key) + "\n" + file + "|" +
                           std::string(16, '\0') + "root|root";
    EXPECT_EQ(expected, ReadFile(sec));
}

TEST_F(FileSecurityTest, TreeOfSeveralOwnersIsRestored)
{
    struct Item {
        const char* name;
        const char* owner;
        bool link;
    } items[] = {
        {"a", "daemon:daemon", false},  {"b", "bin:bin", false},     {"sub", "daemon:nogroup", false},
        {"sub/c", "bin:nogroup", false}, {"sub/d", "daemon:daemon", false}, {"e", "sys:adm", false},
        {"ln", "bin:daemon", true},     {"Case", "root:bin", false},
    };
    std::string tree = ScratchPath("tree");
    std::string copy = ScratchPath("copy");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree + "/sub") + " " + Quote(copy + "/sub")));
    CFileSecurityManager m;
    for (const Item& it : items) {
        std::string path = tree + "/" + it.name;
        if (it.link)
            ASSERT_EQ(0, symlink("a", path.c_str()));
        else if (std::string(it.name) != "sub")
            WriteFile(path, it.name);
        Chown(path, it.owner);
        ASSERT_EQ(1, Add(m, path)) << it.name;
    }
    // Owner pairs are shared: daemon:daemon holds two paths.
    EXPECT_EQ(7, m.GetRecordCount());
    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_NE(std::string::npos, ReadFile(sec).find("BLOCK-00000002-"));
    EXPECT_TRUE(m.GetWarnings().empty());

    // The restore: new files owned by root get their recorded owners back.
    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    EXPECT_EQ(7, r.GetRecordCount());
    for (const Item& it : items) {
        std::string target = copy + "/" + it.name;
        if (it.link)
            ASSERT_EQ(0, symlink("a", target.c_str()));
        else if (std::string(it.name) != "sub")
            WriteFile(target, "restored");
        ASSERT_EQ("root:root", Owner(target));
        EXPECT_EQ(1, r.RestoreOwner(target.c_str(), (tree + "/" + it.name).c_str())) << it.name;
        EXPECT_EQ(it.owner, Owner(target)) << it.name;
    }
    // lchown: the link's target kept its own owner.
    EXPECT_EQ("daemon:daemon", Owner(copy + "/a"));
    // Lookups are case-sensitive, as the file system's names are.
    errno = 0;
    EXPECT_EQ(0, r.RestoreOwner((copy + "/a").c_str(), (tree + "/case").c_str()));
    EXPECT_EQ(ENOENT, errno);
    // A target that is not there: lchown's own reason, not a made-up one.
    errno = 0;
    EXPECT_EQ(0, r.RestoreOwner((copy + "/none").c_str(), (tree + "/a").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// Paths the file cannot hold are refused; owners without names are left out
// with a warning, and the other records are still written.
TEST_F(FileSecurityTest, WhatCannotBeRecordedIsLeftOut)
{
    std::string good = ScratchPath("good");
    std::string nameless = ScratchPath("nameless");
    WriteFile(good, "g");
    WriteFile(nameless, "n");
    Chown(good, "bin:bin");
    Chown(nameless, "54321:54322");
    CFileSecurityManager m;
    ASSERT_EQ(1, Add(m, good));
    ASSERT_EQ(1, Add(m, nameless));
    struct stat st = Stat(good);
    // A path with '|' is written coded (see PathsWithTheSeparatorAreCoded...),
    // three bytes for each '|': the bound is on that length.
    for (std::string bad : {std::string(""), "/" + std::string(1024, 'p'), "/" + std::string(1020, 'p') + "|"}) {
        errno = 0;
        EXPECT_EQ(0, m.AddFile(bad.c_str(), &st));
        EXPECT_EQ(EINVAL, errno);
    }
    std::string longest = "/" + std::string(1023, 'p');
    EXPECT_EQ(1, m.AddFile(longest.c_str(), &st));

    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    ASSERT_EQ(1u, m.GetWarnings().size());
    EXPECT_EQ(TXT_SEC_OWNER_WITHOUT_NAME, m.GetWarnings()[0].textId);
    EXPECT_STREQ("54321:54322", m.GetWarnings()[0].subject);
    std::string bytes = ReadFile(sec);
    EXPECT_EQ(0u, bytes.find("DVFS-1\nBLOCK-00000002-"));

    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    std::string target = ScratchPath("t");
    WriteFile(target, "t");
    EXPECT_EQ(1, r.RestoreOwner(target.c_str(), longest.c_str()));
    EXPECT_EQ("bin:bin", Owner(target));
    EXPECT_EQ(0, r.RestoreOwner(target.c_str(), nameless.c_str()));
    EXPECT_EQ(ENOENT, errno);

    // Nothing with a name: no file at all.
    CFileSecurityManager only;
    ASSERT_EQ(1, Add(only, nameless));
    EXPECT_EQ(0, only.WriteFile(ScratchPath("none.sec").c_str()));
    EXPECT_FALSE(testenv::Exists(ScratchPath("none.sec")));
    CFileSecurityManager empty;
    EXPECT_EQ(0, empty.WriteFile(ScratchPath("none.sec").c_str()));

    // Records to write but no file to hold them: a failure, told apart from
    // "nothing to write", so that an archive never gets an empty ownership
    // file in place of the owners it should carry.
    std::string unwritable = ScratchPath("no such folder/vxinfo.sec");
    EXPECT_EQ(-1, r.WriteFile(unwritable.c_str()));
    EXPECT_FALSE(testenv::Exists(unwritable));
}

// Names with the record separator '|', and with newlines, tabs, backslashes
// and codes that only look like the coding: written with their owners,
// without a '|' inside any path (a reader that does not know the coding
// still finds every record where it is), and given back to each name.
TEST_F(FileSecurityTest, PathsWithTheSeparatorAreCodedAndReadBack)
{
    std::string tree = ScratchPath("tree");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(tree)));
    // The golden bytes of one coded path.
    std::string piped = tree + "/a|b";
    WriteFile(piped, "x");
    Chown(piped, "root:root");
    {
        CFileSecurityManager m;
        ASSERT_EQ(1, Add(m, piped));
        std::string sec = ScratchPath("one.sec");
        ASSERT_EQ(1, m.WriteFile(sec.c_str()));
        unsigned char zeros[16] = {};
        uint32_t key = (uint32_t)crc32(0, zeros, 16);
        EXPECT_EQ("DVFS-1\nBLOCK-00000001-00000019-" + Hex8(key) + "\n%" + tree + "/a%7Cb|" + std::string(16, '\0') +
                      "root|root",
                  ReadFile(sec));
    }

    struct Item {
        std::string name;
        const char* owner;
    } items[] = {
        {"a|b", "root:root"},
        {"x|BLOCK-00000001-00000019-00000000\nroot|", "daemon:daemon"},
        {"|", "bin:bin"},
        {"new\nline", "sys:adm"},
        {"tab\there", "daemon:bin"},
        {"back\\slash|", "bin:daemon"},
        {"per%7Ccent%25|%", "sys:sys"},
        {"%lead", "daemon:adm"},
    };
    CFileSecurityManager m;
    for (const Item& it : items) {
        std::string path = tree + "/" + it.name;
        WriteFile(path, it.name);
        Chown(path, it.owner);
        ASSERT_EQ(1, Add(m, path)) << it.name;
    }
    // A relative path that begins with the mark is coded too, so that it
    // is not read as a code; the longest path with a '|' that the file
    // holds is 1024 bytes coded.
    struct stat st = Stat(piped);
    ASSERT_EQ(1, m.AddFile("%rel", &st));
    const std::string longest = "/" + std::string(1019, 'p') + "|";
    ASSERT_EQ(1, m.AddFile(longest.c_str(), &st));
    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_TRUE(m.GetWarnings().empty());
    // One '|' ends each path and one parts the names of each record: none
    // is left inside a path.
    std::string bytes = ReadFile(sec);
    size_t bars = 0;
    for (char c : bytes)
        bars += c == '|';
    EXPECT_EQ(sizeof items / sizeof items[0] + 2 + (size_t)m.GetRecordCount(), bars) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("/new\nline|"));
    EXPECT_NE(std::string::npos, bytes.find("|%%25rel|"));

    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    int n = 0;
    for (const Item& it : items) {
        std::string copy = ScratchPath("copy" + std::to_string(n++));
        WriteFile(copy, "restored");
        ASSERT_EQ("root:root", Owner(copy));
        EXPECT_EQ(1, r.RestoreOwner(copy.c_str(), (tree + "/" + it.name).c_str())) << it.name;
        EXPECT_EQ(it.owner, Owner(copy)) << it.name;
    }
    EXPECT_EQ(1, r.HasOwner("%rel"));
    EXPECT_EQ(1, r.HasOwner(longest.c_str()));
    // The coded forms are no recorded names.
    EXPECT_EQ(0, r.HasOwner(("%" + tree + "/a%7Cb").c_str()));

    // A file without the coding reads as it always did: '%', '\\' and a
    // newline inside a path are the name's own.
    std::string old = tree + "/o%7Cld\\x\ny";
    WriteFile(ScratchPath("old.sec"), "DVFS-1\n" + std::string("BLOCK-00000001-00000017-0000ABCD\n") + old + "|" +
                                          std::string(16, '\0') + "bin|bin");
    CFileSecurityManager o;
    ASSERT_EQ(1, o.ReadFile(ScratchPath("old.sec").c_str()));
    EXPECT_EQ(1, o.HasOwner(old.c_str()));
}

std::string Record(const std::vector<std::string>& paths, uint32_t uid, uint32_t gid, const std::string& names)
{
    std::string data(16, '\0');
    for (int i = 0; i < 4; ++i) {
        data[i] = (char)(uid >> (8 * i));
        data[8 + i] = (char)(gid >> (8 * i));
    }
    data += names;
    std::string out = "BLOCK-" + Hex8((uint32_t)paths.size()) + "-" + Hex8((uint32_t)data.size()) + "-0000ABCD\n";
    for (const std::string& p : paths)
        out += p + "|";
    return out + data;
}

TEST_F(FileSecurityTest, ReadingDamagedAndForeignFiles)
{
    std::string okRecord = Record({"/x/ok"}, 0, 0, "bin|daemon");
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        int records;
    } cases[] = {
        {"good", "DVFS-1\n" + okRecord, 1, 1},
        {"unknown names skip their record only",
         "DVFS-3\n" + Record({"/x/u"}, 7, 7, "no-such-user-here|bin") + okRecord +
             Record({"/x/v"}, 7, 7, "bin|no-such-group-here"),
         1, 1},
        {"count 0", "DVFS-0\n" + okRecord, 0, 0},
        {"no prefix", "DVFX-1\n" + okRecord, 0, 0},
        {"first line without its end", "DVFS-1", 0, 0},
        {"more records announced than present", "DVFS-2\n" + okRecord, 0, 1},
        {"path count 0", "DVFS-1\n" + Record({}, 0, 0, "bin|daemon"), 0, 0},
        {"data length 0", "DVFS-1\nBLOCK-00000001-00000000-00000000\n/x/ok|", 0, 0},
        {"data length beyond the bound", "DVFS-1\nBLOCK-00000001-00010000-00000000\n/x/ok|" + std::string(70000, 'a'),
         0, 0},
        {"not hexadecimal", "DVFS-1\nBLOCK-0000000G-0000001A-00000000\n/x/ok|", 0, 0},
        {"header line too short", "DVFS-1\nBLOCK-1-1A-0\n/x/ok|", 0, 0},
        {"short data", "DVFS-1\n" + okRecord.substr(0, okRecord.size() - 3), 0, 0},
        {"empty path", "DVFS-1\n" + Record({""}, 0, 0, "bin|bin"), 0, 0},
        {"path of 1025 characters", "DVFS-1\n" + Record({"/" + std::string(1024, 'q')}, 0, 0, "bin|bin"), 0, 0},
        {"path of 1024 characters", "DVFS-1\n" + Record({"/" + std::string(1023, 'q')}, 0, 0, "bin|bin"), 1, 1},
        {"names not in two parts", "DVFS-1\n" + Record({"/x/a"}, 0, 0, "bin|bin|bin"), 0, 0},
        {"no names", "DVFS-1\n" + Record({"/x/a"}, 0, 0, ""), 0, 0},
        {"coded path whose code is cut off", "DVFS-1\n" + Record({"%/x/a%7"}, 0, 0, "bin|bin"), 0, 0},
        {"coded path with a code of another byte", "DVFS-1\n" + Record({"%/x/a%41"}, 0, 0, "bin|bin"), 0, 0},
        {"coded path of nothing", "DVFS-1\n" + Record({"%"}, 0, 0, "bin|bin"), 0, 0},
        {"several paths, then a second record",
         "DVFS-2\n" + Record({"/x/a", "/x/b", "/x/c"}, 0, 0, "daemon|bin") + okRecord, 1, 2},
        {"damage in the paths of the second record",
         "DVFS-2\n" + okRecord + Record({"/x/a", "/x/b"}, 0, 0, "daemon|bin").substr(0, 40), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sec = ScratchPath("in.sec");
        WriteFile(sec, c.bytes);
        CFileSecurityManager m;
        EXPECT_EQ(c.result, m.ReadFile(sec.c_str()));
        EXPECT_EQ(c.records, m.GetRecordCount());

        // Handed out instead of kept: the same result and records, and
        // exactly the paths the first reading kept, each with its owner.
        CFileSecurityManager v;
        std::vector<std::pair<std::string, uint32_t>> visited;
        EXPECT_EQ(c.result, v.ReadFile(sec.c_str(), [&](const char* path, const CFileSecurityManager::CInfo* info) {
            visited.emplace_back(path, info->GetUserId());
        }));
        EXPECT_EQ(c.records, v.GetRecordCount());
        EXPECT_EQ(0u, v.GetLinkCount());
        EXPECT_EQ(m.GetLinkCount(), visited.size());
        std::string target = ScratchPath("owned");
        for (const auto& item : visited) {
            WriteFile(target, "t");
            ASSERT_EQ(1, m.RestoreOwner(target.c_str(), item.first.c_str())) << item.first;
            EXPECT_EQ(item.second, Stat(target).st_uid) << item.first;
        }
    }
    // The paths of one owner come out in the file's order, before the next.
    {
        WriteFile(ScratchPath("in.sec"), cases[sizeof cases / sizeof cases[0] - 2].bytes);
        CFileSecurityManager v;
        std::string order;
        EXPECT_EQ(1, v.ReadFile(ScratchPath("in.sec").c_str(),
                                [&](const char* path, const CFileSecurityManager::CInfo*) { order += path; }));
        EXPECT_EQ("/x/a/x/b/x/c/x/ok", order);
    }

    // The skipped owners are reported; the known one resolves by name to
    // this system's ids, whatever ids were recorded.
    WriteFile(ScratchPath("in.sec"), cases[1].bytes);
    CFileSecurityManager m;
    ASSERT_EQ(1, m.ReadFile(ScratchPath("in.sec").c_str()));
    ASSERT_EQ(2u, m.GetWarnings().size());
    EXPECT_EQ(TXT_SEC_OWNER_UNKNOWN, m.GetWarnings()[0].textId);
    EXPECT_STREQ("no-such-user-here:bin", m.GetWarnings()[0].subject);
    std::string target = ScratchPath("t");
    WriteFile(target, "t");
    EXPECT_EQ(1, m.RestoreOwner(target.c_str(), "/x/ok"));
    EXPECT_EQ("bin:daemon", Owner(target));
    errno = 0;
    EXPECT_EQ(0, m.RestoreOwner(target.c_str(), "/x/u"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, m.ReadFile(ScratchPath("missing.sec").c_str()));
}

// Clear resets records, links, texts and lookup together; the manager is
// usable again afterwards.
TEST_F(FileSecurityTest, ClearForgetsEverything)
{
    std::string a = ScratchPath("a");
    WriteFile(a, "a");
    Chown(a, "daemon:bin");
    CFileSecurityManager m;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(1, Add(m, a));
        EXPECT_EQ(1, m.GetRecordCount());
        EXPECT_EQ(1, m.RestoreOwner(a.c_str(), a.c_str()));
        m.Clear();
        EXPECT_EQ(0, m.GetRecordCount());
        EXPECT_EQ(0u, m.GetLinkCount());
        errno = 0;
        EXPECT_EQ(0, m.RestoreOwner(a.c_str(), a.c_str()));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_EQ(0, m.WriteFile(ScratchPath("s.sec").c_str()));
    }
}

// Paths kept without a copy (as a backup run keeps its selection's) are
// written and looked up like copied ones; lookups made between additions see
// every path added so far, and a path added twice keeps its first owner.
TEST_F(FileSecurityTest, KeptPathsAndLookupsBetweenAdditions)
{
    std::string a = ScratchPath("a"), b = ScratchPath("b"), c = ScratchPath("c");
    for (const std::string& p : {a, b, c})
        WriteFile(p, "x");
    Chown(a, "daemon:bin");
    Chown(b, "bin:daemon");
    Chown(c, "daemon:bin");
    struct stat sa = Stat(a), sb = Stat(b), sc = Stat(c);

    std::vector<std::string> kept = {a, b};
    CFileSecurityManager m;
    ASSERT_EQ(1, m.AddFile(kept[0].c_str(), &sa, 1));
    EXPECT_EQ(1, m.HasOwner(a.c_str()));
    EXPECT_EQ(0, m.HasOwner(b.c_str()));
    ASSERT_EQ(1, m.AddFile(kept[1].c_str(), &sb, 1));
    ASSERT_EQ(1, m.AddFile(c.c_str(), &sc));
    // The second record of b loses to the first.
    ASSERT_EQ(1, m.AddFile(b.c_str(), &sa));
    EXPECT_EQ(1, m.HasOwner(b.c_str()));
    EXPECT_EQ(1, m.HasOwner(c.c_str()));
    EXPECT_EQ(2, m.GetRecordCount());
    EXPECT_EQ(4u, m.GetLinkCount());
    Chown(b, "root:root");
    EXPECT_EQ(1, m.RestoreOwner(b.c_str(), b.c_str()));
    EXPECT_EQ("bin:daemon", Owner(b));

    std::string sec = ScratchPath("kept.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_NE(std::string::npos, ReadFile(sec).find(a + "|"));
    CFileSecurityManager read;
    ASSERT_EQ(1, read.ReadFile(sec.c_str()));
    Chown(a, "root:root");
    Chown(c, "root:root");
    for (const std::string& p : {a, c})
        EXPECT_EQ(1, read.RestoreOwner(p.c_str(), p.c_str())) << p;
    EXPECT_EQ("daemon:bin", Owner(a));
    EXPECT_EQ("daemon:bin", Owner(c));
}

}  // namespace
