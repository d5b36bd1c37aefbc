// The one start-up call of the transfer library: it makes the library's
// services known to the engine, which cannot name them itself (the engine
// sits below this library). ProgramMain calls it before any set runs.
//
// Registration is a call, not static objects: self-registering objects in a
// static library are dropped by the linker when nothing refers to them.
//
// Threads: the main thread, at start-up, before other threads run.
#pragma once

// Registers the network starter (InitNetwork), the backup-disc recorder of
// the disk storage's "CD:" destinations and the storage types this
// library provides. Calling it again changes nothing.
void RegisterTransferServices();
