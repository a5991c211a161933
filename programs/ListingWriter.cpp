#include "ListingWriter.h"

#include <sys/stat.h>

#include "PathProbe.h"
#include "Walk.h"

namespace movra {

namespace {

// dir is top or below it.
bool Within(std::string_view dir, const std::string& top) {
    return top.empty() ||
           (dir.compare(0, top.size(), top) == 0 && (dir.size() == top.size() || dir[top.size()] == '/'));
}

}  // namespace

ListingWriter::ListingWriter(Format format, bool zero, const WalkRequest& request, std::string prefix)
    : writer_(format, zero, request.root, &request.walk),
      prefix_(std::move(prefix)),
      algorithm_(AlgorithmName(request.hashId)),
      capability_(request.capability),
      root_(request.root),
      rootFd_(format == Format::Json ? OpenRoot(request.root) : UniqueFd()) {}

bool ListingWriter::Write(const NMovraStreamRecord& r, Output& out) {
    FileRecord e = RecordOf(r, algorithm_);
    if (!prefix_.empty()) {
        path_.assign(prefix_).append(e.path);
        e.path = path_;
    }
    e.hasCapability = e.hasCapability && capability_;
    DirectoryOf(e);
    return writer_.Write(e, out);
}

// One status query a directory, none a file, for check to compare the directory's mode and owner.
void ListingWriter::DirectoryOf(FileRecord& e) {
    if (rootFd_.get() < 0 || (!open_.empty() && e.dir == open_.back())) return;
    // Depth first: a directory left for one that is not below it is never come back to.
    while (!open_.empty() && !Within(e.dir, open_.back())) open_.pop_back();
    if (!open_.empty() && e.dir == open_.back()) return;
    open_.emplace_back(e.dir);
    struct stat st {};
    if (!StatBelow(rootFd_.get(), root_, open_.back(), st)) return;  // gone meanwhile: nothing to compare
    e.hasDirStatus = true;
    e.dirStatus = {st.st_mode, st.st_uid, st.st_gid};
}

}  // namespace movra
