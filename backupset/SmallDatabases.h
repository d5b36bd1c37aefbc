// The small databases of the per-user data folder and of a set's catalog
// folder:
//  - CSendQueueDatabase, "queue.dat": archive files that still have to be sent
//    to a set's storage;
//  - CFileTypesDatabase, "filetype.dat": named file types, each a list of
//    file masks;
//  - CKeysHintDatabase, "hints.dat" (compressed): a reminder text per
//    encryption key name;
//  - CDiskLabelsDatabase, "labels.dsk": the label of the medium that holds
//    each archive or catalog file of a set.
//
// Three are '&'-separated record files (foundation/RecordFile.h); the file
// types file has its own lines. Every file is saved through a temporary file
// renamed over the old one, so a failed save leaves the old file. Values that
// the line formats cannot hold ('&' in a record field, a line break anywhere)
// are refused with an error instead of being written broken.
//
// Threads: the send queue is shared by the run's thread and its sender
// threads, and by other processes of the same user (a cron run beside the
// GUI): every operation on "queue.dat" holds the in-process lock
// "CorbrinSendQueueDatabaseLock" and an flock on "queue.dat.lock". The other
// three are used from one thread at a time.
#pragma once

#include <cstdio>

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/RecordFile.h"

class CDirInfo;

// 1 when text can stand as one field of a '&'-separated record line: it holds
// no '&', no line feed and no carriage return.
int IsRecordFieldWritable(const char* text);

// ---- Send queue ----

// Fields of a queue record.
enum : int {
    QUEUE_FIELD_SET = 0,     // archive path of the set (CDirInfo::IsSameSet)
    QUEUE_FIELD_KIND = 1,    // the program writes 3
    QUEUE_FIELD_PATH = 2,    // full path of the queued file
    QUEUE_FIELD_DELETE = 3,  // 1: delete the file once it is sent
    QUEUE_FIELD_TEXT1 = 4,   // storage name given by the sender
    QUEUE_FIELD_TEXT2 = 5,   // the same again
    QUEUE_FIELD_COUNT = 6,
};

class CSendQueueDatabase : public CStructuredDatabase {
public:
    // The table on "queue.dat", loaded without the records whose files are gone.
    CSendQueueDatabase();

    // The base save, under the queue locks.
    int Save() override;
    // Reload(1), then the first record: every walk starts from the current
    // file, without entries whose files are gone.
    KStringArray* GetFirst() override;
    // Loads the table under the queue locks; with dropMissing, the records
    // whose queued file no longer exists leave the table (not the file).
    // Returns the load's result.
    virtual int Reload(int dropMissing);

    // Adds a record (kind and delete flag written "%d"): under the queue locks
    // loads the table, adds the record and saves, trying the save up to 10
    // times 10 ms apart. 1 when saved; 0 when every save failed; -1 (and
    // nothing written) when a value cannot stand in a record field.
    int AddFile(const char* setPath, int kind, const char* filePath, int deleteFlag, const char* text1,
                const char* text2);
    // Under the queue locks: load, delete the file itself when deleteFile is
    // set, drop the first record whose path field equals filePath, remove
    // the catalog kept beside a queued volume (GetQueuedCatalogPath), save.
    // Returns the save's result.
    int RemoveFile(const char* filePath, int deleteFile);
    // Under the queue locks: load, give the first record whose path field
    // equals filePath the storage names text1 and text2, save. 1 saved; 0
    // no such record or the save failed; -1 (nothing written) when a name
    // cannot stand in a record field.
    int RenameFile(const char* filePath, const char* text1, const char* text2);
    // The same for several records in one load and one save: the record
    // whose path is paths[i] gets names[i] as both storage names. 1 saved
    // with every record renamed; 0 a record missing or the save failed
    // (nothing is written when a record is missing); -1 as above.
    int RenameFiles(const KStringArray& paths, const KStringArray& names);
};

// The catalog kept beside a queued archive volume: made once when the volume
// is queued, sent as it stands by whichever run sends the volume, and gone
// with the volume's record. "<queued path>.cat" for a queue file of the
// program's own naming ("dv_*.dat"); empty for any other path, beside which
// the queue keeps nothing.
KString GetQueuedCatalogPath(const char* queuedPath);

// The folder of queued files, with a trailing '/': the setting "QueueFolder",
// else the data folder's "queue".
KString GetQueueFolder();
// A new unique file name in the queue folder (made, with its parents, mode
// 0700): "dv_<numbers>.dat". Every archive file placed in the queue gets one.
KString MakeQueueFilePath();
// Deletes "queue.dat" and the queue's own files: the queued files and the
// files named by MakeQueueFilePath (and the names made from them) in the
// queue folder. Other files of a queue folder the user chose stay; the
// default folder is removed when it is empty afterwards. Returns 1.
int ClearSendQueue();

