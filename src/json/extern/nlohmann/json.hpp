#pragma once
// nlohmann's JSON header as every unit includes it, with the library's parser, lexer, serializer
// and SAX document builders declared as instantiated elsewhere: they are compiled once, in
// json/nlohmann_instances.cpp, instead of again in each of the hundred units that read or write
// JSON. The build puts this folder ahead of the library's own.

#include_next <nlohmann/json.hpp>

#define VELMORA_NLOHMANN_INSTANCES(keyword, Json)                                                               \
  keyword template class nlohmann::detail::serializer<Json>;                                                    \
  keyword template class nlohmann::detail::json_sax_dom_parser<Json>;                                           \
  keyword template class nlohmann::detail::json_sax_dom_callback_parser<Json>;                                  \
  keyword template class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  keyword template class nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  keyword template class nlohmann::detail::lexer<                                                               \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                             \
  keyword template class nlohmann::detail::parser<                                                              \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                             \
  keyword template class nlohmann::detail::lexer<Json, nlohmann::detail::input_stream_adapter>;                 \
  keyword template class nlohmann::detail::parser<Json, nlohmann::detail::input_stream_adapter>;

#ifndef VELMORA_NLOHMANN_INSTANTIATE
VELMORA_NLOHMANN_INSTANCES(extern, nlohmann::json)
VELMORA_NLOHMANN_INSTANCES(extern, nlohmann::ordered_json)
#endif
