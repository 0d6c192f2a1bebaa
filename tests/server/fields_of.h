#pragma once
// A document read as a handler reads its request: through the bounded reads
// of RequestFields, over a copy this holds, under the type "t" unless told.
#include <string>
#include <utility>

#include "engine/server/request_fields.h"

struct FieldsOf {
    nlohmann::json document;
    std::string type;
    RequestFields view{document, type};

    explicit FieldsOf(nlohmann::json message, std::string typeName = "t")
        : document(std::move(message)), type(std::move(typeName)) {}
    operator const RequestFields&() const { return view; }
};
