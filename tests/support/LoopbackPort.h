#pragma once

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released), for a
// server that a test starts. Someone else may take it before that server binds it. Throws
// when none can be had.
int FreeLoopbackPort();
