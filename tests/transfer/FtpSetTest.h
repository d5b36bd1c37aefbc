// The fixture of the FTP run tests that drive backup-console as a process:
// a source folder to back up, a data folder whose ui.conf makes the data
// connections passive, and the set file "Daily.bs" of an FTP set.
#pragma once

#include <string>

#include "FtpTestUtil.h"
#include "console/ConsoleProcess.h"
#include "support/TestEnv.h"

namespace ftptest {

class FtpSetTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_source = ScratchPath("source");
        ASSERT_EQ(0, testenv::Run("mkdir -p " + testenv::Quote(m_source) + " " + testenv::Quote(DataDir())));
        testenv::WriteFile(DataDir() + "/ui.conf", kPassiveUiConf);
    }

    // Writes the set file of the source on the server at port; its path.
    std::string WriteFtpSet(int port, const std::string& user, const std::string& password)
    {
        const std::string path = ScratchPath("Daily.bs");
        consoletest::WriteSetFile(path, "INCLUDE_FILES1=" + m_source + "\nSTORAGE_TYPE=FTP\nFTP_ADDRESS=127.0.0.1\n"
                                        "FTP_PORT=" + std::to_string(port) + "\nFTP_USERNAME=" + user +
                                        "\nFTP_PASSWORD=" + password + "\n");
        return path;
    }

    std::string m_source;
};

}  // namespace ftptest
