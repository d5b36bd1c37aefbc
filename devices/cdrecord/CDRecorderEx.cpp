// The direct disc writer of the image builder.
#include "devices/cdrecord/CDRecorderEx.h"

#include <cstring>
#include <memory>

// Failures here raise nothing. A writer looks up the last track of the last session, a reader the
// track numbered one below it.
CCDRecorderEx::CDirectReadWrite::CDirectReadWrite(CCDRecorder* recorder, int forWriting)
    : m_recorder(recorder), m_buffer((size_t)CD_MAX_TRANSFER_SECTORS * CD_SECTOR_SIZE, 0)
{
    // A failed query counts as "not a DVD", which later skips formatting and selects the closing
    // steps used for a CD.
    m_dvdFormatValid = recorder->GetDVDPhysicalFormat(&m_dvdFormat);
    bool ok = recorder->ReadDiscInformation(&m_disc) != 0;
    if (ok)
        ok = recorder->ReadTrackInformation(forWriting ? m_disc.lastTrackLastSession
                                                       : m_disc.lastTrackLastSession - 1,
                                            &m_track) != 0;
    // ReadSectors tests this mark and answers -1. Start does not, because it queries the disc
    // again.
    if (!ok)
        m_track.trackNumber = 0xFF;
}

int CCDRecorderEx::CDirectReadWrite::GetWritePosition()
{
    // Buffered sectors count as written: with nextWritable 1000 and 5 sectors buffered the answer
    // is 1005, and writing the buffer out does not change it.
    return (int)(m_track.nextWritable + (uint32_t)m_buffered);
}

int CCDRecorderEx::CDirectReadWrite::GetStartSector()
{
    return (int)m_track.trackStart;
}

void CCDRecorderEx::CDirectReadWrite::SetNextExtent(int sector)
{
    // Summed in 64 bits so that it cannot wrap. The limit itself passes: start 1000 and size 500
    // accept 1500 and raise on 1501.
    uint64_t capacity = (uint64_t)m_track.trackStart + m_track.trackSize;
    if (sector < 0 || capacity < (uint64_t)sector)
        RaiseIsoImageError("Track too big to fit into the medium");
    m_nextExtent = sector;
}

int CCDRecorderEx::CDirectReadWrite::ReadSectors(int sector, void* buffer, int count)
{
    if (m_track.trackNumber == 0xFF || sector < 0 || count <= 0)
        return -1;
    if (!m_recorder->ReadBlocks((uint32_t)sector, buffer, (unsigned)count))
        return -1;
    return count * CD_SECTOR_SIZE;
}

void CCDRecorderEx::CDirectReadWrite::Start()
{
    // DVD-RW and DVD+RW are formatted before the track is queried, so m_track describes the disc
    // as formatting left it.
    if (m_dvdFormatValid && (m_dvdFormat.bookType == 3 || m_dvdFormat.bookType == 9))
        m_recorder->FormatUnit(1, 0, 0, 0);
    DiscInformation disc;
    if (!m_recorder->ReadDiscInformation(&disc) ||
        !m_recorder->ReadTrackInformation(disc.lastTrackLastSession, &m_track))
        RaiseIsoImageError("Cannot set read track information");
    // The builder laid the session out from the track's start: writing it
    // anywhere else would leave every address in it wrong.
    if (!m_track.nextWritableValid || m_track.nextWritable != m_track.trackStart)
        RaiseIsoImageError("The next writable address %u is not the start %u of the open track",
                           m_track.nextWritable, m_track.trackStart);
    if (!m_recorder->SetWriteParameters(1, 1, 0))
        RaiseIsoImageError("Cannot set write CD parameters");
    m_recorder->SendOPC();
    m_recorder->SetSpeed(0xFFFF, 0xFFFF);
    // Set last: if a step above raises, Flush and Finish still answer 0 and the next Write begins
    // the preparation again.
    m_started = 1;
}

