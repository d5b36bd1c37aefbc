/*
 * Reads record files into a table of string arrays, edits it in memory and writes it back.
 * CDBParser yields one field array per ReadRecord: mode 2 splits a line at '&', mode 1 gathers the
 * lines under a [section] header. CStructuredDatabase pads these arrays to m_fieldCount and owns
 * them in m_records. Mode 2 lines with too many fields wait in m_keptLines, each tied by pointer
 * to the record behind it, so code that frees a record must also mend those pointers. Walks share
 * the list's one current position: Save, GetRecord or a removal disturbs a GetFirst/GetNext loop
 * in progress.
 */
#include "foundation/RecordFile.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "foundation/SafeFileWriter.h"
#include "foundation/TextLineReader.h"

// ---------------------------------------------------------------------------
// CDBParser

CDBParser::CDBParser(const char* path) : m_path(path), m_file(nullptr), m_mode(0), m_readError(0) {}

CDBParser::~CDBParser()
{
    Close();
}

int CDBParser::IsSectionHeader(const KString& line)
{
    // The length test also keeps line[length - 1] in bounds for an empty line. "[]" counts as a
    // header with an empty name.
    int length = line.GetLength();
    return length >= 2 && line[0] == '[' && line[length - 1] == ']';
}

int CDBParser::ReadLine(KString& line)
{
    int result = ReadTextLine(m_file, line);
    if (result < 0) {
        // A failure looks like the end of the file to the reading loops; only this flag, read
        // through HadReadError, tells the two apart.
        m_readError = 1;
        return 0;
    }
    return result;
}

int CDBParser::Open(int mode)
{
    Close();
    if (mode != 1 && mode != 2) {
        errno = EINVAL;
        return 0;
    }
    m_file = fopen(m_path, "re");
    if (!m_file)
        return 0;
    m_mode = mode;
    // Cleared before the scan below, so that a read error during the scan is still on record
    // although Open returns 1.
    m_readError = 0;
    m_section.Empty();
    m_pendingSection.Empty();
    // Lines in front of the first header belong to no section and are skipped. The header found
    // here waits in m_pendingSection for the first ReadRecord.
    if (mode == 1) {
        KString line;
        while (ReadLine(line)) {
            if (IsSectionHeader(line)) {
                m_pendingSection = line.Mid(1, line.GetLength() - 2);
                break;
            }
        }
    }
    return 1;
}

void CDBParser::SplitRecordLine(const KString& line, KStringArray& fields)
{
    const char* text = line;
    int length = line.GetLength();
    if (length == 0)
        return;
    int start = 0;
    for (int i = 0; i <= length; ++i) {
        // The step at i == length closes the last field, so "a&&b" gives "a", "", "b" and "a&"
        // gives "a", "". An empty line has already returned with no fields at all.
        if (i == length || text[i] == '&') {
            KString field;
            field.AssignBytes(i - start, text + start);
            fields.SetAtExtend(fields.GetSize(), field);
            start = i + 1;
        }
    }
}

// Returns 1 with a record, -1 when no more can be read and 0 when no file is open. The array is
// emptied first, so a caller may pass the same one again.
int CDBParser::ReadRecord(KStringArray& fields)
{
    fields.SetSize(0);
    if (!m_file)
        return 0;

    KString line;
    if (m_mode == 2) {
        if (!ReadLine(line))
            return -1;
        SplitRecordLine(line, fields);
        return 1;
    }

    // Sections. A header directly followed by another header (or by the end)
    // has no values; it is passed over so that the sections behind it are
    // still read.
    for (;;) {
        // A section's end is only seen by reading the next header, so that name is carried over to
        // the next pass. With "[A]", "[B]", "x" the first pass finds A empty and the second
        // returns "x" under B.
        m_section = m_pendingSection;
        m_pendingSection.Empty();
        int sawHeader = 0;
        while (ReadLine(line)) {
            if (IsSectionHeader(line)) {
                m_pendingSection = line.Mid(1, line.GetLength() - 2);
                sawHeader = 1;
                break;
            }
            if (line.GetLength() > 0)
                fields.SetAtExtend(fields.GetSize(), line);
        }
        // A read error in mid-section also gets here with the values read so far, so a caller must
        // check HadReadError before it relies on the last record.
        if (fields.GetSize() > 0)
            return 1;
        if (!sawHeader)
            return -1;
    }
}

