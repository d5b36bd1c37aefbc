// Key=value files: the user-editable settings files ("ui.conf" and the
// backup-set files ".bs").
//
// Syntax: one "key=value" per line, split at the first '='; key and value are
// trimmed of blanks (the space character only). A line that is empty or whose
// very first character is '#' is a comment. Keys are compared exactly and may
// occur more than once (the first one counts). A UTF-8 byte-order mark in
// front of the first line is passed over. The whole file is at most
// DATA_FILE_MAX_BYTES; within that, lines may be of any length.
//
// CDataFile keeps the pairs in file order. A line it cannot parse (no '=') and
// a comment indented by blanks or tabs ("   # OLD=1") are kept and written
// back unchanged at their places by Save; comments in the first column are
// not kept.
// Saving goes through a temporary file in the same folder and a rename, so a
// failed save leaves the old file as it was.
//
// Not locked: one object is used by one thread at a time.
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <vector>

// The largest settings file Load reads: a set file or "ui.conf" is a few
// kilobytes, so anything near this is a file named by mistake.
const long long DATA_FILE_MAX_BYTES = 1024 * 1024;

class CDataFile {
public:
    CDataFile();
    virtual ~CDataFile();

    // Reads the file, replacing every pair. 1, or 0 when it cannot be opened,
    // is no regular file (a device, a pipe, a folder), is larger than
    // DATA_FILE_MAX_BYTES or cannot be read to its end; the pairs are then
    // unchanged and GetLastError says why.
    int Load(const char* path);

    // Rewrites the file: "key=value\n" for every pair in order, the lines Load
    // could not parse at their places. 0 when a key or value cannot be stored
    // (a line break in either; in a key also '=' or a leading '#'; see
    // GetLastError) or the file cannot be written; the old file is then
    // untouched. Else 1.
    int Save(const char* path);

    // The value of the first pair with that key; the empty text when none.
    // The text belongs to the object.
    const KString& GetValue(const char* key) const;
    // The value as a signed decimal (blanks and sign accepted, stops at the
    // first non-digit, saturates at the int range); 0 when absent or not a
    // number.
    int GetInt(const char* key) const;
    // GetValue of a key formatted printf-style.
    const KString& GetValueF(const char* keyFormat, ...) const;

    // Sets the first pair with that key (1) or appends a new pair (0).
    int SetValue(const char* key, const char* value);
    // SetValue with the number written as unsigned decimal ("%u"), so -1 is
    // stored as 4294967295.
    int SetInt(const char* key, int number);
    // Removes the first pair with that key; 1 when one was removed.
    int Remove(const char* key);

    // The pairs in file order (doubled keys included), for code that must
    // carry over keys it does not know.
    int GetCount() const { return m_keys.GetSize(); }
    const KString& GetKeyAt(int index) const { return m_keys.GetAt(index); }
    const KString& GetValueAt(int index) const { return m_values.GetAt(index); }

    // Why the last Load or Save refused or failed ("it is not a regular
    // file", "No such file or directory", ...).
    KString GetLastError() const { return m_lastError; }

private:
    int FindKey(const char* key) const;

    // A line Load could not parse, and the index of the pair it stood in front
    // of (the pair count: behind the last pair).
    struct CKeptLine {
        int before;
        KString line;
    };

    KStringArray m_keys;
    KStringArray m_values;
    std::vector<CKeptLine> m_keptLines;
    KString m_lastError;
    KString m_empty;
};

// One line of a settings file written from a table: the key, the comment that
// explains it, and its value.
struct CDataFileTemplateEntry {
    KString key;
    KString comment;
    KString value;
};

// Writes a fresh settings file: for each of the count entries, two empty
// lines, "# " and the comment, and "key=value". Saved by a temporary file and a
// rename. 0 when a text cannot be stored (a line break anywhere, '=' in a key;
// the reason goes to *error when given) or the file cannot be written; else 1.
int WriteDataFileTemplate(const char* path, const CDataFileTemplateEntry* entries, int count,
                          KString* error = nullptr);
