// Directory listings: fetching them (compressed ZLIB_LIST where the server
// offers it, else LIST) into private temporary files, and parsing Unix- and
// DOS-style listing lines.
#include "transfer/net/FTPClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/Clock.h"
#include "foundation/FdIO.h"
#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "transfer/net/ListingReader.h"

namespace {

// Clock value that listing years are worked out against; 0 means the real clock is read. It is
// atomic, so SetListingNow may run on one thread while a listing is parsed on another.
std::atomic<int64_t> g_listingNow{0};

// One blank-separated token of a listing line and where it starts.
struct Token {
    // Points into the parsed line, which is not cut at the token's end: length marks the end, and
    // the line must outlive the token.
    const char* start;
    int length;
};

// The first maxTokens tokens of line; runs of blanks separate.
int Tokenize(const char* line, Token* tokens, int maxTokens)
{
    int count = 0;
    const char* p = line;
    // Stopping at maxTokens leaves the rest of the line unsplit, so a full result means "at least
    // this many". RestOfLine relies on this to take a name containing blanks from its first token
    // onward.
    while (count < maxTokens) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        tokens[count].start = start;
        tokens[count].length = int(p - start);
        ++count;
    }
    return count;
}

KString TokenText(const Token& t)
{
    KString s;
    s.AssignBytes(t.length, t.start);
    return s;
}

// Reads leading digits only and stops at the first other character or at the token's end, so a
// token without leading digits gives 0.
uint64_t TokenNumber(const Token& t)
{
    uint64_t value = 0;
    for (int i = 0; i < t.length && t.start[i] >= '0' && t.start[i] <= '9'; ++i)
        value = value * 10 + uint64_t(t.start[i] - '0');
    return value;
}

// The text from a token to the end of the line, trailing blanks cut: names
// keep their own runs of blanks.
KString RestOfLine(const Token& t)
{
    // Copies to the end of the whole line, not to the end of the token; t.length is deliberately
    // left out.
    KString s = t.start;
    s.TrimRight(" \t");
    return s;
}

// A Unix mode text: a kind letter and nine permission letters, optionally
// followed by an ACL ('+'), security label ('.') or attribute ('@') marker.
bool IsUnixMode(const Token& t)
{
    if (t.length == 10)
        return true;
    return t.length == 11 && (t.start[10] == '+' || t.start[10] == '.' || t.start[10] == '@');
}

// Gives 1 to 12 for an English three-letter month in either case, and 0 for anything else. Callers
// must treat 0 as "unknown month".
int MonthOfName(const Token& t)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (t.length != 3)
        return 0;
    for (int m = 0; m < 12; ++m) {
        if (StringCompareNoCaseN(t.start, kMonths[m], 3) == 0)
            return m + 1;
    }
    return 0;
}

// Both users of the current time go through here, so a value set by SetListingNow governs the
// guessed month as well as the guessed year.
int64_t ListingNow()
{
    int64_t now = g_listingNow.load();
    return now ? now : GetTime64();
}

// Unix listings give "Mon DD HH:MM" for the last six months: the year is the
// latest one in which that moment is not in the future (a day of slack for
// clocks and time zones).
int YearOfRecentEntry(int month, int day, int hour, int minute)
{
    CSystemTime now;
    now.FromTimeT(ListingNow());
    int year = now.year;
    // Packs the moment into one number of minutes so that a single comparison orders it. Counting
    // 32 days to a month keeps the order right because no day exceeds 31; the result is not a real
    // duration.
    long entry = ((month * 32L + day) * 24 + hour) * 60 + minute;
    long current = ((now.month * 32L + now.day + 1) * 24 + now.hour) * 60 + now.minute;
    // With now at 10 March 12:00, the current side counts as day 3*32+11 = 107. An entry of 11
    // March 09:00 is also day 107 but earlier in it, so it keeps this year; 5 November is day 357,
    // so it belongs to last year.
    return entry > current ? year - 1 : year;
}

