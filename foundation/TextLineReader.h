// Reading text files line by line, for the readers of the program's own text
// formats (language files, record files, key=value files).
//
// Lines may be of any length: a line is never split into pieces, however long
// it is. Any thread may call it on a FILE it owns.
#pragma once

#include <cstdio>

#include "foundation/KString.h"

// Reads the next line of an open text file into line. One trailing '\n' and
// then one trailing '\r' are removed; nothing else is trimmed.
// Returns 1 when a line was read (an empty line included), 0 at the end of the
// file, -1 on a read error or a line too long for a string (2 GiB); line is
// empty after 0 and -1. A reader that meets -1 must not treat the file as
// complete, or a later save would cut it short.
int ReadTextLine(FILE* file, KString& line);
