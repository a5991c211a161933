// GUID text, clocks, executable path, thread names and the diagnostic helpers.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NFL.h"
#include "TestSupport.h"

using namespace movratest;

namespace {

// Checks the helpers for GUID text, clocks, process and thread names, hex dumps and debug output
// against fixed texts or against what the system itself reports. Tests that depend on the
// untouched state of a process, or redirect its standard output, do their work in a child and hand
// back a string to compare. The debug output's effect on a host's stream is seen by running a
// separate program and comparing all it printed. Both formats take eleven values: the three
// leading fields, then the eight bytes of Data4.
const char kFmtA[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
const wchar_t kFmtW[] = L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";

// The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, so comparing the raw
// bytes compares the values.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Guid, RegistryFormAndBareDigitsGiveTheSameRecord) {
    GUID a{}, b{}, c{};
    EXPECT_EQ(NStrToGuid("{6B29FC40-CA47-1067-B31D-00DD010662DA}", a), 0);
    EXPECT_EQ(NStrToGuid("6b29fc40ca471067b31d00dd010662da", b), 0);
    // Characters that are not hex digits are skipped wherever they stand, and reading ends after
    // 32 digits: the a, i.e. the first hex digit in "trailing", and the 12 no longer count.
    EXPECT_EQ(NStrToGuid("6B29fc40 ca47-1067 xyz b31d 00dd010662da trailing 12", c), 0);
    EXPECT_EQ(a.Data1, 0x6B29FC40u);
    EXPECT_EQ(a.Data2, 0xCA47);
    EXPECT_EQ(a.Data3, 0x1067);
    const uint8_t d4[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
    EXPECT_EQ(std::memcmp(a.Data4, d4, 8), 0);
    EXPECT_TRUE(Same(a, b));
    EXPECT_TRUE(Same(a, c));
}

TEST(Guid, ShortTextFillsWithZerosAndReportsBitZero) {
    GUID g;
    // Filled with 0xEE so that a byte the parser failed to write would show up in the comparison
    // with zero.
    std::memset(&g, 0xEE, sizeof g);
    // These are 31 digits: the final d becomes the high half of the last byte and the missing low
    // half counts as 0, giving 0xD0.
    EXPECT_EQ(NStrToGuid("6b29fc40ca471067b31d00dd010662d", g), 1);
    EXPECT_EQ(g.Data4[7], 0xD0);
    EXPECT_EQ(NStrToGuid("", g), 1);
    const GUID zero{};
    EXPECT_TRUE(Same(g, zero));
}

// The x is skipped but the 0 before it counts, so everything moves by one digit: Data1 becomes
// 0x06B29FC4 and the final a, the 33rd digit, is dropped. The second text spells out those 32
// digits.
TEST(Guid, ALeading0xIsReadAsADigit) {
    GUID a{}, b{};
    NStrToGuid("0x6b29fc40ca471067b31d00dd010662da", a);
    NStrToGuid("06b29fc40ca471067b31d00dd010662d", b);
    EXPECT_TRUE(Same(a, b));
}

// The dash is skipped and a gives 10. At the end the result is 0 with err set, and the cursor must
// not move past the terminator, since a caller may go on asking for digits after the text has run
// out.
TEST(Guid, HalfByteStopsAtTheEnd) {
    const char* p = "-a";
    int err = 0;
    EXPECT_EQ(NHalfByte(p, err), 10);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(NHalfByte(p, err), 0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(*p, '\0') << "the cursor stays on the terminator";
    EXPECT_EQ(NHalfByte(p, err), 0);
}

// The narrow string counts its terminator, 36 + 1 = 37, so comparing it needs substr; the wide one
// holds just the 36 characters. Both replace the old content.
TEST(Guid, ToTextNarrowKeepsLengthPlusOneWideExact) {
    GUID g{};
    NStrToGuid("6B29FC40-CA47-1067-B31D-00DD010662DA", g);
    std::string a = "old";
    NGuidToStrA(g, kFmtA, a);
    ASSERT_EQ(a.size(), 37u);
    EXPECT_EQ(a.back(), '\0');
    EXPECT_EQ(a.substr(0, 36), "6b29fc40-ca47-1067-b31d-00dd010662da");
    std::wstring w = L"old";
    NGuidToStrW(g, kFmtW, w);
    EXPECT_EQ(w, L"6b29fc40-ca47-1067-b31d-00dd010662da");
    GUID back{};
    EXPECT_EQ(NStrToGuid(a.c_str(), back), 0);
    EXPECT_TRUE(Same(g, back));
}

TEST(Guid, WideTextLongerThanItsFormatLeavesItEmpty) {
    GUID g{};
    // Data1 prints as ten digits padded to 20, and the ten other values add one 0 each: 30
    // characters from a format of 24. The standard format is 48 characters long for a text of 36,
    // so it does not meet this limit.
    g.Data1 = 0xFFFFFFFF;
    std::wstring w = L"old";
    NGuidToStrW(g, L"%20u%u%u%u%u%u%u%u%u%u%u", w);
    EXPECT_TRUE(w.empty());
}

TEST(Clock, TickCountBindsItselfOnTheFirstCallFromManyThreads) {
    const ChildOutcome run = InChild([] {
        // The test is about the very first call, so it means nothing if the pointer has already
        // been replaced in this process.
        if (NGetTickCount64 != &NGetTickCount64_Temp) return std::string("already bound");
        constexpr int kThreads = 32;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<ULONGLONG> first(kThreads), second(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // The threads spin instead of sleeping, so that their first calls overlap as
                // closely as possible when go is set.
                while (!go) {
                }
                first[i] = NGetTickCount64();
                second[i] = NGetTickCount64();
            });
        }
        while (ready != kThreads) {
        }
        // Taken while all threads still wait, so no first reading may be below it; after is taken
        // once they are joined, so no second reading may be above it.
        const ULONGLONG before = NGetTickCount64_XpAndOther();
        go = true;
        for (auto& t : threads) t.join();
        const ULONGLONG after = NGetTickCount64_XpAndOther();
        for (int i = 0; i < kThreads; ++i)
            if (first[i] == 0 || first[i] < before || second[i] < first[i] || second[i] > after)
                return "bad reading in thread " + std::to_string(i);
        return std::string(NGetTickCount64 == &NGetTickCount64_XpAndOther ? "bound" : "unbound");
    });
    EXPECT_EQ(run.result, "bound");
}

TEST(Clock, ReadingsNeverDecrease) {
    uint64_t m = GetMSec();
    ULONGLONG t = NGetTickCount64();
    int64_t us = timestamp();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t m2 = GetMSec();
        const ULONGLONG t2 = NGetTickCount64();
        EXPECT_GE(m2, m);
        EXPECT_GE(t2, t);
        m = m2;
        t = t2;
    }
    // The bound is 1.6e15. A time in milliseconds, around 1e12, would fail it.
    EXPECT_GT(us, int64_t{1600000000} * 1000000) << "microseconds since the epoch";
    timespec raw{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    const uint64_t rawMs = static_cast<uint64_t>(raw.tv_sec) * 1000 + static_cast<uint64_t>(raw.tv_nsec) / 1000000;
    // The subtraction is unsigned: a GetMSec that lagged behind the raw clock would wrap to a huge
    // number and fail as well.
    EXPECT_LE(GetMSec() - rawMs, 1000u) << "the raw monotonic clock";
}

TEST(Process, ExeNameIsTheLinkPlusOneNul) {
    std::string path = "unchanged";
    ASSERT_EQ(GetExeName(path), TRUE);
    const std::string real = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(path.size(), real.size() + 1);
    EXPECT_EQ(path.substr(0, real.size()), real);
    EXPECT_EQ(path.back(), '\0');
}

// The executable at a path of 4095 bytes has its name; at 4096 bytes the link does not fit the
// buffer (with its NUL) and the caller's string is left as it was. The test binary runs itself
// from such a path, in MOVRA_EXENAME_PROBE mode.
TEST(Process, ExeNameAtTheBufferBound) {
    // The copy started below lands here: it prints one line and returns before building any path,
    // so it does not start further copies. The leading newline sets the line apart from the test
    // framework's own output.
    if (std::getenv("MOVRA_EXENAME_PROBE") != nullptr) {
        std::string path = "unchanged";
        const BOOL r = GetExeName(path);
        std::printf("\n%s %zu %s\n", r == TRUE ? "TRUE" : "FALSE", path.size(), path.substr(0, 9).c_str());
        return;
    }
    if (std::string(MOVRA_EMULATOR)[0] != '\0') GTEST_SKIP() << "the emulator names its own executable";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const size_t total : {size_t{4095}, size_t{4096}}) {
        TempDir dir;
        // Components of 200 bytes below the temporary directory, then a file name that makes up the rest.
        std::string at = dir.path(), steps;
        while (total - at.size() > 201 + 100) {
            const std::string part(200, 'd');
            at += "/" + part;
            steps += part + "/";
        }
        const std::string name(total - at.size() - 1, 'x');
        // The loop leaves more than 100 bytes for the file name, so the directory part alone is
        // still short enough for a single call.
        std::filesystem::create_directories(dir.path() + "/" + steps);
        // Copied through the short steps: the whole path is longer than a system call takes.
        std::string out;
        ASSERT_EQ(ShellStatus("cd " + ShellQuote(dir.path()) + " && cd " + ShellQuote(steps) + " && cp " +
                                  ShellQuote(self) + " " + name + " 2>&1",
                              &out),
                  0)
            << out;
        // The two cases differ by a single byte, so they prove something only if the path has
        // exactly the intended length.
        ASSERT_EQ(at.size() + 1 + name.size(), total);
        ShellStatus("cd " + ShellQuote(dir.path()) + " && cd " + ShellQuote(steps) + " && MOVRA_EXENAME_PROBE=1 ./" +
                        name + " --gtest_filter=Process.ExeNameAtTheBufferBound",
                    &out);
        // At 4095 bytes the size is 4096 because the NUL is counted. At 4096 the string keeps the
        // nine characters of "unchanged".
        const std::string want = total == 4095 ? "\nTRUE 4096 " + at.substr(0, 9) + "\n" : "\nFALSE 9 unchanged\n";
        EXPECT_NE(out.find(want), std::string::npos) << total << ": " << out;
    }
}

