// The sector sink of the ISO 9660 image builder.
//
// COutputImageStorage is where an image goes (and, for a multisession disc,
// where the previous session is read from). The builder never touches a file
// or a device itself: it lays the image out in 2048-byte sectors by moving
// the sink's layout pointer (the next extent), appends whole sectors through
// WriteSectors strictly in layout order, and reads a previous session only
// through ReadSectors. All sector numbers are absolute addresses on the
// medium (a later session's start sector included); byte offsets derived
// from them are computed in 64 bits.
//
// Implementations: CFileOutputImageStorage and CImageFileReader
// (ImageFile.h) for image files; the disc recorder writes straight onto a
// disc. Failures of an implementation are raised as CIsoImageError
// (IsoImageError.h); the builder's entry point turns them into an error
// line.
//
// Threads: one sink serves one build on one thread.
#pragma once

#include "devices/isoimage/IsoImageError.h"

// Bytes in one sector of an image.
enum : int { ISO_SECTOR_SIZE = 2048 };

class COutputImageStorage {
public:
    COutputImageStorage() : m_lastPercent(-1), m_nextExtent(0) {}
    virtual ~COutputImageStorage() {}

    COutputImageStorage(const COutputImageStorage&) = delete;
    COutputImageStorage& operator=(const COutputImageStorage&) = delete;

    // The sector address the writes have reached so far.
    virtual int GetWritePosition() = 0;
    // The first sector of the session being built (0 unless overridden).
    virtual int GetStartSector() { return 0; }
    // The first sector not yet given out in the layout.
    virtual int GetNextExtent() { return m_nextExtent; }
    // Stores a new layout end in the next-extent field. An implementation
    // raises CIsoImageError when the layout does not fit its medium.
    virtual void SetNextExtent(int sector) = 0;
    // SetNextExtent(GetNextExtent() + count).
    virtual void ReserveSectors(int count) { SetNextExtent(GetNextExtent() + count); }
    // Reads count sectors from sector on into buffer (count x 2048 bytes).
    // count x 2048 on success, -1 on failure; this base class has nothing to
    // read and always answers -1.
    virtual int ReadSectors(int sector, void* buffer, int count) { return -1; }
    // Appends bytes (whole sectors) at the write position; raises
    // CIsoImageError when they cannot be stored.
    virtual void Write(const void* buffer, int bytes) = 0;
    // Told each new whole-number progress percentage of the session.
    virtual void OnProgress(int percent) = 0;

    // The only way the builder writes: bytes must be whole sectors (else
    // "Wrong write size" is raised and nothing is written). The data goes to
    // Write in pieces of at most 16 sectors; after each piece the progress of
    // the session (sectors written since the start sector against the
    // layout's size) is computed and OnProgress is told when the whole
    // percentage changed. A count of 0 or less writes and reports nothing.
    void WriteSectors(const void* buffer, int bytes);

protected:
    int m_lastPercent;  // last value given to OnProgress, -1 before the first
    int m_nextExtent;   // first sector not yet given out in the layout
};
