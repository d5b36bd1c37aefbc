// The tree of backed-up files.
#include "engine/BackedFilesTree.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"

namespace {

const int kNameBlockSize = 261120;

bool ComesBefore(const CBackedFileTreeItem* a, const CBackedFileTreeItem* b)
{
    if (a->isFolder != b->isFolder)
        return a->isFolder > b->isFolder;
    int c = StringCompareNoCase(a->name, b->name);
    if (c != 0)
        return c < 0;
    return strcmp(a->name ? a->name : "", b->name ? b->name : "") < 0;
}

}  // namespace

void CBackedFileTreeItem::AppendChild(CBackedFileTreeItem* item)
{
    item->parent = this;
    item->nextSibling = nullptr;
    if (lastChild)
        lastChild->nextSibling = item;
    else
        firstChild = item;
    lastChild = item;
    isFolder = 1;
}

void CBackedFileTreeItem::SortChildren()
{
    if (!firstChild || firstChild == lastChild)
        return;
    std::vector<CBackedFileTreeItem*> children;
    for (CBackedFileTreeItem* c = firstChild; c; c = c->nextSibling)
        children.push_back(c);
    std::sort(children.begin(), children.end(), ComesBefore);
    for (size_t i = 0; i + 1 < children.size(); ++i)
        children[i]->nextSibling = children[i + 1];
    children.back()->nextSibling = nullptr;
    firstChild = children.front();
    lastChild = children.back();
}

CBackedFilesTree::CBackedFilesTree(CBackedFilesList& list)
    : m_List(list), m_Names(kNameBlockSize), m_LastFolder(nullptr), m_Folders(1), m_ItemCount(0)
{
    for (int i = 0; i < list.GetFileCount(); ++i)
        AddPath(list.GetFile(i));
    SortTree();
}

CBackedFilesTree::~CBackedFilesTree() {}

CBackedFileTreeItem* CBackedFilesTree::AddChild(const char* name, CBackedUpFileInfo* file,
                                                CBackedFileTreeItem* parent)
{
    if (!name || !*name || !parent)
        return nullptr;
    return AddItem(m_Names.AddString(name, -1, 0), file, parent);
}

CBackedFileTreeItem* CBackedFilesTree::AddItem(const char* name, CBackedUpFileInfo* file,
                                               CBackedFileTreeItem* parent)
{
    if (!name || !*name || !parent)
        return nullptr;
    CBackedFileTreeItem* item = m_Items.NewItem();
    if (!item)
        return nullptr;
    item->name = name;
    item->file = file;
    parent->AppendChild(item);
    ++m_ItemCount;
    return item;
}

// The item of a folder path, made with every missing part. Each folder is
// kept in the folder index under its parent's address and its own name, so
// no level is searched child by child and the keys grow with the names, not
// with the depth.
CBackedFileTreeItem* CBackedFilesTree::FindOrMakeFolder(const char* folderPath)
{
    CBackedFileTreeItem* current = &m_Root;
    const char* p = folderPath;
    KString key;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length > 0) {
            KString part;
            part.AssignBytes((int)length, p);
            key.Format("%p/", (const void*)current);
            key += part;
            CBackedFileTreeItem* next = static_cast<CBackedFileTreeItem*>(m_Folders.Find(key));
            if (!next) {
                next = AddChild(part, nullptr, current);
                if (!next)
                    return nullptr;
                const char* stored = m_Names.AddString(key, -1, 0);
                if (stored)
                    m_Folders.Add(stored, next);
            }
            current = next;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return current;
}

void CBackedFilesTree::AddPath(CBackedUpFileInfo* file)
{
    if (!file || !file->path)
        return;
    const char* path = file->path;
    if (IsSetInfoEntryName(path))
        return;
    const char* lastSlash = strrchr(path, '/');
    // A file's name is the end of its path in the list, which outlives the
    // tree (its items point at the list's files): not copied, as a million
    // files would otherwise be stored twice.
    if (!lastSlash) {
        AddItem(path, file, &m_Root);
        return;
    }
    if (lastSlash == path) {
        AddItem(path + 1, file, &m_Root);
        return;
    }
    const size_t folderLength = (size_t)(lastSlash - path);
    const char* name = lastSlash + 1;
    CBackedFileTreeItem* item;
    // Files of one folder come together: compared in place, no copy.
    if (m_LastFolder && (size_t)m_LastFolderPath.GetLength() == folderLength &&
        memcmp(m_LastFolderPath.GetText(), path, folderLength) == 0) {
        item = m_LastFolder;
    } else {
        m_LastFolderPath.AssignBytes((int)folderLength, path);
        item = FindOrMakeFolder(m_LastFolderPath);
        m_LastFolder = item;
        if (!item)
            return;
    }
    if (!*name) {
        // A folder entry: the folder's own item stands for it.
        item->file = file;
        item->isFolder = 1;
    } else {
        AddItem(name, file, item);
    }
}

void CBackedFilesTree::SortTree()
{
    std::vector<CBackedFileTreeItem*> stack;
    stack.push_back(&m_Root);
    while (!stack.empty()) {
        CBackedFileTreeItem* item = stack.back();
        stack.pop_back();
        item->SortChildren();
        for (CBackedFileTreeItem* c = item->firstChild; c; c = c->nextSibling)
            if (c->firstChild)
                stack.push_back(c);
    }
}

KString GetTreeItemPath(const CBackedFileTreeItem* item)
{
    std::vector<const char*> names;
    for (const CBackedFileTreeItem* i = item; i && i->name; i = i->parent)
        names.push_back(i->name);
    KString path("/");
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += *it;
        path += "/";
    }
    return path;
}
