// CLangManager: the user-visible texts of the program, looked up by numeric id
// in language files ("english.lng"), and the branding file, which has the same
// syntax.
//
// A language file is a text file of lines:
//   "# ..."            comment (also empty lines)
//   "INCLUDE name"     loads another language file, named relative to this one
//   "BLOCK name"       makes the named block current (created on first use)
//   "SET_LOCALE value" setlocale(LC_ALL, value)
//   "LANGUAGE=name"    the language's name
//   "id=text"          one text of the current block; "\n" in the text
//                      becomes a line break
// Texts of the block "MessageStrings" are messages: GetMessage(id, ...)
// formats them printf-style with the arguments their id expects, and returns
// them as plain text when called without arguments.
//
// Threads: one global instance is filled on the main thread at start-up;
// after that every operation may be called from any thread (worker threads
// reach messages through the text-by-id callback). A recursive lock guards the
// block selection and the walks over the entry list; lookups return copies
// that share nothing with the stored texts.
#pragma once

#include "foundation/Containers.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"
#include "foundation/Lock.h"

#include <cstdarg>
#include <vector>

// One text of a language file.
class CLangIdentInfo {
public:
    KString id;         // the text before '=', exactly as written
    KString text;       // the text after '=', "\n" pairs turned into line breaks
    int block = -1;     // index of the block that was current when it was read
    int numericId = 0;  // id as a decimal number (0 when it is none)
    int hasFormat = 0;  // 1 when text contains '%'
};

// Size of the buffer a language-file hook receives for the path to read.
enum { LANG_PATH_BUFFER_SIZE = 260 };

// Language-file hook: hook(sourcePath, mappedPath) with mappedPath a buffer of
// LANG_PATH_BUFFER_SIZE bytes. Nonzero: mappedPath names the file to read in
// place of sourcePath (a copy other than sourcePath is deleted after reading);
// 0: the load fails. Null (the default) reads sourcePath itself.
typedef int (*LangPathHookFunction)(const char* sourcePath, char* mappedPath);
extern LangPathHookFunction g_LangPathHook;

// Message arguments as they go through the formatter's variable argument
// list: a KString as its text, everything else unchanged.
inline const char* LangMessageArg(const KString& text) { return text; }
template <class T>
inline T LangMessageArg(T value) { return value; }

class CLangManager {
public:
    CLangManager();
    virtual ~CLangManager();

    CLangManager(const CLangManager&) = delete;
    CLangManager& operator=(const CLangManager&) = delete;

    // Forgets every block and text (the language name stays).
    virtual void Clear();

    // Reads a language file into this manager (see the syntax above). Nonzero
    // on success; 0 when the path names a built-in resource ("RES:..."), the
    // hook refuses it, it cannot be opened or read, or an included file fails
    // (also one that includes itself again, directly or through others).
    // What was read before a failure stays.
    virtual int LoadFile(const char* path);

    virtual void SetLanguageName(const char* name);
    virtual KString GetLanguageName();

    // The part after the last blank of the text "1198" of block "AboutDlg"
    // (the whole text when it has no blank); "???" when missing. Leaves the
    // current block alone.
    virtual KString GetVersionText();

    // Makes the named block current and returns its index; -1 (and no
    // current block) when there is none of that name.
    virtual int SelectBlock(const char* name);

    // The text of entry id in the current block; empty when absent.
    virtual KString GetString(const char* id);

    // Entry lookups (first match in file order wins). The entries stay owned
    // by the manager and live until Clear; null when absent.
    virtual CLangIdentInfo* FindEntryInBlock(const char* blockName, const char* id);
    virtual CLangIdentInfo* FindEntry(int blockIndex, const char* id);
    virtual CLangIdentInfo* FindEntryInCurrentBlock(const char* id);

    // Message id of the block "MessageStrings". Without arguments its text
    // is returned as it stands, '%' included; with arguments a text that
    // holds '%' is formatted with them (a KString argument is passed as its
    // text). Empty when there is no such message.
    virtual KString GetMessage(int id);
    template <class... Args>
    KString GetMessage(int id, Args... args)
    {
        return GetMessageArgs(id, LangMessageArg(args)...);
    }
    // The same with C variadic arguments / a va_list: the text is used as a
    // format whenever it holds '%'.
    KString GetMessageArgs(int id, ...);
    virtual KString GetMessageV(int id, va_list args);

    // Every entry, in file order, for a caller that rewrites the texts in
    // place (the branding step). Only while no other thread uses the manager.
    ClassLinkList2<CLangIdentInfo>& GetEntries() { return m_entries; }

private:
    int LoadFileLocked(const char* path);
    int ParseLine(const KString& line, const char* path);
    int FindBlock(const char* name);
    CLangIdentInfo* FindEntryLocked(int blockIndex, const char* id);
    CLangIdentInfo* FindMessageLocked(int id);

    int m_currentBlock;
    int m_messageBlock;
    KStringArray m_blockNames;
    ClassLinkList2<CLangIdentInfo> m_entries;
    KString m_languageName;

    CLockSemaphore m_lock;
    // Files being loaded, outermost first, as resolved paths: an INCLUDE of
    // one of them would never end.
    std::vector<KString> m_loading;
};
