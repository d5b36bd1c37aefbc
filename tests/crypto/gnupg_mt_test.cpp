// gpg runs from several threads at once are serialised: one gpg process at a
// time in the program.
#include "crypto/GnuPG.h"

#include "support/TestEnv.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace testenv;

class GnuPGThreadsTest : public SandboxTest {};

TEST_F(GnuPGThreadsTest, OneGpgAtATime)
{
    // The stand-in fails (exit 3) when another copy of it is running.
    std::string marker = ScratchPath("running");
    std::string script = ScratchPath("fake-gpg");
    WriteFile(script, "#!/bin/sh\nmkdir " + Quote(marker) + " 2>/dev/null || exit 3\nsleep 0.05\nrmdir " +
                          Quote(marker) + "\n");
    chmod(script.c_str(), 0700);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 3; ++i) {
                CGnuPG gpg;
                gpg.SetGnuPGPath(script.c_str());
                KStringArray args;
                args.Add("--version");
                if (!gpg.Run(args))
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}
