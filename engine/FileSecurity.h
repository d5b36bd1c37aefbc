// The ownership file "vxinfo.sec": owner and group of every file stored by a
// backup run, kept by name so that a restore on another system can give the
// files their owners back; an owner or group without a name on the backed-up
// system is kept by its number.
//
// The archive run adds each stored file (AddFile), writes the file before the
// archive is closed (WriteFile) and resets the manager (Clear). The restore
// reads the extracted file (ReadFile) and sets the owner of each restored path
// (RestoreOwner, with lchown). Records that cannot be written or resolved are
// skipped and listed as warnings (text id and owner) for the caller's log.
//
// File layout:
//   "DVFS-<record count>\n"
//   per record: "BLOCK-%08X-%08X-%08X\n" (path count, data length, key),
//   each path followed by '|', then the data: user id (4 bytes LE), 4 zero
//   bytes, group id (4 bytes LE), 4 zero bytes, "user name|group name".
//   Then, only when some owner or group had no name:
//   "DVFS-IDS-<record count>\n" and that many records of the same form in
//   which a name may be empty ("|", "name|", "|name"): an empty name stands
//   for the id in front of it.
//   Then, only when some path is longer than MAX_PATH_LENGTH as written:
//   "DVFS-LONG-<record count>\n" and that many records of the id records'
//   form that hold those paths alone (up to MAX_LONG_PATH_LENGTH each). The
//   shorter paths of the same owner stay in the parts before.
// Readers before the long part stop after the id records (or after the
// named ones when there are none) and pass over what follows: they give back
// every owner but those of the long paths. A file whose records all hold
// long paths begins "DVFS-0\n" and such a reader takes it for one it cannot
// use.
// The key is the CRC-32 of the 16 id bytes. The first count covers the
// records with both names alone: a reader that knows only those reads that
// many records and stops, passing over the id records after them. A file
// whose owners all lack names begins "DVFS-0\n", which such a reader takes
// for a file without records. A restore gives a name this system's id for
// it, and an empty name the recorded id; a name unknown here leaves the
// record out, never falling back to the recorded id (on another system that
// number may belong to someone else).
//
// A path is written as it is, unless it holds '|' or begins with '%': then
// it is written coded, as '%' followed by the path with each '%' written
// "%25" and each '|' written "%7C" (the coded form is what the length bound
// applies to). Recorded paths are full ones, beginning with '/', so the
// leading '%' tells the coded form apart, and a path of an older file reads
// as it always did. A reader that does not know the coding still finds the
// paths and records where they are (no '|' inside a path) and takes a coded
// path for a name that no restored file has: that file keeps the owner it
// was restored with, and every other owner is given back.
//
// One thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/MemoryBlock.h"
#include "foundation/StringArena.h"
#include "foundation/StringSearcher.h"

class CFileSecurityManager {
public:
    // One owner record: the ids, and once names are added, the names.
    class CInfo {
    public:
        CInfo();
        virtual ~CInfo();
        CInfo(const CInfo&) = delete;
        CInfo& operator=(const CInfo&) = delete;

        // The 16 id bytes from the stat record, and the key. 1.
        int SetFromStat(const char* path, const struct stat* st);
        // Cuts the data back to the ids and appends "user|group" from this
        // system's account databases, a name left empty where its id has
        // none (or one that holds '|'). 1 when both names are there, 0 when
        // the record keeps an id alone, -1 when memory runs out.
        int AddNames();
        // Replaces the ids by this system's ids of the recorded names (an
        // empty name, allowed with idsAllowed, keeps its recorded id). 0 when
        // the names are missing or malformed, or a name is unknown here.
        int ResolveNames(int idsAllowed = 0);
        // 1 when the data holds well-formed names ("user|group", both not
        // empty, or with idsAllowed either or both empty); their texts go to
        // user and group when given.
        int GetNames(KString* user, KString* group, int idsAllowed = 0) const;
        // "user:group" for messages: the recorded names, a number where a
        // name is empty or not there.
        KString GetOwnerText() const;
        // By key, then data length, then data bytes: -1, 0 or 1.
        int Compare(const CInfo* other) const;

        uint32_t GetUserId() const;
        uint32_t GetGroupId() const;
        uint32_t GetKey() const { return m_key; }
        void SetKey(uint32_t key) { m_key = key; }
        CDynamicMemoryBlock& GetData() { return m_data; }
        const CDynamicMemoryBlock& GetData() const { return m_data; }

    private:
        void SetIds(uint32_t user, uint32_t group);

        CDynamicMemoryBlock m_data;
        uint32_t m_key;
    };

    // A path and its record.
    struct CLink {
        CInfo* info = nullptr;
        const char* path = nullptr;   // in the manager's arena, or the caller's (keepPath)
    };

