#include "foundation/Process.h"

#include "foundation/FdOwner.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Finds a program name without '/' in PATH, as the shell would; the lookup
// happens here so that the child only calls exec.
std::string ResolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::string folders = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = end > start ? folders.substr(start, end - start) : ".";
        std::string candidate = folder + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Both ends close-on-exec: no other child may inherit them.
bool MakePipe(CFd& readEnd, CFd& writeEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
}

// Writes to the child's standard input with SIGPIPE blocked in this thread,
// so that a child that has gone cannot kill the program. Returns the bytes
// written (0 when the pipe is full), or -1 when the pipe is broken.
ssize_t WriteNoSigPipe(int fd, const char* data, size_t n)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t w;
    do {
        w = write(fd, data, n);
    } while (w < 0 && errno == EINTR);
    int savedErrno = errno;
    if (w < 0 && savedErrno == EPIPE && !sigismember(&oldSet, SIGPIPE)) {
        // Take the SIGPIPE this write raised before the mask is restored.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = savedErrno;
    if (w < 0 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
        return 0;
    return w;
}

// The process groups of the programs that run now, for the handler of the
// signals that end this program: it may take no lock and call nothing but
// what is safe in a handler, so the table is a fixed array of atomic slots.
// A slot holds a group from just after its start until just before its
// leader is reaped (while the leader is unreaped, no other group can get
// that number).
constexpr int kLiveGroupSlots = 128;
std::atomic<pid_t> g_LiveGroups[kLiveGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs lock-free slots");

// The slot that now holds group, or -1 when the table is full (the program
// then still runs and ends by its time-out, but a signal does not end it).
int RememberGroup(pid_t group)
{
    for (int i = 0; i < kLiveGroupSlots; ++i) {
        pid_t expected = 0;
        if (g_LiveGroups[i].compare_exchange_strong(expected, group))
            return i;
    }
    return -1;
}

void ForgetGroup(int slot)
{
    if (slot >= 0)
        g_LiveGroups[slot].store(0);
}

// The signals after which this program ends, and which end the programs it
// started with it.
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Blocks the ending signals in this thread while a program is started and
// put in the table, so that none comes between and leaves it running.
class CEndingSignalsBlocked {
public:
    CEndingSignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kEndingSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &m_Old);
    }
    ~CEndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_Old, nullptr); }
    CEndingSignalsBlocked(const CEndingSignalsBlocked&) = delete;
    CEndingSignalsBlocked& operator=(const CEndingSignalsBlocked&) = delete;

private:
    sigset_t m_Old;
};

