// The builder's entry point, its error reporters, the date routines and the
// output pipeline that drives layout and writing.
#include "devices/isoimage/IsoImageBuilder.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "devices/isoimage/IsoBuilder.h"
#include "foundation/FileUtils.h"

// Runs an image build from start to finish and turns its failures into a return value.
// BuildIsoImage creates a builder, whose Build sets up the root node, scans and sorts the tree and
// queues output fragments; RunFragments then takes these through their size, generate and write
// steps. Errors raised at any depth go through this function as exceptions and end up as one line
// in the caller's list. The date routines serve the directory records and volume descriptors.
void ThrowIsoImageError(const KString& message)
{
    throw CIsoImageError(message);
}

CIsoImageOptions::CIsoImageOptions(const char* volumeLabel, const char* text, int joliet, int rockRidge)
    : preparerId(text),
      publisherId(text),
      copyrightFileId(nullptr),
      bibliographicFileId(nullptr),
      abstractFileId(nullptr),
      applicationId(text),
      volumeSetId(nullptr),
      systemId(nullptr),
      volumeId(volumeLabel),
      rockRidge(rockRidge),
      joliet(joliet),
      volumeSetSize(1),
      volumeSequenceNumber(1),
      isoLevel(1),
      maxNameLength(31),
      fullNames(1),
      relaxedNames(0),
      allowLowercase(0),
      allowMultiDot(0),
      hashTildePriority(0),
      allowLeadingDots(0),
      keepVersionNumbers(0),
      recheckOldNames(1),
      relocationFolder("rr_moved"),
      omitPeriod(0),
      omitVersion(0),
      ignoreOldSystemUse(1),
      splitLinkComponents(1),
      splitLinkRecords(1),
      maxDepth(0x7fff)
{
}

namespace {

// Offset of local time from Greenwich in 15-minute units (east positive);
// a change of year between the two counts as one day.
int ZoneOffsetQuarters(const struct tm& local, const struct tm& utc)
{
    // At a year boundary the day-of-year values differ by about a year, so only the direction of
    // the change is used.
    int days = utc.tm_year < local.tm_year ? -1 : utc.tm_year > local.tm_year ? 1 : utc.tm_yday - local.tm_yday;
    int hours = utc.tm_hour - local.tm_hour;
    int minutes = utc.tm_min - local.tm_min;
    // For local 00:30 on January 1 and 23:30 UTC on December 31, days is -1 and hours 23, which
    // gives -(60 * (23 - 24)) / 15 = 4, one hour east.
    return -(minutes + 60 * (hours + 24 * days)) / 15;
}

void SplitTime(int64_t t, struct tm* local, struct tm* utc)
{
    time_t when = (time_t)t;
    // The reentrant forms fill the caller's structures, so builds on other threads share no static
    // buffer.
    localtime_r(&when, local);
    gmtime_r(&when, utc);
}

}  // namespace

void SetIsoDirectoryDate(unsigned char* out7, int64_t t)
{
    struct tm local, utc;
    SplitTime(t, &local, &utc);
    // tm_year already counts from 1900, as the record does, while tm_mon starts at 0 and needs the
    // 1 added.
    out7[0] = (unsigned char)local.tm_year;
    out7[1] = (unsigned char)(local.tm_mon + 1);
    out7[2] = (unsigned char)local.tm_mday;
    out7[3] = (unsigned char)local.tm_hour;
    out7[4] = (unsigned char)local.tm_min;
    out7[5] = (unsigned char)local.tm_sec;
    out7[6] = (unsigned char)(signed char)ZoneOffsetQuarters(local, utc);
}

