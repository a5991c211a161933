/*
 * Turns the verdicts on paths into findings, written as text lines or as one JSON object each, and
 * counts them by kind. A finding is first tested against the rules, which can drop the path
 * altogether or narrow the attributes compared. What remains is counted and then written, so the
 * counts hold even when silent mode writes nothing. Status and Summary read those counts, so both
 * belong after the last finding. The bool results tell whether output is still working, not
 * whether a difference was found.
 */
#include "CheckReport.h"

#include <unistd.h>

#include "Escape.h"
#include "ExitStatus.h"
#include "JsonCodec.h"
#include "Messages.h"
#include "Rules.h"

namespace movra {

namespace {

// Ordered JSON keeps keys as inserted, so each object opens with kind and path, and callers append
// their own fields after these.
nlohmann::ordered_json Finding(const char* kind, const std::string& path) {
    nlohmann::ordered_json o;
    o["kind"] = kind;
    SetBytesField(o, "path", path);
    return o;
}

// No separator goes before the first digest: "a" and "b" give "a, b", and an empty list gives an
// empty string.
std::string Joined(const std::vector<std::string>& digests) {
    std::string out;
    for (const std::string& d : digests) out += (out.empty() ? "" : ", ") + d;
    return out;
}

}  // namespace

// Only a reference to rules is kept, so the rules must outlive the report. Silent overrides
// verbose.
CheckReport::CheckReport(bool json, bool zero, bool silent, bool verbose, bool quick, const Rules& rules)
    : out_(STDOUT_FILENO),
      json_(json),
      zero_(zero),
      silent_(silent),
      verbose_(verbose && !silent),
      rules_(rules),
      quick_(quick) {}

bool CheckReport::comparesInode() const { return rules_.comparesInode(); }

bool CheckReport::Ignored(const std::string& path) const {
    if (rules_.empty()) return false;
    bool ignored = false;
    rules_.For(path, ignored);
    return ignored;
}

// Whether the path is ignored is discarded here, so callers test Ignored first.
std::vector<Change> CheckReport::Compared(const std::string& path, const std::vector<Change>& changes) const {
    bool ignored = false;
    const uint32_t compared = rules_.For(path, ignored);
    std::vector<Change> kept;
    for (const Change& c : changes)
        if ((Rules::Bit(c.attribute) & compared) != 0) kept.push_back(c);
    return kept;
}

// An ignored path is not counted at all. Testing for empty rules first spares building a string
// for each path when there is nothing to look up.
bool CheckReport::Unchanged(std::string_view path) {
    if (!rules_.empty() && Ignored(std::string(path))) return true;
    ++unchanged_;
    return !verbose_ || Ok(path);
}

bool CheckReport::Ok(std::string_view path) {
    const std::string p(path);
    return json_ ? Json(Finding("ok", p)) : Line("ok", p, "");
}

// The chain stops at the first failed write and returns false. With zero_ the path goes out raw
// and the record ends in NUL, so a newline within a path cannot be taken for the end of a record.
bool CheckReport::Line(const char* kind, const std::string& path, const std::string& detail) {
    if (silent_) return true;
    return out_.Write(kind) && out_.Write(": ") && out_.Write(zero_ ? path : EscapeC(path)) &&
           (detail.empty() || (out_.Write(" (") && out_.Write(detail) && out_.Write(")"))) &&
           out_.EndLine(zero_ ? '\0' : '\n');
}

bool CheckReport::Json(nlohmann::ordered_json object) {
    if (silent_) return true;
    return out_.Write(object.dump()) && out_.EndLine(zero_ ? '\0' : '\n');
}

bool CheckReport::Added(const std::string& path) {
    if (Ignored(path)) return true;
    ++added_;
    return json_ ? Json(Finding("added", path)) : Line("added", path, "");
}

bool CheckReport::Removed(const std::string& path) {
    if (Ignored(path)) return true;
    ++removed_;
    return json_ ? Json(Finding("removed", path)) : Line("removed", path, "");
}

// If both ends are ignored nothing is reported, since Removed tests its own path again. Attributes
// are compared under the rules for the new path.
bool CheckReport::Moved(const std::string& from, const std::string& to, const std::vector<Change>& all) {
    // Where one end is ignored, the other is told alone.
    if (Ignored(to)) return Removed(from);
    if (Ignored(from)) return Added(to);
    const std::vector<Change> changes = Compared(to, all);
    ++moved_;
    // One move with a differing attribute adds to both moved_ and changed_, and so sets the
    // changed bit in the status too.
    if (!changes.empty()) ++changed_;
    if (json_) {
        nlohmann::ordered_json o = Finding("moved", to);
        SetBytesField(o, "from", from);
        AddChanges(o, changes);
        return Json(std::move(o));
    }
    if (silent_) return true;
    const auto show = [&](const std::string& p) { return zero_ ? p : EscapeC(p); };
    return out_.Write("moved: ") && out_.Write(show(from)) && out_.Write(" -> ") && out_.Write(show(to)) &&
           (changes.empty() || (out_.Write(" (") && out_.Write(Detail(changes)) && out_.Write(")"))) &&
           out_.EndLine(zero_ ? '\0' : '\n');
}

std::string CheckReport::Detail(const std::vector<Change>& changes) {
    std::string detail;
    for (const Change& c : changes) {
        if (!detail.empty()) detail += ", ";
        detail += std::string(c.attribute) + " " + c.oldText + " -> " + c.newText;
    }
    return detail;
}

void CheckReport::AddChanges(nlohmann::ordered_json& object, const std::vector<Change>& changes) {
    // Each attribute becomes a key beside kind and path; a repeated attribute would overwrite the
    // earlier entry.
    for (const Change& c : changes) object[c.attribute] = {{"old", c.oldJson}, {"new", c.newJson}};
}

bool CheckReport::Changed(const std::string& path, const std::vector<Change>& all) {
    if (Ignored(path)) return true;
    // Differences that the rules leave out make the path count as unchanged, with an "ok" line
    // when verbose.
    if (Compared(path, all).empty()) return Unchanged(path);
    return AlsoChanged(path, all);
}

bool CheckReport::AlsoChanged(const std::string& path, const std::vector<Change>& all) {
    if (Ignored(path)) return true;
    const std::vector<Change> changes = Compared(path, all);
    // Unlike Changed, this leaves unchanged_ alone, so a path that already has another verdict is
    // not counted twice.
    if (changes.empty()) return true;
    ++changed_;
    if (json_) {
        nlohmann::ordered_json o = Finding("changed", path);
        AddChanges(o, changes);
        return Json(std::move(o));
    }
    return Line("changed", path, Detail(changes));
}

bool CheckReport::Unreadable(const std::string& path, const std::string& reason) {
    if (Ignored(path)) return true;
    ++unreadable_;
    if (json_) {
        nlohmann::ordered_json o = Finding("unreadable", path);
        o["error"] = reason;
        return Json(std::move(o));
    }
    // An empty path is shown as "." in text, while the JSON form keeps it empty.
    return Line("unreadable", path.empty() ? "." : path, reason);
}

// Each kind sets its bit once, however many findings there were: two moves and one unreadable file
// give the added, removed and unreadable bits.
int CheckReport::Status() const {
    // A move is an addition at its new path and a removal at its old one.
    return (added_ || moved_ ? kCheckAdded : 0) | (removed_ || moved_ ? kCheckRemoved : 0) |
           (changed_ ? kCheckChanged : 0) | (unreadable_ ? kCheckUnreadable : 0);
}

// The JSON form needs at least one digest, because element 0 is read whenever there are not
// several.
bool CheckReport::Summary(const std::vector<std::string>& baselineSha256, size_t improper, const Messages& messages) {
    const bool several = baselineSha256.size() > 1;
    if (silent_) return true;
    if (json_) {
        nlohmann::ordered_json o;
        o["kind"] = "summary";
        o["unchanged"] = unchanged_;
        o["added"] = added_;
        o["removed"] = removed_;
        o["moved"] = moved_;
        o["changed"] = changed_;
        o["unreadable"] = unreadable_;
        o["improper_lines"] = improper;
        if (quick_) o["trusted_by_status"] = trusted_;
        o["status"] = Status();
        // A string for one baseline, as ever; an array for several.
        o["baseline_sha256"] =
            several ? nlohmann::ordered_json(baselineSha256) : nlohmann::ordered_json(baselineSha256[0]);
        return Json(std::move(o));
    }
    if (!out_.Flush()) return false;  // the findings before the summary, where both go to one place
    if (improper != 0)
        messages.Error("WARNING: " + std::to_string(improper) + (improper == 1 ? " line is" : " lines are") +
                       " improperly formatted");
    messages.Error(std::to_string(unchanged_) + " unchanged, " + std::to_string(added_) + " added, " +
                   std::to_string(removed_) + " removed, " + std::to_string(moved_) + " moved, " +
                   std::to_string(changed_) + " changed, " + std::to_string(unreadable_) + " unreadable; " +
                   (quick_ ? std::to_string(trusted_) + " trusted by status, not read; " : "") +
                   (several ? "baselines" : "baseline") + " SHA-256 " + Joined(baselineSha256));
    // The summary itself went through messages, so this result speaks for the findings written to
    // standard output.
    return !out_.failed();
}

}  // namespace movra