TEST(Process, ThreadNameIsSetAndCutTo15) {
    std::string got;
    // A thread of its own keeps the test runner's name as it was. PR_GET_NAME reads the name of
    // the calling thread, so it has to run in here too. Linux holds 16 bytes with the terminator,
    // which leaves 15.
    std::thread([&] {
        SetCurrentThreadName("movra-worker-with-a-long-name");
        char name[32] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        got = name;
    }).join();
    EXPECT_EQ(got, "movra-worker-wi");
}

// The callback carries one char pointer for the caller's use, so the vector travels through it by
// cast. Each line is copied into a string during the callback.
std::vector<std::string> Dump(int length, const void* data) {
    std::vector<std::string> lines;
    PrintHexDump(length, data, reinterpret_cast<char*>(&lines),
                 [](char* line, char* user) { reinterpret_cast<std::vector<std::string>*>(user)->push_back(line); });
    return lines;
}

TEST(HexDump, LineLayout) {
    unsigned char bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_TRUE(Dump(0, bytes).empty());
    auto one = Dump(16, bytes);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "0000:00 01 02 03:04 05 06 07|08 09 0A 0B:0C 0D 0E 0F  ................");
    // 5 for the offset and colon, 47 for sixteen bytes with their separators, 2 spaces and 16
    // characters make 70; the text column therefore starts at 54, also in a row that is not full.
    EXPECT_EQ(one[0].size(), 70u);
    auto two = Dump(17, bytes);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "0010:10" + std::string(46, ' ') + " .");
    // 0x1F, just below the space, turns into a dot, while the space itself, 0x7F and 0xC8 come
    // through as they are.
    const unsigned char text[] = {'A', 'z', 0x1F, 0x20, 0x7F, 0xC8};
    auto t = Dump(6, text);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].substr(54), std::string("Az. \x7F\xC8"));
}

