#pragma once
#include <string>

// The program's command line as the shell split it. SetCommandLine is called once in main,
// before anything reads the arguments.
void SetCommandLine(int argc, char **argv);
// The number of arguments after the program name.
int ArgumentCount() noexcept;
// ArgumentAt(0): the program's own file (/proc/self/exe, else argv[0]); ArgumentAt(n) for
// n >= 1: the n-th argument after the program name, empty when there are fewer.
std::string ArgumentAt(int n);
