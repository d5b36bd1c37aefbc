#include "console/DeviceCommands.h"

#include "backupset/Config.h"
#include "backupset/DefaultConfiguration.h"
#include "backupset/OEMInfo.h"
#include "console/Console.h"
#include "devices/scsi/ASPIManager.h"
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
    ShowNotAvailable("Access to tape devices");
    return 0;
}

int RunTapeServer()
{
    ShowNotAvailable("The network tape server");
    return 1;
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
