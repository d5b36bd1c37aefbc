// Shared pieces of the sending tests: a folder storage whose part size,
// splitting and puts a test sets, a set that sends into it, and archives of
// chosen content and size.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "backupset/DirInfo.h"
#include "backupset/SmallDatabases.h"
#include "engine/SetLog.h"
#include "engine/ZipFile.h"
#include "engine/storage/StorageDisk.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "StorageTestSupport.h"

namespace sendtest {

// Knobs of CPartStorage, set by a test before it opens the storage.
struct CPartStorageKnobs {
    std::atomic<uint64_t> partSize{100000};
    std::atomic<int> canSplit{1};
    std::atomic<int> failPuts{0};
    std::atomic<int> puts{0};
};
inline CPartStorageKnobs& Knobs()
{
    static CPartStorageKnobs knobs;
    return knobs;
}

// The folder storage with a small part size of the test's choice, one write
// attempt and no medium change, so that a failure shows at once.
class CPartStorage : public CBackupStorageDisk {
public:
    explicit CPartStorage(const CBackupStorageInfo& description) : CBackupStorageDisk(description) {}
    ~CPartStorage() override { Close(); }

    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override
    {
        Knobs().puts++;
        if (Knobs().failPuts) {
            errors.Add("the test storage refuses the file");
            return 0;
        }
        return CBackupStorageDisk::PutFile(localPath, storageName, messageText, errors);
    }
    int GetWriteAttempts() override { return 1; }
    int CanChangeMedium() override { return 0; }
    uint64_t GetPartSize() override { return Knobs().partSize; }
    int CanSplitFiles() override { return Knobs().canSplit; }
};

inline CBackupStorage* CreatePartStorage(const CBackupStorageInfo& description)
{
    return new CPartStorage(description);
}

// The storage joins the factory as the FTP type, whose settings the test
// fills with dummy values; it writes into the description's folder.
inline void RegisterPartStorage()
{
    RegisterBackupStorageType(STORAGE_FTP, CreatePartStorage);
    Knobs().partSize = 100000;
    Knobs().canSplit = 1;
    Knobs().failPuts = 0;
    Knobs().puts = 0;
}

inline void MakePartSet(CDirInfo& set, const char* name, const std::string& dest)
{
    set.Desc = name;
    set.m_StorageInfo.storageType = STORAGE_FTP;
    set.m_StorageInfo.ftp.Host = "ftp.invalid";
    set.m_StorageInfo.ftp.User = "u";
    set.m_StorageInfo.ftp.Password = "p";
    set.m_StorageInfo.cdFileName = (dest + "/").c_str();
    set.ArxFileName = set.GetLocalArchivePath();
    MakePath(dest.c_str());
}

// A zip archive at path holding the given files (name, content); with
// targetSize > 0 the archive comment pads it to exactly that many bytes.
inline void MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                        int64_t targetSize = 0)
{
    testenv::TempDir folder("arc");
    KStringArray files;
    KStringArray names;
    for (size_t i = 0; i < entries.size(); i++) {
        std::string file = folder / ("f" + std::to_string(i));
        testenv::WriteFile(file, entries[i].second);
        files.Add(file.c_str());
        names.Add(entries[i].first.c_str());
    }
    ASSERT_EQ(CreateZipArchive(path.c_str(), files, names, 0, ""), 1);
    if (targetSize > 0) {
        int64_t size = GetFileSize64(path.c_str());
        ASSERT_LE(size, targetSize);
        ASSERT_LE(targetSize - size, 60000);
        std::string comment((size_t)(targetSize - size), 'c');
        ASSERT_EQ(CreateZipArchive(path.c_str(), files, names, 0, comment.c_str()), 1);
        ASSERT_EQ(GetFileSize64(path.c_str()), targetSize);
    }
}

// The decompressed text of a catalog file.
inline std::string CatalogText(const std::string& path)
{
    testenv::TempDir folder("cat");
    std::string plain = folder / "plain";
    if (DecompressFile(path.c_str(), plain.c_str(), nullptr) != 1)
        return std::string();
    return testenv::ReadFile(plain);
}

// Queue records (path field, delete flag) of the send queue.
inline std::vector<std::pair<std::string, int>> QueuedFiles()
{
    std::vector<std::pair<std::string, int>> out;
    CSendQueueDatabase queue;
    for (KStringArray* record = queue.GetFirst(); record; record = queue.GetNext())
        out.emplace_back(std::string(record->GetAt(QUEUE_FIELD_PATH)), KStrToInt(record->GetAt(QUEUE_FIELD_DELETE)));
    return out;
}

// Texts of the log lines with tag.
inline std::vector<std::string> LogTexts(const std::string& logPath, const std::string& tag)
{
    std::vector<std::string> out;
    for (const storagetest::LogLine& line : storagetest::ReadLog(logPath))
        if (line.first == tag)
            out.push_back(line.second);
    return out;
}

}  // namespace sendtest
