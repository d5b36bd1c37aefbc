// The tape worker that positions the tape behind the last file while the
// engine prepares an archive: a put or a listing stops it at any moment,
// and the tape stays consistent (run under ThreadSanitizer too).
#include <string>

#include "../devices/ScsiEmulation.h"
#include "backupset/DirInfo.h"
#include "engine/storage/StorageInfo.h"
#include "transfer/storages/BaseBackupStorageTape.h"
#include "transfer/storages/TapeStorages.h"

namespace {

class TapeWorkerTest : public ScsiEmulationTest {};

TEST_F(TapeWorkerTest, PutsAndListingsStopTheWorkerAtAnyMoment)
{
    SetSimulatedSleep(false);  // the worker is waited for by polling
    RegisterTapeStorages();
    WriteUnits("0 0 0 tape\n");
    CDirInfo set;
    set.Desc = "worker";
    set.m_StorageInfo.SetOwnerSet(&set);
    set.m_StorageInfo.storageType = STORAGE_TAPE;
    set.m_StorageInfo.TapeDeviceName = "EMULATEDTAPE 0.0.0      1.00";
    KStringArray errors;
    auto* tape = dynamic_cast<CBaseBackupStorageTape*>(set.m_StorageInfo.OpenStorage(errors));
    ASSERT_NE(tape, nullptr);
    std::string file = ScratchPath("f");
    testenv::WriteFile(file, testenv::RandomBytes(3000, 9));
    const int kRounds = 6;
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(tape->BeginSession(errors), 1);
        ASSERT_EQ(tape->PutFile(file.c_str(), ("f" + std::to_string(i) + ".zip").c_str(), nullptr, errors), 1);
        ASSERT_EQ(tape->BeginSession(errors), 1);
        ASSERT_EQ(tape->FindFirst(1), 1);
    }
    int listed = 0;
    CDiskFileInfo info;
    while (tape->FindNext(info, nullptr, nullptr))
        EXPECT_EQ(info.m_Name.GetText(), "f" + std::to_string(listed++) + ".zip");
    EXPECT_EQ(listed, kRounds);
    set.m_StorageInfo.CloseStorage();
}

}  // namespace
