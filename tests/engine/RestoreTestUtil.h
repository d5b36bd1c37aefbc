// Helpers of the restore tests: a front end that answers the restore's
// questions, the language texts of lang/english.txt, a snapshot of a folder
// tree (types, modes, times, owners, link texts, hard-link groups, content)
// for comparing a restored tree with its original, and archives built by
// python's zipfile.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backupset/ConfDatabase.h"
#include "backupset/DirInfo.h"
#include "engine/CatalogReader.h"
#include "engine/RestoreInfo.h"
#include "foundation/Compression.h"
#include "support/TestEnv.h"

namespace restoretest {

// Answers like a person who wants everything back: go on, overwrite
// existing files, give up on files that cannot be written, go on without
// missing archives, never retry a decryption.
struct CAnswers {
    std::mutex lock;
    std::map<int, int> counts;
    int nextMedium = STATUS_ANSWER_SKIP_MISSING;
    int targetExists = RESTORE_ANSWER_WRITE;
    int restoreFailed = 1;
    std::vector<std::string> existsPaths;
    std::vector<std::string> failedMessages;

    int Count(int kind)
    {
        std::lock_guard<std::mutex> hold(lock);
        return counts[kind];
    }
};

inline int AnswerCallback(const void* userData, int kind, intptr_t value)
{
    CAnswers* a = static_cast<CAnswers*>(const_cast<void*>(userData));
    std::lock_guard<std::mutex> hold(a->lock);
    a->counts[kind]++;
    switch (kind) {
    case STATUS_NEXT_MEDIUM:
        return a->nextMedium;
    case STATUS_TARGET_EXISTS:
        a->existsPaths.push_back(reinterpret_cast<CRestoreFileRecord*>(value)->path.GetText());
        return a->targetExists;
    case STATUS_RESTORE_FAILED:
        a->failedMessages.push_back(reinterpret_cast<CRestoreFileRecord*>(value)->message.GetText());
        return a->restoreFailed;
    case STATUS_ASK_YES_NO:
    case STATUS_POLL:
        return 1;
    default:
        return 0;
    }
}

// Texts by id from the plain language file, so log lines read as in the
// program.
inline KString EnglishText(int id)
{
    static std::map<int, std::string>* texts = [] {
        auto* m = new std::map<int, std::string>;
        std::ifstream in(testenv::SourceDir() + "/lang/english.txt");
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos || eq == 0 || line[0] < '0' || line[0] > '9')
                continue;
            int id = std::stoi(line.substr(0, eq));
            m->emplace(id, line.substr(eq + 1));
        }
        return m;
    }();
    auto found = texts->find(id);
    return found == texts->end() ? KString() : KString(found->second.c_str());
}

inline void InstallEnglishTexts()
{
    g_TextByIdCallback = EnglishText;
}

// The texts of the log lines with this tag.
inline std::vector<std::string> LogLines(const CDirInfo& set, const std::string& tag)
{
    std::vector<std::string> out;
    std::istringstream in(testenv::ReadFile(std::string(set.GetLogFilePath())));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, tag.size() + 1, tag + "\t") == 0)
            out.push_back(line.substr(tag.size() + 1));
    return out;
}

