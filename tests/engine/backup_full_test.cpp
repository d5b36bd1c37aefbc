// A full backup of a mixed tree to a disk folder storage: every file comes
// back from the volumes, the volumes pass unzip and python's zipfile where
// their entries have the standard layout, and the catalogs read back through
// our reader and python's zlib. The large-file case (a file spread over many
// volumes, a sparse file past 4 GiB) is a test of its own, labelled slow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "backupset/DirInfo.h"
#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/FileSecurity.h"
#include "engine/UnzFile.h"
#include "engine/ZipFile.h"
#include "BackupTestUtil.h"
#include "support/TestEnv.h"

namespace {

using namespace backuptest;
using testenv::Quote;
using testenv::WriteFile;

class BackupFullTest : public testenv::SandboxTest {
protected:
    // The backup's volumes (sorted) and catalogs in the storage, and the
    // entries of the volumes other than the definition, ownership files and
    // deltas, by name.
    struct CResult {
        std::vector<std::string> volumes, catalogs;
        std::set<std::string> names;
        std::map<std::string, CEntry> entries;
        int standardVolumes = 0;
        int withoutOwners = 0;
    };

    // Runs a full backup of src into dest and checks what every run must
    // give: success, no error, every volume with its catalog, the definition
    // first and the ownership file last, standard-width volumes accepted by
    // unzip and python.
    void BackupAndCheckVolumes(CDirInfo& set, const std::string& src, const std::string& dest, CResult& r)
    {
        MakeDiskSet(set, "Mixed", dest, {src});
        CRecorder recorder;
        ASSERT_EQ(1, RunBackupOf(set, 0, recorder)) << testenv::ReadFile(std::string(set.GetLogFilePath()));
        ASSERT_EQ(std::vector<std::string>{"2906"}, LogTexts(set, "RESULT"));
        EXPECT_TRUE(LogTexts(set, "ERROR").empty());
        EXPECT_FALSE(LogTexts(set, "BACKUP_STAT").empty());

        for (const std::string& name : ListFolder(dest)) {
            r.names.insert(name);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cat") == 0)
                r.catalogs.push_back(dest + "/" + name);
            else if (name.find(".zip.z") != std::string::npos && name.find(".bat") == std::string::npos &&
                     name.find_last_of('.') == name.find(".zip.z") + 4)
                r.volumes.push_back(dest + "/" + name);
        }
        EXPECT_EQ(1u, r.names.count("vxinfo.dat"));
        ASSERT_FALSE(r.volumes.empty());
        EXPECT_EQ(r.volumes.size(), r.catalogs.size());
        std::sort(r.volumes.begin(), r.volumes.end());

        for (const std::string& volume : r.volumes) {
            std::vector<CEntry> list = ReadEntries(volume);
            ASSERT_GE(list.size(), 2u) << volume;
            EXPECT_EQ("vxinfo.dsc", list.front().name) << volume;
            EXPECT_EQ("vxinfo.sec", list.back().name) << volume;
            r.withoutOwners += list.back().size == 0;
            bool standard = true;
            for (const CEntry& e : list) {
                standard = standard && e.version == 20;
                if (e.name != "vxinfo.dsc" && e.name != "vxinfo.sec" && e.name.find(".dvpatch") == std::string::npos)
                    r.entries[e.name] = e;
            }
            if (standard) {
                r.standardVolumes++;
                std::string out;
                EXPECT_EQ(0, testenv::Run("unzip -tqq " + Quote(volume) + " 2>&1", &out)) << volume << "\n" << out;
                EXPECT_EQ("", PythonZipTest(volume)) << volume;
            }
        }
        EXPECT_GE(r.standardVolumes, (int)r.volumes.size() - 1);

        // Catalogs: python's zlib reads each one.
        for (const std::string& catalog : r.catalogs) {
            std::string text = PythonCatalogText(catalog);
            EXPECT_EQ(0u, text.find("VERSION 2\n")) << catalog;
        }
    }

