// check's findings on standard output, as text lines or JSON Lines, and the counts they add up
// to: the summary and the exit status are taken from the same counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Findings.h"
#include "Output.h"

namespace movra {

class Messages;
class Rules;

class CheckReport {
public:
    // json: one object per finding and a summary object last; silent: --status, nothing shown;
    // verbose: an "ok" line for each path verified unchanged as well; quick: the summary says
    // how many files were trusted by their status.
    // rules: what is compared of each path and what is not reported; read by every finding.
    CheckReport(bool json, bool zero, bool silent, bool verbose, bool quick, const Rules& rules);

    // A path of the baseline verified, and found as recorded.
    bool Unchanged(std::string_view path);
    bool comparesInode() const;
    bool Added(const std::string& path);
    bool Removed(const std::string& path);
    // changes: what else differs from the old path's record; counted as a change too.
    bool Moved(const std::string& from, const std::string& to, const std::vector<Change>& changes);
    // A path's verdict: changed, or unchanged where the rules compare none of changes.
    bool Changed(const std::string& path, const std::vector<Change>& changes);
    // Changes beside another verdict (an unreadable file's status), or of what is not counted
    // as a path (a directory's own status): nothing where the rules compare none of them.
    bool AlsoChanged(const std::string& path, const std::vector<Change>& changes);
    bool Unreadable(const std::string& path, const std::string& reason);
    // A file (--quick) taken to be unchanged in content by its status, unread; the summary says how many.
    void TrustedByStatus() { ++trusted_; }

    // The exit bits of what was reported.
    int Status() const;
    // The last line: on stdout (json) or as a message (text); improper: skipped baseline lines;
    // baselineSha256: of each baseline, in the order given.
    bool Summary(const std::vector<std::string>& baselineSha256, size_t improper, const Messages& messages);

    Output& out() { return out_; }

private:
    bool Line(const char* kind, const std::string& path, const std::string& detail);
    // "mode A -> B, owner C -> D"; the json form adds {"old": ..., "new": ...} to object.
    static std::string Detail(const std::vector<Change>& changes);
    static void AddChanges(nlohmann::ordered_json& object, const std::vector<Change>& changes);
    bool Json(nlohmann::ordered_json object);
    bool Ok(std::string_view path);
    bool Ignored(const std::string& path) const;
    // The changes a rule compares of path.
    std::vector<Change> Compared(const std::string& path, const std::vector<Change>& changes) const;

    Output out_;
    bool json_;
    bool zero_;
    bool silent_;
    bool verbose_;
    const Rules& rules_;
    size_t unchanged_ = 0, added_ = 0, removed_ = 0, moved_ = 0, changed_ = 0, unreadable_ = 0;
    size_t trusted_ = 0;
    bool quick_;
};

}  // namespace movra
