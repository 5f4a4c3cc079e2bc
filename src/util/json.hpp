#pragma once
// The one JSON type of the project: key order of every record is part of the interface.
#include <nlohmann/json.hpp>

namespace corvia {
using Json = nlohmann::ordered_json;
}
