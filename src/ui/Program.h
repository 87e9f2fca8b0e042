#pragma once

// The program's entry: module set-up, the single-instance test, the data folder, the main
// window and its event loop, and the ordered shutdown (also on SIGTERM and SIGINT). Returns
// the process's exit code: 0 after an orderly close or a hand-over to the running copy.
int RunTessaret(int argc, char **argv);
