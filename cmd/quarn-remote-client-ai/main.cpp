/*
 * Hands Run the arguments after the program name, none when argc is 0.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quarn-remote-client-ai/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quarn::remote_client_ai::Run(args, {std::cin, std::cout, std::cerr});
}
