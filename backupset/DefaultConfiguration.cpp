// The default configuration "conf.dat".
//
// Decompressed, the file is "[DefaultConfiguration]\n" followed by 44 value
// lines "=<value>\n", identified only by their position (0-based):
//   0-11  unused (texts empty, numbers 0)   12-15 block P: text, number, text, text
//   16-20 FTP proxy: address, port, user, password, type
//   21-28 server: number 1, user, password, text 2, address, port, numbers 3 and 4
//   29    unused                            30-36 mail: SMTP recipient, SMTP server,
//         SMTP port, POP server, POP port, POP user, POP password
//   37    unused                            38-40 mail: system address, report kind,
//         only on errors
//   41    server name                       42 FTP passive mode     43 unused
#include "backupset/DefaultConfiguration.h"

#include <cstring>

#include "backupset/CompressedSave.h"
#include "backupset/Config.h"
#include "foundation/Compression.h"
#include "foundation/FileUtils.h"
#include "foundation/KStringArray.h"
#include "foundation/RecordFile.h"

// Both live in this file, the path first: the object's constructor reads it.
KString g_ConfDatPath;
CDefaultConfiguration g_DefaultConfiguration;

namespace {

const int kValueCount = 44;
// Sections with fewer values end the reading.
const int kMinValues = 29;

struct Slot {
    char type;    // 't' text, 'n' number, '-' unused text, '0' unused number
    void* value;
};

void BuildSlots(CDefaultConfiguration& c, Slot slots[kValueCount])
{
    const Slot table[kValueCount] = {
        {'-', nullptr}, {'-', nullptr}, {'-', nullptr}, {'0', nullptr},
        {'-', nullptr}, {'-', nullptr}, {'0', nullptr}, {'0', nullptr},
        {'0', nullptr}, {'-', nullptr}, {'-', nullptr}, {'-', nullptr},
        {'t', &c.m_BlockPText1},        // 12
        {'n', &c.m_BlockPNumber},       // 13
        {'t', &c.m_BlockPText2},        // 14
        {'t', &c.m_BlockPText3},        // 15
        {'t', &c.m_FtpProxyAddress},    // 16
        {'n', &c.m_FtpProxyPort},       // 17
        {'t', &c.m_FtpProxyUserName},   // 18
        {'t', &c.m_FtpProxyPassword},   // 19
        {'t', &c.m_FtpProxyType},       // 20
        {'n', &c.m_ServerNumber1},      // 21
        {'t', &c.m_ServerUserName},     // 22
        {'t', &c.m_ServerPassword},     // 23
        {'t', &c.m_ServerText2},        // 24
        {'t', &c.m_ServerAddress},      // 25
        {'n', &c.m_ServerPort},         // 26
        {'n', &c.m_ServerNumber3},      // 27
        {'n', &c.m_ServerNumber4},      // 28
        {'-', nullptr},                 // 29
        {'t', &c.m_MailSmtpRecipient},  // 30
        {'t', &c.m_MailSmtpServer},     // 31
        {'n', &c.m_MailSmtpPort},       // 32
        {'t', &c.m_MailPopServer},      // 33
        {'n', &c.m_MailPopPort},        // 34
        {'t', &c.m_MailPopUserName},    // 35
        {'t', &c.m_MailPopPassword},    // 36
        {'-', nullptr},                 // 37
        {'t', &c.m_MailSysAddress},     // 38
        {'n', &c.m_MailReportKind},     // 39
        {'n', &c.m_MailOnlyOnErrors},   // 40
        {'t', &c.m_ServerName},         // 41
        {'n', &c.m_FtpPassiveMode},     // 42
        {'-', nullptr},                 // 43
    };
    for (int i = 0; i < kValueCount; ++i)
        slots[i] = table[i];
}

}  // namespace

KString GetConfDatPath()
{
    return GetDataFilePath("conf.dat");
}

CDefaultConfiguration::CDefaultConfiguration() : m_MailFlag(0)
{
    SetDefaults();
}

int CDefaultConfiguration::SetDefaults()
{
    m_FtpProxyPort = 21;
    m_FtpPassiveMode = 0;
    m_BlockPNumber = 8080;
    m_ServerNumber1 = 2;
    m_ServerPort = 21;
    m_ServerNumber3 = 0;
    m_ServerNumber4 = 0;
    m_MailSmtpPort = 25;
    m_MailPopPort = 110;
    m_MailReportKind = -1;
    m_MailOnlyOnErrors = 0;
    return Load(nullptr);
}

int CDefaultConfiguration::Load(const char* path)
{
    KString file = path ? KString(path) : g_ConfDatPath;
    if (file.IsEmpty())
        return 0;
    KString plain = MakeTempFileName(nullptr);
    if (plain.IsEmpty() || !DecompressFile(file, plain, nullptr))
        return 0;

    Slot slots[kValueCount];
    BuildSlots(*this, slots);
    CDBParser parser(plain);
    if (parser.Open(1)) {
        KStringArray values;
        while (parser.ReadRecord(values) == 1) {
            int count = values.GetSize();
            if (count < kMinValues)
                break;
            // Positions 12-28 always; the later ones when the section
            // reaches beyond them; a line without '=' leaves its field.
            for (int p = 12; p < kValueCount && p < count; ++p) {
                const Slot& slot = slots[p];
                if (slot.type != 't' && slot.type != 'n')
                    continue;
                if (p > 28 && count <= p)
                    continue;
                const KString& line = values[p];
                if (line.IsEmpty() || line[0] != '=')
                    continue;
                if (slot.type == 't')
                    *static_cast<KString*>(slot.value) = line.GetText() + 1;
                else
                    *static_cast<int*>(slot.value) = KStrToInt(line.GetText() + 1);
            }
        }
        parser.Close();
    }
    RemoveFile(plain);
    return 1;
}

KString CDefaultConfiguration::GetText() const
{
    Slot slots[kValueCount];
    BuildSlots(const_cast<CDefaultConfiguration&>(*this), slots);
    KString text = "[DefaultConfiguration]\n";
    KString line;
    for (int p = 0; p < kValueCount; ++p) {
        switch (slots[p].type) {
        case 't':
            text += line.Format("=%s\n", static_cast<KString*>(slots[p].value)->GetText());
            break;
        case 'n':
            text += line.Format("=%d\n", *static_cast<int*>(slots[p].value));
            break;
        case '0':
            text += "=0\n";
            break;
        default:
            text += "=\n";
            break;
        }
    }
    return text;
}

int CDefaultConfiguration::Save(const char* path)
{
    KString file = path ? KString(path) : g_ConfDatPath;
    if (file.IsEmpty())
        return 0;
    // A line break in a text would shift every later position.
    Slot slots[kValueCount];
    BuildSlots(*this, slots);
    for (int p = 0; p < kValueCount; ++p) {
        if (slots[p].type == 't') {
            const char* text = *static_cast<KString*>(slots[p].value);
            if (strchr(text, '\n') || strchr(text, '\r'))
                return 0;
        }
    }
    KString text = GetText();
    return SaveCompressedText(file, text, (size_t)text.GetLength());
}
