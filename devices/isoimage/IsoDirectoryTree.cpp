// The directory tree of an image: scanning the source folder, ISO names,
// sorting and measuring every directory.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/isoimage/IsoBuilder.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"

namespace {

// Longest source path the builder takes.
const int kMaxSourcePath = 1022;

// A file's size is stored in a 32-bit field of its directory record.
const int64_t kLargestFile = 0xffffffffLL;

// Flags of FindFiles: files, folders, "." and "..", full paths.
const int kListEverything = 15;

// Copies what a second entry for the same directory shares with the first. The names, the holder
// and the links to nodes are not copied, so AttachDots and MoveToRelocationFolder set them
// afterwards.
void CopyEntryFields(CIsoDirEntry* to, const CIsoDirEntry& from)
{
    to->isoFlags = from.isoFlags;
    memcpy(to->date, from.date, sizeof to->date);
    to->priority = from.priority;
    to->sourcePath = from.sourcePath;
    to->status = from.status;
    to->hidden = from.hidden;
}

bool IsVisible(const CIsoDirEntry* entry)
{
    return !entry->hidden;
}

}  // namespace

// The clock is read once and kept, -1 meaning not read yet, so all the directories the builder
// makes up carry one and the same time.
int64_t CIsoImageBuilder::GetBuildTime()
{
    if (m_buildTime < 0)
        m_buildTime = GetTime64();
    return m_buildTime;
}

bool CIsoImageBuilder::ReadStatus(const char* path, CIsoStatus* status)
{
    struct stat st;
    if (stat(path, &st) != 0)  // follows symbolic links; a dangling one fails
        return false;
    // Only the type bits survive from the source: a file of mode 0100644 becomes 0100555.
    // InsertEntry relies on them for its S_ISDIR test.
    status->mode = (uint32_t)(st.st_mode & S_IFMT) | 0555;
    status->links = (uint32_t)st.st_nlink;
    status->size = (int64_t)st.st_size;
    status->mtime = (int64_t)st.st_mtime;
    status->atime = (int64_t)st.st_atime;
    status->ctime = (int64_t)st.st_ctime;
    status->device = st.st_dev;
    status->inode = st.st_ino;
    return true;
}

void CIsoImageBuilder::SetEntryName(CIsoDirEntry* entry, const char* source, bool isDirectory)
{
    entry->nameLength = ConvertIsoName(m_options, source, isDirectory, entry->isoName, &entry->priority);
}

