// Listing lines of Unix and DOS servers, and the special logon's password
// checked with python's cryptography (Blowfish) and zlib.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "foundation/FdOwner.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"
#include "transfer/net/FTPClient.h"
#include "transfer/net/ListingReader.h"

namespace {

struct LineCase {
    const char* line;
    int flags;
    int result;
    const char* name;
    uint64_t size;
    int folder;
    int year, month, day, hour, minute;
    int form;
};

}  // namespace

TEST(FtpListing, ParsesUnixAndDosLines)
{
    // "Now" is 10 June 2026 12:00 local time: entries with a time of day
    // take the latest year in which they are not in the future.
    CSystemTime now;
    now.year = 2026;
    now.month = 6;
    now.day = 10;
    now.hour = 12;
    CFTPclient::SetListingNow(now.ToTimeT());
    const int all = CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS;
    const LineCase cases[] = {
        {"drwxr-xr-x   2 user group  4096 Mar  5 14:07 My  Files", all, 1, "My  Files", 4096, 1, 2026, 3, 5, 14, 7, 1},
        {"-rw-r--r-- 1 u g 123 Dec 31 2003 a.zip", all, 1, "a.zip", 123, 0, 2003, 12, 31, 0, 0, 1},
        {"-rw-r--r-- 1 u g 5 Dec 20 10:00 last-year.zip", all, 1, "last-year.zip", 5, 0, 2025, 12, 20, 10, 0, 1},
        {"-rw-r--r--+ 1 u g 9 Jun 10 11:59 acl.txt", all, 1, "acl.txt", 9, 0, 2026, 6, 10, 11, 59, 1},
        {"-rw-r--r--. 1 u g 12884901888 Jan 2 2020 big file.bin ", all, 1, "big file.bin", 12884901888ull, 0, 2020,
         1, 2, 0, 0, 1},
        {"lrwxrwxrwx 1 u g 7 Jan 2 2020 link -> target", all, 1, "link -> target", 7, 0, 2020, 1, 2, 0, 0, 1},
        {"03-05-04  02:15PM       <DIR>          Backup  Set", all, 1, "Backup  Set", 0, 1, 2004, 3, 5, 14, 15, 2},
        {"12-31-99  09:00AM  1048576 old.zip", all, 1, "old.zip", 1048576, 0, 1999, 12, 31, 9, 0, 2},
        {"01-02-2021  12:30AM  10 midnight.txt", all, 1, "midnight.txt", 10, 0, 2021, 1, 2, 0, 30, 2},
        {"01-02-21  12:30PM  10 noon.txt", all, 1, "noon.txt", 10, 0, 2021, 1, 2, 12, 30, 2},
        {"total 12", all, 0, "", 0, 0, 0, 0, 0, 0, 0, 0},
        {"drwxr-xr-x 2 u g 4096 Mar 5 2020 .", CFTPclient::LIST_FOLDERS, 0, "", 0, 1, 0, 0, 0, 0, 0, 1},
        {"drwxr-xr-x 2 u g 4096 Mar 5 2020 ..", CFTPclient::LIST_DOT_FOLDERS, 1, "..", 4096, 1, 2020, 3, 5, 0, 0, 1},
        {"drwxr-xr-x 2 u g 4096 Mar 5 2020 sub", CFTPclient::LIST_FILES, 0, "", 0, 1, 0, 0, 0, 0, 0, 1},
        {"-rw-r--r-- 1 u g 1 Mar 5 2020 f", CFTPclient::LIST_FOLDERS, 0, "", 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        CFTPclient::CFileInfo entry;
        int form = 0;
        ASSERT_EQ(c.result, CFTPclient::ParseListLineEx(c.line, &entry, &form, c.flags, nullptr));
        EXPECT_EQ(c.form, form);
        if (!c.result)
            continue;
        EXPECT_STREQ(c.name, entry.name.GetText());
        EXPECT_EQ(c.size, entry.size);
        EXPECT_EQ(c.folder, entry.folder);
        EXPECT_EQ(c.line[0] == 'l', entry.link);
        EXPECT_EQ(c.year, entry.time.year);
        EXPECT_EQ(c.month, entry.time.month);
        EXPECT_EQ(c.day, entry.time.day);
        EXPECT_EQ(c.hour, entry.time.hour);
        EXPECT_EQ(c.minute, entry.time.minute);
    }
    CFTPclient::SetListingNow(0);

    // With a folder prefix, "." and ".." are still recognised and dropped.
    KString prefix = "/backup/";
    CFTPclient::CFileInfo entry;
    int form = 0;
    EXPECT_EQ(0, CFTPclient::ParseListLineEx("drwxr-xr-x 2 u g 4096 Mar 5 2020 ..", &entry, &form,
                                             CFTPclient::LIST_FOLDERS, &prefix));
    EXPECT_EQ(1, CFTPclient::ParseListLineEx("-rw-r--r-- 1 u g 1 Mar 5 2020 a.zip", &entry, &form,
                                             CFTPclient::LIST_FILES, &prefix));
    EXPECT_STREQ("/backup/a.zip", entry.name.GetText());
}

TEST(FtpSpecialLogon, PasswordDecryptsWithOutsideTools)
{
    // Key lengths python's Blowfish takes: 4 to 56 bytes.
    const char* keys[] = {"k3y!", "a server key of some length", "0123456789abcdef0123456789abcdef0123456789abcdef01234567"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        KString password = "p@ss word";
        ASSERT_EQ(1, CFTPclient::MakeSpecialLogonPassword("backup.user", password, key));
        // The cipher's blocks hold two little-endian words; python's
        // Blowfish reads them big-endian, so each word is swapped around it.
        std::string script =
            "import base64, sys, zlib, warnings\n"
            "warnings.simplefilter('ignore')\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "def swap(b): return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))\n"
            "data = base64.b64decode(sys.argv[1])\n"
            "d = Cipher(algorithms.Blowfish(sys.argv[2].encode()), modes.ECB()).decryptor()\n"
            "plain = swap(d.update(swap(data)) + d.finalize())\n"
            "print(zlib.decompressobj().decompress(plain).decode(), end='')\n";
        std::string out;
        ASSERT_EQ(0, testenv::Run("/usr/bin/python3 -c " + testenv::Quote(script) + " " +
                                      testenv::Quote(password.GetText()) + " " + testenv::Quote(key) + " 2>&1",
                                  &out))
            << out;
        EXPECT_EQ("backup.user=p@ss word", out);
    }
    KString unchanged = "secret";
    EXPECT_EQ(0, CFTPclient::MakeSpecialLogonPassword("u", unchanged, ""));
    EXPECT_STREQ("secret", unchanged.GetText());
}