// Unlike length 0, which gives no line, a negative length gives the offset and blanks up to the
// text column: 5 + 49 = 54. INT_MIN is included because it cannot be negated in an int.
TEST(HexDump, NegativeLengthGivesOneBlankLine) {
    const unsigned char b[1] = {0};
    for (int len : {-1, -17, INT_MIN}) {
        auto lines = Dump(len, b);
        ASSERT_EQ(lines.size(), 1u) << len;
        EXPECT_EQ(lines[0], "0000:" + std::string(49, ' ')) << len;
    }
}

TEST(HexDump, OffsetsPastFourDigitsShiftTheLine) {
    std::vector<unsigned char> big(0x100011, 0x41);
    auto lines = Dump(static_cast<int>(big.size()), big.data());
    // 0x100011 bytes are 0x10001 full rows and one row with a single byte. Row 0x1000 is the first
    // whose offset, 0x10000, needs five digits.
    ASSERT_EQ(lines.size(), 0x10002u);
    EXPECT_EQ(lines[0xFFF].substr(0, 7), "fff0:41");
    EXPECT_EQ(lines[0xFFF].size(), 70u);
    // Longer offsets keep every digit; the columns move right behind the colon.
    EXPECT_EQ(lines[0x1000].substr(0, 9), "10000:41 ");
    EXPECT_EQ(lines[0x1000].size(), 71u);
    EXPECT_EQ(lines[0x1000].substr(55), std::string(16, 'A'));
    EXPECT_EQ(lines[0x10001].substr(0, 9), "100010:41");
}

