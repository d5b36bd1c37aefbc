// Owning container templates used for nearly every collection of objects:
//   ClassLinkList2<T>       doubly linked list of item pointers with one cursor;
//   ClassMassAllocList<T,N> append-only list that allocates its items in blocks
//                           of N, so items never move and are found by index.
// Both own their items and delete them with the list.
//
// Threads: a list is used by one thread at a time (callers guard shared lists
// with a CLockSemaphore).
#pragma once

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace containers_detail {

// Items compare themselves with another item: either Compare(const T*) or
// Compare(const T&), returning below 0, 0 or above 0.
template <class T>
auto CompareItems(const T* a, const T* b, int) -> decltype(static_cast<int>(a->Compare(b)))
{
    return static_cast<int>(a->Compare(b));
}

template <class T>
auto CompareItems(const T* a, const T* b, long) -> decltype(static_cast<int>(a->Compare(*b)))
{
    return static_cast<int>(a->Compare(*b));
}

}  // namespace containers_detail

template <class T>
class ClassLinkList2 {
public:
    struct CLinkNode {
        CLinkNode* next;
        CLinkNode* prev;
        T* item;
    };

    ClassLinkList2() : m_head(nullptr), m_tail(nullptr), m_current(nullptr), m_count(0) {}
    virtual ~ClassLinkList2() { RemoveAll(1); }

    ClassLinkList2(const ClassLinkList2&) = delete;
    ClassLinkList2& operator=(const ClassLinkList2&) = delete;

    int GetCount() const { return m_count; }

    // Appends item at the end; returns item. The cursor does not move.
    T* Add(T* item) { return InsertAfter(item, nullptr); }

    // Puts item behind the first node (from the head) that holds after; at the
    // end when after is null or not in the list. Returns item; the cursor does
    // not move.
    T* InsertAfter(T* item, T* after)
    {
        CLinkNode* at = after ? FindNode(after) : nullptr;
        if (!at)
            at = m_tail;
        CLinkNode* node = new CLinkNode;
        node->item = item;
        node->prev = at;
        node->next = at ? at->next : m_head;
        if (node->next)
            node->next->prev = node;
        else
            m_tail = node;
        if (at)
            at->next = node;
        else
            m_head = node;
        ++m_count;
        return item;
    }

    // Cursor to the head; its item, or null for an empty list.
    T* GetFirst()
    {
        m_current = m_head;
        return m_current ? m_current->item : nullptr;
    }

    // Cursor one node on; its item, or null past the end (and on every later
    // call, until GetFirst or GetLast sets the cursor again).
    T* GetNext()
    {
        if (m_current)
            m_current = m_current->next;
        return m_current ? m_current->item : nullptr;
    }

    // Cursor to the tail; its item, or null for an empty list.
    T* GetLast()
    {
        m_current = m_tail;
        return m_current ? m_current->item : nullptr;
    }

    // Cursor one node back; its item, or null in front of the head.
    T* GetPrev()
    {
        if (m_current)
            m_current = m_current->prev;
        return m_current ? m_current->item : nullptr;
    }

    T* GetCurrent() const { return m_current ? m_current->item : nullptr; }
    CLinkNode* GetCurrentNode() const { return m_current; }

    // Removes the first node (from the head) that holds item; deletes the
    // item when deleteItem is nonzero. 1 when found, else 0.
    int Remove(T* item, int deleteItem)
    {
        CLinkNode* node = FindNode(item);
        if (!node)
            return 0;
        RemoveNode(node, deleteItem);
        return 1;
    }

    // Removes the cursor's node; the cursor moves to the following node.
    // 1 when there was a cursor, else 0.
    int RemoveCurrent(int deleteItem)
    {
        if (!m_current)
            return 0;
        RemoveNode(m_current, deleteItem);
        return 1;
    }

    // Unlinks and frees node (the cursor moves on when it sat there); deletes
    // its item when deleteItem is nonzero.
    void RemoveNode(CLinkNode* node, int deleteItem)
    {
        if (!node)
            return;
        if (node == m_current)
            m_current = node->next;
        if (node->prev)
            node->prev->next = node->next;
        else
            m_head = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else
            m_tail = node->prev;
        if (deleteItem)
            delete node->item;
        delete node;
        --m_count;
    }

    // Frees every node (deleting the items when deleteItems is nonzero).
    void RemoveAll(int deleteItems = 1)
    {
        CLinkNode* node = m_head;
        while (node) {
            CLinkNode* next = node->next;
            if (deleteItems)
                delete node->item;
            delete node;
            node = next;
        }
        m_head = m_tail = m_current = nullptr;
        m_count = 0;
    }

