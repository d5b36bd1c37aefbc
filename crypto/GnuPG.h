// CGnuPG: the encryption provider that runs the external GnuPG program (gpg
// 2.2) once per operation: it encrypts files to a recipient's public key,
// decrypts them with the secret key's passphrase, lists the secret keys, and
// generates, deletes, exports and imports keys.
//
// gpg is started with an argument vector (never through a shell), always with
// --batch and --pinentry-mode loopback; a passphrase travels on a pipe, never
// through a file. Its key folder is "$HOME/.gnupg/". Within the process only
// one gpg runs at a time (the lock "CGnuPGFileLock"). A CGnuPG object is used
// by one thread at a time.
#pragma once

#include "crypto/SecurityProvider.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <string>
#include <vector>

struct CProcessResult;

class CGnuPG : public CSecurityProvider {
public:
    // Picks "/usr/local/bin/gpg" when that file exists, else "/usr/bin/gpg",
    // and fills the key-ring paths with "pubring.gpg" and "secring.gpg" in
    // the key-ring folder.
    CGnuPG();
    ~CGnuPG() override;

    // Encrypts source to the key whose user name is exactly keyName; the
    // passphrase is not used. Any old target is removed first; the new one
    // appears only when gpg succeeded.
    int EncryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    // Decrypts source with the passphrase; keyName is not used. The target
    // is replaced only when gpg succeeded; on failure it is left as it was.
    // gpg runs with an agent of its own that caches no passphrase and is
    // ended before this returns, so a wrong passphrase always fails.
    int DecryptFile(const char* source, const char* target, const char* keyName,
                    const char* passphrase) override;
    // Writes an empty text; returns 0.
    int GetName(char* out) override;
    // The user names of the secret keys; *list stays null when the listing fails.
    void GetKeyList(char** list) override;
    void FreeKeyList(char** list) override;
    // A DSA key with an ElGamal encryption subkey, never expiring, protected
    // by passphrase (unprotected when it is empty). 0 with "Key already
    // exists" when a secret key of that name exists.
    int GenerateKey(const char* name, const char* passphrase, int keyLength,
                    int subkeyLength) override;
    // Deletes the secret and public keys whose user name matches without
    // regard to case; 1 when no such secret key is left.
    int DeleteKey(const char* name) override;
    // Writes the ASCII-armoured public key (preceded by the secret key when
    // withSecret is set) of the named secret key to path. gpg 2.2 needs the
    // key's passphrase to export a protected secret key; without it cached by
    // the agent, that export fails with gpg's words.
    int ExportKey(const char* name, const char* path, int withSecret) override;
    // Imports the keys of the file at path.
    int ImportKey(const char* path) override;
    // The output lines of the last gpg run, each followed by a line feed.
    const char* GetLastMessage() override;

    // "$HOME/.gnupg/" (made with mode 0700 when missing).
    static KString GetKeyRingFolder();

    // Where gpg is started from, and how long one run may take (wall clock,
    // 300000 ms unless changed; 0: the process runner's default).
    void SetGnuPGPath(const char* path);
    const char* GetGnuPGPath() const { return m_ProgramPath; }
    void SetTimeout(unsigned milliseconds);

    // One gpg run with the fixed options followed by arguments; inputLines,
    // each followed by a line feed, are its standard input. The output lines
    // become gpg's standard output, then its standard error, without known
    // noise lines; with standardOutput given, standard output goes there
    // instead. 1 when gpg ran and exited with status 0; otherwise 0 with a
    // failure text as the last output line.
    int RunWithInput(const KStringArray& arguments, const KStringArray& inputLines,
                     KStringArray* standardOutput = nullptr);
    int Run(const KStringArray& arguments);

    // Lists keys with listOption ("--list-keys" or "--list-secret-keys"):
    // every user name of every key, paired by position with the fingerprint
    // of its key. 0 (arrays untouched) when the run fails, 0 also when the
    // listing is inconsistent (a user name without a key fingerprint).
    int ListKeys(const char* listOption, KStringArray& names, KStringArray& fingerprints);
    int ListSecretKeys(KStringArray& names, KStringArray& fingerprints);
    int SecretKeyExists(const char* name);
    // Runs deleteOption for the fingerprint of every key that listOption
    // lists under name (compared without regard to case).
    void DeleteMatchingKeys(const char* deleteOption, const char* listOption, const char* name);
    // 1 when an output line of the last run contains text (case-sensitive).
    int OutputContains(const char* text) const;
    const KStringArray& GetOutputLines() const { return m_OutputLines; }

    // Reads gpg's --with-colons key listing (see ListKeys).
    static int ParseKeyListing(const KStringArray& lines, KStringArray& names,
                               KStringArray& fingerprints);

private:
    void SetOutput(const char* line);
    std::vector<std::string> FixedArguments() const;
    KString DescribeFailure(const CProcessResult& result) const;
    // True when the agent of the user's key folder answers on its socket.
    bool UserAgentRunning();

    class CAgentHome;

    KString m_ProgramPath;
    KString m_LastMessageText;
    KStringArray m_OutputLines;
    unsigned m_TimeoutMs;
    KString m_UserAgentSocket;  // the agent socket of the user's key folder, once asked
    CAgentHome* m_AgentHome;  // set while a decryption runs with its own agent
};
