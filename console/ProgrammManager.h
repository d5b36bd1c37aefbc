// The command executor: runs one command of the command line (or of the
// graphical program's menus) on one backup set.
//
// CProgrammManager owns the set loaded from a ".bs" file and runs backups,
// restores, log and catalog commands through the engine, handing it the
// front end's status callback (console/EngineEvents.h). CFileProgrammManager
// is the manager both programs use: its set comes from a ".bs" key file
// (console/SettingsFiles.h), and it adds the "-fi"/"-ff" file lists and the
// preparation of a restore.
//
// A manager lives on the stack of the dispatcher for one command and is used
// on the main thread only. The order of the virtual operations is shared with
// the graphical program, which calls them through the same objects.
#pragma once

#include <cstdint>

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CBackedFilesList;
class CBackupStatusInfo;
class CDataFile;
class CDirInfo;
class CProgrammManager;
class CRestoreInfo;

// The front end's answer to the engine events that the status callback
// passes on (console/EngineEvents.h: HandleEngineEvent).
typedef int (*EngineEventHandlerProc)(CBackupStatusInfo* job, int kind, intptr_t value);

// The graphical program installs its set editor here; without one "-e"
// tells the user to edit the ".bs" file in a text editor.
typedef int (*EditBackupSetProc)(CProgrammManager& manager);
extern EditBackupSetProc g_EditBackupSetHook;

// PrepareRestore's answer when the user chose nothing to restore.
const int kPrepareNothingChosen = -1;

class CProgrammManager {
public:
    CProgrammManager();
    virtual ~CProgrammManager();

    CProgrammManager(const CProgrammManager&) = delete;
    CProgrammManager& operator=(const CProgrammManager&) = delete;

    // Reads "ui.conf" into the program's settings, then the ".bs" file into
    // a new set (console/SettingsFiles.cpp). tolerant 1 keeps a set that
    // could be read only in part. 1; 2 for a set kept so (after the messages
    // that name its faults); 0 after an error message.
    virtual int LoadConfiguration(const char* setFile, int tolerant);
    // 0. The console program only says how to edit the set file.
    virtual int EditBackupSet();
    // Drops the set from the set store and its catalogs, then the ".bs"
    // file. Needs no more than the set's name: a set read only in part goes
    // as well. 0, or 11 when the set is busy, its file cannot be moved aside
    // or the set store refused.
    virtual int DeleteBackupSet();
    virtual void PrintUsage();
    virtual void PrintBanner();
    // type 0 full, 1 incremental, -1 by the set's weekday flags. 0 when the
    // backup succeeded, else 1 (also for a busy set).
    virtual int RunBackup(int type);
    // Menu of the two backup types; 0 when cancelled, else as RunBackup.
    virtual int ChooseAndRunBackup();
    // Lists the log lines of the run that just ended.
    virtual void PrintLastLog();
    // 0, or 10 when the log file cannot be removed.
    virtual int RemoveLogFile();
    // Fetches every catalog file again from the backup media; each replaces
    // the copy kept here only once it has arrived whole. 0 when every
    // catalog listed was fetched; else the number of catalogs that could
    // not be, and of catalog updates that failed as a whole.
    virtual int DownloadCatalogs();
    // 0 when the restore finished without errors; 5 without catalogs; 1
    // when the set is busy, is a mirror copy (which keeps no archives), no
    // folder was chosen, or the restore could not be prepared or had errors.
    virtual int RunRestore();
    // Fills info for a restore; 0 ready, kPrepareNothingChosen when the
    // user chose no folder (said already), else an exit code.
    virtual int PrepareRestore(CRestoreInfo* info) = 0;
    // Switches only some managers know: 1 handled (result in *code), 0 not.
    virtual int ExecuteExtraSwitch(const char* switchText, int* code);
    virtual int ReadBackupSetKeys(CDirInfo* set, CDataFile& file) = 0;
    virtual EngineEventHandlerProc GetEventHandler() = 0;

    // A job record for a run of the set in g_BackupStatusList, or null after
    // telling the user that the set is busy.
    CBackupStatusInfo* RegisterBackupStatus();
    void UnregisterBackupStatus(CBackupStatusInfo* job);

    // Asks for the name of a new set and copies the template "sample.bs"
    // from the program's folder to "<name>.bs" in the data folder. 1 with
    // path set, or 0 after a message.
    int CreateBackupSet(KString& path);
    // The ".bs" files of the data folder (the template excluded), sorted.
    // 0 while a set runs.
    int ListBackupSetFiles(KStringArray& list);

    CDirInfo* GetSet() const { return m_pSet; }
    const KString& GetSetFile() const { return m_SetFile; }

protected:
    CDirInfo* m_pSet;   // owned; null until LoadConfiguration made one
    KString m_SetFile;  // the ".bs" path of the command
    int m_ReadInPart;   // the set was kept by a tolerant reading of a file with errors
    // What the storage said failed in the last DownloadCatalogs; empty when
    // it named nothing.
    KStringArray m_CatalogFailure;
};

class CFileProgrammManager : public CProgrammManager {
public:
    CFileProgrammManager();
    ~CFileProgrammManager() override;

    void PrintUsage() override;
    int PrepareRestore(CRestoreInfo* info) override;
    // "-fi" and "-ff": the files an incremental / a full backup would take.
    int ExecuteExtraSwitch(const char* switchText, int* code) override;
    int ReadBackupSetKeys(CDirInfo* set, CDataFile& file) override;
    EngineEventHandlerProc GetEventHandler() override;

private:
    // The backed-up files of the set, kept from PrepareRestore to the end of
    // the command: the restore's archive list points into it.
    CBackedFilesList* m_pBackedFiles;
};

// One line of the usage text: "    <program file name> <text>".
void PrintUsageLine(const char* text);