    // Sorts ascending by the items' Compare. The nodes stay where they are and
    // the items move between them, so node pointers and the cursor position
    // stay valid. O(n log n) on any input (a merge sort), no deep recursion.
    void Sort()
    {
        if (m_count < 2)
            return;
        std::vector<T*> items;
        items.reserve(m_count);
        for (CLinkNode* n = m_head; n; n = n->next)
            items.push_back(n->item);
        std::stable_sort(items.begin(), items.end(), [](T* a, T* b) {
            return containers_detail::CompareItems<T>(a, b, 0) < 0;
        });
        size_t i = 0;
        for (CLinkNode* n = m_head; n; n = n->next)
            n->item = items[i++];
    }

    // Reads items from the file opened with mode: each new item reads itself
    // with int Read(FILE*) (above 0 one item, 0 end of data, -1 error); good
    // items are appended. 0 when the file cannot be opened or the last read
    // failed with -1, else 1.
    // fopen with close-on-exec added to mode: a program started meanwhile
    // must not inherit the file.
    static FILE* OpenItemFile(const char* path, const char* mode)
    {
        std::string withCloseOnExec = std::string(mode ? mode : "r") + "e";
        return fopen(path, withCloseOnExec.c_str());
    }

    int ReadItems(const char* path, const char* mode)
    {
        FILE* f = OpenItemFile(path, mode);
        if (!f)
            return 0;
        int result;
        for (;;) {
            T* item = new T;
            result = item->Read(f);
            if (result > 0) {
                Add(item);
                continue;
            }
            delete item;
            break;
        }
        fclose(f);
        return result == -1 ? 0 : 1;
    }

    // Lets every item from the head write itself with int Write(FILE*),
    // stopping at the first result of 0 or below. 0 when the file cannot be
    // opened, a write returned -1 or the file cannot be closed, else 1.
    int WriteItems(const char* path, const char* mode)
    {
        FILE* f = OpenItemFile(path, mode);
        if (!f)
            return 0;
        int result = 1;
        for (CLinkNode* n = m_head; n; n = n->next) {
            result = n->item->Write(f);
            if (result <= 0)
                break;
        }
        if (fclose(f) != 0)
            result = -1;
        return result == -1 ? 0 : 1;
    }

private:
    CLinkNode* FindNode(const T* item) const
    {
        for (CLinkNode* n = m_head; n; n = n->next)
            if (n->item == item)
                return n;
        return nullptr;
    }

    CLinkNode* m_head;
    CLinkNode* m_tail;
    CLinkNode* m_current;
    int m_count;
};

template <class T, unsigned N>
class ClassMassAllocList {
public:
    // One block of N items, constructed together and destroyed together.
    class CNode {
    public:
        CNode() : items(new T[N]) {}
        virtual ~CNode() { delete[] items; }
        CNode(const CNode&) = delete;
        CNode& operator=(const CNode&) = delete;
        T* items;
    };

    ClassMassAllocList() : m_blockCount(0), m_itemCount(0), m_current(0), m_blocks(nullptr) {}
    virtual ~ClassMassAllocList() { RemoveAll(); }

    ClassMassAllocList(const ClassMassAllocList&) = delete;
    ClassMassAllocList& operator=(const ClassMassAllocList&) = delete;

    // The next unused item (already constructed); it becomes current. Null
    // when the block table cannot be allocated.
    T* NewItem()
    {
        unsigned index = m_itemCount;
        unsigned block = index / N;
        if (block >= m_blockCount) {
            unsigned count = block + 1;
            CNode** table = new (std::nothrow) CNode*[count];
            if (!table)
                return nullptr;
            for (unsigned i = 0; i < m_blockCount; ++i)
                table[i] = m_blocks[i];
            for (unsigned i = m_blockCount; i < count; ++i)
                table[i] = nullptr;
            try {
                for (unsigned i = m_blockCount; i < count; ++i)
                    table[i] = new CNode;
            } catch (...) {
                for (unsigned i = m_blockCount; i < count; ++i)
                    delete table[i];
                delete[] table;
                throw;
            }
            delete[] m_blocks;
            m_blocks = table;
            m_blockCount = count;
        }
        m_current = index;
        ++m_itemCount;
        return &m_blocks[block]->items[index % N];
    }

    // The item at index (which becomes current), or null past the end.
    T* GetAt(unsigned index)
    {
        if (index >= m_itemCount)
            return nullptr;
        m_current = index;
        return &m_blocks[index / N]->items[index % N];
    }

    // The item at index, or null past the end; the current item stays.
    T* PeekAt(unsigned index) const
    {
        return index < m_itemCount ? &m_blocks[index / N]->items[index % N] : nullptr;
    }

    unsigned GetCount() const { return m_itemCount; }

    // Destroys every block and item.
    void RemoveAll()
    {
        for (unsigned i = 0; i < m_blockCount; ++i)
            delete m_blocks[i];
        delete[] m_blocks;
        m_blocks = nullptr;
        m_blockCount = m_itemCount = m_current = 0;
    }

private:
    unsigned m_blockCount;
    unsigned m_itemCount;
    unsigned m_current;
    CNode** m_blocks;
};