// ---- File types ----

class CFileTypeInfo {
public:
    CFileTypeInfo();
    CFileTypeInfo(const char* name, const char* masks, int flag);

    // One line of "filetype.dat" ("name&masks&flag"): 1 for a row, 0 at the
    // end of the file, -1 for a read error or a line that has not exactly 3
    // fields (an empty line included; its text is then in GetBadLine).
    int Read(FILE* file);
    // Writes the row as "%s&%s&%d\n"; 1, or -1 when the write fails.
    int Write(FILE* file) const;
    // "%s ( %s )" of name and mask list.
    KString GetDisplayText() const;
    // 1 when name and mask list both equal.
    int IsEqual(const CFileTypeInfo& other) const;
    // Sort order of the list: the "*.*" row first, then by name (bytes).
    int Compare(const CFileTypeInfo& other) const;

    KString m_Name;
    KString m_Masks;  // masks separated by '|', as in the file
    int m_Flag;
    // The raw text of the last line Read refused.
    KString m_BadLine;
};

class CFileTypesDatabase {
public:
    // path null: the data folder's "filetype.dat". Loads the file.
    explicit CFileTypesDatabase(const char* path = nullptr);
    virtual ~CFileTypesDatabase();

    CFileTypesDatabase(const CFileTypesDatabase&) = delete;
    CFileTypesDatabase& operator=(const CFileTypesDatabase&) = delete;

    // Reads every row. 1 when the whole file was read (the rows are then
    // normalized: one "All files" / "*.*" row, sorted); 0 when the file cannot
    // be opened or holds a line that is no row: such lines are kept and
    // written back unchanged by Save, and no normalizing takes place.
    virtual int Load();
    // Normalizes, then rewrites the file (temporary file and rename): every
    // row, then the kept lines. 0 when the file cannot be written (the old one
    // stays) or a row holds a value the format cannot carry; else 1.
    virtual int Save();
    virtual int GetCount() const;

    // The row at index, or null.
    CFileTypeInfo* GetAt(int index);
    // Null at once for an empty name or one holding any of "&*?./\\"; else
    // the first row of exactly that name.
    CFileTypeInfo* FindByName(const char* name);
    // The first row whose mask list equals masks exactly, or null.
    CFileTypeInfo* FindByMasks(const char* masks);
    // 0 and no change for the mask list "*.*" or values the file cannot
    // carry; otherwise the row of that name gets the masks, or a new row is
    // added; 1.
    int SetType(const char* name, const char* masks);
    // Appends a row with flag 0; 1, or 0 for values the file cannot carry.
    int AddType(const char* name, const char* masks);
    void SetFlag(const char* name, int flag);
    // remove: deletes the row of that name; else SetType. Then Save and its
    // result.
    int UpdateType(const char* name, const char* masks, int remove);

    // The row "All files" / "*.*" (with the flag of the last "*.*" row) in
    // place of every "*.*" row and every other "All files" row; rows sorted.
    void Normalize();

    const KString& GetPath() const { return m_Path; }

private:
    ClassLinkList2<CFileTypeInfo> m_Types;
    KString m_Path;
    KStringArray m_KeptLines;
};

// ---- Key hints ----

class CKeysHintDatabase : public CStructuredDatabase {
public:
    // The table (2 fields: key name, hint) loaded from "hints.dat".
    CKeysHintDatabase();

    // Decompresses "hints.dat" into a private temporary file and loads the
    // table from it. 0 when the file is missing or cannot be read (the table
    // then stays as it was).
    int Load() override;
    // Writes the table to a temporary file and compresses it over
    // "hints.dat" (temporary file and rename). The compression's result.
    int Save() override;

    // Sets the hint of a key (replacing the record of that key, else adding
    // one); does not save. 0 and no change when the key or the hint holds
    // '&' or a line break, else 1.
    int SetHint(const char* keyName, const char* hint);
    // The hint of a key, empty when none.
    KString GetHint(const char* keyName);
};

// ---- Disk labels ----

class CDiskLabelsDatabase : public CStructuredDatabase {
public:
    // The set's "labels.dsk" (CDirInfo::GetLabelsFilePath), loaded at once.
    explicit CDiskLabelsDatabase(const CDirInfo* set);
    // Any path, loaded at once.
    explicit CDiskLabelsDatabase(const char* path);

    // Appends the record (last path component of path, label, "", "", "");
    // the caller saves. The new record, or null (nothing added) when the name
    // or the label holds '&' or a line break.
    KStringArray* AddFile(const char* path, const char* label);
    // Appends to labels the label of every record whose name begins with
    // prefix (case-sensitive), each text once; returns the number of records
    // that matched.
    int CollectLabels(const char* prefix, KStringArray& labels);
};
