// The built LV2 bundle's description as lilv, the library LV2 hosts read it with, sees it:
// one control port per parameter (range, default, unit, choice labels at their plain values,
// switches as toggles), input ports in the order of 7.1.4 files named and designated by
// speaker, and no empty preset.
#include <gtest/gtest.h>

#include <lilv/lilv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/core/lv2_description.h"

namespace {

// Vocabulary URIs, used to build the nodes the queries below ask lilv for.
constexpr const char* c_lv2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* c_units_unit = "http://lv2plug.in/ns/extensions/units#unit";
constexpr const char* c_units_db = "http://lv2plug.in/ns/extensions/units#db";
constexpr const char* c_pset_preset = "http://lv2plug.in/ns/ext/presets#Preset";

class LV2Description : public ::testing::Test {
 protected:
  void SetUp() override {
    world = lilv_world_new();
    // A file URI to the bundle directory, with the trailing slash that lilv expects for a bundle.
    const std::string bundle_uri = "file://" + std::string(TAVLIN_LV2_BUNDLE) + "/";
    LilvNode* bundle = lilv_new_uri(world, bundle_uri.c_str());
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world, TAVLIN_LV2_URI);
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    ASSERT_NE(plugin, nullptr);
    // Loads the plugin's own description documents, so that queries on its nodes through the world
    // find its data.
    lilv_world_load_resource(world, lilv_plugin_get_uri(plugin));
  }
  void TearDown() override {
    nodes.clear();  // before the world that made them
    lilv_world_free(world);
  }

  // The node is owned by the fixture, so callers get a pointer that stays valid until TearDown.
  LilvNode* node(const std::string& uri) {
    nodes.emplace_back(lilv_new_uri(world, uri.c_str()), &lilv_node_free);
    return nodes.back().get();
  }
  LilvNode* lv2(const char* name) { return node(std::string(c_lv2) + name); }
  // A parameter's subject URI is the plugin URI, a colon, then the parameter id.
  LilvNode* parameter(const std::string& id) { return node(std::string(TAVLIN_LV2_URI) + ":" + id); }

  // Every object of (subject, predicate).
  std::vector<const LilvNode*> objects(const LilvNode* subject, const LilvNode* predicate) {
    std::vector<const LilvNode*> out;
    LilvNodes* found = lilv_world_find_nodes(world, subject, predicate, nullptr);
    if (found == nullptr) return out;
    LILV_FOREACH (nodes, i, found) {
      nodes.emplace_back(lilv_node_duplicate(lilv_nodes_get(found, i)), &lilv_node_free);
      out.push_back(nodes.back().get());
    }
    lilv_nodes_free(found);
    return out;
  }
  // Exactly one value is expected. If there is none, -12345 is returned so that the following
  // comparison fails visibly.
  double number(const LilvNode* subject, const LilvNode* predicate) {
    const auto found = objects(subject, predicate);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? -12345.0 : lilv_node_as_float(found[0]);
  }
  std::vector<std::string> uris(const LilvNode* subject, const LilvNode* predicate) {
    std::vector<std::string> out;
    for (const LilvNode* n : objects(subject, predicate)) out.push_back(lilv_node_as_string(n));
    return out;
  }

  LilvWorld* world = nullptr;
  const LilvPlugin* plugin = nullptr;
  std::vector<std::unique_ptr<LilvNode, void (*)(LilvNode*)>> nodes;
};


// What a host reads about one port.
struct port_view_t {
  std::string symbol, name;
  bool control = false;
  double minimum = 0, maximum = 0, default_value = 0;
  bool toggled = false, enumeration = false, integer = false;
  std::string unit, designation;
  std::map<double, std::string> scale_points;
};