    // The local archive lists every file, without data for a set with a
    // storage; gives the names it lists.
    std::set<std::string> CheckLocalArchive(CDirInfo& set)
    {
        std::vector<CEntry> local = ReadEntries(std::string(set.GetLocalArchivePath()));
        EXPECT_FALSE(local.empty());
        std::set<std::string> localNames;
        if (local.empty())
            return localNames;
        EXPECT_EQ("vxinfo.dsc", local.front().name);
        EXPECT_EQ("vxinfo.sec", local.back().name);
        for (const CEntry& e : local) {
            localNames.insert(e.name);
            if (e.name != "vxinfo.dsc" && e.name != "vxinfo.sec") {
                EXPECT_EQ(0u, e.compressedSize) << e.name;
            }
        }
        return localNames;
    }
};

TEST_F(BackupFullTest, MixedTreeToDiskFolder)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src + "/sub/deep") + " " + Quote(dest)));

    std::map<std::string, std::string> small;
    small[src + "/text.txt"] = "Line one\nLine two\n" + std::string(5000, 'x') + "\n";
    small[src + "/binary.dat"] = testenv::RandomBytes(300000, 7);
    small[src + "/empty"] = "";
    small[src + "/name with spaces.txt"] = "spaces";
    small[src + "/\xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "de \xe2\x98\x83.txt"] = "utf-8 name";
    small[src + "/a&b%c %s %d.txt"] = "ampersand and percent";
    small[src + "/sub/deep/nested.txt"] = "nested";
    small[src + "/daemon.txt"] = "owned by daemon";
    small[src + "/nobody.txt"] = "owned by nobody";
    small[src + "/hard1"] = "two names, one inode";
    for (auto& f : small)
        WriteFile(f.first, f.second);
    ASSERT_EQ(0, link((src + "/hard1").c_str(), (src + "/hard2").c_str()));
    ASSERT_EQ(0, symlink("text.txt", (src + "/link").c_str()));
    ASSERT_EQ(0, chown((src + "/daemon.txt").c_str(), 1, 1));
    ASSERT_EQ(0, chown((src + "/nobody.txt").c_str(), 65534, 65534));

    CDirInfo set;
    CResult r;
    BackupAndCheckVolumes(set, src, dest, r);
    if (HasFatalFailure())
        return;
    const std::vector<std::string>& volumes = r.volumes;
    std::map<std::string, CEntry>& entries = r.entries;

    // Small files, links and folders.
    auto dataOf = [&](const std::string& name) {
        for (const std::string& volume : volumes) {
            std::string data = ReadEntryData(volume, name);
            if (data != "<failed>")
                return data;
        }
        return std::string("<missing>");
    };
    for (auto& f : small) {
        ASSERT_EQ(1u, entries.count(f.first)) << f.first;
        if (f.first != src + "/hard1") {
            EXPECT_EQ(f.second, dataOf(f.first)) << f.first;
        }
    }
    ASSERT_EQ(1u, entries.count(src + "/link"));
    EXPECT_EQ((uint32_t)ENTRY_KIND_SYMLINK, entries[src + "/link"].kind);
    EXPECT_EQ("text.txt", dataOf(src + "/link"));
    EXPECT_EQ(1u, entries.count(src + "/sub/deep/"));
    // Of the two names of one inode, the one stored first holds the data and
    // the other names it.
    ASSERT_EQ(1u, entries.count(src + "/hard2"));
    std::string first = src + "/hard1", second = src + "/hard2";
    if (entries[first].kind == ENTRY_KIND_HARDLINK)
        std::swap(first, second);
    EXPECT_EQ((uint32_t)ENTRY_KIND_FILE, entries[first].kind);
    EXPECT_EQ((uint32_t)ENTRY_KIND_HARDLINK, entries[second].kind);
    EXPECT_EQ(small[src + "/hard1"], dataOf(first));
    EXPECT_EQ(first, dataOf(second));

    // Owners: every file's owner is recorded in the ownership file of its
    // volume.
    std::map<std::string, uid_t> owners = {{src + "/daemon.txt", 1}, {src + "/nobody.txt", 65534},
                                           {src + "/text.txt", 0}};
    for (auto& o : owners) {
        bool restored = false;
        for (const std::string& volume : volumes) {
            std::string sec = ScratchPath("vxinfo.sec");
            CUnzFile zip;
            ASSERT_TRUE(zip.Open(volume.c_str()));
            ASSERT_EQ(UNZ_OK, zip.LocateFile("vxinfo.sec"));
            ASSERT_EQ(1, zip.ExtractCurrentFile(sec.c_str(), nullptr, 0));
            CFileSecurityManager manager;
            if (!manager.ReadFile(sec.c_str()))
                continue;
            std::string target = ScratchPath("owner.target");
            WriteFile(target, "");
            if (manager.RestoreOwner(target.c_str(), o.first.c_str())) {
                struct stat st;
                ASSERT_EQ(0, stat(target.c_str(), &st));
                EXPECT_EQ(o.second, st.st_uid) << o.first;
                restored = true;
            }
        }
        EXPECT_TRUE(restored) << o.first;
    }

    // Our reader lists every file in the catalogs.
    CBackedFilesList list;
    set.ArxFileName = set.GetLocalArchivePath();
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    for (auto& f : small)
        EXPECT_NE(nullptr, list.FindFile(f.first.c_str())) << f.first;

    std::set<std::string> localNames = CheckLocalArchive(set);
    for (auto& f : small)
        EXPECT_EQ(1u, localNames.count(f.first)) << f.first;
}