void CDBParser::Close()
{
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
}

// ---------------------------------------------------------------------------
// CStructuredDatabase

CStructuredDatabase::CStructuredDatabase(const char* path, int mode, unsigned fieldCount, int load)
    : m_path(path), m_mode(mode), m_fieldCount(fieldCount)
{
    // The result is dropped: after a failed load the object exists with an empty table.
    if (load)
        CStructuredDatabase::Load();
}

CStructuredDatabase::~CStructuredDatabase()
{
    m_records.RemoveAll(1);
}

int CStructuredDatabase::Load()
{
    CDBParser parser(m_path);
    if (!parser.Open(m_mode))
        return 0;

    // Read into a new list first: a file that cannot be read to its end must
    // not replace the table (a later save would cut the file short).
    ClassLinkList2<KStringArray> records;
    std::vector<CKeptLine> kept;
    size_t unanchored = 0;  // kept lines still waiting for the record behind them
    // Always one array ahead of the list: a stored array is replaced by a new one, a refused one
    // is filled again, and the spare is deleted after the loop.
    KStringArray* fields = new KStringArray;
    while (parser.ReadRecord(*fields) == 1) {
        if ((unsigned)fields->GetSize() > m_fieldCount) {
            if (m_mode == 2) {
                // Too many fields: the line goes back as it was.
                KString line;
                for (int i = 0; i < fields->GetSize(); ++i) {
                    if (i)
                        line += "&";
                    line += fields->GetAt(i);
                }
                kept.push_back(CKeptLine{nullptr, line});
            }
            continue;
        }
        // Short records are padded with empty fields: with a field count of 3, "d" becomes "d",
        // "", "".
        while ((unsigned)fields->GetSize() < m_fieldCount)
            fields->SetAtExtend(fields->GetSize(), "");
        records.Add(fields);
        // Ties the lines kept since the last stored record to this one. Lines with no record
        // behind them keep a null pointer.
        for (; unanchored < kept.size(); ++unanchored)
            kept[unanchored].before = fields;
        fields = new KStringArray;
    }
    delete fields;
    int readError = parser.HadReadError();
    parser.Close();
    if (readError) {
        records.RemoveAll(1);
        return 0;
    }

    m_records.RemoveAll(1);
    // Moves the arrays themselves, not copies, so the pointers in kept still name the right
    // records after the swap.
    while (KStringArray* record = records.GetFirst()) {
        records.Remove(record, 0);
        m_records.Add(record);
    }
    m_keptLines.swap(kept);
    return 1;
}

int CStructuredDatabase::Save()
{
    m_lastError.Empty();

    // Refuse what the format cannot hold instead of writing a file that reads
    // back differently.
    int recordNumber = 0;
    for (KStringArray* record = m_records.GetFirst(); record; record = m_records.GetNext()) {
        ++recordNumber;
        for (int i = 0; i < record->GetSize(); ++i) {
            const char* field = record->GetAt(i);
            const char* problem = nullptr;
            if (strpbrk(field, "\r\n"))
                problem = "a line break";
            else if (m_mode == 2 && strchr(field, '&'))
                problem = "the field separator '&'";
            if (problem) {
                m_lastError.Format("Record %d of \"%s\": field %d holds %s, which a record file cannot store",
                                   recordNumber, (const char*)m_path, i + 1, problem);
                errno = EINVAL;
                return 0;
            }
        }
    }

    // Indexes are added in ascending order, so several lines kept in front of one record are
    // written in their file order.
    std::unordered_map<const KStringArray*, std::vector<size_t> > keptBefore;
    std::vector<char> written(m_keptLines.size(), 0);
    for (size_t i = 0; i < m_keptLines.size(); ++i)
        if (m_keptLines[i].before)
            keptBefore[m_keptLines[i].before].push_back(i);

    CSafeFileWriter writer;
    if (!writer.Open(m_path)) {
        // Saved at once, because building the message may change errno, which the caller is meant
        // to see.
        int error = errno;
        m_lastError.Format("Cannot write \"%s\": %s", (const char*)m_path, strerror(error));
        errno = error;
        return 0;
    }
    for (KStringArray* record = m_records.GetFirst(); record; record = m_records.GetNext()) {
        auto found = keptBefore.find(record);
        if (found != keptBefore.end()) {
            for (size_t index : found->second) {
                writer.WriteText(m_keptLines[index].line);
                writer.WriteText("\n");
                written[index] = 1;
            }
        }
        for (int i = 0; i < record->GetSize(); ++i) {
            if (m_mode == 2 && i)
                writer.WriteText("&");
            writer.WriteText(record->GetAt(i));
            if (m_mode != 2)
                writer.WriteText("\n");
        }
        if (m_mode == 2)
            writer.WriteText("\n");
    }
    // Lines kept behind the last record, or in front of a record that is no
    // longer in the table.
    for (size_t i = 0; i < m_keptLines.size(); ++i) {
        if (!written[i]) {
            writer.WriteText(m_keptLines[i].line);
            writer.WriteText("\n");
        }
    }
    // The results of the single writes are not looked at; success is decided here.
    if (!writer.Commit()) {
        int error = errno;
        m_lastError.Format("Cannot write \"%s\": %s", (const char*)m_path, strerror(error));
        errno = error;
        return 0;
    }
    return 1;
}

