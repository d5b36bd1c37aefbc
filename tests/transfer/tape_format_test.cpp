// The tape label block and file header: golden bytes, a reader nobody here
// wrote (python's struct) reading what we write, and headers from hostile
// tapes whose texts run to the end of their fields.
#include <cstring>
#include <string>

#include "support/TestEnv.h"
#include "transfer/storages/TapeFormat.h"

namespace {

// Gives two digits per byte, high half first, in memory order. Little-endian numbers therefore
// appear reversed in the expected strings.
std::string Hex(const unsigned char* bytes, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Checks from up to but not including to, so an offset where the next field starts can be passed
// as to.
bool AllZero(const unsigned char* bytes, int from, int to)
{
    for (int i = from; i < to; i++)
        if (bytes[i])
            return false;
    return true;
}

TEST(TapeFormat, LabelBlockGoldenBytes)
{
    unsigned char block[kTapeLabelSize];
    BuildTapeLabelBlock(block, "Weekly", MakeTapeLabelId(0x5F000000, 3, -5));
    // Two 4-byte magics fill the first 8 bytes and the text starts at offset 8: 57 65 65 6b 6c 79
    // is "Weekly".
    EXPECT_EQ(Hex(block, 16), "69e7d4e9b1f2c4a85765656b6c790000");
    // id: time << 32 plus the signed product -15 sign-extended (the sum
    // borrows from the time half).
    EXPECT_EQ(Hex(block + 1016, 8), "f1ffffffffffff5e");
    // The text ends at 8 + 6 = 14 and the id starts at 1016. The gap must be zeroed, as block is
    // an uninitialised local and would otherwise put stack bytes on the tape.
    EXPECT_TRUE(AllZero(block, 14, 1016));
    // The product of two large random numbers wraps in 32 bits without
    // undefined behaviour.
    EXPECT_EQ(MakeTapeLabelId(1, 0x7FFFFFFF, 0x7FFFFFFF), (1ull << 32) + 1);
}

TEST(TapeFormat, FileHeaderGoldenBytes)
{
    TapeFileHeader header;
    // Each byte differs, so a swapped byte order cannot go unnoticed. The negative time likewise
    // shows that the field is signed: -2 is stored as fe followed by seven ff.
    header.size = 0x0102030405060708ull;
    header.time = -2;
    header.setName = "home";
    header.fileName = "home_20261212_1520.zip.z000";
    unsigned char block[kTapeHeaderSize];
    ASSERT_TRUE(BuildTapeFileHeader(block, header));
    // The 40 bytes are the magic at 0, size at 8, time at 16, the same magic again at 24 and the
    // set name from 32.
    EXPECT_EQ(Hex(block, 40),
              "61c5b8a4129f73e4" "0807060504030201" "feffffffffffffff" "61c5b8a4129f73e4" "686f6d6500000000");
    EXPECT_EQ(std::string((const char*)block + 512), "home_20261212_1520.zip.z000");
    EXPECT_TRUE(AllZero(block, 36, 512));
    // The file name has 27 characters from offset 512; what follows it must be zero up to the end
    // of the block, as must the gap after "home" from 32 + 4 = 36.
    EXPECT_TRUE(AllZero(block, 512 + 27, kTapeHeaderSize));
}

// python's struct module reads both blocks as the layout says.
TEST(TapeFormat, PythonStructReadsWhatWeWrite)
{
    testenv::TempDir dir;
    unsigned char label[kTapeLabelSize];
    BuildTapeLabelBlock(label, "Monthly tape", MakeTapeLabelId(1700000000, 7, 9));
    TapeFileHeader header;
    header.size = 123456789012ull;
    header.time = 1700000123;
    header.setName = "office docs";
    header.fileName = "office docs_20231114_2215.zip.z000";
    unsigned char block[kTapeHeaderSize];
    ASSERT_TRUE(BuildTapeFileHeader(block, header));
    // The length is passed explicitly because the blocks contain NUL bytes, at which a plain C
    // string would stop.
    testenv::WriteFile(dir / "label", std::string((const char*)label, sizeof label));
    testenv::WriteFile(dir / "header", std::string((const char*)block, sizeof block));
    std::string script =
        "import struct,sys\n"
        "l=open(sys.argv[1],'rb').read(); h=open(sys.argv[2],'rb').read()\n"
        "assert len(l)==1024 and len(h)==1536\n"
        "m1,m2=struct.unpack_from('<II',l,0); (ident,)=struct.unpack_from('<Q',l,1016)\n"
        "text=l[8:1016].split(b'\\0')[0].decode()\n"
        "a,size,t,b=struct.unpack_from('<QQqQ',h,0)\n"
        "s=h[32:512].split(b'\\0')[0].decode(); n=h[512:].split(b'\\0')[0].decode()\n"
        "print('%x %x %s %d|%x %d %d %x|%s|%s' % (m1,m2,text,ident,a,size,t,b,s,n))\n";
    testenv::WriteFile(dir / "read.py", script);
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 " + testenv::Quote(dir / "read.py") + " " + testenv::Quote(dir / "label") +
                                  " " + testenv::Quote(dir / "header"),
                              &out))
        << out;
    // The magics are printed as little-endian numbers: the label's first bytes 69 e7 d4 e9 read as
    // e9d4e769. The id is the time in the upper 32 bits plus 7 * 9 = 63.
    EXPECT_EQ(out, "e9d4e769 a8c4f2b1 Monthly tape " + std::to_string((1700000000ull << 32) + 63) +
                       "|e4739f12a4b8c561 123456789012 1700000123 e4739f12a4b8c561|office docs|"
                       "office docs_20231114_2215.zip.z000\n");
}

