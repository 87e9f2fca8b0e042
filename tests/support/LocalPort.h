#pragma once

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice for a bound socket,
// released again): for a server a test starts, or for an address that nothing answers.
int FreeLocalPort();
