// Where terminals whose output has paused wait for more: one thread of the
// process watches all of them and starts a terminal's reader again only once
// it has output or its program has ended, so an idle terminal has no thread,
// no stack and no read buffer of its own.
#pragma once

#include <functional>
#include <thread>

#include "base/result.h"

namespace lumvane::term {

// Called on the watching thread when one of a watched pair of descriptors is
// ready, with neither watched any longer. False when it could not act (no
// thread could be started): it is called again a little later.
using ReadyFunc = std::function<bool()>;

// Watches fd and, when not negative, fd2 for input (or a hang-up) until
// either is ready, then calls ready once. The descriptors stay open until
// then. Fails when the watching thread or its epoll cannot be had.
Status watchOutput(int fd, int fd2, ReadyFunc ready);

// Joins t, a thread on its way out, on the watching thread: a reader that
// hands its terminal back cannot join itself.
void joinLater(std::thread t);

}  // namespace lumvane::term