TEST(TapeFormat, FieldLimitsOnWritingAndReading)
{
    // Each text field keeps one byte for its NUL. The set name has 512 - 32 = 480 bytes, so 479
    // characters fit and 480 are refused; the file name has 1024, so 1023 fit. An empty name is
    // refused in either field. Names that are too long are not cut, unlike a label.
    struct Case {
        int setLength, nameLength;
        bool ok;
    } cases[] = {{479, 1023, true}, {480, 10, false}, {0, 10, false}, {10, 1024, false}, {10, 0, false}};
    for (const Case& c : cases) {
        TapeFileHeader header;
        header.setName = std::string((size_t)c.setLength, 's').c_str();
        header.fileName = std::string((size_t)c.nameLength, 'n').c_str();
        unsigned char block[kTapeHeaderSize];
        EXPECT_EQ(BuildTapeFileHeader(block, header), c.ok) << c.setLength << " " << c.nameLength;
        if (c.ok) {
            TapeFileHeader back;
            ASSERT_TRUE(ParseTapeFileHeader(block, &back));
            EXPECT_EQ(back.setName.GetLength(), c.setLength);
            EXPECT_EQ(back.fileName.GetLength(), c.nameLength);
        }
    }
    // A label longer than its field is cut.
    unsigned char label[kTapeLabelSize];
    BuildTapeLabelBlock(label, std::string(2000, 'L').c_str(), 1);
    KString text;
    uint64_t id = 0;
    ASSERT_TRUE(ParseTapeLabelBlock(label, &text, &id));
    // The field runs from 8 to 1016, 1008 bytes with the NUL, so 1007 of the 2000 characters
    // remain. The id right behind it must come back as 1, which shows that the text did not run
    // into it.
    EXPECT_EQ(text.GetLength(), 1007);
    EXPECT_EQ(id, 1u);

    // A hostile header: no NUL anywhere in either text field.
    unsigned char hostile[kTapeHeaderSize];
    memset(hostile, 'A', sizeof hostile);
    TapeFileHeader good;
    good.setName = "x";
    good.fileName = "y";
    unsigned char magic[kTapeHeaderSize];
    BuildTapeFileHeader(magic, good);
    // The first 32 bytes hold both magics, the size and the time, so the header passes as genuine
    // while both text fields stay filled with 'A'.
    memcpy(hostile, magic, 32);
    TapeFileHeader read;
    ASSERT_TRUE(ParseTapeFileHeader(hostile, &read));
    // The reader must stop at the field's size minus one even when no NUL is found. Otherwise the
    // set name would run on into the file name, and the file name past the end of the block.
    EXPECT_EQ(read.setName.GetLength(), 479);
    EXPECT_EQ(read.fileName.GetLength(), 1023);
    // Fills exactly the label's text field, 8 to 1016, and leaves the magics and the id intact.
    memset(label + 8, 'Z', 1008);
    ASSERT_TRUE(ParseTapeLabelBlock(label, &text, &id));
    EXPECT_EQ(text.GetLength(), 1007);
    // Broken magics are not headers.
    hostile[24] ^= 1;
    // Byte 24 starts the second copy of the magic. The first copy is still right, so a parser that
    // checked only that one would accept this header.
    EXPECT_FALSE(ParseTapeFileHeader(hostile, &read));
}

TEST(TapeFormat, NamesFromTapesThatAreNoFilesOfOurs)
{
    // A name is refused when it is empty, contains a slash, or is "." or ".." as a whole. Dots
    // elsewhere are harmless, so "..x" and "a..b" below must pass.
    for (const char* name : {"", ".", "..", "a/b", "/etc/passwd", "../x"})
        EXPECT_FALSE(IsSafeTapeFileName(name)) << name;
    for (const char* name : {"home_20261212_1520.zip.z000", "..x", "a..b", "x.cat"})
        EXPECT_TRUE(IsSafeTapeFileName(name)) << name;
}

TEST(TapeFormat, DriveRecordsHaveTheirWireSizes)
{
    TapeMediaInfo info;
    info.remaining = 0x1122334455667788ull;
    info.blockSize = 512;
    info.writeProtected = 1;
    // The 4 bytes behind the record are a guard: they must still be ee after PutTapeMediaInfo,
    // which may write 28 bytes and no more.
    unsigned char wire[kTapeMediaInfoSize + 4];
    memset(wire, 0xEE, sizeof wire);
    PutTapeMediaInfo(wire, info);
    // Every number is little-endian: remaining at offset 8, the block size 512 as 00 02 00 00 at
    // 16 and the write protection at 24. The fields not set here come out as zero.
    EXPECT_EQ(Hex(wire, 32), "0000000000000000" "8877665544332211" "00020000" "00000000" "01000000" "eeeeeeee");
    TapeMediaInfo back;
    GetTapeMediaInfo(wire, &back);
    EXPECT_EQ(back.remaining, info.remaining);
    EXPECT_EQ(back.writeProtected, 1u);
    TapeDriveInfo drive;
    for (int i = 0; i < kTapeDriveInfoWords; i++)
        drive.words[i] = 0x01000000u * (uint32_t)i + 1;
    unsigned char words[kTapeDriveInfoSize];
    PutTapeWords(words, drive.words, kTapeDriveInfoWords);
    // Each word carries its index in the top byte and 1 in the lowest. Word 10 is at 10 * 4 = 40
    // and holds 0x0a000001, stored as 01 00 00 0a.
    EXPECT_EQ(Hex(words + 40, 4), "0100000a");
    TapeDriveInfo copy;
    GetTapeWords(words, copy.words, kTapeDriveInfoWords);
    EXPECT_EQ(memcmp(copy.words, drive.words, sizeof drive.words), 0);
}

}  // namespace
