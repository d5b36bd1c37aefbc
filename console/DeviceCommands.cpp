/*
 * Carries out the console's device commands: listing bus units, blanking or listing a disc,
 * labelling a tape, serving tapes over the network, editing the logon record and printing
 * encryption keys. The disc commands share one path: ListCDRecorders scans and counts,
 * ChooseCDRecorder lets the user pick and leaves that unit selected, and later calls on the same
 * recorder object work on that selection. Tape erasing goes through the storage layer instead.
 * Messages and questions go through g_Console. Return values differ between the functions: some
 * give a count, some 1 for success, and RunTapeServer gives 1 for failure.
 */
#include "console/DeviceCommands.h"

#include <chrono>
#include <thread>

#include "backupset/Config.h"
#include "backupset/ConfDatabase.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/DirInfo.h"
#include "backupset/OEMInfo.h"
#include "console/Console.h"
#include "console/ProgramGlobals.h"
#include "devices/cdrecord/BackupCDRecorder.h"
#include "devices/scsi/ASPIManager.h"
#include "devices/tape/ASPITapeDevice.h"
#include "engine/FilesToBackup.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageInfo.h"
#include "foundation/FileSearcher.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/LangManager.h"
#include "foundation/TextIds.h"
#include "transfer/net/NetworkServer.h"
#include "transfer/storages/BaseBackupStorageTape.h"
#include "transfer/storages/NetworkTape.h"
#include "transfer/storages/SharedTapeUnits.h"

#include <vector>

namespace {

// The kind "-scanbus" lists a unit as, or null for units it leaves out.
const char* GetScsiUnitKind(CCDRecorder& recorder, CASPIManager::CUnit* unit)
{
    // The selection is not put back afterwards: the recorder stays on this unit when the function
    // returns.
    recorder.SelectUnit(unit);
    if (recorder.IsRecorder())
        return "CD Recorder";
    if (unit->deviceType == kScsiTypeTape)
        return "Tape Device";
    return nullptr;
}

}  // namespace

// Returns the number of units shown, not found: a bus with a recorder, a tape drive and a hard
// disk gives 2.
int ListScsiDevices()
{
    CCDRecorder manager;
    manager.ScanUnits();
    int count = 0;
    ClassLinkList2<CASPIManager::CUnit>& units = manager.GetUnits();
    // Selecting a unit moves the list's cursor: walk a copy.
    std::vector<CASPIManager::CUnit*> all;
    for (CASPIManager::CUnit* unit = units.GetFirst(); unit; unit = units.GetNext())
        all.push_back(unit);
    for (CASPIManager::CUnit* unit : all) {
        const char* kind = GetScsiUnitKind(manager, unit);
        if (!kind)
            continue;
        g_Console->ShowMessage("%s: %d,%d,%d - %s", kind, (int)unit->adapter, (int)unit->target, (int)unit->lun,
                               unit->name.GetText());
        count++;
    }
    if (count == 0)
        g_Console->ShowMessage("%s", CVXConfDatabase::GetText(TXT_CONSOLE_NO_UNITS).GetText());
    return count;
}

// Fills names in scan order, or only counts when names is null. The recorder is scanned afresh and
// left with no unit selected, so a caller must select one before using the drive.
int ListCDRecorders(CCDRecorder& recorder, KStringArray* names)
{
    if (names)
        names->RemoveAll();
    recorder.ScanUnits();
    int count = 0;
    ClassLinkList2<CASPIManager::CUnit>& units = recorder.GetUnits();
    // IsRecorder works on the current unit: select each in turn, from a copy
    // of the list so the walk does not depend on the list's own cursor.
    std::vector<CASPIManager::CUnit*> all;
    for (CASPIManager::CUnit* unit = units.GetFirst(); unit; unit = units.GetNext())
        all.push_back(unit);
    for (CASPIManager::CUnit* unit : all) {
        recorder.SelectUnit(unit);
        if (!recorder.IsRecorder())
            continue;
        if (names)
            names->Add(unit->name);
        count++;
    }
    // Without this the last unit walked, recorder or not, would stay the current one.
    recorder.SelectUnit(nullptr);
    return count;
}