// Scanning recurses through InsertEntry, which calls back here for each subdirectory it accepts,
// so the tree is built depth first.
void CIsoImageBuilder::ScanFolder(CIsoDirNode* node, const char* folder)
{
    KStringArray list;
    if (!FindFiles(folder, nullptr, &list, kListEverything)) {
        // An unreadable source folder ends the build. Further down, the directory's entry and node
        // already exist, so it stays in the image as an empty directory and SortDirectory supplies
        // its "." and "..".
        if (node == m_root.get())
            RaiseIsoImageError("Can't scan directory %s\n", folder);
        IsoImageWarning("Can't scan directory %s\n", folder);
        return;
    }
    // The listing's own order depends on the file system; sorted by name,
    // the same tree always gives the same image.
    std::vector<const char*> paths;
    // The vector holds pointers to text owned by list, so list must stay alive and unchanged until
    // the loop below has finished.
    paths.reserve((size_t)list.GetCount());
    for (int i = 0; i < list.GetCount(); i++)
        paths.push_back(list[i].GetText());
    std::sort(paths.begin(), paths.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (const char* path : paths) {
        if (strlen(path) > (size_t)kMaxSourcePath)
            RaiseIsoImageError("Overflow of stat buffer\n");
        InsertEntry(node, path, GetFileNamePart(path));
    }
}

// Tells whether status names node's own folder or one above it, comparing device and inode because
// a link gives the same folder another path. InsertEntry leaves "." and ".." out of this test,
// since "." would always match.
bool CIsoImageBuilder::IsAncestorFolder(const CIsoDirNode* node, const CIsoStatus& status) const
{
    // For a relocated directory the walk follows formerParent, because its parent is the
    // relocation folder and the source folders above it would be missed.
    for (const CIsoDirNode* n = node;; n = n->formerParent ? n->formerParent : n->parent) {
        if (n->device == status.device && n->inode == status.inode)
            return true;
        // The root is its own parent, which ends the walk.
        if (n->parent == n || !n->parent)
            return false;
    }
}

// Turns one listed name into an entry of node and, for a real subdirectory, goes on into it. Names
// that cannot be read and folders that lead back to an ancestor are dropped with a warning before
// anything is added to the tree.
void CIsoImageBuilder::InsertEntry(CIsoDirNode* node, const char* path, const char* name)
{
    CIsoStatus status;
    if (!ReadStatus(path, &status)) {
        IsoImageWarning("Cannot stat %s; left out.\n", path);
        return;
    }
    bool isDot = strcmp(name, ".") == 0, isDotDot = strcmp(name, "..") == 0;
    // The root's ".." takes the status of ".", so nothing about the folder above the source gets
    // into the image. This needs "." to come first, which the sorted listing ensures.
    if (node == m_root.get()) {
        if (isDot)
            m_rootStatus = status;
        else if (isDotDot)
            status = m_rootStatus;
    }
    bool isDirectory = S_ISDIR(status.mode);
    // Tested before the size is narrowed to 32 bits below, where a file of 4294967296 bytes would
    // otherwise be recorded with size 0.
    if (!isDirectory && status.size > kLargestFile)
        RaiseIsoImageError("File %s is too large for an ISO 9660 image (%I64d bytes, at most 4 GiB - 1).\n",
                           path, status.size);
    // A folder reached again through a symbolic link to one of its own
    // ancestors would be scanned without end.
    if (isDirectory && !isDot && !isDotDot && IsAncestorFolder(node, status)) {
        IsoImageWarning("%s leads back to one of its parents; left out.\n", path);
        return;
    }
    std::unique_ptr<CIsoDirEntry> made(new CIsoDirEntry);
    CIsoDirEntry* entry = made.get();
    entry->sourceName = name;
    entry->sourcePath = path;
    entry->hidden = node->hidden;
    entry->status = status;
    entry->isDot = isDot;
    entry->isDotDot = isDotDot;
    entry->holder = node;
    SetIsoDirectoryDate(entry->date, status.mtime);
    entry->isoFlags = isDirectory ? iso::kFlagDirectory : 0;
    SetEntryName(entry, name, isDirectory);
    if (!isDirectory)
        entry->size = (uint32_t)status.size;
    node->hasDot = node->hasDot || isDot;
    node->hasDotDot = node->hasDotDot || isDotDot;
    // The entry is owned by the node from here on. The raw pointer stays good while the vector
    // grows, because only the owning pointers move, not the entries.
    node->entries.push_back(std::move(made));
    if (!isDirectory || isDot || isDotDot)
        return;
    // A node at depth maxDepth may still get children, one level deeper; directories found inside
    // those children are relocated. FindOrCreateNode enforces the same bound, so the two tests
    // must change together.
    if (node->depth <= m_options.maxDepth) {
        // A listing never names one folder twice, so no existing child is
        // looked for here.
        CIsoDirNode* child = FindOrCreateNode(node, path, entry, false);
        ScanFolder(child, path);
    } else {
        RelocateDirectory(node, entry, path);
    }
}

// Returns an entry without an owner; the caller must put it into a node's list at once, as
// FindOrCreateNode does.
CIsoDirEntry* CIsoImageBuilder::MakeDirectoryEntry(const char* name, uint32_t mode, uint32_t links)
{
    CIsoDirEntry* entry = new CIsoDirEntry;
    entry->sourceName = name;
    entry->isoFlags = iso::kFlagDirectory;
    // Set before SetEntryName, which replaces it when the options give this name a priority.
    entry->priority = 0x8000;
    SetIsoDirectoryDate(entry->date, GetBuildTime());
    SetEntryName(entry, name, true);
    entry->status.mode = mode;
    entry->status.links = links;
    entry->status.mtime = entry->status.atime = entry->status.ctime = GetBuildTime();
    return entry;
}

// Adds a node for path below parent. With a null entry it makes up the directory's entry as well;
// otherwise entry must already be in parent's list. With reuse, an existing child with the same
// last component is returned unchanged and entry is not used.
CIsoDirNode* CIsoImageBuilder::FindOrCreateNode(CIsoDirNode* parent, const char* path, CIsoDirEntry* entry,
                                               bool reuse)
{
    const char* last = GetFileNamePart(path);
    if (reuse)
        for (auto& child : parent->children)
            if (strcmp(child->name, last) == 0)
                return child.get();
    if (parent != m_root.get() && parent->depth > m_options.maxDepth)
        RaiseIsoImageError("Directories too deep for '%s' (%d) max is %d.\n", path, parent->depth,
                           m_options.maxDepth);
    std::unique_ptr<CIsoDirNode> made(new CIsoDirNode);
    CIsoDirNode* node = made.get();
    bool madeUp = entry == nullptr;
    if (madeUp) {
        entry = MakeDirectoryEntry(last, 040555, 2);
        entry->holder = parent;
        parent->entries.emplace_back(entry);
    }
    node->wholeName = path;
    node->name = last;
    node->self = entry;
    node->parent = parent;
    node->depth = parent->depth + 1;
    // Device and inode are what IsAncestorFolder compares later. A made-up directory has 0 for
    // both.
    node->device = entry->status.device;
    node->inode = entry->status.inode;
    entry->dirNode = node;
    parent->children.push_back(std::move(made));
    node->hidden = parent->hidden;
    // Comes last because AttachDots reads the node's self, parent and hidden fields. A scanned
    // folder normally gets its dots from the listing instead.
    if (madeUp)
        AttachDots(node);
    return node;
}

// Adds whichever of "." and ".." the node lacks, so it may be called again without making
// duplicates.
void CIsoImageBuilder::AttachDots(CIsoDirNode* node)
{
    for (int dots = 1; dots <= 2; dots++) {
        if (dots == 1 ? node->hasDot : node->hasDotDot)
            continue;
        CIsoDirEntry* entry = new CIsoDirEntry;
        // "." copies the directory's own entry and ".." the parent's; the root, being its own
        // parent, uses its own entry for both. For a relocated directory ".." therefore describes
        // the relocation folder.
        const CIsoDirEntry* from = dots == 1 || node->parent == node ? node->self : node->parent->self;
        if (from)
            CopyEntryFields(entry, *from);
        // Needed when there was no entry to copy from, as the flags are then still 0.
        entry->isoFlags = (unsigned char)(entry->isoFlags | iso::kFlagDirectory);
        entry->sourceName = dots == 1 ? "." : "..";
        entry->isDot = dots == 1;
        entry->isDotDot = dots == 2;
        entry->holder = node;
        entry->hidden = node->hidden;
        SetEntryName(entry, entry->sourceName, true);
        node->entries.emplace_back(entry);
    }
    node->hasDot = node->hasDotDot = true;
}

// The folder is made under the root when the first directory needs moving, so a tree that is
// shallow enough never shows one.
CIsoDirNode* CIsoImageBuilder::GetRelocationFolder()
{
    if (!m_relocationFolder) {
        const char* name = m_options.relocationFolder && *m_options.relocationFolder ? m_options.relocationFolder
                                                                                       : "rr_moved";
        KString path = KString("./") + name;
        CIsoDirNode* folder = FindOrCreateNode(m_root.get(), path, nullptr, false);
        folder->isRelocationFolder = true;
        folder->leftOutOfJoliet = true;
        folder->self->relocationFolderEntry = true;
        m_relocationFolder = folder;
    }
    return m_relocationFolder;
}

void CIsoImageBuilder::RelocateDirectory(CIsoDirNode* node, CIsoDirEntry* entry, const char* path)
{
    // The moved node sits two levels below the root, so its contents get fresh depth to use.
    // Anything that is again too deep is moved in the same way.
    ScanFolder(MoveToRelocationFolder(node, entry, path), path);
}

CIsoDirNode* CIsoImageBuilder::MoveToRelocationFolder(CIsoDirNode* node, CIsoDirEntry* entry, const char* path)
{
    // Only Rock Ridge can tell a reader where a moved directory belongs.
    if (!m_options.rockRidge)
        RaiseIsoImageError("Directories too deep for '%s' (%d) max is %d.\n", path, node->depth,
                           m_options.maxDepth);
    // This may add an entry to the root's list, which leaves the pointer entry valid.
    CIsoDirNode* folder = GetRelocationFolder();
    // The copy has to be taken before entry is turned into a placeholder below, or it would lose
    // its directory flag and type bits.
    CIsoDirEntry* copy = new CIsoDirEntry;
    CopyEntryFields(copy, *entry);
    copy->sourceName = entry->sourceName;
    copy->nameLength = entry->nameLength;
    memcpy(copy->isoName, entry->isoName, sizeof copy->isoName);
    copy->priority = 0x8000;
    copy->movedFrom = entry;
    copy->formerParent = node;
    copy->holder = folder;
    folder->entries.emplace_back(copy);
    // The directory is filed in the relocation folder only; its old place
    // keeps an empty placeholder whose child link points at it.
    CIsoDirNode* moved = FindOrCreateNode(folder, path, copy, false);
    // Must be set before the directory is scanned, since IsAncestorFolder climbs through it.
    moved->formerParent = node;
    // Drops the type bits, 040555 becoming 0555. With the directory flag cleared too, the
    // placeholder counts as an empty file and MeasureDirectory gives it no path table record.
    entry->status.mode &= 07777;
    entry->size = 0;
    entry->isoFlags = (unsigned char)(entry->isoFlags & ~iso::kFlagDirectory);
    entry->relocatedPlaceholder = true;
    entry->relocatedTo = moved;
    return moved;
}

void CIsoImageBuilder::DeleteDirectoryNode(CIsoDirNode* node)
{
    // The root can never be deleted, and a child node counts as content even before the entries
    // are looked at.
    bool empty = node != m_root.get() && node->children.empty();
    for (auto& entry : node->entries)
        empty = empty && (entry->isDot || entry->isDotDot);
    if (!empty)
        RaiseIsoImageError("Unable to delete non-empty directory\n");
    // Both pointers are read first because the erasures below free the entry and then the node
    // itself.
    CIsoDirNode* parent = node->parent;
    CIsoDirEntry* self = node->self;
    auto& entries = parent->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [self](const std::unique_ptr<CIsoDirEntry>& e) { return e.get() == self; }),
                  entries.end());
    // Forgetting the folder makes GetRelocationFolder create a new one instead of returning a
    // freed node.
    if (node == m_relocationFolder)
        m_relocationFolder = nullptr;
    auto& children = parent->children;
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [node](const std::unique_ptr<CIsoDirNode>& n) { return n.get() == node; }),
                   children.end());
}

