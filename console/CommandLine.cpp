#include <csignal>
#include "console/CommandLine.h"

#include <clocale>

#include <sys/stat.h>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "backupset/PackedTextFile.h"
#include "backupset/RunningSets.h"
#include "backupset/SetDatabase.h"
#include "console/Console.h"
#include "console/DeviceCommands.h"
#include "console/LogViewer.h"
#include "console/ProgramGlobals.h"
#include "console/ProgrammManager.h"
#include "console/SettingsFiles.h"
#include "foundation/DataFile.h"
#include "foundation/FileUtils.h"
#include "foundation/LangManager.h"
#include "foundation/Process.h"
#include "foundation/TextIds.h"
#include "transfer/TransferStartup.h"
#include "transfer/net/NetworkSocket.h"

KStringArray g_BackupSetFiles;

namespace {

const char kProductName[] = "Pellarin";
const char kVersionText[] = "version 1.00.01";

bool SwitchIs(const char* switchText, const char* name)
{
    return StringCompareNoCase(switchText, name) == 0;
}

void CreateGlobals()
{
    g_ConfigDatabase = new CVXConfDatabase::CHashList;
    g_Console = CreateTextConsole();
    g_LangManager = new CLangManager;
}

void DeleteGlobals()
{
    delete g_LangManager;
    g_LangManager = nullptr;
    delete g_OEMInfo;
    g_OEMInfo = nullptr;
    delete g_Console;
    g_Console = nullptr;
    delete g_ConfigDatabase;
    g_ConfigDatabase = nullptr;
}

// The branding object, the product name and the version text.
void SetUpBranding()
{
    g_OEMInfo = new COEMInfo;
    if (g_OEMInfo->LoadFromFile())
        g_IsOemBuild = 1;
    else
        g_OEMInfo->SetProgramName(kProductName);
    g_OEMInfo->ApplyToLanguage(*g_LangManager);
    g_OEMInfo->SetBuiltInProgramName(kProductName);
    g_ProductName = kProductName;

    CLangIdentInfo* version = g_LangManager->FindEntryInBlock(LANG_BLOCK_ABOUT, "1198");
    if (version)
        version->text = kVersionText;
}

// "-tapeserver" and the other switches of a lone argument.
int RunDeviceSwitch(const char* switchText, int* code)
{
    if (SwitchIs(switchText, "-scanbus"))
        *code = ListScsiDevices();
    else if (SwitchIs(switchText, "-ed"))
        *code = EraseRewritableDisc();
    else if (SwitchIs(switchText, "-fd"))
        *code = ListBackupDiscFiles();
    else if (SwitchIs(switchText, "-u"))
        *code = EnterLogonInformation() ? 0 : 1;
    else if (SwitchIs(switchText, "-lk"))
        *code = ListEncryptionKeys();
    else if (SwitchIs(switchText, "-tapeserver"))
        *code = RunTapeServer();
    else
        return 0;
    return 1;
}

}  // namespace

int ProgramMain(int argc, char** argv)
{
    int exitCode = 2;
    // The program folder is that of the executable itself, found through
    // /proc; argv[0] may name a symbolic link, or nothing useful at all.
    if (GetProgramPath().IsEmpty())
        SetProgramPath(argc > 0 ? argv[0] : nullptr);
    // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is
    // reported like any failed write, instead of killing the program.
    signal(SIGXFSZ, SIG_IGN);
    // A user's command that hangs must not outlive the program when it is
    // ended (kill, Ctrl+C, a closed terminal).
    EndStartedProgramsOnSignals();
    InitNetwork();
    RegisterTransferServices();
    setlocale(LC_ALL, "");
    // Numbers in logs and reports are read by scripts: one form for them,
    // whatever the user's numeric settings (a ',' decimal point would meet
    // the ',' thousands separator).
    setlocale(LC_NUMERIC, "C");
    g_LangPathHook = LanguageFileHook;
    g_TextByIdCallback = TextByIdCallback;
    CreateGlobals();

    KString languageFile = GetProgramFolderPath("english.lng");
    if (!g_LangManager->LoadFile(languageFile)) {
        // The unpacking names what failed: the language file, or the
        // temporary copy that could not be written.
        KString why = GetLanguageFileHookFailure();
        if (why.IsEmpty())
            why.Format("Can't attach language file %s", languageFile.GetText());
        g_Console->ShowMessage("%s! Exiting...\n\n", why.GetText());
    } else {
        SetUpBranding();
        g_SetStorePath = GetDataFilePath("vxinfo.dat");
        g_ConfDatPath = GetConfDatPath();
        g_DefaultConfiguration.Load();
        exitCode = RunCommandLine(argc, argv);
    }

    DeleteGlobals();
    return exitCode;
}

