// CEventLogManager: writes messages to the machine's system log (facility
// LOG_USER, priority LOG_ERR) for events that belong there rather than in a
// set's log. openlog/closelog are process-wide, so keep one object per process;
// WriteEvent may be called from any thread.
#pragma once

class CEventLogManager {
public:
    // openlog(ident, no options, LOG_USER). ident must stay valid while the
    // log is open (the C library keeps the pointer); a literal is typical.
    explicit CEventLogManager(const char* ident);
    // closelog().
    virtual ~CEventLogManager();

    // openlog again with a new ident; returns 1.
    int Open(const char* ident);
    // Writes text as one message with priority LOG_ERR; the text is logged
    // literally ('%' is not a format). The two numbers are not used. Returns 1.
    int WriteEvent(int category, int eventId, const char* text);
    // closelog(); returns 1.
    int Close();
};
