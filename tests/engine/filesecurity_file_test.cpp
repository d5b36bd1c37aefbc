// The ownership file: golden bytes, a tree owned by several system accounts
// recorded and given back with lchown, owners without names kept by their
// ids, records that cannot be written or resolved, damaged files.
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

// The 16 id bytes of a record: user id, 4 zero bytes, group id, 4 zero bytes.
std::string IdBytes(uint32_t uid, uint32_t gid)
{
    std::string data(16, '\0');
    for (int i = 0; i < 4; ++i) {
        data[i] = (char)(uid >> (8 * i));
        data[8 + i] = (char)(gid >> (8 * i));
    }
    return data;
}

std::string GoldenRecord(const std::string& path, uint32_t uid, uint32_t gid, const std::string& names)
{
    std::string ids = IdBytes(uid, gid);
    uint32_t key = (uint32_t)crc32(0, (const unsigned char*)ids.data(), 16);
    return "BLOCK-00000001-" + Hex8((uint32_t)(16 + names.size())) + "-" + Hex8(key) + "\n" + path + "|" + ids +
           names;
}

// Owners without a name on this system: after the named records, a part of
// its own holds them by their ids (an empty name for the id). A reader that
// follows the layout of the named records alone (python here, reading the
// count of the first line and that many records, as readers before the id
// part did) gets the named owner and stops where the id part begins; this
// reader gives every owner back, by name where there is one.
TEST_F(FileSecurityTest, GoldenIdRecordsComeAfterTheNamedOnes)
{
    struct Item {
        const char* name;
        const char* owner;
        uint32_t uid, gid;
        const char* names;   // as recorded
    } items[] = {
        {"named", "root:root", 0, 0, "root|root"},
        {"bare", "4321:4321", 4321, 4321, "|"},
        {"bin-bare", "bin:4322", 2, 4322, "bin|"},
        {"bare-daemon", "4323:daemon", 4323, 1, "|daemon"},
    };
    CFileSecurityManager m;
    for (const Item& it : items) {
        std::string path = ScratchPath(it.name);
        WriteFile(path, it.name);
        Chown(path, it.owner);
        ASSERT_EQ(1, Add(m, path)) << it.name;
    }
    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_TRUE(m.GetWarnings().empty());
    std::string expected = "DVFS-1\n" + GoldenRecord(ScratchPath("named"), 0, 0, "root|root") + "DVFS-IDS-3\n";
    for (size_t i = 1; i < sizeof items / sizeof items[0]; ++i)
        expected += GoldenRecord(ScratchPath(items[i].name), items[i].uid, items[i].gid, items[i].names);
    EXPECT_EQ(expected, ReadFile(sec));

    const char* oldReader =
        "import sys\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "end = d.index(b'\\n')\n"
        "assert d[:5] == b'DVFS-'\n"
        "p = end + 1\n"
        "for _ in range(int(d[5:end])):\n"
        "    h = d[p:p + 33]\n"
        "    assert h[:6] == b'BLOCK-' and h[32:] == b'\\n'\n"
        "    paths, length = int(h[6:14], 16), int(h[15:23], 16)\n"
        "    p += 33\n"
        "    for _ in range(paths):\n"
        "        q = d.index(b'|', p)\n"
        "        print(d[p:q].decode(), end=' ')\n"
        "        p = q + 1\n"
        "    user, group = d[p + 16:p + length].split(b'|')\n"
        "    assert user and group\n"
        "    print(user.decode() + ':' + group.decode())\n"
        "    p += length\n"
        "print('then', d[p:p + 10])\n";
    testenv::WriteFile(ScratchPath("old_reader.py"), oldReader);
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 " + Quote(ScratchPath("old_reader.py")) + " " + Quote(sec) + " 2>&1", &out))
        << out;
    EXPECT_EQ(ScratchPath("named") + " root:root\nthen b'DVFS-IDS-3'\n", out);

    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    EXPECT_TRUE(r.GetWarnings().empty());
    for (const Item& it : items) {
        std::string target = ScratchPath(std::string("restored-") + it.name);
        WriteFile(target, "restored");
        EXPECT_EQ(1, r.RestoreOwner(target.c_str(), ScratchPath(it.name).c_str())) << it.name;
        std::string owner;
        testenv::Run("stat -c '%u:%g' " + Quote(target), &owner);
        EXPECT_EQ(std::to_string(Stat(ScratchPath(it.name)).st_uid) + ":" +
                      std::to_string(Stat(ScratchPath(it.name)).st_gid) + "\n",
                  owner)
            << it.name;
    }
}

