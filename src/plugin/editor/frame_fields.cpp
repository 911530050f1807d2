/*
 * Implements the non-template field readers. Each looks up a member, checks its type (and, for
 * float arrays, the array's length and each element's range), and reports a failure through
 * throw_bad_field. That function builds the std::invalid_argument message from the key and a
 * clipped dump of the bad value.
 */
#include "plugin/editor/frame_fields.h"

#include <stdexcept>

namespace editor_link {

void throw_bad_field(const char* key, const nlohmann::json* value) {
  if (value == nullptr) throw std::invalid_argument(std::string("no \"") + key + "\"");
  // A short sample of the bad value: enough to recognise it, never the whole of a long array.
  const std::string text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The replace handler keeps invalid UTF-8 inside a string member from making dump itself throw,
  // and the sample is cut to 60 characters.
  throw std::invalid_argument(std::string("bad \"") + key + "\": " + text.substr(0, 60));
}

bool bool_field(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw_bad_field(key, nullptr);
  if (!it->is_boolean()) throw_bad_field(key, &*it);
  return it->get<bool>();
}

const std::string& string_field(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw_bad_field(key, nullptr);
  if (!it->is_string()) throw_bad_field(key, &*it);
  return it->get_ref<const std::string&>();
}

std::vector<float> float_array_field(const nlohmann::json& body, const char* key, float lo, float hi, size_t max_count) {
  const auto it = body.find(key);
  if (it == body.end()) throw_bad_field(key, nullptr);
  // The length is checked before anything is reserved or converted, so an oversized array is
  // refused whole. An empty array passes and gives an empty vector.
  if (!it->is_array() || it->size() > max_count) throw_bad_field(key, &*it);
  std::vector<float> values;
  values.reserve(it->size());
  for (const auto& item : *it) {
    const auto v = json_number::as<float>(item);
    if (!v || *v < lo || *v > hi) throw_bad_field(key, &item);
    values.push_back(*v);
  }
  return values;
}

}  // namespace editor_link
