// tarvex-devadmin: serves the admin paths from a data file on this machine.
//
//   tarvex-devadmin -listen 127.0.0.1:8866 -data examples/devadmin.yaml

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "devadmin.h"
#include "utils/flags.h"

namespace {

// The data path is relative to the working directory. main also compares the flag with this value
// to decide whether to try the copy beside the sources.
constexpr char kDefaultData[] = "examples/devadmin.yaml";

// Reads the whole file in binary mode. It returns false only when the file cannot be opened.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvex;
  utils::FlagSet flags("tarvex-devadmin");
  std::string* listen =
      flags.String("listen", "127.0.0.1:8866",
                   "address to serve on, ip:port; port 0 picks a free port");
  std::string* data = flags.String(
      "data", kDefaultData, "data file (YAML) with the accounts and plans");
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Any outcome other than kOk ends the program with status 2, before any file is read.
  if (flags.Parse(args, std::cerr) != utils::FlagSet::Outcome::kOk) return 2;

  std::string text;
  bool read = ReadFile(*data, &text);
#ifdef TARVEX_SOURCE_DIR
  // Started from outside the checkout: the example beside the sources.
  if (!read && *data == kDefaultData) {
    // The fallback is tried only when the flag still holds the default, so a path the user gave
    // that cannot be read is never replaced silently.
    read = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/" + kDefaultData, &text);
  }
#endif
  if (!read) {
    std::cerr << "tarvex-devadmin: cannot read " << *data << "\n";
    return 1;
  }
  devadmin::State state;
  // A data file that does not parse ends the program with status 1, naming the file, before any
  // socket is bound.
  if (Error err = state.Load(text)) {
    std::cerr << "tarvex-devadmin: " << *data << ": " << err.Message() << "\n";
    return 1;
  }
  Error err;
  auto server = devadmin::Server::Start(&state, *listen, &err);
  if (!server) {
    std::cerr << "tarvex-devadmin: " << err.Message() << "\n";
    return 1;
  }
  std::cout << "listening on " << server->Address() << std::endl;
  // Wait returns only once the serving thread ends, and nothing in main stops it, so the process
  // serves until it is killed.
  server->Wait();
  return 0;
}
