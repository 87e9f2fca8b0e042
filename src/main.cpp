// The program's entry point; the start-up order lives in ui/Program.cpp.
#include "ui/Program.h"

int main(int argc, char **argv) { return RunTessaret(argc, argv); }