class LV2Ports : public LV2Description {
 protected:
  // A port counts as control only when it is both a control port and an input port. The range
  // nodes and the name are new nodes that must be freed, while the symbol is borrowed. Unit and
  // designation take only the first value found. Scale points are keyed by their numeric value, so
  // the map lines each value up with its label.
  port_view_t view(uint32_t index) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
    port_view_t v;
    v.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    LilvNode* name = lilv_port_get_name(plugin, port);
    v.name = lilv_node_as_string(name);
    lilv_node_free(name);
    v.control = lilv_port_is_a(plugin, port, lv2("ControlPort")) && lilv_port_is_a(plugin, port, lv2("InputPort"));
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    if (def) v.default_value = lilv_node_as_float(def);
    if (min) v.minimum = lilv_node_as_float(min);
    if (max) v.maximum = lilv_node_as_float(max);
    lilv_node_free(def), lilv_node_free(min), lilv_node_free(max);
    v.toggled = lilv_port_has_property(plugin, port, lv2("toggled"));
    v.enumeration = lilv_port_has_property(plugin, port, lv2("enumeration"));
    v.integer = lilv_port_has_property(plugin, port, lv2("integer"));
    if (LilvNodes* units = lilv_port_get_value(plugin, port, node(c_units_unit))) {
      v.unit = lilv_node_as_string(lilv_nodes_get_first(units));
      lilv_nodes_free(units);
    }
    if (LilvNodes* d = lilv_port_get_value(plugin, port, lv2("designation"))) {
      v.designation = lilv_node_as_string(lilv_nodes_get_first(d));
      lilv_nodes_free(d);
    }
    if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, port)) {
      LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        v.scale_points[lilv_node_as_float(lilv_scale_point_get_value(point))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
      }
      lilv_scale_points_free(points);
    }
    return v;
  }
};

constexpr const char* c_pg = "http://lv2plug.in/ns/ext/port-groups#";

// Every parameter is a control input port at the index the entry points read, with the
// range, default, switches, units and labels hosts show and save.
TEST_F(LV2Ports, EveryParameterIsALabelledControlPort) {
  const std::map<double, std::string> modes{
      {0, "Static"}, {1, "Static Personalized"}, {2, "Headtracking"}, {3, "Headtracking Personalized"}};
  const std::map<double, std::string> profiles{{0, "Speakers Music"}, {1, "Headphones Music"}, {2, "Headphones Movie"}};
  struct expected_t {
    int index;
    const char* symbol;
    const char* name;
    double minimum, maximum, default_value;
    bool toggled, enumeration;
    const char* unit;
    std::map<double, std::string> points;
  };
  // A sample of ports. Solo and mute alternate from index 22, so channel n has solo at 22 + 2(n−1)
  // and mute just after. Channel 5 gives 30, mute 7 gives 35 and channel 12 gives 44 and 45.
  const std::vector<expected_t> table{
      {19, "input_gain", "Input Gain", -120, 20, 0, false, false, c_units_db, {}},
      {20, "renderer_mode", "Renderer Mode", 0, 3, 0, false, true, "", modes},
      {21, "rendering_profile", "Rendering Profile", 0, 2, 1, false, true, "", profiles},
      {22, "solo_01", "Solo 01 (Left)", 0, 1, 0, true, false, "", {}},
      {23, "mute_01", "Mute 01 (Left)", 0, 1, 0, true, false, "", {}},
      {30, "solo_05", "Solo 05 (Left Rear Surround)", 0, 1, 0, true, false, "", {}},
      {35, "mute_07", "Mute 07 (Left Side Surround)", 0, 1, 0, true, false, "", {}},
      {44, "solo_12", "Solo 12 (Top Rear Right)", 0, 1, 0, true, false, "", {}},
      {45, "mute_12", "Mute 12 (Top Rear Right)", 0, 1, 0, true, false, "", {}},
  };
  // 46 ports in all, of which the first 12 are the audio inputs checked below.
  ASSERT_EQ(lilv_plugin_get_num_ports(plugin), 46u);
  for (const auto& e : table) {
    SCOPED_TRACE(e.symbol);
    const port_view_t v = view(static_cast<uint32_t>(e.index));
    EXPECT_TRUE(v.control);
    EXPECT_EQ(v.symbol, e.symbol);
    EXPECT_EQ(v.name, e.name);
    EXPECT_DOUBLE_EQ(v.minimum, e.minimum);
    EXPECT_DOUBLE_EQ(v.maximum, e.maximum);
    EXPECT_DOUBLE_EQ(v.default_value, e.default_value);
    EXPECT_EQ(v.toggled, e.toggled);
    EXPECT_EQ(v.enumeration, e.enumeration);
    // Only switches and choice lists are marked integer.
    EXPECT_EQ(v.integer, e.toggled || e.enumeration);
    EXPECT_EQ(v.unit, e.unit);
    EXPECT_EQ(v.scale_points, e.points);
  }
  // The whole table agrees with the parameters the processor builds.
  const auto& parameters = plugin_params::parameter_table();
  for (size_t i = 0; i < parameters.size(); ++i) {
    // Parameters take consecutive ports from c_first_control_port, in the order of the processor's
    // table.
    const port_view_t v = view(lv2_description::c_first_control_port + static_cast<uint32_t>(i));
    EXPECT_EQ(v.symbol, parameters[i].id);
    EXPECT_EQ(v.name, parameters[i].name);
    EXPECT_DOUBLE_EQ(v.default_value, parameters[i].default_value);
  }
}