void SetIsoVolumeDate(unsigned char* out17, int64_t t)
{
    struct tm local, utc;
    SplitTime(t, &local, &utc);
    char text[96];
    snprintf(text, sizeof text, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d00", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Copies the 14 date digits and the two zeros for hundredths, without the terminator; byte 16
    // takes the zone offset.
    memcpy(out17, text, 16);
    out17[16] = (unsigned char)(signed char)ZoneOffsetQuarters(local, utc);
}

// The builder lives inside the try block, so it is destroyed before a message is added to errors.
// Exceptions of other types pass through to the caller.
int BuildIsoImage(COutputImageStorage* writer, const char* folder, const CIsoImageOptions* options,
                  const eltorito_boot_entry_info* bootEntry, COutputImageStorage* previousSession,
                  KStringArray* errors)
{
    KString message;
    try {
        CIsoImageOptions defaults;
        CIsoImageBuilder builder(writer, options ? *options : defaults, bootEntry, previousSession);
        builder.Build(folder);
        return 1;
    } catch (const CIsoImageError& error) {
        message = error.GetMessage();
    } catch (const std::bad_alloc&) {
        message = "Not enough memory\n";
    }
    if (errors)
        errors->SetAtGrow(errors->GetCount(), message);
    return 0;
}

CIsoImageBuilder::CIsoImageBuilder(COutputImageStorage* writer, const CIsoImageOptions& options,
                                   const eltorito_boot_entry_info* bootEntry, COutputImageStorage* previousSession)
    : m_writer(writer), m_previous(previousSession), m_options(options)
{
    // The structure is copied, but its bootImagePath still points at the caller's text, which has
    // to outlive the build.
    if (bootEntry)
        m_bootEntries.push_back(*bootEntry);
}

CIsoImageBuilder::~CIsoImageBuilder() {}

void CIsoImageBuilder::Build(const char* folder)
{
    m_writer->SetNextExtent(m_writer->GetStartSector());
    // The root's own entry; its dates come from the folder itself.
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        RaiseIsoImageError("Can't scan directory %s\n", folder);
    m_root.reset(new CIsoDirNode);
    CIsoDirNode* root = m_root.get();
    // The root is its own parent, so its ".." record and its parent number in the path table refer
    // to the root itself.
    root->parent = root;
    root->wholeName = folder;
    ReadStatus(folder, &m_rootStatus);
    root->device = m_rootStatus.device;
    root->inode = m_rootStatus.inode;
    root->self = new CIsoDirEntry;
    // No parent directory lists the root, so m_rootEntry owns this entry while the node only
    // points at it.
    m_rootEntry.reset(root->self);
    root->self->isoFlags = iso::kFlagDirectory;
    root->self->status = m_rootStatus;
    root->self->dirNode = root;
    root->self->holder = root;
    SetIsoDirectoryDate(root->self->date, m_rootStatus.mtime);
    ScanFolder(root, folder);

    SortTree(root);
    m_pathTableSectors = iso::SectorsFor(m_pathTableSize);
    // Rounds an odd number of sectors up to even: 1 becomes 2, and 2 stays.
    m_pathTableSectors += m_pathTableSectors & 1;

    // The order of this list is the order on the disc, since both the size and the write pass
    // follow it.
    m_fragments.push_back({&CIsoImageBuilder::SizeSystemArea, nullptr, &CIsoImageBuilder::WriteSystemArea});
    m_fragments.push_back({&CIsoImageBuilder::SizeOneSector, &CIsoImageBuilder::GeneratePrimaryDescriptor,
                           &CIsoImageBuilder::WritePrimaryDescriptor});
    m_fragments.push_back({&CIsoImageBuilder::SizeOneSector, nullptr, &CIsoImageBuilder::WriteTerminator});
    m_fragments.push_back({&CIsoImageBuilder::SizeOneSector, nullptr, &CIsoImageBuilder::WriteZeroSector});
    m_fragments.push_back({&CIsoImageBuilder::SizePathTables, &CIsoImageBuilder::GeneratePathTables,
                           &CIsoImageBuilder::WritePathTables});
    m_fragments.push_back({&CIsoImageBuilder::SizeDirectories, nullptr, &CIsoImageBuilder::WriteDirectories});
    // File data has no size step: its sectors are reserved while generating, when the directories
    // already have their extents.
    m_fragments.push_back({nullptr, &CIsoImageBuilder::GenerateFileData, &CIsoImageBuilder::WriteFileData});
    RunFragments();
}

void CIsoImageBuilder::RunFragments()
{
    // Every size is fixed before the first byte goes out, so the descriptor
    // can state the volume's final size.
    m_writer->SetNextExtent(m_writer->GetStartSector());
    for (const Fragment& f : m_fragments)
        if (f.size)
            (this->*f.size)();
    for (const Fragment& f : m_fragments)
        if (f.generate)
            (this->*f.generate)();
    // Padding joins only now because its size depends on where the file data ends; in the size
    // loop above it would have been placed ahead of the files.
    m_fragments.push_back({&CIsoImageBuilder::SizeEndPadding, nullptr, &CIsoImageBuilder::WriteEndPadding});
    SizeEndPadding();
    for (const Fragment& f : m_fragments)
        if (f.write)
            (this->*f.write)();
}
