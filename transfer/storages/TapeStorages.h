// Joins the tape storages to the storage factory: storage type 2 makes the
// network tape client when the set names a tape host, else the local SCSI
// tape storage.
//
// Called once at start-up, before any storage is opened.
#pragma once

void RegisterTapeStorages();