namespace {

// The question before a medium is destroyed, from the language file; 1 when
// the user agreed.
int AskBeforeDestroyingById(int textId, const char* first, const char* second)
{
    KString question;
    // A null second argument picks the one-value text: the disc warning names only the unit, the
    // tape warning names both the device and the new label.
    if (g_LangManager)
        question = second ? g_LangManager->GetMessage(textId, first, second) : g_LangManager->GetMessage(textId, first);
    // Any answer other than yes, whatever the console gives for it, counts as a refusal.
    return g_Console->AskBeforeDestroying(question) == CONSOLE_ANSWER_YES;
}

// Says why ChooseCDRecorder gave no recorder: there is none on the bus, or
// the user chose none.
void ShowWhyNoRecorder(CCDRecorder& recorder)
{
    // ChooseCDRecorder returns the same empty name in both cases, so the bus is scanned again to
    // tell them apart. This also clears the selection, so call it only when giving up on the
    // recorder.
    int id = ListCDRecorders(recorder, nullptr) == 0 ? TXT_CONSOLE_NO_RECORDER : TXT_CONSOLE_NO_RECORDER_CHOSEN;
    g_Console->ShowError("%s", CVXConfDatabase::GetText(id).GetText());
}

}  // namespace

// On success the chosen unit is selected in recorder and its name is returned just as listed;
// callers trim a copy for their messages. The name is empty when there is no recorder, the user
// chose none or the selection failed.
KString ChooseCDRecorder(CCDRecorder& recorder, const char* title)
{
    KStringArray names;
    if (ListCDRecorders(recorder, &names) == 0)
        return KString();
    int chosen = g_Console->ChooseFromList(title ? title : "Choose CD Recorder:", &names, 1);
    // The range tests run before names is indexed: with two names, -1 and 2 are both turned away.
    if (chosen < 0 || chosen >= names.GetSize() || !recorder.SelectUnitByName(names[chosen]))
        return KString();
    return names[chosen];
}

int EraseRewritableDisc(int confirm)
{
    CCDRecorder recorder;
    KString name = ChooseCDRecorder(recorder, nullptr);
    if (name.IsEmpty()) {
        ShowWhyNoRecorder(recorder);
        return 0;
    }
    // Asked before the drive is locked or blanked, so a refusal leaves the disc as it was.
    if (confirm && !AskBeforeDestroyingById(TXT_GUI_BLANK_DISC_WARNING, name, nullptr))
        return 0;
    g_Console->BeginWait();
    recorder.LoadAndLock();
    int result = recorder.Blank(1);
    // The drive's answer to the blank, before the eject replaces it.
    const char* why = result ? nullptr : recorder.LastSenseText();
    recorder.Eject();
    if (result) {
        g_Console->ShowMessageAndWait("%s", "The disk was erased!");
    } else {
        KString unit = name;
        unit.TrimRight();
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_DISC_NOT_ERASED), unit.GetText(),
                    why ? why : "no reason given by the drive");
        g_Console->ShowError("%s", text.GetText());
    }
    g_Console->EndWait();
    return result;
}

