// The movra binary on real trees: formats, walk options, hash, errors, output failures, loading.
// References: find, sha256sum/sha512sum, and the JSON parser nlohmann-json.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InterfaceMovra.h"
#include "MovraListing.h"
#include "MovraVersion.h"
#include "test_cli_support.h"

using namespace clitest;

namespace {

// Four executable files (a, sub/b, sub/deeper/c d, plugins/x.so), one file without execute bits
// and one symbolic link, so that --all, --links and the exclude patterns each change the
// selection. Expected values come from find and sha256sum run on the same tree, not from
// constants.
struct Tree {
    TempDir dir;
    std::string root;
    Tree() {
        root = dir.Dir("tree");
        dir.File("tree/a", "alpha\n", 0755);
        dir.File("tree/doc", "not listed", 0644);
        dir.File("tree/sub/b", std::string(70000, 'b'), 0711);
        dir.File("tree/sub/deeper/c d", "spaced name", 0755);
        dir.File("tree/plugins/x.so", "plugin", 0755);
        dir.Symlink("tree/link", "a");
    }
    // Relative paths that find selects, one per line.
    std::multiset<std::string> Find(const std::string& predicate) const {
        // %P leaves out the leading "./", which gives paths in the form movra prints them. The
        // predicate is passed to the shell as it is, so patterns in it need their own quotes.
        return Lines(Shell("cd " + ShellQuote(root) + " && find . " + predicate + " -printf '%P\\n'"));
    }
    // "PATH<TAB>SHA256<TAB>DIGEST" for each path, digests from sha256sum.
    std::multiset<std::string> TextLines(const std::multiset<std::string>& paths) const {
        // A multiset ignores order but still counts, so a path listed twice does not pass as one.
        std::multiset<std::string> out;
        for (const std::string& p : paths) out.insert(p + "\tSHA256\t" + Sha256sum(root + "/" + p));
        return out;
    }
};

TEST(CliList, TextIsOneLinePerExecutableWithTheReferenceDigest) {
    Tree t;
    const CliRun r = RunMovra("list " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // -perm /111 matches a file with at least one of the three execute bits, so sub/b with 0711
    // belongs to the expected set.
    EXPECT_EQ(Lines(r.out), t.TextLines(t.Find("-type f -perm /111")));
}

// Each walk option against the find expression that selects the same files.
struct WalkCase {
    const char* args;
    const char* find;
};

class CliWalkOptions : public ::testing::TestWithParam<WalkCase> {};

// Only the paths are compared here, the text before the first tab of each line; digests are
// covered by the tests of the formats.
TEST_P(CliWalkOptions, SelectWhatFindSelects) {
    Tree t;
    const CliRun r = RunMovra(std::string("list ") + GetParam().args + " " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::multiset<std::string> paths;
    for (const std::string& line : Lines(r.out)) paths.insert(line.substr(0, line.find('\t')));
    EXPECT_EQ(paths, t.Find(GetParam().find)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliWalkOptions,
                         ::testing::Values(WalkCase{"", "-type f -perm /111"}, WalkCase{"--all", "-type f"},
                                           WalkCase{"--links", "\\( -type f -perm /111 -o -type l \\)"},
                                           WalkCase{"--exclude sub", "-path ./sub -prune -o -type f -perm /111"},
                                           WalkCase{"--exclude '*.so' --exclude deeper",
                                                    "-type f -perm /111 ! -name '*.so' ! -path '*/deeper/*'"},
                                           WalkCase{"--exclude 'sub/*'", "-type f -perm /111 ! -path './sub/*'"},
                                           WalkCase{"-j 1", "-type f -perm /111"}, WalkCase{"-j 3 --all", "-type f"}));

// Patterns written as the shell completes them select what the relative pattern does.
TEST(CliList, ExcludePatternsAreTakenRelativeToDir) {
    Tree t;
    // This run is checked against find once; the other spellings then only have to reproduce its
    // output byte for byte.
    const CliRun relative = RunMovra("list --exclude sub " + ShellQuote(t.root));
    ASSERT_EQ(relative.rc, 0) << relative.err;
    EXPECT_EQ(Lines(relative.out), t.TextLines(t.Find("-path ./sub -prune -o -type f -perm /111")));
    for (const std::string& pattern : {t.root + "/sub", t.root + "/sub/", std::string("./sub"), std::string("sub/"),
                                       t.root + "//./sub", std::string("./sub//")}) {
        const CliRun r = RunMovra("list --exclude " + ShellQuote(pattern) + " " + ShellQuote(t.root));
        EXPECT_EQ(r.rc, 0) << pattern << ": " << r.err;
        EXPECT_EQ(r.out, relative.out) << pattern;
    }
    // From the directory above, DIR as given ("tree") and as an absolute pattern.
    const CliRun r = RunMovra("list --exclude " + ShellQuote(t.root + "/sub/b") + " tree", t.dir.path());
    EXPECT_EQ(r.rc, 0) << r.err;
    // The tab after the name marks the end of the path. The next line makes sure that just this
    // file was dropped and not the whole of sub.
    EXPECT_EQ(r.out.find("sub/b\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sub/deeper/c d\t"), std::string::npos) << r.out;
}

// A json listing is a baseline: it records links unless told not to; the other formats only
// with --links.
TEST(CliList, JsonRecordsLinksByDefault) {
    Tree t;
    // Counts the lines that describe the link, in json by its target and in text by the word in
    // the second column. The tree has one link, so the answers are 0 or 1.
    const auto linkRecords = [&](const std::string& args) {
        const CliRun r = RunMovra("list " + args + " " + ShellQuote(t.root));
        EXPECT_EQ(r.rc, 0) << r.err;
        size_t n = 0;
        for (const std::string& line : Split(r.out, '\n'))
            n += line.find("\"target\":\"a\"") != std::string::npos || line.find("\tlink\t") != std::string::npos;
        return n;
    };
    EXPECT_EQ(linkRecords("--format=json"), 1u);
    EXPECT_EQ(linkRecords("--format=json --no-links"), 0u);
    EXPECT_EQ(linkRecords(""), 0u);
    EXPECT_EQ(linkRecords("--links"), 1u);
    // The two options contradict each other, which is a usage error rather than a case of the last
    // one winning.
    EXPECT_EQ(RunMovra("list --links --no-links " + ShellQuote(t.root)).rc, 64);
}

TEST(CliList, LinksAreRecordedWithTheirTarget) {
    Tree t;
    const CliRun r = RunMovra("list --links " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    // A link's line has the path, the word link and the target, where a file's line has the path,
    // the algorithm and the digest.
    EXPECT_EQ(Lines(r.out).count("link\tlink\ta"), 1u) << r.out;
}

TEST(CliList, SameRecordsInTheSameOrderForAnyNumberOfWorkers) {
    Tree t;
    // With 300 more files several workers are busy at once, so their results can finish out of
    // order.
    for (int i = 0; i < 300; ++i) t.dir.File("tree/many/f" + std::to_string(i), std::to_string(i), 0755);
    const CliRun one = RunMovra("list -j 1 " + ShellQuote(t.root));
    ASSERT_EQ(one.rc, 0) << one.err;
    // The empty entry leaves the number of workers to movra's default. The output is compared
    // unsorted, since the order is the point here.
    for (const char* jobs : {"-j 2", "-j 4", ""}) {
        const CliRun r = RunMovra(std::string("list ") + jobs + " " + ShellQuote(t.root));
        EXPECT_EQ(r.out, one.out) << jobs;
    }
}

TEST(CliList, SumPassesCoreutilsCheck) {
    Tree t;
    for (const char* tool : {"sha256sum", "sha512sum"}) {
        const std::string algo = std::string(tool) == "sha512sum" ? "--sha512 " : "";
        const CliRun r = RunMovra("list --format=sum " + algo + ShellQuote(t.root));
        ASSERT_EQ(r.rc, 0) << r.err;
        // The sums file lies beside the tree, not in it, so the second round does not list it.
        const std::string sums = t.dir / "sums";
        Shell("printf '%s' " + ShellQuote(r.out) + " > " + ShellQuote(sums));
        std::string out;
        // --strict makes the tool fail on a badly formed line, which it would otherwise just warn
        // about.
        EXPECT_EQ(ShellStatus("cd " + ShellQuote(t.root) + " && " + tool + " -c --strict " + ShellQuote(sums), &out), 0)
            << out;
        // The tool checks the lines it is given, so the count is what catches a file that was left
        // out.
        EXPECT_EQ(Lines(out).size(), t.Find("-type f -perm /111").size());
    }
}

// Each file, link and directory walked, the root as ".", with the status stat(1) gives it.
TEST(CliList, JsonRecordsCarryPathDigestAndStatus) {
    Tree t;
    const CliRun r = RunMovra("list --format=json --all --links --exclude plugins " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::multiset<std::string> paths;
    for (const std::string& line : Split(r.out, '\n')) {
        const nlohmann::json o = nlohmann::json::parse(line);
        const std::string path = o.at("path");
        paths.insert(path == "." ? "" : path);
        const std::string full = t.root + "/" + path;
        struct stat st {};
        ASSERT_EQ(lstat(full.c_str(), &st), 0) << full;
        EXPECT_EQ(o.at("root"), std::filesystem::canonical(t.root).string());
        EXPECT_EQ(o.at("algorithm"), "SHA256");
        EXPECT_EQ(o.at("mode"), st.st_mode) << path;
        EXPECT_EQ(o.at("uid"), st.st_uid);
        EXPECT_EQ(o.at("gid"), st.st_gid);
        EXPECT_TRUE(o.at("error").is_null());
        EXPECT_FALSE(o.contains("path_hex"));
        const std::string dir = o.at("dir"), name = o.at("name");
        EXPECT_EQ(dir.empty() ? name : dir + "/" + name, path == "." ? "" : path);
        // Inode data as stat(1) prints it.
        const std::string inode = Shell("stat -c '%d %i %h %.9Y %.9Z' " + ShellQuote(full));
        std::string mtime = o.at("mtime_ns").dump(), ctime = o.at("ctime_ns").dump();
        mtime.insert(mtime.size() - 9, ".");
        ctime.insert(ctime.size() - 9, ".");
        EXPECT_EQ(o.at("dev").dump() + " " + o.at("ino").dump() + " " + o.at("nlink").dump() + " " + mtime + " " +
                      ctime + "\n",
                  inode)
            << path;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_TRUE(o.at("digest").is_null());
            EXPECT_FALSE(o.contains("capability") || o.contains("target")) << path;
        } else if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(o.at("target"), "a");
            EXPECT_TRUE(o.at("digest").is_null());
            EXPECT_FALSE(o.contains("capability")) << "a link has none of its own";
        } else {
            EXPECT_EQ(o.at("digest"), Sha256sum(full)) << path;
            EXPECT_EQ(o.at("size"), static_cast<uint64_t>(st.st_size));
            EXPECT_TRUE(o.at("capability").is_null()) << path;
        }
        const nlohmann::json& opts = o.at("options");
        EXPECT_EQ(opts.at("all"), true);
        EXPECT_EQ(opts.at("links"), true);
        EXPECT_EQ(opts.at("one_file_system"), false);
        EXPECT_EQ(opts.at("exclude"), nlohmann::json::array({"plugins"}));
    }
    EXPECT_EQ(paths, t.Find("-path ./plugins -prune -o \\( -type f -o -type l -o -type d \\)"));
}

// Calls the library directly with the same root and expects the very bytes that movra wrote, so
// the raw format may add, drop or convert nothing.
TEST(CliList, RawIsTheTableOperationsListing) {
    Tree t;
    const CliRun r = RunMovra("list --format=raw " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;

    void* h = dlopen(MOVRA_LIB_PATH, RTLD_LAZY);
    ASSERT_NE(h, nullptr) << dlerror();
    const auto entry = reinterpret_cast<NGetTableFn>(dlsym(h, NMOVRA_ENTRY_NAME));
    ASSERT_NE(entry, nullptr);
    void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
    entry(&p1, &p2, &p3);
    // The entry hands the table's address over in three parts that have to be combined with XOR.
    const auto* table = reinterpret_cast<const NMovraIntf*>(
        reinterpret_cast<uintptr_t>(p1) ^ reinterpret_cast<uintptr_t>(p2) ^ reinterpret_cast<uintptr_t>(p3));
    NDynArray buf{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
    const std::string root = std::filesystem::canonical(t.root).string();
    // Widening byte by byte is right for ASCII paths, which is what the temporary directory's name
    // consists of.
    const std::wstring wroot(root.begin(), root.end());
    EXPECT_EQ(table->GetDirFilesEncodeHash02(&buf, wroot.c_str(), HASH_ID_SHA256, HASH_TOOL_ID_CAPI, nullptr), 0);
    // Built from pointer and size, so a zero byte within the listing does not end the comparison
    // early.
    EXPECT_EQ(r.out, std::string(NDynArray__data(&buf), NDynArray__size(&buf)));
    // The table lies inside the library, so closing comes after its last use.
    dlclose(h);
}

// Several DIRs, one after the other: each path below the operand as given, as sha256sum names
// the files it is given; a DIR that cannot be listed is named and the others are listed still.
TEST(CliList, SeveralDirsAreListedInTurnBelowTheirOperands) {
    Tree t;
    const std::string sub = t.root + "/sub", plugins = t.root + "/plugins/";
    CliRun r = RunMovra("list --format=sum " + ShellQuote(sub) + " " + ShellQuote(plugins));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Lines(r.out), Lines(Shell("find " + ShellQuote(sub) + " " + ShellQuote(t.root + "/plugins") +
                                        " -type f -perm /111 -exec sha256sum {} +")));
    EXPECT_EQ(r.out.find(sub + "/"), 66u) << "the first DIR's first";
    const std::string sums = t.dir.File("several.sum", r.out);
    EXPECT_EQ(ShellStatus("sha256sum -c --quiet " + ShellQuote(sums)), 0);
    r = RunMovra("list --format=sum " + ShellQuote(t.root + "/missing") + " " + ShellQuote(sub));
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("movra: cannot open '" + t.root + "/missing': No such file or directory"), std::string::npos);
    EXPECT_EQ(Lines(r.out), Lines(Shell("find " + ShellQuote(sub) + " -type f -perm /111 -exec sha256sum {} +")));
}

TEST(CliList, ZeroEndsLinesWithNulAndEscapesNothing) {
    Tree t;
    // A tab is also the field separator. TextLines puts the name in unescaped, so the comparison
    // below holds only if movra writes it unescaped too.
    t.dir.File("tree/tab\there", "t", 0755);
    const CliRun r = RunMovra("list -z " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find('\n'), std::string::npos);
    EXPECT_EQ(Lines(r.out, '\0'), t.TextLines(t.Find("-type f -perm /111")));
}

// "link/.." is the parent of the link's target, as the system resolves it.
TEST(CliList, RootIsResolvedAsTheSystemDoes) {
    TempDir d;
    d.File("real/inner/keep", "k", 0755);
    d.File("real/here", "the parent of the target", 0755);
    d.File("top/there", "the lexical parent", 0755);
    // top/link/.. is real, which holds here and inner/keep. Removing "link/.." from the text
    // instead would give top and list there, so the two readings cannot be confused.
    d.Symlink("top/link", d / "real/inner");
    const CliRun r = RunMovra("list --format=sum " + ShellQuote(d / "top/link/.."));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Lines(r.out), Lines(Shell("cd " + ShellQuote(d / "real") + " && sha256sum here inner/keep")));
}

TEST(CliList, OneFileSystemStaysOnTheRootsDevice) {
    Tree t;
    // The mount point has to exist before the child can mount on it.
    t.dir.Dir("tree/mnt");
    const ChildOutcome run = InChild([&]() -> std::string {
        const std::string why = MountTmpfsPrivately(t.root + "/mnt");
        if (!why.empty()) return "skip: " + why;
        // Written after the mount, so the file lives on the tmpfs and can be seen in the child's
        // namespace only; both runs of movra therefore happen in the child.
        t.dir.File("tree/mnt/other", "on another file system", 0755);
        return RunMovra("list " + ShellQuote(t.root)).out + "--\n" + RunMovra("list -x " + ShellQuote(t.root)).out;
    });
    // rfind with position 0 is a test for the prefix. The lambda has no way to set the skip flag
    // of ChildOutcome, so it reports a skip as text.
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    const size_t sep = run.result.find("--\n");
    ASSERT_NE(sep, std::string::npos) << run.result;
    // The run without -x has to show the file first; otherwise its absence in the second half
    // would prove nothing.
    EXPECT_NE(run.result.substr(0, sep).find("mnt/other\t"), std::string::npos) << run.result;
    EXPECT_EQ(run.result.substr(sep).find("mnt/other"), std::string::npos) << run.result;
}

TEST(CliHash, FormatsAndStandardInput) {
    Tree t;
    const std::string a = t.root + "/a";
    const std::string digest = Sha256sum(a);
    // The dash reads standard input, redirected from the same file, so both lines carry the same
    // digest and differ in the name.
    CliRun r = RunMovra("hash " + ShellQuote(a) + " - ", "/", "< " + ShellQuote(a));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, digest + "  " + a + "\n" + digest + "  -\n");

    r = RunMovra("hash - ", "/", "< /dev/null");
    EXPECT_EQ(r.out, Sha256sum("/dev/null") + "  -\n") << "an empty pipe or device is the empty input";

    std::string piped;
    // A pipeline's status is that of its last command, here movra, so a failure of the hash is
    // noticed.
    ASSERT_EQ(ShellStatus("cat " + ShellQuote(a) + " | " + MovraCommand("hash --sha512 -"), &piped), 0);
    EXPECT_EQ(piped, Sha256sum(a, "sha512sum") + "  -\n");

    r = RunMovra("hash --format=text " + ShellQuote(a));
    EXPECT_EQ(r.out, a + "\tSHA256\t" + digest + "\n");
    r = RunMovra("hash --format=json " + ShellQuote(a));
    const nlohmann::json o = nlohmann::json::parse(r.out);
    EXPECT_EQ(o.at("path"), a);
    EXPECT_EQ(o.at("digest"), digest);
    // "alpha" and its newline are 6 bytes.
    EXPECT_EQ(o.at("size"), 6u);
}

// Usage errors exit 64 in every subcommand; other failures name the object and the reason.
struct ErrorCase {
    const char* args;
    int rc;
    const char* message;  // a line of stderr, "ROOT" standing for the fixture's directory
};

class CliErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CliErrors, ExitAndMessage) {
    // The whole tree is built for each case, so the paths in the table that are meant to exist do
    // exist.
    Tree t;
    t.dir.File("baseline.json", "{\"path\": 1}\n");
    // Arguments and expected message go through the same replacement, so a case can name paths
    // that are known only at run time.
    const auto expand = [&](std::string s) {
        for (size_t p; (p = s.find("ROOT")) != std::string::npos;) s.replace(p, 4, t.dir.path());
        for (size_t p; (p = s.find("NOENTRY")) != std::string::npos;)
            s.replace(p, 7, std::filesystem::canonical(MOVRA_NOENTRY_LIB_PATH).string());
        return s;
    };
    const CliRun r = RunMovra(expand(GetParam().args));
    EXPECT_EQ(r.rc, GetParam().rc) << r.err;
    EXPECT_NE(r.err.find(expand(GetParam().message)), std::string::npos) << r.err;
    if (GetParam().rc == 64) {
        // The leading newline requires the usage text to start a line of its own after the
        // message.
        EXPECT_NE(r.err.find("\nusage: movra"), std::string::npos) << r.err;
    }
    // A run that fails like this leaves standard output empty, so a reader of it does not take an
    // error for a listing.
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliErrors,
    ::testing::Values(
        ErrorCase{"", 64, "movra: a command is required"}, ErrorCase{"bogus", 64, "movra: unknown command 'bogus'"},
        ErrorCase{"list --fast ROOT/tree", 64, "movra: unknown option '--fast'"},
        ErrorCase{"hash --fast ROOT/tree/a", 64, "movra: unknown option '--fast'"},
        ErrorCase{"check --fast ROOT/baseline.json", 64, "movra: unknown option '--fast'"},
        ErrorCase{"list", 64, "DIR is required"},
        ErrorCase{"list --format=json ROOT/tree ROOT/tree", 64, "movra: a json listing is of one DIR"},
        ErrorCase{"check", 64, "BASELINE is required"},
        ErrorCase{"list --format=xml ROOT/tree", 64, "movra: --format: 'xml' is not a format"},
        ErrorCase{"list --format ROOT/tree", 64, "movra: --format has no value: 'ROOT/tree' is not a format"},
        ErrorCase{"list ROOT/tree --format", 64, "movra: --format needs a value"},
        ErrorCase{"list --format=json --format=sum ROOT/tree", 64, "movra: --format is given more than once"},
        ErrorCase{"list -o ROOT/tree/link ROOT/tree", 1,
                  "movra: cannot create 'ROOT/tree/link': it is a symbolic link, which is never followed"},
        ErrorCase{"check --format=sum ROOT/baseline.json", 64, "check reports as text or json"},
        ErrorCase{"list --jobs abc ROOT/tree", 64, "movra: --jobs: 'abc' is not a number"},
        ErrorCase{"list --jobs 99999999999 ROOT/tree", 64, "movra: --jobs: '99999999999' is too large"},
        ErrorCase{"list --exclude ROOT/elsewhere ROOT/tree", 64,
                  "movra: --exclude 'ROOT/elsewhere' can never match: it is not below DIR"},
        ErrorCase{"list --exclude ROOT/tree/ ROOT/tree", 64, "can never match: it names DIR itself"},
        ErrorCase{"list --exclude sub/../a ROOT/tree", 64, "can never match: no walked path goes"},
        ErrorCase{"hash --format=raw ROOT/tree/a", 64, "--format=raw is a listing format"},
        ErrorCase{"list --format=raw --all ROOT/tree", 64, "takes no walk options"},
        ErrorCase{"list -j x ROOT/tree", 64, "movra: --jobs: 'x' is not a number"},
        ErrorCase{"list -q --verbose ROOT/tree", 64, "-q and --verbose exclude each other"},
        ErrorCase{"list ROOT/missing", 1, "movra: cannot open 'ROOT/missing': No such file or directory"},
        ErrorCase{"list ROOT/tree/a", 1, "movra: cannot list 'ROOT/tree/a': Not a directory"},
        ErrorCase{"hash ROOT/tree", 1, "movra: cannot hash 'ROOT/tree': Is a directory"},
        ErrorCase{"hash ROOT/missing", 1, "movra: cannot open 'ROOT/missing': No such file or directory"},
        ErrorCase{"check ROOT/missing.json", 16, "movra: cannot read baseline 'ROOT/missing.json': No such file"},
        ErrorCase{"check ROOT/baseline.json ROOT/tree", 16,
                  "movra: cannot read baseline 'ROOT/baseline.json': line 1:"},
        ErrorCase{"check ROOT/tree ROOT/tree", 16, "cannot read baseline 'ROOT/tree': Is a directory"},
        ErrorCase{"list --library ROOT/tree/doc ROOT/tree", 1, "movra: cannot load the library:"},
        ErrorCase{"list --library ROOT/tree ROOT/tree", 1, "ROOT/tree, error=not a regular file"},
        ErrorCase{"check --library NOENTRY ROOT/baseline.json", 16,
                  "movra: 'NOENTRY' is not a usable libmovra.so: no function table"}));

TEST(CliHelp, OnStdoutExitZero) {
    for (const char* args : {"--help", "list --help", "hash --help", "check --help"}) {
        const CliRun r = RunMovra(args);
        EXPECT_EQ(r.rc, 0) << args;
        EXPECT_NE(r.out.find("Usage: movra"), std::string::npos) << args << r.out;
        EXPECT_EQ(r.err, "") << args;
        std::string err;
        // The order of the redirections matters: stderr is first joined to the pipe that
        // ShellStatus reads, then stdout alone moves to /dev/full, where writes fail for lack of
        // space.
        EXPECT_EQ(ShellStatus(MovraCommand(args) + " 2>&1 >/dev/full", &err), 1) << args << ": help not written";
        EXPECT_EQ(err, "movra: cannot write to standard output: No space left on device\n") << args;
    }
}

TEST(CliVersion, NamesBothVersionsAndTheLibrarysPath) {
    const CliRun r = RunMovra("--version");
    ASSERT_EQ(r.rc, 0) << r.err;
    // One build: the CLI's version and the library's GetVersion are the project's.
    EXPECT_EQ(r.out, "movra " MOVRA_VERSION_STRING "\nlibmovra " MOVRA_VERSION_STRING " loaded from " +
                         std::filesystem::canonical(MOVRA_LIB_PATH).string() + "\n");
}

TEST(CliVerbose, LibraryLogLinesShowTheirLevelName) {
    Tree t;
    const CliRun r = RunMovra("hash --verbose " + ShellQuote(t.root + "/a"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("movra: [wrng] EH+flmvra2: Movra loaded\n"), std::string::npos) << r.err;
    // The same command without --verbose has to keep the library's log lines to itself.
    EXPECT_EQ(RunMovra("hash " + ShellQuote(t.root + "/a")).err, "");
}

TEST(CliWarnings, UnreadableSubdirectoryIsNamedAndQuietSilencesIt) {
    Tree t;
    t.dir.Dir("tree/locked", 0700);
    t.dir.File("tree/locked/inside", "x", 0755);
    // The fixture gives sub/b mode 0711, which the unprivileged user could not read. Opening it up
    // leaves the locked directory as the one thing to complain about.
    Shell("chmod 755 " + ShellQuote(t.root + "/sub/b"));
    const ChildOutcome run = AsNobody([&] {
        const CliRun loud = RunMovra("list " + ShellQuote(t.root));
        const CliRun quiet = RunMovra("list -q " + ShellQuote(t.root));
        // Both runs go into one string, as a child returns just one. The expected text shows that
        // -q removes the message but keeps exit code 1.
        return std::to_string(loud.rc) + "|" + loud.err + "|" + std::to_string(quiet.rc) + "|" + quiet.err;
    });
    if (run.skipped) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.result, "1|movra: " + t.root + "/locked: Permission denied\n|1|");
}

// Output failures end the run with a message; nothing is claimed to be written.
TEST(CliOutput, FullDiskAndClosedStdoutFail) {
    Tree t;
    // 2000 records make more output than one 64 KiB buffer holds, so the list cases can hit the
    // failure in the middle of the run as well as at its end.
    for (int i = 0; i < 2000; ++i) t.dir.File("tree/many/f" + std::to_string(i), "", 0755);
    // ">/dev/full" gives a descriptor that opens but cannot be written to; ">&-" starts movra with
    // no standard output at all. The reasons differ accordingly.
    struct Case {
        std::string args;
        const char* redirect;
        int rc;
        const char* reason;
    };
    const std::string root = ShellQuote(t.root);
    const Case cases[] = {
        {"list " + root, ">/dev/full", 1, "No space left on device"},
        {"list " + root, ">&-", 1, "Bad file descriptor"},
        {"list --format=json " + root, ">/dev/full", 1, "No space left on device"},
        {"list --format=raw " + root, ">/dev/full", 1, "No space left on device"},
        {"hash " + ShellQuote(t.root + "/a"), ">/dev/full", 1, "No space left on device"},
        {"hash " + ShellQuote(t.root + "/a"), ">&-", 1, "Bad file descriptor"},
        {"--version", ">/dev/full", 1, "No space left on device"},
    };
    for (const Case& c : cases) {
        const std::string err = t.dir / "err";
        // stdout is taken by the redirection under test, so stderr goes to a file, placed outside
        // the tree being listed.
        const int rc = ShellStatus("cd / && " + MovraCommand(c.args) + " " + c.redirect + " 2>" + ShellQuote(err));
        EXPECT_EQ(rc, c.rc) << c.args << " " << c.redirect;
        // The whole file is compared: one message, not one for each record that could not be
        // written.
        EXPECT_EQ(ReadFile(err), std::string("movra: cannot write to standard output: ") + c.reason + "\n")
            << c.args << " " << c.redirect;
    }
}

// Files the walk read are the ones whose access time moved: after the first failed write only
// the files already in flight are read.
TEST(CliOutput, AFailedWriteStopsTheWalk) {
    TempDir d;
    constexpr int kFiles = 10000;
    // 500 files to a directory, so 20 directories.
    for (int i = 0; i < kFiles; ++i) d.File("tree/d" + std::to_string(i / 500) + "/f" + std::to_string(i), "x", 0755);
    const std::string tree = ShellQuote(d / "tree");
    const auto readCount = [&](const std::string& args, const char* out) {
        // Access times are set back before each run, so no count includes files read by an earlier
        // one. A time older than the modification time is also what makes a file system mounted
        // with relatime update it on the next read.
        Shell("find " + tree + " -type f -exec touch -a -d 2000-01-01 {} +");
        ShellStatus(MovraCommand(args + " " + tree) + " >" + out + " 2>/dev/null");
        return std::stoi(Shell("find " + tree + " -type f -newerat 2001-01-01 | wc -l"));
    };
    // The control run: with a working output all 10000 files must count as read. If they do not,
    // the counting itself does not work on this file system.
    if (readCount("list", "/dev/null") != kFiles) GTEST_SKIP() << "access times are not updated here";
    // About 800 text lines fill the first 64 KiB of output.
    EXPECT_LT(readCount("list -j 1", "/dev/full"), 1000);
    // The bound adds up to 5160, still far below the 10000 files a full walk would read.
    EXPECT_LT(readCount("list", "/dev/full"), 1000 + 4096 + 64) << "at most the files the workers take ahead more";
}

// Every directory of the walk, down to the one being read, is alive at once, and every record
// taken ahead of the output holds its directory's path: memory must grow with the depth, not
// with its square nor with the records taken ahead. 2000 levels of 250-byte names are 2000
// paths of up to 500 KB: 500 MB if each directory held its whole path, 300 MB for 600 records
// of the deepest. The output is a pipe read late, so that the workers go on as far as they may.
TEST(CliOutput, ADeepTreeCostsItsPathNotItsPathForEveryLevelOrRecord) {
#if defined(__SANITIZE_ADDRESS__)
    // movra is built with it too, and it holds freed memory back from reuse.
    GTEST_SKIP() << "freed memory is held back under AddressSanitizer";
#endif
    const int levels = Runner().empty() ? 2000 : 800;  // an emulated open of a deep path costs a call a level
    const std::string name(250, 'n');
    TempDir d;
    const std::string root = d.Dir("deep");
    BuildDeepTree(root, name, levels, [levels](int depth) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < (depth == levels ? 600 : depth % 100 == 0 && depth != 0 ? 1 : 0); ++i)
            files.emplace_back("x" + std::to_string(i), "");
        return files;
    });
    const int files = 600 + levels / 100 - 1;
    // The peak resident memory of movra listing the tree, in MiB, and its lines; refuse: where
    // workers cannot have tables of their own.
    const auto peak = [&](const std::string& jobs, bool refuse) {
        const ChildOutcome run = InChild([&] {
            if (refuse) {
                const std::string why = RefuseUnshare();
                if (!why.empty()) return "skip: " + why;
            }
            std::string lines;
            ShellStatus(MovraCommand("list --format=sum " + jobs + " " + ShellQuote(root)) + " | (sleep 0.3; wc -l)",
                        &lines);
            struct rusage ru {};
            getrusage(RUSAGE_CHILDREN, &ru);
            return std::to_string(ru.ru_maxrss / 1024) + " " + std::to_string(std::stoi(lines));
        });
        return run.result;
    };
    const std::string one = peak("-j 1", false);
    ASSERT_EQ(one.substr(one.find(' ') + 1), std::to_string(files));
    for (bool refuse : {false, true}) {
        const std::string four = peak("-j 4", refuse);
        if (four.rfind("skip: ", 0) == 0) continue;  // no filter here: the windowed run is not reached
        ASSERT_EQ(four.substr(four.find(' ') + 1), std::to_string(files)) << refuse;
        EXPECT_LT(std::stol(four), std::stol(one) + 64)
            << "MiB, against " << one << " MiB with one worker" << (refuse ? ", workers sharing a table" : "");
    }
}

