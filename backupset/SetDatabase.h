// The set store "vxinfo.dat": every backup set of the user, one text section
// per set, the whole file compressed.
//
// CUniversalBackupSetDatabase reads the store set by set into new CDirInfo
// objects and rewrites it whole when one set is added, changed or removed.
// A rewrite goes to a temporary file beside the store that is renamed over it,
// under the in-process lock "CorbrinBackupSetDatabaseLock" and an flock on the
// lock file "<store>.lock", so neither a crash nor a second process (a cron
// run next to the GUI) loses a set. Readers take no lock: each works on its
// own decompressed copy, and a rename never shows them a half-written file.
// The same reader reads a plain exported definition ("vxinfo.dsc").
//
// One object is used by one thread at a time.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDirInfo;
class CDBParser;

// Path of the set store: empty at start; the program entry sets it to the
// data-folder path of "vxinfo.dat" before any command runs.
extern KString g_SetStorePath;

class CUniversalBackupSetDatabase {
public:
    // On g_SetStorePath / on path. With ownsSets, each returned set is
    // deleted when the next one is returned and at destruction; without it
    // the caller deletes the sets. Nothing is opened yet.
    explicit CUniversalBackupSetDatabase(int ownsSets);
    CUniversalBackupSetDatabase(const char* path, int ownsSets);
    virtual ~CUniversalBackupSetDatabase();

    CUniversalBackupSetDatabase(const CUniversalBackupSetDatabase&) = delete;
    CUniversalBackupSetDatabase& operator=(const CUniversalBackupSetDatabase&) = delete;

    // Opens the store for reading from its first section: a compressed store
    // is decompressed into a private temporary copy, any other file is read
    // as plain text. 1, or 0 when there is nothing to read (no file) or the
    // file is not a set store (see IsUnreadable).
    int Open();
    // Closes the reader and removes the temporary copy.
    void Close();

    // The next section that holds a set: its lines without line ends (header
    // excluded) and its header text. Sections of 6 lines or fewer are passed
    // over. 1, or 0 at the end.
    int ReadSection(KStringArray& lines, KString& name);
    // The next set as a new CDirInfo, or null at the end. Sets whose name is
    // not a safe set name are passed over.
    CDirInfo* GetNextSet();

    // 1 when a first set can be read (the reader is closed again).
    int HasSets();
    int StoreExists() const;

    // Writes set into the store: every other section stays as it was, set's
    // section replaces its stored one and is written last. A set whose
    // "dLastReserve" is -1 is removed instead. 1 written; 2 refused (a new set,
    // "dLastReserve" 0, whose identity is stored already; nothing written);
    // 0 failure, the store untouched (GetLastError says why): the store
    // exists but cannot be read, the set's name is not safe, a value holds a
    // line break, or the new file cannot be written.
    int UpdateSet(CDirInfo* set);

    // Replaces all stored sets by those of the store file path (saved as by
    // CDirInfo::SaveToStore; the old store is kept as "<store>.bak"), then
    // removes path. 1, or 0 with the store unchanged.
    int ReplaceFrom(const char* path);

    // 1 when the last Open found a file that is neither a compressed nor a
    // plain set store (or could not read it).
    int IsUnreadable() const { return m_unreadable; }
    KString GetLastError() const { return m_lastError; }
    KString GetPath() const { return m_path; }

private:
    // A raw section: header text and value lines as read.
    int ReadRawSection(KStringArray& lines, KString& name);
    int WriteStore(const KStringArray& lines);

    CDirInfo* m_pCurrentSet;
    CDBParser* m_pReader;
    KString m_path;
    KString m_backupPath;
    int m_ownsSets;
    KString m_readPath;   // file the reader is on (the temporary copy or the store)
    int m_unreadable;
    KString m_lastError;
};

// Non-zero when g_SetStorePath is not the data-folder "vxinfo.dat".
int IsCustomSetStorePath();
