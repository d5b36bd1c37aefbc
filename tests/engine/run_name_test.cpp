// The choice of a run's archive name against the runs a set holds
// (engine/RunName.h), on the clock of Berlin: its own minute, the minute
// after the newest held run where its own is held or sorts before it, a
// minute summer time skips or repeats taken as any other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "backupset/SetFolders.h"
#include "engine/RunName.h"
#include "StorageTestSupport.h"

namespace {

// TZ set for one test and put back after it.
class BerlinClock : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        m_hadZone = tz != nullptr;
        m_zone = tz ? tz : "";
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_hadZone)
            setenv("TZ", m_zone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_zone;
};

struct CNameCase {
    const char* what;
    int64_t t;                       // the run's clock (seconds since 1970)
    std::vector<std::string> held;   // held runs, lower case
    const char* name;                // the name the run takes
    ERunTimeChoice how;
};

TEST_F(BerlinClock, ARunsNameSortsAfterEveryRunTheSetHolds)
{
    // 10 Mar 2027 10:00 CET; 28 Mar 2027 01:30 CET (summer time begins at
    // 02:00, which becomes 03:00); 31 Oct 2027 02:15 CET (the second 02:15).
    const int64_t march = 1804669200, spring = 1806193800, repeated = 1824942600 + 2700;
    const CNameCase cases[] = {
        {"nothing held", march, {}, "s_20270310_1000.zip", RUN_TIME_OWN},
        {"older runs only", march, {"s_20270310_0959.zip", "s_20270309_1200.zip"}, "s_20270310_1000.zip",
         RUN_TIME_OWN},
        {"its own minute held", march, {"s_20270310_1000.zip"}, "s_20270310_1001.zip", RUN_TIME_TAKEN},
        {"its own minute and the next held", march, {"s_20270310_1000.zip", "s_20270310_1001.zip"},
         "s_20270310_1002.zip", RUN_TIME_TAKEN},
        {"a clock an hour behind a held run", march, {"s_20270310_1100.zip"}, "s_20270310_1101.zip",
         RUN_TIME_AFTER_NEWER},
        {"a held run a year ahead", march, {"s_20270310_0900.zip", "s_20280310_1015.zip"}, "s_20280310_1016.zip",
         RUN_TIME_AFTER_NEWER},
        {"the end of a month", march, {"s_20270331_2359.zip"}, "s_20270401_0000.zip", RUN_TIME_AFTER_NEWER},
        {"runs of other sets", march, {"s2_20270310_1100.zip", "sx_20270310_1100.zip", "s_20270310_1100.zip.x"},
         "s_20270310_1000.zip", RUN_TIME_OWN},
        {"a minute summer time skips", spring, {"s_20270328_0159.zip"}, "s_20270328_0200.zip",
         RUN_TIME_AFTER_NEWER},
        {"the clock past the minutes it skipped", spring + 1800, {"s_20270328_0200.zip"}, "s_20270328_0300.zip",
         RUN_TIME_OWN},
        {"the repeated hour", repeated, {"s_20271031_0200.zip", "s_20271031_0245.zip"}, "s_20271031_0246.zip",
         RUN_TIME_AFTER_NEWER},
        // No later name can be written: the first free minute from its own.
        {"a held run of the year 9999", march, {"s_99991231_2359.zip", "s_20270310_1000.zip"},
         "s_20270310_1001.zip", RUN_TIME_TAKEN},
    };
    for (const CNameCase& c : cases) {
        SCOPED_TRACE(c.what);
        CHeldRunNames held(c.held.begin(), c.held.end());
        ERunTimeChoice how = RUN_TIME_OWN;
        std::string newest;
        int64_t chosen = ChooseRunTime("s", GetClockNameTime(c.t), held, &how, &newest);
        EXPECT_STREQ(c.name, FormatRunName("s", chosen).GetText());
        EXPECT_EQ(c.how, how);
    }
}