// Reads the fields by position: mode 0, size 4, month 5, day 6, clock or year 7, name from 8 on.
// Returns false before touching entry when the line has fewer than nine tokens or no mode text.
bool ParseUnixLine(const Token* tokens, int count, CFTPclient::CFileInfo* entry, KString* name)
{
    if (count <= 8 || !IsUnixMode(tokens[0]))
        return false;
    entry->folder = tokens[0].start[0] == 'd';
    entry->link = tokens[0].start[0] == 'l';
    entry->size = TokenNumber(tokens[4]);
    entry->time.day = uint16_t(atoi(TokenText(tokens[6])));
    int month = MonthOfName(tokens[5]);
    KString timeOrYear = TokenText(tokens[7]);
    // A colon tells the two date forms apart: "14:30" is a clock time whose year must be worked
    // out, "2021" is the year itself and leaves the time of day at its reset value.
    int colon = timeOrYear.Find(':');
    if (colon >= 0) {
        entry->time.hour = uint16_t(atoi(timeOrYear.Left(colon)));
        entry->time.minute = uint16_t(atoi(timeOrYear.Mid(colon + 1)));
        // An unrecognised month name takes the current month here, since the year cannot be worked
        // out from month 0. In the form with a year the month stays 0.
        if (month == 0) {
            CSystemTime now;
            now.FromTimeT(ListingNow());
            month = now.month;
        }
        entry->time.year = uint16_t(YearOfRecentEntry(month, entry->time.day, entry->time.hour, entry->time.minute));
    } else {
        entry->time.year = uint16_t(atoi(timeOrYear));
    }
    entry->time.month = uint16_t(month);
    *name = RestOfLine(tokens[8]);
    return true;
}

// Reads date, time, size or "<DIR>", and name by position, for example "01-15-24 03:05PM <DIR>
// docs". Only the token count can reject a line; a date or time of another shape leaves its fields
// at their reset values.
bool ParseDosLine(const Token* tokens, int count, CFTPclient::CFileInfo* entry, KString* name)
{
    if (count <= 3)
        return false;
    KString sizeText = TokenText(tokens[2]);
    entry->folder = StringCompareNoCase(sizeText, "<DIR>") == 0;
    entry->size = entry->folder ? 0 : TokenNumber(tokens[2]);
    KStringArray date;
    TokenText(tokens[0]).Split(date, '-');
    if (date.GetSize() == 3) {
        entry->time.month = uint16_t(atoi(date[0]));
        entry->time.day = uint16_t(atoi(date[1]));
        int year = atoi(date[2]);
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950. A four-digit year
        // passes unchanged.
        if (year <= 99)
            year += year > 49 ? 1900 : 2000;
        entry->time.year = uint16_t(year);
    }
    KStringArray clock;
    TokenText(tokens[1]).Split(clock, ':');
    if (clock.GetSize() == 2) {
        int hour = atoi(clock[0]);
        entry->time.minute = uint16_t(atoi(clock[1].Left(2)));
        // Four characters after the colon mean minutes plus a half-day mark. "03:05PM" splits into
        // 3 and "05PM", giving 3 % 12 + 12 = 15; "12:10AM" gives 0. A 24-hour "14:30" has only two
        // and keeps its hour.
        if (clock[1].GetLength() == 4) {
            KString half = clock[1].Mid(2);
            // 12 AM is midnight, 12 PM noon.
            if (StringCompareNoCase(half, "PM") == 0)
                hour = hour % 12 + 12;
            else if (StringCompareNoCase(half, "AM") == 0)
                hour = hour % 12;
        }
        entry->time.hour = uint16_t(hour);
    }
    *name = RestOfLine(tokens[3]);
    return true;
}

