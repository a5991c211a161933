// Load and unload work of the library: the system log is open while it is loaded.
#include <syslog.h>

#include "NInitOrder.h"

namespace {

class StartupAndCleanup {
public:
    StartupAndCleanup() {
        openlog(kIdent, LOG_PID, LOG_USER);
        syslog(LOG_INFO, "loaded ");
    }
    ~StartupAndCleanup() { closelog(); }

private:
    static constexpr const char* kIdent = "QelMvra";  // must outlive the open log
};

StartupAndCleanup startupAndCleanup __attribute__((init_priority(NINIT_PRIORITY_STARTUP)));

}  // namespace
