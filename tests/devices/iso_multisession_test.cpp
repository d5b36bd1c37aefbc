// A second session merged with the first: both sessions' files listed,
// unchanged files kept at their old extents, and damaged first sessions
// refused cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "IsoTestUtil.h"
#include "devices/isoimage/IsoFormat.h"

using isotest::BuildImage;
using isotest::Errors;

namespace {

// Writes a second session behind a first one in the same image file and checks that the merged
// view is right or that the merge is refused. The fixture can build the first session itself; the
// relocation tests let xorriso make it. Either way its length in sectors is where the second one
// starts. The tag names both tree and image, so Prepare has to come before the builds of a round,
// and damage is patched in between the two sessions. Outside tools pointed at the later session
// supply the listings and extracted files to compare.
class IsoMultisessionTest : public testenv::SandboxTest {
protected:
    std::string Tree() { return ScratchPath("tree" + m_tag); }
public:
    // Public, like Patch, because the damage functions reach it through a plain
    // IsoMultisessionTest pointer, which protected access does not allow from within a derived
    // test class.
    std::string Image() { return ScratchPath("disc" + m_tag + ".img"); }

protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        Prepare("");
    }
    // A fresh tree and image named with tag.
    void Prepare(const std::string& tag)
    {
        // Set first, because Tree() and Image() build their paths from it.
        m_tag = tag;
        mkdir(Tree().c_str(), 0755);
        mkdir((Tree() + "/dir").c_str(), 0755);
        Write("a.txt", "first a");
        Write("keep.txt", "unchanged");
        Write("dir/old.txt", "only in the first session");
        Write(std::string(255, 'n'), "long name");
    }
    // Gives each file the same fixed access and modification time. A rewritten file thus keeps its
    // time, and a.txt differs from the old session by its size and content: 16 bytes against 7.
    void Write(const std::string& rel, const std::string& data)
    {
        testenv::WriteFile(Tree() + "/" + rel, data);
        struct utimbuf times = {1600000000, 1600000000};
        utime((Tree() + "/" + rel).c_str(), &times);
    }
    // Builds the first session; returns where the second one starts.
    int FirstSession(const CIsoImageOptions& options)
    {
        KStringArray errors;
        EXPECT_EQ(1, BuildImage(Tree(), Image(), options, 0, &errors)) << Errors(errors);
        return (int)(testenv::ReadFile(Image()).size() / ISO_SECTOR_SIZE);
    }
    // The image file is both the previous session, read from sector 0, and the output. The
    // builder's result is returned unchecked, since the damage test expects a 0.
    int SecondSession(const CIsoImageOptions& options, int start, KStringArray* errors)
    {
        return BuildImage(Tree(), Image(), options, start, errors, nullptr, Image(), 0);
    }

    // The extent isoinfo shows for name in the listing of a session.
    static long Extent(const std::string& listing, const std::string& name)
    {
        // A line of isoinfo ends like "[ 40 00]  keep.txt " with a space behind the name. Matching
        // the bracket before and the space after finds whole names; the first match counts,
        // whatever its directory. From there the search goes back to the opening bracket, and stol
        // reads 40 and stops at the next space. A name that is not listed gives -1.
        size_t at = listing.find("]  " + name + " \n");
        if (at == std::string::npos)
            return -1;
        size_t open = listing.rfind('[', at);
        return std::stol(listing.substr(open + 1));
    }

public:
    std::string m_tag;

    // Patches bytes of the image file.
    void Patch(size_t offset, const std::string& bytes)
    {
        // The bytes put in replace as many old ones, so the other offsets in the image stay valid.
        std::string image = testenv::ReadFile(Image());
        image.replace(offset, bytes.size(), bytes);
        testenv::WriteFile(Image(), image);
    }
};

// Gives the 8 bytes of a number stored in both byte orders, ready to be patched over a field.
std::string Both32(uint32_t v)
{
    unsigned char b[8];
    iso::PutBoth32(b, v);
    return std::string((const char*)b, 8);
}

}  // namespace

