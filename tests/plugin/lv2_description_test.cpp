// The built LV2 bundle's description as lilv, the library LV2 hosts read it with, sees it:
// parameter ranges, defaults, units, choice labels at their plain values, switches as
// toggles, input ports named by speaker, and no empty preset.
#include <gtest/gtest.h>

#include <lilv/lilv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/channel_layout2.h"
#include "plugin/lv2_description.h"

namespace {

constexpr const char* c_lv2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* c_rdf_value = "http://www.w3.org/1999/02/22-rdf-syntax-ns#value";
constexpr const char* c_rdfs_label = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* c_units_unit = "http://lv2plug.in/ns/extensions/units#unit";
constexpr const char* c_units_db = "http://lv2plug.in/ns/extensions/units#db";
constexpr const char* c_pset_preset = "http://lv2plug.in/ns/ext/presets#Preset";

class LV2Description : public ::testing::Test {
 protected:
  void SetUp() override {
    world = lilv_world_new();
    const std::string bundle_uri = "file://" + std::string(TAVLIN_LV2_BUNDLE) + "/";
    LilvNode* bundle = lilv_new_uri(world, bundle_uri.c_str());
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world, TAVLIN_LV2_URI);
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    ASSERT_NE(plugin, nullptr);
    lilv_world_load_resource(world, lilv_plugin_get_uri(plugin));
  }
  void TearDown() override {
    nodes.clear();  // before the world that made them
    lilv_world_free(world);
  }

  LilvNode* node(const std::string& uri) {
    nodes.emplace_back(lilv_new_uri(world, uri.c_str()), &lilv_node_free);
    return nodes.back().get();
  }
  LilvNode* lv2(const char* name) { return node(std::string(c_lv2) + name); }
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

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(LV2Description, ParametersMatchWhatThePluginAccepts) {
  using plugin_params::kind_e;
  const auto& table = plugin_params::parameter_table();
  ASSERT_EQ(table.size(), 27u);
  for (const auto& info : table) {
    SCOPED_TRACE(info.id);
    const LilvNode* p = parameter(info.id);
    EXPECT_DOUBLE_EQ(number(p, lv2("default")), info.default_value);
    EXPECT_DOUBLE_EQ(number(p, lv2("minimum")), info.minimum);
    EXPECT_DOUBLE_EQ(number(p, lv2("maximum")), info.maximum);
    const auto properties = uris(p, lv2("portProperty"));
    EXPECT_EQ(has(properties, std::string(c_lv2) + "enumeration"), info.kind == kind_e::choice);
    EXPECT_EQ(has(properties, std::string(c_lv2) + "toggled"), info.kind == kind_e::toggle);
    EXPECT_EQ(has(properties, std::string(c_lv2) + "integer"), info.kind != kind_e::decibels);
    EXPECT_EQ(uris(p, node(c_units_unit)) == std::vector<std::string>{c_units_db}, info.kind == kind_e::decibels);

    // Choice labels sit at the plain values hosts send: 0, 1, 2, …
    std::map<double, std::string> points;
    for (const LilvNode* point : objects(p, lv2("scalePoint"))) {
      const auto labels = objects(point, node(c_rdfs_label));
      ASSERT_EQ(labels.size(), 1u);
      points[number(point, node(c_rdf_value))] = lilv_node_as_string(labels[0]);
    }
    std::map<double, std::string> expected;
    if (info.kind == kind_e::choice) {
      for (size_t i = 0; i < info.choices.size(); ++i) expected[static_cast<double>(i)] = info.choices[i];
    }
    EXPECT_EQ(points, expected);
  }
  EXPECT_EQ(table[2].name, "Rendering Profile");
  EXPECT_DOUBLE_EQ(table[2].default_value, 1.0);  // "Headphones Music", as the processor renders
}

TEST_F(LV2Description, InputPortsAreNamedBySpeakerInThePluginsOrder) {
  const std::vector<std::string> expected{
      "Left",           "Right",          "Centre",        "LFE",
      "Left Side Surround", "Right Side Surround", "Top Front Left", "Top Front Right",
      "Top Rear Left",  "Top Rear Right", "Left Rear Surround", "Right Rear Surround"};
  std::vector<std::string> names;
  LilvNode* input = lv2("InputPort");
  LilvNode* audio = lv2("AudioPort");
  for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
    if (!lilv_port_is_a(plugin, port, input) || !lilv_port_is_a(plugin, port, audio)) continue;
    LilvNode* name = lilv_port_get_name(plugin, port);
    names.push_back(lilv_node_as_string(name));
    lilv_node_free(name);
  }
  EXPECT_EQ(names, expected);
}

TEST_F(LV2Description, ListsNoEmptyPreset) {
  LilvNodes* presets = lilv_plugin_get_related(plugin, node(c_pset_preset));
  EXPECT_EQ(presets == nullptr ? 0u : lilv_nodes_size(presets), 0u);
  lilv_nodes_free(presets);
}

// The corrections refuse a description they cannot find their way in, so that a changed
// wrapper fails the build instead of shipping a half-corrected bundle.
TEST(LV2DescriptionRewrite, RefusesATextWithoutTheParameters) {
  std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";
  std::string error;
  EXPECT_FALSE(lv2_description::rewrite_dsp(text, plugin_params::parameter_table(), {}, &error));
  EXPECT_NE(error.find("input_gain"), std::string::npos);
}

TEST(LV2DescriptionRewrite, DropsEveryPresetAndKeepsThePlugin) {
  std::string manifest =
      "<https://x/p>\n\ta lv2:Plugin ;\n\trdfs:seeAlso <dsp.ttl> .\n"
      "<https://x/p:preset1>\n\ta pset:Preset ;\n\trdfs:label \"\" ;\n\tstate:state [ <https://x/p:Program> \"0\"^^xsd:int ; ] .\n\n";
  lv2_description::drop_presets(manifest);
  EXPECT_EQ(manifest, "<https://x/p>\n\ta lv2:Plugin ;\n\trdfs:seeAlso <dsp.ttl> .\n");
}

}  // namespace
