/*
 * Gives derived consoles a shared thread check, log-type ordering and a destructive-action
 * question built on their AskYesNo.
 */
#include "console/Console.h"

CConsole* g_Console = nullptr;

CConsole::CConsole() : ownerThread(pthread_self()) {}

CConsole::~CConsole() {}

int CConsole::IsOwnerThread() const
{
    return pthread_equal(pthread_self(), ownerThread) ? 1 : 0;
}

int CConsole::AskBeforeDestroying(const char* text)
{
    // The "%s" format keeps any '%' in text literal; null becomes an empty question.
    return AskYesNo("%s", text ? text : "");
}

int CConsole::CLogTypeInfo::Compare(const CLogTypeInfo* other) const
{
    return StringCompareNoCase(type, other->type);
}