// A file of several hundred MiB that does not compress, written in pieces,
// spreads over many volumes and comes back whole from its continuation
// pieces; a sparse file past 4 GiB with a little data in it takes the 8-byte
// size fields and reads back byte for byte.
TEST_F(BackupFullTest, LargeFilesToDiskFolder)
{
    const std::string src = ScratchPath("src");
    const std::string dest = ScratchPath("dest");
    ASSERT_EQ(0, testenv::Run("mkdir -p " + Quote(src) + " " + Quote(dest)));
    WriteFile(src + "/text.txt", "a small file beside the big ones");

    const std::string big = src + "/big.bin";
    {
        int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (uint32_t i = 0; i < 300; i++) {
            std::string piece = testenv::RandomBytes(1 << 20, 1000 + i);
            ASSERT_EQ((ssize_t)piece.size(), write(fd, piece.data(), piece.size()));
        }
        close(fd);
    }
    const std::string sparse = src + "/sparse.img";
    const uint64_t sparseSize = 4608ull << 20;   // 4.5 GiB
    ASSERT_EQ(0, testenv::Run("truncate -s " + std::to_string(sparseSize) + " " + Quote(sparse)));
    {
        int fd = open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(6, pwrite(fd, "middle", 6, 3000000000));
        close(fd);
    }

    CDirInfo set;
    CResult r;
    BackupAndCheckVolumes(set, src, dest, r);
    if (HasFatalFailure())
        return;
    const std::vector<std::string>& volumes = r.volumes;
    std::map<std::string, CEntry>& entries = r.entries;
    ASSERT_GE(volumes.size(), 30u);   // 300 MiB in volumes of 10 MB
    // Volumes that only carry pieces of a big file record no owner, and
    // still carry their (empty) ownership file.
    EXPECT_GE(r.withoutOwners, 1);

    // The big files come back whole.
    std::string rebuilt = ScratchPath("rebuilt.bin");
    EXPECT_EQ("", RebuildFromVolumes(volumes, big, rebuilt));
    EXPECT_EQ(0, testenv::Run("cmp " + Quote(big) + " " + Quote(rebuilt)));
    unlink(rebuilt.c_str());
    ASSERT_EQ(1u, entries.count(sparse));
    EXPECT_EQ(sparseSize, entries[sparse].size);
    EXPECT_EQ(30u, entries[sparse].version);   // 8-byte sizes
    for (const std::string& volume : volumes) {
        CUnzFile zip;
        if (!zip.Open(volume.c_str()) || zip.LocateFile(sparse.c_str()) != UNZ_OK)
            continue;
        // Compared while it is read (a copy would put 4.5 GiB on the disk):
        // zeros with "middle" at 3000000000, and the entry's CRC checks out.
        ASSERT_EQ(UNZ_OK, zip.OpenCurrentFile());
        std::vector<char> buffer(1 << 20), zeros(1 << 20, 0);
        const uint64_t middle = 3000000000ull;
        uint64_t at = 0, wrongChunks = 0;
        int n;
        while ((n = zip.ReadCurrentFile(buffer.data(), (unsigned)buffer.size())) > 0) {
            if (at + n <= middle || at >= middle + 6) {
                wrongChunks += memcmp(buffer.data(), zeros.data(), n) != 0;
            } else {
                for (int i = 0; i < n; i++) {
                    uint64_t pos = at + i;
                    char want = (pos >= middle && pos < middle + 6) ? "middle"[pos - middle] : 0;
                    wrongChunks += buffer[i] != want;
                }
            }
            at += n;
        }
        EXPECT_EQ(0, n);
        EXPECT_EQ(sparseSize, at);
        EXPECT_EQ(0u, wrongChunks);
        EXPECT_EQ(UNZ_OK, zip.CloseCurrentFile());
    }

    CBackedFilesList list;
    set.ArxFileName = set.GetLocalArchivePath();
    ASSERT_EQ(1, LoadCatalogFiles(&set, list));
    CBackedUpFileInfo* sparseInfo = list.FindFile(sparse.c_str());
    ASSERT_NE(nullptr, sparseInfo);
    EXPECT_EQ(sparseSize, sparseInfo->LastVersion()->Size());

    std::set<std::string> localNames = CheckLocalArchive(set);
    EXPECT_EQ(1u, localNames.count(big));
    EXPECT_EQ(1u, localNames.count(sparse));
}

}  // namespace
