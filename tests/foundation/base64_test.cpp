/*
 * Checks the Base64 and uuencode encoder and the Base64 decoder, first on fixed strings and then
 * against python3. The small helpers turn the buffer-and-length calls into string calls, so a case
 * is one comparison. In the python test both sides write one line per length, and the two outputs
 * are matched by line index, so their order must stay the same.
 */
#include "foundation/Base64.h"

#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnv.h"

using namespace testenv;

namespace {

// Our encoding of data, without the '\n' the encoder stores behind it.
std::string Encode(const std::string& data, int alphabet, unsigned* left = nullptr)
{
    // Each started group of 3 bytes gives 4 characters, plus one for the '\n': 4 bytes need 4 * 2
    // + 1 = 9. The encoder gets no buffer size, so this sum has to be right.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '#');
    // The length goes in by pointer and comes back changed: afterwards it holds the bytes in the
    // last, incomplete group, such as 1 for "foob".
    unsigned len = (unsigned)data.size();
    int n = Base64Encode(data.data(), &out[0], &len, alphabet);
    EXPECT_EQ('\n', out[n]);
    EXPECT_EQ(out.size() - 1, (size_t)n);
    if (left)
        *left = len;
    return out.substr(0, n);
}

std::string Decode(const std::string& text)
{
    std::string out(3 * (text.size() / 4) + 3, '#');
    // A rejected text must return 0 here. A negative count would make substr return the whole
    // buffer with its '#' filler, and the cases expecting "" would fail.
    int n = Base64Decode(text.data(), (int)text.size(), &out[0]);
    return out.substr(0, n);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class Base64Test : public SandboxTest {};

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct {
        const char* data;
        const char* text;
        unsigned left;
    } cases[] = {
        {"", "", 0},         {"f", "Zg==", 1},         {"fo", "Zm8=", 2},         {"foo", "Zm9v", 0},
        {"foob", "Zm9vYg==", 1}, {"fooba", "Zm9vYmE=", 2}, {"foobar", "Zm9vYmFy", 0},
    };
    for (const auto& c : cases) {
        unsigned left = 99;
        EXPECT_EQ(c.text, Encode(c.data, BASE64_ALPHABET_BASE64, &left)) << c.data;
        EXPECT_EQ(c.left, left) << c.data;
        EXPECT_EQ(c.data, Decode(c.text)) << c.text;
    }
}

TEST(Base64, DecoderRules)
{
    // Blanks and line breaks count towards the length: "Q U J D" has 7 characters and fails, while
    // a blank more makes 8 and passes. A final '=' lifts that rule, as with the 7 characters of
    // "QUJDRA=".
    struct {
        std::string text;
        std::string data;
    } cases[] = {
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QUJD\n", ""},                 // 5 characters not ending in '=': rejected
        {"QUJDRE\n", ""},               // 7 characters ending in a line break
        {"QUJD\r\nREVGRw==", "ABCDEFG"},  // line breaks are skipped
        {"QQ==QUJD", "A"},              // a padded group ends the data
        {"Q U J D", ""},                // 7 characters: rejected
        {"Q U J D ", "ABC"},            // blanks skipped
        {"QUJDRA=", "ABC"},             // the incomplete last group is ignored
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.data, Decode(c.text)) << c.text;
}

TEST(Base64, Uuencode)
{
    EXPECT_EQ("````", Encode(std::string(3, '\0'), BASE64_ALPHABET_UUENCODE));
    // The 6-bit values of "a" are 24, 16, 0, 0. Adding 32 gives '8' and '0', but zero becomes '`'
    // instead of a blank, also where it only fills up the group.
    EXPECT_EQ("80``", Encode("a", BASE64_ALPHABET_UUENCODE));
    EXPECT_EQ("86)C", Encode("abc", BASE64_ALPHABET_UUENCODE));
}

TEST_F(Base64Test, AgreesWithPythonBothWays)
{
    // Random data of every length up to 100 and a few longer ones. Python
    // encodes each piece with base64 and b2a_uu (backtick=True, whole
    // groups); we encode the same pieces and compare, and python decodes ours.
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; ++n)
        sizes.push_back(n);
    sizes.push_back(1000);
    sizes.push_back(4099);

    std::string dataPath = ScratchPath("data");
    std::string data = RandomBytes(4099, 42);
    WriteFile(dataPath, data);

    std::string oursPath = ScratchPath("ours");
    std::string ours;
    for (size_t n : sizes) {
        std::string piece = data.substr(0, n);
        ours += Encode(piece, BASE64_ALPHABET_BASE64) + " " + Encode(piece, BASE64_ALPHABET_UUENCODE) + "\n";
    }
    WriteFile(oursPath, ours);

    std::string sizeList;
    for (size_t n : sizes)
        sizeList += std::to_string(n) + ",";

    // b2a_uu takes at most 45 bytes, so pieces are cut there and [1:-1] drops the length character
    // and newline. Going back, 45 bytes are 60 characters: the piece at j = 45 is characters 60 to
    // 119, with its length character put in front again.
    const char kScript[] = R"(
import base64, binascii, sys
data = open(sys.argv[1], 'rb').read()
sizes = [int(s) for s in sys.argv[2].split(',') if s]
ours = open(sys.argv[3]).read().split('\n')
for i, n in enumerate(sizes):
    piece = data[:n]
    uu = b''.join(binascii.b2a_uu(piece[j:j + 45], backtick=True)[1:-1] for j in range(0, n, 45))
    print(base64.b64encode(piece).decode(), uu.decode())
    b64, ouu = ours[i].split(' ')
    assert base64.b64decode(b64, validate=True) == piece, 'base64 of %d' % n
    back = b''.join(binascii.a2b_uu(bytes([32 + min(45, n - j)]) + ouu[j // 3 * 4:(j // 3 + 15) * 4].encode())
                    for j in range(0, n, 45))
    assert back == piece, 'uuencode of %d' % n
)";
    std::string script = ScratchPath("check.py");
    WriteFile(script, kScript);
    std::string out;
    ASSERT_EQ(0, testenv::Run("python3 " + Quote(script) + " " + Quote(dataPath) + " " + Quote(sizeList) + " " +
                         Quote(oursPath) + " 2>&1",
                     &out))
        << out;
    std::vector<std::string> lines = Lines(out);
    // Must stop the test on a mismatch, because the loop below indexes lines by the position in
    // sizes.
    ASSERT_EQ(sizes.size(), lines.size()) << out;
    std::vector<std::string> ourLines = Lines(ours);
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(lines[i], ourLines[i]) << "length " << sizes[i];
        // And we decode python's Base64.
        std::string pyB64 = lines[i].substr(0, lines[i].find(' '));
        EXPECT_TRUE(data.substr(0, sizes[i]) == Decode(pyB64)) << "length " << sizes[i];
    }
}