TEST_F(IsoMultisessionTest, SecondSessionListsBothAndKeepsUnchangedExtents)
{
    for (int keepOldNames : {1, 0}) {
        SCOPED_TRACE(keepOldNames ? "names from ISO records" : "names from Rock Ridge");
        // A tag of its own gives each round a fresh tree and image, with nothing left over from
        // the other round.
        Prepare(keepOldNames ? "-iso" : "-rr");
        CIsoImageOptions options("MULTI", "TESTS", 1, 1);
        options.ignoreOldSystemUse = keepOldNames;
        int start = FirstSession(options);
        std::string before;
        ASSERT_EQ(0, testenv::Run("isoinfo -R -l -i " + testenv::Quote(Image()), &before));

        Write("a.txt", "second a, longer");
        Write("new.txt", "new in the second session");
        // The file leaves the tree but not the old session, so it must still appear in the merged
        // listing.
        unlink((Tree() + "/dir/old.txt").c_str());
        KStringArray errors;
        ASSERT_EQ(1, SecondSession(options, start, &errors)) << Errors(errors);

        std::string after;
        ASSERT_EQ(0, testenv::Run("isoinfo -T " + std::to_string(start) + " -R -l -i " + testenv::Quote(Image()),
                                  &after));
        // An equal extent shows that the new directory points at the first session's data instead
        // of a second copy. A changed file must lie beyond start.
        EXPECT_EQ(Extent(before, "keep.txt"), Extent(after, "keep.txt")) << after;
        EXPECT_NE(-1, Extent(after, "a.txt"));
        EXPECT_GT(Extent(after, "a.txt"), start);
        // When the old system use data is ignored, a file known just from the old session has no
        // name but its ISO one, OLD.TXT. Files still in the tree keep their own names in both
        // rounds.
        const char* oldName = keepOldNames ? "OLD.TXT" : "old.txt";
        EXPECT_EQ(Extent(before, "old.txt"), Extent(after, oldName)) << after;

        isotest::Listing listing = isotest::ListXorriso(Image(), "-load sbsector " + std::to_string(start));
        EXPECT_EQ(16, listing["a.txt"]);
        EXPECT_EQ(9, listing["keep.txt"]);
        EXPECT_EQ(25, listing["new.txt"]);
        EXPECT_EQ(25, listing[std::string("dir/") + oldName]);
        EXPECT_EQ(9, listing[std::string(255, 'n')]);
        testenv::TempDir out;
        ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(Image()) + " -load sbsector " +
                                  std::to_string(start) + " -extract / " + testenv::Quote(out.path() + "/x") +
                                  " >/dev/null 2>&1"));
        EXPECT_EQ("unchanged", testenv::ReadFile(out.path() + "/x/keep.txt"));
        EXPECT_EQ("second a, longer", testenv::ReadFile(out.path() + "/x/a.txt"));
        EXPECT_EQ("only in the first session", testenv::ReadFile(out.path() + "/x/dir/" + oldName));
    }
}

