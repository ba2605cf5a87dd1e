// Readers of the graph analytics, bulk insert and delete-policy commands.

#include <gtest/gtest.h>

#include "executor/command/readers/graph_binding_readers.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// Graph is the one required field of these two commands. The other five may be absent, and an
// absent budget must stay distinguishable from a budget that sets no limit.
TEST(GraphAnalyticsReaders, WholeGraphAnalyticsAndTheBudget) {
  auto wcc = read_ok<cmd::GraphWcc>(CommandKind::GraphWcc, R"({"graph": "g"})");
  EXPECT_EQ(wcc.graph, "g");
  EXPECT_FALSE(wcc.branch || wcc.space || wcc.budget || wcc.as_of || wcc.as_of_time);

  // The budget is kept as raw JSON text so that one table can mix null, object and array forms.
  struct BudgetCase {
    std::string_view budget;
    std::optional<GraphAnalyticsBudget> expected;
  };
  // Null means no budget, while an empty object or array gives a budget whose two limits are both
  // unset. In the array form max_nodes comes first, so [5] sets max_nodes to 5 and leaves
  // max_edges empty; the last row sets only max_edges, to 9.
  const BudgetCase budgets[] = {
      {"null", std::nullopt},
      {"{}", GraphAnalyticsBudget{}},
      {"[]", GraphAnalyticsBudget{}},
      {"[5]", GraphAnalyticsBudget{5, std::nullopt}},
      {R"({"max_edges": 9, "max_nodes": null})", GraphAnalyticsBudget{std::nullopt, 9}},
  };
  for (const BudgetCase& c : budgets) {
    // The case text is pasted in without quotes, so it must be a complete JSON value; the null row
    // thus sends a real null and not a string.
    auto lcc = read_ok<cmd::GraphLcc>(CommandKind::GraphLcc, R"({"graph": "g", "budget": )" + std::string(c.budget) + "}");
    EXPECT_EQ(lcc.budget, c.expected) << c.budget;
  }
  // A short array reports the index of the first field it cannot do without, not the number of
  // elements given. Branch and space may be left out, so an empty array and [null, null] both stop
  // at graph, index 2. An array that is too long reports its real length, 7 against 6. A repeated
  // key is refused even when both values are null, and before the absent graph is noticed.
  expect_refusals({
      {CommandKind::GraphWcc, R"({"graph": "g", "budget": [1, 2, 3]})", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::GraphWcc, R"({"graph": "g", "budget": 10})",
       "invalid type: integer `10`, expected struct GraphAnalyticsBudget"},
      {CommandKind::GraphWcc, R"({"graph": "g", "budget": {"max_nodes": 1, "max_nodes": 2}})", "duplicate field `max_nodes`"},
      {CommandKind::GraphWcc, R"({"graph": "g", "budget": {"nodes": 1}})",
       "unknown field `nodes`, expected `max_nodes` or `max_edges`"},
      {CommandKind::GraphWcc, R"({"graph": null})", "invalid type: null, expected a string"},
      {CommandKind::GraphWcc, R"({})", "missing field `graph`"},
      {CommandKind::GraphWcc, R"({"branch": null, "branch": null})", "duplicate field `branch`"},
      {CommandKind::GraphWcc, R"([null, null])", "invalid length 2, expected struct variant Command::GraphWcc with 6 elements"},
      {CommandKind::GraphLcc, R"([])", "invalid length 2, expected struct variant Command::GraphLcc with 6 elements"},
      {CommandKind::GraphWcc, R"([null, null, "g", null, null, null, 1])", "invalid length 7, expected 6 elements in sequence"},
      {CommandKind::GraphWcc, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `graph`, `budget`, `as_of`, `as_of_time`"},
  });
}

// Source and start are required and stand at index 3, right after graph, so an array that ends
// with the graph is too short for sssp and bfs but long enough for cdlp.
TEST(GraphAnalyticsReaders, SourceOrStartAreRequiredAfterTheGraph) {
  // A direction may be a plain string or a map with one key. In the map form the key names the
  // variant and the payload has to be empty, here an empty object.
  auto sssp = read_ok<cmd::GraphSssp>(CommandKind::GraphSssp,
                                      R"({"graph": "g", "source": "a", "direction": {"both": {}}, "edge_types": []})");
  EXPECT_EQ(sssp.source, "a");
  EXPECT_EQ(sssp.direction, GraphDirection::Both);
  // An empty list is kept as a present, empty value; it does not collapse into the absent state
  // that leaving edge_types out would give.
  ASSERT_TRUE(sssp.edge_types);
  EXPECT_TRUE(sssp.edge_types->empty());
  // The positions are branch, space, graph, start, max_depth, max_nodes, edge_types and direction,
  // so 3 is the depth and 100 the node limit. The array stops there, at 8 of 11 elements, because
  // budget, as_of and as_of_time are optional.
  auto bfs = read_ok<cmd::GraphBfs>(CommandKind::GraphBfs, R"([null, null, "g", "s", 3, 100, ["r", "r"], "incoming"])");
  EXPECT_EQ(bfs.start, "s");
  EXPECT_EQ(bfs.max_depth, 3u);
  EXPECT_EQ(bfs.max_nodes, 100u);
  // Repeated edge types are kept in the order given; the reader does not merge them.
  EXPECT_EQ(bfs.edge_types, (std::vector<std::string>{"r", "r"}));
  EXPECT_EQ(bfs.direction, GraphDirection::Incoming);
  // Three elements are enough here, since what follows the graph is optional.
  auto cdlp = read_ok<cmd::GraphCdlp>(CommandKind::GraphCdlp, R"(["b", null, "g"])");
  EXPECT_EQ(cdlp.branch, "b");
  EXPECT_FALSE(cdlp.max_iterations || cdlp.direction || cdlp.budget);
  // For an optional direction null reads as absent. The delete policy further down is required, so
  // null is an error there.
  EXPECT_FALSE(read_ok<cmd::GraphCdlp>(CommandKind::GraphCdlp, R"({"graph": "g", "direction": null})").direction);

  // Missing fields are reported in table order: an empty object names graph, and only once graph
  // is given does source or start come up. A value is judged while its key is being read, so a bad
  // type or an unknown variant shows even if something else is absent. Variant names match by
  // exact case, and for u64 both 2.5 and -1 are refused, with different messages.
  expect_refusals({
      {CommandKind::GraphSssp, R"({"graph": "g"})", "missing field `source`"},
      {CommandKind::GraphSssp, R"({})", "missing field `graph`"},
      {CommandKind::GraphBfs, R"({"graph": "g"})", "missing field `start`"},
      {CommandKind::GraphSssp, R"([null, null, "g"])", "invalid length 3, expected struct variant Command::GraphSssp with 9 elements"},
      {CommandKind::GraphBfs, R"([null, null, "g"])", "invalid length 3, expected struct variant Command::GraphBfs with 11 elements"},
      {CommandKind::GraphBfs, R"([null])", "invalid length 2, expected struct variant Command::GraphBfs with 11 elements"},
      {CommandKind::GraphBfs, R"({"graph": "g", "start": "s", "max_depth": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {CommandKind::GraphCdlp, R"({"graph": "g", "max_iterations": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::GraphSssp, R"({"graph": "g", "source": "a", "direction": {"both": 1}})", "invalid type: integer `1`, expected unit"},
      {CommandKind::GraphSssp, R"({"graph": "g", "source": "a", "direction": {}})",
       "invalid value: map, expected map with a single key"},
      {CommandKind::GraphSssp, R"({"graph": "g", "source": "a", "direction": "Both"})",
       "unknown variant `Both`, expected one of `outgoing`, `incoming`, `both`"},
      {CommandKind::GraphSssp, R"({"graph": "g", "source": "a", "direction": 2})",
       "invalid type: integer `2`, expected string or map"},
      {CommandKind::GraphSssp, R"({"graph": "g", "source": "a", "edge_types": "r"})",
       "invalid type: string \"r\", expected a sequence"},
      {CommandKind::GraphSssp, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `graph`, `source`, `direction`, `edge_types`, `budget`, "
       "`as_of`, `as_of_time`"},
      {CommandKind::GraphBfs, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `graph`, `start`, `max_depth`, `max_nodes`, `edge_types`, "
       "`direction`, `budget`, `as_of`, `as_of_time`"},
      {CommandKind::GraphCdlp, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `graph`, `max_iterations`, `direction`, `budget`, `as_of`, "
       "`as_of_time`"},
  });
}

// Number fields of type f64 take JSON integers as well, so damping 1 becomes 1.0. Strings and
// booleans are not converted.
TEST(GraphAnalyticsReaders, PagerankNumbersAndPersonalization) {
  auto pr = read_ok<cmd::GraphPagerank>(
      CommandKind::GraphPagerank,
      R"({"graph": "g", "damping": 1, "tolerance": 1e-9, "personalization": {"a": 1, "b": -2, "a": 2.5}})");
  EXPECT_EQ(pr.damping, 1.0);
  EXPECT_EQ(pr.tolerance, 1e-9);
  ASSERT_TRUE(pr.personalization);
  // Personalization is a free map and not a record, so a repeated key is no error and the last
  // value wins: a is first 1 and ends as 2.5. Negative weights pass the reader unchanged.
  EXPECT_EQ(*pr.personalization, (std::map<std::string, double>{{"a", 2.5}, {"b", -2.0}}));
  auto empty = read_ok<cmd::GraphPagerank>(CommandKind::GraphPagerank, R"({"graph": "g", "personalization": {}})");
  // An empty map counts as given, so a caller can still tell it from a personalization that was
  // left out.
  ASSERT_TRUE(empty.personalization);
  EXPECT_TRUE(empty.personalization->empty());
  // An empty array is not taken for an empty map, although records such as the budget do accept
  // the array form.
  expect_refusals({
      {CommandKind::GraphPagerank, R"({"graph": "g", "damping": "1"})", "invalid type: string \"1\", expected f64"},
      {CommandKind::GraphPagerank, R"({"graph": "g", "personalization": []})", "invalid type: sequence, expected a map"},
      {CommandKind::GraphPagerank, R"({"graph": "g", "personalization": {"a": true}})",
       "invalid type: boolean `true`, expected f64"},
      {CommandKind::GraphPagerank, R"([null, null])",
       "invalid length 2, expected struct variant Command::GraphPagerank with 10 elements"},
      {CommandKind::GraphPagerank, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `graph`, `damping`, `max_iterations`, `tolerance`, "
       "`personalization`, `budget`, `as_of`, `as_of_time`"},
  });
}

// Nodes and edges default to empty lists rather than being optional, so leaving them out is fine
// but null is refused. Chunk_size is optional and does take null.
TEST(GraphBulkReaders, BulkInsertNodesAndEdges) {
  auto none = read_ok<cmd::GraphBulkInsert>(CommandKind::GraphBulkInsert, R"({"graph": "g"})");
  EXPECT_TRUE(none.nodes.empty() && none.edges.empty());
  EXPECT_FALSE(none.chunk_size || none.branch || none.space);
  // One list may mix array and object forms, each element being read by itself. The keys note and
  // extra sit inside the binding and its target, where unknown keys are skipped; the node and edge
  // records around them refuse unknown keys.
  auto bulk = read_ok<cmd::GraphBulkInsert>(
      CommandKind::GraphBulkInsert,
      R"({"graph": "g", "chunk_size": 0,
          "nodes": [["a"], {"node_id": "b", "properties": null},
                    {"node_id": "c", "properties": [1, 2], "object_type": "T",
                     "binding": {"target": {"primitive": "kv", "space": "default", "key": "k", "note": 1}, "extra": true}}],
          "edges": [["a", "r", "b"], {"src": "b", "edge_type": "r", "dst": "c", "weight": 3, "properties": {"y": 1, "x": 2}}]})");
  // Zero is stored as a present value, not turned into absent or refused, so code that uses
  // chunk_size has to cope with it.
  EXPECT_EQ(bulk.chunk_size, 0u);
  ASSERT_EQ(bulk.nodes.size(), 3u);
  EXPECT_EQ(bulk.nodes[0].node_id, "a");
  EXPECT_FALSE(bulk.nodes[0].properties || bulk.nodes[0].binding || bulk.nodes[0].object_type);
  // A null for properties reads as absent, so this node cannot be told from one that gave no
  // properties.
  EXPECT_FALSE(bulk.nodes[1].properties);
  // Properties hold a free JSON value, so an array is accepted as readily as an object.
  EXPECT_EQ(bulk.nodes[2].properties, parse_json("[1, 2]"));
  EXPECT_EQ(bulk.nodes[2].object_type, "T");
  ASSERT_TRUE(bulk.nodes[2].binding);
  // The target members run primitive, branch, space, key. The branch was not given and stays empty
  // instead of being filled from the command.
  EXPECT_EQ(bulk.nodes[2].binding->target,
            (GraphBindingTarget{GraphBindingPrimitive::Kv, std::nullopt, "default", "k"}));
  ASSERT_EQ(bulk.edges.size(), 2u);
  EXPECT_FALSE(bulk.edges[0].weight || bulk.edges[0].properties);
  // The integer 3 is widened to a double, as with the pagerank numbers.
  EXPECT_EQ(bulk.edges[1].weight, 3.0);
  // The keys were sent as y, x and are compared with x, y: the order in which an object was
  // written does not matter for equality.
  EXPECT_EQ(bulk.edges[1].properties, parse_json(R"({"x": 2, "y": 1})"));
  expect_accepted(CommandKind::GraphBulkInsert, {R"([null, null, "g"])", R"({"graph": "g", "chunk_size": null})"});

  // Nested errors come out with the inner record's own message and no element index. In the case
  // with three edges, two identical ones are read without complaint and the boolean weight of the
  // third refuses the whole command. The field weight belongs to edges, so on a node it is an
  // unknown key.
  expect_refusals({
      {CommandKind::GraphBulkInsert, R"({"nodes": []})", "missing field `graph`"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "nodes": null})", "invalid type: null, expected a sequence"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "chunk_size": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "chunk_size": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {CommandKind::GraphBulkInsert, R"({"Graph": "g"})",
       "unknown field `Graph`, expected one of `branch`, `space`, `graph`, `nodes`, `edges`, `chunk_size`"},
      {CommandKind::GraphBulkInsert, R"([null, null])",
       "invalid length 2, expected struct variant Command::GraphBulkInsert with 6 elements"},
      {CommandKind::GraphBulkInsert, R"([null, null, "g", [], [], null, 1])", "invalid length 7, expected 6 elements in sequence"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "nodes": [{"node_id": "a", "weight": 1}]})",
       "unknown field `weight`, expected one of `node_id`, `properties`, `binding`, `object_type`"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "nodes": ["a"]})", "invalid type: string \"a\", expected struct GraphBulkNode"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "nodes": [[]]})", "invalid length 0, expected struct GraphBulkNode with 4 elements"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "nodes": [{"node_id": "a", "binding": {}}]})", "missing field `target`"},
      {CommandKind::GraphBulkInsert,
       R"({"graph": "g", "nodes": [{"node_id": "a", "binding": {"target": {"primitive": "kv", "key": "k"}}}]})",
       "missing field `space`"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "edges": [{}]})", "missing field `src`"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "edges": [{"src": "a", "dst": "b"}]})", "missing field `edge_type`"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "edges": [["a", "r"]]})",
       "invalid length 2, expected struct GraphBulkEdge with 5 elements"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "edges": [["a", "r", "b"], ["a", "r", "b"], {"src": "a", "edge_type": "r", "dst": "b", "weight": true}]})",
       "invalid type: boolean `true`, expected f64"},
      {CommandKind::GraphBulkInsert, R"({"graph": "g", "edges": [{"src": "a", "edge_type": "r", "dst": "b", "x": 1}]})",
       "unknown field `x`, expected one of `src`, `edge_type`, `dst`, `weight`, `properties`"},
  });
}

