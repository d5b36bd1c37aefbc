// Sending files to a backup set's storage and writing their catalogs.
//
// Every file a backup puts on the set's storage (archive volumes, the set
// store "vxinfo.dat", the repair information, a report's log) goes through
// CDirInfo::SendFile: it is recorded in the send queue "queue.dat", checked
// (an archive is tested through the restore side), given a catalog
// "<storage name>.cat" (made when the file is queued and kept beside it in
// the queue folder, so that whichever run sends it sends the same bytes), encrypted into "<storage name>.pgp" when the set has
// an encryption key, cut into parts with a join script when the storage's
// part size asks for it (engine/FileParts.h), stored, logged as "SENT FILE"
// and removed from the queue. A file whose sending fails stays queued and is
// offered again before the set's next backup (CDirInfo::ResendQueue).
//
// The CDirInfo operations are declared in backupset/DirInfo.h and defined in
// SendQueue.cpp. With the set's asynchronous-send flag on, sending runs on two
// worker threads while the archive run goes on: slot 0 holds the thread that
// checks a file and hands it on, slot 1 the thread that transfers one; each
// slot holds the id of its thread (foundation/Threads.h) or 0. SendFile
// serialises its callers with the set's send lock. Two checks may run side
// by side (an archive's test reads and inflates every entry, and the next
// volume is often closed before the test of the one before has ended): slot
// 0 holds the newest check, slot 2 the check it follows, and SendFile waits
// for slot 2 only. A check hands its file on only after the check before it
// has ended, and ends only after it, so files reach the transfer slot in the
// order they were handed over, tested or not; the slot 0 job waits for
// slot 1. The workers touch only the queue file (which
// has its own locks), the log (one write per line), the atomic flags and
// totals of the set and the storage (one transfer at a time). The run waits
// for every slot (CDirInfo::WaitForSenders) before it finishes an archive and
// before it ends the storage session.
#pragma once

#include <cstdint>

#include "foundation/KString.h"

// Sender slots of CDirInfo::m_SenderThread.
enum : int {
    SENDER_SLOT_QUEUE = 0,     // checks a file and hands it to the transfer slot
    SENDER_SLOT_TRANSFER = 1,  // stores one file on the storage
    SENDER_SLOT_QUEUE_BEFORE = 2,  // the check that the newest check follows
};

// Notes the run state (CATALOG_VOLUME_*, CATALOG_PIECE_CONTINUES of
// engine/CatalogFile.h) that the catalog of the archive volume at localPath
// records; SendFile makes that catalog when it queues the volume and keeps
// it beside it (GetQueuedCatalogPath of backupset/SmallDatabases.h), so a
// later process that sends the volume sends the run state with it. The note
// goes once the catalog is made. A volume queued by an older version, which
// kept no catalog, gets one made when it is sent, without run state.
void NoteVolumeCatalogMarks(const char* localPath, unsigned marks);

// The kind field the program writes into its send-queue records.
const int SEND_QUEUE_RECORD_KIND = 3;

// 1 when name (its file-name part) is the name of a set-store copy or the
// repair information, which go to the storage without a catalog: exactly
// "vxinfo.dat" or "repair.rep", compared without case.
int IsSentDataFileName(const char* name);

// 1 when name (its file-name part) is the name under which the mail report
// puts a run's log on the storage: "log.txt", or
// "log_YYYYMMDD_hhmm.txt" with or without ".zip" appended (case ignored).
int IsReportLogFileName(const char* name);

// The name of a run's log on the storage for a run that started at time
// (local time): "log_%04d%02d%02d_%02d%02d.txt", with ".zip" appended when
// zipped.
KString MakeReportLogName(int64_t time, int zipped);

// 1 when a file of this storage name is stored unencrypted: catalogs, the
// report logs and the repair information. Everything else of a set with an
// encryption key (archives, volumes, parts, join scripts, the set store copy)
// is encrypted.
int IsSentUnencrypted(const char* name);
