// CBackedFilesTree: the backed-up files of a set (CBackedFilesList,
// engine/CatalogReader.h) as a folder tree, which the restore dialog shows and
// from which the user picks files and folders; each picked file then goes to
// CRestoreInfo::AddFileVersions.
//
// Built once per restore and only read afterwards. Paths are compared
// exactly: "/a/File" and "/a/file" are two items. Children are ordered
// folders first, then files, each by name without regard to case. The
// set-information entries never appear.
//
// Items come from blocks of 4096 and never move; a file's name points into
// its path in the list (which must outlive the tree), folder names come from
// big blocks, and
// folders are found through a hash set, so a tree of a large set is built
// with few allocations. One thread at a time.
#pragma once

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/StringArena.h"
#include "foundation/StringSearcher.h"

class CBackedFilesList;
struct CBackedUpFileInfo;

struct CBackedFileTreeItem {
    CBackedFileTreeItem* nextSibling = nullptr;
    CBackedFileTreeItem* firstChild = nullptr;
    CBackedFileTreeItem* lastChild = nullptr;
    CBackedFileTreeItem* parent = nullptr;
    CBackedUpFileInfo* file = nullptr;   // null for a folder known only as a path part
    const char* name = nullptr;          // null for the root
    unsigned char isFolder = 0;          // 1 once it has a child or stands for a folder entry

    // Appends item as the last child and marks this item a folder.
    void AppendChild(CBackedFileTreeItem* item);
    // Orders the children: folders first, then by name without case.
    void SortChildren();
};

class CBackedFilesTree {
public:
    // Builds the tree of every file of the list, then sorts it.
    explicit CBackedFilesTree(CBackedFilesList& list);
    virtual ~CBackedFilesTree();
    CBackedFilesTree(const CBackedFilesTree&) = delete;
    CBackedFilesTree& operator=(const CBackedFilesTree&) = delete;

    // Adds one file by its path (folders made as needed).
    void AddPath(CBackedUpFileInfo* file);
    // A new item under parent; null for an empty name.
    CBackedFileTreeItem* AddChild(const char* name, CBackedUpFileInfo* file, CBackedFileTreeItem* parent);
    // Sorts the children of every item.
    void SortTree();

    CBackedFileTreeItem* GetRoot() { return &m_Root; }
    // The list the tree was built from.
    const CBackedFilesList& GetList() const { return m_List; }
    int GetItemCount() const { return m_ItemCount; }

private:
    CBackedFileTreeItem* FindOrMakeFolder(const char* folderPath);
    // A new item named by name as it is (a text that lives as long as the
    // tree); null for an empty name or when memory ran out.
    CBackedFileTreeItem* AddItem(const char* name, CBackedUpFileInfo* file, CBackedFileTreeItem* parent);

    const CBackedFilesList& m_List;
    CBackedFileTreeItem m_Root;
    ClassMassAllocList<CBackedFileTreeItem, 4096> m_Items;
    CBigBlockMemoryStorage m_Names;
    CBackedFileTreeItem* m_LastFolder;
    KString m_LastFolderPath;
    CQuickStringSearcher m_Folders;
    int m_ItemCount;
};

// The path of an item: its parent's path, its name and "/" (the root is "/").
KString GetTreeItemPath(const CBackedFileTreeItem* item);