    // A record left out: textId names the reason, subject the owner.
    struct CWarning {
        int textId;
        KString subject;
    };

    enum : uint32_t {
        MAX_PATH_LENGTH = 1024,   // longer paths go into the long part
        MAX_LONG_PATH_LENGTH = 3 * 16384,   // a path of 16383 bytes, every byte coded
        MAX_DATA_LENGTH = 4096,   // 16 id bytes and two names
    };

    CFileSecurityManager();
    virtual ~CFileSecurityManager();
    CFileSecurityManager(const CFileSecurityManager&) = delete;
    CFileSecurityManager& operator=(const CFileSecurityManager&) = delete;

    // Forgets every record, link, path and warning.
    void Clear();

    // Records the owner and group of path. 1, or 0 with errno ENOMEM when
    // memory runs out, or EINVAL when the path cannot be kept by the file
    // (empty, or longer than MAX_LONG_PATH_LENGTH bytes as written, see the
    // coding above). With
    // keepPath the text is not copied: the caller keeps it unchanged until
    // Clear (a backup run's selected paths, a million of them at times).
    int AddFile(const char* path, const struct stat* st, int keepPath = 0);
    // Links path (a copy, or with keepPath the caller's text) to info; the
    // lookup takes it at its first use. 1, or 0 (ENOMEM).
    int AddLink(CInfo* info, const char* path, int keepPath = 0);

    // Writes every record that has paths: those with both names first, then
    // those that keep an id (see the layout above). 1 on success; 0 (and no
    // file) when there is none; -1 (and no file) when the file cannot be
    // created, a write fails or memory runs out, which the caller must not
    // take for an empty ownership file.
    int WriteFile(const char* path);
    // Reads the file. Records whose names are unknown on this system are
    // skipped with a warning. 0 when the file cannot be opened or is damaged
    // (the records read before the damage stay); 1 otherwise.
    int ReadFile(const char* path);
    // Reads the file as ReadFile does, but hands each path of a record known
    // here to visit (with the record, which lives until Clear) instead of
    // keeping it: the memory holds the records alone, whatever the number of
    // paths. The same results; paths before a damage have been handed out.
    using PathVisitor = std::function<void(const char* path, const CInfo* info)>;
    int ReadFile(const char* path, const PathVisitor& visit);

    // Gives target the owner and group recorded for recorded (exact path).
    // 1, or 0 with errno ENOENT (no record) or the errno of the failed
    // lchown (EPERM when this user may not set that owner).
    int RestoreOwner(const char* target, const char* recorded);
    // The same for a target whose status is known (*known, taken without
    // following a link): no change is made when it has that owner already.
    int RestoreOwner(const char* target, const char* recorded, const struct stat& known);
    // Gives target the owner and group of info (a record of this manager);
    // known as for RestoreOwner, or null. 1, or 0 with lchown's errno.
    int ApplyOwner(const char* target, const CInfo* info, const struct stat* known);
    // The same for name in the opened folder (AT_FDCWD: name is a path).
    int ApplyOwnerAt(int folder, const char* name, const CInfo* info, const struct stat* known);
    // 1 when an owner is recorded for recorded (exact path).
    int HasOwner(const char* recorded) const;
    // The record of recorded (exact path), or null.
    const CInfo* FindOwner(const char* recorded) const;

    int GetRecordCount() const { return m_records.GetCount(); }
    unsigned GetLinkCount() const { return m_links.GetCount(); }
    const std::vector<CWarning>& GetWarnings() const { return m_warnings; }

private:
    CInfo* FindEqual(const CInfo* info);
    void Warn(int textId, const KString& subject);
    // Enters the links added since the last lookup into m_searcher; false
    // when memory runs out.
    bool IndexLinks() const;
    // Both RestoreOwner: known null when the target's status is not known.
    int RestoreOwner(const char* target, const char* recorded, const struct stat* known);
    // Both ReadFile: visit null keeps the paths as links.
    int ReadRecords(const char* path, const PathVisitor* visit);
    // Reads count records of one part of the file (idsAllowed: the part of
    // id records). false on damage.
    bool ReadRecordList(FILE* f, int count, int idsAllowed, size_t maxPathLength, const PathVisitor* visit);

    ClassLinkList2<CInfo> m_records;
    ClassMassAllocList<CLink, 1024> m_links;
    CBigBlockMemoryStorage m_texts;
    // Path -> record, made by the first lookup (IndexLinks).
    mutable CQuickStringSearcher m_searcher;
    mutable unsigned m_indexed = 0;   // links entered into m_searcher
    std::vector<CWarning> m_warnings;
};
