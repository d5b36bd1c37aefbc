#include "foundation/SysLog.h"

#include <syslog.h>

CEventLogManager::CEventLogManager(const char* ident)
{
    openlog(ident, 0, LOG_USER);
}

CEventLogManager::~CEventLogManager()
{
    closelog();
}

int CEventLogManager::Open(const char* ident)
{
    openlog(ident, 0, LOG_USER);
    return 1;
}

int CEventLogManager::WriteEvent(int, int, const char* text)
{
    // Never hand the text to syslog as a format: a '%' in a file name would
    // otherwise read arguments that are not there.
    syslog(LOG_ERR, "%s", text ? text : "");
    return 1;
}

int CEventLogManager::Close()
{
    closelog();
    return 1;
}
