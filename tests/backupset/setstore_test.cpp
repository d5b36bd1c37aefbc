// The set store "vxinfo.dat": reading, rewriting, identity, removal, damaged
// stores.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "SetFixtures.h"
#include "backupset/DirInfo.h"
#include "backupset/SetDatabase.h"
#include "foundation/Clock.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

using namespace setfixtures;

namespace {

// true when zlib inflates all of data without an error.
bool Inflates(const std::string& data)
{
    // Zeroed because inflateInit reads the allocator pointers, and null ones make zlib use its
    // own.
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK)
        return false;
    std::string out(1 << 16, '\0');
    zs.next_in = (Bytef*)data.data();
    zs.avail_in = (uInt)data.size();
    int r = Z_OK;
    // The output buffer is reused in each round, as only the return code matters. The loop ends at
    // an error, at the end of the stream or when the input is used up.
    while (r == Z_OK && zs.avail_in > 0) {
        zs.next_out = (Bytef*)&out[0];
        zs.avail_out = (uInt)out.size();
        r = inflate(&zs, Z_SYNC_FLUSH);
    }
    inflateEnd(&zs);
    // Input that stops short still counts as inflating. Codes such as Z_DATA_ERROR give false.
    return r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR;
}

void WriteFileMakingFolder(const std::string& path, const std::string& data)
{
    MakeFolderOfPath(path.c_str());
    testenv::WriteFile(path, data);
}

// The helpers work on one store file in the sandbox's data folder. SaveNew writes through
// SaveToStore and StoredNames reads through the database class, while PythonDecompress reads the
// file independently, so an error shared by the program's writer and reader still shows.
class SetStoreTest : public testenv::SandboxTest {
protected:
    std::string StorePath() const { return DataDir() + "/vxinfo.dat"; }

    // The store's text as python's zlib reads it.
    std::string PythonDecompress(const std::string& path)
    {
        std::string out;
        // The path goes in as an argument, so it needs quoting for the shell only.
        // sys.stdout.write adds no line end, which lets callers compare the text exactly.
        int rc = testenv::Run("python3 -c 'import sys,zlib; d=zlib.decompressobj(); "
                              "sys.stdout.write(d.decompress(open(sys.argv[1],\"rb\").read()).decode())' " +
                                  testenv::Quote(path),
                              &out);
        EXPECT_EQ(0, rc) << out;
        return out;
    }

    std::vector<std::string> StoredNames(const char* path = nullptr)
    {
        CUniversalBackupSetDatabase store(path ? path : StorePath().c_str(), 1);
        std::vector<std::string> names;
        while (CDirInfo* set = store.GetNextSet())
            names.push_back(set->Desc.GetText());
        return names;
    }

    void SaveNew(const char* name, int64_t lastReserve = 0)
    {
        CDirInfo set;
        set.Desc = name;
        set.ArxFileName = ("/b/" + std::string(name) + ".zip").c_str();
        set.dLastReserve = lastReserve;
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(1, set.SaveToStore()) << set.GetLastSaveError().GetText();
    }
};

TEST_F(SetStoreTest, StoreIsCompressedAndHoldsTheSection)
{
    CDirInfo set;
    FillEveryField(set);
    ASSERT_EQ(1, set.SaveToStore());
    // The set was already stored once (dLastReserve not 0) but is not in
    // the store: it is stamped now.
    int64_t now = GetTime64() - SET_TIME_BASE;
    // Stamps are seconds counted from SET_TIME_BASE. The clock is read after the save, so the
    // slack covers the time between the two.
    EXPECT_NEAR((double)now, (double)set.dLastReserve, 5);

    std::string text = PythonDecompress(StorePath());
    std::string expected = Replace(EveryFieldSection(), "@HOME@", Home());
    // The golden text has the stamp from before the save, so the new one is put in its place.
    expected = Replace(expected, "dLastReserve=5000000000", "dLastReserve=" + std::to_string(set.dLastReserve));
    EXPECT_EQ(expected, text);

    CUniversalBackupSetDatabase store(1);
    CDirInfo* back = store.GetNextSet();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(SectionOf(set), SectionOf(*back));
    EXPECT_EQ(nullptr, store.GetNextSet());
}

TEST_F(SetStoreTest, BareArchiveNameGoesToTheDataFolder)
{
    CDirInfo set;
    set.Desc = "bare";
    set.ArxFileName = "backup";
    ASSERT_EQ(1, set.SaveToStore());
    // The save changes the object too: "backup" gains the data folder in front and ".zip" behind.
    EXPECT_EQ(DataDir() + "/backup.zip", std::string(set.ArxFileName));
}

TEST_F(SetStoreTest, ChangedSetKeepsItsStampAndMovesToTheEnd)
{
    SaveNew("one");
    SaveNew("two");
    SaveNew("three");
    // Opened with 0: the set is used after Close and deleted by this test. The tests that open
    // with 1 do not delete the sets they get.
    CUniversalBackupSetDatabase store(0);
    CDirInfo* one = store.GetNextSet();
    ASSERT_NE(nullptr, one);
    store.Close();
    int64_t stamp = one->dLastReserve;
    one->VisualGroup = "changed";
    ASSERT_EQ(1, one->SaveToStore());
    EXPECT_EQ(stamp, one->dLastReserve);
    // The old section is dropped and the changed one is added last, so one, two, three becomes
    // two, three, one.
    EXPECT_EQ((std::vector<std::string>{"two", "three", "one"}), StoredNames());
    delete one;
}

