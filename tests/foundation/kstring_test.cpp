// KString: block sharing and copy-on-write, the formatter, search/replace/
// split helpers, case-insensitive comparisons and the integer parsers.
#include "foundation/KString.h"
#include "foundation/KStringArray.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Reads the share count in the block header. A plain block counts its holders, so 1 means a single
// owner; -1 marks a block that takes no part in counting, which the tests below expect of the
// static empty text and of pinned text.
int Refs(const KString& s) { return s.GetData()->refs.load(); }

// ---------------------------------------------------------------------------
// sharing, layout, empty text

TEST(KStringTest, HeaderSitsBeforeTextAndAllocationIsExact)
{
    KString s("abc");
    const KStringHeader* h = s.GetData();
    // One header past h is the first character, so the text pointer a KString gives out leads back
    // to its header by stepping one KStringHeader down.
    EXPECT_EQ(reinterpret_cast<const char*>(h + 1), s.GetText());
    EXPECT_EQ(h->length, 3);
    EXPECT_EQ(h->capacity, 6);  // n + 3 spare bytes
    EXPECT_EQ(Refs(s), 1);

    // Fits the spare room: appended in place.
    const char* before = s.GetText();
    // Length 3 plus 2 makes 5, within the capacity of 6, so the text pointer must stay the same.
    // The next append needs 8 and forces a new block with capacity 11.
    s += "de";
    EXPECT_EQ(s.GetText(), before);
    EXPECT_STREQ(s, "abcde");
    // Does not fit: a new block of exactly the new length (+3).
    s += "xyz";
    EXPECT_STREQ(s, "abcdexyz");
    EXPECT_EQ(s.GetData()->capacity, 8 + 3);
}

TEST(KStringTest, EmptyStringsShareOneStaticTextThatIsNeverWritten)
{
    // Each of these routes to an empty string must end on the same static text: default
    // construction, an empty or null source, a repeat count of zero, Release, a zero-length Left
    // and a Format that prints nothing. Comparing text pointers proves it, where comparing
    // contents would not.
    KString a, b(""), c(static_cast<const char*>(nullptr)), d('x', 0);
    KString e("xyz");
    e.Release();
    KString f = KString("abc").Left(0);
    KString g;
    g.Format("%s", "");
    for (const KString* s : {&b, &c, &d, &e, &f, &g})
        EXPECT_EQ(s->GetText(), a.GetText());
    EXPECT_EQ(Refs(a), -1);
    EXPECT_EQ(a.GetLength(), 0);

    // Copying the empty text and appending to the copy leaves the original
    // (and the shared text) untouched.
    KString copy = a;
    EXPECT_EQ(copy.GetText(), a.GetText());
    // The static text has capacity 0, so even one character cannot fit and the append has to take
    // a block of its own. A write in place would change the text of every empty string at once.
    copy += "more";
    EXPECT_STREQ(copy, "more");
    EXPECT_STREQ(a, "");
    EXPECT_EQ(Refs(a), -1);
    EXPECT_EQ(a.GetData()->capacity, 0);

    // Direct-buffer calls on the empty text write nothing into it.
    KString h;
    h.CloseText(0);
    h.PinText();
    h.Compact();
    EXPECT_EQ(h.GetText(), a.GetText());
    EXPECT_EQ(Refs(a), -1);
}

