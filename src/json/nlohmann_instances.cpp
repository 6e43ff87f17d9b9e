// The one instantiation of nlohmann's parser, lexer, serializer and SAX builders that every other
// unit refers to (json/extern/nlohmann/json.hpp).
#define VELMORA_NLOHMANN_INSTANTIATE
#include <nlohmann/json.hpp>

VELMORA_NLOHMANN_INSTANCES(, nlohmann::json)
VELMORA_NLOHMANN_INSTANCES(, nlohmann::ordered_json)
