// The temporary output file of the encryption providers, which becomes the
// target only when an operation has succeeded, so that a failed run never
// truncates or half-writes an existing target.
// Used by one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A temporary file made exclusively (mode 0600) in the folder of the target,
// or, for a program that writes the file itself, a free name in a private
// folder (mode 0700) made there. Commit renames the file over the target;
// otherwise the destructor removes what was made.
class CCryptoOutputFile {
public:
    CCryptoOutputFile();
    ~CCryptoOutputFile();

    CCryptoOutputFile(const CCryptoOutputFile&) = delete;
    CCryptoOutputFile& operator=(const CCryptoOutputFile&) = delete;

    // Creates the temporary file for target. 1 on success, 0 on failure.
    int Create(const char* target);
    // Makes the private folder and names a file in it that does not exist
    // yet, for another program to create (GetFd stays -1). 1 on success.
    int CreateForProgram(const char* target);
    // Descriptor of the open temporary file (-1 after CloseFile).
    int GetFd() const { return m_Fd; }
    // Path of the temporary file (for programs that write it themselves).
    const char* GetTempPath() const { return m_TempPath.c_str(); }
    // Closes the descriptor; 0 when close reports an error (lost data).
    int CloseFile();
    // Closes the file and renames it over the target. 1 on success; on
    // failure the temporary file is removed and 0 returned.
    int Commit();
    // Closes and removes the temporary file.
    void Discard();

private:
    std::string m_Target;
    std::string m_TempPath;
    std::string m_TempFolder;  // only for CreateForProgram
    int m_Fd;
    bool m_Exists;
};
