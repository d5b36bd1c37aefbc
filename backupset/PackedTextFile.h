// The packed form of the program's language files and of "oem.ini": every
// line of the plain text Base64-encoded on a line of its own, the whole then
// compressed as one data file (foundation/Compression.h). The packer writes
// it at build time; the language-file hook reads it back.
//
// Plain functions over files of their own; any thread.
#pragma once

#include "foundation/KString.h"

// Packs the plain text file src into dst. 1, or 0 when src cannot be read
// or dst cannot be written (dst is then left as it was).
int PackTextFile(const char* src, const char* dst);

// The language-file hook (g_LangPathHook): unpacks sourcePath into a new
// private temporary file and puts that file's path into mappedPath (a buffer
// of LANG_PATH_BUFFER_SIZE bytes); the language manager reads it and deletes
// it. A file that is not packed is read as it stands only when a file named
// "dbglng" lies in the program's folder. 1, or 0 when the file cannot be
// used.
int LanguageFileHook(const char* sourcePath, char* mappedPath);

// Why the last failed call of LanguageFileHook on this thread failed, as a
// line that names the file and the system's reason ("Cannot write <temporary
// file> (File too large)" when the language file itself was fine); empty
// after a call that succeeded.
KString GetLanguageFileHookFailure();
