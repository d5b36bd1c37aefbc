#include "console/DeviceCommands.h"

#include <chrono>
#include <thread>


#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/OEMInfo.h"
#include "console/Console.h"
#include "backupset/DirInfo.h"
#include "devices/scsi/ASPIManager.h"
#include "devices/tape/ASPITapeDevice.h"
#include "engine/storage/BackupStorage.h"
#include "engine/storage/StorageInfo.h"
#include "transfer/net/NetworkServer.h"
#include "transfer/net/NetworkTape.h"
#include "transfer/net/SharedTapeUnits.h"
#include "transfer/storages/BaseBackupStorageTape.h"
#include "foundation/KStringArray.h"

namespace {

// The kind "-scanbus" lists a unit as, or null for units it leaves out.
const char* GetScsiUnitKind(CASPIManager& manager, CASPIManager::CUnit* unit)
{
    if (unit->deviceType == kScsiTypeTape)
        return "Tape Device";
    return nullptr;
}

void ShowNotAvailable(const char* what)
{
    g_Console->ShowError("%s is not available in this build of the program.", what);
}

}  // namespace

int ListScsiDevices()
{
    CASPIManager manager;
    manager.ScanUnits();
    int count = 0;
    ClassLinkList2<CASPIManager::CUnit>& units = manager.GetUnits();
    for (CASPIManager::CUnit* unit = units.GetFirst(); unit; unit = units.GetNext()) {
        const char* kind = GetScsiUnitKind(manager, unit);
        if (!kind)
            continue;
        g_Console->ShowMessage("%s: %d,%d,%d - %s", kind, (int)unit->adapter, (int)unit->target, (int)unit->lun,
                               unit->name.GetText());
        count++;
    }
    return count;
}

int EraseRewritableDisc()
{
    ShowNotAvailable("Writing to CD and DVD recorders");
    return 0;
}

int ListBackupDiscFiles()
{
    ShowNotAvailable("Reading backup discs");
    return -1;
}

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
        result = tape && tape->EraseAndLabel(label) == 0;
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

int ChooseTapeDeviceAndLabel()
{
    CASPITapeDevice scanner;
    scanner.ScanUnits();
    KStringArray names;
    ClassLinkList2<CASPIManager::CUnit>& units = scanner.GetUnits();
    for (CASPIManager::CUnit* unit = units.GetFirst(); unit; unit = units.GetNext())
        if (unit->deviceType == kScsiTypeTape)
            names.Add(unit->name.GetText());
    if (names.GetSize() == 0) {
        g_Console->ShowError("No tape devices found!");
        return 0;
    }
    int chosen = g_Console->ChooseFromList("Select a Tape Device", &names, 1);
    if (chosen < 0 || chosen >= names.GetSize())
        return 0;
    KString label = g_Console->InputString("Enter a new tape label:", "");
    if (label.IsEmpty())
        return 0;
    return EraseTapeAndWriteLabel(names[chosen].GetText(), label.GetText());
}

int RunTapeServer()
{
    unsigned port = 0;
    KStringArray errors;
    ReadWriteSharedTapeUnits(nullptr, nullptr, &port, 1, &errors);
    for (int i = 0; i < errors.GetSize(); i++)
        g_Console->ShowError("%s", errors[i].GetText());
    if (port == 0) {
        g_Console->ShowError("Cannot find a port to listen at the config file. Server was not started!");
        return 1;
    }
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
    config.Load();
    // The logon record is the server block of the defaults.
    CBackupServiceProviderInfo record;
    record.name = config.m_ServerName;
    record.text1 = config.m_ServerUserName;
    record.text2 = config.m_ServerPassword;
    record.lastField = config.m_ServerText2;
    record.serverAddress = config.m_ServerAddress;
    record.firstNumber = config.m_ServerNumber1;
    record.port = config.m_ServerPort;
    record.number3 = config.m_ServerNumber3;
    record.number4 = config.m_ServerNumber4;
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
    int count = GetEncryptionKeyList(keys);
    for (int i = 0; i < keys.GetSize(); ++i)
        g_Console->ShowMessage("%s", keys[i].GetText());
    return count;
}
