// Shared pieces of the set-log and storage tests: a status callback that
// records what a set reports and answers by a rule, the program's own message
// texts (read from lang/english.txt), a scripted storage, and a reader of set
// log lines.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "engine/storage/BackupStorage.h"
#include "support/TestEnv.h"

namespace storagetest {

// The messages of lang/english.txt by id ("\n" in a text is a line break).
inline const std::map<int, std::string>& Messages()
{
    // Built once, on the first call, by an initialiser that the language makes thread-safe; later
    // calls share the same map. If the file cannot be opened, the map stays empty and each message
    // reads as an empty text.
    static std::map<int, std::string> texts = [] {
        std::map<int, std::string> m;
        std::ifstream in(testenv::SourceDir() + "/lang/english.txt");
        std::string line;
        bool messages = false;
        while (std::getline(in, line)) {
            // Ids are taken only between the line "BLOCK MessageStrings" and the next BLOCK line,
            // so an equal number in another block cannot supply the text.
            if (line.rfind("BLOCK ", 0) == 0) {
                messages = line == "BLOCK MessageStrings";
                continue;
            }
            size_t eq = line.find('=');
            // The first character must be a digit, which also keeps std::stoi below from throwing
            // on a line without a number: "12=Done" passes, "=Done" and "; note=1" do not.
            if (!messages || eq == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9')
                continue;
            std::string text = line.substr(eq + 1);
            // Each replacement shortens the text by one character, so searching again from the
            // start still comes to an end.
            for (size_t p; (p = text.find("\\n")) != std::string::npos;)
                text.replace(p, 2, "\n");
            // emplace keeps the first text of an id: after "7=a", a later "7=b" changes nothing.
            m.emplace(std::stoi(line.substr(0, eq)), text);
        }
        return m;
    }();
    return texts;
}

inline std::string Message(int id)
{
    auto it = Messages().find(id);
    return it == Messages().end() ? std::string() : it->second;
}

inline KString TextById(int id)
{
    return KString(Message(id).c_str());
}

// Installs the message texts as the program's text-by-id callback.
inline void InstallTexts()
{
    g_TextByIdCallback = TextById;
}

// Records every report of a set and answers by a rule (default: 1).
class CEventRecorder {
public:
    struct Event {
        int kind;
        intptr_t value;
        std::string text;  // the pointed-to text of kinds 15, 22, 23, 44, 45
    };

    // Callback reads this without the lock, so set it before the set starts to report. If reports
    // come from several threads, it can run in several at once.
    std::function<int(int kind, intptr_t value)> answer;

    // Static, because the set stores a plain function pointer; the recorder itself comes back
    // through userData.
    static int Callback(const void* userData, int kind, intptr_t value)
    {
        CEventRecorder* self = static_cast<CEventRecorder*>(const_cast<void*>(userData));
        Event event{kind, value, std::string()};
        // For other kinds the value may be a plain number and must not be read as a pointer. The
        // text is copied here, so the event does not depend on how long the caller keeps its
        // buffer.
        if ((kind == 15 || kind == 22 || kind == 23 || kind == 44 || kind == 45) && value)
            event.text = reinterpret_cast<const char*>(value);
        {
            // The lock ends before the answer runs: the mutex is not recursive, so an answer that
            // calls Count or Clear would otherwise block itself.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_events.push_back(event);
        }
        return self->answer ? self->answer(kind, value) : 1;
    }

    // The set keeps a bare pointer to this recorder, which must therefore outlive the set's last
    // report.
    void Attach(CDirInfo& set)
    {
        set.m_pStatusCallback = Callback;
        set.m_pUserData = this;
    }

    // Returns a copy, so callers can walk the events without the lock while new reports arrive.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    int Count(int kind, intptr_t value)
    {
        int n = 0;
        for (const Event& e : Events())
            n += e.kind == kind && e.value == value;
        return n;
    }
    int CountKind(int kind)
    {
        int n = 0;
        for (const Event& e : Events())
            n += e.kind == kind;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// One line of a set log: its tag and its text.
typedef std::pair<std::string, std::string> LogLine;

// Every line of a set log, split at its first tab; a line without a tab
// fails the test.
inline std::vector<LogLine> ReadLog(const std::string& path)
{
    std::vector<LogLine> lines;
    std::string data = testenv::ReadFile(path);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the log ends inside a line";
        // An unfinished last line fails the test but is still split; start then passes the end of
        // the data and the loop stops.
        if (end == std::string::npos)
            end = data.size();
        std::string line = data.substr(start, end - start);
        size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << "a log line without a tab: " << line;
        // Only the first tab divides: "A\tx\ty" gives the tag "A" and the text "x\ty".
        if (tab != std::string::npos)
            lines.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        start = end + 1;
    }
    return lines;
}

// A storage whose answers a test sets, counting the calls made to it.
class CScriptedStorage : public CBackupStorage {
public:
    explicit CScriptedStorage(const CBackupStorageInfo& description) : CBackupStorage(description) {}
    // Closing has to start here, because once the base destructor runs, virtual calls no longer
    // reach this class's DoClose.
    ~CScriptedStorage() override { Close(); }

    int DoOpen(KStringArray& errors) override
    {
        ++opens;
        // With openResults {0, 1} the first open fails with an error text, the second succeeds,
        // and so does each later one, the list being empty.
        if (openResults.empty()) {
            open = 1;
        } else {
            open = openResults.front();
            openResults.erase(openResults.begin());
        }
        if (!open)
            errors.Add("cannot open");
        return open;
    }
    void DoClose() override
    {
        ++closes;
        open = 0;
    }
    int IsOpen() override { return open; }
    int PutFile(const char* localPath, const char* storageName, const char* messageText,
                KStringArray& errors) override
    {
        // Counted before the outcome is known, so puts includes refused files while stored holds
        // only the accepted ones.
        ++puts;
        int result = 1;
        if (!putResults.empty()) {
            result = putResults.front();
            putResults.erase(putResults.begin());
        }
        if (!result && !putError.empty())
            errors.Add(putError.c_str());
        // Set after errors.Add, whose own work could otherwise overwrite errno.
        if (!result)
            errno = EIO;
        if (result)
            stored.push_back(storageName ? storageName : "");
        return result;
    }
    int GetFoundFile(const char* localPath, KStringArray& errors) override { return 0; }
    int FindFirst(int refresh) override
    {
        m_index = 0;
        return 1;
    }
    int FindNext(CDiskFileInfo& out, StorageCancelProc cancel, void* userData) override
    {
        // A cancelled search and a finished one both return 0 and leave out untouched.
        if (cancel && cancel(userData))
            return 0;
        if (m_index >= listing.size())
            return 0;
        out.Clear();
        out.m_Name = listing[m_index].first.c_str();
        out.m_Stat.st_size = (off_t)listing[m_index].second;
        ++m_index;
        return 1;
    }
    int NeedsNetwork() override { return needsNetwork; }
    int IsSequential() override { return 0; }
    int GetWriteAttempts() override { return attempts; }
    int CanChangeMedium() override { return changeMedium; }
    int SetHardwareCompression(int on) override
    {
        hardwareCompression = on;
        return 1;
    }
    int GetHardwareCompression() override { return hardwareCompression; }
    uint64_t GetPartSize() override { return 0; }
    int GetMediaLabel(KString& out) override
    {
        out = label.c_str();
        return !label.empty();
    }
    int GetFreeSpace(uint64_t* out) override
    {
        // With the size unknown, the call returns 0 and does not write to out.
        if (freeSpace < 0)
            return 0;
        *out = (uint64_t)freeSpace;
        return 1;
    }
    KString GetLockName() override { return KString(lockName.c_str()); }
    int EndSession() override
    {
        ++endSessions;
        return CBackupStorage::EndSession();
    }
    int ClaimRunName(const char* run, int fresh) override
    {
        claims.push_back(run ? run : "");
        int result = 1;
        if (!claimResults.empty()) {
            result = claimResults.front();
            claimResults.erase(claimResults.begin());
        }
        // Only a negative answer sets errno; an answer of 0 leaves it as it was.
        if (result < 0)
            errno = EROFS;
        return result;
    }

    // Answers, taken from the front; an empty list answers 1.
    std::vector<int> openResults;
    std::vector<int> putResults;
    std::string putError;
    std::vector<std::pair<std::string, uint64_t>> listing;
    int attempts = 1;
    int changeMedium = 0;
    int needsNetwork = 0;
    int64_t freeSpace = -1;  // -1: not known
    std::string label;
    std::string lockName;
    int hardwareCompression = -1;
    std::vector<int> claimResults;  // ClaimRunName's answers (-1 fails with EROFS)

    // State and counters are changed without a lock, so a test should read them once the calls to
    // the storage are over.
    int open = 0;
    int opens = 0;
    int closes = 0;
    int puts = 0;
    int endSessions = 0;
    std::vector<std::string> stored;
    std::vector<std::string> claims;  // the run names ClaimRunName was asked

private:
    // Next entry of listing to hand out; FindFirst sets it back to 0, so a second search sees the
    // whole list again.
    size_t m_index = 0;
};

}  // namespace storagetest