TEST(Dbg, PrintsMessagesWithoutReformattingAndMixesWidths) {
    const ChildOutcome run = InChild([] {
        TempDir d;
        const std::string out = d / "out";
        if (!std::freopen(out.c_str(), "w", stdout)) return std::string("freopen failed");
        // The percent signs arrive inside arguments. Using the finished message as a format a
        // second time would take "%s" in "100%sure" for a conversion.
        dbg("n=%d %s|", 5, "100%sure");
        dbg(L"w=%d %ls|", 6, L"50%d");
        dbg("%s", std::string(2000, 'x').c_str());
        // Without the flush, text still in the stream's buffer would be missing from the file read
        // next.
        std::fflush(stdout);
        return ReadFile(out);
    });
    EXPECT_EQ(run.result, "n=5 100%sure|w=6 50%d|" + std::string(1023, 'x'));
}

TEST(Dbg, WideMessagesAreCutTo1023) {
    const ChildOutcome run = InChild([] {
        TempDir d;
        const std::string out = d / "out";
        if (!std::freopen(out.c_str(), "w", stdout)) return std::string("freopen failed");
        dbg(L"%ls", std::wstring(3000, L'y').c_str());
        std::fflush(stdout);
        return ReadFile(out);
    });
    EXPECT_EQ(run.result, std::string(1023, 'y'));
}

// A fresh process whose standard output is a pipe: the debug output goes to the descriptor as
// UTF-8 (no locale is set) and leaves the stream's orientation to the host's first own use.
struct DbgMix {
    // Words separated by spaces, which the test leaves unquoted so that the shell passes each as
    // an argument of its own.
    const char* steps;
    std::string out;
};

class DbgHost : public ::testing::TestWithParam<DbgMix> {};

TEST_P(DbgHost, LeavesTheStreamToTheHost) {
    const std::string runner = std::string(MOVRA_EMULATOR).empty() ? "" : std::string(MOVRA_EMULATOR) + " ";
    std::string out;
    EXPECT_EQ(ShellStatus(runner + ShellQuote(MOVRA_DBGHOST_PATH) + " " + GetParam().steps, &out), 0);
    EXPECT_EQ(out, GetParam().out) << GetParam().steps;
}

// The wide message: U+00E9 and U+1F600 in UTF-8.
const std::string kDbgW = "[w \xc3\xa9\xf0\x9f\x98\x80 1%]";
// A C stream becomes byte or wide at its first use and stays so. If a debug call used the stream
// and set that, one of the first two rows would lose the host's own text.
INSTANTIATE_TEST_SUITE_P(
    Steps, DbgHost,
    ::testing::Values(DbgMix{"dbg-w wprintf", kDbgW + "[wprintf ok]"}, DbgMix{"dbg-w printf", kDbgW + "[printf]"},
                      DbgMix{"dbg-n wprintf", "[n x%sy][wprintf ok]"},
                      // What the host buffered before comes out first.
                      DbgMix{"printf dbg-w printf dbg-n", "[printf]" + kDbgW + "[printf][n x%sy]"},
                      DbgMix{"wprintf dbg-n dbg-w wprintf", "[wprintf ok][n x%sy]" + kDbgW + "[wprintf ok]"}));

TEST(Logg, DoesNothing) { EXPECT_EQ(logg("%s %d", "x", 1), 0); }

TEST(MemToFile, WritesANumberedFile) {
    TempDir d;
    const std::string prefix = d / "dump_";
    MemToFile("abc", 3, prefix.c_str(), 7, ".bin");
    EXPECT_EQ(ReadFile(d / "dump_7.bin"), "abc");
    // Length 0 still opens the file and empties it: the three bytes from before are gone.
    // Existence is checked separately, so that an empty text cannot come from a missing file.
    MemToFile("zzz", 0, prefix.c_str(), 7, ".bin");
    EXPECT_TRUE(std::filesystem::exists(d / "dump_7.bin"));
    EXPECT_EQ(ReadFile(d / "dump_7.bin"), "");
    MemToFile("abc", 3, (d / "no/such/dir/x").c_str(), 1, ".bin");  // silently nothing
}

}  // namespace
