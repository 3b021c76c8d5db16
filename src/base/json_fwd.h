// The JSON value type, declared only. A header that names Json in a
// signature includes this one; code that builds, reads or writes a value
// includes base/json_text.h, so that the JSON library's full header reaches
// only the files that use it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quillora {

using Json = nlohmann::ordered_json;

}  // namespace quillora