// Never a library from the working directory: an unpacked archive's ./lib is not run.
TEST(CliLoading, OnlyBesideTheInstallOrNamed) {
    TempDir d;
    // movra is copied to a prefix without a lib directory, while a library waits in cwd/lib, where
    // it must not be picked up unasked.
    const std::string bin = d / "prefix/bin/movra";
    Shell("mkdir -p " + ShellQuote(d / "prefix/bin") + " " + ShellQuote(d / "cwd/lib") + " && cp " +
          ShellQuote(MovraBinary()) + " " + ShellQuote(bin) + " && cp " + ShellQuote(MOVRA_LIB_PATH) + " " +
          ShellQuote(d / "cwd/lib/libmovra.so"));
    const ChildOutcome run = InChild([&]() -> std::string {
        // An empty /opt: the system install must not be found either.
        const std::string why = MountTmpfsPrivately("/opt");
        if (!why.empty()) return "skip: " + why;
        std::string out;
        // Four runs in a fixed order, their results joined by '#': no library named, one named by
        // option, one named by environment variable, and one beside the install.
        const CliRun none = RunMovra("--version", d / "cwd", "", bin);
        out += std::to_string(none.rc) + "|" + none.err + "#";
        const CliRun named = RunMovra("--library lib/libmovra.so --version", d / "cwd", "", bin);
        out += std::to_string(named.rc) + "|" + named.out + "#";
        const int envRc =
            ShellStatus("cd " + ShellQuote(d / "cwd") + " && MOVRA_LIBRARY=" + ShellQuote(d / "cwd/lib/libmovra.so") +
                        " " + MovraCommand("--version", bin) + " >/dev/null 2>&1");
        out += std::to_string(envRc) + "#";
        // Placed only now: present earlier, it would be found by the first run, which is meant to
        // fail.
        Shell("mkdir -p " + ShellQuote(d / "prefix/lib") + " && cp " + ShellQuote(MOVRA_LIB_PATH) + " " +
              ShellQuote(d / "prefix/lib/libmovra.so"));
        const CliRun beside = RunMovra("--version", d / "cwd", "", bin);
        out += std::to_string(beside.rc) + "|" + beside.out;
        return out;
    });
    if (run.result.rfind("skip: ", 0) == 0) GTEST_SKIP() << run.result;
    const std::vector<std::string> parts = Split(run.result, '#');
    // A missing or additional '#' would shift the parts, so their number is settled before they
    // are indexed.
    ASSERT_EQ(parts.size(), 4u) << run.result;
    EXPECT_EQ(parts[0].substr(0, 2), "1|") << parts[0];
    EXPECT_NE(parts[0].find("libmovra.so not found; tried:"), std::string::npos) << parts[0];
    // The message lists the places it tried, which shows that the search starts from the binary's
    // own directory.
    EXPECT_NE(parts[0].find(d / "prefix/bin/../lib/libmovra.so"), std::string::npos) << parts[0];
    EXPECT_NE(parts[0].find("/opt/dorvantis/lib/libmovra.so"), std::string::npos) << parts[0];
    EXPECT_EQ(parts[0].find("cwd"), std::string::npos) << "nothing from the working directory: " << parts[0];
    // The option was given as a relative path; the version text shows the full path that was
    // loaded.
    EXPECT_NE(parts[1].find("loaded from " + d / "cwd/lib/libmovra.so"), std::string::npos) << parts[1];
    EXPECT_EQ(parts[2], "0");
    EXPECT_NE(parts[3].find("loaded from " + d / "prefix/lib/libmovra.so"), std::string::npos) << parts[3];
}

}  // namespace