void CCDRecorderEx::CDirectReadWrite::WriteBuffer()
{
    if (!m_recorder->WriteBlocks(m_track.nextWritable, m_buffer.data(), (unsigned)m_buffered))
        RaiseIsoImageError("Can't write data on medium");
    // Reached only after a successful write, so a failure leaves the sectors buffered for the same
    // address.
    m_track.nextWritable += (uint32_t)m_buffered;
    m_buffered = 0;
}

void CCDRecorderEx::CDirectReadWrite::Write(const void* buffer, int bytes)
{
    if (!m_started)
        Start();
    if (bytes < 0 || bytes % CD_SECTOR_SIZE != 0)
        RaiseIsoImageError("Invalid write block size");
    const unsigned char* from = (const unsigned char*)buffer;
    int sectors = bytes / CD_SECTOR_SIZE;
    // With 30 sectors buffered and 10 arriving, 2 fill the buffer, which goes out as 32, and 8
    // stay for the next call or Flush.
    while (sectors > 0) {
        int room = CD_MAX_TRANSFER_SECTORS - m_buffered;
        int take = sectors < room ? sectors : room;
        memcpy(m_buffer.data() + (size_t)m_buffered * CD_SECTOR_SIZE, from, (size_t)take * CD_SECTOR_SIZE);
        m_buffered += take;
        from += (size_t)take * CD_SECTOR_SIZE;
        sectors -= take;
        if (m_buffered == CD_MAX_TRANSFER_SECTORS)
            WriteBuffer();
    }
}

int CCDRecorderEx::CDirectReadWrite::Flush()
{
    if (!m_started)
        return 0;
    if (m_buffered > 0)
        WriteBuffer();
    if (!m_recorder->SynchronizeCache())
        RaiseIsoImageError("Cannot write the buffered data");
    return 1;
}

int CCDRecorderEx::CDirectReadWrite::Finish()
{
    if (!m_started)
        return 0;
    Flush();
    bool ok;
    // The test for 0 keeps a count of no sessions from wrapping to 65535.
    uint16_t session = (uint16_t)(m_disc.sessions ? m_disc.sessions - 1 : 0);
    // Rewritable DVDs close the session alone. Other discs close the track first, and if that
    // fails the session close is not attempted.
    if (m_dvdFormatValid && (m_dvdFormat.bookType == 3 || m_dvdFormat.bookType == 9))
        ok = m_recorder->CloseTrackSession(session, 0);
    else
        ok = m_recorder->CloseTrackSession(m_disc.lastTrackLastSession, 1) &&
             m_recorder->CloseTrackSession(session, 0);
    if (!ok)
        RaiseIsoImageError("Cannot write Lead-In and Lead-Out");
    return 1;
}

int CCDRecorderEx::WriteFolderImage(const char* folder, const CIsoImageOptions* options,
                                    const eltorito_boot_entry_info* bootEntry, KStringArray* errors)
{
    // Stands in for a null errors, so that failures are still counted for the result. A caller's
    // list should come in empty, since an old entry also gives 0.
    KStringArray own;
    KStringArray* list = errors ? errors : &own;
    std::unique_ptr<CDirectReadWrite> writer, reader;
    try {
        DiscInformation disc;
        if (!LoadAndLock() || !ReadDiscInformation(&disc))
            RaiseIsoImageError("Cannot get disk information");
        writer.reset(new CDirectReadWrite(this, 1));
        DVDPhysicalFormat format;
        // A previous session is read only from a CD that is not empty; without a reader the
        // builder gets null.
        if (disc.discStatus != 0 && !GetDVDPhysicalFormat(&format))
            reader.reset(new CDirectReadWrite(this, 0));
        // Finish has to be called here: it writes the last partly filled buffer and closes the
        // session, while the writer's destructor does neither.
        if (BuildIsoImage(writer.get(), folder, options, bootEntry, reader.get(), list))
            writer->Finish();
        else if (list->GetSize() == 0)
            list->Add("The image could not be built");
    } catch (const CIsoImageError& error) {
        list->Add(error.GetMessage());
    }
    Eject();
    return list->GetSize() == 0;
}
