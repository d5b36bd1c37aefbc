// Shared pieces of the backup-set tests: a set with every field set, its
// section text, and helpers to turn written sections into reader lines.
#pragma once

#include <string>

#include "backupset/DirInfo.h"
#include "foundation/KStringArray.h"

namespace setfixtures {

// Every field of the definition set to a value other than its default.
// Storage type 7 (mirror folder): the archive path becomes the local archive
// path in the catalog folder, $HOME/Pellarin/Catalogs/Docs/Docs.zip.
inline void FillEveryField(CDirInfo& s)
{
    // The reference writes straight into the set's own storage record. Each value set here appears
    // again in EveryFieldSection, so a change to one needs the same change in the other.
    CBackupStorageInfo& st = s.m_StorageInfo;
    st.storageType = 7;
    st.secSernderName = "sender@example.org";
    st.secSenderPassword = "s3cret";
    st.cdFileName = "/mnt/backup/";
    st.isHardwareCompression = 0;
    st.SMTPServer = "smtp.example.org";
    st.SMTPPort = 587;
    st.POPServer = "pop.example.org";
    st.POPPort = 995;
    st.POPName = "popuser";
    st.POPPswd = "poppw";
    st.eMailTo = "a@example.org;b@example.org";
    st.ftp.Host = "ftp.example.org";
    st.ftp.Port = 2121;
    st.ftp.User = "ftpuser";
    st.ftp.Password = "ftppw";
    st.eMailSBTo = "root@localhost";
    st.flagsBT = 5;
    st.TapeDeviceName = "HP DAT 72";
    st.TapeDeviceEraseBeforeBackup = 1;
    st.TapeDeviceHost = "tapehost";
    st.TapeDevicePort = 5371;
    st.TapeDevicePswd = "tapepw";
    // This path is meant to disappear: the expected section shows the catalog path both in its
    // header and in its ArxFileName line, which proves that the value set here was replaced for
    // storage type 7.
    s.ArxFileName = "/somewhere/else.zip";
    s.Desc = "Docs";
    s.VisualGroup = "Office";
    s.fContinueCommandFail = 0;
    // Two entries, because a list is written as one line per element under the same key. The
    // expected text has both aBeforeCommand lines in the order of these calls.
    s.aBeforeCommand.Add("echo before1");
    s.aBeforeCommand.Add("echo before2");
    s.aBeforeCommandFile.Add("echo $(CurFile)");
    s.aAfterCommand.Add("echo after");
    s.aAfterCommandFile.Add("sync");
    s.aStartCommand.Add("date");
    s.CompressLevel = 9;
    s.Priority = 3;
    s.perType = 2;
    s.perMaxBackupSessionTime = 120;
    s.perMonthDay = 14;
    // In the section each array becomes one string of digits with element 0 first: the days give
    // perWeekDay=1100101, and the types give perWeekDaysBackupType=0000100.
    const int days[7] = {1, 1, 0, 0, 1, 0, 1};
    const int types[7] = {0, 0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        s.perWeekDay[i] = days[i];
        s.perWeekDaysBackupType[i] = types[i];
    }
    s.perHours = 23;
    s.perMinutes = 45;
    s.perRepeatHour = 2;
    s.perRepeatMinute = 30;
    // More than 32 bits can hold (4294967295 is the largest unsigned value), so a field or
    // conversion that cuts the number short changes the written text.
    s.dLastReserve = 5000000000LL;
    s.IncFiles.Add("1 /home/user&*.*&");
    s.IncFiles.Add("0 /etc");
    s.ExcFiles.Add("/home/user/tmp");
    s.IncExts = "*.doc|*.txt";
    s.ExcExts = "*.bak";
    s.fShowSystem = 0;
    s.fShowHidden = 0;
    s.fShowCommpressed = 0;
    s.fShowNormalFiles = 0;
    s.StartTime = 1000000000LL;
    // Above 2147483647, the largest signed 32-bit number: a signed 32-bit step on the way to the
    // text would turn it negative.
    s.EndTime = 4000000000LL;
    s.MaxFileSize = 10485760LL;
    // The flags here are the reverse of what a new set has, such as fSkipCompressed, which starts
    // at 1, and fResolveLinks, which starts at 0. A flag that is not carried over therefore shows
    // up as a difference.
    s.fSkipCompressed = 0;
    s.fSkipTemporaryFiles = 0;
    s.fResolveLinks = 1;
    s.fIncludeNTSecurity = 1;
    s.MaxVersionHistoryLength = 5;
    s.IncBackupMode = 1;
}

// The section of FillEveryField, with @HOME@ for the home folder.
inline std::string EveryFieldSection()
{
    // The text begins with an empty line, then the header with the archive path in brackets, then
    // the keys in the order of the writer, which is not the order of the assignments above. A
    // caller must put the real home folder in place of both @HOME@ marks before comparing.
    return "\n[@HOME@/Pellarin/Catalogs/Docs/Docs.zip]\n"
           "storageType=7\n"
           "ArxFileName=@HOME@/Pellarin/Catalogs/Docs/Docs.zip\n"
           "cdFileName=/mnt/backup/\n"
           "Desc=Docs\n"
           "VisualGroup=Office\n"
           "aBeforeCommand=echo before1\n"
           "aBeforeCommand=echo before2\n"
           "aBeforeCommandFile=echo $(CurFile)\n"
           "aAfterCommand=echo after\n"
           "aAfterCommandFile=sync\n"
           "aStartCommand=date\n"
           "IncArchiveMI_secSernderName=sender@example.org\n"
           "IncArchiveMI_secSenderPassword=s3cret\n"
           "IncArchiveMI_isHardwareCompression=0\n"
           "IncArchiveMI_SMTPServer=smtp.example.org\n"
           "IncArchiveMI_SMTPPort=587\n"
           "IncArchiveMI_POPServer=pop.example.org\n"
           "IncArchiveMI_POPPort=995\n"
           "IncArchiveMI_POPName=popuser\n"
           "IncArchiveMI_POPPswd=poppw\n"
           "IncArchiveMI_eMailTo=a@example.org;b@example.org\n"
           "IncArchiveMI_ftp_sServerName=ftp.example.org\n"
           "IncArchiveMI_ftp_iPort=2121\n"
           "IncArchiveMI_ftp_UserName=ftpuser\n"
           "IncArchiveMI_ftp_Password=ftppw\n"
           "IncArchiveMI_eMailSBTo=root@localhost\n"
           "IncArchiveMI_flagsBT=5\n"
           "IncArchiveMI_TapeDeviceName=HP DAT 72\n"
           "IncArchiveMI_TapeDeviceEraseBeforeBackup=1\n"
           "IncArchiveMI_TapeDeviceHost=tapehost\n"
           "IncArchiveMI_TapeDevicePort=5371\n"
           "IncArchiveMI_TapeDevicePswd=tapepw\n"
           "fContinueCommandFail=0\n"
           "CompressLevel=9\n"
           "Priority=3\n"
           "perType=2\n"
           "perMaxBackupSessionTime=120\n"
           "perNum=0\n"
           "perMonthDay=14\n"
           "perWeekDay=1100101\n"
           "perWeekDaysBackupType=0000100\n"
           "perHours=23\n"
           "perMinutes=45\n"
           "perRepeatHour=2\n"
           "perRepeatMinute=30\n"
           "dLastReserve=5000000000\n"
           "IncFiles=1 /home/user&*.*&\n"
           "IncFiles=0 /etc\n"
           "ExcFiles=/home/user/tmp\n"
           "IncExts=*.doc|*.txt\n"
           "ExcExts=*.bak\n"
           "fShowSystem=0\n"
           "fShowHidden=0\n"
           "fShowCommpressed=0\n"
           "fShowNormalFiles=0\n"
           "StartTime=1000000000\n"
           "EndTime=4000000000\n"
           "MaxFileSize=10485760\n"
           "fSkipCompressed=0\n"
           "fSkipTemporaryFiles=0\n"
           "fResolveLinks=1\n"
           "fIncludeNTSecurity=1\n"
           "MaxVersionHistoryLength=5\n"
           "IncBackupMode=1\n";
}

// Works on its own copy of text and replaces each occurrence from left to right. from must not be
// empty, since an empty text is found at every position and the loop would not end.
inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains from is
    // not replaced again. With "@HOME@/x" and "/h" the match at 0 gives "/h/x" and the next search
    // starts at 2.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The elements of a written section, joined.
inline std::string Join(const KStringArray& elements)
{
    // Nothing is put between the elements, so the line ends in the result are those the elements
    // bring along.
    std::string text;
    for (int i = 0; i < elements.GetSize(); ++i)
        text += elements[i].GetText();
    return text;
}

// The key=value lines of a section text as the store reader hands them on:
// without line ends, header and empty lines.
inline KStringArray ReaderLines(const std::string& section)
{
    KStringArray lines;
    size_t start = 0;
    // The test is <= so that a last line without a line end is handled in the same way as the
    // others. For "\n[a]\nk=v\n" start takes the values 0, 1, 5 and 9; only the turn at 5 adds a
    // line, "k=v", and the turn at 9 sees an empty rest.
    while (start <= section.size()) {
        size_t end = section.find('\n', start);
        if (end == std::string::npos)
            end = section.size();
        std::string line = section.substr(start, end - start);
        // A header is known by its first character alone, so a '[' later in a line, for instance
        // within a value, does no harm.
        if (!line.empty() && line[0] != '[')
            lines.Add(line.c_str());
        start = end + 1;
    }
    return lines;
}

// Serialises set and returns the text.
inline std::string SectionOf(CDirInfo& set)
{
    // Serialize appends the section to out piece by piece; the 0 selects writing. The set is taken
    // by non-const reference because Serialize is called on the caller's object itself, not on a
    // copy.
    KStringArray out;
    set.Serialize(out, 0);
    return Join(out);
}

}  // namespace setfixtures