// Returns the number of files listed, 0 for a readable disc without any, and -1 when no recorder
// was chosen or the disc could not be read.
int ListBackupDiscFiles()
{
    CBackupCDRecorder recorder;
    CFilesToBackupArray files;
    KString unit = ChooseCDRecorder(recorder, nullptr);
    if (unit.IsEmpty()) {
        ShowWhyNoRecorder(recorder);
        return -1;
    }
    g_Console->BeginWait();
    recorder.LoadAndLock();
    KStringArray reasons;
    int listed = recorder.ReadFileList(1, &reasons);
    if (listed) {
        CBackupCDRecorder::CFileInfo file;
        // ReadFileList has filled the recorder's own list; GetNextFile hands it out one file at a
        // time until it gives 0. Only path and size are set in each entry.
        while (recorder.GetNextFile(&file)) {
            CFoundFileInfo entry;
            entry.path = file.name;
            entry.stat.st_size = (off_t)file.size;
            files.Add(entry, 0);
        }
    }
    // Releases the lock of LoadAndLock after success and failure alike, before any message is
    // shown. The disc is not ejected, because ReadDiscInformation below may still need it.
    recorder.PreventMediumRemoval(0);
    g_Console->EndWait();
    if (!listed) {
        // A disc that cannot be read is not an empty one: say why, and leave
        // the exit code of a count.
        KString why;
        // Two reasons "a" and "b" become "a; b".
        for (int i = 0; i < reasons.GetSize(); i++)
            why += (i ? "; " : "") + reasons[i];
        if (why.IsEmpty())
            why = "no reason given by the drive";
        KString name = unit;
        name.TrimRight();
        KString text;
        text.Format(CVXConfDatabase::GetText(TXT_DISC_UNREADABLE), name.GetText(), why.GetText());
        g_Console->ShowError("%s", text.GetText());
        return -1;
    }
    g_Console->ShowFileList(&files);
    // Taken before RemoveAll empties the array; the blank test and the return value both need it.
    int count = (int)files.GetCount();
    files.RemoveAll();
    if (count == 0) {
        // An empty list alone would not tell a blank disc from a disc that
        // holds something else.
        DiscInformation disc;
        // Status 0 is an empty disc. When the query itself fails, disc is not looked at and the
        // milder "no archives" text is used, so a disc is called blank only if the drive said so.
        int blank = recorder.ReadDiscInformation(&disc) && disc.discStatus == 0;
        KString name = unit;
        name.TrimRight();
        KString text;
        text.Format(CVXConfDatabase::GetText(blank ? TXT_DISC_BLANK : TXT_DISC_NO_ARCHIVES), name.GetText());
        g_Console->ShowError("%s", text.GetText());
    }
    return count;
}

// Builds a temporary set only to carry the storage settings that OpenStorage works from; it is not
// saved. Asks nothing itself, so the caller must have confirmed the erase. Returns 1 when the
// label was written, else 0.
int EraseTapeAndWriteLabel(const char* device, const char* label)
{
    CDirInfo set;
    CBackupStorageInfo& storage = set.m_StorageInfo;
    storage.SetOwnerSet(&set);
    storage.TapeDeviceName = device;
    storage.storageType = STORAGE_TAPE;
    KStringArray errors;
    g_Console->BeginWait();
    int result = 0;
    CBackupStorage* opened = storage.OpenStorage(errors);
    if (opened) {
        CBaseBackupStorageTape* tape = dynamic_cast<CBaseBackupStorageTape*>(opened);
        // A storage that opened but is not a tape storage fails with code 5, and its text then
        // comes from GetErrorText, as there is no tape object to ask.
        int error = tape ? tape->EraseAndLabel(label) : 5;
        result = error == 0;
        if (!result) {
            KString text;
            text.Format(CVXConfDatabase::GetText(TXT_TAPE_NOT_LABELLED), device,
                        (tape ? tape->GetDeviceErrorText(error) : GetErrorText(error)).GetText());
            g_Console->ShowError("%s", text.GetText());
        }
        // Closed only after the error text was built, since that text is asked from the tape
        // object.
        storage.CloseStorage();
    } else {
        KString text("Can't open tape device ");
        text += device;
        text += "\n";
        for (int i = 0; i < errors.GetSize(); i++) {
            text += "> ";
            text += errors[i];
            text += "\n";
        }
        g_Console->ShowMessage("%s", text.GetText());
    }
    g_Console->EndWait();
    if (result)
        g_Console->ShowMessage("Tape was erased and label \"%s\" was written OK", label);
    return result;
}

int ListTapeUnits(KStringArray& names)
{
    names.RemoveAll();
    CASPITapeDevice scanner;
    scanner.ScanUnits();
    ClassLinkList2<CASPIManager::CUnit>& units = scanner.GetUnits();
    // Nothing here selects a unit, so the list's cursor is not disturbed and the list can be
    // walked without a copy.
    for (CASPIManager::CUnit* unit = units.GetFirst(); unit; unit = units.GetNext())
        if (unit->deviceType == kScsiTypeTape)
            names.Add(unit->name.GetText());
    return names.GetSize();
}

