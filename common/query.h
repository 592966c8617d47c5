#pragma once
// A URL's query as the service hands it on: split at '&' and the first '=', each part decoded, in
// the order sent. A name may come more than once; a name without '=' has an empty value.

#include <string>
#include <utility>
#include <vector>

namespace murmel {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace murmel