// Hidden directories are skipped with everything below them, so they are neither sorted nor
// measured and add nothing to the path table size.
void CIsoImageBuilder::SortTree(CIsoDirNode* node)
{
    if (node->hidden)
        return;
    SortDirectory(node);
    for (auto& child : node->children)
        SortTree(child.get());
}

// Puts a directory in ISO order with unique names, then builds its Rock Ridge data and measures
// it. The order is fixed: record lengths depend on the final names and on the Rock Ridge bytes.
void CIsoImageBuilder::SortDirectory(CIsoDirNode* node)
{
    AttachDots(node);
    auto less = [](const std::unique_ptr<CIsoDirEntry>& a, const std::unique_ptr<CIsoDirEntry>& b) {
        if (a->hidden != b->hidden)
            return !a->hidden;
        return CompareIsoNames(a->isoName, a->nameLength, b->isoName, b->nameLength) < 0;
    };
    // The counter runs on through all passes, so a number is not handed out twice in one
    // directory.
    int counter = 1, errors = 0;
    size_t passes = 0;
    for (bool renamed = true; renamed; passes++) {
        // Sorted again after every renaming pass, because a new name may belong elsewhere or clash
        // with another entry. The loop ends with a pass that renames nothing.
        std::stable_sort(node->entries.begin(), node->entries.end(), less);
        std::vector<CIsoDirEntry*> visible;
        for (auto& entry : node->entries)
            if (IsVisible(entry.get()))
                visible.push_back(entry.get());
        renamed = false;
        RenameDuplicates(node, visible, &counter, &errors, &renamed);
        // Stops renaming that never settles: with 3 entries the seventh pass is an error.
        if (passes > node->entries.size() + 2)
            errors++;
        if (errors)
            RaiseIsoImageError("Unable to sort directory %s\n", node->wholeName);
    }
    size_t visibleCount = 0;
    for (auto& entry : node->entries) {
        visibleCount += IsVisible(entry.get());
        if (m_options.rockRidge)
            BuildRockRidge(entry.get(), RockRidgeFlagsFor(node, entry.get()));
    }
    // A directory that is not hidden shows at least "." and "..".
    if (visibleCount < 2)
        RaiseIsoImageError("Unable to sort directory %s\n", node->wholeName);
    MeasureDirectory(node);
}