TEST_F(BerlinClock, NamesChosenInOrderAreReadInOrder)
{
    // Runs a minute apart by the clock through 01:58-03:02 CET/CEST on 28
    // March 2027 and 02:58 CEST-03:02 CET on 31 October 2027, each naming
    // against the runs before it: every name is read as a point after the
    // one before, a minute or more later, whatever the clock showed.
    const int64_t starts[] = {1806195480, 1824944280};
    for (int64_t start : starts) {
        CHeldRunNames held;
        int64_t previous = NO_NAME_TIME;
        for (int64_t t = start; t <= start + 3 * 3600; t += 60) {
            ERunTimeChoice how = RUN_TIME_OWN;
            int64_t chosen = ChooseRunTime("s", GetClockNameTime(t), held, &how, nullptr);
            KString name = FormatRunName("s", chosen);
            int64_t read = GetNameTime(name + ".z000.cat");
            ASSERT_NE(NO_NAME_TIME, read) << name.GetText();
            EXPECT_EQ(read, chosen - ((chosen % 60) + 60) % 60) << name.GetText();
            if (previous != NO_NAME_TIME) {
                EXPECT_GE(read, previous + 60) << name.GetText();
            }
            previous = read;
            held.insert(std::string(name.GetText()));
        }
    }
}

// A run claims the name it chose on the storage: a name another run claimed
// first is left to it and the next minute is tried; a claim the storage
// cannot make at all (a full or read-only folder) ends the choice at once,
// for a later name would fail alike.
TEST_F(BerlinClock, ANameIsClaimedAndAClaimThatFailsEndsTheChoice)
{
    const int64_t march = 1804669200;  // 10 Mar 2027 10:00 CET
    struct Case {
        const char* what;
        std::vector<int> answers;         // the storage's answers to the claims
        int result;
        std::vector<std::string> claims;  // the names asked for, in order
        ERunTimeChoice how;
    } cases[] = {
        {"claimed", {1}, 1, {"s_20270310_1000.zip"}, RUN_TIME_OWN},
        {"two lost", {0, 0, 1}, 1, {"s_20270310_1000.zip", "s_20270310_1001.zip", "s_20270310_1002.zip"},
         RUN_TIME_TAKEN},
        {"the claim fails", {-1}, -1, {"s_20270310_1000.zip"}, RUN_TIME_OWN},
        {"lost, then the claim fails", {0, -1}, -1, {"s_20270310_1000.zip", "s_20270310_1001.zip"},
         RUN_TIME_TAKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CBackupStorageInfo info;
        storagetest::CScriptedStorage storage(info);
        storage.claimResults = c.answers;
        CHeldRunNames held;
        ERunTimeChoice how = RUN_TIME_OWN;
        int64_t chosen = 0;
        errno = 0;
        EXPECT_EQ(c.result, ClaimFreeRunTime(&storage, "s", GetClockNameTime(march), held, &how, nullptr, &chosen));
        EXPECT_EQ(c.claims, storage.claims);
        EXPECT_STREQ(c.claims.back().c_str(), FormatRunName("s", chosen).GetText());
        EXPECT_EQ(c.how, how);
        if (c.result < 0) {
            EXPECT_EQ(EROFS, errno);
        }
    }
    // Every name up to the year 9999 lost: none is left.
    CBackupStorageInfo info;
    storagetest::CScriptedStorage storage(info);
    storage.claimResults.assign(3, 0);
    CHeldRunNames held = {"s_99991231_2357.zip"};
    ERunTimeChoice how = RUN_TIME_OWN;
    int64_t chosen = 0;
    EXPECT_EQ(0, ClaimFreeRunTime(&storage, "s", GetNameTime("s_99991231_2357.zip.z0.cat"), held, &how, nullptr,
                                  &chosen));
    EXPECT_EQ(2u, storage.claims.size());
}

}  // namespace
