// Hard links whose data lies under a name the restore does not write.
//
// A backup stores the data of a file with several names once, under the
// first name it met; every further name is a hard-link entry that names that
// first one. A restore that does not write the first name (it was deleted
// later, or the user chose a folder without it) would leave the other names
// without data. Such a first name's entry is written under the first wanted
// name that links to it instead, and the restore remembers that file as the
// first name's restored copy, so that the further names link to it.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "engine/ArchiveRun.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "engine/RestoreInternal.h"
#include "engine/UnzFile.h"
#include "foundation/StringSearcher.h"

namespace {

// Longest hard link text taken from an archive: the name of an entry (the
// same bound as the restore's).
const uint64_t kMaxLinkText = BACKED_PATH_MAX;

// The link text of the current entry; empty when it cannot be read.
std::string ReadLinkText(CUnzFile& archive, uint64_t size)
{
    if (size == 0 || size > kMaxLinkText || archive.OpenCurrentFile() != UNZ_OK)
        return std::string();
    std::string text((size_t)size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        int n = archive.ReadCurrentFile(&text[got], (unsigned)(text.size() - got));
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    if (archive.CloseCurrentFile() != UNZ_OK || got != text.size() || text.find('\0') != std::string::npos)
        return std::string();
    return text;
}

bool IsWanted(const CQuickStringSearcher& wanted, const char* name)
{
    return wanted.Find(name) != nullptr;
}

}  // namespace

std::map<std::string, std::string> FindLinkDataHolders(CUnzFile& archive, const CQuickStringSearcher& wanted)
{
    std::map<std::string, std::string> holders;
    CZipEntryInfo entry;
    for (int err = archive.GoToFirstFile(); err == UNZ_OK; err = archive.GoToNextFile()) {
        if (archive.GetCurrentFileInfo(&entry) != UNZ_OK)
            break;
        if (GetEntryKind(entry.internalAttributes) != ENTRY_KIND_HARDLINK || !IsWanted(wanted, entry.name))
            continue;
        std::string first = ReadLinkText(archive, entry.uncompressedSize);
        if (first.empty() || IsWanted(wanted, first.c_str()))
            continue;
        holders.emplace(first, std::string(entry.name));
    }
    return holders;
}

int RestoreLinkDataHolder(CRestoreInfo* info, CUnzFile& archive, const std::string& linkName, char* buffer)
{
    CZipEntryInfo& entry = info->currentEntry;
    if (GetEntryKind(entry.internalAttributes) != ENTRY_KIND_FILE || linkName.size() >= sizeof(entry.nameBuffer))
        return 0;
    size_t length = std::strlen(entry.name);
    if (length == 0 || entry.name[length - 1] == '/')
        return 0;
    KString firstTarget = info->MakeTargetPath(entry.name);
    KString linkTarget = info->MakeTargetPath(linkName.c_str());
    if (firstTarget.IsEmpty() || linkTarget.IsEmpty())
        return 0;
    // The entry's data, time and mode, under the link's name.
    std::memcpy(entry.nameBuffer, linkName.c_str(), linkName.size() + 1);
    entry.name = entry.nameBuffer;
    // A file of the user's under either name, never a delta.
    entry.internalAttributes = GetUserEntryAttributes(entry.name, ENTRY_KIND_FILE);
    int r = info->RestoreArchiveEntry(archive, buffer);
    CAutoLock hold(info->stateLock);
    CRestoreInfo::CFileLinkInfo* written = info->restoredFiles.FindByName(linkTarget);
    if (written && !info->restoredFiles.FindByName(firstTarget)) {
        const char* path = written->target ? written->target : written->name;
        info->restoredFiles.Add(firstTarget, path, written->number);
    }
    return r;
}