TEST_F(SetStoreTest, NewSetWithAStoredIdentityIsRefusedAndTheFileUntouched)
{
    SaveNew("one");
    std::string before = testenv::ReadFile(StorePath());
    CDirInfo twin;
    twin.Desc = "one-again";
    twin.ArxFileName = "/B/ONE.zip";  // same archive, case ignored
    // The Desc differs, so the archive path alone makes the identity. The answer 2 tells this
    // refusal from a failed save, which gives 0.
    EXPECT_EQ(2, twin.SaveToStore());
    EXPECT_EQ(before, testenv::ReadFile(StorePath()));
    EXPECT_THROW(twin.SaveToStoreOrThrow(), int);
}

TEST_F(SetStoreTest, RemovalRewritesWithoutTheSet)
{
    SaveNew("one");
    SaveNew("two");
    // This object was not read from the store, so DeleteSet has to find the stored set by what the
    // two have in common.
    CDirInfo two;
    two.Desc = "two";
    two.ArxFileName = "/b/two.zip";
    WriteFileMakingFolder(DataDir() + "/Catalogs/two/two_20240101_0000.zip.z0.cat", "x");
    WriteFileMakingFolder(DataDir() + "/Catalogs/one/keep.cat", "x");
    ASSERT_EQ(1, two.DeleteSet());
    EXPECT_EQ(std::vector<std::string>{"one"}, StoredNames());
    EXPECT_FALSE(testenv::Exists(DataDir() + "/Catalogs/two"));
    EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/one/keep.cat"));

    // Removing a set that is not stored leaves the others.
    CDirInfo ghost;
    ghost.Desc = "ghost";
    ghost.ArxFileName = "/b/ghost.zip";
    // A set that is not stored also gives 1, so the answer does not tell whether a section was
    // removed.
    ASSERT_EQ(1, ghost.DeleteSet());
    EXPECT_EQ(std::vector<std::string>{"one"}, StoredNames());
}

TEST_F(SetStoreTest, DeletingASetWithoutAUsableNameNeverTouchesOtherCatalogs)
{
    WriteFileMakingFolder(DataDir() + "/Catalogs/one/keep.cat", "x");
    // With these names a folder path under Catalogs would mean Catalogs itself or its parent, and
    // deleting it would take the catalogs of other sets.
    for (const char* name : {"", ".", ".."}) {
        CDirInfo set;
        set.Desc = name;
        set.ArxFileName = "/b/x.zip";
        EXPECT_EQ(1, set.DeleteSet()) << name;
        EXPECT_TRUE(testenv::Exists(DataDir() + "/Catalogs/one/keep.cat")) << name;
    }
}

TEST_F(SetStoreTest, PlainTextStoreIsReadAndRewrittenCompressed)
{
    CDirInfo plain;
    plain.Desc = "plain";
    plain.ArxFileName = "/b/plain.zip";
    // A recognisable stamp: it must still be there after another set's save has rewritten the
    // store.
    plain.dLastReserve = 77;
    WriteFileMakingFolder(StorePath(), SectionOf(plain));
    EXPECT_EQ(std::vector<std::string>{"plain"}, StoredNames());

    SaveNew("next");
    EXPECT_EQ((std::vector<std::string>{"plain", "next"}), StoredNames());
    std::string text = PythonDecompress(StorePath());
    EXPECT_NE(std::string::npos, text.find("[/b/plain.zip]"));
    EXPECT_NE(std::string::npos, text.find("dLastReserve=77\n"));
}

TEST_F(SetStoreTest, ShortAndForeignSectionsAreSkippedButKept)
{
    CDirInfo a, b;
    a.Desc = "a";
    a.ArxFileName = "/b/a.zip";
    b.Desc = "b";
    b.ArxFileName = "/b/b.zip";
    std::string shortSection = "\n[short]\nDesc=short\nx=1\n";
    std::string unsafe = Replace(SectionOf(a), "Desc=a\n", "Desc=..\n");
    // Its own archive path keeps this section from sharing an identity with a, so its Desc is the
    // only difference that matters.
    unsafe = Replace(unsafe, "/b/a.zip", "/b/dots.zip");
    // The two odd sections stand between a and b, so the reader must go on past them to reach b.
    std::string text = SectionOf(a) + shortSection + unsafe + SectionOf(b);
    KString plain = MakeTempFileName(nullptr);
    testenv::WriteFile(plain.GetText(), text);
    ASSERT_EQ(1, CompressFile(plain, StorePath().c_str(), nullptr));
    RemoveFile(plain);

    EXPECT_EQ((std::vector<std::string>{"a", "b"}), StoredNames());
    SaveNew("c");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), StoredNames());
    std::string after = PythonDecompress(StorePath());
    // The save keeps even the text of sections that GetNextSet does not return. A rewrite built
    // only from the returned sets would lose them.
    EXPECT_NE(std::string::npos, after.find(shortSection));
    EXPECT_NE(std::string::npos, after.find("Desc=..\n"));
}