void CIsoImageBuilder::RenameDuplicates(CIsoDirNode* node, std::vector<CIsoDirEntry*>& visible, int* counter,
                                        int* errors, bool* renamed)
{
    // Equal names are neighbours after the sort, and the first of a pair is renamed. Three entries
    // FILE.TXT become FIL1.TXT in the first pass, FIL2.TXT in the second, and the last keeps its
    // name.
    for (size_t i = 0; i + 1 < visible.size(); i++) {
        CIsoDirEntry* a = visible[i];
        const CIsoDirEntry* b = visible[i + 1];
        if (a->isDot || a->isDotDot || CompareIsoNames(a->isoName, a->nameLength, b->isoName, b->nameLength) != 0)
            continue;
        char digits[16];
        int n = snprintf(digits, sizeof digits, "%d", (*counter)++);
        // The number goes just before the last '.' (a directory without one:
        // before its last character).
        int at = a->nameLength - 1;
        for (int k = a->nameLength - 1; k >= 0; k--)
            if (a->isoName[k] == '.') {
                at = k;
                break;
            }
        // The digits overwrite the characters before the dot and the length stays: in FILE.TXT the
        // dot is at 4, so the number 1 lands at 3.
        if (at >= n) {
            memcpy(a->isoName + at - n, digits, (size_t)n);
        } else if (a->nameLength + n - at <= iso::kMaxIsoNameLength) {
            // Too short to take the number in place: the name grows instead
            // of the build failing on two names such as "a" and "A".
            memmove(a->isoName + n, a->isoName + at, (size_t)(a->nameLength - at));
            // With the number 10, A.TXT has its dot at 1, too early for two digits. The tail moves
            // to 2, the digits fill the front, and the result is 10.TXT with length 6.
            memcpy(a->isoName, digits, (size_t)n);
            a->nameLength += n - at;
            a->isoName[a->nameLength] = 0;
        } else {
            (*errors)++;
            continue;
        }
        *renamed = true;
        i++;  // the partner keeps its name in this pass
    }
}

