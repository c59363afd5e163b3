// Output kinds ("corvane_datatype"): the layout of the agent's value
// reports and the failure handling that goes with each.
#pragma once

enum output_kind_code {
    OUTPUT_PLAIN = 0,      // "id", "value", "timestamp"; preload and group chains
    OUTPUT_NODE = 1,       // "id" (node id), "fieldname", "value", "data_type", "alive"; group chains
    OUTPUT_NONE = 2,       // no layout: refused
    OUTPUT_PLAIN_ONLY = 3, // the plain layout without chains
    OUTPUT_NODE_ALT = 4,   // as OUTPUT_NODE
    OUTPUT_NODE_NAN = 5,   // the node layout without chains; a failed poll reads "NaN"
    OUTPUT_DEVICE = 6,     // "id", "serial", "addrstart", "deviceId", "value"; failures reported
};

// An output kind without a report layout: nothing is formatted or
// published in it.
constexpr bool output_kind_refused(int kind) { return kind == OUTPUT_NONE || kind > OUTPUT_DEVICE; }
// Reports in the node layout, the one tolbrin reads.
constexpr bool output_kind_node_layout(int kind) {
    return kind == OUTPUT_NODE || kind == OUTPUT_NODE_ALT || kind == OUTPUT_NODE_NAN;
}
