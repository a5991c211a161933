#include "Arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <CLI/CLI.hpp>

#include "ExitStatus.h"

namespace movra {

namespace {

const char* const kCommandNames[] = {"", "hash", "list", "check"};

const char* Synopsis(Command command) {
    switch (command) {
        case Command::Hash:
            return "movra hash [OPTIONS] FILE...";
        case Command::List:
            return "movra list [OPTIONS] DIR";
        case Command::Check:
            return "movra check [OPTIONS] BASELINE [DIR]";
        case Command::None:
            break;
    }
    return "movra {hash|list|check} [OPTIONS] ...";
}

void AddCommonOptions(CLI::App& app, Arguments& args) {
    app.add_flag("-q,--quiet", args.quiet, "No warnings and no progress display on stderr");
    app.add_flag("--verbose", args.verbose, "Show the library's log lines on stderr");
    app.add_option("--library", args.library, "Load this libmovra.so and no other")->type_name("PATH");
}

// Values are taken as text and read here, so that their errors are in movra's words.
void AddWalkOptions(CLI::App& app, Arguments& args, std::string& jobs) {
    app.add_option("-j,--jobs", jobs, "Worker threads (default: all cores)")->type_name("N");
    app.add_flag("-x,--one-file-system", args.oneFileSystem, "Do not enter other file systems");
    app.add_option("--exclude", args.excludes, "Skip paths or names matching GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    app.add_flag("--all", args.all, "Every regular file, not only executables");
    app.add_flag("--links", args.links, "Record symbolic links with their target");
}

void AddFormatOption(CLI::App& app, std::string& format, const char* formats) {
    app.add_option("--format", format, std::string("Output format: ") + formats)->type_name("FORMAT");
}

// Extras CLI11 left over: the first one is the usage error.
std::string ExtrasError(const std::vector<std::string>& extras) {
    bool operands = false;
    for (const std::string& a : extras) {
        if (a == "--") {
            operands = true;
            continue;
        }
        if (!operands && a.size() > 1 && a[0] == '-') return "unknown option '" + a + "'";
        return "unexpected argument '" + a + "'";
    }
    return "";
}

// A decimal count without sign; false with the reason otherwise.
bool ParseCount(const std::string& text, unsigned& value, std::string& why) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        why = "is not a number";
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xFFFFFFFFull) {
            why = "is too large";
            return false;
        }
    }
    value = static_cast<unsigned>(v);
    return true;
}

// "--format: 1 required FORMAT missing" (CLI11) -> "--format needs a value".
std::string MissingValue(const std::string& what) {
    const size_t colon = what.find(':');
    if (colon == std::string::npos || what.find(" required ") == std::string::npos) return what;
    return what.substr(0, colon) + " needs a value";
}

// Standard output after --help: a full disk or closed descriptor is a failure, as elsewhere.
int HelpWritten(int status) {
    std::cout.flush();
    if (!std::cout.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int err = errno;
    std::fprintf(stderr, "movra: cannot write to standard output: %s\n", std::strerror(err));
    return kExitFailed;
}

bool FormatGiven(const CLI::App* hash, const CLI::App* list, const CLI::App* check) {
    return hash->count("--format") + list->count("--format") + check->count("--format") > 0;
}

bool ParseFormat(const std::string& text, Format& format) {
    for (Format f : {Format::Text, Format::Sum, Format::Json, Format::Raw})
        if (text == FormatName(f)) {
            format = f;
            return true;
        }
    return false;
}

}  // namespace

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

int UsageError(Command command, const std::string& text) {
    const std::string help = command == Command::None
                                 ? "movra --help"
                                 : std::string("movra ") + kCommandNames[static_cast<int>(command)] + " --help";
    std::fprintf(stderr, "movra: %s\nusage: %s\nTry '%s' for more information.\n", text.c_str(), Synopsis(command),
                 help.c_str());
    return kExitUsage;
}

