#pragma once
// The wait inside a blocking pipe read, which CancelSynchronousIo cuts short
// when the reading thread was made by CreateThread. Simulator internals, for
// the pipe stand-in; engine code never sees this.

// True once `fd` is readable or its last writer has gone; false when another
// thread cancelled the calling thread's synchronous I/O during the wait.
bool awaitReadableUnlessCancelled(int fd);
