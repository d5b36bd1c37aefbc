// CDiscRecorderLink over the device library's backup-disc recorder.
#include "transfer/storages/DiscRecorderLink.h"

#include "devices/cdrecord/BackupCDRecorder.h"

namespace {

// The storage's progress callback and its storage, handed through the
// recorder's untyped context.
struct ProgressRelay {
    CopyProgressProc progress;
    CBackupStorage* storage;
};

int RelayProgress(void* context, const char* path, const char* name, uint64_t total, uint64_t done)
{
    // The context is the relay on AppendFile's stack, so it is valid only while that call runs.
    ProgressRelay* relay = (ProgressRelay*)context;
    return relay->progress(relay->storage, path, name, total, done);
}

class CBackupDiscLink : public CDiscRecorderLink {
public:
    int ScanUnits() override { return m_recorder.ScanUnits(); }
    // Folds any nonzero result of the recorder into 1, so callers can compare with either value.
    int SelectUnitByName(const char* name) override { return m_recorder.SelectUnitByName(name) ? 1 : 0; }
    KString GetCurrentUnitName() override
    {
        // No current unit gives an empty name instead of a null dereference.
        CASPIManager::CUnit* unit = m_recorder.GetCurrentUnit();
        return unit ? unit->name : KString();
    }
    int IsRecorder() override { return m_recorder.IsRecorder(); }
    int LoadAndLock() override { return m_recorder.LoadAndLock(); }
    void SetDiscTexts(const char* title, const char* labelPrefix, const char* tag, const char* readme) override
    {
        m_recorder.SetDiscTexts(title, labelPrefix, tag, readme);
    }
    int PrepareDisc() override { return m_recorder.PrepareDisc(); }
    int IsDiscUsable() override { return m_recorder.IsDiscUsable(); }
    KString GetDiscLabel() override { return m_recorder.GetDiscLabel(); }
    int AppendFile(const char* localPath, const char* name, KStringArray* errors, CopyProgressProc progress,
                   CBackupStorage* storage) override
    {
        ProgressRelay relay{progress, storage};
        // Without a progress callback the recorder gets no relay function either, so RelayProgress
        // never calls through a null pointer.
        return m_recorder.AppendFile(localPath, name, errors, progress ? RelayProgress : nullptr, &relay);
    }
    int ReadFileList(int rebuild) override { return m_recorder.ReadFileList(rebuild); }
    int GetNextFile(CDiskFileInfo& out) override
    {
        // Cleared before the recorder is asked, so a return of 0 leaves no data of the previous
        // file in out. On success only the name and size are filled in; the rest stays as Clear
        // left it.
        out.Clear();
        CBackupCDRecorder::CFileInfo file;
        if (!m_recorder.GetNextFile(&file))
            return 0;
        out.m_Name = file.name;
        out.m_Stat.st_size = (off_t)file.size;
        return 1;
    }
    int ReadCurrentFile(const char* localPath, KStringArray* errors) override
    {
        return m_recorder.ReadCurrentFile(localPath, errors);
    }
    int Close() override { return m_recorder.Close(); }

private:
    // Held by value: the unit selection and the file list position that successive calls rely on
    // last as long as the link.
    CBackupCDRecorder m_recorder;
};

}  // namespace

CDiscRecorderLink* CreateDiscRecorderLink()
{
    // Each call makes a new link with its own recorder. No pointer to it is kept here, so the
    // receiver owns it.
    return new CBackupDiscLink();
}