int ChooseTapeDeviceAndLabel(int confirm)
{
    KStringArray names;
    if (ListTapeUnits(names) == 0) {
        g_Console->ShowError("No tape devices found!");
        return 0;
    }
    int chosen = g_Console->ChooseFromList("Select a Tape Device", &names, 1);
    if (chosen < 0 || chosen >= names.GetSize())
        return 0;
    // An empty label counts as a cancel, so no tape is erased without a new label to write.
    KString label = g_Console->InputString("Enter a new tape label:", "");
    if (label.IsEmpty())
        return 0;
    if (confirm && !AskBeforeDestroyingById(TXT_GUI_ERASE_TAPE_WARNING, names[chosen], label))
        return 0;
    return EraseTapeAndWriteLabel(names[chosen].GetText(), label.GetText());
}

// Returns only when the server could not be started, with 1; once it serves, the function does not
// come back.
int RunTapeServer()
{
    unsigned port = 0;
    KStringArray errors;
    ReadWriteSharedTapeUnits(nullptr, nullptr, &port, 1, &errors);
    // Errors are shown even when a port was found, and the server still starts in that case.
    for (int i = 0; i < errors.GetSize(); i++)
        g_Console->ShowError("%s", errors[i].GetText());
    if (port == 0) {
        // A file refused as a whole (above) has no port either: its refusal
        // is the one cause to name.
        if (errors.GetSize() == 0)
            g_Console->ShowError("Cannot find a port to listen at the config file. Server was not started!");
        return 1;
    }
    // A local object that must outlive the serving: the endless loop below keeps it in scope.
    CNetworkServerInfo server;
    if (!StartNetworkTapeServer(server, port)) {
        g_Console->ShowError("%s", server.GetErrorText().GetText());
        return 1;
    }
    // Serves until the process is ended.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

int EnterLogonInformation()
{
    CDefaultConfiguration& config = g_DefaultConfiguration;
    // Loaded first, so the user edits the stored values and Save writes the other defaults back as
    // they were read.
    config.Load();
    // The logon record is the server block of the defaults.
    CBackupServiceProviderInfo record;
    // This list and the one after the dialog must mirror each other: a field missing here is not
    // offered with its stored value, one missing there loses the user's change.
    record.name = config.m_ServerName;
    record.text1 = config.m_ServerUserName;
    record.text2 = config.m_ServerPassword;
    record.lastField = config.m_ServerText2;
    record.serverAddress = config.m_ServerAddress;
    record.firstNumber = config.m_ServerNumber1;
    record.port = config.m_ServerPort;
    record.number3 = config.m_ServerNumber3;
    record.number4 = config.m_ServerNumber4;
    // Leaving here keeps the configuration as loaded and saves nothing. The caller gets 0, the
    // same as for a failed save.
    if (g_Console->InputLogon(&record) != 1)
        return 0;
    config.m_ServerName = record.name;
    config.m_ServerUserName = record.text1;
    config.m_ServerPassword = record.text2;
    config.m_ServerText2 = record.lastField;
    config.m_ServerAddress = record.serverAddress;
    config.m_ServerNumber1 = record.firstNumber;
    config.m_ServerPort = record.port;
    config.m_ServerNumber3 = record.number3;
    config.m_ServerNumber4 = record.number4;
    return config.Save() ? 1 : 0;
}

int ListEncryptionKeys()
{
    KStringArray keys;
    // The function returns this count, while the printing and the "no keys" message go by the size
    // of the array.
    int count = GetEncryptionKeyList(keys);
    for (int i = 0; i < keys.GetSize(); ++i)
        g_Console->ShowMessage("%s", keys[i].GetText());
    if (keys.GetSize() == 0)
        g_Console->ShowMessage("%s", CVXConfDatabase::GetText(TXT_CONSOLE_NO_KEYS).GetText());
    return count;
}
