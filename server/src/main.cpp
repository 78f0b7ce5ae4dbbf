#include <cstdio>

// The command line comes later; until then the program only shows how it is called.
int main() {
  std::puts("Usage: harbek-server [OPTIONS] [COMMAND]");
  return 0;
}
