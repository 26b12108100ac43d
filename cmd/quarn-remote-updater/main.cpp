/*
 * Passes the arguments, without the program name, and standard streams to Entry.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quarn-remote-updater/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quarn::remote_updater::Entry(args, {std::cout, std::cerr, {}});
}