// Both target and policy are required, while branch and space may be left out.
TEST(GraphBulkReaders, ApplyDeletePolicy) {
  // The target is given in array form, with null holding the place of the optional branch. The
  // payload of detach is null, which a variant without data accepts just as it accepts an empty
  // object.
  auto p = read_ok<cmd::GraphApplyDeletePolicy>(
      CommandKind::GraphApplyDeletePolicy,
      R"({"target": ["json", null, "default", "doc"], "policy": {"detach": null}})");
  EXPECT_EQ(p.target, (GraphBindingTarget{GraphBindingPrimitive::Json, std::nullopt, "default", "doc"}));
  EXPECT_EQ(p.policy, GraphDeletePolicy::Detach);
  // Here the command is the array and the target an object, the reverse of the case above; the
  // form of an outer record does not bind the inner ones.
  EXPECT_EQ(read_ok<cmd::GraphApplyDeletePolicy>(
                CommandKind::GraphApplyDeletePolicy,
                R"([null, null, {"primitive": "graph", "branch": "b", "space": "s", "key": "k"}, {"keep_dangling": {}}])")
                .policy,
            GraphDeletePolicy::KeepDangling);
  // Several cases give only a policy and still get the policy's own error, because values are
  // judged before missing fields are looked for. With a valid policy and no target the message
  // would be the missing target. The three-element array breaks off at index 3, where policy is
  // required.
  expect_refusals({
      {CommandKind::GraphApplyDeletePolicy, "{}", "missing field `target`"},
      {CommandKind::GraphApplyDeletePolicy, R"({"target": null})", "invalid type: null, expected struct GraphBindingTarget"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": "cascade", "policy": "cascade"})", "duplicate field `policy`"},
      {CommandKind::GraphApplyDeletePolicy, R"({"target": ["kv", null, "s", "k"]})", "missing field `policy`"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": "Cascade"})",
       "unknown variant `Cascade`, expected one of `cascade`, `detach`, `keep_dangling`"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": {"cascade": true}})", "invalid type: boolean `true`, expected unit"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": {}})", "invalid value: map, expected map with a single key"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": 0})", "invalid type: integer `0`, expected string or map"},
      {CommandKind::GraphApplyDeletePolicy, R"({"policy": null})", "invalid type: null, expected string or map"},
      {CommandKind::GraphApplyDeletePolicy, R"([null, null, {"primitive": "json", "space": "default", "key": "doc"}])",
       "invalid length 3, expected struct variant Command::GraphApplyDeletePolicy with 4 elements"},
      {CommandKind::GraphApplyDeletePolicy, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `target`, `policy`"},
  });
}

// The readers are called directly here, without a command around them, so the messages stem from
// the target or binding record alone.
TEST(GraphBindingReaders, TargetAndBindingForms) {
  using readers::read_graph_binding_target;
  using readers::read_graph_entity_binding;
  // A marker text stands for success, so both outcomes can be compared as strings.
  auto target_error = [](std::string_view text) {
    json::Value v = parse_json(text);
    auto r = read_graph_binding_target(v);
    return r ? std::string("<read>") : r.error();
  };
  auto binding_error = [](std::string_view text) {
    json::Value v = parse_json(text);
    auto r = read_graph_entity_binding(v);
    return r ? std::string("<read>") : r.error();
  };
  EXPECT_EQ(target_error(R"({"primitive": "event", "space": "s", "key": "k", "other": [1]})"), "<read>");
  EXPECT_EQ(target_error("[]"), "invalid length 0, expected struct GraphBindingTarget with 4 elements");
  // One element was given but the message says 2: the primitive is read, the optional branch at
  // index 1 is passed over, and the required space at index 2 is the first gap. An explicit null
  // for the branch gives the same count.
  EXPECT_EQ(target_error(R"(["kv"])"), "invalid length 2, expected struct GraphBindingTarget with 4 elements");
  EXPECT_EQ(target_error(R"(["kv", null])"), "invalid length 2, expected struct GraphBindingTarget with 4 elements");
  EXPECT_EQ(target_error(R"(["kv", null, "s"])"), "invalid length 3, expected struct GraphBindingTarget with 4 elements");
  EXPECT_EQ(target_error(R"(["kv", null, "s", "k", 1])"), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(target_error(R"({"space": "s", "key": "k"})"), "missing field `primitive`");
  // The repeated key is refused at once, before the absent space and key are noticed.
  EXPECT_EQ(target_error(R"({"primitive": "kv", "primitive": "kv"})"), "duplicate field `primitive`");
  EXPECT_EQ(target_error(R"({"primitive": "doc", "space": "s", "key": "k"})"),
            "unknown variant `doc`, expected one of `kv`, `json`, `vector`, `event`, `graph`");
  EXPECT_EQ(target_error("5"), "invalid type: integer `5`, expected struct GraphBindingTarget");
  // The outer array is the binding and its single element is the target, itself in array form.
  // Dropping one pair of brackets would make the string kv the target.
  EXPECT_EQ(binding_error(R"([["kv", null, "s", "k"]])"), "<read>");
  EXPECT_EQ(binding_error("[]"), "invalid length 0, expected struct GraphEntityBinding with 1 element");
  // Extra elements are refused even though extra keys in the object form are skipped.
  EXPECT_EQ(binding_error(R"([["kv", null, "s", "k"], 1])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(binding_error(R"({"target": null})"), "invalid type: null, expected struct GraphBindingTarget");
  EXPECT_EQ(binding_error("true"), "invalid type: boolean `true`, expected struct GraphEntityBinding");
}

}  // namespace
}  // namespace velmor::executor
