// Runs a program to completion with extra environment variables and collects what it wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kyr::test {

struct ProgramOutput {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `env` entries replace or add to this process's environment; an empty value removes the
// variable. Standard input is /dev/null.
ProgramOutput RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kyr::test