TEST_F(IsoMultisessionTest, DamagedFirstSessionsFailCleanly)
{
    CIsoImageOptions options("MULTI", "TESTS", 0, 1);
    // With 0 the merge uses the old Rock Ridge data, so the damaged continuation entry below
    // matters.
    options.ignoreOldSystemUse = 0;
    // The first record length becomes 0, so even the root's entry for itself is gone.
    auto zeroRoot = [](IsoMultisessionTest* t, uint32_t root) {
        t->Patch((size_t)root * ISO_SECTOR_SIZE, std::string(ISO_SECTOR_SIZE, '\0'));
    };
    auto selfLoop = [](IsoMultisessionTest* t, uint32_t root) {
        std::string image = testenv::ReadFile(t->Image());
        // The byte 3 is the length of the name DIR. It sits at byte 32 of a directory record, so
        // dir - 32 is where the record begins.
        size_t dir = image.find("\x03" "DIR", (size_t)root * ISO_SECTOR_SIZE);
        ASSERT_NE(std::string::npos, dir);
        // Following this entry leads back to the root, which holds the same entry again, so a walk
        // without a check would not end.
        t->Patch(dir - 32 + iso::kDrExtent, Both32(root));  // "dir" now points at the root
    };
    auto continuationPastSector = [](IsoMultisessionTest* t, uint32_t root) {
        std::string image = testenv::ReadFile(t->Image());
        // The second "CE" of the root directory belongs to the long name.
        size_t first = image.find("CE\x1c\x01", (size_t)root * ISO_SECTOR_SIZE);
        size_t ce = image.find("CE\x1c\x01", first + 1);
        // A search without a match gives npos, the largest value, so this also fails when there is
        // no second entry.
        ASSERT_LT(ce, ((size_t)root + 1) * ISO_SECTOR_SIZE);
        // A CE entry has its offset at byte 12 and its length at byte 20. 2000 + 200 = 2200 runs
        // past the 2048 bytes of a sector.
        t->Patch(ce + 12, Both32(2000));
        t->Patch(ce + 20, Both32(200));
    };
    auto shortRecord = [](IsoMultisessionTest* t, uint32_t root) {
        std::string image = testenv::ReadFile(t->Image());
        size_t dir = image.find("\x03" "DIR", (size_t)root * ISO_SECTOR_SIZE);
        // The length becomes 16 bytes, but the name starts at byte 33.
        t->Patch(dir - 32, std::string(1, '\x10'));  // a record too short for its name
    };
    void (*cases[])(IsoMultisessionTest*, uint32_t) = {zeroRoot, selfLoop, continuationPastSector, shortRecord};
    for (auto damage : cases) {
        // Each round writes the first session anew, which removes the damage of the round before.
        int start = FirstSession(options);
        std::string image = testenv::ReadFile(Image());
        // The root record lies at byte 156 of the descriptor and its extent 2 bytes further on. It
        // is read before the damage is done.
        uint32_t root = GetLittleEndian32((const unsigned char*)image.data() + 16 * ISO_SECTOR_SIZE + 156 + 2);
        damage(this, root);
        KStringArray errors;
        EXPECT_EQ(0, SecondSession(options, start, &errors));
        ASSERT_EQ(1, errors.GetCount());
        EXPECT_STREQ("Cannot merge previous session.\n", errors[0].GetText());
    }

    // No descriptor within 100 sectors of the reader's start: no previous session.
    int start = FirstSession(options);
    KStringArray errors;
    // The reader starts at sector 20, past the only primary descriptor at sector 16.
    EXPECT_EQ(0, BuildImage(Tree(), Image(), options, start, &errors, nullptr, Image(), 20));
    ASSERT_EQ(1, errors.GetCount());
    // The search can end at its limit or at the end of the image, so either text is accepted.
    std::string message = errors[0].GetText();
    EXPECT_TRUE(message == "Unable to find previous session image\n" || message == "Read error on old image\n")
        << message;
}

namespace {

// A first session made by xorriso with Rock Ridge relocation of deep
// directories (xorriso moves a directory with 8 parents, root counted, into
// its relocation folder and leaves a placeholder with a child link).
struct RelocationCase {
    const char* what;
    const char* relocationFolder;  // xorriso's -rr_reloc_dir; "" for the root
    bool deepTreeInNewFolder;      // the new session's folder holds the deep tree too
};

// The 8 parents of h are the root and a to g. The tests add i below it, which makes nine levels.
const char kDeep[] = "a/b/c/d/e/f/g/h";  // h is relocated by xorriso

}  // namespace

