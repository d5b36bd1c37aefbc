// Settings lines ("lng.dat") and texts by id.
//
// The per-user file "lng.dat" holds the program's global settings, one
// "key=value" line each; a line break inside a value is stored as the two
// characters "\n". Every lookup reads the file again, so a change made by
// another process is seen at once. A write rewrites the file through a
// temporary file and a rename, under an in-process lock and an flock on
// "lng.dat.lock", so concurrent writers never lose each other's settings.
//
// A configuration list (ClassLinkList2<CVXConfDatabase::CHashItem>) caches one
// item per key looked up. Lookups on one list are serialised internally, so
// any thread may call them; the returned KString is the caller's own copy.
//
// Texts by id come through the callback that the program entry installs
// (g_TextByIdCallback): positive ids are language-file messages, negative ids
// branding values.
#pragma once

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CVXConfDatabase {
public:
    // One cached setting: the value, then the key.
    class CHashItem {
    public:
        KString value;
        KString key;
    };
    typedef ClassLinkList2<CHashItem> CHashList;

    // Reads key from "lng.dat" into list's item for it (made when missing)
    // and returns the value; empty when the key has no line. A null list
    // means the global list.
    static KString GetValue(CHashList* list, const char* key);
    static KString GetValue(const char* key) { return GetValue(nullptr, key); }

    // Writes the line of key: every line of the key is removed and
    // "key=value" appended (value's line breaks as "\n"). An empty value
    // leaves the file unchanged. 0 when key is empty or holds '=' or a line
    // break, value holds a carriage return, "lng.dat" exists but cannot be
    // read, or the file cannot be written (the old one then stays); else 1.
    static int SetValue(CHashList* list, const char* key, const char* value);
    static int SetValue(const char* key, const char* value) { return SetValue(nullptr, key, value); }

    // Text of id through g_TextByIdCallback; empty without a callback.
    static KString GetText(CHashList* list, int id);
    static KString GetText(int id) { return GetText(nullptr, id); }
};

// The text-by-id callback installed by the program entry.
typedef KString (*TextByIdCallbackFn)(int id);
extern TextByIdCallbackFn g_TextByIdCallback;

// The global configuration list: made and deleted by the program entry; null
// before that (lookups then use a list of their own).
extern CVXConfDatabase::CHashList* g_ConfigDatabase;

// The file worker in its fixed-slot form: count keys and values, each slot
// stride bytes apart (key i at keys + i * stride). read non-zero fills each
// value slot (cut to stride - 1 bytes); read 0 writes each key's value as
// SetValue does. 1, or 0 when a write was refused or failed.
int ReadWriteLngDat(int count, int stride, char* keys, char* values, int read);
