// CCDRecorderEx: a recorder that images a folder onto a disc, and its
// CDirectReadWrite, the sector sink of the ISO 9660 image builder that puts
// the image straight onto the open track of the disc, 32 sectors at a time
// (or, built for reading, gives the builder the sectors of the previous
// track). Failures while writing are raised as CIsoImageError.
//
// The image is laid out from the open track's start; a next writable
// address elsewhere (a partly written track) is refused at the first write,
// so a session never lands shifted against its own layout.
//
// One thread per object.
#pragma once

#include <vector>

#include "devices/cdrecord/CDRecorder.h"
#include "devices/isoimage/IsoImageBuilder.h"

class CCDRecorderEx : public CCDRecorder {
public:
    class CDirectReadWrite : public COutputImageStorage {
    public:
        CDirectReadWrite(CCDRecorder* recorder, int forWriting);
        ~CDirectReadWrite() override = default;

        int GetWritePosition() override;
        int GetStartSector() override;
        void SetNextExtent(int sector) override;
        int ReadSectors(int sector, void* buffer, int count) override;
        void Write(const void* buffer, int bytes) override;
        void OnProgress(int percent) override {}

        // Writes the buffered sectors and synchronises; 0 when nothing was
        // written yet.
        int Flush();
        // Flush, then closes the track and session; 0 when nothing was
        // written yet.
        int Finish();
        int IsDvd() const { return m_dvdFormatValid; }
        const DVDPhysicalFormat& GetDvdFormat() const { return m_dvdFormat; }

    private:
        void Start();
        void WriteBuffer();

        CCDRecorder* m_recorder;
        DVDPhysicalFormat m_dvdFormat;
        int m_dvdFormatValid = 0;
        DiscInformation m_disc;
        TrackInformation m_track;
        int m_started = 0;
        std::vector<unsigned char> m_buffer;
        int m_buffered = 0;
    };

    CCDRecorderEx() = default;
    ~CCDRecorderEx() override = default;

    // Images folder onto the disc in the recorder (a new session after the
    // previous one on a CD). 1 when errors is null or stayed empty.
    int WriteFolderImage(const char* folder, const CIsoImageOptions* options,
                         const eltorito_boot_entry_info* bootEntry, KStringArray* errors);
};
