#pragma once
// The parameters each node type takes, as its class's ParamSpec table
// declares them: what `vocari-dsp nodes` lists and what --param is held to.
#include "engine/dsp/node_type.h"
#include "engine/dsp/param_spec.h"

struct NodeParamTable {
    NodeType type;
    const char* name;         // the class that serves the type
    const ParamSpec* params;  // null for a class without a table
    int count;
};

// The entry of every type the node factory makes, in type order; null for a
// type it does not make.
const NodeParamTable* nodeParamTable(NodeType type);

// `vocari-dsp nodes`: each type with its parameters; returns the exit code.
int printNodeTypes();