// The verdict lines a signal writes (SetSignalVerdict): one slot per log
// that is open, as sets run side by side in one program. A slot's
// descriptor is the handler's own duplicate of its log's, pointed at each
// new log by dup3 and never closed, so the handler writes to an old or a
// new log but never to a file that took over a closed log's number.
constexpr size_t kVerdictLineMax = 63;
constexpr size_t kVerdictSlots = 64;
struct CVerdictSlot {
    char line[kVerdictLineMax + 1];
    std::atomic<size_t> length{0};
    std::atomic<int> fd{-1};
    std::atomic<const void*> owner{nullptr};
};
CVerdictSlot g_Verdicts[kVerdictSlots];
static_assert(std::atomic<const void*>::is_always_lock_free, "the signal handler needs a lock-free owner");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// Ends every live group, writes the verdict of an open log, then ends this
// program by the signal's default action, so that its exit status still
// tells the signal (143 for SIGTERM).
void EndChildGroupsAndRaise(int sig)
{
    for (std::atomic<pid_t>& slot : g_LiveGroups) {
        pid_t group = slot.load();
        if (group > 0)
            kill(-group, SIGKILL);
    }
    for (CVerdictSlot& slot : g_Verdicts) {
        int verdictFd = slot.fd.load();
        if (verdictFd >= 0 && slot.owner.load() != nullptr) {
            ssize_t written = write(verdictFd, slot.line, slot.length.load());
            (void)written;  // nothing more can be done for the log on the way out
        }
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// One run: Start, then Exchange until the program ends or time runs out,
// then Finish.
class CProcessRunner {
public:
    CProcessRunner(const CProcessRequest& request, CProcessResult& result)
        : m_Request(request), m_Result(result), m_Pid(-1), m_Slot(-1), m_InputDone(0)
    {
    }

    int Run()
    {
        if (!Start())
            return 0;
        bool ended = Exchange();
        return Finish(ended);
    }

private:
    bool Start();
    bool Spawn(const std::string& program, int stdinFd, int stdoutFd, int stderrFd);
    bool Exchange();
    void FeedInput();
    void Drain(CFd& fd, std::string& target);
    bool Reaped(bool block);
    int Finish(bool ended);

    const CProcessRequest& m_Request;
    CProcessResult& m_Result;
    pid_t m_Pid;
    int m_Slot;  // of g_LiveGroups, -1 when none
    CFd m_PidFd;  // readable once the child has ended (when the kernel has pidfds)
    CFd m_In, m_Out, m_Err;
    size_t m_InputDone;
};

bool CProcessRunner::Start()
{
    if (m_Request.arguments.empty() || m_Request.arguments[0].empty()) {
        m_Result.startError = EINVAL;
        return false;
    }
    std::string program = ResolveProgram(m_Request.arguments[0]);
    if (program.empty()) {
        m_Result.startError = ENOENT;
        return false;
    }
    CFd childIn, childOut, childErr;
    bool feed = m_Request.inputFd < 0 && !m_Request.input.empty();
    if ((feed && !MakePipe(childIn, m_In)) || !MakePipe(m_Out, childOut) || !MakePipe(m_Err, childErr)) {
        m_Result.startError = errno;
        return false;
    }
    int stdinFd = m_Request.inputFd >= 0 ? m_Request.inputFd : childIn.Get();
    {
        CEndingSignalsBlocked blocked;
        if (!Spawn(program, stdinFd, childOut.Get(), childErr.Get()))
            return false;
        m_Slot = RememberGroup(m_Pid);
    }
    m_Result.started = 1;
    m_PidFd.Reset(static_cast<int>(syscall(SYS_pidfd_open, m_Pid, 0)));
    for (CFd* fd : {&m_In, &m_Out, &m_Err})
        if (fd->IsOpen())
            SetNonBlocking(fd->Get());
    return true;
}

// posix_spawn reports a failed exec as its own result, so no extra pipe is
// needed to learn why a start failed.
bool CProcessRunner::Spawn(const std::string& program, int stdinFd, int stdoutFd, int stderrFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    // Even a descriptor opened elsewhere without close-on-exec stays out.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own, so that a time-out ends what the program started
    // too (the shell of a user's command, the sleeping helper of a mail
    // script), not only the program.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (const std::string& a : m_Request.arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The program's environment, with the request's entries put in (one of
    // the same name replaced).
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        size_t nameLength = equals ? (size_t)(equals - *entry) + 1 : std::strlen(*entry);
        bool replaced = false;
        for (const std::string& added : m_Request.environment)
            replaced = replaced || added.compare(0, nameLength, *entry, nameLength) == 0;
        if (!replaced)
            envp.push_back(*entry);
    }
    for (const std::string& added : m_Request.environment)
        envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_Result.startError = rc;
        return false;
    }
    m_Pid = pid;
    return true;
}

// Moves input and output until the program ends (true) or the time runs out
// (false).
bool CProcessRunner::Exchange()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(EffectiveProcessTimeoutMs(m_Request.timeoutMs));
    for (;;) {
        if (Reaped(false)) {
            // Everything the program wrote is in the pipes now.
            Drain(m_Out, m_Result.out);
            Drain(m_Err, m_Result.err);
            return true;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        struct pollfd fds[4];
        nfds_t count = 0;
        CFd* owners[4];
        auto add = [&](CFd& fd, short events) {
            if (fd.IsOpen()) {
                fds[count] = {fd.Get(), events, 0};
                owners[count++] = &fd;
            }
        };
        add(m_In, POLLOUT);
        add(m_Out, POLLIN);
        add(m_Err, POLLIN);
        add(m_PidFd, POLLIN);
        // Without a pidfd the end of the program is noticed by waking now
        // and then, even while something else keeps its pipes open.
        int wait = static_cast<int>(m_PidFd.IsOpen() ? (left > 60000 ? 60000 : left) : (left < 50 ? left : 50));
        if (poll(fds, count, wait) <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            if (owners[i] == &m_In)
                FeedInput();
            else if (owners[i] == &m_Out)
                Drain(m_Out, m_Result.out);
            else if (owners[i] == &m_Err)
                Drain(m_Err, m_Result.err);
        }
    }
}

void CProcessRunner::FeedInput()
{
    const std::string& input = m_Request.input;
    ssize_t n = WriteNoSigPipe(m_In.Get(), input.data() + m_InputDone, input.size() - m_InputDone);
    if (n < 0) {
        m_In.Reset();  // the program does not read its input
        return;
    }
    m_InputDone += static_cast<size_t>(n);
    if (m_InputDone >= input.size())
        m_In.Reset();
}