// Inflates a compressed listing file into another, refusing more than
// limit bytes of output. 1/0.
int InflateBounded(const char* source, const char* target, uint64_t limit)
{
    CFd in(::open(source, O_RDONLY | O_CLOEXEC));
    CFd out(::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    bool ok = in.IsOpen() && out.IsOpen() && inflateInit(&zs) == Z_OK;
    // The && chain reaches inflateInit only when both files are open, so ok at this point tells
    // exactly whether there is a zlib state to release, whatever happens to ok later.
    bool initialised = ok;
    std::unique_ptr<unsigned char[]> input(new unsigned char[65536]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[65536]);
    uint64_t total = 0;
    int status = Z_OK;
    // The outer loop refills the input buffer; the inner one keeps inflating until that input is
    // used up, because one block of input can expand to many blocks of output.
    while (ok && status != Z_STREAM_END) {
        ssize_t n = ReadSome(in.Get(), input.get(), 65536);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;  // an unfinished stream (sync flushes) ends with the file
        zs.next_in = input.get();
        zs.avail_in = unsigned(n);
        while (ok && zs.avail_in > 0 && status != Z_STREAM_END) {
            zs.next_out = output.get();
            zs.avail_out = 65536;
            status = inflate(&zs, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                ok = false;
                break;
            }
            size_t produced = 65536 - zs.avail_out;
            total += produced;
            // The limit is tested before the write, so the block that crosses it never reaches the
            // disk. Limiting the compressed size alone would not do, as a small stream can inflate
            // to a huge one.
            if (total > limit || !WriteFully(out.Get(), output.get(), produced))
                ok = false;
            // zlib uses Z_BUF_ERROR for "no progress possible", which is not fatal. Leaving the
            // inner loop lets the next read supply more input and prevents spinning here.
            if (status == Z_BUF_ERROR && produced == 0)
                break;
        }
    }
    if (initialised)
        inflateEnd(&zs);
    in.Reset();
    // Closing can report a write error that earlier writes did not, so its result counts towards
    // success.
    if (!out.Close())
        ok = false;
    // A failed run leaves no partial target behind, so callers need not remove it.
    if (!ok)
        ::unlink(target);
    return ok ? 1 : 0;
}

}  // namespace

// Fixes the time used for dating entries; 0 goes back to the real clock. It holds for the whole
// process, not for one client.
void CFTPclient::SetListingNow(int64_t now)
{
    g_listingNow.store(now);
}

void CFTPclient::ClearFileList(CFileList* list)
{
    if (list)
        list->RemoveAll(1);
}

int CFTPclient::ParseListLine(const char* line, CFileInfo* entry, int* form)
{
    return ParseListLineEx(line, entry, form, LIST_FILES | LIST_FOLDERS | LIST_DOT_FOLDERS, nullptr);
}

// Tries the Unix form first, then DOS, and applies flags to whatever was recognised. Returns 1
// only for an entry the caller should keep; 0 covers unreadable and filtered lines alike, and
// entry may then be partly filled.
int CFTPclient::ParseListLineEx(const char* line, CFileInfo* entry, int* form, int flags, const KString* prefix)
{
    *entry = CFileInfo();
    if (!line)
        return 0;
    Token tokens[9];
    int count = Tokenize(line, tokens, 9);
    KString name;
    int lineForm;
    // The ninth token stands for "more than eight".
    if (ParseUnixLine(tokens, count, entry, &name))
        lineForm = FORM_UNIX;
    else if ((*entry = CFileInfo(), ParseDosLine(tokens, count, entry, &name)))
        lineForm = FORM_DOS;
    else
        return 0;
    // Set before the filters, so a line that is recognised but unwanted still reports its form. An
    // unrecognised line leaves the caller's value alone.
    if (form)
        *form = lineForm;
    if (name.IsEmpty())
        return 0;
    // Either folder flag admits folders; "." and ".." need LIST_DOT_FOLDERS, which the next test
    // enforces.
    if (entry->folder ? !(flags & (LIST_FOLDERS | LIST_DOT_FOLDERS)) : !(flags & LIST_FILES))
        return 0;
    if (entry->folder && !(flags & LIST_DOT_FOLDERS) && (name == "." || name == ".."))
        return 0;
    // Joined without a separator, so the prefix has to bring its own.
    entry->name = prefix ? *prefix + name : name;
    return 1;
}