TEST_F(IsoMultisessionTest, RelocatedDirectoriesOfAPreviousSessionReturnToTheirPlaces)
{
    const RelocationCase cases[] = {
        {"into rr_moved, tree only in the old session", "rr_moved", false},
        {"into rr_moved, tree in both sessions", "rr_moved", true},
        {"into the root, tree only in the old session", "", false},
        {"into the root, tree in both sessions", "", true},
    };
    for (const RelocationCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string old = ScratchPath("old-tree"), fresh = ScratchPath("new-tree"), image = ScratchPath("reloc.img");
        // The cases share these paths, and xorriso would otherwise find the image of the case
        // before at its output.
        testenv::Run("rm -rf " + testenv::Quote(old) + " " + testenv::Quote(fresh) + " " + testenv::Quote(image));
        std::string deep = std::string(kDeep) + "/i";  // nine levels
        testenv::Run("mkdir -p " + testenv::Quote(old + "/" + deep) + " " + testenv::Quote(fresh));
        testenv::WriteFile(old + "/" + deep + "/deep.txt", "nine levels down\n");
        testenv::WriteFile(old + "/" + deep + "/gone.txt", "only in the old session\n");
        testenv::WriteFile(old + "/" + kDeep + "/eight.txt", "eight levels down\n");
        testenv::WriteFile(old + "/a/top.txt", "top\n");
        testenv::WriteFile(fresh + "/new.txt", "new in the second session\n");
        if (c.deepTreeInNewFolder) {
            testenv::Run("mkdir -p " + testenv::Quote(fresh + "/" + deep));
            // This text has 26 bytes against 17 in the old session, so the listed size tells which
            // version won.
            testenv::WriteFile(fresh + "/" + deep + "/deep.txt", "nine levels down, changed\n");
        }
        std::string out;
        std::string reloc = *c.relocationFolder ? std::string(" -rr_reloc_dir ") + c.relocationFolder : "";
        // With deep_paths off xorriso relocates the deep directory instead of writing it at its
        // full depth.
        ASSERT_EQ(0, testenv::Run("xorriso -outdev " + testenv::Quote(image) +
                                      " -compliance deep_paths_off:long_paths_off" + reloc + " -map " +
                                      testenv::Quote(old) + " / -commit 2>&1",
                                  &out))
            << out;
        // The first session really is relocated: in its ISO 9660 view the
        // deep folder lies in the relocation folder, an empty file at its place.
        std::string moved = *c.relocationFolder ? "RR_MOVED/H" : "H";
        isotest::Listing isoView = isotest::ListIsoinfo(image);
        // Asserted, because without a relocated folder the checks below would say nothing about
        // relocation.
        ASSERT_EQ(-1, isoView[moved]) << out;
        ASSERT_EQ(0, isoView["A/B/C/D/E/F/G/H"]);

        int start = (int)(testenv::ReadFile(image).size() / ISO_SECTOR_SIZE);
        CIsoImageOptions options("MULTI", "TESTS", 0, 1);
        options.ignoreOldSystemUse = 0;
        KStringArray errors;
        ASSERT_EQ(1, BuildImage(fresh, image, options, start, &errors, nullptr, image, 0)) << Errors(errors);

        std::string expectDeep = c.deepTreeInNewFolder ? "nine levels down, changed\n" : "nine levels down\n";
        isotest::Listing x = isotest::ListXorriso(image, "-load sbsector " + std::to_string(start));
        // With -R isoinfo shows the Rock Ridge names, so both listings can be checked against the
        // same lower-case paths.
        isotest::Listing rr = isotest::ListIsoinfo(image, "-T " + std::to_string(start) + " -R");
        for (isotest::Listing* listing : {&x, &rr}) {
            SCOPED_TRACE(listing == &x ? "xorriso" : "isoinfo -R");
            EXPECT_EQ(-1, (*listing)[kDeep]);
            EXPECT_EQ(-1, (*listing)[deep]);
            EXPECT_EQ((long long)expectDeep.size(), (*listing)[deep + "/deep.txt"]);
            // The file is in the old session alone. When the new folder has the deep tree too, the
            // two directories must therefore be merged, not replaced.
            EXPECT_EQ(24, (*listing)[deep + "/gone.txt"]);
            EXPECT_EQ(18, (*listing)[std::string(kDeep) + "/eight.txt"]);
            EXPECT_EQ(4, (*listing)["a/top.txt"]);
            EXPECT_EQ(26, (*listing)["new.txt"]);
            for (const auto& item : *listing) {
                EXPECT_NE(0u, item.first.rfind("rr_moved", 0)) << item.first;
                // This covers relocation into the root. The expected paths start with a or with
                // new.txt, so a leading h would be a leftover of the move.
                EXPECT_NE(0u, item.first.rfind("h", 0)) << item.first;
            }
        }
        // The data of both sessions reads back at the old places.
        testenv::TempDir extracted;
        ASSERT_EQ(0, testenv::Run("xorriso -osirrox on -indev " + testenv::Quote(image) + " -load sbsector " +
                                  std::to_string(start) + " -extract / " + testenv::Quote(extracted.path() + "/x") +
                                  " >/dev/null 2>&1"));
        EXPECT_EQ(expectDeep, testenv::ReadFile(extracted.path() + "/x/" + deep + "/deep.txt"));
        EXPECT_EQ("only in the old session\n", testenv::ReadFile(extracted.path() + "/x/" + deep + "/gone.txt"));
    }
}

