/*
 * Adapts each record of a walk to the listing, its path and capability above all, and hands it to
 * writer_, which formats it into the Output.
 */
#include "ListingWriter.h"

#include <sys/stat.h>

#include "Walk.h"

namespace movra {

ListingWriter::ListingWriter(Format format, bool zero, const WalkRequest& request, std::string prefix)
    : writer_(format, zero, request.root, &request.walk),
      prefix_(std::move(prefix)),
      algorithm_(AlgorithmName(request.hashId)),
      capability_(request.capability),
      directories_(format == Format::Json) {}

bool ListingWriter::Write(const NMovraStreamRecord& r, Output& out) {
    FileRecord e = RecordOf(r, algorithm_);
    const bool directory = IsDirectoryRecord(e);
    // Skipping is no failure: false would tell the caller that output has failed.
    if (directory && !directories_) return true;
    // With prefix "src/", "a/b" becomes "src/a/b" and the root "src"; prefix "/" keeps its only
    // slash.
    if (!prefix_.empty()) {
        path_.assign(prefix_).append(e.path);
        // The root itself: the operand, without the slash its paths are written below.
        if (e.path.empty() && path_.size() > 1) path_.pop_back();
        e.path = path_;
    } else if (e.path.empty()) {
        e.path = kRootPath;
    }
    e.hasCapability = e.hasCapability && capability_;
    return writer_.Write(e, out);
}

}  // namespace movra