namespace {

// Whether a progress line was drawn: "1 file, ..." or "N files, ...".
bool Drawn(const std::string& shown) {
    return shown.find(" files, ") != std::string::npos || shown.find("\r1 file, ") != std::string::npos;
}

// script(1) gives movra a terminal for stderr; stdout goes elsewhere.
TEST(CliProgress, OnATerminalOnlyAndErasedAtTheEnd) {
    Tree t;
    const std::string list = MovraCommand("list " + ShellQuote(t.root)) + " >/dev/null";
    std::string shown;
    ASSERT_EQ(ShellStatus("script -qec " + ShellQuote(list) + " /dev/null", &shown), 0) << shown;
    EXPECT_TRUE(Drawn(shown)) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << "the last thing drawn erases the line";
    std::string quiet;
    ASSERT_EQ(ShellStatus("script -qec " + ShellQuote(MovraCommand("list -q " + ShellQuote(t.root)) + " >/dev/null") +
                              " /dev/null",
                          &quiet),
              0);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(RunMovra("list " + ShellQuote(t.root)).err, "") << "no display when stderr is not a terminal";
}

// What a terminal shows after the bytes: '\r' back to the first column, ESC [ K erases to the
// end of the line, '\n' ends a line; other characters overwrite what is under the cursor.
std::vector<std::string> Screen(const std::string& bytes) {
    // Example: "12 files", '\r', ESC [ K, "a", '\n' gives the line "a". Without the erase sequence
    // the result is "a2 files", which is how left-over progress text becomes visible.
    std::vector<std::string> lines;
    std::string line;
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            col = 0;
        } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
            // Cuts at the cursor; min keeps resize from padding the line when the cursor is at its
            // end. Adding 2, with the loop's own step, passes the three bytes of the sequence.
            line.resize(std::min(line.size(), col));
            i += 2;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            ++col;
        }
    }
    // Text after the last newline is still on the screen, so it counts as a line.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// TERM=dumb has no ESC [ K: the line is overwritten with blanks, and the screen is left blank.
