#pragma once

#include <string_view>

namespace kestrovia::ai_bridge {

// Whether a worker page's failure text is one of its known sentences (exact bytes). Only those reach an
// assistant; any other text is dropped so that a page cannot put words of its own in front of it.
bool is_worker_failure_sentence(std::string_view text);

}  // namespace kestrovia::ai_bridge