inline bool LogHas(const CDirInfo& set, const std::string& tag, const std::string& part)
{
    for (const std::string& line : LogLines(set, tag))
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// One entry of a tree snapshot.
struct CNode {
    char type = '?';          // f file, d folder, l link
    unsigned mode = 0;
    int64_t mtime = 0;
    unsigned uid = 0, gid = 0;
    std::string data;         // link text, or the file's CRC-32 and size
    std::string hardGroup;    // for files with several links: the first path of the inode

    bool operator==(const CNode& o) const
    {
        return type == o.type && mode == o.mode && mtime == o.mtime && uid == o.uid && gid == o.gid &&
               data == o.data && hardGroup == o.hardGroup;
    }
};

inline std::string Describe(const CNode& n)
{
    std::ostringstream out;
    out << n.type << " mode " << std::oct << n.mode << std::dec << " mtime " << n.mtime << " owner " << n.uid << ":"
        << n.gid << " data " << n.data << " group " << n.hardGroup;
    return out.str();
}

inline void SnapshotInto(const std::string& root, const std::string& relative, std::map<std::string, CNode>& out,
                         std::map<std::pair<dev_t, ino_t>, std::string>& inodes, bool withFolderTimes)
{
    std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (struct dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string path = root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        CNode n;
        n.mode = st.st_mode & 07777;
        n.uid = st.st_uid;
        n.gid = st.st_gid;
        n.mtime = st.st_mtime;
        if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            char buffer[4096];
            ssize_t len = readlink(path.c_str(), buffer, sizeof buffer);
            n.data.assign(buffer, len > 0 ? (size_t)len : 0);
            n.mode = 0;
        } else if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
            if (!withFolderTimes)
                n.mtime = 0;
        } else {
            n.type = 'f';
            uint32_t crc = 0;
            GetFileCrc32(path.c_str(), &crc);
            n.data = std::to_string(crc) + "/" + std::to_string((long long)st.st_size);
            if (st.st_nlink > 1) {
                auto key = std::make_pair(st.st_dev, st.st_ino);
                auto found = inodes.find(key);
                if (found == inodes.end())
                    found = inodes.emplace(key, rel).first;
                n.hardGroup = found->second;
            }
        }
        out[rel] = n;
        if (S_ISDIR(st.st_mode))
            SnapshotInto(root, rel, out, inodes, withFolderTimes);
    }
}

// Every entry below root by its path relative to root.
inline std::map<std::string, CNode> Snapshot(const std::string& root, bool withFolderTimes = true)
{
    std::map<std::string, CNode> out;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes;
    SnapshotInto(root, "", out, inodes, withFolderTimes);
    return out;
}

// "" when both snapshots are equal, else the first differences.
inline std::string CompareSnapshots(const std::map<std::string, CNode>& want, const std::map<std::string, CNode>& got)
{
    std::string out;
    int shown = 0;
    for (auto& w : want) {
        auto g = got.find(w.first);
        if (g == got.end())
            out += "missing " + w.first + "\n";
        else if (!(g->second == w.second))
            out += "differs " + w.first + ": want " + Describe(w.second) + ", got " + Describe(g->second) + "\n";
        else
            continue;
        if (++shown > 20)
            return out;
    }
    for (auto& g : got)
        if (!want.count(g.first)) {
            out += "extra " + g.first + "\n";
            if (++shown > 20)
                return out;
        }
    return out;
}

// Runs a python3 program given as text with the arguments; its exit status.
inline int RunPython(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr)
{
    testenv::TempDir dir("py");
    std::string script = dir / "p.py";
    testenv::WriteFile(script, program);
    std::string command = "python3 " + testenv::Quote(script);
    for (const std::string& a : args)
        command += " " + testenv::Quote(a);
    return testenv::Run(command + " 2>&1", out);
}

// The distinct times of the set's catalogs, oldest first.
inline std::vector<int64_t> CatalogTimes(const CDirInfo& set)
{
    CDynamicMemoryBlock block;
    int n = set.GetCatalogTimes(block);
    std::vector<int64_t> times((const int64_t*)block.GetData(), (const int64_t*)block.GetData() + n);
    std::sort(times.begin(), times.end());
    return times;
}

// Queues every file of the list with the restore (as the front end does for
// a whole tree).
inline int QueueEverything(CRestoreInfo& info, CBackedFilesList& list)
{
    int queued = 0;
    for (int i = 0; i < list.GetFileCount(); ++i)
        if (info.AddFileVersions(list.GetFile(i)))
            ++queued;
    return queued;
}

// Restores every file of the set's catalogs (or, without catalogs, of its
// local archive) into target, as the front end restores a whole tree;
// RunRestore's result.
inline int RestoreEverything(CDirInfo& set, const std::string& target, void* userData,
                             int (*callback)(const void*, int, intptr_t) = AnswerCallback)
{
    CBackedFilesList list;
    LoadCatalogFiles(&set, list);
    CRestoreInfo info;
    info.AttachSet(&set);
    info.targetFolder = (target + "/").c_str();
    QueueEverything(info, list);
    return set.RunRestore(&info, userData, callback);
}

}  // namespace restoretest
