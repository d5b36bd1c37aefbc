// CFTPclient: the FTP client (RFC 959) of the FTP storages. One control
// connection (plain, implicit TLS "(ssl)", or explicit TLS "(ctrl)" for the
// control connection only and "(both)" for data connections too), one data
// connection per transfer (passive PASV or active PORT), restartable binary
// transfers, logon through the nine proxy (firewall) types and the special
// logon, and directory listings (plain LIST or the compressed ZLIB_LIST of
// the program's own server kind).
//
// The command/reply machinery, the reply log and the control time-out come
// from CLineProtocolClient. Operations return 1 for success and 0 for
// failure; after a failure the reply log holds the server's own words and
// GetFailure names the step that failed and why.
//
// Time-outs: a reply (a whole reply, whatever the server trickles), a
// connect and a TLS handshake 120 s each. A file transfer has no limit of
// its own length: it fails when it moves fewer than LOW_SPEED_BYTES in
// LOW_SPEED_SECONDS (a stalled transfer, and one that trickles), so a slow
// link that moves steadily takes as long as it needs. A listing has both
// that rule and a limit of 300 s as a whole. The environment variable
// BACKUP_FTP_TIMEOUT_MS=N makes each of these times N ms, a listing's whole
// limit 5 N ms (tests make a stalling server time out at once). Every time-out is counted
// (TakeTimeOuts).
//
// In active mode the client waits for the server's data connection and
// hears the control connection meanwhile: a server that refuses the
// transfer at once ("553 Could not create file.") ends the wait with its
// reply, which is the cause; the wait's time-out is told in the client's
// own words, never as a reply the server did not send.
//
// The data connection of a passive transfer goes to the control
// connection's peer (the proxy, through an FTP proxy) at the port the PASV
// reply names; the address in the reply is not used, so a reply can neither
// send the client to another host nor fail behind a NAT.
//
// Threads: one thread uses a client. Each client has a watchdog thread for
// its control connection and one more during each transfer.
#pragma once

#include <cstdint>

#include "foundation/Containers.h"
#include "foundation/FileUtils.h"
#include "foundation/KString.h"
#include "transfer/net/LineProtocol.h"

// The FTP proxy settings a logon uses, as plain values: the FTP storage
// fills them from the program's settings ("ui.conf"), tests directly.
struct CFTPProxySettings {
    KString host;
    int port = 21;
    KString user;
    KString password;
    KString type;  // the firewall type 0-8 as decimal text
};

// One transfer: what to do, where to restart, its time-out and progress.
struct CFTPTransferInfo {
    enum { MODE_STOR = 0, MODE_RETR = 1, MODE_NLST = 2, MODE_LIST = 3, MODE_ZLIB_LIST = 4 };
    // Restart offset meaning "from the end of the local file".
    static const uint64_t OFFSET_FROM_LOCAL_END = ~uint64_t(0);
    typedef int (*ProgressProc)(void* userData, const char* remoteName, const char* localPath, uint64_t localSize,
                                uint64_t bytesDone);

    // The low-speed rule: a transfer that moves fewer than LOW_SPEED_BYTES
    // in any LOW_SPEED_SECONDS fails.
    static constexpr uint64_t LOW_SPEED_BYTES = 1024;
    static const int LOW_SPEED_SECONDS = 60;
    // A listing's limit as a whole.
    static const int LISTING_SECONDS = 300;
    // maxBytes of a transfer without a bound.
    static constexpr uint64_t NO_BOUND = ~uint64_t(0);

    explicit CFTPTransferInfo(int transferMode)
        : mode(transferMode), offset(0), seconds(transferMode >= MODE_NLST ? LISTING_SECONDS : 0), timeoutMs(0),
          maxBytes(NO_BOUND), progress(nullptr), userData(nullptr)
    {
    }
    int mode;
    uint64_t offset;
    // The limit of the whole data transfer in seconds; 0: none (a file
    // transfer, which only the low-speed rule ends).
    int seconds;
    // When not 0, the low-speed window in ms instead, and the whole limit
    // (where there is one) shortened by as much (tests).
    int timeoutMs;
    // A download of more bytes than this (counted from the restart offset)
    // fails as soon as the first byte beyond it comes: a download never
    // brings more than the size it must have, whatever the server sends.
    uint64_t maxBytes;
    ProgressProc progress;  // 0 from it cancels the transfer (a failure)
    void* userData;
};