TEST_F(SetStoreTest, UnreadableStoreIsNeverReplacedByOneSet)
{
    SaveNew("one");
    SaveNew("two");
    // Damage the compressed data in the middle. The store carries no
    // checksum: about one damage in fifty still inflates, to text made of
    // the store's own pieces, and nobody can tell it from the real thing.
    // The damage is moved on until zlib itself sees it.
    const std::string intact = testenv::ReadFile(StorePath());
    std::string data;
    for (size_t at = intact.size() / 3; at + 16 < intact.size(); at += 16) {
        // Starts from the intact bytes each time, so only one stretch of 16 is damaged. The XOR
        // with a value other than zero changes every byte in it.
        data = intact;
        for (size_t i = at; i < at + 16; ++i)
            data[i] = (char)(data[i] ^ 0x5a);
        if (!Inflates(data))
            break;
    }
    // Also fails when no damage was found: data then still inflates, and if the loop never ran it
    // is empty, which Inflates accepts.
    ASSERT_FALSE(Inflates(data));
    testenv::WriteFile(StorePath(), data);

    CDirInfo set;
    set.Desc = "three";
    set.ArxFileName = "/b/three.zip";
    EXPECT_EQ(0, set.SaveToStore());
    EXPECT_NE(std::string::npos, std::string(set.GetLastSaveError()).find("cannot be read"));
    // Compared with the damaged bytes, as a refused save must leave even an unreadable store
    // alone.
    EXPECT_EQ(data, testenv::ReadFile(StorePath()));

    CUniversalBackupSetDatabase store(1);
    EXPECT_EQ(nullptr, store.GetNextSet());
    // A null from GetNextSet also marks the plain end of a store, so IsUnreadable is needed to
    // tell damage from no more sets.
    EXPECT_EQ(1, store.IsUnreadable());
}

TEST_F(SetStoreTest, WritersRefuseWhatTheFormatCannotHold)
{
    struct Case {
        const char* name;
        // In turn: no name, a name with a folder separator, and a line break inside the archive
        // path.
        const char* value;
    } cases[] = {{"", "/b/x.zip"}, {"a/b", "/b/x.zip"}, {"ok", "/b/x\n.zip"}};
    for (const Case& c : cases) {
        CDirInfo set;
        set.Desc = c.name;
        set.ArxFileName = c.value;
        EXPECT_EQ(0, set.SaveToStore()) << c.name;
        EXPECT_FALSE(set.GetLastSaveError().IsEmpty());
    }
    // The refusals come before anything is written, so no store file appears.
    EXPECT_FALSE(testenv::Exists(StorePath()));
}

TEST_F(SetStoreTest, MissingOrEmptyStore)
{
    CUniversalBackupSetDatabase missing(1);
    EXPECT_EQ(0, missing.StoreExists());
    EXPECT_EQ(0, missing.HasSets());
    EXPECT_EQ(nullptr, missing.GetNextSet());

    // An empty file has to count as a store without sets and not as a damaged one, or the save
    // would be refused.
    WriteFileMakingFolder(StorePath(), "");
    SaveNew("only");
    EXPECT_EQ(std::vector<std::string>{"only"}, StoredNames());
    CUniversalBackupSetDatabase store(1);
    EXPECT_EQ(1, store.HasSets());
}

TEST_F(SetStoreTest, ReplaceFromAnotherStore)
{
    SaveNew("old");
    std::string other = ScratchPath("other.dat");
    {
        CDirInfo x, y;
        x.Desc = "x";
        x.ArxFileName = "/b/x.zip";
        x.dLastReserve = 5;
        y.Desc = "y";
        y.ArxFileName = "/b/y.zip";
        y.dLastReserve = 6;
        // The source is plain text, so ReplaceFrom has to accept an uncompressed store.
        testenv::WriteFile(other, SectionOf(x) + SectionOf(y));
    }
    std::string before = testenv::ReadFile(StorePath());
    CUniversalBackupSetDatabase store(1);
    ASSERT_EQ(1, store.ReplaceFrom(other.c_str()));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), StoredNames());
    // A successful replacement uses up the source file and keeps the previous store, byte for
    // byte, under the added ending ".bak".
    EXPECT_FALSE(testenv::Exists(other));
    EXPECT_EQ(before, testenv::ReadFile(StorePath() + ".bak"));

    // A source that is not a store leaves the store as it is.
    testenv::WriteFile(other, std::string("\x01\x02garbage", 9));
    // Read after the first replacement, so the comparison is with the store of x and y.
    std::string now = testenv::ReadFile(StorePath());
    EXPECT_EQ(0, store.ReplaceFrom(other.c_str()));
    EXPECT_EQ(now, testenv::ReadFile(StorePath()));
}

}  // namespace
