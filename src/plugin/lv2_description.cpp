/*
 * Writes Turtle from the parameter table and patches the wrapper's generated Turtle by string
 * search. rewrite_dsp swaps each parameter block, from its subject line to the next " .\n", for
 * describe_parameter's output, then renames ports found by their generic names. drop_presets cuts
 * whole blocks around each preset marker. All of it relies on the wrapper's layout: tab indents
 * and " .\n" closing each block.
 */
#include "plugin/lv2_description.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace lv2_description {

namespace {

// A Turtle number that always reads as a decimal ("1.0", "-120.0", "0.5").
std::string number(double value) {
  // Nine significant digits; when the result has no point or exponent, ".0" is added, so -120
  // gives "-120.0" while 0.5 stays "0.5".
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  std::string s = text;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string describe_parameter(const plugin_params::parameter_info_t& info) {
  using plugin_params::kind_e;
  std::string out = "plug:" + info.id + "\n\ta lv2:Parameter ;\n\trdfs:label " + quoted(info.name) +
                    " ;\n\trdfs:range atom:Float ;\n\tlv2:default " + number(info.default_value) +
                    " ;\n\tlv2:minimum " + number(info.minimum) + " ;\n\tlv2:maximum " + number(info.maximum);
  switch (info.kind) {
    case kind_e::decibels:
      out += " ;\n\tunits:unit units:db";
      break;
    case kind_e::toggle:
      out += " ;\n\tlv2:portProperty lv2:integer , lv2:toggled";
      break;
    case kind_e::choice:
      out += " ;\n\tlv2:portProperty lv2:integer , lv2:enumeration ;\n\tlv2:scalePoint ";
      // Scale points carry plain indices: three choices get rdf:value 0.0, 1.0 and 2.0, joined by
      // " , ".
      for (size_t i = 0; i < info.choices.size(); ++i) {
        out += (i != 0 ? " , " : "") + std::string("[\n\t\trdfs:label ") + quoted(info.choices[i]) +
               " ;\n\t\trdf:value " + number(static_cast<double>(i)) + " ;\n\t]";
      }
      break;
  }
  return out + " .\n";
}

std::string port_name_for_role(const std::string& role) {
  static const std::map<std::string, std::string> words{
      {"L", "Left"},
      {"R", "Right"},
      {"C", "Centre"},
      {"LFE", "LFE"},
      {"Lfe", "LFE"},
      {"Lss", "Left Side Surround"},
      {"Rss", "Right Side Surround"},
      {"Lrs", "Left Rear Surround"},
      {"Rrs", "Right Rear Surround"},
      {"Rls", "Left Rear Surround"},
      {"Tfl", "Top Front Left"},
      {"Tfr", "Top Front Right"},
      {"Trl", "Top Rear Left"},
      {"Trr", "Top Rear Right"},
      {"Ltf", "Top Front Left"},
      {"Rtf", "Top Front Right"},
      {"Ltr", "Top Rear Left"},
      {"Rtr", "Top Rear Right"},
  };
  const auto it = words.find(role);
  return it == words.end() ? role : it->second;
}

bool rewrite_dsp(std::string& text, const std::vector<plugin_params::parameter_info_t>& parameters,
                 const std::vector<std::string>& input_roles, std::string* error) {
  for (const auto& info : parameters) {
    const std::string head = "plug:" + info.id + "\n\ta lv2:Parameter ;";
    const size_t start = text.find(head);
    // A missing head leaves start at npos, so end is npos too and both failures take one branch;
    // end + 3 below also covers the " .\n" terminator.
    const size_t end = start == std::string::npos ? start : text.find(" .\n", start);
    // `error` must not be null; parameters already rewritten stay rewritten when this returns
    // false.
    if (end == std::string::npos) {
      *error = "no description of parameter " + info.id + " in dsp.ttl";
      return false;
    }
    text.replace(start, end + 3 - start, describe_parameter(info));
  }
  for (size_t i = 0; i < input_roles.size(); ++i) {
    // The closing quote and " ;" keep "Audio In 1" from matching "Audio In 10".
    const std::string generic = "lv2:name \"Audio In " + std::to_string(i + 1) + "\" ;";
    const size_t at = text.find(generic);
    if (at == std::string::npos) {
      *error = "no audio input port " + std::to_string(i + 1) + " in dsp.ttl";
      return false;
    }
    text.replace(at, generic.size(), "lv2:name " + quoted(port_name_for_role(input_roles[i])) + " ;");
  }
  return true;
}

void drop_presets(std::string& text) {
  const std::string marker = "\ta pset:Preset ;";
  // Searches from the top each pass, since erasing shifts later offsets; each pass removes one
  // marker, so the loop ends.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    // The block starts at the last line beginning with "<" before the marker, or at the top of the
    // text.
    const size_t line = text.rfind("\n<", at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    size_t end = text.find(" .\n", at);
    end = end == std::string::npos ? text.size() : end + 3;
    if (end < text.size() && text[end] == '\n') ++end;  // the blank line after it
    text.erase(start, end - start);
  }
}

}  // namespace lv2_description
