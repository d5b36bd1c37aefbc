// Record files: the program's own text data files of records.
//
// Two layouts share one reader:
//  - sections (mode 1): a header line "[name]" followed by value lines, one
//    value per line, up to the next header; empty lines are ignored, lines
//    before the first header are ignored ("vxinfo.dat", "conf.dat");
//  - records (mode 2): one record per line, its fields separated by '&', with
//    no escape for '&' or a line break ("queue.dat", "hints.dat",
//    "labels.dsk").
// Lines may be of any length; one trailing "\n" and then one "\r" are removed,
// nothing else is trimmed.
//
// CDBParser reads either layout record by record. CStructuredDatabase is an
// in-memory table of records with a fixed number of fields that loads
// itself through CDBParser and saves itself by a temporary file and a rename.
// A line the table cannot hold (more fields than the table has) is kept as it
// was and written back unchanged at its place.
//
// Neither class locks: an object is used by one thread at a time; a derived
// table shared between threads or processes brings its own lock.
#pragma once

#include <cstdio>
#include <vector>

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CDBParser {
public:
    explicit CDBParser(const char* path);
    virtual ~CDBParser();

    CDBParser(const CDBParser&) = delete;
    CDBParser& operator=(const CDBParser&) = delete;

    // Opens the file for reading in mode 1 (sections) or 2 (records). In mode
    // 1 the lines before the first header are skipped. 1, or 0 when the file
    // cannot be opened or the mode is unknown.
    int Open(int mode);

    // Fills fields (emptied first) with the next record: 1 for a record, -1 at
    // the end of the file (or a read error, see HadReadError), 0 when no file
    // is open. Mode 2: the line split on '&' (an empty line gives no fields).
    // Mode 1: the value lines of the next section that has any; sections
    // without values are passed over.
    int ReadRecord(KStringArray& fields);

    // The name of the section the last ReadRecord returned (mode 1).
    KString GetSectionName() const { return m_section; }
    KString GetPath() const { return m_path; }

    // 1 when reading stopped at a read error instead of the end of the file:
    // the records read so far are then not the whole file.
    int HadReadError() const { return m_readError; }

    void Close();

    // Splits a mode-2 line on '&' into fields (appended; an empty line adds
    // nothing).
    static void SplitRecordLine(const KString& line, KStringArray& fields);

private:
    int ReadLine(KString& line);
    static int IsSectionHeader(const KString& line);

    KString m_path;
    KString m_section;
    KString m_pendingSection;
    FILE* m_file;
    int m_mode;
    int m_readError;
};

class CStructuredDatabase {
public:
    // mode 1 or 2, fieldCount fields per record; a nonzero load loads the file
    // at once with this class's own Load.
    CStructuredDatabase(const char* path, int mode, unsigned fieldCount, int load);
    virtual ~CStructuredDatabase();

    CStructuredDatabase(const CStructuredDatabase&) = delete;
    CStructuredDatabase& operator=(const CStructuredDatabase&) = delete;

    // Replaces the table by the file's records: longer records are kept aside
    // as raw lines (written back by Save), shorter ones padded with empty
    // fields. 1, or 0 when the file cannot be opened or read whole (the table
    // is then left as it was).
    virtual int Load();

    // Rewrites the whole file from the table (temporary file in the same
    // folder, flushed, renamed over the old one). Mode 2: one line per record,
    // fields joined by '&'; the kept raw lines in their places. Mode 1: each
    // field on a line of its own. 0 when a field holds what the format cannot
    // store ('&' in mode 2, a line break in any mode; see GetLastError) or the
    // file cannot be written, the old file then being untouched; else 1.
    virtual int Save();

    // Walk the records with the table's cursor; the records are live (a
    // changed field is saved by the next Save).
    virtual KStringArray* GetFirst();
    virtual KStringArray* GetNext();

    // Takes over record and appends it when it has exactly the field count's
    // fields (1); otherwise nothing happens and the record stays the
    // caller's (0).
    virtual int Add(KStringArray* record);
    // Deletes the first record equal to record in every field; 1 or 0.
    virtual int RemoveRecord(const KStringArray& record);
    // Deletes the first record whose field index equals text exactly; 1 or 0.
    virtual int RemoveByField(int index, const char* text);

    int GetRecordCount() const;
    // The record at index (walks from the first, moving the cursor); null
    // past the end.
    KStringArray* GetRecord(int index);
    unsigned GetFieldCount() const { return m_fieldCount; }
    // Deletes every record (kept raw lines stay).
    void RemoveAll();

    // Why the last Save refused or failed (empty after a successful one).
    KString GetLastError() const { return m_lastError; }

protected:
    // Deletes record from the table; raw lines kept in front of it move in
    // front of the record that follows it. The cursor moves to that record.
    int DeleteRecord(KStringArray* record);

    KString m_path;
    int m_mode;
    unsigned m_fieldCount;
    ClassLinkList2<KStringArray> m_records;

private:
    // A line the table could not hold, and the record it stood in front of
    // (null: behind the last record).
    struct CKeptLine {
        KStringArray* before;
        KString line;
    };

    std::vector<CKeptLine> m_keptLines;
    KString m_lastError;
};
