#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace murmel {

// The first port of 8765–8804 that can be bound on 127.0.0.1, else 0.
std::uint16_t choose_port();

// Writes `value` pretty-printed and a line feed to standard output.
void print_json(const Json& value);

// The whole program: start-up, then a diagnostic command or the service. Returns the exit status.
int run_app(const std::vector<std::string>& args);

}  // namespace murmel
