// Test fixture for the device code: a private emulation folder named by
// BACKUP_SCSI_EMULATION (so nothing reaches the machine's /dev), a "units"
// file written by the test, faults armed beside it, and simulated sleeping
// so that waits and retries take no real time.
#pragma once

#include "devices/scsi/EmulatedScsiBus.h"
#include "foundation/FileUtils.h"
#include "support/TestEnv.h"

#include <cstdlib>
#include <string>

class ScsiEmulationTest : public testenv::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_folder = ScratchPath("bus");
        testenv::Run("mkdir -p " + testenv::Quote(m_folder));
        testenv::WriteFile(m_folder + "/units", "");
        setenv("BACKUP_SCSI_EMULATION", m_folder.c_str(), 1);
        SetSimulatedSleep(true);
    }
    void TearDown() override
    {
        SetSimulatedSleep(false);
        unsetenv("BACKUP_SCSI_EMULATION");
        SandboxTest::TearDown();
    }

    const std::string& Folder() const { return m_folder; }
    void WriteUnits(const std::string& lines) { testenv::WriteFile(m_folder + "/units", lines); }
    // Arms faults of the unit at a.t.l for the commands to come.
    void ArmFaults(const std::string& address, const std::string& words)
    {
        testenv::WriteFile(m_folder + "/" + address + ".faults", words);
    }
    std::string Faults(const std::string& address) { return testenv::ReadFile(m_folder + "/" + address + ".faults"); }

private:
    std::string m_folder;
};