// Adds up the visible records in sorted order to get the directory's size. It also adds to
// m_pathTableSize without clearing it, so measuring a directory twice would count its
// subdirectories twice.
void CIsoImageBuilder::MeasureDirectory(CIsoDirNode* node)
{
    // The offset where the next record would start. At 1990 a record of 58 bytes would end exactly
    // at 2048, so it starts at 2048 instead and the offset becomes 2106.
    uint32_t position = 0;
    for (auto& made : node->entries) {
        CIsoDirEntry* entry = made.get();
        if (!IsVisible(entry))
            continue;
        int nameLength = entry->nameLength;
        // A path table record is 8 bytes plus the name, padded to an even length: a name of 5
        // bytes takes 14, one of 4 takes 12.
        if (entry->IsDirectory() && !entry->isDot && !entry->isDotDot)
            m_pathTableSize += (uint32_t)((8 + nameLength + 1) & ~1);
        // The root is in no parent's list, so its path table record is counted here: 8 bytes, a
        // one-byte name and a pad byte.
        if (node == m_root.get() && entry->isDot)
            m_pathTableSize += 10;
        int rrBytes = entry->rrInRecord + (entry->rrInRecord & 1);
        // A name of even length gets a pad byte, so 8 bytes take 9 while 5 stay 5. The Rock Ridge
        // bytes are rounded up to an even count.
        entry->recordLength = iso::kDrHeaderSize + nameLength + ((nameLength & 1) ? 0 : 1) + rrBytes;
        // The record stores its own length in a single byte.
        if (entry->recordLength > 255)
            RaiseIsoImageError("Fatal error - RR overflow for file %s\n", entry->sourcePath);
        // A record never crosses a sector and ends at least one byte before
        // the sector's end; the writer lays records out by the same rule.
        if (position % ISO_SECTOR_SIZE + (uint32_t)entry->recordLength > ISO_SECTOR_SIZE - 1)
            position = (position / ISO_SECTOR_SIZE + 1) * ISO_SECTOR_SIZE;
        position += (uint32_t)entry->recordLength;
    }
    // This is the end of the last record, not rounded up to whole sectors.
    node->size = position;
    node->ceSize = m_options.rockRidge ? MeasureContinuations(node) : 0;
}