class CFTPclient : public CLineProtocolClient {
public:
    // One entry of a listing.
    struct CFileInfo {
        KString name;
        uint64_t size = 0;
        int folder = 0;
        // 1 for a symbolic link of a Unix listing, whose name is then
        // "<name> -> <link text>" as the server wrote it.
        int link = 0;
        CSystemTime time;
        // Folders first, then names without case.
        static int CompareDirsFirst(const CFileInfo* a, const CFileInfo* b);
    };
    typedef ClassLinkList2<CFileInfo> CFileList;

    // Listing flags.
    enum {
        LIST_FILES = 1,
        LIST_FOLDERS = 2,
        LIST_DOT_FOLDERS = 4,
        LIST_WITH_PATH = 8,
        LIST_CLEAR = 16,
    };
    // Listing forms.
    enum { FORM_UNIX = 1, FORM_DOS = 2 };
    // TLS modes of the control connection.
    enum { TLS_NONE = 0, TLS_CONTROL = 1, TLS_CONTROL_AND_DATA = 2 };

    // Texts the client puts into its reply log.
    static const char* const kCannotOpenLocal;
    static const char* const kCannotSeekLocal;
    static const char* const kCannotSizeLocal;
    static const char* const kNoSSL;
    // The user name of the special logon.
    static const char* const kSpecialLogonUser;
    // Listings (as received, and decompressed) larger than this are refused.
    static constexpr uint64_t MAX_LISTING_BYTES = uint64_t(64) << 20;
    // The longest listing line (one entry) accepted.
    static const int MAX_LISTING_LINE = 4096;
    // Results of ReadListingFile.
    enum { LISTING_OK = 1, LISTING_UNREADABLE = 0, LISTING_TOO_LARGE = -1, LISTING_LINE_TOO_LONG = -2 };

    CFTPclient();
    // Disconnect.
    virtual ~CFTPclient();

    // Connects to host:port (markers "(ctrl)", "(both)" at the end; "(ssl)"
    // goes to the socket) and reads the greeting, with AUTH TLS, PBSZ and
    // PROT for the explicit TLS modes. 1/0.
    int OpenControlConnection(const KString& host, int port);
    // The logon state machine over the proxy type's row; see the table in
    // FTPLogon.cpp. On success: connected, passive flag set, home folder
    // from PWD, SYST sent.
    int Logon(const KString& host, int port, const KString& user, const KString& password, const KString& account,
              const CFTPProxySettings& proxy, int passive);
    // 1 when the last Logon failed on the server's refusal (a 5xx reply to
    // a logon command, such as 530): trying again would not help.
    // So is a server's refusal of TLS (a 5xx reply to AUTH TLS or PROT).
    int IsLogonRefused() const { return m_logonRefused || m_tlsRefused; }
    // 1 when the last Logon failed because the server refused TLS.
    int IsTLSRefused() const { return m_tlsRefused; }
    // QUIT (reply not read), control socket closed, home folder emptied.
    void Disconnect();
    void CloseConnection();
    // 0 when the control socket is closed; else PWD as a probe.
    int IsConnected();
    KString GetHomeFolder() const { return m_homeFolder; }
    int IsPassive() const { return m_passive; }
    void SetPassive(int passive) { m_passive = passive; }
    int GetTLSMode() const { return m_tlsMode; }

    // Single commands; 1 when the server answered with class 2.
    int ChangeDir(const char* path, int create);
    int MakeDir(const char* name);
    // Makes every folder along path; the result of the last MKD.
    int MakeDirPath(const char* path);
    // PWD's folder with a trailing '/' (RFC 959 quoting: "" inside the
    // quotes is one quote); empty on failure.
    KString GetCurrentDir();
    int Rename(const char* from, const char* to);
    int DeleteFile(const char* name);
    int RemoveDir(const char* name);

    // One file or listing transfer over a data connection. 1/0.
    int Transfer(const char* remoteName, const char* localPath, CFTPTransferInfo* info);