int RunCommandLine(int argc, char** argv)
{
    CFileProgrammManager manager;
    manager.PrintBanner();

    int code = 0;
    if (argc == 4 && SwitchIs(argv[1], "-et"))
        return EraseTapeAndWriteLabel(argv[2], argv[3]);
    if (argc == 2 && RunDeviceSwitch(argv[1], &code))
        return code;
    if (argc == 3) {
        code = ExecuteSwitch(manager, argv[1], argv[2]);
        if (code >= 0)
            return code;
        manager.PrintUsage();
        return 0;
    }
    if (argc == 1 && IsGuiAvailable()) {
        g_GuiMode = 1;
        return RunGuiEntry(argc, argv, manager);
    }
    manager.PrintUsage();
    return 0;
}

namespace {

void ShowSetFileWarnings(const KStringArray& warnings)
{
    for (int i = 0; i < warnings.GetSize(); ++i)
        g_Console->ShowMessage("%s", KString()
                                         .Format(CVXConfDatabase::GetText(TXT_SETFILE_WARNING), warnings[i].GetText())
                                         .GetText());
}

}  // namespace

// "-s": the check of a set file. Keys nothing reads, and values outside
// their form that the loader reads as a number all the same (said with what
// it reads), are warnings; values the loader refuses or no run can use,
// numbered keys it never reaches and a file it cannot load are errors. 0
// when the file is fine (with or without warnings), 1 with errors, 3 when it
// cannot be loaded for another reason than such a value. A value that keeps
// the storage from being set up (a storage type that is none, a port that
// is no number) is named as the error it is, and the rest of the file is
// read tolerantly so that its other errors are named too.
int CheckSetFile(CProgrammManager& manager, const char* setFile)
{
    CDataFile keys;
    KStringArray unknown;
    KStringArray bad;
    KStringArray unread;
    KStringArray readAs;
    if (keys.Load(setFile)) {
        FindSetFileKeyProblems(keys, unknown, bad, readAs);
        FindUnreadNumberedKeys(keys, unread);
    }
    ShowSetFileWarnings(unknown);
    ShowSetFileWarnings(readAs);
    for (int i = 0; i < bad.GetSize(); ++i)
        g_Console->ShowError("%s", bad[i].GetText());
    if (!manager.LoadConfiguration(setFile, bad.GetSize() > 0 ? 1 : 0))
        return 3;
    for (int i = 0; i < unread.GetSize(); ++i)
        g_Console->ShowError("%s", unread[i].GetText());
    // A set without a path to back up is loadable, but no run of it can
    // store anything.
    int nothingIncluded = manager.GetSet() && manager.GetSet()->IncFiles.GetSize() == 0;
    if (nothingIncluded)
        g_Console->ShowError("%s", KString()
                                       .Format(CVXConfDatabase::GetText(TXT_SETFILE_NOTHING_INCLUDED), setFile)
                                       .GetText());
    if (unread.GetSize() > 0)
        g_Console->ShowError("Format of %s has keys that are not read", setFile);
    if (bad.GetSize() > 0)
        g_Console->ShowError("Format of %s has values that are not valid", setFile);
    if (unread.GetSize() > 0 || bad.GetSize() > 0 || nothingIncluded)
        return 1;
    g_Console->ShowMessage("Format of %s is OK", setFile);
    return 0;
}