// One file reads "1 file".
TEST(CliProgress, ADumbTerminalGetsNoEscapeSequences) {
    TempDir d;
    d.File("tree/one", "x", 0755);
    std::string shown;
    const std::string list = "TERM=dumb " + MovraCommand("list " + ShellQuote(d / "tree")) + " >/dev/null";
    ASSERT_EQ(ShellStatus("script -qec " + ShellQuote(list) + " /dev/null", &shown), 0) << shown;
    EXPECT_TRUE(Drawn(shown)) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    for (const std::string& line : Screen(shown)) EXPECT_EQ(line.find_first_not_of(' '), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\r1 files,"), std::string::npos) << shown;
}

// Interrupted (Ctrl-C, SIGINT) while the line is shown: it is erased, and the process still
// ends by the signal (130 in the shell).
TEST(CliProgress, ErasedWhenInterrupted) {
    TempDir d;
    // The line is drawn as each directory is entered; a sparse file keeps the walk busy after.
    for (const char* dir : {"d1", "d2", "d3"}) d.File(std::string("tree/") + dir + "/small", "x", 0755);
    // Long enough to be under way when the signal comes, even started by an emulator.
    Shell("truncate -s 64G " + ShellQuote(d / "tree/d2/big") + " && chmod 755 " + ShellQuote(d / "tree/d2/big"));
    const std::string inner =
        "(sleep 1.5; kill -INT $$) & exec " + MovraCommand("list -j 1 " + ShellQuote(d / "tree")) + " >/dev/null";
    const std::string outer = "sh -c " + ShellQuote(inner) + "; echo \" rc=$?\"";
    std::string shown;
    ASSERT_EQ(ShellStatus("script -qec " + ShellQuote(outer) + " /dev/null", &shown), 0) << shown;
    ASSERT_TRUE(Drawn(shown)) << "the line was drawn: " << shown;
    const std::string end = "\r\x1b[K rc=130";
    EXPECT_EQ(shown.substr(0, shown.find_last_not_of("\r\n") + 1).substr(shown.find(" rc=") - 4), end) << shown;
}

// stdout and stderr on one terminal: every record line stands alone, no progress text before it.
TEST(CliProgress, ErasedBeforeEachRecordLineOnTheSameTerminal) {
    Tree t;
    for (int i = 0; i < 40; ++i) t.dir.File("tree/many/d" + std::to_string(i) + "/x", "x", 0755);
    std::string shown;
    ASSERT_EQ(ShellStatus("script -qec " + ShellQuote(MovraCommand("list -j 2 " + ShellQuote(t.root))) + " /dev/null",
                          &shown),
              0)
        << shown;
    EXPECT_TRUE(Drawn(shown)) << "the progress line was drawn";
    std::multiset<std::string> records;
    for (const std::string& line : Screen(shown))
        if (!line.empty()) records.insert(line);
    EXPECT_EQ(records, t.TextLines(t.Find("-type f -perm /111")));
}

}  // namespace