TEST_F(IsoMultisessionTest, OldDeepDirectoriesFollowTheNewSessionsRelocation)
{
    // This session allows 7 levels: "i" (nine deep) moves to its relocation
    // folder, whether it comes from the new folder or only from the old session.
    for (bool inNewFolder : {false, true}) {
        SCOPED_TRACE(inNewFolder ? "tree in both sessions" : "tree only in the old session");
        std::string old = ScratchPath("old-tree"), fresh = ScratchPath("new-tree"), image = ScratchPath("reloc.img");
        testenv::Run("rm -rf " + testenv::Quote(old) + " " + testenv::Quote(fresh) + " " + testenv::Quote(image));
        std::string deep = std::string(kDeep) + "/i";
        testenv::Run("mkdir -p " + testenv::Quote(old + "/" + deep) + " " + testenv::Quote(fresh));
        testenv::WriteFile(old + "/" + deep + "/gone.txt", "only in the old session\n");
        testenv::WriteFile(fresh + "/new.txt", "new in the second session\n");
        if (inNewFolder) {
            testenv::Run("mkdir -p " + testenv::Quote(fresh + "/" + deep));
            testenv::WriteFile(fresh + "/" + deep + "/deep.txt", "nine levels down\n");
        }
        std::string out;
        ASSERT_EQ(0, testenv::Run("xorriso -outdev " + testenv::Quote(image) +
                                      " -compliance deep_paths_off:long_paths_off -rr_reloc_dir rr_moved -map " +
                                      testenv::Quote(old) + " / -commit 2>&1",
                                  &out))
            << out;
        int start = (int)(testenv::ReadFile(image).size() / ISO_SECTOR_SIZE);
        CIsoImageOptions options("MULTI", "TESTS", 0, 1);
        options.ignoreOldSystemUse = 0;
        // The old session moved h, while this one moves i, so the old placeholder and links cannot
        // be carried over as they are.
        options.maxDepth = 7;
        KStringArray errors;
        ASSERT_EQ(1, BuildImage(fresh, image, options, start, &errors, nullptr, image, 0)) << Errors(errors);

        // Rock Ridge readers find the tree at its place through the links ...
        isotest::Listing x = isotest::ListXorriso(image, "-load sbsector " + std::to_string(start));
        EXPECT_EQ(-1, x[deep]);
        EXPECT_EQ(24, x[deep + "/gone.txt"]);
        if (inNewFolder) {
            EXPECT_EQ(17, x[deep + "/deep.txt"]);
        }
        EXPECT_EQ(26, x["new.txt"]);
        // The slash lets the relocation folder itself be listed, but nothing inside it: the
        // content has to show up at its original place.
        for (const auto& item : x)
            EXPECT_NE(0u, item.first.rfind("rr_moved/", 0)) << item.first;
        // ... while the ISO 9660 view keeps it in the relocation folder.
        isotest::Listing isoView = isotest::ListIsoinfo(image, "-T " + std::to_string(start));
        EXPECT_EQ(-1, isoView["RR_MOVED/I"]);
        EXPECT_EQ(24, isoView["RR_MOVED/I/GONE.TXT;1"]);
        // The moved directory leaves an empty file at its deep path, listed with size 0 where a
        // directory would show -1.
        EXPECT_EQ(0, isoView["A/B/C/D/E/F/G/H/I"]);
    }
}
