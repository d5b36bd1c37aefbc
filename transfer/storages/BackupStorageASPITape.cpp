/*
 * Turns the base class's device operations into commands on m_Device, and their outcomes into
 * error numbers. OpenDevice selects the unit and sets the block length that the block counts of
 * WriteData and ReadData rely on. Moves, filemarks, loading, erasing and retensioning pass their
 * result through ToErrorCode; on failure ClassifyFailure reads the sense data and keeps the
 * drive's text for GetDeviceErrorText. The sense data is that of the last command, so a failure
 * has to be classified before another command is sent.
 */
#include "transfer/storages/BackupStorageASPITape.h"

#include <errno.h>

#include "backupset/ConfDatabase.h"
#include "devices/scsi/ScsiSense.h"
#include "foundation/FileUtils.h"
#include "foundation/TextIds.h"

CBackupStorageASPITape::CBackupStorageASPITape(const CBackupStorageInfo& description)
    : CBaseBackupStorageTape(description)
{
    ClearOpenFlag();
}

// Closes here, while m_Device and this class's overrides still exist; in the base destructor the
// device operations are pure virtual again.
CBackupStorageASPITape::~CBackupStorageASPITape()
{
    Close();
}

int CBackupStorageASPITape::ToErrorCode(int ok)
{
    if (ok)
        return 0;
    int code = m_Device.GetErrorCode();
    return ClassifyFailure(code == 14 ? 17 : code);
}

int CBackupStorageASPITape::ClassifyFailure(int fallback)
{
    CScsiSense sense;
    // Emptied first, so the text of an earlier failure cannot be shown for this one; it also stays
    // empty for EROFS and ENOSPC, which have texts of their own.
    m_LastDriveText.Empty();
    if (!m_Device.GetLastCommandSense(&sense))
        return fallback;
    if (sense.key == kSenseDataProtect)
        return EROFS;
    // End of partition or medium detected: the early warning of a write,
    // or the overflow behind it.
    if ((sense.key == kSenseVolumeOverflow || (sense.flags & kSenseEndOfMedium)) && sense.asc == 0x00 &&
        sense.ascq == 0x02)
        return ENOSPC;
    // The exact key with its flags is looked up first; the lookup by asc and ascq alone is the
    // second choice.
    const char* text = FindSenseText((unsigned char)(sense.key | sense.flags), sense.asc, sense.ascq);
    if (!text)
        text = FindSenseTextAnyKey(sense.asc, sense.ascq);
    if (text)
        m_LastDriveText = text;
    return fallback;
}

KString CBackupStorageASPITape::GetDeviceErrorText(int error)
{
    if (error == ENOSPC || error == EROFS || m_LastDriveText.IsEmpty())
        return CBaseBackupStorageTape::GetDeviceErrorText(error);
    KString text;
    text.Format(CVXConfDatabase::GetText(TXT_TAPE_DRIVE_REPORTED), m_LastDriveText.GetText());
    return text;
}

int CBackupStorageASPITape::OpenDevice(KStringArray& errors)
{
    // A unit of the right name that is not a tape leaves m_DeviceOpen at 0 and ends in error 2
    // below, like a missing unit.
    if (m_Device.ScanUnits() != -1) {
        CASPIManager::CUnit* unit = m_Device.SelectUnitByName(TapeDeviceName.GetText());
        if (unit && unit->deviceType == kScsiTypeTape)
            m_DeviceOpen = 1;
    }
    if (m_DeviceOpen) {
        m_Device.WaitUntilReady(1000);
        for (int i = 0; i < m_Device.GetMessages().GetSize(); i++)
            errors.Add(m_Device.GetMessages()[i].GetText());
        m_Device.GetMessages().RemoveAll();
        TapeMediaParameters parameters;
        bool ok = m_Device.GetMediaParameters(&parameters) != 0;
        if (ok) {
            // The parameters just read are sent back with only these two fields changed, so the
            // drive's other settings stay as they were.
            parameters.numberOfBlocks = 0;
            parameters.blockLength = CASPITapeDevice::kBlockSize;
            ok = m_Device.SetMediaParameters(&parameters) != 0;
        }
        if (ok)
            return 1;
        m_DeviceOpen = 0;
        // The unit is there but its medium is not usable (no tape in the
        // drive, a drive that does not become ready): the drive's own words.
        int code = ToErrorCode(0);
        // EIO stands in when the device gives no error number, so that a failed open does not show
        // the text of error 0.
        errors.Add(GetDeviceErrorText(code ? code : EIO).GetText());
        return 0;
    }
    errors.Add(GetErrorText(2).GetText());
    return 0;
}

