// The disk storage's link to the backup-disc recorder of the device
// library: CDiscRecorderLink implemented over CBackupCDRecorder, turning the
// device types (its file record, its progress callback) into the engine's.
//
// Threads: one link is used by one disk storage on one thread.
#pragma once

#include "engine/storage/StorageDisk.h"

// The factory registered with RegisterDiscRecorderFactory at start-up.
CDiscRecorderLink* CreateDiscRecorderLink();
