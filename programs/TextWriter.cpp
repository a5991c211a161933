#include "TextWriter.h"

#include <string>

#include "Escape.h"
#include "Output.h"

namespace movra {

bool WriteTextLine(const Entry& e, bool zero, Output& out) {
    if (!e.isLink && e.digest.empty()) return !out.failed();
    const auto show = [&](std::string_view s) { return zero ? std::string(s) : EscapeC(s); };
    return out.Write(show(e.path)) && out.Write("\t") && out.Write(e.isLink ? "link" : e.algorithm) &&
           out.Write("\t") && out.Write(e.isLink ? show(e.target) : std::string(e.digest)) &&
           out.EndLine(zero ? '\0' : '\n');
}

}  // namespace movra
