// Copy of the program's data files ("repair information").
//
// After a backup the program can save one compressed file that holds copies
// of its own data files (the set store, file types, hot keys, hints, set
// groups, the default configuration, the language and template files of the
// program folder, and the catalogs and disc labels of tape sets), so that a
// damaged installation can be rebuilt from it. CBackupRestoreConfiguration
// builds that file and puts a file's contents back.
//
// Pack format before compression, all numbers little-endian:
//   4 bytes   magic 37 AF 91 E4
//   then one entry per file, back to back, up to the end of the file:
//     4 bytes   length L of the path
//     L bytes   the file's full path on the saving machine (no terminating zero)
//     4 bytes   size S of the file
//     S bytes   the file's bytes
// The whole pack is compressed with the whole-file compression of
// foundation/Compression.h. A reader also accepts the magic 34 AF 91 E4: a
// pack whose entry contents are each compressed by themselves (except ".cat"
// and ".ocf" entries). The writer refuses files of 4 GiB or more, whose size
// the 4-byte field cannot hold; the reader takes any entry the writer can
// make (paths up to 4096 bytes), streaming its contents, and refuses a path
// with "." or ".." components when it places a file by its folders.
//
// An object is used by one thread at a time; several objects may work at
// once (each has its own working folder).
#pragma once

#include "foundation/KString.h"
#include "foundation/KStringArray.h"

class CFd;
class CTempPath;

// Magic bytes of the two pack forms.
extern const unsigned char g_RepairPackMagic[4];            // 37 AF 91 E4
extern const unsigned char g_RepairPackMagicCompressed[4];  // 34 AF 91 E4

// Empties out and fills it with the data files that exist, in pack order:
// the set store, "filetype.dat", "hotkeys.dat", the default configuration,
// "hints.dat", "bsgroups.dat" of the data folder; the program folder's
// "*.vxl", then "*.vxt" files; for every stored set of storage type 2 (tape)
// its catalog files ("*.cat") and then its "labels.dsk".
void GetConfigurationFileList(KStringArray& out);

class CBackupRestoreConfiguration {
public:
    // Makes the private working folder.
    CBackupRestoreConfiguration();
    // Removes the working folder with everything in it.
    virtual ~CBackupRestoreConfiguration();

    CBackupRestoreConfiguration(const CBackupRestoreConfiguration&) = delete;
    CBackupRestoreConfiguration& operator=(const CBackupRestoreConfiguration&) = delete;

    // Packs the files of GetConfigurationFileList into a new compressed file
    // and returns its path (a new temporary name; the caller moves or copies
    // it and removes it). Empty when any listed file cannot be read whole or
    // is too big, a write fails or the compression fails; no temporary file
    // is left then.
    KString PackRepairInformation();

    // Puts the files of a repair file back: "vxinfo.dat" over the set store
    // only with restoreSetStore; "filetype.dat", "hotkeys.dat", the default
    // configuration's file and "bsgroups.dat" into the data folder only with
    // restoreSettings; "hints.dat" never; ".vxl" and ".vxt" files into the
    // program folder; ".cat" and ".dsk" files into the catalogs root under
    // their last two path components, ".ocf" files under their last three;
    // any other ".dat" file into the data folder; every other entry is
    // skipped. Each file is replaced through a temporary file and a rename.
    // 0 on success; 2755 when the file is not a repair pack; 352 when an
    // entry is truncated or malformed (the entries before it stay placed).
    int UnpackRepairInformation(const char* repairFile, int restoreSettings, int restoreSetStore);

    const KString& GetWorkFolder() const { return m_WorkFolder; }

private:
    // A new unused file name in the working folder.
    KString MakeWorkFileName() const;

    // Steps of UnpackRepairInformation. The pack decompressed into plain and
    // opened as in, past its magic: 0, or the text id of the failure.
    int OpenRepairPack(const char* repairFile, CTempPath& plain, CFd& in, bool* compressedEntries) const;
    // The next size bytes of in into entryFile, and with decompress its
    // decompressed form into unpacked. false when the entry is damaged.
    bool ExtractEntry(int in, uint32_t size, bool decompress, CTempPath& entryFile, CTempPath& unpacked) const;

    KString m_WorkFolder;  // with a trailing '/'; empty when it could not be made
};