// Paths longer than the parts before take (1024 bytes as written): a part
// of their own after the id records, in the id records' form, one record per
// owner; the owner's short paths stay where they were (a reader of the
// parts before stops where the long part begins, as it does at the id
// part). This reader gives every owner back.
TEST_F(FileSecurityTest, GoldenLongPathsComeInAPartOfTheirOwn)
{
    const std::string owned = ScratchPath("owned"), bare = ScratchPath("bare");
    WriteFile(owned, "o");
    WriteFile(bare, "b");
    Chown(owned, "bin:bin");
    Chown(bare, "4321:4321");
    const std::string longBin = "/" + std::string(3000, 'l') + "/bin's";
    const std::string longBare = "/" + std::string(5000, 'm') + "/a|b";   // written coded
    const std::string codedBare = "%/" + std::string(5000, 'm') + "/a%7Cb";
    CFileSecurityManager m;
    ASSERT_EQ(1, Add(m, owned));
    struct stat ownedStat = Stat(owned), bareStat = Stat(bare);
    ASSERT_EQ(1, m.AddFile(longBin.c_str(), &ownedStat));
    ASSERT_EQ(1, m.AddFile(longBare.c_str(), &bareStat));
    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_EQ("DVFS-1\n" + GoldenRecord(owned, 2, 2, "bin|bin") + "DVFS-LONG-2\n" +
                  GoldenRecord(longBin, 2, 2, "bin|bin") + GoldenRecord(codedBare, 4321, 4321, "|"),
              ReadFile(sec));

    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    EXPECT_TRUE(r.GetWarnings().empty());
    struct Case {
        std::string recorded;
        uint32_t uid;
    } cases[] = {{owned, 2}, {longBin, 2}, {longBare, 4321}};
    for (const Case& c : cases) {
        std::string target = ScratchPath("restored");
        WriteFile(target, "r");
        EXPECT_EQ(1, r.RestoreOwner(target.c_str(), c.recorded.c_str())) << c.recorded.size();
        EXPECT_EQ(c.uid, Stat(target).st_uid) << c.recorded.size();
    }

    // Long paths alone: the first part is empty, as for ids alone.
    CFileSecurityManager onlyLong;
    ASSERT_EQ(1, onlyLong.AddFile(longBin.c_str(), &ownedStat));
    ASSERT_EQ(1, onlyLong.WriteFile(ScratchPath("long.sec").c_str()));
    EXPECT_EQ("DVFS-0\nDVFS-LONG-1\n" + GoldenRecord(longBin, 2, 2, "bin|bin"), ReadFile(ScratchPath("long.sec")));
    CFileSecurityManager again;
    ASSERT_EQ(1, again.ReadFile(ScratchPath("long.sec").c_str()));
    EXPECT_EQ(1, again.HasOwner(longBin.c_str()));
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

// Paths the file cannot hold are refused; an owner without names is kept by
// its ids after the named records, and given back.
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
    const size_t longest = CFileSecurityManager::MAX_LONG_PATH_LENGTH;
    for (std::string bad :
         {std::string(""), "/" + std::string(longest, 'p'), "/" + std::string(longest - 4, 'p') + "|"}) {
        errno = 0;
        EXPECT_EQ(0, m.AddFile(bad.c_str(), &st));
        EXPECT_EQ(EINVAL, errno);
    }
    std::string longestShort = "/" + std::string(1023, 'p');
    EXPECT_EQ(1, m.AddFile(longestShort.c_str(), &st));

    std::string sec = ScratchPath("vxinfo.sec");
    ASSERT_EQ(1, m.WriteFile(sec.c_str()));
    EXPECT_TRUE(m.GetWarnings().empty());
    std::string bytes = ReadFile(sec);
    EXPECT_EQ(0u, bytes.find("DVFS-1\nBLOCK-00000002-"));
    EXPECT_NE(std::string::npos, bytes.find("DVFS-IDS-1\nBLOCK-00000001-00000011-"));

    CFileSecurityManager r;
    ASSERT_EQ(1, r.ReadFile(sec.c_str()));
    std::string target = ScratchPath("t");
    WriteFile(target, "t");
    EXPECT_EQ(1, r.RestoreOwner(target.c_str(), longestShort.c_str()));
    EXPECT_EQ("bin:bin", Owner(target));
    EXPECT_EQ(1, r.RestoreOwner(target.c_str(), nameless.c_str()));
    EXPECT_EQ(54321u, Stat(target).st_uid);
    EXPECT_EQ(54322u, Stat(target).st_gid);

    // Nothing with a name: the ids alone, after a first part of no records.
    CFileSecurityManager only;
    ASSERT_EQ(1, Add(only, nameless));
    ASSERT_EQ(1, only.WriteFile(ScratchPath("ids.sec").c_str()));
    EXPECT_EQ(0u, ReadFile(ScratchPath("ids.sec")).find("DVFS-0\nDVFS-IDS-1\nBLOCK-00000001-00000011-"));
    CFileSecurityManager ids;
    ASSERT_EQ(1, ids.ReadFile(ScratchPath("ids.sec").c_str()));
    EXPECT_EQ(1, ids.HasOwner(nameless.c_str()));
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
        {"id part", "DVFS-1\n" + okRecord + "DVFS-IDS-2\n" + Record({"/x/n"}, 4321, 4322, "|") +
             Record({"/x/m"}, 4321, 4322, "bin|"), 1, 3},
        {"id part alone", "DVFS-0\nDVFS-IDS-1\n" + Record({"/x/n"}, 4321, 4322, "|"), 1, 1},
        {"id part, a name unknown here skips its record only",
         "DVFS-0\nDVFS-IDS-2\n" + Record({"/x/u"}, 7, 7, "|no-such-group-here") + Record({"/x/n"}, 4321, 4322, "|"), 1,
         1},
        {"id part with fewer records than announced", "DVFS-1\n" + okRecord + "DVFS-IDS-2\n" +
             Record({"/x/n"}, 4321, 4322, "|"), 0, 2},
        {"id part of no records", "DVFS-1\n" + okRecord + "DVFS-IDS-0\n", 0, 1},
        {"id part line without its end", "DVFS-1\n" + okRecord + "DVFS-IDS-1", 0, 1},
        {"id record with names in three parts", "DVFS-0\nDVFS-IDS-1\n" + Record({"/x/n"}, 1, 1, "||"), 0, 0},
        {"an empty name in the named part", "DVFS-1\n" + Record({"/x/n"}, 4321, 4322, "bin|"), 0, 0},
        {"a first part of no records, nothing after it", "DVFS-0\n", 0, 0},
        {"other bytes after the records are passed over", "DVFS-1\n" + okRecord + "later\nBLOCK", 1, 1},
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