// Hosts no longer see the parameters twice: no patch properties are declared.
TEST_F(LV2Ports, DeclaresNoPatchProperties) {
  EXPECT_TRUE(objects(lilv_plugin_get_uri(plugin), node("http://lv2plug.in/ns/ext/patch#writable")).empty());
  // A parameter node with no default in the world means no parameters are described as properties
  // of their own.
  EXPECT_TRUE(objects(parameter("input_gain"), node(std::string(c_lv2) + "default")).empty());
}

// The inputs follow 7.1.4 files (L R C LFE, rears, sides, heights), named and designated by
// speaker; the port-groups vocabulary has no words for heights.
TEST_F(LV2Ports, InputsFollowTheOrderOf714Files) {
  // Each entry pairs the speaker name with its port-group word, with empty meaning no designation.
  // The four heights have no word.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Left", "left"},
      {"Right", "right"},
      {"Centre", "center"},
      {"LFE", "lowFrequencyEffects"},
      {"Left Rear Surround", "rearLeft"},
      {"Right Rear Surround", "rearRight"},
      {"Left Side Surround", "sideLeft"},
      {"Right Side Surround", "sideRight"},
      {"Top Front Left", ""},
      {"Top Front Right", ""},
      {"Top Rear Left", ""},
      {"Top Rear Right", ""}};
  for (uint32_t i = 0; i < expected.size(); ++i) {
    const port_view_t v = view(i);
    EXPECT_EQ(v.symbol, "audio_in_" + std::to_string(i + 1));
    EXPECT_EQ(v.name, expected[i].first) << i;
    // The prefix is added to the std::string word, so the comparison is against a full URI.
    EXPECT_EQ(v.designation, expected[i].second.empty() ? "" : c_pg + expected[i].second) << i;
  }
}

TEST_F(LV2Description, ListsNoEmptyPreset) {
  // The related-resources list may come back null, which is counted as zero presets.
  LilvNodes* presets = lilv_plugin_get_related(plugin, node(c_pset_preset));
  EXPECT_EQ(presets == nullptr ? 0u : lilv_nodes_size(presets), 0u);
  lilv_nodes_free(presets);
}

// The corrections refuse a description they cannot find their way in, so that a changed
// wrapper fails the build instead of shipping a half-corrected bundle.
TEST(LV2DescriptionRewrite, RefusesATextWithoutTheParameters) {
  std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";
  std::string error;
  // The error names the first parameter it could not find, input_gain.
  EXPECT_FALSE(lv2_description::rewrite_dsp(text, plugin_params::parameter_table(), {}, &error));
  EXPECT_NE(error.find("input_gain"), std::string::npos);
}

TEST(LV2DescriptionRewrite, DropsEveryPresetAndKeepsThePlugin) {
  // The preset block, including the blank line after it, is removed, and the plugin block is kept
  // byte for byte.
  std::string manifest =
      "<https://x/p>\n\ta lv2:Plugin ;\n\trdfs:seeAlso <dsp.ttl> .\n"
      "<https://x/p:preset1>\n\ta pset:Preset ;\n\trdfs:label \"\" ;\n\tstate:state [ <https://x/p:Program> \"0\"^^xsd:int ; ] .\n\n";
  lv2_description::drop_presets(manifest);
  EXPECT_EQ(manifest, "<https://x/p>\n\ta lv2:Plugin ;\n\trdfs:seeAlso <dsp.ttl> .\n");
}

}  // namespace
