#include "crypto/GnuPG.h"

#include "foundation/DurableFile.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"
#include "foundation/Process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const unsigned kDefaultTimeoutMs = 300000;

// One gpg process at a time in this program.
CLockSemaphore& GnuPGFileLock()
{
    static CLockSemaphore lock("CGnuPGFileLock");
    return lock;
}

// Splits output into lines: one trailing "\r" goes from each line, and a
// final line feed does not make an empty last line.
void AppendLines(const std::string& text, KStringArray& lines)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = (end == std::string::npos) ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - start;
        if (length > 0 && text[start + length - 1] == '\r')
            --length;
        KString line;
        line.AssignBytes(static_cast<int>(length), text.data() + start);
        lines.Add(line);
        start = next;
    }
}

// Lines gpg prints on its own that say nothing about the operation.
bool IsNoiseLine(const char* line)
{
    return strstr(line, ": trustdb created") || strstr(line, ": WARNING: using insecure memory!") ||
           strstr(line, ": please see https://www.gnupg.org/");
}

std::vector<std::string> SplitFields(const char* line)
{
    std::vector<std::string> fields;
    const char* start = line;
    for (const char* p = line;; ++p) {
        if (*p == ':' || *p == '\0') {
            fields.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    return fields;
}

// User names in colon listings escape ':' , '\' and control bytes as \xHH.
std::string UnescapeColonField(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool HasLineBreak(const char* text)
{
    return text && (strchr(text, '\n') || strchr(text, '\r'));
}

// gpgconf beside the gpg in use, else the one in PATH.
KString GpgconfFor(const KString& gpgPath)
{
    KString gpgconf = GetFolderOfPath(gpgPath) + "gpgconf";
    return FileExists(gpgconf) ? gpgconf : KString("gpgconf");
}

// Ends the agent of the key folder home (no trailing '/').
void EndAgent(const KString& gpgPath, const KString& home)
{
    CProcessRequest request;
    request.arguments = {GpgconfFor(gpgPath).GetText(), "--homedir", home.GetText(), "--kill", "gpg-agent"};
    request.timeoutMs = 60000;
    CProcessResult result;
    RunProcess(request, result);
}

// True when an agent listens on the socket at path.
bool AgentAnswers(const KString& path)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.IsEmpty() || (size_t)path.GetLength() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.GetText(), (size_t)path.GetLength());
    CFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen())
        return false;
    return connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
}

bool IsAgentPrivateEntry(const char* name)
{
    // The agent's sockets, its settings, gpg's lock files and random seed
    // belong to each key folder alone; everything else is the user's keys.
    return !strcmp(name, ".") || !strcmp(name, "..") || !strncmp(name, "S.", 2) || !strncmp(name, ".#", 2) ||
           !strcmp(name, "gpg-agent.conf") || !strcmp(name, "random_seed") ||
           (strlen(name) > 5 && !strcmp(name + strlen(name) - 5, ".lock"));
}

}  // namespace