int CBackupStorageASPITape::LoadMedia(KStringArray& errors)
{
    // The load is classified before the rewind, whose own sense data would otherwise replace it;
    // the rewind's result is dropped.
    int code = ToErrorCode(m_Device.Load());
    MoveToBegin();
    if (code)
        errors.Add(GetErrorText(code).GetText());
    return code;
}

int CBackupStorageASPITape::UnloadMedia()
{
    m_Device.Rewind();
    return 0;
}

int CBackupStorageASPITape::FormatMedia()
{
    if (m_Device.Format(0, 1)) {
        MoveToBegin();
        return 0;
    }
    int code = GetErrno();
    MoveToBegin();
    return code == 14 ? 14 : 17;
}

int CBackupStorageASPITape::EraseMedia()
{
    int code = ToErrorCode(m_Device.Erase(1));
    MoveToBegin();
    return code;
}

int CBackupStorageASPITape::TensionMedia()
{
    int code = ToErrorCode(m_Device.Retension());
    MoveToBegin();
    return code;
}

// Only whole blocks are accepted: 102400 bytes become 200 blocks of 512, while 100 bytes return 0
// without a command.
int CBackupStorageASPITape::WriteData(const void* data, int length)
{
    if (length < 0 || length % CASPITapeDevice::kBlockSize)
        return 0;
    return m_Device.Write(data, (unsigned)(length / CASPITapeDevice::kBlockSize));
}

int CBackupStorageASPITape::ReadData(void* buffer, int size, int* filemarkHit, int* endHit)
{
    *filemarkHit = 0;
    *endHit = 0;
    if (size < 0 || size % CASPITapeDevice::kBlockSize)
        return -1;
    int64_t n = m_Device.Read(buffer, (unsigned)(size / CASPITapeDevice::kBlockSize), filemarkHit, endHit);
    // Tells ReadNextHeader whether the tape now stands behind a filemark, at the start of the next
    // file, or still inside one.
    m_AtFileStart = *filemarkHit;
    return (int)n;
}

int CBackupStorageASPITape::WriteFilemark()
{
    return ToErrorCode(m_Device.WriteFilemarks(1));
}

int CBackupStorageASPITape::GetMediaInfo(TapeMediaInfo* info)
{
    TapeMediaParameters parameters;
    if (!m_Device.GetMediaParameters(&parameters))
        return 5;
    *info = TapeMediaInfo();
    info->blockSize = parameters.blockLength;
    info->writeProtected = (uint32_t)parameters.writeProtected;
    return 0;
}

int CBackupStorageASPITape::GetDriveInfo()
{
    // Only the block size words are filled in; the words that GetFreeSpace and
    // SetHardwareCompression test keep the values TapeDriveInfo() gives them.
    m_DriveInfo = TapeDriveInfo();
    m_DriveInfo.words[4] = m_DriveInfo.words[5] = m_DriveInfo.words[6] = CASPITapeDevice::kBlockSize;
    return 0;
}

int CBackupStorageASPITape::MoveToEnd()
{
    return ToErrorCode(m_Device.SpaceToEndOfData());
}

int CBackupStorageASPITape::MoveToBegin()
{
    return ToErrorCode(m_Device.Rewind());
}

int CBackupStorageASPITape::MoveFilemarks(int count)
{
    return ToErrorCode(m_Device.SpaceFilemarks(count));
}
