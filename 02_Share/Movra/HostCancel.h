// The calling thread's cancellation. Inside the engine it is off: acted on in a close() of a
// destructor it would end the process. It takes the host's own state again only where
// unwinding is safe: where the engine waits, between chunks, and around the host's callbacks.
#pragma once

#include <pthread.h>

namespace movra {

class HostCancel {
public:
    HostCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &host_); }
    ~HostCancel() { pthread_setcancelstate(host_, nullptr); }
    HostCancel(const HostCancel&) = delete;
    HostCancel& operator=(const HostCancel&) = delete;

    // A scope in which the host's state holds.
    class Open {
    public:
        explicit Open(const HostCancel& c) { pthread_setcancelstate(c.host_, nullptr); }
        ~Open() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
    };
    // Acts on a pending cancellation, if the host's state allows it.
    void Point() const {
        if (host_ != PTHREAD_CANCEL_ENABLE) return;
        const Open open(*this);
        pthread_testcancel();
    }

private:
    int host_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace movra