int ParseArguments(int argc, char** argv, Arguments& args) {
    CLI::App app{"File digests and integrity checks of directory trees, computed by libmovra.so.", "movra"};
    app.allow_extras();
    app.require_subcommand(0, 1);
    app.add_flag("--version", args.version, "Print the versions of movra and of the library it loads");
    app.add_option("--library", args.library, "Load this libmovra.so and no other")->type_name("PATH");
    app.add_flag("--verbose", args.verbose, "Show the library's log lines on stderr");
    app.footer(
        "Exit status: hash and list: 0 all done, 1 something failed; check: the OR of 1 added, 2 removed,\n"
        "4 changed, 8 unreadable, 16 incomplete; 64 a usage error. See movra(1).");

    std::string format, jobs;
    CLI::App* hash = app.add_subcommand("hash", "Print the digest of each FILE ('-' is standard input)");
    AddCommonOptions(*hash, args);
    AddFormatOption(*hash, format, "sum (default), text, json");
    hash->add_flag("--sha512", args.sha512, "SHA-512 instead of SHA-256");
    hash->add_flag("-z,--zero", args.zero, "End each line with NUL, escape nothing");
    hash->add_option("FILE", args.files, "Files to hash")->required();

    CLI::App* list = app.add_subcommand("list", "List the executables under DIR with their digests");
    AddCommonOptions(*list, args);
    AddFormatOption(*list, format, "text (default), sum, json, raw");
    list->add_flag("--sha512", args.sha512, "SHA-512 instead of SHA-256");
    list->add_flag("-z,--zero", args.zero, "End each line with NUL, escape nothing");
    AddWalkOptions(*list, args, jobs);
    list->add_flag("--no-links", args.noLinks, "json: do not record symbolic links (recorded by default)");
    list->add_option("-o,--output", args.output, "Write the listing to FILE")->type_name("FILE");
    list->add_option("--sign", args.sign, "With --output: an Ed25519 signature of FILE in FILE.sig")
        ->type_name("KEY.pem");
    list->add_option("DIR", args.dir, "Root of the tree")->required();

    CLI::App* check = app.add_subcommand("check", "Compare DIR with a listing written by 'movra list'");
    AddCommonOptions(*check, args);
    AddFormatOption(*check, format, "text (default), json");
    check->add_flag("-z,--zero", args.zero, "The baseline's lines and the output's end with NUL; escape nothing");
    AddWalkOptions(*check, args, jobs);
    check->add_flag("--status", args.status, "Print nothing; the exit status tells");
    check->add_flag("--strict", args.strict, "An improperly formatted baseline line is a failure");
    check->add_flag("--ignore-missing", args.ignoreMissing, "Do not report baseline paths that are absent");
    check->add_flag("--listed-only", args.listedOnly, "Verify only the baseline's paths; report nothing as added");
    check->add_option("--key", args.key, "BASELINE.sig must be BASELINE's Ed25519 signature by this key")
        ->type_name("PUB.pem");
    check->add_option("BASELINE", args.baseline, "A sum or json listing")->required();
    check->add_option("DIR", args.dir, "Root of the tree (default: the baseline's root, or '.')");

    const std::pair<CLI::App*, Command> commands[] = {
        {hash, Command::Hash}, {list, Command::List}, {check, Command::Check}};
    for (CLI::App* sub : {hash, list, check}) sub->allow_extras();

    // "movra bogus" would otherwise be "a subcommand is required".
    const auto known = [&](const std::string& name) {
        for (CLI::App* sub : {hash, list, check})
            if (sub->get_name() == name) return true;
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1]))
        return UsageError(Command::None, std::string("unknown command '") + argv[1] + "'");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return HelpWritten(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return HelpWritten(app.exit(e));
    } catch (const CLI::ParseError& e) {
        Command command = Command::None;
        for (const auto& [sub, c] : commands)
            if (sub->parsed()) command = c;
        // "movra list --format DIR": the operand was taken as the value (values are stored
        // before CLI11 looks for what is missing).
        Format unused;
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && FormatGiven(hash, list, check) &&
            !ParseFormat(format, unused))
            return UsageError(command, "--format has no value: '" + format + "' is not a format");
        return UsageError(command, MissingValue(e.what()));
    }
    for (const auto& [sub, c] : commands)
        if (sub->parsed()) args.command = c;

    std::string extras = ExtrasError(app.remaining());
    if (extras.empty() && args.command != Command::None)
        extras = ExtrasError(commands[static_cast<int>(args.command) - 1].first->remaining());
    if (!extras.empty()) return UsageError(args.command, extras);
    if (args.command == Command::None) {
        if (args.version) return -1;
        return UsageError(Command::None, "a command is required: hash, list or check");
    }
    if (args.version) return UsageError(args.command, "--version stands alone: movra --version");
    if (args.quiet && args.verbose) return UsageError(args.command, "-q and --verbose exclude each other");

    args.format = args.command == Command::Hash ? Format::Sum : Format::Text;
    if (FormatGiven(hash, list, check) && !ParseFormat(format, args.format))
        return UsageError(args.command, "--format: '" + format + "' is not a format (text, sum, json or raw)");
    std::string why;
    if (!jobs.empty() || list->count("--jobs") + check->count("--jobs") > 0) {
        if (!ParseCount(jobs, args.threads, why)) return UsageError(args.command, "--jobs: '" + jobs + "' " + why);
    }
    if (args.command == Command::Hash && args.format == Format::Raw)
        return UsageError(args.command, "--format=raw is a listing format: movra list --format=raw DIR");
    if (args.command == Command::Check && args.format != Format::Text && args.format != Format::Json)
        return UsageError(args.command, "check reports as text or json: --format=text or --format=json");
    if (!args.sign.empty() && args.output.empty())
        return UsageError(args.command, "--sign signs the file --output writes: --output FILE --sign KEY.pem");
    if (args.status && (args.quiet || args.verbose))
        return UsageError(args.command, "--status prints nothing: it takes neither -q nor --verbose");
    if (!args.key.empty() && args.baseline == "-")
        return UsageError(args.command, "--key verifies BASELINE.sig: BASELINE must be a file, not '-'");

    if (args.links && args.noLinks) return UsageError(args.command, "--links and --no-links exclude each other");
    args.walkOptionsGiven = args.oneFileSystem || args.all || args.links || !args.excludes.empty();
    if (args.format == Format::Raw && (args.walkOptionsGiven || args.zero || list->count("--jobs") > 0))
        return UsageError(args.command,
                          "--format=raw is the table operation's listing: it takes no walk options and no -z");
    args.dirGiven = check->count("DIR") > 0;
    // A baseline sees a retargeted link unless told not to, as other integrity tools do.
    if (args.command == Command::List && args.format == Format::Json && !args.noLinks) args.links = true;
    return -1;
}

}  // namespace movra