// A saved listing is read with a bound on each line and on the whole: an
// ordinary listing of 100,000 entries reads whole; one over-long line or a
// file beyond the size bound is refused before it is kept, with the entries
// before it still listed.
TEST(FtpListing, ListingFileIsReadWithinItsBounds)
{
    testenv::TempDir dir;
    const std::string path = dir / "listing.txt";
    std::string many;
    many.reserve(100000 * 60);
    for (int i = 0; i < 100000; ++i)
        many += "-rw-r--r-- 1 u g " + std::to_string(i) + " Jan 01 2020 Daily_" + std::to_string(i) + ".zip\r\n";
    const std::string entry = "-rw-r--r-- 1 u g 5 Jan 01 2020 first.zip\r\n";
    struct Case {
        const char* name;
        std::string text;
        int result;
        int entries;
    } cases[] = {
        {"100,000 ordinary entries", many, CFTPclient::LISTING_OK, 100000},
        {"last line without its line end", entry + "-rw-r--r-- 1 u g 5 Jan 01 2020 last.zip", CFTPclient::LISTING_OK, 2},
        {"a line at the bound", entry + "-rw-r--r-- 1 u g 5 Jan 01 2020 " + std::string(CFTPclient::MAX_LISTING_LINE - 31, 'n') + "\r\n",
         CFTPclient::LISTING_OK, 2},
        {"a line beyond the bound", entry + "-rw-r--r-- 1 u g 5 Jan 01 2020 " + std::string(3 << 20, 'n') + "\r\n" + entry,
         CFTPclient::LISTING_LINE_TOO_LONG, 1},
        {"an unterminated line beyond the bound", entry + std::string(CFTPclient::MAX_LISTING_LINE + 1, 'n'),
         CFTPclient::LISTING_LINE_TOO_LONG, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::WriteFile(path, c.text);
        CFTPclient::CFileList list;
        int form = 0;
        EXPECT_EQ(c.result, CFTPclient::ReadListingFile(path.c_str(), &list, &form, CFTPclient::LIST_FILES, nullptr));
        EXPECT_EQ(c.entries, list.GetCount());
        if (c.entries == 100000) {
            EXPECT_STREQ("Daily_99999.zip", list.GetLast()->name.GetText());
            EXPECT_EQ(99999u, list.GetLast()->size);
        }
        CFTPclient::ClearFileList(&list);
    }

    // A listing file beyond the size bound (sparse: no disk is spent).
    ASSERT_EQ(0, testenv::Run("truncate -s " + std::to_string(CFTPclient::MAX_LISTING_BYTES + 1) + " " +
                              testenv::Quote(path)));
    CFTPclient::CFileList list;
    int form = 0;
    EXPECT_EQ(CFTPclient::LISTING_TOO_LARGE,
              CFTPclient::ReadListingFile(path.c_str(), &list, &form, CFTPclient::LIST_FILES, nullptr));
    CFTPclient::ClearFileList(&list);
    EXPECT_EQ(CFTPclient::LISTING_UNREADABLE,
              CFTPclient::ReadListingFile((dir / "missing").c_str(), &list, &form, CFTPclient::LIST_FILES, nullptr));
}

// The reader's own bound on the whole holds for ordinary lines too: it stops
// at the first piece that goes beyond it.
TEST(FtpListing, LineReaderStopsBeyondItsSizeBound)
{
    testenv::TempDir dir;
    const std::string path = dir / "lines.txt";
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\n";
    testenv::WriteFile(path, text);
    struct Case {
        uint64_t maxBytes;
        int last;  // result after the lines
        int minLines, maxLines;
    } cases[] = {{text.size(), CListingLineReader::END, 20000, 20000},
                 {text.size() - 1, CListingLineReader::TOO_LARGE, 1, 19999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        CListingLineReader reader(fd.Get(), c.maxBytes, 100);
        KString line;
        int lines = 0, result;
        while ((result = reader.Next(&line)) == CListingLineReader::LINE)
            ++lines;
        EXPECT_EQ(c.last, result);
        EXPECT_GE(lines, c.minLines);
        EXPECT_LE(lines, c.maxLines);
        EXPECT_EQ(c.last, reader.Next(&line));
    }
}

// The final replies of listings as servers word them: only one that says
// the listing failed makes it a listing not made.
TEST(FtpListing, AFinalReplyThatSaysTheListingFailedIsTold)
{
    struct {
        const char* reply;
        int failed;
    } cases[] = {
        {"226 Transfer done (but failed to open directory).", 1},  // vsftpd, a folder it may not read
        {"226 Cannot open directory", 1},
        {"226 Could not read the folder", 1},
        {"226 Directory send OK.", 0},  // vsftpd
        {"226 Transfer complete.", 0},  // pyftpdlib, proftpd
        {"226 3 matches total", 0},     // pure-ftpd
        {"226 Closing data connection.", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.failed, CFTPclient::SaysListingFailed(c.reply)) << c.reply;
}
