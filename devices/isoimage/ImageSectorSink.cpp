#include "devices/isoimage/ImageSectorSink.h"

#include <cstdint>

namespace {

// Writes reach the implementation in pieces of at most this many sectors, so
// progress moves at that grain.
const int kSectorsPerPiece = 16;

}  // namespace

void COutputImageStorage::WriteSectors(const void* buffer, int bytes)
{
    if (bytes & (ISO_SECTOR_SIZE - 1))
        RaiseIsoImageError("Wrong write size");
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    int count = bytes / ISO_SECTOR_SIZE;
    while (count > 0) {
        int piece = count <= kSectorsPerPiece ? count : kSectorsPerPiece;
        Write(data, piece * ISO_SECTOR_SIZE);
        data += (int64_t)piece * ISO_SECTOR_SIZE;
        // Progress counts from the session's own start, so a later session
        // of a multisession disc also runs from 0 to 100.
        double done = (double)(uint32_t)(GetWritePosition() - GetStartSector());
        double total = (double)(uint32_t)(GetNextExtent() - GetStartSector());
        if (total > 0) {
            int percent = (int)(done * 100.0 / total);
            if (percent != m_lastPercent) {
                OnProgress(percent);
                m_lastPercent = percent;
            }
        }
        count -= piece;
    }
}
