/*
 * Turns argv into a filled Options, or into a usage error worded for movra. One table drives
 * everything: its rows name the subcommands, add their options to CLI11 apps and supply the usage
 * text. CLI11 writes most values straight into Options, while the format, the job count and
 * check's operands are first kept as text and read after the parse. Leftover arguments are
 * reported first, then check's operands are split into baselines and directory, then the options
 * are checked against each other. That order matters, because the last checks read the baseline
 * and the format that were settled before them.
 */
#include "Arguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "ExitStatus.h"

namespace movra {

namespace {

// CLI11 keeps references to the fields of opts and writes to them during the parse, so opts must
// outlive app. The quiet parameter lets check give -q a help text of its own.
void AddCommonOptions(CLI::App& app, Options& opts,
                      const char* quiet = "No warnings and no progress display on stderr") {
    app.add_flag("-q,--quiet", opts.quiet, quiet);
    app.add_flag("--verbose", opts.verbose, "Show the library's log lines on stderr");
    app.add_option("--library", opts.library, "Load this libmovra.so and no other")->type_name("PATH");
}

void AddWalkOptions(CLI::App& app, Options& opts, OptionText& text) {
    app.add_option("-j,--jobs", text.jobs, "Worker threads (default: all cores)")->type_name("N");
    app.add_flag("-x,--one-file-system", opts.walk.oneFileSystem, "Do not enter other file systems");
    // Without allow_extra_args(false) a vector option goes on taking the arguments after its first
    // value, so "--exclude GLOB DIR" would swallow DIR. With it, several patterns need --exclude
    // repeated.
    app.add_option("--exclude", opts.walk.excludes, "Skip paths or names matching GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    app.add_flag("--all", opts.walk.all, "Every regular file, not only executables");
    app.add_flag("--links", opts.walk.links, "Record symbolic links with their target");
}

// The formats string is help text and restricts nothing. Settle rejects words that are no format,
// and Conflict rejects formats the subcommand can't use, so a change to the list shown here needs
// a matching change there.
void AddFormatOption(CLI::App& app, std::string& format, const char* formats) {
    app.add_option("--format", format, std::string("Output format: ") + formats)->type_name("FORMAT");
}

void AddHashOptions(CLI::App& app, Options& opts, OptionText& text) {
    AddCommonOptions(app, opts);
    AddFormatOption(app, text.format, "sum (default), text, json");
    app.add_flag("--sha512", opts.sha512, "SHA-512 instead of SHA-256");
    app.add_flag("-z,--zero", opts.zero, "End each line with NUL, escape nothing");
    app.add_option("FILE", opts.files, "Files to hash; none: standard input");
}

void AddListOptions(CLI::App& app, Options& opts, OptionText& text) {
    AddCommonOptions(app, opts);
    AddFormatOption(app, text.format, "text (default), sum, json, raw");
    app.add_flag("--sha512", opts.sha512, "SHA-512 instead of SHA-256");
    app.add_flag("-z,--zero", opts.zero, "End each line with NUL, escape nothing");
    AddWalkOptions(app, opts, text);
    app.add_flag("--no-links", opts.noLinks, "json: do not record symbolic links (recorded by default)");
    app.add_option("-o,--output", opts.output, "Write the listing to FILE")->type_name("FILE");
    app.add_option("--sign", opts.sign, "With --output: an Ed25519 signature of FILE in FILE.sig")
        ->type_name("KEY.pem");
    app.add_option("DIR", opts.dirs, "Roots of the trees, listed one after the other")->required();
}

void AddCheckOptions(CLI::App& app, Options& opts, OptionText& text) {
    AddCommonOptions(app, opts, "No progress display; every finding and warning is still shown");
    // Must come after AddCommonOptions: get_option throws when the app has no such option yet.
    app.get_option("--verbose")->description("Also an 'ok' line per unchanged path, and the library's log lines");
    AddFormatOption(app, text.format, "text (default), json");
    app.add_flag("-z,--zero", opts.zero, "The baseline's lines and the output's end with NUL; escape nothing");
    AddWalkOptions(app, opts, text);
    app.add_flag("--status", opts.status, "Print nothing; the exit status tells");
    app.add_flag("--strict", opts.strict, "An improperly formatted baseline line is a failure");
    app.add_flag("--ignore-missing", opts.ignoreMissing, "Do not report baseline paths that are absent");
    app.add_flag("--listed-only", opts.listedOnly, "Verify only the baseline's paths; report nothing as added");
    app.add_flag("--quick", opts.quick,
                 "json baseline: read only files whose device, inode, size, mtime or ctime changed (trusts them)");
    app.add_option("--key", opts.key, "BASELINE.sig must be BASELINE's Ed25519 signature by this key")
        ->type_name("PUB.pem");
    app.add_option("--update", opts.update, "Also write the tree as found to NEW, a baseline in BASELINE's format")
        ->type_name("NEW");
    app.add_option("--sign", opts.sign, "With --update: an Ed25519 signature of NEW in NEW.sig")->type_name("KEY.pem");
    app.add_option("--rules", opts.rules, "What to compare of which paths, and what to ignore (see movra(1))")
        ->type_name("FILE");
    // Both kinds of operand land in one list, since where BASELINE ends and DIR begins depends on
    // what is on disk; Operands splits it after the parse.
    app.add_option("BASELINE", text.operands,
                   "A sum or json listing (or several sum files), then DIR, the root of the tree (default: the "
                   "baseline's root, or '.')")
        ->required();
}

// The row order is the order of the subcommands in the messages and in Parser's apps_. A new
// Command needs a row here, or SubcommandOf returns null for it.
const Subcommand kSubcommands[] = {
    {Command::Hash, "hash", "movra hash [OPTIONS] [FILE]...",
     "Print the digest of each FILE ('-', or no FILE: standard input)", AddHashOptions, RunHash},
    {Command::List, "list", "movra list [OPTIONS] DIR...", "List the executables under each DIR with their digests",
     AddListOptions, RunList},
    {Command::Check, "check", "movra check [OPTIONS] BASELINE... [DIR]",
     "Compare DIR with a listing written by 'movra list', or with sum files", AddCheckOptions, RunCheck},
};

// The match is exact, case included, and null means no such subcommand. Callers that dereference
// the result without a test pass the name of an app that was itself made from the table.
const Subcommand* SubcommandNamed(const std::string& name) {
    for (const Subcommand& sub : kSubcommands)
        if (name == sub.name) return &sub;
    return nullptr;
}

// "hash, list or check", with separator between all but the last two.
std::string SubcommandNames(const char* separator, const char* last) {
    std::string names;
    const size_t n = sizeof kSubcommands / sizeof kSubcommands[0];
    for (size_t i = 0; i < n; ++i) {
        // With three rows, i = 1 gets separator and i = 2 gets last, because i + 1 == n there. So
        // (", ", " or ") gives "hash, list or check" and ("|", "|") gives "hash|list|check".
        if (i > 0) names += i + 1 == n ? last : separator;
        names += kSubcommands[i].name;
    }
    return names;
}

// Extras CLI11 left over: the first one is the usage error.
std::string ExtrasError(const std::vector<std::string>& extras) {
    bool operands = false;
    for (const std::string& a : extras) {
        if (a == "--") {
            operands = true;
            continue;
        }
        // After "--" a leading dash no longer makes an option, so the argument is merely
        // unexpected. A lone "-" has size 1 and is treated as an operand too.
        if (!operands && a.size() > 1 && a[0] == '-') return "unknown option '" + a + "'";
        return "unexpected argument '" + a + "'";
    }
    return "";
}

// A decimal count without sign; false with the reason otherwise.
bool ParseCount(const std::string& text, unsigned& value, std::string& why) {
    // The digit test also refuses signs, spaces and hexadecimal, so the loop below can subtract
    // '0' without further checks.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        why = "is not a number";
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // can't wrap in 64 bits however long the text is. "4294967295" passes and "4294967296" is
        // too large; value is left untouched on failure.
        if (v > 0xFFFFFFFFull) {
            why = "is too large";
            return false;
        }
    }
    value = static_cast<unsigned>(v);
    return true;
}

// "--format: 1 required FORMAT missing" (CLI11) -> "--format needs a value"; "--format: At
// Most 1 required but received 2" -> "--format is given more than once".
std::string MissingValue(const std::string& what) {
    const size_t colon = what.find(':');
    if (colon == std::string::npos || what.find(" required ") == std::string::npos) return what;
    // This wording contains " required " as well, so it has to be told apart before the general
    // "needs a value" answer below.
    if (what.find(" required but received ") != std::string::npos)
        return what.substr(0, colon) + " is given more than once";
    return what.substr(0, colon) + " needs a value";
}

// Standard output after --help: a full disk or closed descriptor is a failure, as elsewhere.
int HelpWritten(int status) {
    std::cout.flush();
    // Two buffers lie between the help text and the descriptor: the stream state shows a failed
    // write or flush of cout, fflush a failure in C's buffer, and ferror a failure from earlier
    // on.
    if (!std::cout.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int err = errno;
    std::fprintf(stderr, "movra: cannot write to standard output: %s\n", std::strerror(err));
    return kExitFailed;
}

// Compares with FormatName, so the words accepted are the words printed in messages. A new Format
// must be added to this list too; format keeps its value when nothing matches.
bool ParseFormat(const std::string& text, Format& format) {
    for (Format f : {Format::Text, Format::Sum, Format::Json, Format::Raw})
        if (text == FormatName(f)) {
            format = f;
            return true;
        }
    return false;
}

// The command line's parser: the top level and one CLI11 app per subcommand of the table.
class Parser {
public:
    explicit Parser(Options& opts)
        : opts_(opts), app_("File digests and integrity checks of directory trees, computed by libmovra.so.", "movra") {
        // Leftover arguments are collected instead of thrown, so that Parse can word the error
        // through ExtrasError.
        app_.allow_extras();
        // Zero subcommands must be allowed for "movra --version" to parse; Parse itself reports a
        // missing command.
        app_.require_subcommand(0, 1);
        app_.add_flag("--version", opts.version, "Print the versions of movra and of the library it loads");
        // Bound to the same fields as in AddCommonOptions, so --library and --verbose work before
        // the subcommand's name as well as after it.
        app_.add_option("--library", opts.library, "Load this libmovra.so and no other")->type_name("PATH");
        app_.add_flag("--verbose", opts.verbose, "Show the library's log lines on stderr");
        app_.footer(
            "Exit status: hash and list: 0 all done, 1 something failed; check: the OR of 1 added, 2 removed,\n"
            "4 changed, 8 unreadable, 16 incomplete; 64 a usage error. See movra(1).");
        for (const Subcommand& sub : kSubcommands) {
            CLI::App* app = app_.add_subcommand(sub.name, sub.summary);
            // All the apps share opts and text_. They don't overwrite each other, since at most
            // one subcommand is parsed.
            sub.addOptions(*app, opts, text_);
            app->allow_extras();
            apps_.push_back(app);
        }
    }

    int Parse(int argc, char** argv) {
        // "movra bogus" would otherwise be "a subcommand is required".
        if (argc > 1 && argv[1][0] != '-' && SubcommandNamed(argv[1]) == nullptr)
            return UsageError(Command::None, std::string("unknown command '") + argv[1] + "'");
        // The help exceptions derive from ParseError, so their handlers must stand before its
        // handler, or --help would end as a usage error.
        try {
            app_.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return HelpWritten(app_.exit(e));
        } catch (const CLI::CallForAllHelp& e) {
            return HelpWritten(app_.exit(e));
        } catch (const CLI::ParseError& e) {
            return ParseFailed(e);
        }
        const CLI::App* parsed = Parsed();
        if (parsed != nullptr) opts_.command = SubcommandNamed(parsed->get_name())->command;
        // remaining() does not include what a subcommand left over, so the parsed app is asked
        // separately. Extras are reported before a missing command: "movra --bogus" names the
        // unknown option.
        std::string extras = ExtrasError(app_.remaining());
        if (extras.empty() && parsed != nullptr) extras = ExtrasError(parsed->remaining());
        if (!extras.empty()) return UsageError(opts_.command, extras);
        if (opts_.command == Command::None) {
            // "movra --version" alone returns -1 with Command::None and version set, for the
            // caller to act on. Together with a subcommand it goes on to Settle, which refuses it.
            if (opts_.version) return -1;
            return UsageError(Command::None, "a command is required: " + SubcommandNames(", ", " or "));
        }
        // Has to run before Settle, whose Conflict compares opts_.baseline with "-".
        if (opts_.command == Command::Check) Operands();
        // Runs before the json default for links is set below, so that default is not taken for a
        // walk option the user gave.
        const std::string error = Settle();
        if (!error.empty()) return UsageError(opts_.command, error);
        // DIR is required for list, so dirs has a first element once the parse succeeded.
        if (opts_.command == Command::List) opts_.dir = opts_.dirs.front();
        // A baseline sees a retargeted link unless told not to, as other integrity tools do.
        if (opts_.command == Command::List && opts_.format == Format::Json && !opts_.noLinks) opts_.walk.links = true;
        return -1;
    }

private:
    // check's operands: BASELINE... and DIR last. Of two, the second is DIR unless it is a file
    // that is not a directory; of more, the last is DIR where it is a directory.
    void Operands() {
        std::vector<std::string>& o = text_.operands;
        struct stat st {};
        const bool exists = o.size() > 1 && stat(o.back().c_str(), &st) == 0;
        // With "sums.txt missing" the absent path becomes DIR, so a mistyped directory is not
        // taken for a second baseline. With "a b c", where c is a regular file, all three are
        // baselines. A single operand leaves exists false and is the baseline. stat follows links,
        // so a link to a directory counts as one.
        if (o.size() == 2 ? !exists || S_ISDIR(st.st_mode) : exists && S_ISDIR(st.st_mode)) {
            opts_.dir = o.back();
            opts_.dirGiven = true;
            o.pop_back();
        }
        // At least one operand is left here: BASELINE is required, and DIR is taken off only when
        // there were two or more.
        opts_.baseline = o.front();
        opts_.moreBaselines.assign(o.begin() + 1, o.end());
    }

    const CLI::App* Parsed() const {
        for (const CLI::App* app : apps_)
            if (app->parsed()) return app;
        return nullptr;
    }

    // Not CLI11's get_option_no_throw (App::count calls it too): it is noexcept, and the names it
    // compares are allocated, so running out of memory in it would end the process.
    static const CLI::Option* Find(const CLI::App* app, const std::string& name) {
        for (const CLI::Option* o : app->get_options())
            if (o->check_name(name)) return o;
        return nullptr;
    }

    // Tells an option given with an empty value from one not given, which the stored text alone
    // can't show. The name includes its dashes; subcommands without the option add nothing, and
    // the top level's own options are not counted.
    size_t Count(const char* option) const {
        size_t n = 0;
        for (const CLI::App* app : apps_)
            if (const CLI::Option* o = Find(app, option)) n += o->count();
        return n;
    }

    int ParseFailed(const CLI::ParseError& e) const {
        const CLI::App* parsed = Parsed();
        const Command command = parsed != nullptr ? SubcommandNamed(parsed->get_name())->command : Command::None;
        // "movra list --format DIR": the operand was taken as the value (values are stored
        // before CLI11 looks for what is missing).
        Format unused;
        // For "movra list --format DIR" CLI11 complains that DIR is missing, while text_.format
        // already holds "DIR"; the message then names the real mistake. With "movra list --format
        // json" the word is a format, so CLI11's own message about the missing operand is used.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && Count("--format") > 0 &&
            !ParseFormat(text_.format, unused))
            return UsageError(command, "--format has no value: '" + text_.format + "' is not a format");
        return UsageError(command, MissingValue(e.what()));
    }

    // Reads the values taken as text and checks the options against each other; the first
    // usage error, or "".
    std::string Settle() {
        if (opts_.version) return "--version stands alone: movra --version";
        if (opts_.quiet && opts_.verbose) return "-q and --verbose exclude each other";
        // The default depends on the command and must be set before an explicit --format replaces
        // it.
        opts_.format = opts_.command == Command::Hash ? Format::Sum : Format::Text;
        if (Count("--format") > 0 && !ParseFormat(text_.format, opts_.format))
            return "--format: '" + text_.format + "' is not a format (text, sum, json or raw)";
        std::string why;
        // Count catches an empty value such as "--jobs=", which is then refused as no number.
        // Without --jobs, opts_.threads is not touched.
        if ((!text_.jobs.empty() || Count("--jobs") > 0) && !ParseCount(text_.jobs, opts_.threads, why))
            return "--jobs: '" + text_.jobs + "' " + why;
        // Conflict compares opts_.format, so it can't run before the format has been read above.
        const std::string error = Conflict();
        if (!error.empty()) return error;
        opts_.walkOptionsGiven =
            opts_.walk.oneFileSystem || opts_.walk.all || opts_.walk.links || !opts_.walk.excludes.empty();
        // --jobs is stored outside opts_.walk and so is not part of walkOptionsGiven; it is asked
        // for by name here.
        if (opts_.format == Format::Raw && (opts_.walkOptionsGiven || opts_.zero || Count("--jobs") > 0))
            return "--format=raw is the table operation's listing: it takes no walk options and no -z";
        return "";
    }

    // Options that exclude each other or need another.
    std::string Conflict() const {
        // The first conflict found is the one reported. The tests on command matter where one
        // field serves two subcommands: sign needs --output under list but --update under check.
        const Options& o = opts_;
        if (o.command == Command::Hash && o.format == Format::Raw)
            return "--format=raw is a listing format: movra list --format=raw DIR";
        if (o.command == Command::Check && o.format != Format::Text && o.format != Format::Json)
            return "check reports as text or json: --format=text or --format=json";
        if (!o.sign.empty() && o.command == Command::List && o.output.empty())
            return "--sign signs the file --output writes: --output FILE --sign KEY.pem";
        if (!o.sign.empty() && o.command == Command::Check && o.update.empty())
            return "--sign signs the file --update writes: --update NEW --sign KEY.pem";
        if (!o.update.empty() && o.listedOnly) return "--update records what the walk finds: it takes no --listed-only";
        if (!o.update.empty() && o.quick)
            return "--update records digests: it takes no --quick, which leaves unchanged files unread";
        // -q is what --status implies: sha256sum -c takes both together.
        if (o.status && o.verbose) return "--status prints nothing: it does not take --verbose";
        if (!o.key.empty() && o.baseline == "-") return "--key verifies BASELINE.sig: BASELINE must be a file, not '-'";
        if (o.walk.links && o.noLinks) return "--links and --no-links exclude each other";
        // For example, "movra list --format=json a b" is refused while "movra list --format=sum a
        // b" goes on.
        if (o.dirs.size() > 1 && (o.format == Format::Json || o.format == Format::Raw))
            return "a " + std::string(FormatName(o.format)) +
                   " listing is of one DIR: list the others on their own (text and sum take several)";
        return "";
    }

    Options& opts_;
    // CLI11 writes into these strings by reference, so they are members beside app_, declared
    // before it and therefore destroyed after it.
    OptionText text_;
    CLI::App app_;
    // The pointers do not own the apps: app_ does, and they stay valid as long as it lives.
    std::vector<CLI::App*> apps_;  // in the table's order
};

}  // namespace

const Subcommand* SubcommandOf(Command command) {
    for (const Subcommand& sub : kSubcommands)
        if (sub.command == command) return &sub;
    return nullptr;
}

// These words are also what --format accepts, through ParseFormat, so changing one changes the
// command line. The empty string after the switch covers a value that is none of the enumerators.
const char* FormatName(Format format) {
    switch (format) {
        case Format::Text:
            return "text";
        case Format::Sum:
            return "sum";
        case Format::Json:
            return "json";
        case Format::Raw:
            return "raw";
    }
    return "";
}

// Without a row for command, the usage line is built from the whole table: "movra
// {hash|list|check} [OPTIONS] ...", and the hint names "movra --help".
int UsageError(Command command, const std::string& text) {
    const Subcommand* sub = SubcommandOf(command);
    const std::string synopsis =
        sub != nullptr ? sub->synopsis : "movra {" + SubcommandNames("|", "|") + "} [OPTIONS] ...";
    const std::string help = sub != nullptr ? std::string("movra ") + sub->name + " --help" : "movra --help";
    std::fprintf(stderr, "movra: %s\nusage: %s\nTry '%s' for more information.\n", text.c_str(), synopsis.c_str(),
                 help.c_str());
    return kExitUsage;
}

// The Parser is a temporary: the results live on in opts, where options that were not given keep
// the values the caller set.
int ParseArguments(int argc, char** argv, Options& opts) { return Parser(opts).Parse(argc, argv); }

}  // namespace movra
