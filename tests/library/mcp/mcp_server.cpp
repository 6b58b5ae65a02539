// Stands in for "sorvi mcp" in the process tests: the same entry, without the windowed program.
#include <string_view>

#include "library/mcp/mcp.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "mcp") return 2;
  mcp();
  return 0;
}
