// The program's entry point; the start-up order lives in ui/.
int main() { return 0; }
