// Shared pieces of the mirror storage tests (the local folder and the FTP
// server alike): a source tree of every kind of entry, the engine's offer of
// it to a storage, and the lines of a compressed list file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupTestUtil.h"
#include "StorageTestSupport.h"
#include "backupset/DirInfo.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/BackupStorage.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

namespace mirrortest {

// A set named "Mirror" of the mirror type, reporting to events, with the
// program's texts.
inline void PrepareSet(CDirInfo& set, int type, storagetest::CEventRecorder& events)
{
    storagetest::InstallTexts();
    set.Desc = "Mirror";
    set.ArxFileName = set.GetLocalArchivePath();
    set.m_StorageInfo.storageType = type;
    set.m_StorageInfo.SetOwnerSet(&set);
    events.Attach(set);
}

// The local mirror folder root, made as a user makes it: a run never makes
// it. The part of the destination after its last '/' is not used.
inline void UseLocalMirrorFolder(CDirInfo& set, const std::string& root)
{
    MakePath(root.c_str());
    set.m_StorageInfo.cdFileName = (root + "/x").c_str();
}

// A tree of nested folders (an empty one, one with a blank in its name),
// modes 0600/0755/0444, a symbolic link, an empty file and a larger one,
// with distinct times.
inline void MakeTree(const std::string& source)
{
    std::string s = testenv::Quote(source);
    ASSERT_EQ(testenv::Run("set -e; mkdir -p " + s + "/home/a/nested/deep " + s + "/etc " + s + "/home/a/void " + s +
                  "'/home/a/sub dir'; cd " + s +
                  "; printf 'text\\n' > home/a/b.txt; printf 'secret' > home/a/secret; chmod 600 home/a/secret;"
                  " printf '#!/bin/sh\\n' > home/a/run.sh; chmod 755 home/a/run.sh;"
                  " printf 'read only' > home/a/ro.txt; : > home/a/empty; printf a > 'home/a/sub dir/a.txt';"
                  " head -c 300000 /dev/urandom > home/a/nested/deep/file.bin;"
                  " ln -s b.txt home/a/link; printf 'x=1' > etc/conf;"
                  " touch -h -d '2001-02-03 04:05:06' home/a/link; touch -d '2002-03-04 05:06:07' home/a/b.txt;"
                  " touch -d '1999-12-31 23:59:59' home/a/ro.txt; chmod 444 home/a/ro.txt"),
              0);
}

inline int CollectEntry(CFoundFileInfo* entry, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(entry->path.GetText());
    return 1;
}

// Offers every entry of the tree below source to the storage, as the engine
// does (a folder's name ends in '/'); each must be mirrored and kept out of
// the archive. The names offered, in order.
inline std::vector<std::string> MirrorTree(CBackupStorage& storage, const std::string& source,
                                           CFilesToBackupArray& files)
{
    std::vector<std::string> paths, names;
    ForEachFile(source.c_str(), nullptr, true, CollectEntry, &paths);
    for (const std::string& path : paths) {
        CFoundFileInfo found;
        EXPECT_EQ(found.Set(path.c_str()), 1);
        CFileToBackupInfo* file = files.Add(found, 1);
        std::string name = path + (found.IsFolder() ? "/" : "");
        int putIntoArchive = -1;
        KStringArray errors;
        EXPECT_EQ(storage.MirrorFile(path.c_str(), name.c_str(), file, &putIntoArchive, errors), 1) << path;
        EXPECT_EQ(putIntoArchive, 0);
        names.push_back(name);
    }
    return names;
}

// The text lines of a compressed list file, read by Python's zlib, without
// the lines of its check: the list must carry "CHECK CRC32" and end with the
// CRC-32 (python's zlib.crc32) of the text in front of its last line.
inline std::vector<std::string> ListLines(const std::string& path)
{
    std::string out;
    EXPECT_EQ(testenv::Run("python3 -c " + testenv::Quote(R"PY(
import sys, zlib
d = zlib.decompressobj()
t = d.decompress(open(sys.argv[1], "rb").read()) + d.flush()
body, last = t[:t.rstrip(b"\n").rfind(b"\n") + 1], t[t.rstrip(b"\n").rfind(b"\n") + 1:]
if last != b"CRC32 %08x\n" % zlib.crc32(body) or b"\nCHECK CRC32\n" not in body:
    sys.exit("no sound check: %r" % last)
sys.stdout.write(body.replace(b"CHECK CRC32\n", b"", 1).decode())
)PY") + " " + testenv::Quote(path) + " 2>&1",
                           &out),
              0)
        << out;
    return backuptest::SplitLines(out);
}

// The path field of a list line (after the fourth '&').
inline std::string LinePath(const std::string& line)
{
    size_t p = 0;
    for (int i = 0; i < 4 && p != std::string::npos; ++i)
        p = line.find('&', p + (i ? 1 : 0));
    return p == std::string::npos ? std::string() : line.substr(p + 1);
}

}  // namespace mirrortest
