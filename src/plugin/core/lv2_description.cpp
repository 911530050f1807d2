/*
 * Edits the Turtle text of JUCE's LV2 wrapper with plain string searches for the exact layouts
 * that wrapper writes, not with a Turtle parser. rewrite_dsp runs the edits in order: it removes
 * each parameter's patch property, then the patch lists, renames and redesignates each audio input
 * port, checks the port count, and appends one control port per parameter after the last port. Any
 * failed search makes it stop and report through error, with the edits made so far left in text.
 * drop_presets works on manifest.ttl on its own.
 */
#include "plugin/core/lv2_description.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "component/channel_names.h"
#include "plugin/core/channel_layout2.h"

namespace lv2_description {

namespace {

// A Turtle number that always reads as a decimal ("1.0", "-120.0", "0.5").
std::string number(double value) {
  // %.9g keeps nine significant digits, enough for a float to round-trip. Whole numbers print with
  // no point (1 gives "1"), so ".0" is added to make Turtle read a decimal rather than an integer;
  // "1e+10" already has an exponent and is kept.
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

// Removes the patch property JUCE's wrapper wrote for `id` ("plug:id a lv2:Parameter … .").
bool drop_patch_property(std::string& text, const std::string& id) {
  // Matches only the wrapper's exact layout: the id, a newline, then a tab. The statement ends at
  // the first " .\n" after it, and the erase takes that terminator plus one following blank line.
  const size_t start = text.find("plug:" + id + "\n\ta lv2:Parameter ;");
  const size_t end = start == std::string::npos ? start : text.find(" .\n", start);
  if (end == std::string::npos) return false;
  size_t stop = end + 3;
  if (stop < text.size() && text[stop] == '\n') ++stop;  // the blank line after it
  text.erase(start, stop - start);
  return true;
}

// Removes the plug-in's "patch:writable …" and "patch:readable …" lists: nothing is left to
// set or read as a property.
bool drop_patch_lists(std::string& text) {
  // The cut runs from the first "\tpatch:writable" to the first "\tlv2:port [" after it, so it
  // removes everything in between, including a patch:readable list placed there, and leaves the
  // port opener.
  const size_t start = text.find("\tpatch:writable");
  const size_t end = start == std::string::npos ? start : text.find("\tlv2:port [", start);
  if (end == std::string::npos) return false;
  text.erase(start, end - start);
  return true;
}

// Input port `n` (from 1): named by `role`, designated by it where the vocabulary allows.
bool rewrite_input_port(std::string& text, int n, const std::string& role) {
  // The closing quote in the pattern stops n = 1 from matching audio_in_10 to audio_in_12. The
  // port body runs from the nearest "[\n" before the symbol to the next "\t]"; it is edited as a
  // copy and written back with one replace.
  const size_t at = text.find("lv2:symbol \"audio_in_" + std::to_string(n) + "\" ;");
  const size_t end = at == std::string::npos ? at : text.find("\t]", at);
  if (end == std::string::npos) return false;
  const size_t start = text.rfind("[\n", at);
  std::string body = text.substr(start, end - start);
  const std::string generic = "lv2:name \"Audio In " + std::to_string(n) + "\" ;";
  const size_t name = body.find(generic);
  if (name == std::string::npos) return false;
  body.replace(name, generic.size(), "lv2:name " + quoted(plugin_params::speaker_name(role)) + " ;");
  // The wrapper designates by JUCE's own channel order, which these ports no longer follow.
  for (size_t d = body.find("\t\tlv2:designation"); d != std::string::npos; d = body.find("\t\tlv2:designation")) {
    // Each designation line is erased through its newline, and the search then restarts from the
    // start of the body, so every one is removed.
    body.erase(d, body.find('\n', d) + 1 - d);
  }
  if (const std::string designation = designation_for_role(role); !designation.empty()) {
    // Appended at the end of the body, just before the closing "\t]", which the body excludes.
    body += "\t\tlv2:designation " + designation + " ;\n";
  }
  text.replace(start, end - start, body);
  return true;
}

// The highest "lv2:index N" in the text, -1 when there is none.
int highest_port_index(const std::string& text) {
  // atoi reads the digits after each key and stops at the first non-digit; searching on from one
  // past each hit counts every occurrence. For ports indexed 0 to N−1 it returns N−1.
  int highest = -1;
  const std::string key = "lv2:index ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    highest = std::max(highest, std::atoi(text.c_str() + at + key.size()));
  }
  return highest;
}

}  // namespace

std::string describe_control_port(const plugin_params::parameter_info_t& info, int index) {
  using plugin_params::kind_e;
  // The two-tab indent places these lines inside the "[ … ]" that rewrite_dsp opens. Default,
  // minimum and maximum go through number, so they read as decimals.
  std::string out = "\t\ta lv2:InputPort , lv2:ControlPort ;\n\t\tlv2:index " + std::to_string(index) +
                    " ;\n\t\tlv2:symbol " + quoted(info.id) + " ;\n\t\tlv2:name " + quoted(info.name) +
                    " ;\n\t\tlv2:default " + number(info.default_value) + " ;\n\t\tlv2:minimum " +
                    number(info.minimum) + " ;\n\t\tlv2:maximum " + number(info.maximum) + " ;\n";
  // Any kind not listed here gets no unit and no port property.
  switch (info.kind) {
    case kind_e::decibels:
      out += "\t\tunits:unit units:db ;\n";
      break;
    case kind_e::toggle:
      out += "\t\tlv2:portProperty lv2:integer , lv2:toggled ;\n";
      break;
    case kind_e::choice:
      // Each choice becomes a scale point whose value is its position, so choices a, b, c get 0.0,
      // 1.0, 2.0, joined with " , ".
      out += "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n\t\tlv2:scalePoint ";
      for (size_t i = 0; i < info.choices.size(); ++i) {
        out += (i != 0 ? " , " : "") + std::string("[\n\t\t\trdfs:label ") + quoted(info.choices[i]) +
               " ;\n\t\t\trdf:value " + number(static_cast<double>(i)) + " ;\n\t\t]";
      }
      out += " ;\n";
      break;
  }
  return out;
}

std::string designation_for_role(const std::string& role) {
  // Only the first name the role parses into counts, after alias replacement, and it must equal a
  // bed_7_1_4 channel name exactly; an empty role gives "".
  const chl2::names_t parsed = chl2::parse_channels(role);
  if (parsed.empty()) return {};
  for (const chn::bed_channel_t& c : chn::bed_7_1_4()) {
    if (parsed.front() == c.name) return c.lv2_group;
  }
  return {};
}

bool rewrite_dsp(std::string& text, const std::vector<plugin_params::parameter_info_t>& parameters,
                 const std::vector<std::string>& input_roles, std::string* error) {
  // The order matters: the patch lists are cut only after every property is gone, and new ports
  // are added only once the port count matches, so their indices start right after the wrapper's
  // last port.
  for (const auto& info : parameters) {
    if (!drop_patch_property(text, info.id)) {
      *error = "no description of parameter " + info.id + " in dsp.ttl";
      return false;
    }
  }
  // With no parameters the lists are left in place and no control ports are added.
  if (!parameters.empty() && !drop_patch_lists(text)) {
    *error = "no patch:writable list in dsp.ttl";
    return false;
  }
  for (size_t i = 0; i < input_roles.size(); ++i) {
    if (!rewrite_input_port(text, static_cast<int>(i + 1), input_roles[i])) {
      *error = "no audio input port " + std::to_string(i + 1) + " in dsp.ttl";
      return false;
    }
  }
  // Taken after the input ports are rewritten, which changes no index, so it counts only the
  // wrapper's own ports; a mismatch would put c_first_control_port somewhere other than directly
  // after them.
  if (highest_port_index(text) + 1 != c_juce_ports) {
    *error = "dsp.ttl has " + std::to_string(highest_port_index(text) + 1) + " ports, expected " +
             std::to_string(c_juce_ports);
    return false;
  }
  // The last port's closing bracket is followed directly by the options list. Inserting before it
  // turns "\t] ;" into "\t] , [ new port \t] ;", so each new port is closed by the next one's "\t]
  // , [", and the last by the original bracket.
  const std::string last_port_end = "\t] ;\n\topts:supportedOption";
  const size_t end = text.rfind(last_port_end);
  if (end == std::string::npos) {
    *error = "no end of the port list in dsp.ttl";
    return false;
  }
  std::string ports;
  for (size_t i = 0; i < parameters.size(); ++i) {
    ports += "\t] , [\n" + describe_control_port(parameters[i], c_first_control_port + static_cast<int>(i));
  }
  text.insert(end, ports);
  return true;
}

void drop_presets(std::string& text) {
  // Each preset is taken from the start of the line holding the "<" subject before the marker,
  // through its " .\n" and one blank line. A subject on the first line starts at offset 0, and a
  // preset with no terminator runs to the end of the text. The search restarts from the top after
  // each erase, so all presets go.
  const std::string marker = "\ta pset:Preset ;";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    const size_t line = text.rfind("\n<", at);
    const size_t start = line == std::string::npos ? 0 : line + 1;
    size_t end = text.find(" .\n", at);
    end = end == std::string::npos ? text.size() : end + 3;
    if (end < text.size() && text[end] == '\n') ++end;  // the blank line after it
    text.erase(start, end - start);
  }
}

}  // namespace lv2_description
