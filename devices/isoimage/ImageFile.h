// Image files as sector sinks: writing an image into a regular file and
// reading sectors back from one.
//
// A file stands for a whole medium: sector N lives at byte N x 2048 of the
// file. Runs of zero sectors beyond the file's old end are left as holes
// (the file is extended instead), so padding and empty regions take no
// room on disk; they read back as zeros all the same. An image built at start sector 0 is an ordinary ".iso" file; a later
// session of a multisession disc is written into the same file at its own
// start sector, behind the sessions already there, and read back through
// CImageFileReader opened at the previous session's start. The emulated
// disc of the recorder tests and the image tests use these classes; the
// program itself writes images onto discs.
//
// Failures while building (an unwritable file, a layout beyond the
// capacity) are raised as CIsoImageError (IsoImageError.h); Open and Close
// report theirs as 1/0 with the reason in an error list.
//
// Threads: one object serves one build on one thread. Descriptors are
// opened close-on-exec and closed by the object.
#pragma once

#include <cstdint>

#include "devices/isoimage/ImageSectorSink.h"
#include "foundation/FdOwner.h"
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

// Writes the sectors of a session into a file.
class CFileOutputImageStorage : public COutputImageStorage {
public:
    CFileOutputImageStorage();
    ~CFileOutputImageStorage() override;

    // Opens path for writing (created with mode 0644 when missing) with the
    // session starting at startSector (0 or more). With truncate set the file
    // is emptied first; without it the sectors before startSector (earlier
    // sessions) stay as they are. capacity (sectors, 0 = no limit) bounds the
    // layout: a layout ending beyond it is refused. 1 on success, else 0 with
    // "Cannot open the image file %s: %s" appended to errors (when given).
    int Open(const char* path, int startSector, int truncate, int capacity, KStringArray* errors);
    // Closes the file. 1 on success (or when nothing was open), 0 with the
    // reason appended to errors when close() reported a failure: written
    // sectors the file system could not keep.
    int Close(KStringArray* errors);

    int GetWritePosition() override { return m_position; }
    int GetStartSector() override { return m_startSector; }
    // Raises "The image needs %d sectors but the medium holds %d.\n" when the
    // layout would end beyond the capacity (or below the start sector).
    void SetNextExtent(int sector) override;
    // Reads sectors already in the file (earlier sessions included).
    int ReadSectors(int sector, void* buffer, int count) override;
    // Writes at the write position; raises "Cannot write the image file %s:
    // %s\n" on a failed or short write.
    void Write(const void* buffer, int bytes) override;
    // Remembers the percentage (GetLastProgress); nothing is shown.
    void OnProgress(int percent) override { m_progress = percent; }

    int GetLastProgress() const { return m_progress; }

private:
    CFd m_fd;
    KString m_path;
    int m_startSector;
    int m_position;
    int m_capacity;
    int m_progress;
    int64_t m_oldEnd;  // bytes the file held when opened: never left as holes
    int64_t m_end;     // bytes the file holds now
};

// Reads the sectors of an image file: the previous-session reader of a
// multisession build. It never writes: Write and a layout change raise
// CIsoImageError.
class CImageFileReader : public COutputImageStorage {
public:
    CImageFileReader();
    ~CImageFileReader() override;

    // Opens path read-only; startSector is where the session to read begins
    // (where the builder looks for its volume descriptors). 1 on success,
    // else 0 with "Cannot open the image file %s: %s" appended to errors.
    int Open(const char* path, int startSector, KStringArray* errors);
    void Close();

    int GetWritePosition() override { return m_startSector; }
    int GetStartSector() override { return m_startSector; }
    void SetNextExtent(int sector) override;
    // count x 2048 when all count sectors lie inside the file, else -1
    // (a negative sector or count, a read error, or the end of the file).
    int ReadSectors(int sector, void* buffer, int count) override;
    void Write(const void* buffer, int bytes) override;
    void OnProgress(int percent) override {}

private:
    CFd m_fd;
    KString m_path;
    int m_startSector;
};