// A key folder of our own for the operations that take a passphrase.
//
// gpg 2.2 hands every secret-key operation to the agent of its key folder,
// and that agent keeps a passphrase it was given for minutes: a later run
// with a wrong passphrase would still decrypt. So these operations run with
// a folder of their own in the private temporary folder, whose entries are
// links to the user's key folder (keys, key box, trust database, options)
// and whose agent is told to cache nothing. The agent gpg starts there
// belongs to this object alone and is ended, and the folder removed, when
// the object goes.
class CGnuPG::CAgentHome {
public:
    CAgentHome(const KString& userFolder, const KString& programPath) : m_ProgramPath(programPath)
    {
        KString folder = MakeTempSubFolder();
        if (folder.IsEmpty())
            return;
        m_Folder = folder;
        DIR* dir = opendir(userFolder);
        if (dir) {
            while (struct dirent* entry = readdir(dir)) {
                if (IsAgentPrivateEntry(entry->d_name))
                    continue;
                KString from = userFolder + entry->d_name;
                KString to = m_Folder + entry->d_name;
                if (symlink(from, to) != 0)
                    m_Failure.Format("Cannot link %s (%s)", to.GetText(), GetErrorText(errno).GetText());
            }
            closedir(dir);
        }
        const char settings[] = "default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\n";
        KString conf = m_Folder + "gpg-agent.conf";
        CFd fd(open(conf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool written = fd.IsOpen() && WriteFully(fd.Get(), settings, sizeof(settings) - 1);
        if (fd.IsOpen() && !fd.Close())
            written = false;
        if (!written)
            m_Failure.Format("Cannot write %sgpg-agent.conf (%s)", m_Folder.GetText(), GetErrorText(errno).GetText());
    }

    ~CAgentHome()
    {
        if (m_Folder.IsEmpty())
            return;
        EndAgent(m_ProgramPath, Home());
        RemoveTree(m_Folder, nullptr);
    }

    // The folder for --homedir, without its trailing '/'; empty when none
    // could be made.
    KString Home() const
    {
        KString home = m_Folder;
        home.RemoveTrailingSlash();
        return home;
    }
    const KString& Failure() const { return m_Failure; }

private:
    KString m_ProgramPath;
    KString m_Folder;
    KString m_Failure;
};

CGnuPG::CGnuPG() : m_TimeoutMs(kDefaultTimeoutMs), m_AgentHome(nullptr)
{
    m_ProgramPath = FileExists("/usr/local/bin/gpg") ? "/usr/local/bin/gpg" : "/usr/bin/gpg";
    KString folder = GetKeyRingFolder();
    KString path;
    path.Format("%spubring.gpg", folder.GetText());
    CopyProviderText(m_PublicKeyRing, path);
    path.Format("%ssecring.gpg", folder.GetText());
    CopyProviderText(m_SecretKeyRing, path);
}

CGnuPG::~CGnuPG() {}

KString CGnuPG::GetKeyRingFolder()
{
    const char* home = getenv("HOME");
    if (!home || !*home) {
        // Without HOME, the account's home folder; never a folder in "/".
        struct passwd* pw = getpwuid(getuid());
        home = (pw && pw->pw_dir && *pw->pw_dir) ? pw->pw_dir : ".";
    }
    KString folder;
    folder.Format("%s/.gnupg/", home);
    MakePath(folder);
    return folder;
}

void CGnuPG::SetGnuPGPath(const char* path)
{
    m_ProgramPath = path;
    m_UserAgentSocket.Empty();
}

bool CGnuPG::UserAgentRunning()
{
    if (m_UserAgentSocket.IsEmpty()) {
        KString home = GetKeyRingFolder();
        home.RemoveTrailingSlash();
        CProcessRequest request;
        request.arguments = {GpgconfFor(m_ProgramPath).GetText(), "--homedir", home.GetText(), "--list-dirs",
                             "agent-socket"};
        request.timeoutMs = 60000;
        CProcessResult result;
        if (!RunProcess(request, result) || !result.Succeeded())
            return false;
        std::string line = result.out.substr(0, result.out.find('\n'));
        m_UserAgentSocket = line.c_str();
    }
    return AgentAnswers(m_UserAgentSocket);
}

void CGnuPG::SetTimeout(unsigned milliseconds)
{
    m_TimeoutMs = milliseconds;
}

void CGnuPG::SetOutput(const char* line)
{
    m_OutputLines.RemoveAll();
    m_OutputLines.Add(line);
}

int CGnuPG::Run(const KStringArray& arguments)
{
    KStringArray none;
    return RunWithInput(arguments, none);
}

int CGnuPG::RunWithInput(const KStringArray& arguments, const KStringArray& inputLines,
                         KStringArray* standardOutput)
{
    m_OutputLines.RemoveAll();
    if (standardOutput)
        standardOutput->RemoveAll();
    if (!FileExists(m_ProgramPath)) {
        KString line;
        line.Format("Cannot find GnuPG at: %s", m_ProgramPath.GetText());
        m_OutputLines.Add(line);
        return 0;
    }

    CProcessRequest request;
    request.arguments = FixedArguments();
    for (int i = 0; i < arguments.GetSize(); ++i)
        request.arguments.push_back(arguments[i].GetText());
    for (int i = 0; i < inputLines.GetSize(); ++i) {
        request.input.append(inputLines[i].GetText(), static_cast<size_t>(inputLines[i].GetLength()));
        request.input += '\n';
    }
    request.timeoutMs = m_TimeoutMs;

    CProcessResult result;
    {
        CAutoLock lock(GnuPGFileLock());
        // gpg starts the agent of the user's key folder when it needs one;
        // one that this run started is ended with it, so that no agent of
        // ours outlives the program.
        bool userAgentBefore = !m_AgentHome && UserAgentRunning();
        RunProcess(request, result);
        if (!m_AgentHome && !userAgentBefore && UserAgentRunning()) {
            KString home = GetKeyRingFolder();
            home.RemoveTrailingSlash();
            EndAgent(m_ProgramPath, home);
        }
    }
    // The passphrase may be in the input: do not leave it in freed memory.
    if (!request.input.empty())
        explicit_bzero(&request.input[0], request.input.size());
    KString failure = DescribeFailure(result);

    AppendLines(result.out, standardOutput ? *standardOutput : m_OutputLines);
    AppendLines(result.err, m_OutputLines);
    for (int i = m_OutputLines.GetSize() - 1; i >= 0; --i) {
        if (IsNoiseLine(m_OutputLines[i]))
            m_OutputLines.RemoveAt(i);
    }
    if (!failure.IsEmpty()) {
        m_OutputLines.Add(failure);
        return 0;
    }
    return 1;
}

// The options every run starts with: batch mode, the key folder, the
// passphrase from our input, no key lookup on the network, and a public
// key ring placed elsewhere.
std::vector<std::string> CGnuPG::FixedArguments() const
{
    std::vector<std::string> args;
    args.push_back(m_ProgramPath.GetText());
    args.push_back("--batch");
    // gpg 2.2 keeps secret keys with its agent in the home folder; the
    // secret key-ring path of older versions has no meaning any more.
    KString folder = GetKeyRingFolder();
    KString home = m_AgentHome ? m_AgentHome->Home() : folder;
    home.RemoveTrailingSlash();
    args.push_back("--homedir");
    args.push_back(home.GetText());
    args.push_back("--pinentry-mode");
    args.push_back("loopback");
    // Keys come from the key rings alone: gpg 2.2 would otherwise look a
    // recipient given as a mail address up on the network (WKD), and fetch
    // keys while it checks signatures.
    args.push_back("--no-auto-key-locate");
    args.push_back("--no-auto-key-retrieve");
    // The default public key ring is gpg's own in the home folder (a key box
    // in gpg 2.2, or the key ring a 1.x installation left there); only a key
    // ring put elsewhere by the configuration is named.
    KString defaultRing;
    defaultRing.Format("%spubring.gpg", folder.GetText());
    if (m_PublicKeyRing[0] && strcmp(m_PublicKeyRing, defaultRing) != 0) {
        args.push_back("--no-default-keyring");
        args.push_back("--keyring");
        args.push_back(m_PublicKeyRing);
    }
    return args;
}

// The line that says why a run failed; empty when gpg exited with status 0.
KString CGnuPG::DescribeFailure(const CProcessResult& result) const
{
    KString failure;
    if (!result.started && (result.startError == EMFILE || result.startError == ENFILE)) {
        failure = "Cannot open files to input/output\n";
    } else if (!result.started) {
        failure.Format("Cannot start GnuPG at: %s (%s)", m_ProgramPath.GetText(),
                       GetErrorText(result.startError).GetText());
    } else if (result.timedOut) {
        failure.Format("The program %s did not end within %u seconds; it was stopped, with the programs it started.",
                       m_ProgramPath.GetText(), (EffectiveProcessTimeoutMs(m_TimeoutMs) + 999u) / 1000u);
    } else if (result.signal) {
        failure.Format("GnuPG was ended by signal %d", result.signal);
    } else if (result.exited && result.exitCode != 0) {
        failure.Format("GnuPG failed with exit code %d", result.exitCode);
    }
    return failure;
}

int CGnuPG::OutputContains(const char* text) const
{
    return m_OutputLines.FindSubstring(text, 0) >= 0 ? 1 : 0;
}

int CGnuPG::ParseKeyListing(const KStringArray& lines, KStringArray& names, KStringArray& fingerprints)
{
    names.RemoveAll();
    fingerprints.RemoveAll();
    // Records of one key: "pub"/"sec", its "fpr", its "uid"s, then subkeys
    // ("sub"/"ssb") with fingerprints of their own, which are not wanted.
    KStringArray keyNames;
    KString keyFingerprint;
    bool inPrimary = false;
    bool consistent = true;
    auto flush = [&]() {
        for (int i = 0; i < keyNames.GetSize(); ++i) {
            if (keyFingerprint.IsEmpty()) {
                consistent = false;
                break;
            }
            names.Add(keyNames[i]);
            fingerprints.Add(keyFingerprint);
        }
        keyNames.RemoveAll();
        keyFingerprint.Empty();
    };
    for (int i = 0; i < lines.GetSize(); ++i) {
        if (lines[i].IsEmpty())
            continue;
        std::vector<std::string> fields = SplitFields(lines[i]);
        const std::string& kind = fields[0];
        if (kind == "pub" || kind == "sec") {
            flush();
            inPrimary = true;
        } else if (kind == "sub" || kind == "ssb") {
            inPrimary = false;
        } else if (kind == "fpr" && fields.size() > 9) {
            if (inPrimary && keyFingerprint.IsEmpty())
                keyFingerprint = fields[9].c_str();
        } else if (kind == "uid" && fields.size() > 9) {
            keyNames.Add(UnescapeColonField(fields[9]).c_str());
        }
    }
    flush();
    return consistent && names.GetSize() == fingerprints.GetSize() ? 1 : 0;
}

int CGnuPG::ListKeys(const char* listOption, KStringArray& names, KStringArray& fingerprints)
{
    KStringArray args, listing;
    args.Add(listOption);
    args.Add("--fixed-list-mode");
    args.Add("--with-colons");
    args.Add("--with-fingerprint");
    if (!RunWithInput(args, KStringArray(), &listing))
        return 0;
    return ParseKeyListing(listing, names, fingerprints);
}

int CGnuPG::ListSecretKeys(KStringArray& names, KStringArray& fingerprints)
{
    return ListKeys("--list-secret-keys", names, fingerprints);
}

int CGnuPG::SecretKeyExists(const char* name)
{
    KStringArray names, fingerprints;
    if (!name || !ListSecretKeys(names, fingerprints))
        return 0;
    return names.FindNoCase(name, 0) >= 0 ? 1 : 0;
}

void CGnuPG::DeleteMatchingKeys(const char* deleteOption, const char* listOption, const char* name)
{
    KStringArray names, fingerprints, done;
    if (!name || !ListKeys(listOption, names, fingerprints))
        return;
    for (int i = 0; i < names.GetSize(); ++i) {
        if (StringCompareNoCase(names[i], name) != 0 || done.Find(fingerprints[i], 0) >= 0)
            continue;
        done.Add(fingerprints[i]);
        KStringArray args;
        args.Add("--yes");  // batch deletion is refused without it
        args.Add(deleteOption);
        args.Add(fingerprints[i]);
        Run(args);
    }
}

int CGnuPG::EncryptFile(const char* source, const char* target, const char* keyName,
                        const char* passphrase)
{
    if (!source || !*source || !target || !*target || !keyName) {
        SetOutput("Missing file or key name");
        return 0;
    }
    RemoveFile(target);
    CDurableFile out;
    if (!out.CreateForProgram(target)) {
        KString line;
        line.Format("Cannot create a file beside %s (%s)", target, GetErrorText(errno).GetText());
        SetOutput(line);
        return 0;
    }
    KStringArray args;
    args.Add("-r");
    args.Add(KString("=") + keyName);
    args.Add("--always-trust");
    args.Add("--compress-level");
    args.Add("0");
    args.Add("--output");
    args.Add(out.GetTempPath());
    args.Add("--encrypt");
    args.Add("--");
    args.Add(source);
    if (!Run(args) || OutputContains("encryption failed") || GetFileSize64(out.GetTempPath()) <= 0)
        return 0;
    if (!out.Commit()) {
        KString line;
        line.Format("Cannot write %s (%s)", target, GetErrorText(errno).GetText());
        m_OutputLines.Add(line);
        return 0;
    }
    return 1;
}

int CGnuPG::DecryptFile(const char* source, const char* target, const char* keyName,
                        const char* passphrase)
{
    if (!source || !*source || !target || !*target) {
        SetOutput("Missing file name");
        return 0;
    }
    // gpg reads the passphrase up to the first line break.
    if (HasLineBreak(passphrase)) {
        SetOutput("The passphrase must not contain a line break");
        return 0;
    }
    CDurableFile out;
    if (!out.CreateForProgram(target)) {
        KString line;
        line.Format("Cannot create a file beside %s (%s)", target, GetErrorText(errno).GetText());
        SetOutput(line);
        return 0;
    }
    KStringArray args, input;
    args.Add("--yes");
    args.Add("--passphrase-fd");
    args.Add("0");
    args.Add("--output");
    args.Add(out.GetTempPath());
    args.Add("--decrypt");
    args.Add("--");
    args.Add(source);
    input.Add(passphrase ? passphrase : "");
    // The passphrase given here decides, never one an agent still holds.
    std::unique_ptr<CAgentHome> agentHome(new CAgentHome(GetKeyRingFolder(), m_ProgramPath));
    if (agentHome->Home().IsEmpty() || !agentHome->Failure().IsEmpty()) {
        SetOutput(agentHome->Home().IsEmpty() ? KString("Cannot make a key folder for GnuPG in the temporary folder")
                                              : agentHome->Failure());
        return 0;
    }
    m_AgentHome = agentHome.get();
    int ok = RunWithInput(args, input);
    m_AgentHome = nullptr;
    agentHome.reset();
    if (!ok || OutputContains("decrypt_message failed") || !FileExists(out.GetTempPath()))
        return 0;
    if (!out.Commit()) {
        KString line;
        line.Format("Cannot write %s (%s)", target, GetErrorText(errno).GetText());
        m_OutputLines.Add(line);
        return 0;
    }
    return 1;
}

int CGnuPG::GetName(char* out)
{
    if (out)
        out[0] = '\0';
    return 0;
}

void CGnuPG::GetKeyList(char** list)
{
    if (!list)
        return;
    FreeKeyList(list);
    KStringArray names, fingerprints;
    if (!ListSecretKeys(names, fingerprints))
        return;
    size_t size = static_cast<size_t>(names.GetTotalLength()) + 2 * static_cast<size_t>(names.GetSize()) + 100;
    char* block = new char[size]();
    char* p = block;
    for (int i = 0; i < names.GetSize(); ++i) {
        memcpy(p, names[i].GetText(), static_cast<size_t>(names[i].GetLength()) + 1);
        p += names[i].GetLength() + 1;
    }
    *list = block;
}

void CGnuPG::FreeKeyList(char** list)
{
    if (!list)
        return;
    delete[] *list;
    *list = nullptr;
}

int CGnuPG::GenerateKey(const char* name, const char* passphrase, int keyLength, int subkeyLength)
{
    if (!name)
        name = "";
    if (!passphrase)
        passphrase = "";
    // The parameters go to gpg as lines: a line break in a value would add
    // parameters of its own.
    if (HasLineBreak(name) || HasLineBreak(passphrase)) {
        SetOutput("The key name and the passphrase must not contain a line break");
        return 0;
    }
    if (SecretKeyExists(name)) {
        SetOutput("Key already exists");
        return 0;
    }
    KStringArray input;
    KString line;
    input.Add("Key-Type: DSA");
    input.Add(line.Format("Key-Length: %u", static_cast<unsigned>(keyLength)));
    input.Add("Subkey-Type: ELG-E");
    input.Add(line.Format("Subkey-Length: %u", static_cast<unsigned>(subkeyLength)));
    input.Add(line.Format("Name-Real: %s", name));
    input.Add("Expire-Date: 0");
    // gpg 2.2 takes no empty passphrase; an unprotected key is asked for so.
    if (*passphrase)
        input.Add(line.Format("Passphrase: %s", passphrase));
    else
        input.Add("%no-protection");
    input.Add("%commit");
    input.Add("%echo done");
    KStringArray args;
    args.Add("--gen-key");
    if (!RunWithInput(args, input))
        return 0;
    // Report what the generation said, not the listing that checks it.
    KStringArray generated = m_OutputLines;
    int exists = SecretKeyExists(name);
    if (exists)
        m_OutputLines = generated;
    else
        m_OutputLines.InsertArrayAt(0, &generated);
    return exists;
}

int CGnuPG::DeleteKey(const char* name)
{
    if (!name) {
        SetOutput("Missing key name");
        return 0;
    }
    DeleteMatchingKeys("--delete-secret-key", "--list-secret-keys", name);
    KStringArray deleteOutput = m_OutputLines;
    DeleteMatchingKeys("--delete-key", "--list-keys", name);
    deleteOutput.Append(m_OutputLines);
    // Success needs a listing that worked and shows no such secret key: a
    // listing that failed proves nothing.
    KStringArray names, fingerprints;
    if (!ListSecretKeys(names, fingerprints)) {
        deleteOutput.Append(m_OutputLines);
        m_OutputLines = deleteOutput;
        return 0;
    }
    int gone = names.FindNoCase(name, 0) < 0 ? 1 : 0;
    m_OutputLines = deleteOutput;
    return gone;
}

int CGnuPG::ExportKey(const char* name, const char* path, int withSecret)
{
    if (!name || !path || !*path) {
        SetOutput("Missing key name or file name");
        return 0;
    }
    if (!SecretKeyExists(name)) {
        SetOutput("Key does not exist");
        return 0;
    }
    // The armoured keys come back on gpg's standard output and go straight
    // into the target: no copy of a secret key ever lies in a shared folder.
    KStringArray keyLines, part;
    KString recipient = KString("=") + name;
    for (int round = withSecret ? 0 : 1; round < 2; ++round) {
        KStringArray args;
        args.Add("--armor");
        args.Add(round == 0 ? "--export-secret-keys" : "--export");
        args.Add(recipient);
        if (!RunWithInput(args, KStringArray(), &part) || m_OutputLines.GetSize() > 0 || part.GetSize() == 0) {
            if (m_OutputLines.GetSize() == 0)
                m_OutputLines.Add("GnuPG exported nothing");
            return 0;
        }
        keyLines.Append(part);
    }

    // Written beside the target (mode 0600: it may hold a secret key) and
    // renamed over it when complete.
    std::string text;
    for (int i = 0; i < keyLines.GetSize(); ++i) {
        text.append(keyLines[i].GetText(), static_cast<size_t>(keyLines[i].GetLength()));
        text += '\n';
    }
    CDurableFile out;
    int ok = out.Create(path) && WriteFully(out.GetFd(), text.data(), text.size()) && out.Commit();
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    if (!ok) {
        KString line;
        line.Format("Cannot write %s (%s)", path, GetErrorText(errno).GetText());
        SetOutput(line);
        return 0;
    }
    return 1;
}

int CGnuPG::ImportKey(const char* path)
{
    if (!path || !*path) {
        SetOutput("Missing file name");
        return 0;
    }
    KStringArray args;
    args.Add("--import");
    args.Add("--");
    args.Add(path);
    if (!Run(args))
        return 0;
    return (OutputContains("can't open") || OutputContains("mpi too large") ||
            OutputContains("no valid OpenPGP data found") || OutputContains("error writing keyring"))
               ? 0
               : 1;
}

const char* CGnuPG::GetLastMessage()
{
    m_LastMessageText.Empty();
    for (int i = 0; i < m_OutputLines.GetSize(); ++i) {
        m_LastMessageText += m_OutputLines[i];
        m_LastMessageText += '\n';
    }
    return m_LastMessageText;
}
