// The journal of unfinished backup runs.
#include "backupset/RunJournal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backupset/DirInfo.h"
#include "backupset/SetFolders.h"
#include "foundation/FileUtils.h"
#include "foundation/SafeFileWriter.h"
#include "foundation/TextLineReader.h"

namespace {

// Keeps a backup set's journal as sets of run names and of run and path pairs, filled by Load from
// a small tagged text file and written back whole by Save. The functions at the end each work on a
// journal object of their own: those that change something load, apply one change and save at
// once, the others only load and ask. Nothing stays in memory between these calls, so the file is
// the only state they share. The two name functions at the top reduce the name of a stored file to
// the run name that serves as key.
const char kJournalName[] = "unfinished.dat";
const char kRunTag[] = "RUN\t";
const char kCutTag[] = "CUT\t";
const char kAheadTag[] = "AHEAD\t";

KString JournalPath(const CDirInfo& set)
{
    return set.GetCatalogFilePath(kJournalName);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare clamps the count to the text's length, so a line shorter than the tag simply
    // differs.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// Strips from the right, so ".cat" has to go before the volume number can be seen:
// "c1_20270328_0230.zip.z001.cat" loses ".cat", then the three digits with ".z", and leaves
// "c1_20270328_0230.zip".
KString GetRunName(const char* archiveName)
{
    KString name(GetFileNamePart(archiveName ? archiveName : ""));
    int length = name.GetLength();
    if (length > 4 && StringCompareNoCase(name.GetText() + length - 4, ".cat") == 0)
        name.Truncate(length - 4);
    // ".z" and the volume number.
    length = name.GetLength();
    int digits = 0;
    while (digits < length && name[length - 1 - digits] >= '0' && name[length - 1 - digits] <= '9')
        digits++;
    // The length test keeps both index reads inside the name when it is little more than digits.
    if (digits > 0 && length - digits >= 2 && name[length - digits - 1] == 'z' && name[length - digits - 2] == '.')
        name.Truncate(length - digits - 2);
    return name;
}

KString GetRunOfStoredName(const char* name)
{
    KString text(name ? name : "");
    // Searching from the end finds the last match, so a ".zip" inside the set's own name does not
    // cut it short. Position 0 is left out: a run needs some text before ".zip".
    for (int at = text.GetLength() - 4; at > 0; --at) {
        if (StringCompareNoCaseN(text.GetText() + at, ".zip", 4) == 0 &&
            (at + 4 == text.GetLength() || text[at + 4] == '.'))
            return text.Left(at + 4);
    }
    return KString();
}

int CRunJournal::Load(const CDirInfo& set)
{
    m_Runs.clear();
    m_Ahead.clear();
    m_Cut.clear();
    m_Other.clear();
    KString path = JournalPath(set);
    if (path.IsEmpty())
        return 1;
    FILE* file = std::fopen(path, "re");
    // Only a file that does not exist counts as an empty journal; any other error must fail, or
    // the next Save would replace entries that were never read.
    if (!file)
        return errno == ENOENT ? 1 : 0;
    KString line;
    int r;
    while ((r = ReadTextLine(file, line)) == 1) {
        std::string text(line.GetText(), (size_t)line.GetLength());
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        // A tag without a name is no record; the line falls through to m_Other and is written back
        // unchanged.
        if (StartsWith(text, kRunTag) && text.size() > std::strlen(kRunTag)) {
            m_Runs.insert(text.substr(std::strlen(kRunTag)));
            continue;
        }
        if (StartsWith(text, kAheadTag) && text.size() > std::strlen(kAheadTag)) {
            m_Ahead.insert(text.substr(std::strlen(kAheadTag)));
            continue;
        }
        if (StartsWith(text, kCutTag)) {
            std::string rest = text.substr(std::strlen(kCutTag));
            // The first TAB ends the run name, and later ones belong to the path:
            // "CUT\tr.zip\ta\tb" gives run "r.zip" and path "a\tb".
            size_t tab = rest.find('\t');
            if (tab != std::string::npos && tab > 0 && tab + 1 < rest.size()) {
                m_Cut.insert(std::make_pair(rest.substr(0, tab), rest.substr(tab + 1)));
                continue;
            }
        }
        if (!text.empty())
            m_Other.push_back(text);
    }
    std::fclose(file);
    // A negative r is a read error rather than the end of the file; the sets then hold only the
    // lines read before it.
    return r < 0 ? 0 : 1;
}

int CRunJournal::Save(const CDirInfo& set) const
{
    KString path = JournalPath(set);
    if (path.IsEmpty())
        return 0;
    // A file that was already absent counts as success, since the result on disk is the same.
    if (m_Runs.empty() && m_Ahead.empty() && m_Cut.empty() && m_Other.empty())
        return RemoveFile(path) || !FileExists(path) ? 1 : 0;
    MakeFolderOfPath(path);
    CSafeFileWriter out;
    if (!out.Open(path))
        return 0;
    std::string text;
    for (const std::string& run : m_Runs)
        text += kRunTag + run + "\n";
    for (const std::string& run : m_Ahead)
        text += kAheadTag + run + "\n";
    for (const auto& cut : m_Cut)
        text += kCutTag + cut.first + "\t" + cut.second + "\n";
    // Unrecognised lines keep their order among themselves but move behind the known records.
    for (const std::string& other : m_Other)
        text += other + "\n";
    if (!out.Write(text.data(), text.size()))
        return 0;
    return out.Commit();
}

void CRunJournal::AddRun(const char* run)
{
    if (run && *run)
        m_Runs.insert(run);
}

void CRunJournal::RemoveRun(const char* run)
{
    if (run)
        m_Runs.erase(run);
}

void CRunJournal::AddRunAhead(const char* run)
{
    if (run && *run)
        m_Ahead.insert(run);
}

void CRunJournal::AddCutFile(const char* run, const char* path)
{
    // A line break would end the record; such names are never selected.
    if (run && *run && path && *path && !std::strpbrk(path, "\r\n"))
        m_Cut.insert(std::make_pair(std::string(run), std::string(path)));
}

void CRunJournal::RemoveCutFile(const char* run, const char* path)
{
    if (run && path)
        m_Cut.erase(std::make_pair(std::string(run), std::string(path)));
}

void CRunJournal::KeepOnlyRun(const char* keep)
{
    // Stored run names are never empty, so a null or empty keep matches none and clears both sets.
    std::string kept = keep ? keep : "";
    for (auto it = m_Runs.begin(); it != m_Runs.end();)
        it = *it == kept ? std::next(it) : m_Runs.erase(it);
    for (auto it = m_Cut.begin(); it != m_Cut.end();)
        it = it->first == kept ? std::next(it) : m_Cut.erase(it);
}

void CRunJournal::RenameRun(const char* run, const char* renamed)
{
    if (!run || !renamed || !*renamed)
        return;
    // The new name is entered only if the old one was there, so renaming never invents a record.
    if (m_Runs.erase(run))
        m_Runs.insert(renamed);
    if (m_Ahead.erase(run))
        m_Ahead.insert(renamed);
    // Renamed pairs are collected apart and inserted after the loop: were both names equal, an
    // insert during it would find the pair present, and the erase would then lose it.
    std::set<std::pair<std::string, std::string>> moved;
    for (auto it = m_Cut.begin(); it != m_Cut.end();) {
        if (it->first != run) {
            ++it;
            continue;
        }
        moved.insert(std::make_pair(std::string(renamed), it->second));
        it = m_Cut.erase(it);
    }
    m_Cut.insert(moved.begin(), moved.end());
}

int CRunJournal::IsRunUnfinished(const char* run) const
{
    return run && m_Runs.count(run) ? 1 : 0;
}

int CRunJournal::IsFileCut(const char* run, const char* path) const
{
    if (!run || !path)
        return 0;
    return m_Cut.count(std::make_pair(std::string(run), std::string(path))) ? 1 : 0;
}

int CRunJournal::IsUnfinishedAt(int64_t time) const
{
    for (const std::string& run : m_Runs) {
        // A run name without a valid stamp also yields NO_NAME_TIME; without the first test,
        // asking for that value would match such a run.
        if (time != NO_NAME_TIME && GetRunNameTime(run.c_str()) == time)
            return 1;
    }
    return 0;
}

namespace {

// A failed load ends here without saving, so a partly read journal never overwrites the file.
// Nothing is locked between load and save: of two overlapping changes, the later save would drop
// the other's.
template <class Change>
int ChangeJournal(const CDirInfo& set, Change change)
{
    CRunJournal journal;
    if (!journal.Load(set))
        return 0;
    change(journal);
    return journal.Save(set);
}

}  // namespace

int MarkRunBegun(const CDirInfo& set, const char* run)
{
    return ChangeJournal(set, [&](CRunJournal& j) { j.AddRun(run); });
}

int MarkRunAhead(const CDirInfo& set, const char* run)
{
    return ChangeJournal(set, [&](CRunJournal& j) { j.AddRunAhead(run); });
}

int MarkRunFinished(const CDirInfo& set, const char* run)
{
    // Both removals go into one save, so the file never shows the run finished while its ahead
    // entry remains.
    return ChangeJournal(set, [&](CRunJournal& j) {
        j.RemoveRun(run);
        j.ClearRunsAhead();
    });
}

int IsLocalArchiveBehind(const CDirInfo& set)
{
    CRunJournal journal;
    // An unreadable journal counts as behind, so doubt leads to the local archive not being used.
    return !journal.Load(set) || journal.HasRunAhead() ? 1 : 0;
}

int MarkFileCut(const CDirInfo& set, const char* run, const char* path)
{
    return ChangeJournal(set, [&](CRunJournal& j) { j.AddCutFile(run, path); });
}

int MarkFileWhole(const CDirInfo& set, const char* run, const char* path)
{
    // Removing a pair that is not entered changes nothing; when the last record goes, Save deletes
    // the file.
    return ChangeJournal(set, [&](CRunJournal& j) { j.RemoveCutFile(run, path); });
}

int IsRunUnfinishedAt(const CDirInfo& set, int64_t time)
{
    CRunJournal journal;
    journal.Load(set);
    return journal.IsUnfinishedAt(time);
}
