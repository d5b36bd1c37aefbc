// The program-wide defaults that do not belong to one set: FTP proxy, backup
// server logon, the mail settings of log reports and one block that is only
// stored. Kept in "conf.dat" in the per-user folder: one record-file section
// "[DefaultConfiguration]" of 44 positional "=value" lines, the whole file
// compressed.
//
// One global object, g_DefaultConfiguration. It is loaded at start on the
// main thread; runs reload it. Saves go through a temporary file and a
// rename, so a failed save leaves the old file as it was.
#pragma once

#include "foundation/KString.h"

class CDefaultConfiguration {
public:
    // Empty texts, then SetDefaults.
    CDefaultConfiguration();
    virtual ~CDefaultConfiguration() {}

    // The numeric defaults (not the mail flag), then Load of the global path;
    // returns Load's result.
    int SetDefaults();
    // Reads path (null: the global conf.dat path). 0 and nothing changed
    // when the path is empty or the file is missing or not compressed; else
    // 1 (also when no section had enough values).
    int Load(const char* path = nullptr);
    // Writes path (null: the global path). 0 when a text holds a line break
    // or the file cannot be written (the old file then stays); else 1.
    int Save(const char* path = nullptr);
    // The uncompressed file text.
    KString GetText() const;

    KString m_FtpProxyAddress;
    KString m_FtpProxyUserName;
    KString m_FtpProxyPassword;
    KString m_FtpProxyType;      // a number 0-8 as text
    int m_FtpProxyPort;          // 21
    int m_FtpPassiveMode;        // 0
    KString m_BlockPText1;       // block that is only stored
    KString m_BlockPText2;
    KString m_BlockPText3;
    int m_BlockPNumber;          // 8080
    KString m_ServerName;        // chosen backup service provider
    KString m_ServerUserName;
    KString m_ServerPassword;
    KString m_ServerText2;
    KString m_ServerAddress;
    int m_ServerNumber1;         // 2
    int m_ServerPort;            // 21
    int m_ServerNumber3;         // 0
    int m_ServerNumber4;         // 0
    KString m_MailSysAddress;    // recipient through the system mail program
    int m_MailFlag;              // not stored
    KString m_MailSmtpServer;
    KString m_MailPopServer;
    int m_MailSmtpPort;          // 25
    int m_MailPopPort;           // 110
    KString m_MailSmtpRecipient;
    KString m_MailPopUserName;
    KString m_MailPopPassword;
    int m_MailReportKind;        // -1; 5 SMTP, 6 system mail
    int m_MailOnlyOnErrors;      // 0
};

// Path of "conf.dat": empty at start; the program entry sets it.
extern KString g_ConfDatPath;
// The global defaults object.
extern CDefaultConfiguration g_DefaultConfiguration;

// GetDataFilePath("conf.dat").
KString GetConfDatPath();