namespace {

// "-e" without the graphical editor: the set file is read as far as it goes,
// so that the message names the file to edit, and says first that the set
// has an error whenever "-s" would find one. A file that is not there is
// refused as by every other command.
int ShowHowToEditSetFile(CProgrammManager& manager, const char* setFile)
{
    struct stat info;
    int tolerant = stat(setFile, &info) == 0;
    KStringArray errors;
    KStringArray readAs;
    FindSetFileFindings(setFile, errors, readAs);
    int loaded = manager.LoadConfiguration(setFile, tolerant);
    if (!loaded)
        return 3;
    if (manager.GetSet() && manager.GetSet()->IncFiles.GetSize() == 0)
        errors.Add(KString().Format(CVXConfDatabase::GetText(TXT_SETFILE_NOTHING_INCLUDED), setFile));
    // A set the loader refused has been said to have an error already.
    if (errors.GetSize() > 0 && loaded != 2)
        g_Console->ShowError("%s", g_SetHasErrorText);
    for (int i = 0; i < errors.GetSize(); ++i)
        g_Console->ShowError("%s", errors[i].GetText());
    ShowSetFileWarnings(readAs);
    return manager.EditBackupSet();
}

// "-d" needs no more of a set than its name: a file that does not load (a
// new set the editor left without a storage, a value the loader refuses) is
// read as far as it goes, with its findings held back where the console can
// hold them, since they concern runs of a set that goes now. A file that is
// not there, is no set file (a folder, a device, over 1 MB) or gives no
// usable set name is refused as by every other command.
int DeleteSetOfFile(CProgrammManager& manager, const char* setFile)
{
    struct stat info;
    if (stat(setFile, &info) != 0) {
        manager.LoadConfiguration(setFile, 0);   // names why
        return 3;
    }
    KStringArray findings;
    KStringArray* before = g_Console->CollectErrors(&findings);
    int loaded = manager.LoadConfiguration(setFile, 1);
    int held = g_Console->CollectErrors(before) == &findings;
    if (!loaded || !manager.GetSet() || !IsSafeSetName(manager.GetSet()->Desc)) {
        // Fixing the set is not what is asked for: the line that says so
        // is left out.
        for (int i = 0; held && i < findings.GetSize(); ++i)
            if (findings[i] != g_SetHasErrorText)
                g_Console->ShowError("%s", findings[i].GetText());
        return 3;
    }
    return manager.DeleteBackupSet();
}

}  // namespace

int ExecuteSwitch(CProgrammManager& manager, const char* switchText, const char* setFile)
{
    if (SwitchIs(switchText, "-s"))
        return CheckSetFile(manager, setFile);
    // The graphical editor opens on a set the reader finds fault with (a new
    // set has no storage yet): its findings are held back, and the editor's
    // save names what is missing. Had the editor not opened, they are shown.
    if (SwitchIs(switchText, "-e") && g_GuiMode && g_Console) {
        KStringArray findings;
        KStringArray* before = g_Console->CollectErrors(&findings);
        int loaded = manager.LoadConfiguration(setFile, 1);
        int result = loaded ? manager.EditBackupSet() : 3;
        if (g_Console->CollectErrors(before) == &findings)
            for (int i = 0; i < findings.GetSize(); ++i)
                g_Console->ShowError("%s", findings[i].GetText());
        return result;
    }
    if (SwitchIs(switchText, "-e"))
        return ShowHowToEditSetFile(manager, setFile);
    if (SwitchIs(switchText, "-d"))
        return DeleteSetOfFile(manager, setFile);
    if (!manager.LoadConfiguration(setFile, 0))
        return 3;

    if (SwitchIs(switchText, "-bf"))
        return manager.RunBackup(0);
    if (SwitchIs(switchText, "-bi"))
        return manager.RunBackup(1);
    if (SwitchIs(switchText, "-bs"))
        return manager.RunBackup(-1);
    if (SwitchIs(switchText, "-b"))
        return manager.ChooseAndRunBackup();
    if (SwitchIs(switchText, "-l"))
        return PrintLogFile(manager.GetSet(), 0);
    if (SwitchIs(switchText, "-el"))
        return manager.RemoveLogFile();
    if (SwitchIs(switchText, "-r"))
        return manager.RunRestore();
    int code = 0;
    if (manager.ExecuteExtraSwitch(switchText, &code))
        return code;
    return -1;
}

int RunSwitchForBackupSet(int index, const char* switchText)
{
    if (index < 0 || index >= g_BackupSetFiles.GetSize()) {
        g_Console->ShowError("%s", CVXConfDatabase::GetText(TXT_CONSOLE_NO_SET_SELECTED).GetText());
        return 0;
    }
    if (GetRunningSetCount() != 0) {
        g_Console->ShowError("Action can't be performed until process is working!");
        return 0;
    }
    CFileProgrammManager manager;
    if (ExecuteSwitch(manager, switchText, g_BackupSetFiles[index]) != -1)
        return 1;
    g_Console->ShowMessage("Command with switch %s is not inplemented. Contact with developer!", switchText);
    return 0;
}