TEST(KStringTest, CopiesShareUntilOneChanges)
{
    KString a("shared text");
    KString b;
    b = a;
    EXPECT_EQ(a.GetText(), b.GetText());
    EXPECT_EQ(Refs(a), 2);

    // The text has 11 characters and room for 14, so the twelfth would fit. The copy is needed
    // purely because two strings hold the block. Afterwards b has given its share back and both
    // counts stand at 1.
    b += "x";
    EXPECT_STREQ(a, "shared text");
    EXPECT_STREQ(b, "shared textx");
    EXPECT_NE(a.GetText(), b.GetText());
    EXPECT_EQ(Refs(a), 1);
    EXPECT_EQ(Refs(b), 1);

    // Every in-place change must copy a shared block first.
    struct Case {
        const char* name;
        void (*change)(KString&);
        const char* want;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers of Case. The
    // entries mix changes that keep the length, shrink the text, grow it or replace it whole,
    // since each kind may reach the block by a different path.
    const Case cases[] = {
        {"SetAt", [](KString& s) { s.SetAt(0, 'S'); }, "Shared text"},
        {"MakeUpper", [](KString& s) { s.MakeUpper(); }, "SHARED TEXT"},
        {"Replace", [](KString& s) { s.Replace("text", "T"); }, "shared T"},
        {"ReplaceChar", [](KString& s) { s.Replace('e', 'E'); }, "sharEd tExt"},
        {"TrimRight", [](KString& s) { s.TrimRight('t'); }, "shared tex"},
        {"TrimLeft", [](KString& s) { s.TrimLeft('s'); }, "hared text"},
        {"Insert", [](KString& s) { s.Insert(0, '>'); }, ">shared text"},
        {"Truncate", [](KString& s) { s.Truncate(6); }, "shared"},
        {"OpenText", [](KString& s) { s.OpenText(20)[0] = 'X'; s.CloseText(-1); }, "Xhared text"},
        {"Format", [](KString& s) { s.Format("%d", 7); }, "7"},
        {"Assign", [](KString& s) { s = "other"; }, "other"},
    };
    // Each case starts with a fresh block held twice. Checking the original's count as well as its
    // text catches a change that copies the block correctly but forgets to give back the old
    // share.
    for (const Case& c : cases) {
        KString original("shared text");
        KString copy = original;
        c.change(copy);
        EXPECT_STREQ(copy, c.want) << c.name;
        EXPECT_STREQ(original, "shared text") << c.name;
        EXPECT_EQ(Refs(original), 1) << c.name;
    }
}

TEST(KStringTest, PinnedTextIsCopiedNotShared)
{
    KString a("pinned");
    // Pinning sets the count to -1, so a copy made now cannot join the block and gets its own with
    // count 1. Code that holds a raw pointer into a pinned text therefore shares it with no other
    // string.
    a.PinText();
    EXPECT_EQ(Refs(a), -1);
    KString b = a;
    KString c;
    c = a;
    EXPECT_NE(b.GetText(), a.GetText());
    EXPECT_NE(c.GetText(), a.GetText());
    EXPECT_STREQ(b, "pinned");
    EXPECT_EQ(Refs(b), 1);

    // A pinned target takes a copy of what it is assigned.
    KString d("source");
    // The reverse direction: an assignment usually takes a share of the source block, but a pinned
    // target copies the characters instead, so the count of d stays at 1.
    a = d;
    EXPECT_NE(a.GetText(), d.GetText());
    EXPECT_STREQ(a, "source");
    EXPECT_EQ(Refs(d), 1);

    // Once unpinned, the block is counted again and the next copy shares it.
    a.UnpinText();
    KString e = a;
    EXPECT_EQ(e.GetText(), a.GetText());
}

TEST(KStringTest, DirectBufferAccess)
{
    KString s("ab");
    KString keep = s;
    // OpenText does two jobs here: it separates s from keep, which holds the same block, and makes
    // room for 10 characters. The length stays 2 until CloseText is told otherwise.
    char* p = s.OpenText(10);
    EXPECT_GE(s.GetData()->capacity, 10);
    EXPECT_EQ(s.GetLength(), 2);  // content and length kept
    strcpy(p + 2, "cdef");
    // A length of -1 means that the text is measured up to its terminator: 2 kept characters plus
    // 4 written ones give 6. Without this call the length would still say 2.
    s.CloseText(-1);
    EXPECT_STREQ(s, "abcdef");
    EXPECT_EQ(s.GetLength(), 6);
    EXPECT_STREQ(keep, "ab");

    s.CloseText(3);
    EXPECT_STREQ(s, "abc");
    // A length beyond the block is cut to the capacity, never written past it.
    s.CloseText(1000);
    EXPECT_EQ(s.GetLength(), s.GetData()->capacity);

    KString t;
    // Here the length is set by the opening call itself, so no CloseText follows. The caller has
    // to fill all 5 characters and leave the terminator alone.
    memset(t.OpenTextWithLength(5), 'z', 5);
    EXPECT_STREQ(t, "zzzzz");
    t.Compact();
    EXPECT_EQ(t.GetData()->capacity, 5);
    EXPECT_STREQ(t, "zzzzz");
}

TEST(KStringTest, AssignmentFromOwnText)
{
    KString s("0123456789");
    // Source and target lie in the same block, so the characters from offset 4 on must be moved in
    // a way that allows overlap, and the block must not be freed before they are read.
    s = s.GetText() + 4;
    EXPECT_STREQ(s, "456789");
    // The source is the string's own text, whose terminator is the first byte an append
    // overwrites. The length to add must be taken beforehand: 6 plus 6 gives 12.
    s += s.GetText();
    EXPECT_STREQ(s, "456789456789");
    KString shared = s;
    s = s.GetText() + 6;  // shared block: the source must survive the swap
    EXPECT_STREQ(s, "456789");
    EXPECT_STREQ(shared, "456789456789");
    s = s;
    EXPECT_STREQ(s, "456789");
}

// Zero-length and null sources must empty the string without handing a null
// pointer to the C library, whatever state the block is in (the sanitizer
// build aborts on memmove(dst, nullptr, 0)).
TEST(KStringTest, ZeroLengthAssignmentsFromNullSources)
{
    // The four states a block can be in: the static empty text, a single owner, a block shared
    // with keep, and a pinned one. An assignment may take a different path for each.
    enum State { kEmpty, kOwn, kShared, kPinned };
    for (State state : {kEmpty, kOwn, kShared, kPinned}) {
        SCOPED_TRACE(state);
        KString keep("other holder");
        auto make = [&](State st) {
            KString s;
            if (st == kOwn || st == kPinned)
                s = "some text";
            if (st == kShared)
                s = keep;
            if (st == kPinned)
                s.PinText();
            return s;
        };
        // A null source must win over a positive count, and a zero or negative count must win over
        // the source. In the range call on "abc" the end lies before the start, which also gives
        // an empty result.
        std::vector<std::function<void(KString&)>> operations = {
            [](KString& s) { s.AssignBytes(0, nullptr); },
            [](KString& s) { s.AssignBytes(-3, nullptr); },
            [](KString& s) { s.AssignBytes(5, nullptr); },
            [](KString& s) { s.AssignBytes(0, ""); },
            [](KString& s) { s = static_cast<const char*>(nullptr); },
            [](KString& s) { s.AssignRange(nullptr, 1, 4); },
            [](KString& s) { s.AssignRange("abc", 3, 1); },
            [](KString& s) { s.JoinBuffers(nullptr, 0, nullptr, 0); },
        };
        for (size_t i = 0; i < operations.size(); ++i) {
            SCOPED_TRACE(i);
            // A new string for each operation, because the previous one has already left its
            // starting state.
            KString s = make(state);
            operations[i](s);
            EXPECT_EQ(s.GetLength(), 0);
            EXPECT_STREQ(s, "");
            s += "x";  // still a usable string
            EXPECT_STREQ(s, "x");
        }
        // Appending nothing keeps the text.
        KString s = make(state);
        // Built from the raw text on purpose: copying s itself would add a holder to its block and
        // so alter the state under test.
        KString before = s.GetText();
        s.AppendBytes(nullptr, 0);
        s.AppendBytes(nullptr, 7);
        s += static_cast<const char*>(nullptr);
        EXPECT_STREQ(s, before);
        EXPECT_STREQ(keep, "other holder");
    }
}

// ---------------------------------------------------------------------------
// formatting

TEST(KStringTest, FormatTable)
{
    // The result is held as a KString because the temporary that formats it is gone by the time
    // the loop reads the rows.
    struct Row {
        KString got;
        const char* want;
    };
    // Larger than 32 bits can hold. If a conversion took just the low half it would print
    // 705032704, so a cut-off argument shows up in the result.
    const uint64_t big = 5000000000ULL;
    const Row rows[] = {
        {KString().Format("%I64u", big), "5000000000"},
        {KString().Format("%I64d", static_cast<int64_t>(-1)), "-1"},
        {KString().Format("%I64d", -static_cast<int64_t>(big)), "-5000000000"},
        {KString().Format("%I64d", INT64_MIN), "-9223372036854775808"},
        {KString().Format("%I64u", static_cast<uint64_t>(-1)), "18446744073709551615"},
        {KString().Format("%I64x", static_cast<int64_t>(-1)), "ffffffffffffffff"},
        {KString().Format("%I64X", big), "12A05F200"},
        {KString().Format("%-12I64d|", static_cast<int64_t>(big)), "5000000000  |"},
        {KString().Format("%015I64u", big), "000005000000000"},
        // 64-bit values between 32-bit ones: every argument stays in its place.
        {KString().Format("%d %I64d %d", 1, INT64_MIN, 2), "1 -9223372036854775808 2"},
        {KString().Format("%I64u&%I64u&%u&%u&%s", big, static_cast<uint64_t>(7), 3u, 4u, "x"),
         "5000000000&7&3&4&x"},
        {KString().Format("%s%s_%u%I64u%u.tmp", "/p/", "dv", 12u, big, 9u), "/p/dv_1250000000009.tmp"},
        // A literal percent sign followed by "I64" is text, not a conversion.
        {KString().Format("100%%I64d"), "100%I64d"},
        {KString().Format("%d%%", -42), "-42%"},
        {KString().Format("%*d|%-*s|", 5, -3, 4, "ab"), "   -3|ab  |"},
        {KString().Format("%.3f %c %5.2s", 1.5, 'q', "xyz"), "1.500 q    xy"},
        {KString().Format("%s", ""), ""},
        // KString arguments arrive as their text.
        {KString().Format("[%s|%5s]", KString("ab"), KString("cd")), "[ab|   cd]"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(r.got, r.want);
}

TEST(KStringTest, FormatNeverWritesThroughPercentN)
{
    // A format taken from a language file must not be able to write memory:
    // "%n" takes its pointer argument and prints nothing.
    int written = 12345;
    const char* format = "a%nb%dc%hhn";
    KString s;
    // Both pointers must still be consumed although they print nothing. Otherwise %d would receive
    // the first pointer instead of 7 and the output would not be "ab7c".
    s.FormatArgs(format, &written, 7, &written);
    EXPECT_STREQ(s, "ab7c");
    EXPECT_EQ(written, 12345);
}

TEST(KStringTest, FormatLongResultsAreComplete)
{
    const std::string longText(100000, 'L');
    KString s("short");
    s.Format("[%s|%s|%I64u]", longText.c_str(), longText.c_str(), 5000000000ULL);
    const std::string want = "[" + longText + "|" + longText + "|5000000000]";
    // The expected length is 100000 twice, 10 digits and 4 brackets and bars, 200014 in all. The
    // capacity check shows that the finished block has the exact size plus 3, with no leftover
    // from estimating.
    ASSERT_EQ(s.GetLength(), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(s.GetText()), want);
    EXPECT_EQ(s.GetData()->capacity, s.GetLength() + 3);

    // Width and precision far beyond any estimate of the format's size.
    s.Format("%5000d|%.400f", -1, 1.0);
    // The number -1 is right-aligned in 5000 columns, so its sign is at index 4998 and its digit
    // at 4999. Then come the bar and "1." with 400 decimals, which is 402 characters.
    EXPECT_EQ(s.GetLength(), 5000 + 1 + 402);
    EXPECT_EQ(s[4998], '-');
    EXPECT_EQ(s[4999], '1');
}

TEST(KStringTest, FormatMayReadItsOwnText)
{
    // Small result, own block big enough to be reused.
    KString path;
    strcpy(path.OpenText(100), "/home/user");
    path.CloseText(-1);
    // The result would fit the block that the first argument points into. Writing it there
    // directly would overwrite the argument while it is being read, so the arguments have to be
    // read in full before the old text is replaced.
    path.Format("%s/%s", path.GetText(), "file");
    EXPECT_STREQ(path, "/home/user/file");
    // Offset 6 skips "/home/", so the second argument is "user/file", a pointer into the middle of
    // the same text.
    path.Format("%s-%s", path.GetText(), path.GetText() + 6);
    EXPECT_STREQ(path, "/home/user/file-user/file");

    // Long result that needs a new block.
    KString big(std::string(3000, 'b').c_str());
    // The result needs 6001 characters and the old block has about half of that. It must stay
    // alive until the output is complete, since both arguments point into it.
    big.Format("%s+%s", big.GetText(), big.GetText());
    EXPECT_EQ(std::string(big.GetText()), std::string(3000, 'b') + "+" + std::string(3000, 'b'));
}

TEST(KStringTest, ThousandsAndDoubles)
{
    struct Row {
        KString got;
        const char* want;
    };
    // Groups are counted from the right, so 999 gets no comma and 1000 gets its first. The largest
    // 64-bit value needs 20 digits and 6 commas, 26 characters, the most the integer form must
    // hold. The double form groups the whole part alone and leaves the sign outside the count.
    const Row rows[] = {
        {KString().FormatThousands(1234567ULL), "1,234,567"},
        {KString().FormatThousands(0ULL), "0"},
        {KString().FormatThousands(999ULL), "999"},
        {KString().FormatThousands(1000ULL), "1,000"},
        {KString().FormatThousands(5000000000ULL), "5,000,000,000"},
        {KString().FormatThousands(UINT64_MAX), "18,446,744,073,709,551,615"},
        {KString().FormatThousands(1234567.891, 2), "1,234,567.89"},
        {KString().FormatThousands(-1234.5, 1), "-1,234.5"},
        {KString(3.14159, 2), "3.14"},
        {KString(2.0, 0), "2"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(r.got, r.want);
}

// ---------------------------------------------------------------------------
// access and search

TEST(KStringTest, SubstringsClampTheirArguments)
{
    const KString abcd("abcd");
    struct Row {
        KString got;
        const char* want;
    };
    // A negative start moves to 0 but the count is kept, so Mid(-1, 2) gives "ab" and not "a". A
    // start at or past the end gives an empty string, as does a negative count; a count that is
    // too large stops at the end.
    const Row rows[] = {
        {abcd.Mid(5, 3), ""},     {abcd.Mid(4), ""},       {abcd.Mid(1, 2), "bc"},
        {abcd.Mid(-1, 2), "ab"},  {abcd.Mid(2), "cd"},     {abcd.Mid(1, 100), "bcd"},
        {abcd.Mid(1, -5), ""},    {abcd.Left(-2), ""},     {abcd.Left(2), "ab"},
        {abcd.Right(1), "d"},     {abcd.Right(-1), ""},    {abcd.Left(10), "abcd"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(r.got, r.want);
    // The whole string comes back as a shared copy.
    EXPECT_EQ(abcd.Right(10).GetText(), abcd.GetText());
    EXPECT_EQ(abcd.Mid(0, 4).GetText(), abcd.GetText());
}

TEST(KStringTest, FindAndFields)
{
    const KString s("a;b;;c");
    EXPECT_EQ(s.Find(';'), 1);
    EXPECT_EQ(s.Find(';', 2), 3);
    // A start past the end, 10 in a text of 6 characters, gives -1 instead of reading beyond the
    // text.
    EXPECT_EQ(s.Find('x', 10), -1);
    EXPECT_EQ(s.Find(";;"), 3);
    EXPECT_EQ(s.Find("b", 3), -1);
    EXPECT_EQ(s.FindLast(';'), 4);
    EXPECT_EQ(s.Find('z'), -1);

    EXPECT_STREQ(s.GetField(';', 0), "a");
    // Field 2 lies between the two adjacent separators and is empty. Field 4 does not exist and
    // yields the same result, so a caller cannot tell the two apart by the returned text.
    EXPECT_STREQ(s.GetField(';', 2), "");
    EXPECT_STREQ(s.GetField(';', 3), "c");
    EXPECT_STREQ(s.GetField(';', 4), "");
    EXPECT_STREQ(KString("k::v::w").GetField("::", 1), "v");

    EXPECT_TRUE(KString("-12").IsNumber());
    // An empty string counts as a number, so a caller that needs at least one digit has to test
    // the length too.
    EXPECT_TRUE(KString("").IsNumber());
    EXPECT_FALSE(KString("1.5").IsNumber());
    EXPECT_DOUBLE_EQ(KString("1,234.5").ToDouble(), 1234.5);
}

// ---------------------------------------------------------------------------
// changing operations

TEST(KStringTest, SplitKeepsEmptyPieces)
{
    KStringArray out;
    out.Add("old");
    // The pieces are appended, and the return value is the size of the array afterwards, not the
    // number of pieces: "old" plus "a", "", "b" and "" makes 5. The trailing comma yields the last
    // empty piece.
    EXPECT_EQ(KString("a,,b,").Split(out, ','), 5);
    ASSERT_EQ(out.GetSize(), 5);
    const char* want[] = {"old", "a", "", "b", ""};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(out[i], want[i]);

    KStringArray none;
    // An empty source adds nothing, unlike the empty piece that follows a trailing separator.
    EXPECT_EQ(KString().Split(none, ','), 0);
    EXPECT_EQ(none.GetSize(), 0);
    EXPECT_EQ(KString("plain").Split(',', none), 1);
}

TEST(KStringTest, Replace)
{
    KString s("aaaa");
    EXPECT_EQ(s.Replace("aa", "a"), 2);  // the search goes on behind the inserted text
    EXPECT_STREQ(s, "aa");

    KString t("x.y.z");
    EXPECT_EQ(t.Replace(".", "..."), 2);
    EXPECT_STREQ(t, "x...y...z");
    // An empty or null pattern matches nothing and returns 0, which also keeps the search from
    // standing still on a match of length zero. A null replacement, by contrast, is taken as empty
    // and deletes the matches.
    EXPECT_EQ(t.Replace("", "q"), 0);
    EXPECT_EQ(t.Replace(static_cast<const char*>(nullptr), "q"), 0);
    EXPECT_EQ(t.Replace("...", static_cast<const char*>(nullptr)), 2);
    EXPECT_STREQ(t, "xyz");
    EXPECT_EQ(t.Replace('y', 'y'), 0);
    EXPECT_EQ(t.Replace('y', '-'), 1);
    EXPECT_STREQ(t, "x-z");

    // Arguments taken from the string's own text.
    KString u("abcabc");
    // The pattern is "abc" and the replacement "c", both read from the text being rewritten. They
    // must keep their values through the change; each half then becomes "c".
    EXPECT_EQ(u.Replace(u.GetText() + 3, u.GetText() + 5), 2);
    EXPECT_STREQ(u, "cc");

    KString v("Hello HELLO hello!");
    v.ReplaceNoCase("hello", "bye");
    EXPECT_STREQ(v, "bye bye bye!");
}

TEST(KStringTest, TrimsSlashesAndRanges)
{
    struct Case {
        const char* in;
        void (*op)(KString&);
        const char* want;
    };
    // Edge cases to keep: a lone "/" survives slash removal, an empty path does not become "/"
    // when a slash is added, an insert position past the end means append, and setting a character
    // to 0 cuts the text there.
    const Case cases[] = {
        {"  a b  ", [](KString& s) { s.TrimLeft(); }, "a b  "},
        {"  a b  ", [](KString& s) { s.TrimRight(); }, "  a b"},
        {"\ta \t", [](KString& s) { s.TrimRight(); }, "\ta \t"},  // blanks only
        {"xxaxx", [](KString& s) { s.TrimLeft('x'); }, "axx"},
        {"path\r\n \t", [](KString& s) { s.TrimRight(" \t\r\n"); }, "path"},
        {"aaa", [](KString& s) { s.TrimRight('a'); }, ""},
        {"abc;", [](KString& s) { s.RemoveTrailingChar(';'); }, "abc"},
        {"abc", [](KString& s) { s.RemoveTrailingChar(';'); }, "abc"},
        {"/", [](KString& s) { s.RemoveTrailingSlash(); }, "/"},
        {"/tmp/", [](KString& s) { s.RemoveTrailingSlash(); }, "/tmp"},
        {"/tmp", [](KString& s) { s.AddTrailingSlash(); }, "/tmp/"},
        {"/tmp/", [](KString& s) { s.AddTrailingSlash(); }, "/tmp/"},
        {"", [](KString& s) { s.AddTrailingSlash(); }, ""},
        {"abc", [](KString& s) { s.Insert(1, 'X'); }, "aXbc"},
        {"abc", [](KString& s) { s.Insert(99, 'Z'); }, "abcZ"},
        {"abc", [](KString& s) { s.SetAt(1, 0); }, "a"},
        {"MiXeD", [](KString& s) { s.MakeLower(); }, "mixed"},
    };
    for (const Case& c : cases) {
        KString s(c.in);
        c.op(s);
        EXPECT_STREQ(s, c.want) << c.in;
        // Comparing the texts stops at the first terminator. The length needs its own check, or
        // SetAt(1, 0) would pass with a stored length of still 3.
        EXPECT_EQ(s.GetLength(), static_cast<int>(strlen(c.want))) << c.in;
    }

    char buffer[64];
    for (int i = 0; i < 64; ++i)
        buffer[i] = static_cast<char>('A' + i % 26);
    KString r;
    // The first bound counts from 1, so 9 means offset 8, and the copy runs through buffer[35].
    // That makes 35 - 9 + 2 = 28 characters.
    r.AssignRange(buffer, 9, 35);
    EXPECT_EQ(r.GetLength(), 28);
    EXPECT_EQ(std::string(r.GetText()), std::string(buffer + 8, 28));
}

TEST(KStringTest, ConcatenationAndComparison)
{
    KString a("ab");
    EXPECT_STREQ(a + "cd", "abcd");
    EXPECT_STREQ("x" + a, "xab");
    EXPECT_STREQ(a + a, "abab");
    EXPECT_STREQ(a + '/', "ab/");
    EXPECT_STREQ(a + static_cast<const char*>(nullptr), "ab");
    // The additions above built new strings, so a still holds "ab".
    EXPECT_TRUE(a == "ab");
    EXPECT_TRUE("ab" == a);
    EXPECT_TRUE(a != KString("abc"));
    EXPECT_TRUE(a < KString("b"));
}

// ---------------------------------------------------------------------------
// case tables, plain-text helpers, integer parsing

TEST(KStringTest, CaseInsensitiveComparisons)
{
    // The full comparison returns exactly -1, 0 or 1, while for the counted form below just the
    // sign is checked. A text that ends first sorts first, as "ab" before "abc".
    EXPECT_EQ(StringCompareNoCase("abc", "ABD"), -1);
    EXPECT_EQ(StringCompareNoCase("ABD", "abc"), 1);
    EXPECT_EQ(StringCompareNoCase("MiXeD", "mixed"), 0);
    EXPECT_EQ(StringCompareNoCase("ab", "abc"), -1);
    EXPECT_EQ(StringCompareNoCaseN("abcX", "ABCy", 3), 0);
    EXPECT_LT(StringCompareNoCaseN("abcX", "ABCy", 4), 0);
    EXPECT_EQ(StringCompareNoCaseN("a", "b", 0), 0);
    EXPECT_EQ(GetCaseTable(1)['q'], 'Q');
    EXPECT_EQ(GetCaseTable(0)['Q'], 'q');

    // The object is the prefix and the argument the longer text. Equal lengths give false, so a
    // path does not count as its own parent.
    EXPECT_TRUE(KString("/HOME/").IsPrefixOfNoCase("/home/user"));
    EXPECT_FALSE(KString("/home/user").IsPrefixOfNoCase("/home/user"));  // strictly shorter
    EXPECT_FALSE(KString("/homx").IsPrefixOfNoCase("/home/user"));
}

TEST(KStringTest, PlainTextHelpers)
{
    struct Row {
        const char* in;
        const char* want;
    };
    // At most one line end goes: "\r\n" as a pair, or a single "\n" or "\r". In "a\n\r" the order
    // is reversed, so just the final "\r" is removed.
    const Row trims[] = {{"a\r\n", "a"}, {"a\n", "a"}, {"a\r", "a"}, {"a\n\n", "a\n"},
                         {"\n", ""},     {"", ""},     {"a\n\r", "a\n"}};
    for (const Row& r : trims) {
        char buf[16];
        // The helper shortens the text in place, so it needs a writable copy instead of the
        // literal.
        strcpy(buf, r.in);
        EXPECT_STREQ(StrTrimLineEnd(buf), r.want);
    }
    char text[] = "a/b/c";
    char* end = StrReplaceChar(text, '/', '\\');
    EXPECT_STREQ(text, "a\\b\\c");
    // The return value points at the terminator, so a caller gets the end of the text without
    // measuring it again.
    EXPECT_EQ(end, text + 5);
    char up[] = "MiXeD1";
    EXPECT_STREQ(StrUpperInPlace(up), "MIXED1");
    EXPECT_STREQ(StrLowerInPlace(up), "mixed1");
}

TEST(KStringTest, IntegerParsersSaturate)
{
    struct Row {
        const char* in;
        int i32;
        int64_t i64;
        uint64_t u64;
    };
    // Leading blanks and tabs are skipped, one sign may follow, and digits are read up to the
    // first other character. In "- 5" the blank after the sign ends the number at once, giving 0.
    // Values out of range stop at the nearest limit, which for a negative number read as unsigned
    // is 0.
    const Row rows[] = {
        {"42", 42, 42, 42},
        {"  -17x", -17, -17, 0},
        {"\t+5", 5, 5, 5},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"2147483647", INT_MAX, 2147483647LL, 2147483647ULL},
        {"2147483648", INT_MAX, 2147483648LL, 2147483648ULL},
        {"-2147483648", INT_MIN, -2147483648LL, 0},
        {"-2147483649", INT_MIN, -2147483649LL, 0},
        {"5000000000", INT_MAX, 5000000000LL, 5000000000ULL},
        {"9223372036854775807", INT_MAX, INT64_MAX, 9223372036854775807ULL},
        {"9223372036854775808", INT_MAX, INT64_MAX, 9223372036854775808ULL},
        {"-9223372036854775808", INT_MIN, INT64_MIN, 0},
        {"-9223372036854775809", INT_MIN, INT64_MIN, 0},
        {"18446744073709551615", INT_MAX, INT64_MAX, UINT64_MAX},
        {"18446744073709551616", INT_MAX, INT64_MAX, UINT64_MAX},
        {"99999999999999999999999999", INT_MAX, INT64_MAX, UINT64_MAX},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(KStrToInt(r.in), r.i32) << r.in;
        EXPECT_EQ(KStrToInt64(r.in), r.i64) << r.in;
        EXPECT_EQ(KStrToUInt64(r.in), r.u64) << r.in;
    }
    // This is one more than UINT_MAX; plain 32-bit arithmetic would wrap it to 0.
    EXPECT_EQ(KStrToUInt("4294967296"), UINT_MAX);
    EXPECT_EQ(KStrToUInt("-1"), 0u);
    EXPECT_EQ(KStrToInt(nullptr), 0);
}

}  // namespace
