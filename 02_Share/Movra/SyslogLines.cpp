// System log lines written at once or kept for the calling thread.
#include "SyslogLines.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace movra {

void LibSyslog(std::string* kept, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (kept == nullptr) {
        vsyslog(LOG_INFO, format, ap);
    } else {
        char line[1024];  // syslog itself cuts lines far shorter
        const int n = std::vsnprintf(line, sizeof line, format, ap);
        if (n >= 0) {
            kept->append(line, std::strlen(line));
            kept->push_back('\0');
        }
    }
    va_end(ap);
}

void WriteKeptLines(const std::string& lines) {
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\0', at);
        syslog(LOG_INFO, "%s", lines.substr(at, end - at).c_str());
        at = end == std::string::npos ? lines.size() : end + 1;
    }
}

}  // namespace movra
