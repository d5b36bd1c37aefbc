// Quoting of values that go into a command line a shell reads: a user's
// before/after commands, the join script of file parts, the crontab line.
// External programs that need no shell are started with an argument vector
// instead; where a shell line is the interface, every value put into it goes
// through ShellQuote, so that no value can end a word, run a command of its
// own or be expanded.
//
// Pure function; any thread.
#pragma once

#include "foundation/KString.h"

// Where in the command line the value goes.
enum : int {
    SHELL_QUOTE_WORD = 0,          // between words: the value becomes one word
    SHELL_QUOTE_IN_SINGLE = 1,     // inside '...' that the line itself opened
    SHELL_QUOTE_IN_DOUBLE = 2,     // inside "..." that the line itself opened
};

// value written so that the shell reads it back unchanged at a place of the
// given kind. SHELL_QUOTE_WORD: in single quotes, each ' written as '\'';
// SHELL_QUOTE_IN_SINGLE: the same without the outer quotes;
// SHELL_QUOTE_IN_DOUBLE: '"', '\\', '$' and '`' get a backslash (everything
// else stands for itself there). A null value counts as empty.
KString ShellQuote(const char* value, int place = SHELL_QUOTE_WORD);
