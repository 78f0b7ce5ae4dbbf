/*
 * Hands the command line, this process's console and its commands to the server.
 */
#include "cli/entry.h"

int main(int argc, char** argv) {
  return harbek::server::main(argc, argv, harbek::server::Console::process(), harbek::server::Commands::of_this_build());
}
