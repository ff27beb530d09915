// A loopback HTTP server for the Python benchmarks: answers every request
// with the same page after a delay, prints its port on standard output, and
// serves until standard input closes.
//   slow_http_server DELAY_MS PAGE_FILE
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/http_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: slow_http_server DELAY_MS PAGE_FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << argv[2] << ": cannot read\n";
    return 2;
  }
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::chrono::milliseconds delay{std::atoi(argv[1])};
  quorvant::testing::HttpServer server([&](const std::string&) {
    return quorvant::testing::Reply{200, body, {{"Content-Type", "text/html; charset=utf-8"}}, delay};
  });
  std::cout << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
