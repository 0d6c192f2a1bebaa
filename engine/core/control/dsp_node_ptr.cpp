/*
 * Frees effect nodes where the full node class is known.
 */
#include "engine/core/control/dsp_node_ptr.h"

#include "engine/dsp/dsp_node.h"

void DspNodeDeleter::operator()(DspNode* node) const noexcept { delete node; }
