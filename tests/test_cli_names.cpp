// Names that break naive tools, through every format: sum + sha256sum -c, json + a JSON
// parser, text escaping, -z, and check.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_cli_support.h"

using namespace clitest;

namespace {

// Each hostile name and how the text format shows it.
struct Name {
    std::string bytes;
    std::string text;
};

// Each entry is a separate file, and other tests count on it: an entry in a second directory would
// also change the number of JSON records expected further down.
const Name kNames[] = {
    {"new\nline", "new\\nline"},
    {"back\\slash", "back\\\\slash"},
    {"\\leading", "\\\\leading"},
    {"carriage\rreturn", "carriage\\rreturn"},
    {"tab\there", "tab\\there"},
    {"not\xffutf8", "not\\xffutf8"},
    {"\xc3(", "\\xc3("},
    {"ctl\x02\x03\x04", "ctl\\x02\\x03\\x04"},
    {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
    {"-rf", "-rf"},
    {"-", "-"},  // standard input to sha256sum -c, unless written ./-
    {"sp ace  ", "sp ace  "},
    {"dir\xfe/in\nside", "dir\\xfe/in\\nside"},
};

struct HostileTree {
    TempDir dir;
    std::string root;
    HostileTree() {
        root = dir.Dir("tree");
        // The content differs from name to name, so a digest listed beside the wrong name cannot
        // pass.
        for (const Name& n : kNames) dir.File("tree/" + n.bytes, "content of " + n.bytes, 0755);
    }
    // The paths are relative to the root, from find rather than movra. NUL ends each one because a
    // name may hold a newline, and -type f leaves the directories out.
    std::multiset<std::string> Paths() const {
        return Lines(Shell("cd " + ShellQuote(root) + " && find . -type f -printf '%P\\0'"), '\0');
    }
    // The file lands beside the tree, not in it, so a saved baseline never turns up in a later
    // listing. Saving under the same name again replaces the content.
    std::string Save(const std::string& name, const std::string& content) const {
        const std::string file = dir / name;
        dir.File(name, content);
        return file;
    }
};

TEST(CliNames, SumIsAcceptedBySha256sumForEveryName) {
    HostileTree t;
    for (const char* tool : {"sha256sum", "sha512sum"}) {
        const std::string algo = std::string(tool) == "sha512sum" ? "--sha512 " : "";
        const CliRun r = RunMovra("list --format=sum " + algo + ShellQuote(t.root));
        ASSERT_EQ(r.rc, 0) << r.err;
        const std::string sums = t.Save("sums", r.out);
        std::string out;
        // --strict makes a malformed line fail too. With standard input empty, a bare "-" in the
        // sums would give the digest of nothing and fail instead of waiting for input.
        EXPECT_EQ(ShellStatus("cd " + ShellQuote(t.root) + " && " + tool + " -c --strict " + ShellQuote(sums) +
                                  " 2>&1 </dev/null",
                              &out),
                  0)
            << out;
        // sha256sum -c vouches only for the lines it is given, so the count shows that no file was
        // left out or split over two lines.
        EXPECT_EQ(Lines(r.out).size(), std::size(kNames)) << "one line per file, whatever its name";
    }
}

TEST(CliNames, HashOperandsAreEscapedAsSha256sumDoes) {
    HostileTree t;
    // The "--" ends the options, so that -rf is taken as a file name.
    std::string args = " --";
    for (const Name& n : kNames) args += " " + ShellQuote(n.bytes);
    const CliRun r = RunMovra("hash" + args, t.root);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string reference;
    ShellStatus("cd " + ShellQuote(t.root) + " && sha256sum" + args, &reference);
    EXPECT_EQ(r.out, reference);
}

TEST(CliNames, JsonParserReadsBackEveryPath) {
    HostileTree t;
    const CliRun r = RunMovra("list --format=json " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::multiset<std::string> paths;
    // Splitting at newlines is sound only while a newline inside a name is escaped; a raw one
    // would cut the record and make the parser throw.
    for (const std::string& line : Split(r.out, '\n')) {
        const nlohmann::json o = nlohmann::json::parse(line);  // throws on invalid UTF-8
        std::string path = o.at("path");
        if (o.contains("path_hex")) {
            const std::string hex = o.at("path_hex");
            std::string bytes;
            // Two hex digits make one byte: "6eff" gives 'n', then 0xff.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            EXPECT_NE(path, bytes) << "path_hex only when the path is not UTF-8";
            EXPECT_NE(path.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in place of the bad bytes: " << path;
            path = bytes;
        }
        // Directories have records too, but Paths() holds regular files only, so they are dropped
        // by their mode.
        if (!S_ISDIR(o.at("mode").get<uint32_t>())) paths.insert(path);
    }
    EXPECT_EQ(paths, t.Paths());
}

TEST(CliNames, TextEscapesControlsBackslashAndBadBytes) {
    HostileTree t;
    const CliRun r = RunMovra("list " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    std::multiset<std::string> shown;
    // A tab in a name is shown as \t, so the first real tab ends the name.
    for (const std::string& line : Split(r.out, '\n')) shown.insert(line.substr(0, line.find('\t')));
    std::multiset<std::string> expected;
    for (const Name& n : kNames) expected.insert(n.text);
    EXPECT_EQ(shown, expected);

    const CliRun z = RunMovra("list -z " + ShellQuote(t.root));
    // A record is name, tab, SHA256, tab, digest. The inner rfind finds the last tab and the outer
    // one the tab before it, so "tab<TAB>here<TAB>SHA256<TAB>digest" is cut to "tab<TAB>here".
    std::multiset<std::string> raw;
    // Unescaped, a tab in a name is told from the separators by counting them from the end.
    for (const std::string& line : Split(z.out, '\0'))
        raw.insert(line.substr(0, line.rfind('\t', line.rfind('\t') - 1)));
    EXPECT_EQ(raw, t.Paths()) << "-z: names as they are";
}

TEST(CliNames, CheckIsExactOnEveryName) {
    HostileTree t;
    // Baselines in each format, newline- and NUL-terminated.
    const char* const formats[] = {"--format=json", "--format=sum", "-z --format=json", "-z --format=sum"};
    std::vector<std::string> baselines;
    for (const char* format : formats) {
        const CliRun list = RunMovra(std::string("list ") + format + " " + ShellQuote(t.root));
        ASSERT_EQ(list.rc, 0) << list.err;
        baselines.push_back(t.Save("baseline" + std::to_string(baselines.size()), list.out));
        // The terminator is the one -z names, for the baseline and for the findings.
        const std::string zero = std::string(format).find("-z") != std::string::npos ? "-z " : "";
        // The baseline comes through standard input and no root is named, so the run starts inside
        // the tree.
        const CliRun clean = RunMovra("check " + zero + "- ", t.root, "< " + ShellQuote(baselines.back()));
        EXPECT_EQ(clean.rc, 0) << format << ": " << clean.out << clean.err;
        EXPECT_EQ(clean.out, "") << format;
    }
    // This must wait until every baseline has been saved and found clean. "changed " is three
    // bytes shorter than "content of ", so the size changes along with the digest.
    for (const Name& n : kNames) t.dir.File("tree/" + n.bytes, "changed " + n.bytes, 0755);
    for (size_t i = 0; i < baselines.size(); ++i) {
        const bool json = std::string(formats[i]).find("json") != std::string::npos;
        const bool zero = std::string(formats[i]).find("-z") != std::string::npos;
        const CliRun r = RunMovra(std::string("check ") + (zero ? "-z " : "") + ShellQuote(baselines[i]), t.root);
        // The status is a set of bits: exactly 4 means that no name was also reported as removed
        // or unreadable.
        EXPECT_EQ(r.rc, 4) << formats[i] << ": " << r.err;
        std::multiset<std::string> expected, shown;
        for (const std::string& p : t.Paths()) expected.insert("changed: " + p);
        // Only the newline-terminated output escapes names; with -z the raw paths from find are
        // what must appear.
        if (!zero) {
            expected.clear();
            for (const Name& n : kNames) expected.insert("changed: " + n.text);
        }
        for (const std::string& line : Lines(r.out, zero ? '\0' : '\n')) {
            const size_t detail = line.rfind(" (digest ");
            ASSERT_NE(detail, std::string::npos) << line;
            // A sum baseline holds no sizes, so only a json one can report a size change. The
            // search starts at the detail, where text in the name cannot match.
            EXPECT_EQ(line.find(", size ", detail) != std::string::npos, json) << line;
            shown.insert(line.substr(0, detail));
        }
        EXPECT_EQ(shown, expected) << formats[i];
    }
}

// A file for each byte a name may hold, one byte between two letters: every escape there is.
struct EveryByteTree {
    TempDir dir;
    // This initializer uses dir, so dir has to stay declared before root.
    std::string root = dir.Dir("tree");
    EveryByteTree() {
        // NUL cannot occur in a name and '/' separates directories, which leaves 254 of the 256
        // byte values.
        for (int b = 1; b < 256; ++b)
            if (b != '/') dir.File("tree/a" + std::string(1, static_cast<char>(b)) + "z", "x", 0755);
        for (const Name& n : kNames) dir.File("tree/" + n.bytes, "content of " + n.bytes, 0755);
    }
};

// Each json record is byte for byte what the JSON library itself writes for the object it reads.
TEST(CliNames, JsonRecordsAreWhatAJsonLibraryWritesOfThem) {
    EveryByteTree t;
    const CliRun list =
        RunMovra("list --format=json --links --exclude " + ShellQuote("\xff*") + " " + ShellQuote(t.root));
    ASSERT_EQ(list.rc, 0) << list.err;
    std::string operands;
    for (const char* name : {"a\"z", "a\\z", "a\x01z", "a\x7fz", "a\xffz", "emoji\xf0\x9f\x98\x80"})
        operands += " " + ShellQuote(name);
    const CliRun hash = RunMovra("hash --format=json --" + operands, t.root);
    ASSERT_EQ(hash.rc, 0) << hash.err;
    size_t records = 0;
    for (const CliRun* r : {&list, &hash})
        for (const std::string& line : Split(r->out, '\n')) {
            // ordered_json keeps the keys in the order read; plain json would sort them, and
            // dump() could then differ from a correct line.
            EXPECT_EQ(nlohmann::ordered_json::parse(line).dump(), line);
            ++records;
        }
    // That is 254 single-byte files, 13 hostile names, 6 hashed operands and 2 directory records:
    // 275.
    EXPECT_EQ(records, 254 + std::size(kNames) + 6 + 2) << "with the root's and one directory's";
}

// The text format against the rule it states, byte by byte: printable ASCII as it is, \\ \t \n \r
// named, every other byte (a lone byte above 0x7f is not UTF-8) as \xHH.
TEST(CliNames, TextShowsEveryByteAsItsRuleSays) {
    EveryByteTree t;
    const CliRun r = RunMovra("list --format=text " + ShellQuote(t.root));
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::multiset<std::string> shown = Lines(r.out);
    // Every single-byte file holds just "x", so the digest of one serves for all.
    const std::string digest = ReferenceDigest("sha256sum", t.dir / "tree/aaz");
    for (int b = 1; b < 256; ++b) {
        if (b == '/') continue;
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", b);
        // The backslash is tested before the printable range, which contains it. Byte 0x41 gives
        // "A", 0x7f gives "\x7f" and 0x09 gives "\t".
        const std::string middle = b == '\\'               ? "\\\\"
                                   : b == '\t'             ? "\\t"
                                   : b == '\n'             ? "\\n"
                                   : b == '\r'             ? "\\r"
                                   : b >= 0x20 && b < 0x7f ? std::string(1, static_cast<char>(b))
                                                           : hex;
        const std::string line = "a" + middle + "z\tSHA256\t" + digest;
        // The hostile names are listed as well, so each expected line is looked up and must occur
        // exactly once, rather than the whole output being compared.
        EXPECT_EQ(shown.count(line), 1u) << "byte " << b << ": " << line;
    }
}

}  // namespace
