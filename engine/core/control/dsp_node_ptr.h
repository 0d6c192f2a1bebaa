#pragma once
// Owning pointer to an effect node. The deleter lives in one source file, so
// the engine's headers need only a declaration of the node class.
#include <memory>

class DspNode;

struct DspNodeDeleter {
    void operator()(DspNode* node) const noexcept;
};
using DspNodePtr = std::unique_ptr<DspNode, DspNodeDeleter>;