KStringArray* CStructuredDatabase::GetFirst()
{
    return m_records.GetFirst();
}

KStringArray* CStructuredDatabase::GetNext()
{
    return m_records.GetNext();
}

// On 1 the table owns the record and will delete it; on 0 it stays the caller's. Lines kept at the
// end of the file are still written behind records added later.
int CStructuredDatabase::Add(KStringArray* record)
{
    if (!record || (unsigned)record->GetSize() != m_fieldCount)
        return 0;
    m_records.Add(record);
    return 1;
}

int CStructuredDatabase::DeleteRecord(KStringArray* record)
{
    // Looks for the same object, not equal contents, and makes it the current one for
    // RemoveCurrent. A pointer that is not in the table is neither changed nor freed.
    KStringArray* item = m_records.GetFirst();
    while (item && item != record)
        item = m_records.GetNext();
    if (!item)
        return 0;
    m_records.RemoveCurrent(0);
    KStringArray* following = m_records.GetCurrent();
    // Lines kept in front of the deleted record move to the one now current, or to the end of the
    // file when there is none. A stale pointer could match a later record allocated at the same
    // address.
    for (CKeptLine& kept : m_keptLines)
        if (kept.before == record)
            kept.before = following;
    delete record;
    return 1;
}

int CStructuredDatabase::RemoveRecord(const KStringArray& record)
{
    for (KStringArray* item = m_records.GetFirst(); item; item = m_records.GetNext()) {
        if (item->GetSize() != record.GetSize())
            continue;
        int equal = 1;
        for (int i = 0; equal && i < item->GetSize(); ++i)
            equal = strcmp(item->GetAt(i), record.GetAt(i)) == 0;
        // Only the first equal record goes. The walk ends here because item has been deleted, and
        // so has the argument if it was that same object.
        if (equal)
            return DeleteRecord(item);
    }
    return 0;
}

int CStructuredDatabase::RemoveByField(int index, const char* text)
{
    if (index < 0 || !text)
        return 0;
    for (KStringArray* item = m_records.GetFirst(); item; item = m_records.GetNext()) {
        // The index counts from 0; a record too short to have that field does not match.
        if (index < item->GetSize() && strcmp(item->GetAt(index), text) == 0)
            return DeleteRecord(item);
    }
    return 0;
}

int CStructuredDatabase::GetRecordCount() const
{
    return m_records.GetCount();
}

KStringArray* CStructuredDatabase::GetRecord(int index)
{
    if (index < 0)
        return nullptr;
    // Walks from the front, so the cost grows with index; an index past the end gives null.
    KStringArray* record = m_records.GetFirst();
    for (int i = 0; record && i < index; ++i)
        record = m_records.GetNext();
    return record;
}

void CStructuredDatabase::RemoveAll()
{
    m_records.RemoveAll(1);
    // The records are gone but the kept lines are not: the next Save still writes them, behind
    // whatever has been added by then.
    for (CKeptLine& kept : m_keptLines)
        kept.before = nullptr;
}
