#include "support/GuiTestEnv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backupset/ConfDatabase.h"
#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/OEMInfo.h"
#include "backupset/SetDatabase.h"
#include "console/CommandLine.h"
#include "console/Console.h"
#include "console/ProgramGlobals.h"
#include "foundation/LangManager.h"
#include "gui/MainWindow.h"

// GTK, Pango, fontconfig and the X libraries keep caches for the life of
// the process (type classes, font maps, input method modules); they are
// never freed by design. Only those are left out of the leak report.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace guitest {

namespace {

struct CXServer {
    pid_t pid = -1;
    std::string display;
};

CXServer& Server()
{
    static CXServer server;
    return server;
}

void StopServer()
{
    CXServer& s = Server();
    if (s.pid > 0) {
        kill(-s.pid, SIGTERM);
        int status = 0;
        waitpid(s.pid, &status, 0);
        s.pid = -1;
    }
}

// Reads the display number that Xvfb writes on fd, waiting at most 15 s.
std::string ReadDisplayNumber(int fd)
{
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return number;
        number += c;
    }
    return std::string();
}

void StartServer()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset",
               (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    Server().pid = pid;
    std::string number = ReadDisplayNumber(fds[0]);
    close(fds[0]);
    if (number.empty()) {
        StopServer();
        return;
    }
    Server().display = ":" + number;
    atexit(StopServer);
}

}  // namespace

void UseSystemTools()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = getenv("PATH");
        setenv("PATH", (std::string("/usr/bin:/bin:") + (path ? path : "")).c_str(), 1);
    });
}

std::string Display()
{
    static std::once_flag once;
    std::call_once(once, StartServer);
    return Server().display;
}

int Screenshot(const std::string& path)
{
    if (gdk_display_get_default()) {
        gdk_window_process_all_updates();
        gdk_flush();
    }
    std::string command = "DISPLAY=" + Display() + " import -window root " + testenv::Quote(path) + " 2>/dev/null";
    return testenv::Run(command) == 0 && testenv::Exists(path) ? 1 : 0;
}

std::string ShotPath(const std::string& scratch, const std::string& name)
{
    const char* folder = getenv("BACKUP_GUI_SHOTS");
    return std::string(folder && *folder ? folder : scratch.c_str()) + "/" + name + ".png";
}

std::string ChildLsanOptions()
{
    static std::string file;
    if (file.empty()) {
        char path[] = "/tmp/bk-lsan-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            const char* text = __lsan_default_suppressions();
            ssize_t ignored = write(fd, text, strlen(text));
            (void)ignored;
            close(fd);
            file = path;
            static std::string keep = file;
            atexit([] { unlink(keep.c_str()); });
        }
    }
    return "suppressions=" + file;
}

void GuiTest::SetUp()
{
    UseSystemTools();
    SandboxTest::SetUp();
    std::string display = Display();
    ASSERT_FALSE(display.empty()) << "no X display: Xvfb could not be started";
    setenv("DISPLAY", display.c_str(), 1);
    static bool started = false;
    if (!started) {
        int argc = 0;
        ASSERT_TRUE(gtk_init_check(&argc, nullptr)) << "GTK cannot open " << display;
        started = true;
    }
    // A dialog that nobody answers must not hold the test run.
    alarm(120);

    m_lang = new CLangManager;
    ASSERT_TRUE(m_lang->LoadFile((testenv::SourceDir() + "/lang/english.txt").c_str()));
    g_LangManager = m_lang;
    g_TextByIdCallback = TextByIdCallback;
    g_ConfigDatabase = new CVXConfDatabase::CHashList;
    g_OEMInfo = new COEMInfo;
    g_OEMInfo->SetProgramName("Pellarin");
    g_ProductName = "Pellarin";
    g_SetStorePath = GetDataFilePath("vxinfo.dat");
    g_ConfDatPath = GetConfDatPath();
    g_DefaultConfiguration.Load();
    g_GuiMode = 1;
    InstallGtkConsole();
    // Windows that list SCSI units (the set editor, the device commands)
    // scan an empty emulated bus unless a test gives one: never /dev.
    std::string bus = ScratchPath("scsi-bus");
    testenv::Run("mkdir -p " + testenv::Quote(bus));
    testenv::WriteFile(bus + "/units", "");
    setenv("BACKUP_SCSI_EMULATION", bus.c_str(), 1);
}

void GuiTest::TearDown()
{
    unsetenv("BACKUP_SCSI_EMULATION");
    DestroyMainWindow();
    delete g_Console;
    g_Console = nullptr;
    Pump();
    g_GuiMode = 0;
    delete g_OEMInfo;
    g_OEMInfo = nullptr;
    delete g_ConfigDatabase;
    g_ConfigDatabase = nullptr;
    g_LangManager = nullptr;
    delete m_lang;
    alarm(0);
    SandboxTest::TearDown();
}

void GuiTest::Pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

void GuiTest::PumpFor(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        g_usleep(5000);
    }
}

}  // namespace guitest

// The test programs link the shared command code as the graphical program
// does, so they define its two entry hooks the same way (gui/main.cpp).
int IsGuiAvailable()
{
    return getenv("DISPLAY") ? 1 : 0;
}

int RunGuiEntry(int argc, char** argv, CProgrammManager& manager)
{
    return StartGui(argc, argv, manager);
}
