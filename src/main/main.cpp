/*
 * Passes the arguments after the program name to run, which never returns.
 */
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  trovana::app::run(std::move(args));
}