    // Appends the entries of the current remote folder (flags LIST_*); the
    // form of the last recognised line goes to *form. 1/0.
    int ListDirectory(CFileList* list, int* form, int flags);
    // 1 when the last listing failed on the server's own answer that it
    // will not or could not list the folder: a class-5 reply to the
    // listing command, or a final class-2 reply that says the listing
    // failed (vsftpd answers a folder it cannot open, such as one its
    // anonymous users may not read, with "226 Transfer done (but failed to
    // open directory)." and sends no entry). Such a listing is not made,
    // and ListDirectory fails on it: it shows nothing of what the folder
    // holds. 0 after a listing that was made and after any other failure
    // (a time-out, a dropped connection, a listing beyond the bounds).
    int IsListingRefused() const { return m_listingRefused; }
    // 1 when the final reply text of a listing says that the server failed
    // to make it (its words name a failure: "fail", "cannot", "can't",
    // "could not", "unable", "denied").
    static int SaysListingFailed(const char* reply);
    // Parses one listing line; 1 when it gave an entry the flags accept.
    static int ParseListLineEx(const char* line, CFileInfo* entry, int* form, int flags, const KString* prefix);
    static int ParseListLine(const char* line, CFileInfo* entry, int* form);
    // Reads a listing saved in a local file into list (flags and prefix as
    // ParseListLineEx), refusing a file beyond MAX_LISTING_BYTES and a line
    // beyond MAX_LISTING_LINE before either is kept: LISTING_* (on a refusal
    // the list keeps the entries read before it).
    static int ReadListingFile(const char* path, CFileList* list, int* form, int flags, const KString* prefix);
    static void ClearFileList(CFileList* list);
    // The current time for the year of "HH:MM" listing entries (tests set
    // it; 0 = the program's clock).
    static void SetListingNow(int64_t now);

    // Replaces password by "user=password" compressed, enciphered with
    // Blowfish keyed by key and encoded in base64. 1, or 0 (password
    // unchanged) when key is empty or a step fails.
    static int MakeSpecialLogonPassword(const KString& user, KString& password, const KString& key);

    // The protocol trace "ftplog.txt": written only when the file exists in
    // the trace folder at the first use of the process; passwords never reach
    // it. The folder is the program's unless a test sets another (which also
    // looks for the file again).
    static void SetDumpFolder(const char* folder);

    // Time-out of the control connection and of the active-mode accept.
    void SetControlTimeOutMs(int ms) { SetTimeOutMs(ms); }
    // BACKUP_FTP_TIMEOUT_MS as a number of ms, 0 when it is not set.
    static int GetTimeOutOverrideMs();

protected:
    int Dump(int direction, const char* text, int result) override;

private:
    int ProtectDataConnections();
    // The TLS handshake on the control connection under its time-out; 1/0
    // (0 closes the connection).
    int SecureControlConnection();
    // "<what> within N s (time-out)" for a time-out of ms.
    static KString WithinTimeOut(const char* what, int ms);
    int OpenDataPassive(CNetworkSocket& data, KString* host, int* port);
    int PrepareActive(CNetworkSocket& listener);
    // Outcomes of AwaitDataConnection.
    enum { DATA_CONNECTED, DATA_FAILED, DATA_TIMED_OUT, DATA_ANSWERED, DATA_NO_REPLY };
    // Active mode: waits for the server's data connection (into data) and
    // hears the control connection meanwhile. A preliminary reply (1xx) is
    // read and the wait goes on (*replied 1); any other reply ends it
    // (DATA_ANSWERED: the reply is the outcome), as does a reply that could
    // not be read (DATA_NO_REPLY: closed, time-out, beyond the bounds).
    // DATA_TIMED_OUT when neither came within the control time-out;
    // DATA_FAILED with errno on a local error.
    int AwaitDataConnection(CNetworkSocket& listener, CNetworkSocket& data, int* replied);
    int MoveData(int localFd, CNetworkSocket& data, const KString& step, const char* remoteName,
                 const char* localPath, CFTPTransferInfo* info);
    // The low-speed window and the whole limit (0: none) of a transfer in
    // ms (see the time-outs above).
    static int LowSpeedWindowMs(const CFTPTransferInfo& info);
    static int WholeLimitMs(const CFTPTransferInfo& info);
    int RunLogonTable(int type, const KString& target, const KString& user, const KString& password,
                      const KString& account, const CFTPProxySettings& proxy);
    int FetchListing(KString* listingPath);
    // "ZLIB_LIST_SUPPORT": 1 when the server answers it with class 2. A
    // server that leaves it unanswered (pure-ftpd ignores unknown commands
    // with '_' in their name) is given kProbeWaitMs, then counts as one
    // without compressed listings; the connection stays usable.
    int ProbeCompressedListing();
    static const int kProbeWaitMs = 2000;

    KString m_homeFolder;
    int m_passive;
    int m_compressedListing;  // -1 unknown, 0 no, 1 yes
    int m_tlsMode;
    int m_logonRefused = 0;
    int m_tlsRefused = 0;
    int m_listingRefused = 0;  // see IsListingRefused
};