// Entries are added as lines are read, so list keeps those before the failing point when the
// result is not LISTING_OK. Lines that yield no entry, such as "total 12", are skipped without an
// error.
int CFTPclient::ReadListingFile(const char* path, CFileList* list, int* form, int flags, const KString* prefix)
{
    CFd fd(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd.IsOpen())
        return LISTING_UNREADABLE;
    struct stat st;
    // Refuses an oversized file before any parsing. If fstat fails, the reader's own limit still
    // applies.
    if (::fstat(fd.Get(), &st) == 0 && uint64_t(st.st_size) > MAX_LISTING_BYTES)
        return LISTING_TOO_LARGE;
    CListingLineReader reader(fd.Get(), MAX_LISTING_BYTES, MAX_LISTING_LINE);
    KString line;
    int read;
    while ((read = reader.Next(&line)) == CListingLineReader::LINE) {
        line.TrimRight("\r\n");
        std::unique_ptr<CFileInfo> entry(new CFileInfo);
        // The list takes over the pointer only for a kept entry; otherwise unique_ptr frees it at
        // the end of the pass.
        if (ParseListLineEx(line, entry.get(), form, flags, prefix))
            list->Add(entry.release());
    }
    switch (read) {
    case CListingLineReader::END: return LISTING_OK;
    case CListingLineReader::TOO_LARGE: return LISTING_TOO_LARGE;
    case CListingLineReader::LINE_TOO_LONG: return LISTING_LINE_TOO_LONG;
    default: return LISTING_UNREADABLE;
    }
}

// On success listingPath names a temporary file that the caller must unlink; on failure it is not
// set.
int CFTPclient::FetchListing(KString* listingPath)
{
    KString packed = MakeTempFileName(nullptr);
    KString plain = MakeTempFileName(nullptr);
    if (packed.IsEmpty() || plain.IsEmpty())
        return 0;
    // Doubles as memory: it takes the result of the transfer, so after one failed compressed
    // attempt later calls go straight to LIST while it stays 0.
    if (m_compressedListing != 0) {
        CFTPTransferInfo info(CFTPTransferInfo::MODE_ZLIB_LIST);
        info.maxBytes = MAX_LISTING_BYTES;
        m_compressedListing = Transfer("", packed, &info);
        // A listing that arrived but cannot be unpacked ends the call with an error; LIST is the
        // fallback only for a failed transfer.
        if (m_compressedListing && !InflateBounded(packed, plain, MAX_LISTING_BYTES)) {
            ::unlink(packed);
            m_replyLog.Add("The compressed listing could not be unpacked");
            NoteFailure("ZLIB_LIST", "the compressed listing could not be unpacked, or it is larger than the "
                                     "program accepts");
            return 0;
        }
        if (!m_compressedListing)
            ClearReplyLog();
        ::unlink(packed);
        if (m_compressedListing) {
            *listingPath = plain;
            return 1;
        }
    }
    CFTPTransferInfo info(CFTPTransferInfo::MODE_LIST);
    info.maxBytes = MAX_LISTING_BYTES;
    if (!Transfer("", plain, &info)) {
        ::unlink(plain);
        return 0;
    }
    *listingPath = plain;
    return 1;
}

// Runs the whole sequence: fetch into a temporary file, parse it, delete it, then turn a read
// failure into a note for the user.
int CFTPclient::ListDirectory(CFileList* list, int* form, int flags)
{
    m_listingRefused = 0;
    KString prefix;
    if (flags & LIST_WITH_PATH)
        prefix = GetCurrentDir();
    // Clearing comes before the fetch, so a failed listing leaves the list empty. Without
    // LIST_CLEAR new entries are appended.
    if (flags & LIST_CLEAR)
        ClearFileList(list);
    KString path;
    if (!FetchListing(&path))
        return 0;
    int read = ReadListingFile(path, list, form, flags, prefix.IsEmpty() ? nullptr : &prefix);
    ::unlink(path);
    if (read == LISTING_OK)
        return 1;
    KString cause;
    if (read == LISTING_TOO_LARGE)
        cause.Format("the listing is larger than %I64u bytes", MAX_LISTING_BYTES);
    else if (read == LISTING_LINE_TOO_LONG)
        cause.Format("the listing holds a line longer than %d bytes", int(MAX_LISTING_LINE));
    else
        cause = "the listing could not be read";
    AddNote(cause);
    NoteFailure("LIST", cause);
    return 0;
}