// Reads what a non-blocking pipe holds, keeping up to the output bound;
// closes the pipe at its end.
void CProcessRunner::Drain(CFd& fd, std::string& target)
{
    char buffer[16384];
    while (fd.IsOpen()) {
        ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n > 0) {
            size_t room = target.size() < m_Request.maxOutputBytes ? m_Request.maxOutputBytes - target.size() : 0;
            target.append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            fd.Reset();
        break;
    }
}

// True once the child is reaped; its status is then in the result.
bool CProcessRunner::Reaped(bool block)
{
    if (!block) {
        // Looked at without reaping: the group must leave the table first.
        siginfo_t info;
        info.si_pid = 0;
        int rc;
        do {
            rc = waitid(P_PID, (id_t)m_Pid, &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && info.si_pid == 0)
            return false;  // still running
    }
    ForgetGroup(m_Slot);
    m_Slot = -1;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(m_Pid, &status, block ? 0 : WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        // Reaped elsewhere (SIGCHLD ignored): ended, with no status to tell.
        m_Pid = -1;
        return true;
    }
    if (w != m_Pid)
        return false;
    m_Pid = -1;
    if (WIFEXITED(status)) {
        m_Result.exited = 1;
        m_Result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_Result.signal = WTERMSIG(status);
    }
    return true;
}

int CProcessRunner::Finish(bool ended)
{
    if (ended)
        return 1;
    // The group still exists while its leader is unreaped, so no other
    // process can hold that number yet.
    kill(-m_Pid, SIGKILL);
    Reaped(true);
    m_Result.timedOut = 1;
    m_Result.signal = 0;  // our own kill says nothing about the program
    return 0;
}

}  // namespace

void EndStartedProgramsOnSignals()
{
    for (int sig : kEndingSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;  // ignored by whoever started us (nohup, a background job): it stays so
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = EndChildGroupsAndRaise;
        sigemptyset(&action.sa_mask);
        for (int other : kEndingSignals)
            sigaddset(&action.sa_mask, other);
        sigaction(sig, &action, nullptr);
    }
}

// Orders SetSignalVerdict calls of several threads (sets run side by side in
// one program); the handler takes no lock.
std::mutex g_VerdictMutex;

void SetSignalVerdict(const void* owner, int fd, const char* line)
{
    if (!owner || fd < 0 || !line)
        return;
    std::lock_guard<std::mutex> hold(g_VerdictMutex);
    // The owner's own slot, else a free one (a free slot keeps its
    // descriptor for the next log).
    CVerdictSlot* slot = nullptr;
    for (CVerdictSlot& candidate : g_Verdicts) {
        if (candidate.owner.load() == owner) {
            slot = &candidate;
            break;
        }
    }
    for (size_t i = 0; !slot && i < kVerdictSlots; ++i) {
        if (g_Verdicts[i].owner.load() == nullptr)
            slot = &g_Verdicts[i];
    }
    if (!slot)
        return;  // more logs open than slots: this one gets no verdict
    // Taken back first, so that the handler never writes a line half made.
    slot->owner.store(nullptr);
    size_t length = strnlen(line, kVerdictLineMax);
    memcpy(slot->line, line, length);
    slot->length.store(length);
    int own = slot->fd.load();
    if (own < 0) {
        own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return;
        slot->fd.store(own);
    } else if (dup3(fd, own, O_CLOEXEC) < 0) {
        return;
    }
    slot->owner.store(owner);
}

void ClearSignalVerdict(const void* owner)
{
    std::lock_guard<std::mutex> hold(g_VerdictMutex);
    for (CVerdictSlot& slot : g_Verdicts) {
        const void* expected = owner;
        slot.owner.compare_exchange_strong(expected, nullptr);
    }
}

unsigned EffectiveProcessTimeoutMs(unsigned timeoutMs)
{
    const char* forced = getenv("BACKUP_PROCESS_TIMEOUT_MS");
    if (forced && *forced) {
        char* end = nullptr;
        unsigned long value = strtoul(forced, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= 0xFFFFFFFFul)
            return static_cast<unsigned>(value);
    }
    return timeoutMs > 0 ? timeoutMs : kDefaultProcessTimeoutMs;
}

int RunProcess(const CProcessRequest& request, CProcessResult& result)
{
    result = CProcessResult();
    CProcessRunner runner(request, result);
    return runner.Run();
}
