// RealTimeGrant: another party that puts a thread of this process on real-time scheduling where
// the process may not do so itself; any thread may ask it.
#pragma once

#include <sys/types.h>

namespace tw {

class RealTimeGrant {
  public:
    virtual ~RealTimeGrant() = default;

    // Asks that `thread` (one of this process's, by its kernel id) run first-in first-out at
    // `priority`, or at the highest priority below it that is granted. Returns the priority it
    // was granted, 0 where none. Returns within a short bound whatever the other party does, so
    // that a thread about to run in real time is not held, and says nothing: without the grant
    // the thread runs as any other.
    virtual int grant(pid_t thread, int priority) = 0;
};

}  // namespace tw
